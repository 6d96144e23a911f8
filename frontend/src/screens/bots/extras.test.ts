import { describe, expect, it } from "vitest";
import type { ChannelBinding } from "../../api/generated";
import { fakeApi, manualTimers, settle } from "../../testing/fakes";
import { BotExtrasState, bindingState, secretSet, withCredential, withEnabled } from "./extras";

describe("channel bindings", () => {
  it("changes one field of one channel and keeps the rest, stored secrets included", () => {
    const list: ChannelBinding[] = [
      { channel: "dingtalk", credentials: { CLIENT_ID: "id", CLIENT_SECRET: "" }, credentialRefs: { CLIENT_SECRET: "ref" }, enabled: true },
      { channel: "telegram", credentials: { BOT_TOKEN: "" }, enabled: false },
    ];
    const next = withCredential(list, "dingtalk", "CLIENT_ID", "id2");
    expect(next[0]).toEqual({ ...list[0], credentials: { CLIENT_ID: "id2", CLIENT_SECRET: "" } });
    expect(next[1]).toBe(list[1]);
    expect(withEnabled(list, "feishu", true).at(-1)).toEqual({ channel: "feishu", credentials: {}, enabled: true });
    expect(secretSet(list[0], "CLIENT_SECRET")).toBe(true);
    expect(secretSet(list[1], "BOT_TOKEN")).toBe(false);
  });

  it("reads the bot's status every few seconds while watched, falling back to the per-bot method", async () => {
    const timers = manualTimers();
    const f = fakeApi({
      GetAllBotChannelStatus: () => {
        throw new Error("not bound");
      },
      GetBotChannelStatus: (bot: string) => [{ channel: "dingtalk", status: `running-${bot}` }],
    });
    const x = new BotExtrasState(f.api, timers.timers);
    x.watch("b1");
    await settle();
    expect(x.channelStatus.value).toEqual([{ channel: "dingtalk", status: "running-b1" }]);
    expect(timers.pending()).toHaveLength(1);
    timers.fire();
    await settle();
    expect(f.named("GetBotChannelStatus")).toHaveLength(2);
    x.unwatch();
    expect(timers.pending()).toHaveLength(0);
  });

  it("starts enabled bindings and stops the others after a save, reporting failures", async () => {
    const f = fakeApi({
      StartBotChannel: (_b: string, ch: string) => {
        if (ch === "wecom") throw new Error('channel "wecom" does not have a built-in connector yet');
      },
      StopBotChannel: () => {
        throw new Error("connector not found");
      },
    });
    const x = new BotExtrasState(f.api, manualTimers().timers);
    await x.applyBindings("b", [
      { channel: "dingtalk", enabled: true },
      { channel: "wecom", enabled: true },
      { channel: "telegram", enabled: false },
    ]);
    expect(f.named("StartBotChannel")).toEqual([["b", "dingtalk"], ["b", "wecom"]]);
    expect(f.named("StopBotChannel")).toEqual([["b", "telegram"]]);
    expect(x.note.value?.text).toContain("wecom");
  });
});

describe("a channel binding's real state", () => {
  const on = (channel: string) => ({ channel, enabled: true, credentials: {} });
  it.each([
    // An enabled platform without a built-in connection connects nothing, whatever was saved.
    ["telegram", on("telegram"), [], "needsConnector"],
    ["feishu", { channel: "feishu", enabled: false }, [], "off"],
    ["dingtalk", undefined, [], "off"],
    ["dingtalk", on("dingtalk"), [], "notStarted"],
    ["dingtalk", on("dingtalk"), [{ channel: "dingtalk", status: "stopped" }], "stopped"],
    ["dingtalk", on("dingtalk"), [{ channel: "dingtalk", status: "running" }], "running"],
    // What the application reports running is shown running, even before the form is saved.
    ["dingtalk", { channel: "dingtalk", enabled: false }, [{ channel: "dingtalk", status: "running" }], "running"],
  ] as const)("%s %j with %j is %s", (channel, binding, status, want) => {
    expect(bindingState(channel, binding, status)).toBe(want);
  });
});
