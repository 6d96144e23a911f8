// Command tools' steps read as a terminal would show them: the command, what it printed on
// standard output and standard error, and how it ended. The results are the tools' JSON maps
// (system_run, the process tools); anything else is not a command step.
export interface TerminalView {
  command: string;
  stdout: string;
  stderr: string;
  // Absent while unknown (a process still running, a result that says nothing of it).
  exitCode?: number;
  durationMs?: number;
  timedOut: boolean;
  // A refusal or a failure to start, in the tool's words.
  error: string;
  // A background process's state ("running", "exited", …).
  status: string;
  // Set when the security level refused the command: nothing ran.
  refused?: { reason: string; category: string };
}

export const kCommandTools = new Set(["system_run", "process_start", "process_status", "process_stop", "process_logs"]);

function object(text: string): Record<string, unknown> | null {
  if (!text.trim().startsWith("{")) return null;
  try {
    const v = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const str = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

export function terminalView(name: string, params: string, result: string): TerminalView | null {
  if (!kCommandTools.has(name)) return null;
  const args = object(params) ?? {};
  const r = object(result);
  const view: TerminalView = {
    command: str(r?.command) || str(args.command),
    stdout: "",
    stderr: "",
    exitCode: undefined,
    durationMs: undefined,
    timedOut: r?.timedOut === true,
    error: "",
    status: str(r?.status),
  };
  if (!r) {
    // A plain text result is the tool's failure ("Error: …"), or nothing yet.
    view.error = result.trim();
    return view;
  }
  if (name === "process_logs") view.stdout = str(r.content);
  else {
    view.stdout = str(r.stdout);
    view.stderr = str(r.stderr);
  }
  if (r.blocked === true) {
    // The map's exit code, stderr and error text describe a run that never happened; what
    // the page needs is why it was refused (the error text stays for the model).
    view.refused = { reason: str(r.reason), category: str(r.category) };
    view.stdout = view.stderr = "";
    return view;
  }
  view.exitCode = num(r.exitCode);
  // A process that ended with 0 leaves its code out of the map.
  if (view.exitCode === undefined && name !== "system_run" && view.status === "exited") view.exitCode = 0;
  view.durationMs = num(r.durationMs);
  view.error = str(r.error);
  // The deadline's own wording says nothing the timed-out badge does not.
  if (view.timedOut && isDeadline(view.error)) view.error = "";
  return view;
}

// The runtime's text for a command stopped at its time limit.
export function isDeadline(text: string): boolean {
  return text.trim() === "context deadline exceeded";
}

// Output longer than this many lines shows its start and a "show all" button.
export const kFoldLines = 20;

export function folded(text: string, lines = kFoldLines): { shown: string; hidden: number } {
  const all = text.split("\n");
  if (all.length > 0 && all[all.length - 1] === "") all.pop();
  if (all.length <= lines) return { shown: text, hidden: 0 };
  return { shown: all.slice(0, lines).join("\n"), hidden: all.length - lines };
}
