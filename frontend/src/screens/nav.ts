// The screen shown in the main area; screens switch to another one through `go`.
import { signal } from "@preact/signals";

export const activeScreen = signal("chat");
// Set when the user (not the start-up) moved to a screen, so its heading takes the focus.
export const movedByUser = signal(false);

export function go(id: string): void {
  movedByUser.value = true;
  activeScreen.value = id;
}
