// @vitest-environment jsdom
import { h, render } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import type { CodeCheckpoint, CodeDiffState, CodeTaskState } from "../../api/generated";
import { chooseLang } from "../../i18n";
import { fakeApi, fakeEvents, settle, type Handlers } from "../../testing/fakes";
import { kTruncatedMark, lineWindow, splitDiff } from "./diff";
import { CodePanel } from "./CodePanel";
import { DiffLines, kDiffLineHeight } from "./DiffView";
import { isForSession } from "./events";
import { checkpointTypeLabel, kPhases, kStatuses, phaseLabel, sourceLabel, statusLabel } from "./labels";
import { createProjectParams, CodeProjectsState, emptyProjectDraft } from "./projects";
import { CodePanelState, newestFirst, restoreEffects } from "./state";

afterEach(() => chooseLang(""));

describe("code task labels", () => {
  it("names every status and phase in both languages, and shows an unknown value as it is", () => {
    chooseLang("zh-CN");
    expect(kStatuses.map(statusLabel)).toEqual(["空闲", "进行中", "已修改", "验证中", "已验证", "验证失败", "等待补充", "已完成", "已恢复", "已停止", "已中断"]);
    expect(kPhases.map(phaseLabel)).toEqual(["阅读", "编辑", "验证", "等待你的 Git 钩子", "受阻", "完成"]);
    expect([sourceLabel("detected"), checkpointTypeLabel("before_restore")]).toEqual(["自动检测", "恢复前快照"]);
    chooseLang("en");
    expect([statusLabel("verification_failed"), phaseLabel("blocked"), checkpointTypeLabel("auto"), statusLabel("interrupted")]).toEqual(["Verification failed", "Blocked", "Automatic", "Interrupted"]);
    // A value of a newer application, or one that looks like an object's own key.
    expect([statusLabel("paused"), phaseLabel("toString"), statusLabel("")]).toEqual(["paused", "toString", ""]);
  });
});

describe("code task events", () => {
  it.each([
    ["both spellings", { botID: "b", botId: "b", sessionID: "s", sessionId: "s" }, true],
    ["upper-case spelling only", { botID: "b", sessionID: "s" }, true],
    ["camel-case spelling only", { botId: "b", sessionId: "s" }, true],
    ["mixed spellings", { botID: "b", sessionId: "s" }, true],
    ["another session", { botID: "b", botId: "b", sessionID: "s2", sessionId: "s2" }, false],
    ["another bot", { botId: "b2", sessionId: "s" }, false],
    ["no bot", { sessionId: "s" }, false],
    ["ids that are not text", { botId: 1, sessionId: ["s"] }, false],
    ["no payload", null, false],
  ])("%s", (_name, payload, mine) => {
    expect(isForSession(payload, "b", "s")).toBe(mine);
  });

  it("never matches while no session is open", () => {
    expect(isForSession({ botId: "", sessionId: "" }, "", "")).toBe(false);
  });
});

const task = (status: string, extra: Partial<CodeTaskState> = {}): CodeTaskState => ({ botID: "b", sessionID: "s", repoPath: "/r", status, updatedAt: 1, ...extra });
const emptyDiff: CodeDiffState = { root: "/r", dirty: false, files: null, rawDiff: "", truncated: false };
const cp = (id: string, createdAt: number, files: CodeCheckpoint["files"] = []): CodeCheckpoint => ({ id, type: "auto", reason: "repo_write", repoPath: "/r", createdAt, files });

function panel(extra: Handlers = {}) {
  const events = fakeEvents();
  const fake = fakeApi({ GetCodeTaskState: () => task("idle"), GetCodeDiff: () => emptyDiff, ...extra });
  const state = new CodePanelState({ api: fake.api, on: events.on });
  const off = state.listen();
  return { state, events, off, ...fake };
}

describe("code panel state", () => {
  it("reads the session's state and diff, then follows only that session's events", async () => {
    const { state, events, named } = panel();
    await state.open("b", "s");
    expect(state.task.value?.status).toBe("idle");
    expect(named("GetCodeTaskState")).toEqual([["b", "s"]]);
    expect(named("GetCodeDiff")).toEqual([["b", "s", ""]]);
    events.emit("chat:code-task-state", { botId: "b", sessionId: "other", state: task("done") });
    events.emit("chat:code-task-state", { botID: "other", sessionID: "s", state: task("done") });
    expect(state.task.value?.status).toBe("idle");
    events.emit("chat:code-task-state", { botID: "b", sessionID: "s", state: task("changed", { changedFiles: ["a.txt"] }) });
    expect(state.task.value?.changedFiles).toEqual(["a.txt"]);
    // A changed file pushed reads the diff again; so does the end of this session's turn, not
    // another session's.
    await settle();
    expect(named("GetCodeDiff")).toHaveLength(2);
    events.emit("chat:stream-end", { botId: "b", sessionId: "x" });
    events.emit("chat:stream-end", { botId: "b", sessionId: "s" });
    await settle();
    expect(named("GetCodeDiff")).toHaveLength(3);
  });

  it("shows the turn's staged file while its commit waits on the user's hook, before the turn ends", async () => {
    const staged: CodeDiffState = {
      root: "/r", dirty: true, files: [{ path: "a.txt", status: "modified", additions: 1, deletions: 0, diff: "" }], rawDiff: "", truncated: false,
    };
    let shown = emptyDiff;
    const { state, events, named } = panel({ GetCodeDiff: () => shown });
    await state.open("b", "s");
    expect(state.diff.value?.files ?? []).toEqual([]);
    shown = staged;
    events.emit("chat:code-task-state", { botID: "b", sessionID: "s", state: task("running", { changedFiles: ["a.txt"], currentPhase: "waiting_on_hook" }) });
    await settle();
    expect(state.diff.value?.files?.map((f) => f.path)).toEqual(["a.txt"]);
    // The same state pushed again reads nothing more.
    events.emit("chat:code-task-state", { botID: "b", sessionID: "s", state: task("running", { changedFiles: ["a.txt"], currentPhase: "waiting_on_hook" }) });
    await settle();
    expect(named("GetCodeDiff")).toHaveLength(2);
  });

  it("keeps a state that arrived by event over an older read that returns after it", async () => {
    let answer!: (s: CodeTaskState) => void;
    const { state, events } = panel({ GetCodeTaskState: () => new Promise((r) => (answer = r)) });
    const opening = state.open("b", "s");
    await settle();
    events.emit("chat:code-task-state", { botId: "b", sessionId: "s", state: task("changed") });
    answer(task("working"));
    await opening;
    expect(state.task.value?.status).toBe("changed");
  });

  it("drops replies for a session that is no longer open", async () => {
    let answer!: (s: CodeTaskState) => void;
    const { state } = panel({ GetCodeTaskState: (_b: string, s: string) => (s === "s1" ? new Promise((r) => (answer = r)) : task("done")) });
    const first = state.open("b", "s1");
    await state.open("b", "s2");
    answer(task("working"));
    await first;
    expect([state.sessionId.value, state.task.value?.status]).toEqual(["s2", "done"]);
  });

  it("restores a checkpoint, shows the returned state and reads the diff again; an error is shown as it comes", async () => {
    const mismatch = "checkpoint repo path mismatch: /old != /r";
    const { state, named } = panel({
      RestoreCodeCheckpoint: (_b: string, _s: string, id: string) => {
        if (id === "cp-bad") throw new Error(mismatch);
        return task("restored", { currentPhase: "editing" });
      },
    });
    await state.open("b", "s");
    expect(await state.restore("cp-1")).toBe(true);
    expect([state.task.value?.status, state.task.value?.currentPhase]).toEqual(["restored", "editing"]);
    expect(named("RestoreCodeCheckpoint")).toEqual([["b", "s", "cp-1"]]);
    expect(named("GetCodeDiff")).toHaveLength(2);
    expect(await state.restore("cp-bad")).toBe(false);
    expect(state.status.value).toEqual({ text: mismatch, error: true });
    expect(state.task.value?.status).toBe("restored");
  });

  it("lists newest first and names what a restore overwrites and deletes", () => {
    expect(newestFirst([cp("a", 1), cp("c", 3), cp("b", 2)]).map((c) => c.id)).toEqual(["c", "b", "a"]);
    expect(newestFirst(undefined)).toEqual([]);
    const files = [
      { path: "new.txt", missing: true, snapshotTime: 1 },
      { path: "old.txt", snapshotRel: "old.txt", missing: false, snapshotTime: 1 },
    ];
    expect(restoreEffects(cp("a", 1, files))).toEqual([
      { path: "new.txt", deletes: true },
      { path: "old.txt", deletes: false },
    ]);
  });
});

describe("verification runs in the panel", () => {
  it("lists runs newest first with their outcome, source and per-command results, output folded with its mark", () => {
    chooseLang("en");
    const state = new CodePanelState({ api: fakeApi({}).api, on: fakeEvents().on });
    state.task.value = task("verification_failed", {
      verificationRuns: [
        { id: "v1", commands: [], status: "no_commands", passed: false, durationMs: 1, profileSource: "detected", message: "未发现默认验证命令", createdAt: 10 },
        {
          id: "v2",
          commands: ["npm test", "rm -rf /"],
          status: "failed",
          passed: false,
          durationMs: 1200,
          profileSource: "manual",
          createdAt: 20,
          results: [
            { command: "npm test", exitCode: -1, timedOut: true, stdout: "ok\n...[truncated]", stdoutTruncated: true, stderr: "" },
            { command: "rm -rf /", exitCode: -1, blocked: true, reason: "deletes everything", stderr: "Security: command blocked — deletes everything" },
          ],
        },
      ],
    });
    const root = document.createElement("div");
    render(h(CodePanel, { state }), root);
    const runs = [...root.querySelectorAll("[data-run]")];
    expect(runs.map((r) => r.getAttribute("data-run"))).toEqual(["v2", "v1"]);
    const [failed, none] = runs.map((r) => r.textContent ?? "");
    expect(failed).toContain("given");
    expect(failed).toContain("1200 ms");
    expect(failed).toContain("timed out");
    expect(failed).toContain("blocked: deletes everything");
    // The refused command never ran: no exit code and no made-up standard error beside it.
    const refused = runs[0].querySelector("[data-refused]")?.closest("li");
    expect(refused?.textContent).not.toMatch(/exit code|Security: command blocked/);
    expect(refused?.querySelectorAll("details").length).toBe(0);
    expect(none).toContain("未发现默认验证命令");
    expect(none).toContain("detected");
    const out = runs[0].querySelector("details");
    expect(out?.open).toBe(false);
    expect(out?.querySelector("summary")?.textContent).toBe("Standard output (truncated)");
    expect(out?.querySelector("pre")?.textContent).toBe("ok\n...[truncated]");
    render(null, root);
  });
});

describe("the task's state in the panel", () => {
  it("says it is loading only while the state is being read, not after the read failed", async () => {
    chooseLang("en");
    let refuse = (_: Error) => {};
    const { state } = panel({ GetCodeTaskState: () => new Promise((_, reject) => (refuse = reject)) });
    const root = document.createElement("div");
    const opened = state.open("b", "s");
    render(h(CodePanel, { state }), root);
    expect(root.querySelector(".code-section")?.textContent).toContain("Loading");
    refuse(new Error("bot is not a Code Agent"));
    await opened;
    render(h(CodePanel, { state }), root);
    expect(root.querySelector(".code-section")?.textContent).not.toContain("Loading");
    expect(root.querySelector("#code-status")?.textContent).toContain("bot is not a Code Agent");
    render(null, root);
  });


  const run = (passed: boolean) => ({ id: "v", commands: ["npm test"], status: passed ? "passed" : "failed", passed, durationMs: 1, profileSource: "detected", createdAt: 1 });
  it.each([
    // status, phase, last verification, shown status, shown phase
    ["done", "done", run(false), "Verification failed", null],
    ["done", "done", run(true), "Done", "Done"],
    ["done", "done", undefined, "Done", "Done"],
    ["verification_failed", "blocked", run(false), "Verification failed", "Blocked"],
    ["working", "editing", undefined, "Working", "Editing"],
  ])("a task %s/%s shows what its last verification says", (status, phase, last, shownStatus, shownPhase) => {
    chooseLang("en");
    const state = new CodePanelState({ api: fakeApi({}).api, on: fakeEvents().on });
    state.task.value = task(status, { currentPhase: phase, lastVerification: last });
    const root = document.createElement("div");
    render(h(CodePanel, { state }), root);
    expect(root.querySelector("[data-task-status]")?.textContent).toBe(`Status: ${shownStatus}`);
    expect(root.querySelector("[data-task-phase]")?.textContent ?? null).toBe(shownPhase && `Phase: ${shownPhase}`);
    render(null, root);
  });
});

describe("managed projects", () => {
  it("creates with the name and folder trimmed and the default icon, then lists again", async () => {
    const listed = [{ id: "proj_1", bot_id: "proj_1", name: "Demo", repoPath: "/r", source: "managed" }];
    const fake = fakeApi({ CreateCodeProject: (p: unknown) => ({ ...listed[0], ...(p as object) }), ListCodeProjects: () => listed });
    const projects = new CodeProjectsState(fake.api);
    projects.startCreate();
    projects.edit({ name: "  Demo ", repoPath: " /r\t", icon: " ", desc: " d " });
    expect((await projects.create())?.id).toBe("proj_1");
    expect(fake.named("CreateCodeProject")).toEqual([[{ name: "Demo", repoPath: "/r", desc: "d", icon: "💻", model: "" }]]);
    expect(projects.list.value).toEqual(listed);
    expect(projects.draft.value).toBeNull();
    expect(projects.find("proj_1")?.name).toBe("Demo");
  });

  it("refuses a blank name without calling, and keeps the form when the application refuses", async () => {
    const fake = fakeApi({
      CreateCodeProject: () => {
        throw new Error("project already exists for this repo path");
      },
    });
    const projects = new CodeProjectsState(fake.api);
    projects.startCreate();
    expect(await projects.create()).toBeNull();
    expect(fake.calls).toEqual([]);
    projects.edit({ name: "x" });
    expect(await projects.create()).toBeNull();
    expect(projects.status.value?.text).toContain("project already exists for this repo path");
    expect(projects.draft.value?.name).toBe("x");
    expect(createProjectParams({ ...emptyProjectDraft(), icon: "🦀" }).icon).toBe("🦀");
  });
});

// A diff of `n` lines of one added file, about 54 bytes each.
function bigDiff(n: number): string {
  const head = "diff --git a/big.txt b/big.txt\nnew file mode 100644\nindex 0000000..1111111\n--- /dev/null\n+++ b/big.txt\n@@ -0,0 +1," + n + " @@\n";
  const lines = Array.from({ length: n }, (_, i) => `+line ${String(i).padStart(6, "0")} ${"x".repeat(40)}`);
  return head + lines.join("\n") + "\n";
}

describe("diff lines", () => {
  it("classifies headers, hunks and changes; a changed line that reads like a header stays a change", () => {
    const text = [
      "diff --git a/a.txt b/a.txt",
      "index 1..2 100644",
      "--- a/a.txt",
      "+++ b/a.txt",
      "@@ -1,3 +1,3 @@",
      " same",
      "---- removed line starting with dashes",
      "++++ added line starting with pluses",
      "diff --git a/b.txt b/b.txt",
      "--- a/b.txt",
      "+++ b/b.txt",
      "@@ -1 +1 @@",
      "-x\r",
      kTruncatedMark,
      "",
    ].join("\n");
    expect(splitDiff(text).map((l) => l.kind)).toEqual(["meta", "meta", "meta", "meta", "hunk", "ctx", "del", "add", "meta", "meta", "meta", "hunk", "del", "trunc"]);
    expect(splitDiff(text)[12].text).toBe("-x");
    expect(splitDiff("")).toEqual([]);
  });

  it.each([
    // count, scrollTop, view height → the window stays near the view and inside the list
    [10_000, 0, 360, 0, 41],
    [10_000, 5000 * kDiffLineHeight, 360, 4980, 5041],
    [10_000, 10_000 * kDiffLineHeight, 360, 9979, 10_000],
    [5, 0, 360, 0, 5],
    [0, 0, 360, 0, 0],
  ])("a window of %i lines at %i", (count, top, height, start, end) => {
    expect(lineWindow(count, top, height, kDiffLineHeight)).toEqual([start, end]);
  });

  it("keeps fewer than 500 line elements in the document for a 512 KiB diff, wherever it is scrolled", () => {
    const text = bigDiff(10_000);
    expect(text.length).toBeGreaterThan(512 * 1024);
    const root = document.createElement("div");
    document.body.append(root);
    render(h(DiffLines, { text, label: "big" }), root);
    expect(root.querySelectorAll(".diff-line").length).toBeLessThan(500);
    expect(root.querySelector(".diff-line")?.textContent).toBe("diff --git a/big.txt b/big.txt");
    const view = root.querySelector<HTMLElement>(".diff-lines")!;
    view.scrollTop = 7000 * kDiffLineHeight;
    view.dispatchEvent(new Event("scroll"));
    return settle().then(() => {
      const shown = [...root.querySelectorAll(".diff-line")].map((e) => e.textContent ?? "");
      expect(shown.length).toBeLessThan(500);
      expect(shown.some((s) => s.startsWith("+line 006994"))).toBe(true);
      render(null, root);
      root.remove();
    });
  });

  it("shows a file's content as text, never as markup", () => {
    const root = document.createElement("div");
    render(h(DiffLines, { text: 'diff --git a/x b/x\n@@ -0,0 +1 @@\n+<img src=x onerror="window.__bad=1"><script>window.__bad=2</script>\n', label: "x" }), root);
    expect(root.querySelector("img, script")).toBeNull();
    expect(root.textContent).toContain("<img src=x");
    render(null, root);
  });
});
