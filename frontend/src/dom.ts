// Small DOM helpers. Text from the application (configuration, logs, events) is untrusted
// and always goes in through textContent.

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing element #${id}`);
  return el as T;
}

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  text?: string,
  className?: string,
): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (className) e.className = className;
  return e;
}

export function setStatus(text: string, isError = false): void {
  const s = byId("status");
  s.textContent = text;
  s.classList.toggle("error", isError);
}
