// The page's texts, one table per language: the one the person chose in the page, else the
// system's language (Chinese for "zh…", English for every other language).
import { computed, signal } from "@preact/signals";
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

const kChoiceKey = "kelvanto.lang";

function storedChoice(): Lang | "" {
  try {
    const v = typeof localStorage === "undefined" ? "" : localStorage.getItem(kChoiceKey);
    return v === "zh-CN" || v === "en" ? v : "";
  } catch {
    return "";
  }
}

// "" follows the system.
export const langChoice = signal<Lang | "">(storedChoice());
export const currentLang = computed<Lang>(() => langChoice.value || pickLang(systemLanguages()));

export function chooseLang(choice: Lang | ""): void {
  langChoice.value = choice;
  try {
    if (choice) localStorage.setItem(kChoiceKey, choice);
    else localStorage.removeItem(kChoiceKey);
  } catch {
    // Kept for this page only.
  }
}

// The text of `key` in `language`, with each "{name}" replaced by params[name] and each
// "{name|one|other}" by the form for that number ("one" for 1, else "other").
export function format(language: Lang, key: TextKey, params: Record<string, string | number> = {}): string {
  return tables[language][key]
    .replace(/\{(\w+)\|([^|{}]*)\|([^|{}]*)\}/g, (all, name: string, one: string, other: string) =>
      Object.hasOwn(params, name) ? (Number(params[name]) === 1 ? one : other) : all,
    )
    .replace(/\{(\w+)\}/g, (all, name: string) => (Object.hasOwn(params, name) ? String(params[name]) : all));
}

export function t(key: TextKey, params?: Record<string, string | number>): string {
  return format(currentLang.value, key, params);
}
