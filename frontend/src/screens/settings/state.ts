// The settings screen's state: the providers being edited, the default model and policy
// choices, the discovery notes, and the outcome of the last save.
import { batch, computed, signal } from "@preact/signals";
import { call, errorText } from "../../api/client";
import type { Config } from "../../api/generated";
import { explainError } from "../../components/errors";
import { t } from "../../i18n";
import { browserTimers, type Note, type Timers } from "../../timers";
import {
  answeringProviders,
  canAnswer,
  defaultAfterConnect,
  draftsFromConfig,
  emptyDraft,
  firstNames,
  modelChoices,
  parseModels,
  providerList,
  settingsPatch,
  unlistedDefaults,
  type ProviderDraft,
} from "./providers";

// A discovery note that reports success stays this long; a failure stays until the next try.
export const kNoteClearMs = 5000;

export const securityLevels = ["open", "confirm", "strict"] as const;
export const policyModes = ["default", "strict", "tool_first"] as const;

// What connecting a first provider came to: a note to show, or the failure's raw cause.
export type Connected = { ok: boolean; note?: Note; cause?: string };

export class SettingsState {
  readonly loaded = signal(false);
  readonly drafts = signal<ProviderDraft[]>([]);
  readonly notes = signal<ReadonlyMap<number, Note & { cause?: string }>>(new Map());
  readonly discovering = signal<ReadonlySet<number>>(new Set());
  readonly primary = signal("");
  // The primary model of the configuration as last read (the header shows it).
  readonly savedPrimary = signal("");
  // The saved providers that can answer (a key, or on this machine).
  readonly answering = signal<readonly string[]>([]);
  // Whether the saved default model can answer; the header names no model that cannot.
  readonly primaryReady = computed(() => canAnswer(this.savedPrimary.value, this.answering.value));
  readonly policyMode = signal("default");
  readonly securityLevel = signal("open");
  readonly status = signal<Note | null>(null);
  readonly saving = signal(false);
  // Counts the saves that went through (the model lists follow them).
  readonly saves = signal(0);
  readonly choices = computed(() => modelChoices(this.drafts.value));
  // The connect under way (see connect), which a message sent meanwhile waits for.
  connecting: Promise<Connected> | null = null;
  private fallbacks: string[] | null = null;
  private readonly noteTimers = new Map<number, unknown>();
  // The key text each provider's last test had refused, so saving it is not taken for a
  // key that works.
  private readonly refused = new Map<number, string>();

  constructor(
    private readonly api: typeof call = call,
    private readonly timers: Timers = browserTimers,
  ) {}

  async load(): Promise<void> {
    try {
      this.apply(await this.api("GetConfig"));
    } catch (err) {
      this.status.value = { text: t("settings.loadFailed", { error: errorText(err) }), error: true };
    }
  }

  private apply(cfg: Config): void {
    const defaults = cfg?.agents?.defaults;
    batch(() => {
      this.drafts.value = draftsFromConfig(cfg);
      this.primary.value = defaults?.model?.primary ?? "";
      this.savedPrimary.value = this.primary.value;
      this.answering.value = answeringProviders(cfg);
      this.policyMode.value = defaults?.prompt?.policyMode || "default";
      this.securityLevel.value = cfg?.tools?.securityLevel || "open";
      this.loaded.value = true;
    });
    this.fallbacks = defaults?.model?.fallbacks ?? null;
  }

  update(key: number, change: Partial<Omit<ProviderDraft, "key">>): void {
    this.drafts.value = this.drafts.value.map((d) => (d.key === key ? { ...d, ...change } : d));
  }

  add(): number {
    const draft = emptyDraft();
    this.drafts.value = [...this.drafts.value, draft];
    return draft.key;
  }

  remove(key: number): void {
    this.drafts.value = this.drafts.value.filter((d) => d.key !== key);
    this.setNote(key, null);
  }

  // Asks the provider's endpoint for its models with what the form holds (a blank key uses
  // the stored one); keeps a non-empty list as the provider's choices.
  async discover(key: number): Promise<void> {
    const draft = this.drafts.value.find((d) => d.key === key);
    if (!draft || this.discovering.value.has(key)) return;
    this.discovering.value = new Set([...this.discovering.value, key]);
    const name = draft.name.trim();
    try {
      const models = await this.api("DiscoverProviderModels", name, draft.baseURL.trim(), draft.apiKey.trim());
      const list = Array.isArray(models) ? models : [];
      this.refused.delete(key);
      if (list.length > 0) {
        // A provider with no model yet takes every fetched one (the chips remove any); a
        // list the user made is left as it is.
        const current = this.drafts.value.find((d) => d.key === key);
        const fill = current && parseModels(current.modelsText).length === 0 ? { modelsText: list.join("\n") } : {};
        // A default the server does not offer would fail the turns that ask for it: said,
        // and the note stays until the next try.
        const unlisted = current ? unlistedDefaults(current, this.primary.value, list) : [];
        this.update(key, { choices: list, ...fill });
        const fetched = fetchedNote(list);
        const said = unlisted.map((model) => t("discover.unlisted", { model }));
        const missing = said.length ? said.reduce((a, b) => t("note.and", { a, b })) : "";
        this.setNote(key, missing ? { text: t("note.then", { a: fetched, b: missing }), error: true } : { text: fetched, error: false });
      } else {
        this.setNote(key, { text: t("discover.empty", { name }), error: true });
      }
    } catch (err) {
      const why = explainError(errorText(err), "", "models");
      if (why.kind === "key") this.refused.set(key, draft.apiKey.trim());
      this.setNote(key, { text: t("discover.failed", { error: t(why.title) }), error: true, cause: why.raw });
    } finally {
      const left = new Set(this.discovering.value);
      left.delete(key);
      this.discovering.value = left;
    }
  }

  private setNote(key: number, note: (Note & { cause?: string }) | null): void {
    const notes = new Map(this.notes.value);
    if (note) notes.set(key, note);
    else notes.delete(key);
    this.notes.value = notes;
    const old = this.noteTimers.get(key);
    if (old !== undefined) this.timers.cancel(old);
    this.noteTimers.delete(key);
    if (note && !note.error) {
      this.noteTimers.set(
        key,
        this.timers.schedule(() => {
          this.noteTimers.delete(key);
          this.setNote(key, null);
        }, kNoteClearMs),
      );
    }
  }

  // A first provider in one step: its models are fetched with the given address and key, it
  // takes the models its server offers (it is added, or the provider of that name is
  // updated), the default model moves to it when the default cannot answer, and all is saved.
  connect(input: { name: string; baseURL: string; apiKey: string }): Promise<Connected> {
    const run = this.connectOnce(input);
    this.connecting = run;
    const done = () => {
      if (this.connecting === run) this.connecting = null;
    };
    run.then(done, done);
    return run;
  }

  private async connectOnce(input: { name: string; baseURL: string; apiKey: string }): Promise<Connected> {
    const name = input.name.trim();
    if (!this.loaded.value) await this.load();
    if (!this.loaded.value) return { ok: false, note: this.status.value ?? { text: t("settings.notLoaded"), error: true } };
    if (!name) return { ok: false, note: { text: t("provider.nameRequired"), error: true } };
    const baseURL = input.baseURL.trim();
    const apiKey = input.apiKey.trim();
    let list: string[];
    try {
      const models = await this.api("DiscoverProviderModels", name, baseURL, apiKey);
      list = Array.isArray(models) ? models : [];
    } catch (err) {
      return { ok: false, cause: errorText(err) };
    }
    if (list.length === 0) return { ok: false, note: { text: t("start.noModels"), error: true } };
    const existing = this.drafts.value.find((d) => d.name.trim() === name);
    const keep = existing && list.includes(existing.defaultModel.trim()) ? existing.defaultModel.trim() : "";
    const change = { name, baseURL, apiKey, modelsText: list.join("\n"), defaultModel: keep, choices: list };
    this.update(existing ? existing.key : this.add(), change);
    const drafts = providerList(this.drafts.value);
    const able = Array.isArray(drafts) ? answeringProviders({ providers: { list: drafts } } as Config) : [name];
    this.primary.value = defaultAfterConnect(this.primary.value, name, list, keep, able);
    if (!(await this.save())) return { ok: false, note: this.status.value ?? { text: t("settings.notLoaded"), error: true } };
    return { ok: true, note: { text: t("start.connected", { model: this.savedPrimary.value }), error: false } };
  }

  async save(): Promise<boolean> {
    if (!this.loaded.value) {
      this.status.value = { text: t("settings.notLoaded"), error: true };
      return false;
    }
    const list = providerList(this.drafts.value);
    if (!Array.isArray(list)) {
      this.status.value = {
        text: list.kind === "duplicate" ? t("provider.duplicate", { name: list.name }) : t("provider.nameRequired"),
        error: true,
      };
      return false;
    }
    const refused = this.drafts.value.filter((d) => this.refused.has(d.key) && this.refused.get(d.key) === d.apiKey.trim());
    const modelless = list.filter((p) => (p.models ?? []).length === 0).map((p) => p.name ?? "");
    // A default model whose provider cannot answer (the preset without a key) gives way to
    // the first provider that can, so the first working provider is the one that answers.
    const able = answeringProviders({ providers: { list } } as Config);
    if (!canAnswer(this.primary.value, able)) {
      const first = list.find((p) => able.includes(p.name ?? "") && (p.models ?? []).length > 0);
      if (first) this.primary.value = `${first.name}/${first.defaultModel || first.models![0]}`;
    }
    this.saving.value = true;
    this.status.value = { text: t("settings.saving"), error: false };
    try {
      const result = await this.api(
        "SaveConfig",
        settingsPatch(list, {
          primary: this.primary.value,
          fallbacks: this.fallbacks,
          policyMode: this.policyMode.value,
          securityLevel: this.securityLevel.value,
        }),
      );
      // Read back what was stored: the typed keys leave the form.
      await this.load();
      this.saves.value++;
      const saved = t("settings.saved", { model: result?.model || t("common.unset"), count: result?.providers ?? list.length });
      const buts = [
        ...(refused.length ? [t("settings.savedRefused", { names: refused.map((d) => d.name.trim()).join(", ") })] : []),
        ...(modelless.length ? [t("settings.savedNoModels", { names: modelless.join(", ") })] : []),
      ];
      const problems = buts.length === 2 ? t("note.and", { a: buts[0], b: buts[1] }) : buts[0];
      this.status.value = problems ? { text: t("note.then", { a: saved, b: problems }), error: true } : { text: saved, error: false };
      return true;
    } catch (err) {
      this.status.value = { text: t("settings.saveFailed", { error: errorText(err) }), error: true };
      return false;
    } finally {
      this.saving.value = false;
    }
  }
}

// "Fetched 2 models: a, b", naming the first few of a long list.
function fetchedNote(list: readonly string[]): string {
  const { names, more } = firstNames(list);
  return t("discover.ok", { count: list.length, models: more ? t("discover.more", { models: names, more, count: list.length }) : names });
}

export const settings = new SettingsState();
