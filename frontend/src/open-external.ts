// Opens a web address outside the page: the desktop window hands a new-window request for
// an http(s) address to the system browser; a browser opens a new tab.
export function openExternal(url: string, win: Pick<Window, "open"> = window): void {
  win.open(url, "_blank", "noopener,noreferrer");
}
