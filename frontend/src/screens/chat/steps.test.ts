import { describe, expect, it } from "vitest";
import type { ChatMessageStep } from "../../api/generated";
import { localTarget, mergeStep, mergeThinking, timeline, toolPath } from "./steps";

function addAll(steps: ChatMessageStep[]): readonly ChatMessageStep[] {
  return steps.reduce<readonly ChatMessageStep[]>((list, s) => mergeStep(list, s), []);
}

describe("steps merged as the application merges them", () => {
  it("merges a repeated call into its first entry, keeping the content a later one lacks", () => {
    const list = addAll([
      { type: "tool_call", toolCallId: "c1", toolName: "repo_read", content: "first", intent: "读取" },
      { type: "tool_call", toolCallId: "c1", toolName: "repo_read", phase: "fetch" },
      { type: "tool_result", toolCallId: "c1", content: "ok" },
      { type: "warning", content: "w" },
      { type: "warning", content: "w" },
    ]);
    expect(list).toEqual([
      { type: "tool_call", toolCallId: "c1", toolName: "repo_read", phase: "fetch", content: "first" },
      { type: "tool_result", toolCallId: "c1", content: "ok" },
      { type: "warning", content: "w" },
      { type: "warning", content: "w" },
    ]);
  });

  it("runs thinking pieces of one call together and drops blank thinking", () => {
    const thinking = (content: string): ChatMessageStep => ({ type: "thinking", toolCallId: "thinking-1", content });
    const list = addAll([thinking("A"), thinking("A then B"), thinking("B"), thinking("C"), { type: "thinking", content: "  " }, { type: "" }]);
    expect(list).toEqual([{ type: "thinking", toolCallId: "thinking-1", content: "A then BC" }]);
    expect(mergeThinking(" a ", "")).toBe("a");
    expect(mergeThinking("", " b")).toBe("b");
  });
});

describe("timeline", () => {
  it("pairs calls with their results and tells how each went", () => {
    const steps: ChatMessageStep[] = [
      { type: "thinking", content: "想一想" },
      { type: "tool_call", toolCallId: "a", toolName: "artifact_write", intent: "写入生成文件 a.md。", phase: "edit", toolParams: '{"path":"a.md"}' },
      { type: "tool_call", toolCallId: "b", toolName: "system_run", intent: "执行命令", phase: "command" },
      { type: "tool_call", toolCallId: "c", toolName: "repo_read", phase: "fetch" },
      { type: "tool_result", toolCallId: "a", content: '{"ok":true}', meta: { success: true } },
      { type: "tool_result", toolCallId: "b", content: "Error: exit 1" },
      { type: "warning", content: "预算" },
    ];
    const rows = timeline(steps, true);
    expect(rows.map((r) => r.kind)).toEqual(["thinking", "tool", "tool", "tool", "warning"]);
    const tools = rows.filter((r) => r.kind === "tool");
    expect(tools.map((r) => [r.callId, r.status, r.intent || r.name, r.phase])).toEqual([
      ["a", "ok", "写入生成文件 a.md。", "edit"],
      ["b", "failed", "执行命令", "command"],
      ["c", "running", "repo_read", "fetch"],
    ]);
    // Once the turn is over, a call that never answered is unfinished; a result whose meta
    // says it failed is failed whatever its text.
    const done = timeline([...steps, { type: "tool_result", toolCallId: "c", content: "fine", meta: { success: false } }], false);
    expect(done.filter((r) => r.kind === "tool").map((r) => r.kind === "tool" && r.status)).toEqual(["ok", "failed", "failed"]);
    expect(timeline([steps[2]], false)[0]).toMatchObject({ status: "unfinished" });
  });

  it.each([
    ['{"path":"/home/u/out/a.md"}', "/tmp/out", "/home/u/out/a.md"],
    ['{"path":"report.md"}', "/tmp/out/", "/tmp/out/report.md"],
    ['{"file_path":"./sub/r.txt"}', "/tmp/out", "/tmp/out/sub/r.txt"],
    ['{"path":"../etc/passwd"}', "/tmp/out", ""],
    ['{"path":"report.md"}', "", ""],
    ['{"path":"https://example.com/a"}', "/tmp/out", ""],
    ['{"path":"file:///tmp/a.html"}', "", "file:///tmp/a.html"],
    ['{"path":"C:\\\\work\\\\a.md"}', "", "C:\\work\\a.md"],
    ['{"file":"soul"}', "/tmp/out", ""],
    ["not json", "/tmp/out", ""],
    ["", "/tmp/out", ""],
  ])("the preview target of %s under %s is %s", (params, base, want) => {
    expect(localTarget(toolPath(params), base)).toBe(want);
  });
});
