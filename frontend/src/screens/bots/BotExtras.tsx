import { useEffect } from "preact/hooks";
import type { ChannelBinding, McpEffectiveRecord } from "../../api/generated";
import { StatusLine } from "../../components/StatusLine";
import { t, type TextKey } from "../../i18n";
import { shownChannelText } from "../../i18n/stored";
import { bindingState, botExtras, kAllowedUsers, kBuiltinChannels, kPolicies, secretSet, withCredential, withEnabled, type BindingState } from "./extras";
import type { BotsState } from "./state";

const policyText: Record<string, TextKey> = { inherit: "botmcp.inherit", allow: "botmcp.allow", deny: "botmcp.deny" };
const reasonText: Record<string, TextKey> = {
  allowed: "botmcp.reasonAllowed",
  GLOBAL_DISABLED: "botmcp.reasonDisabled",
  BOT_DENY: "botmcp.reasonDeny",
  SERVICE_OFFLINE: "botmcp.reasonOffline",
};

function McpPolicies({ state }: { state: BotsState }) {
  const d = state.draft.value!;
  const policy = d.kept.mcpPolicy ?? {};
  const effective = new Map<string, McpEffectiveRecord>(botExtras.effective.value.map((r) => [r.key, r]));
  const setPolicy = (key: string, value: string) => {
    const next = { ...policy, [key]: value };
    if (value === "inherit") delete next[key];
    state.draft.value = { ...d, kept: { ...d.kept, mcpPolicy: Object.keys(next).length ? next : null } };
  };
  const services = botExtras.services.value;
  return (
    <fieldset class="card bot-mcp">
      <legend>{t("botmcp.title")}</legend>
      <p class="muted">{t("botmcp.note")}</p>
      {services.length === 0 && <p class="muted">{t("mcp.noServices")}</p>}
      {services.map((s) => {
        const e = effective.get(s.key);
        return (
          <div key={s.key} class="row" data-service={s.key}>
            <label class="grow">
              {s.name || s.key}
              <select name={`policy-${s.key}`} value={policy[s.key] ?? "inherit"} onChange={(ev) => setPolicy(s.key, ev.currentTarget.value)}>
                {kPolicies.map((p) => (
                  <option key={p} value={p}>
                    {t(policyText[p])}
                  </option>
                ))}
              </select>
            </label>
            {e && (
              <span class={e.effectiveEnabled ? "pill status-running" : "pill"}>
                {t(e.effectiveEnabled ? "botmcp.on" : "botmcp.off")} · {reasonText[e.reason] ? t(reasonText[e.reason]) : e.reason}
              </span>
            )}
          </div>
        );
      })}
    </fieldset>
  );
}

const bindingText: Record<BindingState, TextKey> = {
  off: "channels.stateOff",
  needsConnector: "channels.stateNeedsConnector",
  notStarted: "channels.stateNotStarted",
  running: "channels.stateRunning",
  stopped: "channels.stateStopped",
};

function Channels({ state }: { state: BotsState }) {
  const d = state.draft.value!;
  const bindings: ChannelBinding[] = d.kept.channelBindings ?? [];
  const set = (next: ChannelBinding[]) => (state.draft.value = { ...d, kept: { ...d.kept, channelBindings: next } });
  const status = botExtras.channelStatus.value;
  return (
    <fieldset class="card bot-channels">
      <legend>{t("channels.title")}</legend>
      {botExtras.plugins.value.map((p) => {
        const b = bindings.find((x) => x.channel === p.name);
        const fields = p.fields ?? [];
        const builtin = kBuiltinChannels.has(p.name);
        const shown = bindingState(p.name, b, status);
        const name = shownChannelText(p.displayName || p.name);
        // A field Save would refuse the channel for: marked, and where a refused Save puts the focus.
        const missing = (f: (typeof fields)[number]) => !!b?.enabled && !!f.required && !secretSet(b, f.key);
        return (
          <details key={p.name} class="channel" data-channel={p.name} open={!!b}>
            <summary>
              {name}{" "}
              <span class={`pill${shown === "running" ? " status-running" : ""}`} data-binding-state={shown}>
                {t(bindingText[shown])}
              </span>
            </summary>
            <p class="muted" data-channel-needs={builtin ? "builtin" : "connector"}>
              {t(builtin ? "channels.needsBuiltin" : "channels.needsConnector", { name })}
            </p>
            <label class="check">
              <input type="checkbox" name={`channel-${p.name}-enabled`} checked={b?.enabled ?? false} onChange={(e) => set(withEnabled(bindings, p.name, e.currentTarget.checked))} />
              {t(builtin ? "channels.enabled" : "channels.enabledNoConnector")}
            </label>
            {fields.map((f) => (
              <label key={f.key}>
                {shownChannelText(f.label || f.key)}
                {f.required ? " *" : ""}
                {/* A secret is never put back into the field: it is left uncontrolled and starts empty. */}
                {f.secret ? (
                  <input
                    type="password"
                    name={`channel-${p.name}-${f.key}`}
                    aria-invalid={missing(f) || undefined}
                    aria-describedby={missing(f) ? "bots-status" : undefined}
                    autocomplete="new-password"
                    placeholder={secretSet(b, f.key) ? t("channels.secretKept") : shownChannelText(f.placeholder ?? "")}
                    onInput={(e) => set(withCredential(bindings, p.name, f.key, e.currentTarget.value))}
                  />
                ) : (
                  <input
                    name={`channel-${p.name}-${f.key}`}
                    aria-invalid={missing(f) || undefined}
                    aria-describedby={missing(f) ? "bots-status" : undefined}
                    value={b?.credentials?.[f.key] ?? ""}
                    placeholder={secretSet(b, f.key) ? t("channels.secretKept") : shownChannelText(f.placeholder ?? "")}
                    onInput={(e) => set(withCredential(bindings, p.name, f.key, e.currentTarget.value))}
                  />
                )}
                {f.key === kAllowedUsers && <span class="muted">{t("channels.allowedNote")}</span>}
              </label>
            ))}
          </details>
        );
      })}
      <StatusLine note={botExtras.note.value} />
    </fieldset>
  );
}

// The bot editor's MCP policies and channel bindings, with the status read while it is open.
export function BotExtras({ state }: { state: BotsState }) {
  const id = state.draft.value?.id ?? "";
  useEffect(() => {
    void botExtras.load(id);
    botExtras.watch(id);
    return () => botExtras.unwatch();
  }, [id]);
  if (!state.draft.value) return null;
  return (
    <>
      <McpPolicies state={state} />
      <Channels state={state} />
    </>
  );
}
