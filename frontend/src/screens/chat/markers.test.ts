import { afterEach, describe, expect, it } from "vitest";
import { chooseLang } from "../../i18n";
import { isInterrupted, sessionSubtitle, splitCut, splitLengthLimited, splitStopped, stepIntent } from "./markers";

describe("stored markers in the page's language", () => {
  afterEach(() => chooseLang(""));

  it.each([
    ["partial\n\n[已停止]", "partial", true],
    ["[已停止]", "", true],
    ["partial\n\n[已停止]\n", "partial", true],
    ["it said [已停止] in the middle", "it said [已停止] in the middle", false],
    ["plain", "plain", false],
  ])("splits %j", (content, text, stopped) => {
    expect(splitStopped(content)).toEqual({ text, stopped });
  });

  it.each([
    ["[已中断]", true],
    ["[已中断]\n", true],
    ["partial\n\n[已中断]", false],
    ["[已停止]", false],
  ])("tells the stored mark of an interrupted turn in %j", (content, interrupted) => {
    expect(isInterrupted(content)).toBe(interrupted);
  });

  it.each([
    ["partial\n\n[已中断]", "partial", true],
    ["partial\n\n[已中断]\n", "partial", true],
    ["a list:\n- one\n\n[已中断]", "a list:\n- one", true],
    // A crash's mark alone is no cut answer: it has no text.
    ["[已中断]", "[已中断]", false],
    [" \n\n[已中断]", " \n\n[已中断]", false],
    ["it said [已中断] in the middle", "it said [已中断] in the middle", false],
    ["partial\n\n[已停止]", "partial\n\n[已停止]", false],
  ])("tells the cut answer in %j", (content, text, cut) => {
    expect(splitCut(content)).toEqual({ text, cut });
  });

  it.each([
    ["第一点……第二\n\n[已达长度上限]", "第一点……第二", true],
    ["第一点\n\n[已达长度上限]\n", "第一点", true],
    ["quotes [已达长度上限] in the middle", "quotes [已达长度上限] in the middle", false],
    ["plain", "plain", false],
  ])("tells the answer stopped by the length limit in %j", (content, text, limited) => {
    expect(splitLengthLimited(content)).toEqual({ text, limited });
  });

  it("shows a stored message count in English, with its plural", () => {
    chooseLang("en");
    expect([sessionSubtitle("1 条消息"), sessionSubtitle("2 条消息"), sessionSubtitle("notes")]).toEqual(["1 message", "2 messages", "notes"]);
    chooseLang("zh-CN");
    expect(sessionSubtitle("2 条消息")).toBe("2 条消息");
  });

  it("names the tool of a Chinese step intent on a page in another language", () => {
    chooseLang("en");
    expect([stepIntent("写入代码仓库中的 a.py。", "repo_write"), stepIntent("Reads a.py", "repo_read"), stepIntent("", "x")]).toEqual(["repo_write", "Reads a.py", "x"]);
    chooseLang("zh-CN");
    expect(stepIntent("写入代码仓库中的 a.py。", "repo_write")).toBe("写入代码仓库中的 a.py。");
  });
});
