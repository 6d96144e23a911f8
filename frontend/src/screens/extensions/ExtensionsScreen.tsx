import { useSignal } from "@preact/signals";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { StatusLine } from "../../components/StatusLine";
import { t } from "../../i18n";
import { shownBotName } from "../../i18n/stored";
import { bots } from "../bots/state";
import { kBuiltinServers, kTransports, mcp, stateText } from "./mcp";
import { kSkillSources, skills } from "./skills";
import "./extensions.css";

function McpForm() {
  const d = mcp.draft.value;
  // The name is typed next: its field takes the focus as the form opens (an autofocus
  // attribute does nothing once anything on the page had the focus).
  const nameField = useRef<HTMLInputElement>(null);
  const opened = d ? `open:${d.original}` : "";
  useLayoutEffect(() => {
    if (opened) nameField.current?.focus();
  }, [opened]);
  if (!d) return null;
  const stdio = d.transport === "stdio";
  return (
    <form
      class="card mcp-form"
      aria-labelledby="mcp-form-title"
      onSubmit={(e) => {
        e.preventDefault();
        void mcp.save();
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          mcp.draft.value = null;
        }
      }}
    >
      <h3 id="mcp-form-title">{d.original ? t("mcp.editTitle", { name: d.original }) : t("mcp.add")}</h3>
      <div class="grid2">
        <label>
          {t("mcp.name")}
          <input ref={nameField} name="mcpName" required value={d.name} onInput={(e) => mcp.edit({ name: e.currentTarget.value })} />
        </label>
        <label>
          {t("mcp.transport")}
          <select name="mcpTransport" value={d.transport} onChange={(e) => mcp.edit({ transport: e.currentTarget.value })}>
            {kTransports.map((x) => (
              <option key={x} value={x}>
                {x}
              </option>
            ))}
          </select>
        </label>
      </div>
      {stdio ? (
        <>
          <label>
            {t("mcp.command")}
            <input name="mcpCommand" class="mono" value={d.command} onInput={(e) => mcp.edit({ command: e.currentTarget.value })} />
          </label>
          <label>
            {t("mcp.args")}
            <textarea name="mcpArgs" class="mono" rows={3} value={d.args} onInput={(e) => mcp.edit({ args: e.currentTarget.value })} />
          </label>
          <label>
            {t("mcp.env")}
            <textarea name="mcpEnv" class="mono" rows={2} value={d.env} onInput={(e) => mcp.edit({ env: e.currentTarget.value })} />
          </label>
        </>
      ) : (
        <>
          <label>
            {t("mcp.url")}
            <input name="mcpUrl" class="mono" value={d.url} onInput={(e) => mcp.edit({ url: e.currentTarget.value })} />
          </label>
          <label>
            {t("mcp.headers")}
            <textarea name="mcpHeaders" class="mono" rows={2} value={d.headers} onInput={(e) => mcp.edit({ headers: e.currentTarget.value })} />
          </label>
        </>
      )}
      <label class="check">
        <input type="checkbox" name="mcpEnabled" checked={d.enabled} onChange={(e) => mcp.edit({ enabled: e.currentTarget.checked })} />
        {t("mcp.enabled")}
      </label>
      <div class="row end">
        <button type="button" onClick={() => (mcp.draft.value = null)}>
          {t("common.cancel")}
        </button>
        <button type="submit" class="primary" data-action="save-mcp" disabled={mcp.busy.value !== ""}>
          {t("mcp.save")}
        </button>
      </div>
    </form>
  );
}

function ServerCard({ name, onRemove }: { name: string; onRemove: (n: string) => void }) {
  const row = mcp.row(name);
  const cfg = mcp.config.value[name];
  const status = row?.status || "stopped";
  const busy = mcp.busy.value === name;
  const tested = mcp.tested.value?.name === name ? mcp.tested.value : null;
  const builtin = kBuiltinServers.includes(name) && !cfg;
  return (
    <li class="card mcp-server" data-server={name}>
      <div class="row">
        <strong>{name}</strong>
        <span class={`pill status-${status}`} data-status={status}>
          {stateText(status)}
        </span>
        {cfg && <span class="muted mono">{cfg.transport === "stdio" ? [cfg.command, ...cfg.args].join(" ") : cfg.url}</span>}
      </div>
      {row?.error && <p class="error wrap mcp-error">{row.error}</p>}
      {row && row.tools.length > 0 && (
        <ul class="tools" aria-label={t("mcp.toolsOf", { name })}>
          {row.tools.map((tool) => (
            <li key={tool} class="mono">
              {tool}
            </li>
          ))}
        </ul>
      )}
      {tested && <p class={tested.error ? "error wrap" : "muted wrap"}>{tested.text}</p>}
      {!builtin && (
        <div class="row">
          {status === "running" ? (
            <>
              <button type="button" data-action="stop" disabled={busy} aria-label={t("mcp.stopOf", { name })} onClick={() => void mcp.act("stop", name)}>
                {t("mcp.stop")}
              </button>
              <button type="button" data-action="restart" disabled={busy} aria-label={t("mcp.restartOf", { name })} onClick={() => void mcp.act("restart", name)}>
                {t("mcp.restart")}
              </button>
            </>
          ) : (
            <button type="button" data-action="start" disabled={busy} aria-label={t("mcp.startOf", { name })} onClick={() => void mcp.act("start", name)}>
              {t("mcp.start")}
            </button>
          )}
          {cfg && (
            <>
              <button type="button" data-action="test" disabled={busy} aria-label={t("mcp.testOf", { name })} onClick={() => void mcp.test(name, cfg)}>
                {t("mcp.test")}
              </button>
              <button type="button" data-action="edit" aria-label={t("mcp.editOf", { name })} onClick={() => mcp.startEdit(name)}>
                {t("mcp.edit")}
              </button>
              <button type="button" class="danger" data-action="remove" aria-label={t("mcp.removeOf", { name })} onClick={() => onRemove(name)}>
                {t("mcp.remove")}
              </button>
            </>
          )}
        </div>
      )}
    </li>
  );
}

// The services the application brings; an added server's are listed with that server.
function Services() {
  const list = mcp.services.value.filter((s) => s.source === "builtin");
  return (
    <section class="card" aria-labelledby="mcp-services-title">
      <h3 id="mcp-services-title">{t("mcp.services")}</h3>
      {list.length === 0 && <p class="muted">{t("mcp.noServices")}</p>}
      <ul class="service-list">
        {list.map((s) => (
          <li key={s.key} class="row" data-service={s.key}>
            <label class="check grow">
              <input type="checkbox" checked={s.enabled !== false} onChange={(e) => void mcp.setService(s.key, e.currentTarget.checked)} />
              {s.name || s.key}
            </label>
            <span class={`pill status-${s.status}`} data-status={s.status}>
              {stateText(s.status)}
            </span>
            {s.error && <span class="error">{s.error}</span>}
          </li>
        ))}
      </ul>
    </section>
  );
}

function Skills() {
  const s = skills;
  const removing = useSignal("");
  const all = bots.all();
  useEffect(() => {
    if (!s.botId.value && all.length) void s.choose(all[0].id);
  }, [all.length]);
  const r = s.result.value;
  return (
    <section class="card skills" aria-labelledby="skills-title">
      <h3 id="skills-title">{t("skills.title")}</h3>
      <label>
        {t("skills.bot")}
        <select name="skillBot" value={s.botId.value} onChange={(e) => void s.choose(e.currentTarget.value)}>
          {all.map((b) => (
            <option key={b.id} value={b.id}>
              {shownBotName(b.id, b.name)}
            </option>
          ))}
        </select>
      </label>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          void s.install();
        }}
      >
        <label>
          {t("skills.source")}
          <select name="skillSource" value={s.source.value} onChange={(e) => (s.source.value = e.currentTarget.value)}>
            {kSkillSources.map((x) => (
              <option key={x} value={x}>
                {t(x === "tarselhub" ? "skills.sourceHub" : x === "github" ? "skills.sourceRepo" : "skills.sourceZip")}
              </option>
            ))}
          </select>
        </label>
        <label class="grow">
          {t("skills.address")}
          <input name="skillAddress" class="mono" value={s.address.value} placeholder={t(s.source.value === "zip" ? "skills.zipHint" : s.source.value === "github" ? "skills.repoHint" : "skills.hubHint")} onInput={(e) => (s.address.value = e.currentTarget.value)} />
        </label>
        <button type="submit" class="primary" data-action="install-skill" disabled={s.installing.value || !s.botId.value}>
          {s.installing.value ? t("skills.installing") : t("skills.install")}
        </button>
      </form>
      <StatusLine note={s.note.value} id="skills-status" />
      {r && (
        <div class="skill-report" data-blocked={String(r.security.blocked)}>
          <p>{r.security.summary}</p>
          {r.security.warnings.length > 0 && (
            <ul aria-label={t("skills.warnings")}>
              {r.security.warnings.map((w, i) => (
                <li key={i} class="warn">
                  {w}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {s.list.value.length === 0 ? (
        <p class="muted">{t("skills.none")}</p>
      ) : (
        <ul class="skill-list">
          {s.list.value.map((k) => (
            <li key={k.name} class="card" data-skill={k.name}>
              <strong>{k.name}</strong>
              {k.description && <p class="skill-desc">{k.description}</p>}
              {k.trigger && <p class="muted">{t("skills.trigger", { trigger: k.trigger })}</p>}
              <button type="button" class="danger" aria-label={t("skills.removeOf", { name: k.name })} onClick={() => (removing.value = k.name)}>
                {t("skills.remove")}
              </button>
            </li>
          ))}
        </ul>
      )}
      <ConfirmDialog
        open={removing.value !== ""}
        text={t("skills.removeConfirm", { name: removing.value })}
        onCancel={() => (removing.value = "")}
        onConfirm={() => {
          const name = removing.value;
          removing.value = "";
          void s.remove(name);
        }}
      />
    </section>
  );
}

export function ExtensionsScreen() {
  const removing = useSignal("");
  useEffect(() => {
    void mcp.load();
    if (!bots.loaded.value) void bots.load();
    else void skills.load();
  }, []);
  return (
    <section class="screen extensions" aria-labelledby="extensions-title">
      <h2 id="extensions-title" tabIndex={-1}>
        {t("ext.title")}
      </h2>
      <section aria-labelledby="mcp-title">
        <h3 id="mcp-title">{t("mcp.title")}</h3>
        <div class="row">
          <button type="button" class="primary" data-action="add-mcp" onClick={() => mcp.startAdd()}>
            {t("mcp.add")}
          </button>
          <button type="button" onClick={() => void mcp.load()}>
            {t("common.refresh")}
          </button>
        </div>
        <StatusLine note={mcp.note.value} id="mcp-status" />
        <McpForm />
        <ul class="mcp-list">
          {mcp.names().map((name) => (
            <ServerCard key={name} name={name} onRemove={(n) => (removing.value = n)} />
          ))}
        </ul>
        <Services />
      </section>
      <Skills />
      <ConfirmDialog
        open={removing.value !== ""}
        text={t("mcp.removeConfirm", { name: removing.value })}
        onCancel={() => (removing.value = "")}
        onConfirm={() => {
          const name = removing.value;
          removing.value = "";
          void mcp.remove(name);
        }}
      />
    </section>
  );
}
