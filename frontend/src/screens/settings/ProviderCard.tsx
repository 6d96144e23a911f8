import { FailureNote } from "../../components/FailureNote";
import { t } from "../../i18n";
import { parseModels, toggleModel, type ProviderDraft } from "./providers";
import type { SettingsState } from "./state";

// A provider's key field. The placeholder stays short enough to be read whole; what to type
// for a server that needs no key is said below it, since such a server is refused without one.
export function KeyField(props: { id: string; value: string; stored: boolean; onInput: (v: string) => void }) {
  return (
    <label>
      {t("provider.apiKey")}
      <input
        name="apiKey"
        type="password"
        autocomplete="off"
        value={props.value}
        placeholder={props.stored ? t("provider.apiKeyStored") : t("provider.apiKeyNone")}
        aria-describedby={`${props.id}-key-hint`}
        onInput={(e) => props.onInput(e.currentTarget.value)}
      />
      <span id={`${props.id}-key-hint`} class="muted hint">
        {props.stored ? `${t("provider.apiKeyKeep")} ` : ""}
        {t("provider.keyHint")}
      </span>
    </label>
  );
}

// One provider's form. The key field only ever holds what the user typed here.
export function ProviderCard(props: { state: SettingsState; draft: ProviderDraft; onRemove: (d: ProviderDraft) => void }) {
  const { state, draft } = props;
  const id = `provider-${draft.key}`;
  const models = parseModels(draft.modelsText);
  const note = state.notes.value.get(draft.key);
  const busy = state.discovering.value.has(draft.key);
  const set = (change: Partial<Omit<ProviderDraft, "key">>) => state.update(draft.key, change);
  return (
    <fieldset class="card provider" data-provider={draft.name} aria-labelledby={`${id}-title`}>
      <legend id={`${id}-title`}>{draft.name.trim() || t("provider.untitled")}</legend>
      <div class="grid2">
        <label>
          {t("provider.name")}
          <input name="name" value={draft.name} aria-describedby={`${id}-protocol`} onInput={(e) => set({ name: e.currentTarget.value })} required />
          <span id={`${id}-protocol`} class="muted hint">
            {t("provider.protocolHint")}
          </span>
        </label>
        <label>
          {t("provider.baseURL")}
          <input
            name="baseURL"
            value={draft.baseURL}
            placeholder="https://..."
            onInput={(e) => set({ baseURL: e.currentTarget.value })}
          />
        </label>
        <KeyField id={id} value={draft.apiKey} stored={!!draft.apiKeyRef} onInput={(apiKey) => set({ apiKey })} />
        <label>
          {t("provider.defaultModel")}
          <select name="defaultModel" value={models.includes(draft.defaultModel) ? draft.defaultModel : ""} onChange={(e) => set({ defaultModel: e.currentTarget.value })}>
            <option value="">{t("provider.firstModel")}</option>
            {models.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </label>
      </div>
      <label>
        {t("provider.models")}
        <textarea name="models" rows={3} value={draft.modelsText} onInput={(e) => set({ modelsText: e.currentTarget.value })} />
      </label>
      {draft.choices.length > 0 && (
        <div class="choices" role="group" aria-label={t("provider.choices")}>
          <span class="muted">{t("provider.choices")}</span>
          {draft.choices.map((m) => (
            <button
              type="button"
              key={m}
              class="chip"
              aria-pressed={models.includes(m)}
              onClick={() => set({ modelsText: toggleModel(draft.modelsText, m) })}
            >
              {m}
            </button>
          ))}
        </div>
      )}
      <div class="row">
        <button type="button" data-action="discover" disabled={busy || !draft.name.trim()} onClick={() => void state.discover(draft.key)}>
          {busy ? t("provider.discovering") : t("provider.discover")}
        </button>
        <button type="button" class="danger subtle" onClick={() => props.onRemove(draft)}>
          {t("provider.remove")}
        </button>
        <span class={note?.error ? "note error" : "note"} role="status" aria-live="polite" data-note>
          {note?.cause ? "" : note?.text ?? ""}
        </span>
      </div>
      {note?.cause && <FailureNote error={note.cause} here="settings" provider={draft.name.trim()} />}
    </fieldset>
  );
}
