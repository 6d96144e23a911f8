// The preview panel: a local file, folder or page opened through a preview ticket. Text and
// folder listings are read from the preview server's ticket address; a page is shown in a
// frame on that address, whose outside links come back as window messages; a Markdown file
// is read through the local file bridge and rendered here.
import { batch, signal } from "@preact/signals";
import { call, errorText } from "../../api/client";
import type { LocalDirEntry, LocalTextFile } from "../../api/generated";
import { t } from "../../i18n";
import { openExternal } from "../../open-external";
import type { Note } from "../../timers";
import { acceptPreviewOpenURL, previewOrigin, type MessageLike } from "./preview-message";

export interface DirPage {
  path: string;
  items: LocalDirEntry[];
  cursor: number;
  nextCursor: string;
  total: number;
}

export type PreviewView =
  | { kind: "code"; path: string; file: LocalTextFile }
  | { kind: "dir"; path: string; page: DirPage }
  | { kind: "web"; path: string; url: string; origin: string }
  | { kind: "markdown"; path: string; text: string };

type Fetcher = (url: string) => Promise<unknown>;

async function fetchJson(url: string): Promise<unknown> {
  const res = await fetch(url, { credentials: "omit", headers: { Accept: "application/json" } });
  if (!res.ok) throw new Error((await res.text()).trim() || `HTTP ${res.status}`);
  return res.json();
}

export function markdownHint(target: string): string {
  return /\.(md|markdown)$/i.test(target.trim()) ? "markdown" : "";
}

export class PreviewState {
  readonly view = signal<PreviewView | null>(null);
  readonly loading = signal(false);
  readonly status = signal<Note | null>(null);
  private opened = 0;

  constructor(
    private readonly api: typeof call = call,
    private readonly get: Fetcher = fetchJson,
    private readonly external: (url: string) => void = openExternal,
  ) {}

  // Opens `target` (a path, a file URL or a web address) for the session; a Markdown file is
  // rendered unless another kind is asked for.
  async open(target: string, sessionID: string, kindHint = markdownHint(target)): Promise<void> {
    const n = ++this.opened;
    batch(() => {
      this.loading.value = true;
      this.status.value = null;
    });
    try {
      const ticket = await this.api("CreatePreviewTicket", { rawTarget: target, normalizedPath: "", kindHint, sessionID });
      if (n !== this.opened) return;
      const meta = (ticket?.meta ?? {}) as Record<string, unknown>;
      const path = typeof meta.path === "string" ? meta.path : target;
      switch (ticket?.kind) {
        case "web":
          // An outside address gets no ticket: it belongs in the system browser.
          if (!ticket.ticket) {
            this.external(ticket.previewURL);
            break;
          }
          this.view.value = { kind: "web", path, url: ticket.previewURL, origin: previewOrigin(ticket.previewURL) };
          break;
        case "code":
          this.view.value = { kind: "code", path, file: (await this.get(ticket.previewURL)) as LocalTextFile };
          break;
        case "dir":
          this.view.value = { kind: "dir", path, page: (await this.get(ticket.previewURL)) as DirPage };
          break;
        case "markdown": {
          const file = await this.api("ReadLocalPreviewTextFile", path, 0);
          this.view.value = { kind: "markdown", path, text: file.text };
          break;
        }
        default:
          this.status.value = { text: t("preview.none"), error: true };
      }
    } catch (err) {
      if (n === this.opened) this.status.value = { text: t("preview.failed", { error: errorText(err) }), error: true };
    } finally {
      if (n === this.opened) this.loading.value = false;
    }
  }

  close(): void {
    this.opened++;
    batch(() => {
      this.view.value = null;
      this.loading.value = false;
      this.status.value = null;
    });
  }

  // A window message: an outside link from the shown page's frame opens in the browser;
  // every other message is ignored.
  message(ev: MessageLike, frame: unknown): void {
    const v = this.view.value;
    if (v?.kind !== "web") return;
    const url = acceptPreviewOpenURL(ev, v.origin, frame);
    if (url) this.external(url);
  }
}

export const preview = new PreviewState();
