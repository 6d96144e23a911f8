// The code panel's state for the open session of a code bot: its task state (read when the
// session opens, then replaced by every "chat:code-task-state" for that session), the
// repository diff (read on demand, at the end of each turn and after a restore), and the
// restore of a checkpoint. Replies to calls made for a session no longer open are dropped.
import { batch, signal } from "@preact/signals";
import { call, errorText, on } from "../../api/client";
import type { CodeCheckpoint, CodeDiffState, CodeTaskState } from "../../api/generated";
import { t } from "../../i18n";
import type { Note } from "../../timers";
import { isForSession } from "./events";

export interface CodePanelDeps {
  api: typeof call;
  on: typeof on;
}

// Newest first, for the lists the panel shows (the application keeps them oldest first).
export function newestFirst<T extends { createdAt: number }>(list: readonly T[] | null | undefined): T[] {
  return [...(list ?? [])].sort((a, b) => b.createdAt - a.createdAt);
}

// The status and phase the panel shows. A turn that ends after its last verification failed
// is recorded "done", which would read as success beside a failed check: it shows the failure.
export function shownTaskState(task: Pick<CodeTaskState, "status" | "currentPhase" | "lastVerification">): { status: string; phase: string } {
  if (task.status === "done" && task.lastVerification && !task.lastVerification.passed) return { status: "verification_failed", phase: "" };
  return { status: task.status, phase: task.currentPhase ?? "" };
}

// What restoring a checkpoint does to each of its files: one recorded as missing was created
// by the turn and is deleted, every other is overwritten with its saved content.
export function restoreEffects(cp: CodeCheckpoint): { path: string; deletes: boolean }[] {
  return (cp.files ?? []).map((f) => ({ path: f.path, deletes: f.missing }));
}

export class CodePanelState {
  readonly botId = signal("");
  readonly sessionId = signal("");
  readonly task = signal<CodeTaskState | null>(null);
  // The task state is being read: only then is there an answer to wait for.
  readonly reading = signal(false);
  readonly diff = signal<CodeDiffState | null>(null);
  readonly selectedFile = signal("");
  readonly loadingDiff = signal(false);
  readonly restoring = signal(false);
  readonly status = signal<Note | null>(null);
  private generation = 0;
  private diffGeneration = 0;
  // Counts task states that arrived by event: a read that began before one is older.
  private pushed = 0;
  private readonly deps: CodePanelDeps;

  constructor(deps: Partial<CodePanelDeps> = {}) {
    this.deps = { api: call, on, ...deps };
  }

  private mine(payload: unknown): boolean {
    return isForSession(payload, this.botId.value, this.sessionId.value);
  }

  listen(): () => void {
    const offs = [
      this.deps.on("chat:code-task-state", (p) => {
        if (!this.mine(p) || !p.state) return;
        this.pushed++;
        const before = this.task.value;
        this.task.value = p.state;
        // A file the turn changed, or a new phase, shows in the diff at once rather than at the
        // turn's end: a commit may wait long on the user's hook with the turn's files staged.
        const files = (s: CodeTaskState | null | undefined) => (s?.changedFiles ?? []).join("\n");
        if (files(before) !== files(p.state) || before?.currentPhase !== p.state.currentPhase) void this.refreshDiff();
      }),
      // A turn's end may have changed files the task state does not list (a shell command).
      this.deps.on("chat:stream-end", (p) => {
        if (this.mine(p)) void this.refreshDiff();
      }),
    ];
    return () => offs.forEach((off) => off());
  }

  // Shows a session ("" for none). Reading again the session already shown keeps what is
  // there until the new replies arrive.
  async open(botId: string, sessionId: string): Promise<void> {
    const same = botId === this.botId.value && sessionId === this.sessionId.value;
    const gen = ++this.generation;
    batch(() => {
      this.botId.value = botId;
      this.sessionId.value = sessionId;
      if (!same) {
        this.task.value = null;
        this.diff.value = null;
        this.selectedFile.value = "";
        this.status.value = null;
      }
    });
    if (!botId || !sessionId) {
      this.reading.value = false;
      return;
    }
    const pushed = this.pushed;
    this.reading.value = true;
    const diff = this.refreshDiff();
    try {
      const state = await this.deps.api("GetCodeTaskState", botId, sessionId);
      if (gen === this.generation && pushed === this.pushed) this.task.value = state;
    } catch (err) {
      if (gen === this.generation) this.status.value = { text: t("code.loadFailed", { error: errorText(err) }), error: true };
    } finally {
      if (gen === this.generation) this.reading.value = false;
    }
    await diff;
  }

  async refreshDiff(): Promise<void> {
    const bot = this.botId.value;
    const session = this.sessionId.value;
    if (!bot || !session) return;
    const gen = ++this.diffGeneration;
    this.loadingDiff.value = true;
    try {
      const d = await this.deps.api("GetCodeDiff", bot, session, "");
      if (gen !== this.diffGeneration || bot !== this.botId.value || session !== this.sessionId.value) return;
      const files = d.files ?? [];
      batch(() => {
        this.diff.value = d;
        if (!files.some((f) => f.path === this.selectedFile.value)) this.selectedFile.value = files[0]?.path ?? "";
      });
    } catch (err) {
      if (gen === this.diffGeneration) this.status.value = { text: t("code.diffFailed", { error: errorText(err) }), error: true };
    } finally {
      if (gen === this.diffGeneration) this.loadingDiff.value = false;
    }
  }

  // Restores a checkpoint; the application's error is shown as it comes.
  async restore(checkpointId: string): Promise<boolean> {
    const bot = this.botId.value;
    const session = this.sessionId.value;
    if (!bot || !session || this.restoring.value) return false;
    this.restoring.value = true;
    try {
      const state = await this.deps.api("RestoreCodeCheckpoint", bot, session, checkpointId);
      if (bot !== this.botId.value || session !== this.sessionId.value) return false;
      batch(() => {
        this.pushed++;
        this.task.value = state;
        this.status.value = { text: t("code.restored"), error: false };
      });
      await this.refreshDiff();
      return true;
    } catch (err) {
      if (bot === this.botId.value && session === this.sessionId.value) this.status.value = { text: errorText(err), error: true };
      return false;
    } finally {
      this.restoring.value = false;
    }
  }
}

export const codePanel = new CodePanelState();
