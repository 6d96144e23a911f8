// A turn's timeline as the page shows it: steps merged the way the application merges them
// for its snapshot (so a live turn, a reloaded one and a stored one look alike), and tool
// calls paired with their results.
import type { ChatMessageStep } from "../../api/generated";

// Merges a thinking text: the new piece may repeat the whole thought so far, repeat its end,
// or continue it. Both are trimmed first.
export function mergeThinking(stored: string, piece: string): string {
  const a = stored.trim();
  const b = piece.trim();
  if (!b) return a;
  if (!a || b.startsWith(a)) return b;
  if (a.endsWith(b)) return a;
  return a + b;
}

// The step list with `step` added: merged into the first earlier step of the same type and
// tool-call identifier, else appended. Steps without a type and blank thinking are dropped.
// Returns the same list when nothing changed.
export function mergeStep(steps: readonly ChatMessageStep[], step: ChatMessageStep): readonly ChatMessageStep[] {
  if (!step.type) return steps;
  if (step.type === "thinking" && !(step.content ?? "").trim()) return steps;
  const id = step.toolCallId ?? "";
  if (id) {
    const at = steps.findIndex((s) => s.type === step.type && (s.toolCallId ?? "") === id);
    if (at >= 0) {
      const stored = steps[at];
      let content = step.content ?? "";
      if (step.type === "thinking") content = mergeThinking(stored.content ?? "", content);
      else if (!content.trim()) content = stored.content ?? "";
      const merged = { ...step, content };
      return [...steps.slice(0, at), merged, ...steps.slice(at + 1)];
    }
  }
  return [...steps, step];
}

// Only the keys of a step, whatever else an event payload carries.
export function stepOf(p: ChatMessageStep & Record<string, unknown>): ChatMessageStep {
  const s: ChatMessageStep = { type: typeof p.type === "string" ? p.type : "" };
  for (const k of ["content", "phase", "toolName", "toolParams", "toolCallId", "intent"] as const) {
    const v = p[k];
    if (typeof v === "string" && v !== "") s[k] = v;
  }
  if (p.meta && typeof p.meta === "object" && !Array.isArray(p.meta)) s.meta = p.meta;
  return s;
}

export type ToolStatus = "running" | "ok" | "failed" | "unfinished";

export type TimelineItem =
  | { kind: "thinking"; key: string; content: string }
  | { kind: "warning"; key: string; content: string }
  // A note the application wrote for the model (asking it to fetch tool evidence first): a
  // step of the work, not a warning and not part of the answer.
  | { kind: "toolFirst"; key: string }
  // Tool results of the turn that were cut so the request fitted the model's context.
  | { kind: "resultCut"; key: string; count: number }
  | {
      kind: "tool";
      key: string;
      callId: string;
      name: string;
      intent: string;
      phase: string;
      params: string;
      result: string;
      status: ToolStatus;
    };

// The note the application sends to the model when it asks for tool evidence first.
export const kToolFirstNote = "本轮已选择相关 MCP 服务，先获取工具证据后再回答。";

// A tool that ran but reports in its result that what it ran failed: a command's exit code
// other than 0, a timeout, a blocked command, a verification that did not pass.
export function reportsFailure(result: string): boolean {
  const text = result.trim();
  if (!text.startsWith("{")) return false;
  let r: unknown;
  try {
    r = JSON.parse(text);
  } catch {
    return false;
  }
  if (!r || typeof r !== "object" || Array.isArray(r)) return false;
  const m = r as Record<string, unknown>;
  return (typeof m.exitCode === "number" && m.exitCode !== 0) || m.timedOut === true || m.blocked === true || (m.passed === false && m.status !== "no_commands");
}

// The steps as timeline rows: each tool call with its result (matched by call identifier),
// thinking and warnings where they came. A call without a result is running while the turn
// runs and unfinished afterwards; a result whose meta says it failed, or an error text,
// marks the call failed.
export function timeline(steps: readonly ChatMessageStep[], running: boolean): TimelineItem[] {
  const items: TimelineItem[] = [];
  const tools = new Map<string, Extract<TimelineItem, { kind: "tool" }>>();
  steps.forEach((s, i) => {
    const key = `${i}`;
    // The code gate's finding is said on the final message, not as a step.
    if (s.type === "warning" && typeof s.meta?.finalGate === "string") return;
    if (s.type === "warning" && (s.content ?? "").trim() === kToolFirstNote) {
      items.push({ kind: "toolFirst", key });
      return;
    }
    if (s.type === "warning" && typeof s.meta?.resultCut === "number") {
      items.push({ kind: "resultCut", key, count: s.meta.resultCut });
      return;
    }
    if (s.type === "thinking" || s.type === "warning") {
      items.push({ kind: s.type, key, content: s.content ?? "" });
      return;
    }
    if (s.type !== "tool_call" && s.type !== "tool_result") return;
    const id = s.toolCallId ?? "";
    let row = id ? tools.get(id) : undefined;
    if (!row) {
      row = {
        kind: "tool",
        key,
        callId: id,
        name: s.toolName ?? "",
        intent: "",
        phase: "",
        params: "",
        result: "",
        status: running ? "running" : "unfinished",
      };
      items.push(row);
      if (id) tools.set(id, row);
    }
    row.name = s.toolName || row.name;
    row.phase = s.phase || row.phase;
    if (s.type === "tool_call") {
      row.intent = s.intent || row.intent;
      row.params = s.toolParams || row.params;
    } else {
      row.result = s.content ?? "";
      const success = s.meta?.success;
      row.status =
        success === false || (success === undefined && row.result.startsWith("Error:")) || reportsFailure(row.result) ? "failed" : "ok";
    }
  });
  return items;
}

// The path a tool wrote or read, from its arguments ("" when it names none).
export function toolPath(params: string): string {
  if (!params) return "";
  let args: unknown;
  try {
    args = JSON.parse(params);
  } catch {
    return "";
  }
  if (!args || typeof args !== "object" || Array.isArray(args)) return "";
  const a = args as Record<string, unknown>;
  for (const k of ["path", "file_path", "filePath"]) {
    const v = a[k];
    if (typeof v === "string" && v.trim()) return v.trim();
  }
  return "";
}

// An absolute local path or a file URL (the forms a preview ticket takes).
export function isLocalPath(text: string): boolean {
  return /^(\/[^/]|[A-Za-z]:[\\/]|file:\/\/)/i.test(text);
}

// The preview target of a path: absolute paths and file URLs as they are, a relative path
// under `base` (the session's output folder); "" when neither works.
export function localTarget(path: string, base: string): string {
  const p = path.trim();
  if (!p) return "";
  if (isLocalPath(p)) return p;
  // Another scheme (http:, mailto:, …), the root alone or a network path.
  if (/^[a-z][a-z0-9+.-]*:/i.test(p) || /^[\\/]/.test(p)) return "";
  const b = base.trim().replace(/[\\/]+$/, "");
  if (!b || p.split(/[\\/]/).includes("..")) return "";
  return `${b}/${p.replace(/^\.\//, "")}`;
}
