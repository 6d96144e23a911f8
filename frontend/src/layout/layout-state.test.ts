import { describe, expect, it } from "vitest";
import type { call } from "../api/client";
import type { AppUILayoutState } from "../api/generated";
import type { Timers } from "../timers";
import { kLayoutLoadLimitMs, kLayoutSaveDelayMs, LayoutState } from "./layout-state";

const stored: AppUILayoutState = {
  windowWidth: 1280,
  windowHeight: 820,
  drawerOpen: true,
  drawerWidth: 300,
  channelsCollapsed: false,
  extensionPanelWidth: 600,
  chatPanelWidth: 600,
  layoutWidths: { restored: { drawerWidth: 300, extensionPanelWidth: 600 }, maximized: { drawerWidth: 360 } },
  lastBotId: "bot-1",
  lastSessionByBot: { "bot-1": "s-1" },
};

function setup(getLayout: () => Promise<unknown>) {
  const pending: Array<{ fn: () => void; ms: number; live: boolean }> = [];
  const timers: Timers = {
    schedule(fn, ms) {
      const t = { fn, ms, live: true };
      pending.push(t);
      return t;
    },
    cancel(h) {
      (h as { live: boolean }).live = false;
    },
  };
  const saved: AppUILayoutState[] = [];
  const api = (async (method: string, ...args: unknown[]) => {
    if (method === "GetUILayout") return getLayout();
    if (method === "SaveUILayout") {
      const s = args[0] as AppUILayoutState;
      saved.push(s);
      return { ...s, drawerWidth: Math.min(s.drawerWidth, 400) };
    }
    throw new Error(method);
  }) as unknown as typeof call;
  const live = () => pending.filter((t) => t.live);
  const fire = async (ms: number) => {
    for (const t of live().filter((x) => x.ms === ms)) {
      t.live = false;
      t.fn();
    }
    await Promise.resolve();
    await Promise.resolve();
  };
  return { layout: new LayoutState(api, timers), saved, live, fire };
}

describe("layout", () => {
  it("restores the stored layout and saves once, 450 ms after the last of several changes", async () => {
    const { layout, saved, live, fire } = setup(async () => stored);
    await layout.restore();
    expect(layout.drawerWidth.value).toBe(300);
    layout.setDrawerWidth(340);
    layout.setDrawerWidth(999);
    layout.toggleDrawer();
    expect(live().filter((t) => t.ms === kLayoutSaveDelayMs)).toHaveLength(1);
    await fire(kLayoutSaveDelayMs);
    expect(saved).toHaveLength(1);
    const s = saved[0];
    expect([s.drawerWidth, s.drawerOpen, s.windowWidth, s.windowHeight]).toEqual([420, false, 0, 0]);
    // What this page does not change goes back as it was read.
    expect([s.extensionPanelWidth, s.chatPanelWidth, s.lastBotId, s.lastSessionByBot]).toEqual([600, 600, "bot-1", { "bot-1": "s-1" }]);
    expect(s.layoutWidths).toEqual({ restored: { drawerWidth: 420, extensionPanelWidth: 600 }, maximized: { drawerWidth: 360 } });
    // The returned record becomes the layout.
    await Promise.resolve();
    expect(layout.drawerWidth.value).toBe(400);
  });

  it("keeps the defaults when the layout does not come within 3 s", async () => {
    const { layout, fire } = setup(() => new Promise(() => {}));
    const restoring = layout.restore();
    await fire(kLayoutLoadLimitMs);
    await restoring;
    expect(layout.restored.value).toBe(true);
    expect([layout.drawerOpen.value, layout.drawerWidth.value]).toEqual([true, 420]);
  });

  it("remembers the open bot and its session, and saves only a change", async () => {
    const { layout, saved, live, fire } = setup(async () => stored);
    await layout.restore();
    expect([layout.lastBotId.value, layout.lastSessionByBot.value]).toEqual(["bot-1", { "bot-1": "s-1" }]);
    layout.remember("bot-1", "s-1");
    expect(live().filter((t) => t.ms === kLayoutSaveDelayMs)).toHaveLength(0);
    layout.remember("bot-2", "s-9");
    layout.remember("bot-1", "");
    await fire(kLayoutSaveDelayMs);
    expect(saved).toHaveLength(1);
    expect([saved[0].lastBotId, saved[0].activeChatId, saved[0].lastSessionByBot]).toEqual(["bot-1", "", { "bot-2": "s-9" }]);
  });

  it("saves a change still waiting when the page goes away, and nothing when none waits", async () => {
    const { layout, saved, live } = setup(async () => stored);
    await layout.restore();
    layout.flush();
    expect(saved).toHaveLength(0);
    layout.remember("bot-2", "s-9");
    layout.flush();
    await Promise.resolve();
    expect(saved.map((s) => s.lastBotId)).toEqual(["bot-2"]);
    // The save it replaced does not come again.
    expect(live().filter((t) => t.ms === kLayoutSaveDelayMs)).toHaveLength(0);
  });
});
