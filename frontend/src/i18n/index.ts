// The page's texts, one table per language, chosen once by the system's language: Chinese
// for "zh…", English for every other language.
import { en } from "./en";
import { zhCN, type TextKey } from "./zh-CN";

export type { TextKey };
export type Lang = "zh-CN" | "en";

const tables: Record<Lang, Record<TextKey, string>> = { "zh-CN": zhCN, en };

export function pickLang(languages: readonly string[]): Lang {
  const first = languages.find((l) => l.trim() !== "");
  if (!first) return "zh-CN";
  return first.toLowerCase().startsWith("zh") ? "zh-CN" : "en";
}

function systemLanguages(): readonly string[] {
  if (typeof navigator === "undefined") return [];
  return navigator.languages?.length ? navigator.languages : [navigator.language ?? ""];
}

export const lang: Lang = pickLang(systemLanguages());

// The text of `key` in `language`, with each "{name}" replaced by params[name].
export function format(language: Lang, key: TextKey, params: Record<string, string | number> = {}): string {
  return tables[language][key].replace(/\{(\w+)\}/g, (all, name: string) =>
    Object.hasOwn(params, name) ? String(params[name]) : all,
  );
}

export function t(key: TextKey, params?: Record<string, string | number>): string {
  return format(lang, key, params);
}
