// The window's layout as the application stores it: read once at start (GetUILayout, given
// 3 s) and written back 450 ms after the last change (SaveUILayout); the record it returns
// becomes the layout. The side panel is the stored drawer: its width and whether it is open.
// The window size is sent as 0, so the size the window keeps stays stored as it is.
import { signal } from "@preact/signals";
import { call } from "../api/client";
import type { AppUILayoutState } from "../api/generated";
import { browserTimers, type Timers } from "../timers";

export const kMinDrawerWidth = 280;
export const kMaxDrawerWidth = 420;
export const kDefaultDrawerWidth = 420;
export const kLayoutSaveDelayMs = 450;
export const kLayoutLoadLimitMs = 3000;

export function clampDrawer(width: number): number {
  if (!Number.isFinite(width) || width <= 0) return kDefaultDrawerWidth;
  return Math.round(Math.min(kMaxDrawerWidth, Math.max(kMinDrawerWidth, width)));
}

export class LayoutState {
  readonly drawerOpen = signal(true);
  readonly drawerWidth = signal(kDefaultDrawerWidth);
  readonly restored = signal(false);
  // The bot open last, and per bot the session open last.
  readonly lastBotId = signal("");
  readonly lastSessionByBot = signal<Readonly<Record<string, string>>>({});
  private stored: AppUILayoutState | null = null;
  private timer: unknown = null;
  private changes = 0;  // layout changes so far; a reply to an older save is not applied

  constructor(
    private readonly api: typeof call = call,
    private readonly timers: Timers = browserTimers,
  ) {}

  async restore(): Promise<void> {
    const late = new Promise<null>((resolve) => this.timers.schedule(() => resolve(null), kLayoutLoadLimitMs));
    try {
      const state = await Promise.race([this.api("GetUILayout"), late]);
      if (state && this.changes === 0) this.apply(state);
    } catch {
      // The defaults stay.
    } finally {
      this.restored.value = true;
    }
  }

  private apply(state: AppUILayoutState): void {
    this.stored = state;
    this.drawerOpen.value = state.drawerOpen;
    this.drawerWidth.value = clampDrawer(state.drawerWidth);
    this.lastBotId.value = state.lastBotId ?? "";
    this.lastSessionByBot.value = { ...(state.lastSessionByBot ?? {}) };
  }

  // Remembers the open bot and its session ("" for none).
  remember(botId: string, sessionId: string): void {
    const sessions = { ...this.lastSessionByBot.value };
    if (sessionId) sessions[botId] = sessionId;
    else delete sessions[botId];
    if (botId === this.lastBotId.value && (sessions[botId] ?? "") === (this.lastSessionByBot.value[botId] ?? "")) return;
    this.lastBotId.value = botId;
    this.lastSessionByBot.value = sessions;
    this.changed();
  }

  setDrawerWidth(width: number): void {
    const w = clampDrawer(width);
    if (w === this.drawerWidth.value) return;
    this.drawerWidth.value = w;
    this.changed();
  }

  toggleDrawer(): void {
    this.drawerOpen.value = !this.drawerOpen.value;
    this.changed();
  }

  private changed(): void {
    this.changes++;
    if (this.timer !== null) this.timers.cancel(this.timer);
    this.timer = this.timers.schedule(() => {
      this.timer = null;
      void this.save();
    }, kLayoutSaveDelayMs);
  }

  // The record SaveUILayout gets: what was read, with this page's changes.
  record(): AppUILayoutState {
    const base = this.stored;
    const width = this.drawerWidth.value;
    const panel = base?.extensionPanelWidth || base?.chatPanelWidth || 0;
    return {
      ...(base ?? {}),
      windowWidth: 0,
      windowHeight: 0,
      drawerOpen: this.drawerOpen.value,
      drawerWidth: width,
      channelsCollapsed: base?.channelsCollapsed ?? true,
      extensionPanelWidth: panel,
      chatPanelWidth: panel,
      lastBotId: this.lastBotId.value,
      activeChatId: this.lastSessionByBot.value[this.lastBotId.value] ?? "",
      lastSessionByBot: { ...this.lastSessionByBot.value },
      layoutWidths: {
        restored: { ...(base?.layoutWidths?.restored ?? {}), drawerWidth: width },
        maximized: { ...(base?.layoutWidths?.maximized ?? {}) },
      },
    };
  }

  // A change still waiting for its save is saved now: the page is going away (a reload, a
  // closed tab), and the next page would open another bot than the one left open.
  flush(): void {
    if (this.timer === null) return;
    this.timers.cancel(this.timer);
    this.timer = null;
    void this.save();
  }

  async save(): Promise<void> {
    const at = this.changes;
    try {
      const state = await this.api("SaveUILayout", this.record());
      if (state && at === this.changes) this.apply(state);
    } catch (err) {
      console.error("saving the layout failed", err);
    }
  }
}

export const layout = new LayoutState();
if (typeof window !== "undefined") window.addEventListener("pagehide", () => layout.flush());
