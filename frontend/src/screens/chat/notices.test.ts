import { describe, expect, it } from "vitest";
import type { ChatMessageStep, ModelCall } from "../../api/generated";
import { format } from "../../i18n";
import { fallbackNotice, fallbackWhy, turnChecks } from "./notices";
import { reportsFailure, timeline } from "./steps";

const call = (c: Partial<ModelCall>): ModelCall => ({ provider: "p", model: "m", ref: "p/m", fallback: false, success: false, ...c });

describe("which model answered", () => {
  it("names the answering fallback, the chosen model and why it failed", () => {
    const calls = [
      call({ ref: "refusing/wrong", success: false }),
      call({ ref: "fake/first", fallback: true, success: true, fallbackFrom: "refusing/wrong", fallbackReason: "status 401: bad key" }),
    ];
    expect(fallbackNotice(calls)).toEqual({ used: "fake/first", chosen: "refusing/wrong", reason: "status 401: bad key" });
  });

  it("still says a fallback answered when an older record lacks the reason; says nothing for the chosen model", () => {
    expect(fallbackNotice([call({ ref: "", provider: "q", model: "n", fallback: true, success: true })])).toEqual({ used: "q/n", chosen: "", reason: "" });
    expect(fallbackNotice([call({ success: true })])).toBeNull();
    expect(fallbackNotice(undefined)).toBeNull();
    // A fallback that failed too did not answer.
    expect(fallbackNotice([call({ fallback: true, success: false })])).toBeNull();
  });
});

describe("why the chosen model did not answer", () => {
  const why = (chosen: string, reason: string) => {
    const w = fallbackWhy({ used: "fake/first", chosen, reason });
    return w && [format("en", w.title, w.params), w.raw];
  };
  it.each([
    // A missing key is stored under the protocol's name; the chosen provider is named instead.
    ["deepseek/deepseek-v4-flash", "openai API key not configured", ["No API key is set for deepseek", ""]],
    ["claude/x", "anthropic API key not configured", ["No API key is set for claude", ""]],
    // Other causes keep their own words and the stored text below them.
    ["refusing/wrong", "status 401: bad key", ["The provider refused the key", "status 401: bad key"]],
  ])("%s: %s", (chosen, reason, expected) => {
    expect(why(chosen, reason)).toEqual(expected);
  });

  it("says nothing without a reason, and does not make up a provider", () => {
    expect(why("a/b", "")).toBeNull();
    expect(why("", "openai API key not configured")).toEqual(["No API key is set", "openai API key not configured"]);
  });
});

const verify = (id: string, passed: boolean): ChatMessageStep[] => [
  { type: "tool_call", toolCallId: id, toolName: "repo_verify" },
  { type: "tool_result", toolCallId: id, toolName: "repo_verify", content: JSON.stringify({ status: passed ? "ok" : "failed", passed }), meta: { success: true } },
];

describe("a turn's checks", () => {
  it("takes the last verification's outcome and the gate's finding", () => {
    expect(turnChecks(verify("a", false))).toEqual({ verificationFailed: true, gate: "" });
    // A later passing run settles it; a later failing one undoes a pass.
    expect(turnChecks([...verify("a", false), ...verify("b", true)]).verificationFailed).toBe(false);
    expect(turnChecks([...verify("a", true), ...verify("b", false)]).verificationFailed).toBe(true);
    const gate: ChatMessageStep = { type: "warning", content: "failed_verification_claimed_complete", meta: { finalGate: "failed_verification_claimed_complete" } };
    expect(turnChecks([...verify("a", false), gate])).toEqual({ verificationFailed: true, gate: "failed_verification_claimed_complete" });
    expect(turnChecks([{ type: "warning", content: "plain" }])).toEqual({ verificationFailed: false, gate: "" });
    expect(turnChecks(undefined)).toEqual({ verificationFailed: false, gate: "" });
  });
});

describe("a step is labelled by what its tool reports", () => {
  it.each([
    ['{"command":"x","exitCode":2}', true],
    ['{"command":"x","exitCode":0}', false],
    ['{"command":"x","timedOut":true,"exitCode":-1}', true],
    ['{"blocked":true,"exitCode":-1}', true],
    ['{"status":"failed","passed":false}', true],
    ['{"status":"ok","passed":true}', false],
    // No command to run is not a failed run.
    ['{"status":"no_commands","passed":false}', false],
    ['{"status":"running"}', false],
    ["exit 2", false],
    ["{broken", false],
  ])("%s fails: %s", (result, failed) => {
    expect(reportsFailure(result)).toBe(failed);
  });

  it("marks a command that exited with 2 failed although the tool call itself succeeded", () => {
    const rows = timeline(
      [
        { type: "tool_call", toolCallId: "r", toolName: "system_run" },
        { type: "tool_result", toolCallId: "r", toolName: "system_run", content: '{"exitCode":2,"stdout":""}', meta: { success: true } },
      ],
      false,
    );
    expect(rows[0]).toMatchObject({ kind: "tool", status: "failed" });
  });

  it("shows the application's note to the model as a step of the work and hides the gate's record", () => {
    const rows = timeline(
      [
        { type: "warning", content: "本轮已选择相关 MCP 服务，先获取工具证据后再回答。" },
        { type: "warning", content: "failed_verification_claimed_complete", meta: { finalGate: "failed_verification_claimed_complete" } },
        { type: "warning", content: "预算" },
      ],
      false,
    );
    expect(rows.map((r) => r.kind)).toEqual(["toolFirst", "warning"]);
  });

  it("says in the page's language that results were cut to fit the model's context", () => {
    const rows = timeline(
      [{ type: "warning", content: "本轮有 2 个工具结果过长，已截断以适应模型上下文。", meta: { resultCut: 2 } }],
      false,
    );
    expect(rows).toEqual([{ kind: "resultCut", key: "0", count: 2 }]);
  });
});
