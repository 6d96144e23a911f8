import type { Note } from "../timers";

// A screen's last outcome, read out by assistive technology when it changes.
export function StatusLine({ note, id }: { note: Note | null; id?: string }) {
  return (
    <p id={id} class={note?.error ? "status error" : "status"} role="status" aria-live="polite">
      {note?.text ?? ""}
    </p>
  );
}
