// Moving the focus to the message field. It moves at once when the field is there and can be
// typed in, else as soon as the field is rendered so: waiting a frame would drop the keys
// typed meanwhile.
let pending = false;

// The message field, when it can take what is typed.
export function composerField(): HTMLTextAreaElement | null {
  const box = document.querySelector<HTMLTextAreaElement>("#composer-input");
  return box && !box.disabled ? box : null;
}

export function focusComposer(): void {
  const box = composerField();
  pending = !box;
  box?.focus();
}

// Called by the message field whenever it is rendered or becomes usable.
export function takeComposerFocus(box: HTMLTextAreaElement): void {
  if (!pending || box.disabled) return;
  pending = false;
  box.focus();
}
