// The colour theme: the system's, or light or dark chosen in the page (kept in this browser).
import { signal } from "@preact/signals";

export type Theme = "system" | "light" | "dark";
const kThemeKey = "kelvanto.theme";

function stored(): Theme {
  try {
    const v = typeof localStorage === "undefined" ? "" : localStorage.getItem(kThemeKey);
    return v === "light" || v === "dark" ? v : "system";
  } catch {
    return "system";
  }
}

export const theme = signal<Theme>(stored());

export function applyTheme(root: HTMLElement, value: Theme): void {
  if (value === "system") delete root.dataset.theme;
  else root.dataset.theme = value;
}

export function chooseTheme(value: Theme): void {
  theme.value = value;
  try {
    if (value === "system") localStorage.removeItem(kThemeKey);
    else localStorage.setItem(kThemeKey, value);
  } catch {
    // Kept for this page only.
  }
}
