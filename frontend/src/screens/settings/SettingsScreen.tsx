import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { StatusLine } from "../../components/StatusLine";
import { t, type TextKey } from "../../i18n";
import { appInfo } from "../../app-info";
import { focusComposer } from "../chat/composer-focus";
import { chat } from "../chat/state";
import { go } from "../nav";
import { FirstRunCard } from "./FirstRunCard";
import { ProviderCard } from "./ProviderCard";
import type { ProviderDraft } from "./providers";
import { policyModes, securityLevels, settings } from "./state";

export function SettingsScreen() {
  const s = settings;
  const removing = useSignal<ProviderDraft | null>(null);
  useEffect(() => {
    if (!s.loaded.value) void s.load();
  }, []);
  const choices = s.choices.value;
  const primary = s.primary.value;
  return (
    <section class="screen settings" aria-labelledby="settings-title">
      <h2 id="settings-title" tabIndex={-1}>
        {t("settings.title")}
      </h2>
      {s.loaded.value && s.answering.value.length === 0 && (
        <FirstRunCard
          onDone={(note) => {
            // Back to the chat, where the first message is typed.
            chat.status.value = note;
            go("chat");
            focusComposer();
          }}
        />
      )}
      <form
        id="settings-form"
        autocomplete="off"
        onSubmit={(e) => {
          e.preventDefault();
          void s.save();
        }}
      >
        <h3>{t("settings.providers")}</h3>
        {s.loaded.value && s.drafts.value.length === 0 && <p class="muted">{t("settings.noProviders")}</p>}
        {!s.loaded.value && <p class="muted">{t("common.loading")}</p>}
        <div class="providers">
          {s.drafts.value.map((d) => (
            <ProviderCard key={d.key} state={s} draft={d} onRemove={(draft) => (removing.value = draft)} />
          ))}
        </div>
        <button
          type="button"
          onClick={() => {
            const key = s.add();
            requestAnimationFrame(() => document.querySelector<HTMLInputElement>(`[aria-labelledby="provider-${key}-title"] input[name=name]`)?.focus());
          }}
        >
          {t("provider.add")}
        </button>

        <h3>{t("settings.agent")}</h3>
        <div class="grid2">
          <label>
            {t("settings.defaultModel")}
            <select name="primary" value={primary} onChange={(e) => (s.primary.value = e.currentTarget.value)}>
              {!choices.includes(primary) && <option value={primary}>{primary ? `${primary} ${t("settings.notAvailable")}` : t("common.unset")}</option>}
              {choices.map((c) => (
                <option key={c} value={c}>
                  {c}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t("settings.securityLevel")}
            <select name="securityLevel" value={s.securityLevel.value} aria-describedby="securityLevel-hint" onChange={(e) => (s.securityLevel.value = e.currentTarget.value)}>
              {securityLevels.map((l) => (
                <option key={l} value={l}>
                  {t(`security.${l}` as TextKey)}
                </option>
              ))}
            </select>
            <span class="muted" id="securityLevel-hint">
              {t("settings.securityLevelHint")}
            </span>
          </label>
          <label>
            {t("settings.policyMode")}
            <select name="policyMode" value={s.policyMode.value} onChange={(e) => (s.policyMode.value = e.currentTarget.value)}>
              {policyModes.map((m) => (
                <option key={m} value={m}>
                  {t(`policy.${m}` as TextKey)}
                </option>
              ))}
            </select>
          </label>
        </div>

        <div class="row savebar">
          <button type="submit" class="primary" disabled={s.saving.value || !s.loaded.value}>
            {s.saving.value ? t("settings.saving") : t("settings.save")}
          </button>
          <StatusLine id="settings-status" note={s.status.value} />
        </div>
      </form>

      <h3>{t("settings.about")}</h3>
      <p>
        {t("app.name")} · {t("settings.version")} <span class="mono">{appInfo.version.value}</span>
      </p>

      <ConfirmDialog
        open={removing.value !== null}
        text={t("provider.removeConfirm", { name: removing.value?.name.trim() || t("provider.untitled") })}
        onCancel={() => (removing.value = null)}
        onConfirm={() => {
          if (removing.value) s.remove(removing.value.key);
          removing.value = null;
        }}
      />
    </section>
  );
}
