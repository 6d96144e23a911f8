import { useLayoutEffect, useRef } from "preact/hooks";
import { avatarFromFile } from "../../components/avatar";
import { BranchSelect } from "../../components/BranchSelect";
import { StatusLine } from "../../components/StatusLine";
import { ModelSelect } from "../../components/ModelSelect";
import { t, type TextKey } from "../../i18n";
import { shownBotDesc, shownBotName } from "../../i18n/stored";
import { BotExtras } from "./BotExtras";
import { botExtras } from "./extras";
import { agentTypes, appliedSecurityLevel, botSecurityLevels, botTypes, type BotsState } from "./state";

const levelText: Record<string, TextKey> = {
  "": "bots.levelDefault",
  open: "security.open",
  confirm: "security.confirm",
  strict: "security.strict",
};

const levelName: Record<string, TextKey> = {
  open: "bots.level.open",
  confirm: "bots.level.confirm",
  strict: "bots.level.strict",
};

// Which level the bot's commands run under, and whether the bot or Settings sets it.
function AppliedLevel({ own, settings }: { own: string; settings: string }) {
  const applied = appliedSecurityLevel(own, settings);
  const name = Object.hasOwn(levelName, applied.level) ? t(levelName[applied.level]) : applied.level;
  let text: string;
  if (applied.from === "bot") text = t("bots.levelFromBot", { level: name });
  else text = applied.level ? t("bots.levelFromSettings", { level: name }) : t("bots.levelFromSettingsUnread");
  return (
    <span class="muted" id="botSecurity-hint">
      {text}
    </span>
  );
}

// A code bot's repository folder: typed or chosen with the folder dialog, checked, and for
// a saved bot its current branch, switched among the local ones.
function RepoField({ state }: { state: BotsState }) {
  const d = state.draft.value!;
  const inspected = state.repoState.value;
  const code = state.codeState.value;
  const git = code?.git;
  return (
    <fieldset class="card repo">
      <legend>{t("bots.repo")}</legend>
      <div class="row">
        <label class="grow">
          {t("bots.repoPath")}
          <input name="repoPath" class="mono" value={d.repoPath} placeholder={t("bots.repoDefault")} onInput={(e) => state.edit({ repoPath: e.currentTarget.value })} />
        </label>
        <button type="button" onClick={() => void state.inspectRepo()}>
          {t("bots.inspect")}
        </button>
        <button type="button" onClick={() => void state.chooseRepo()}>
          {t("bots.chooseFolder")}
        </button>
      </div>
      {inspected && (
        <p class="muted" role="status" data-repo-state>
          {!inspected.exists
            ? t("bots.repoMissing")
            : !inspected.isDir
              ? t("bots.repoNotDir")
              : inspected.git?.isRepo
                ? t("bots.repoGit", { branch: inspected.git.branch ?? "", dirty: inspected.git.dirty ? t("chat.dirty") : "" })
                : inspected.git?.refused
                  ? t("bots.repoRefused", { reason: inspected.git.refused })
                  : t("bots.repoPlain")}
        </p>
      )}
      {d.id && git?.isRepo && <BranchSelect name="repoBranch" git={git} onSwitch={(b) => void state.switchBranch(d.id, b)} />}
    </fieldset>
  );
}

// The form that creates or edits a bot. Type and agent type are chosen once, at creation.
export function BotEditor({ state, onSaved }: { state: BotsState; onSaved: (id: string) => void }) {
  const d = state.draft.value;
  const first = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    first.current?.focus();
  }, [d?.id, d === null]);
  if (!d) return null;
  const creating = !d.id;
  // A special assistant's stored name and description show in the page's language; they
  // are stored again as they were unless the user changes them.
  const name = shownBotName(d.id, d.name);
  const persona: Array<[keyof typeof d & ("soul" | "identity" | "user" | "agents"), TextKey]> = [
    ["soul", "bots.soul"],
    ["identity", "bots.identity"],
    ["user", "bots.user"],
    ["agents", "bots.agents"],
  ];
  return (
    <form
      class="card bot-editor"
      aria-labelledby="bot-editor-title"
      onSubmit={async (e) => {
        e.preventDefault();
        const bindings = state.draft.value?.id ? state.draft.value.kept.channelBindings : null;
        const form = e.currentTarget;
        const id = await state.save(botExtras.plugins.value);
        if (id && bindings) void botExtras.applyBindings(id, bindings);
        if (id) onSaved(id);
        // Refused: the focus goes to the first field that is missing, beside which the reason
        // is said.
        else (form.querySelector<HTMLElement>("[aria-invalid=true]") ?? form.querySelector<HTMLElement>("input[name=botName]:invalid"))?.focus();
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          state.cancel();
        }
      }}
    >
      <h3 id="bot-editor-title">{creating ? t("bots.create") : t("bots.editTitle", { name })}</h3>
      <div class="grid2">
        <label>
          {t("bots.name")}
          <input ref={first} name="botName" required value={name} onInput={(e) => state.edit({ name: e.currentTarget.value })} />
        </label>
        <label>
          {t("bots.icon")}
          <input name="botIcon" value={d.icon} maxLength={16} onInput={(e) => state.edit({ icon: e.currentTarget.value })} />
        </label>
        <label>
          {t("bots.type")}
          <select name="botType" value={d.type} disabled={!creating} onChange={(e) => state.edit({ type: e.currentTarget.value })}>
            {botTypes.map((x) => (
              <option key={x} value={x}>
                {t(x === "bot" ? "bots.typeBot" : "bots.typeThirdParty")}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t("bots.agentType")}
          <select name="agentType" value={d.agentType} disabled={!creating} onChange={(e) => state.edit({ agentType: e.currentTarget.value })}>
            {agentTypes.map((x) => (
              <option key={x} value={x}>
                {t(x === "code" ? "bots.agentCode" : "bots.agentAssistant")}
              </option>
            ))}
          </select>
        </label>
        <ModelSelect
          name="botModel"
          value={d.model}
          blank={t("bots.modelDefault")}
          label={t("bots.modelLabel")}
          hint={t("bots.modelHint")}
          onChange={(model) => state.edit({ model })}
        />
        <label>
          {t("settings.securityLevel")}
          <select name="botSecurity" value={d.securityLevel} aria-describedby="botSecurity-hint" onChange={(e) => state.edit({ securityLevel: e.currentTarget.value })}>
            {botSecurityLevels.map((x) => (
              <option key={x} value={x}>
                {t(levelText[x])}
              </option>
            ))}
          </select>
          <AppliedLevel own={d.securityLevel} settings={state.settingsLevel.value} />
        </label>
      </div>
      <label>
        {t("bots.desc")}
        <textarea name="botDesc" rows={2} value={shownBotDesc(d.id, d.desc)} onInput={(e) => state.edit({ desc: e.currentTarget.value })} />
      </label>
      <div class="row">
        {d.avatar && <img class="avatar large" src={d.avatar} alt={t("bots.avatar")} />}
        <label>
          {t("bots.avatar")}
          <input
            type="file"
            name="botAvatar"
            accept="image/*"
            onChange={async (e) => {
              const file = e.currentTarget.files?.[0];
              if (!file) return;
              try {
                state.edit({ avatar: await avatarFromFile(file) });
              } catch {
                state.status.value = { text: t("bots.avatarFailed"), error: true };
              }
            }}
          />
        </label>
        {d.avatar && (
          <button type="button" class="subtle" onClick={() => state.edit({ avatar: "" })}>
            {t("bots.avatarRemove")}
          </button>
        )}
      </div>
      {d.agentType === "code" && <RepoField state={state} />}
      {!creating && <BotExtras state={state} />}
      <details class="persona">
        <summary>{t("bots.persona")}</summary>
        {persona.map(([key, label]) => (
          <label key={key}>
            {t(label)}
            <textarea name={`persona-${key}`} rows={4} value={d[key]} onInput={(e) => state.edit({ [key]: e.currentTarget.value })} />
          </label>
        ))}
      </details>
      {/* While the form is open its notes are said here, beside Save, not above the form. */}
      <StatusLine note={state.status.value} id="bots-status" />
      <div class="row end">
        <button type="button" onClick={() => state.cancel()}>
          {t("common.cancel")}
        </button>
        <button type="submit" class="primary" data-action="save-bot" disabled={state.saving.value}>
          {creating ? t("bots.createSubmit") : t("bots.save")}
        </button>
      </div>
    </form>
  );
}
