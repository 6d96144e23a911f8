// Below this width the side panel would squeeze the conversation: it folds to its button and
// opens over the page when asked.
import { signal } from "@preact/signals";

export const kNarrowQuery = "(max-width: 999px)";

const query = typeof matchMedia === "function" ? matchMedia(kNarrowQuery) : null;
export const narrow = signal(query?.matches ?? false);
// Whether the folded panel was opened over the page.
export const narrowOpen = signal(false);
query?.addEventListener("change", (e) => {
  narrow.value = e.matches;
  narrowOpen.value = false;
});
