import { describe, expect, it } from "vitest";
import { folded, terminalView } from "./terminal";

describe("terminalView", () => {
  it("reads system_run's result map", () => {
    const result = JSON.stringify({ command: "make", stdout: "built\n", stderr: "warning: x\n", exitCode: 2, durationMs: 1530, timedOut: false, error: "exit status 2" });
    expect(terminalView("system_run", '{"command":"make"}', result)).toEqual({
      command: "make", stdout: "built\n", stderr: "warning: x\n", exitCode: 2, durationMs: 1530, timedOut: false, error: "exit status 2", status: "",
    });
  });

  it.each([
    // A refusal runs nothing: the command comes from the arguments, the reason from the map;
    // the map's exit code, stderr and error (the model's text) are not a run's.
    [
      "a refusal",
      "system_run",
      '{"command":"shutdown /r"}',
      '{"blocked":true,"error":"命令被安全策略拦截: system shutdown/reboot (system)","reason":"system shutdown/reboot","category":"system","exitCode":-1,"stdout":"","stderr":"Security: command blocked — system shutdown/reboot"}',
      { command: "shutdown /r", exitCode: undefined, stderr: "", error: "", refused: { reason: "system shutdown/reboot", category: "system" } },
    ],
    ["a refused process", "process_start", '{"command":"runas x"}', '{"error":"命令被安全策略拦截: run as another user (privilege)","blocked":true,"reason":"run as another user","category":"privilege","status":"blocked"}', { command: "runas x", error: "", refused: { reason: "run as another user", category: "privilege" } }],
    // The time limit's own wording is left to the timed-out badge; another error is kept.
    ["a timeout", "system_run", '{"command":"sleep 99"}', '{"command":"sleep 99","exitCode":-1,"timedOut":true,"error":"context deadline exceeded","stdout":"","stderr":""}', { timedOut: true, exitCode: -1, error: "" }],
    ["a failure with a time-out flag", "system_run", '{"command":"x"}', '{"command":"x","exitCode":-1,"timedOut":true,"error":"exec: not found"}', { timedOut: true, error: "exec: not found" }],
    ["a failure in plain text", "system_run", '{"command":"x"}', "Error: command must be a string", { command: "x", exitCode: undefined, error: "Error: command must be a string" }],
    ["a process still running", "process_start", '{"command":"srv"}', '{"processId":"p1","command":"srv","status":"running","pid":7}', { command: "srv", exitCode: undefined, status: "running" }],
    // A code of 0 is left out of the process map.
    ["a process that ended well", "process_status", '{"processId":"p1"}', '{"processId":"p1","command":"srv","status":"exited"}', { command: "srv", exitCode: 0 }],
    ["a process's log", "process_logs", '{"processId":"p1"}', '{"processId":"p1","content":"line 1\\nline 2","truncated":false}', { stdout: "line 1\nline 2", command: "" }],
  ])("reads %s", (_name, tool, params, result, want) => {
    expect(terminalView(tool, params, result)).toMatchObject(want);
  });

  it("leaves other tools alone", () => {
    expect(terminalView("artifact_write", '{"path":"a"}', "{}")).toBeNull();
  });
});

describe("folded", () => {
  it("shows long output's start and counts the rest", () => {
    const text = Array.from({ length: 25 }, (_, i) => `l${i}`).join("\n") + "\n";
    expect(folded(text, 20)).toEqual({ shown: Array.from({ length: 20 }, (_, i) => `l${i}`).join("\n"), hidden: 5 });
    // A trailing newline is not a line of its own.
    expect(folded("a\nb\n", 2)).toEqual({ shown: "a\nb\n", hidden: 0 });
  });
});
