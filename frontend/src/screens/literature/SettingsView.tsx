// The library settings: the host fixes most builder values, so those are shown read-only and
// only endpoints, keys, model names, the switches and the translation settings are edited.
// Keys come from the host blank: a password field shows whether a key is stored, never the key,
// and a field left blank keeps it.
import type { LiteratureConfig } from "../../api/generated";
import { StatusLine } from "../../components/StatusLine";
import { t, type TextKey } from "../../i18n";
import type { LiteratureState } from "./state";

type Section = keyof LiteratureConfig;

function ReadOnly({ label, value }: { label: TextKey; value: string | number | boolean }) {
  const shown = typeof value === "boolean" ? t(value ? "lit.on" : "lit.off") : String(value);
  return (
    <div class="lit-readonly">
      <span class="muted">{t(label)}</span>
      <span class="mono">{shown}</span>
    </div>
  );
}

export function SettingsView({ s }: { s: LiteratureState }) {
  const c = s.settings.value;
  if (!c) return <StatusLine note={s.settingsNote.value} id="literature-settings-status" />;
  const set = <K extends Section>(section: K, patch: Partial<LiteratureConfig[K]>) => {
    const cur = s.settings.value;
    if (cur) s.settings.value = { ...cur, [section]: { ...cur[section], ...patch } };
  };
  const text = <K extends Section>(section: K, key: keyof LiteratureConfig[K] & string, label: TextKey) => (
    <label>
      {t(label)}
      <input name={`${section}.${key}`} value={String(c[section][key] ?? "")} onInput={(e) => set(section, { [key]: e.currentTarget.value } as Partial<LiteratureConfig[K]>)} />
    </label>
  );
  const secret = <K extends Section>(section: K, key: keyof LiteratureConfig[K] & string, label: TextKey) => {
    const ref = (c[section] as unknown as Record<string, unknown>)[`${key}Ref`];
    return (
      <label>
        {t(label)}
        <input
          type="password"
          name={`${section}.${key}`}
          autocomplete="off"
          placeholder={typeof ref === "string" && ref ? t("lit.keyKept") : ""}
          value={String(c[section][key] ?? "")}
          onInput={(e) => set(section, { [key]: e.currentTarget.value } as Partial<LiteratureConfig[K]>)}
        />
      </label>
    );
  };
  return (
    <form
      class="lit-settings"
      aria-label={t("lit.tab.settings")}
      onSubmit={(e) => {
        e.preventDefault();
        void s.saveSettings();
      }}
    >
      <fieldset class="card">
        <legend>{t("lit.sec.vector")}</legend>
        <div class="grid2">
          <ReadOnly label="lit.f.dbPath" value={c.vector.dbPath} />
          <ReadOnly label="lit.f.collection" value={c.vector.collection} />
          <ReadOnly label="lit.f.dimension" value={c.vector.dimension} />
          <ReadOnly label="lit.f.metric" value={c.vector.metric} />
          <ReadOnly label="lit.f.hnsw" value={c.vector.useHNSW} />
          <ReadOnly label="lit.f.quantization" value={c.vector.useQuantization} />
        </div>
        <label class="check">
          <input type="checkbox" name="vector.enabled" checked={c.vector.enabled} onChange={(e) => set("vector", { enabled: e.currentTarget.checked })} />
          {t("lit.f.enabled")}
        </label>
        <div class="grid2">
          {text("vector", "embeddingBaseUrl", "lit.f.embeddingBaseUrl")}
          {secret("vector", "embeddingApiKey", "lit.f.embeddingApiKey")}
          {text("vector", "embeddingModel", "lit.f.embeddingModel")}
        </div>
      </fieldset>
      <fieldset class="card">
        <legend>{t("lit.sec.tree")}</legend>
        <label class="check">
          <input type="checkbox" name="treeIndex.enabled" checked={!c.treeIndex.disabled} onChange={(e) => set("treeIndex", { disabled: !e.currentTarget.checked })} />
          {t("lit.f.treeEnabled")}
        </label>
        <div class="grid2">
          {text("treeIndex", "llmBaseUrl", "lit.f.llmBaseUrl")}
          {secret("treeIndex", "llmApiKey", "lit.f.llmApiKey")}
          {text("treeIndex", "llmModel", "lit.f.llmModel")}
        </div>
      </fieldset>
      <fieldset class="card">
        <legend>{t("lit.sec.ocr")}</legend>
        <div class="grid2">
          {text("pipeline", "ocrUrl", "lit.f.ocrUrl")}
          {secret("pipeline", "ocrToken", "lit.f.ocrToken")}
          {text("pipeline", "markdownBaseUrl", "lit.f.markdownBaseUrl")}
          {secret("pipeline", "markdownApiKey", "lit.f.markdownApiKey")}
          {text("pipeline", "markdownModel", "lit.f.markdownModel")}
        </div>
      </fieldset>
      <fieldset class="card">
        <legend>{t("lit.sec.translation")}</legend>
        <div class="grid2">
          {text("translation", "baseUrl", "lit.f.baseUrl")}
          {secret("translation", "apiKey", "lit.f.apiKey")}
          {text("translation", "model", "lit.f.model")}
          {text("translation", "protocol", "lit.f.protocol")}
          <label>
            {t("lit.f.maxConcurrency")}
            <input
              type="number"
              name="translation.maxConcurrency"
              min={1}
              max={10}
              value={c.translation.maxConcurrency}
              onInput={(e) => set("translation", { maxConcurrency: Number(e.currentTarget.value) })}
            />
          </label>
        </div>
      </fieldset>
      <div class="row savebar">
        <button type="submit" class="primary" disabled={s.saving.value}>
          {t("lit.save")}
        </button>
        <StatusLine note={s.settingsNote.value} id="literature-settings-status" />
      </div>
    </form>
  );
}
