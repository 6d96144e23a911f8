// Reading providers out of the configuration and building the patch that saves one.
// The patch carries the whole provider list: SaveConfig replaces the list, decoding each
// element over the one at the same position, so every element is sent complete.

export interface CapabilityRule {
  image?: boolean;
  tool?: boolean;
  stream?: boolean;
}

export interface ProviderEntry {
  name: string;
  baseURL: string;
  apiKey: string;
  apiKeyRef: string;
  models: string[];
  defaultModel: string;
  capabilities?: { models: Record<string, CapabilityRule> };
}

export interface ProviderForm {
  name: string;
  baseURL: string;
  apiKey: string;
  models: string;
}

function obj(v: unknown): Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function rules(v: unknown): Record<string, CapabilityRule> {
  const out: Record<string, CapabilityRule> = {};
  for (const [model, raw] of Object.entries(obj(obj(v).models))) {
    const r = obj(raw);
    const rule: CapabilityRule = {};
    for (const flag of ["image", "tool", "stream"] as const) {
      if (typeof r[flag] === "boolean") rule[flag] = r[flag] as boolean;
    }
    out[model] = rule;
  }
  return out;
}

// The providers of a GetConfig result, in order. The API key arrives blank (the
// application never sends secrets to the page); its reference is kept so a save without a
// new key leaves the stored secret in use.
export function readProviders(cfg: unknown): ProviderEntry[] {
  const list = obj(obj(cfg).providers).list;
  if (!Array.isArray(list)) return [];
  return list.map((raw) => {
    const p = obj(raw);
    const entry: ProviderEntry = {
      name: str(p.name),
      baseURL: str(p.baseURL),
      apiKey: str(p.apiKey),
      apiKeyRef: str(p.apiKeyRef),
      models: Array.isArray(p.models) ? p.models.filter((m): m is string => typeof m === "string") : [],
      defaultModel: str(p.defaultModel),
    };
    const caps = rules(p.capabilities);
    if (Object.keys(caps).length > 0) entry.capabilities = { models: caps };
    return entry;
  });
}

// The primary model reference ("provider/model") of a GetConfig result.
export function defaultModel(cfg: unknown): string {
  return str(obj(obj(obj(obj(cfg).agents).defaults).model).primary);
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

// The SaveConfig patch that adds the provider of the form, or updates the one of the same
// name in place. A blank API key keeps the stored key.
export function providersPatch(current: ProviderEntry[], form: ProviderForm) {
  const name = form.name.trim();
  if (!name) throw new Error("名称不能为空");
  const models = parseModels(form.models);
  const list = current.map((p) => ({ ...p, models: [...p.models] }));
  const i = list.findIndex((p) => p.name === name);
  const old = i >= 0 ? list[i] : undefined;
  const entry: ProviderEntry = {
    name,
    baseURL: form.baseURL.trim(),
    apiKey: form.apiKey.trim(),
    apiKeyRef: old?.apiKeyRef ?? "",
    models,
    defaultModel: old && models.includes(old.defaultModel) ? old.defaultModel : "",
  };
  if (old?.capabilities) entry.capabilities = old.capabilities;
  if (i >= 0) list[i] = entry;
  else list.push(entry);
  return { providers: { list } };
}
