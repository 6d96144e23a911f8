// The providers as the settings screen edits them, and the SaveConfig patch built from
// them. The patch carries the whole provider list: SaveConfig replaces the list, decoding
// each element over the one at the same position, so every element is sent complete.
import type { Config, DeepPartial, ProviderCapability, ProviderConfig } from "../../api/generated";

export interface ProviderDraft {
  key: number;  // stable identity while the list is edited
  name: string;
  baseURL: string;
  // Only what the user typed: keys never come back from the application.
  apiKey: string;
  apiKeyRef: string;
  modelsText: string;
  defaultModel: string;
  capabilities?: Record<string, ProviderCapability>;
  // Models the last discovery offered.
  choices: string[];
}

let nextKey = 1;

export function emptyDraft(): ProviderDraft {
  return { key: nextKey++, name: "", baseURL: "", apiKey: "", apiKeyRef: "", modelsText: "", defaultModel: "", choices: [] };
}

// The providers of a GetConfig result, in order. The key field starts empty whatever the
// configuration holds; the reference is kept so a save without a new key keeps the stored one.
export function draftsFromConfig(cfg: Config | null | undefined): ProviderDraft[] {
  const list = cfg?.providers?.list;
  if (!Array.isArray(list)) return [];
  return list.map((p: ProviderConfig) => {
    const models = Array.isArray(p.models) ? p.models.filter((m): m is string => typeof m === "string") : [];
    const draft: ProviderDraft = {
      ...emptyDraft(),
      name: p.name ?? "",
      baseURL: p.baseURL ?? "",
      apiKeyRef: p.apiKeyRef ?? "",
      modelsText: models.join("\n"),
      defaultModel: p.defaultModel ?? "",
    };
    const rules = capabilityRules(p.capabilities?.models);
    if (Object.keys(rules).length > 0) draft.capabilities = rules;
    return draft;
  });
}

function capabilityRules(v: unknown): Record<string, ProviderCapability> {
  const out: Record<string, ProviderCapability> = {};
  if (v === null || typeof v !== "object" || Array.isArray(v)) return out;
  for (const [model, raw] of Object.entries(v as Record<string, unknown>)) {
    const r = (raw ?? {}) as Record<string, unknown>;
    const rule: ProviderCapability = {};
    for (const flag of ["image", "tool", "stream"] as const) if (typeof r[flag] === "boolean") rule[flag] = r[flag] as boolean;
    out[model] = rule;
  }
  return out;
}

// Model names typed by the user: separated by commas or line breaks, trimmed, without
// blanks or repeats.
export function parseModels(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const part of text.split(/[,，\n\r]+/)) {
    const m = part.trim();
    if (m && !seen.has(m)) {
      seen.add(m);
      out.push(m);
    }
  }
  return out;
}

// The models text with `model` added, or removed when it is there.
export function toggleModel(text: string, model: string): string {
  const models = parseModels(text);
  const i = models.indexOf(model);
  if (i >= 0) models.splice(i, 1);
  else models.push(model);
  return models.join("\n");
}

// "provider/model" of every model of every named provider, in order.
export function modelChoices(drafts: ProviderDraft[]): string[] {
  const out: string[] = [];
  for (const d of drafts) {
    const name = d.name.trim();
    if (!name) continue;
    for (const m of parseModels(d.modelsText)) out.push(`${name}/${m}`);
  }
  return out;
}

// A provider as the patch sends it: "capabilities" only when it holds a rule.
export type ProviderEntry = Omit<ProviderConfig, "capabilities"> & { capabilities?: ProviderConfig["capabilities"] };

export type DraftProblem = { kind: "nameRequired" } | { kind: "duplicate"; name: string };

// The list element of each draft; a problem when a name is blank or used twice.
export function providerList(drafts: ProviderDraft[]): ProviderEntry[] | DraftProblem {
  const seen = new Set<string>();
  const list: ProviderEntry[] = [];
  for (const d of drafts) {
    const name = d.name.trim();
    if (!name) return { kind: "nameRequired" };
    if (seen.has(name)) return { kind: "duplicate", name };
    seen.add(name);
    const models = parseModels(d.modelsText);
    const entry: ProviderEntry = {
      name,
      baseURL: d.baseURL.trim(),
      apiKey: d.apiKey.trim(),
      apiKeyRef: d.apiKeyRef,
      models,
      defaultModel: models.includes(d.defaultModel) ? d.defaultModel : "",
    };
    if (d.capabilities && Object.keys(d.capabilities).length > 0) entry.capabilities = { models: d.capabilities };
    list.push(entry);
  }
  return list;
}

export interface AgentChoices {
  primary: string;
  fallbacks: string[] | null;
  policyMode: string;
  securityLevel: string;
}

export function settingsPatch(list: ProviderEntry[], agent: AgentChoices): DeepPartial<Config> {
  return {
    providers: { list },
    agents: {
      defaults: {
        model: { primary: agent.primary, fallbacks: agent.fallbacks },
        prompt: { policyMode: agent.policyMode },
      },
    },
    tools: { securityLevel: agent.securityLevel },
  };
}

// The providers of a configuration that can answer: those with a key. A server on this
// machine that needs none is refused all the same without one (it is given any text).
export function answeringProviders(cfg: Config | null | undefined): string[] {
  const list = cfg?.providers?.list;
  if (!Array.isArray(list)) return [];
  return list
    .filter((p) => (p.apiKeyRef ?? "").trim() !== "" || (p.apiKey ?? "").trim() !== "")
    .map((p) => (p.name ?? "").trim())
    .filter(Boolean);
}

// Whether a "provider/model" choice names a provider that can answer.
export function canAnswer(model: string, providers: readonly string[]): boolean {
  const at = model.indexOf("/");
  return at > 0 && providers.includes(model.slice(0, at));
}

// The models of a "provider/model" reference of `provider`, else "".
function modelOf(ref: string, provider: string): string {
  const at = ref.indexOf("/");
  return at > 0 && ref.slice(0, at) === provider ? ref.slice(at + 1) : "";
}

// The default models a provider's settings name (its own, and the agent's when it is of this
// provider) that its server did not list: a turn asking for them would fail.
export function unlistedDefaults(draft: ProviderDraft, primary: string, listed: readonly string[]): string[] {
  const own = draft.defaultModel.trim() || parseModels(draft.modelsText)[0] || "";
  const named = [own, modelOf(primary, draft.name.trim())].filter((m) => m !== "" && !listed.includes(m));
  return [...new Set(named)];
}

// The first few names of a long list, and how many are left out.
export function firstNames(list: readonly string[], shown = 6): { names: string; more: number } {
  return { names: list.slice(0, shown).join(", "), more: Math.max(0, list.length - shown) };
}

// The agent's default model once `provider` offers `listed`: kept while it can answer,
// otherwise the provider's own default when offered, else the first model offered.
export function defaultAfterConnect(primary: string, provider: string, listed: readonly string[], keep: string, able: readonly string[]): string {
  const own = modelOf(primary, provider);
  const broken = !canAnswer(primary, able) || (own !== "" && !listed.includes(own));
  return broken ? `${provider}/${keep || listed[0]}` : primary;
}
