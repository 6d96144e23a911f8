import { describe, expect, it } from "vitest";
import type { ChatMessageRecord } from "../../api/generated";
import { prependPage, reconcileTail, resendIndex, resendText } from "./history";

const msg = (id: string, role = "user", content = id): ChatMessageRecord => ({ id, user_id: "", bot_id: "b", role, content, timestamp: 1 });

describe("message list", () => {
  it("puts an older page in front without repeating what it already holds", () => {
    const list = [msg("3"), msg("4")];
    expect(prependPage(list, [msg("1"), msg("2"), msg("3")]).map((m) => m.id)).toEqual(["1", "2", "3", "4"]);
  });

  it("replaces the newest part with the stored messages and keeps unchanged objects", () => {
    const a = msg("a");
    const b = msg("b", "assistant");
    const list = [a, b, msg("u-1"), msg("stream-9", "assistant", "partial")];
    const stored = [{ ...b }, msg("u-1"), msg("a-7", "assistant", "partial\n\n[已停止]")];
    const out = reconcileTail(list, stored);
    expect(out.map((m) => m.id)).toEqual(["a", "b", "u-1", "a-7"]);
    expect(out[0]).toBe(a);
    expect(out[1]).toBe(b); // equal record: the shown object stays
    // None of the stored messages is shown: they are added at the end, once.
    expect(reconcileTail([a], [a, msg("n")]).map((m) => m.id)).toEqual(["a", "n"]);
    expect(reconcileTail([msg("x")], [msg("y"), msg("z")]).map((m) => m.id)).toEqual(["x", "y", "z"]);
    expect(reconcileTail(list, [])).toEqual(list);
  });

  it("resends from the user message at or before the chosen one", () => {
    const list = [msg("s", "system"), msg("u1"), msg("a1", "assistant"), msg("a2", "assistant")];
    expect([resendIndex(list, 3), resendIndex(list, 1), resendIndex(list, 0), resendIndex(list, -1)]).toEqual([1, 1, -1, -1]);
    expect(resendText({ ...msg("p"), content: "[附件:a.txt] [图片]", parts: [{ type: "file_base64" }] })).toBe("");
    expect(resendText({ ...msg("p"), content: "看看 [图片]", parts: [{ type: "image_base64" }] })).toBe("看看 [图片]");
    expect(resendText({ ...msg("p"), content: "[图片]" })).toBe("[图片]");
  });
});
