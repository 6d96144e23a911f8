import { describe, expect, it } from "vitest";
import type { LiteraturePaper } from "../../api/generated";
import { chooseLang } from "../../i18n";
import { fakeApi, fakeEvents } from "../../testing/fakes";
import { LiteratureState, withDraft } from "./state";
import { ReaderTranslation, withoutChunkMarkers } from "./translation";

const ev = (status: string, extra: Record<string, unknown> = {}) => ({ taskId: "T", paperId: "p1", status, index: 0, total: 3, marker: "", updatedAt: "", ...extra });

function setup(handlers: Record<string, (...args: any[]) => unknown>) {
  const fake = fakeApi(handlers);
  const events = fakeEvents();
  const tr = new ReaderTranslation(fake.api, events.on);
  tr.listen();
  tr.reset("p1");
  return { tr, fake, emit: (e: unknown) => events.emit("literature:translation", e) };
}

describe("paper translation", () => {
  it("counts chunks of its own task, including those announced before the call returned, then shows the text", async () => {
    let release: (v: unknown) => void = () => {};
    const { tr, emit } = setup({ TranslateLiteraturePaper: () => new Promise((r) => (release = r)) });
    const pending = tr.translatePaper(false);
    emit(ev("running"));
    emit(ev("chunk_completed", { index: 0 }));
    emit(ev("chunk_completed", { taskId: "other", index: 0 }));
    emit(ev("chunk_completed", { paperId: "p2", index: 1 }));
    release({ text: "", taskId: "T", status: "running" });
    await pending;
    expect([tr.phase.value, tr.chunksDone.value, tr.chunksTotal.value]).toEqual(["running", 1, 3]);
    emit(ev("chunk_completed", { index: 2 }));
    expect(tr.chunksDone.value).toBe(2);
    emit(ev("completed", { markdown: "<!-- lit-trans-chunk:0000 --> # 译文 <img src=x onerror=alert(1)>\n\n<!-- lit-trans-chunk:0001 -->\n第二段" }));
    expect(tr.phase.value).toBe("done");
    expect(tr.markdown.value).toBe("# 译文 <img src=x onerror=alert(1)>\n\n\n第二段");
  });

  it("shows a cached translation at once, forces with a retranslation, and reports failures", async () => {
    const { tr, fake, emit } = setup({
      TranslateLiteraturePaper: () => ({ text: "缓存的译文", cached: true, status: "cached" }),
      RetranslateLiteraturePaper: () => ({ text: "", taskId: "T", status: "running" }),
    });
    await tr.translatePaper(false);
    expect([tr.phase.value, tr.markdown.value]).toEqual(["done", "缓存的译文"]);
    await tr.translatePaper(true);
    expect(fake.named("RetranslateLiteraturePaper")).toEqual([["p1"]]);
    expect(tr.phase.value).toBe("running");
    emit(ev("failed", { error: "translate chunk 2/3: 502 Bad Gateway" }));
    expect(tr.phase.value).toBe("failed");
    expect(tr.note.value).toEqual({ text: "translate chunk 2/3: 502 Bad Gateway", error: true });
  });

  it("drops what a closed paper's call answers late", async () => {
    let release: (v: unknown) => void = () => {};
    const { tr } = setup({ TranslateLiteraturePaper: () => new Promise((r) => (release = r)) });
    const pending = tr.translatePaper(false);
    tr.reset("p2");
    release({ text: "old", cached: true });
    await pending;
    expect([tr.phase.value, tr.markdown.value]).toEqual(["idle", ""]);
  });
});

describe("chunk markers", () => {
  it("drops every marker, including positions past four digits, and keeps other comments", () => {
    expect(withoutChunkMarkers("<!-- lit-trans-chunk:12345 --> a\n<!-- note -->")).toBe("a\n<!-- note -->");
    expect(withoutChunkMarkers("<!-- lit-trans-chunk:0001 -->")).toBe("");
  });
});

describe("block translation", () => {
  it("puts each block's translation in place as its event arrives, or at once from the cache", async () => {
    const { tr, fake, emit } = setup({
      TranslateLiteratureBlocks: (req: { force?: boolean }) =>
        req.force ? { text: "", cached: true, items: [{ id: "p-a", translation: "甲" }] } : { text: "", taskId: "B", status: "running" },
      RetranslateLiteratureBlocks: () => ({ text: "", cached: true, items: [{ id: "p-b", translation: "乙2" }] }),
    });
    const blocks = [{ id: "p-a", kind: "p", text: "Alpha", index: 0 }, { id: "p-b", kind: "p", text: "Beta", index: 1 }];
    await tr.translateBlocks(blocks);
    expect(fake.named("TranslateLiteratureBlocks")[0][0]).toEqual({ paperId: "p1", blocks, force: false });
    expect(tr.blocksBusy.value).toBe(true);
    emit(ev("block_completed", { taskId: "B", blockId: "p-b", translation: "乙" }));
    emit(ev("block_completed", { taskId: "B", paperId: "p2", blockId: "p-a", translation: "other paper" }));
    expect(tr.blocks.value).toEqual({ "p-b": "乙" });
    emit(ev("completed", { taskId: "B" }));
    expect(tr.blocksBusy.value).toBe(false);
    // A block task's events never touch the paper translation.
    expect(tr.phase.value).toBe("idle");
    await tr.translateBlocks(blocks, true);
    expect(tr.blocks.value).toEqual({ "p-b": "乙2" });
  });
});

describe("note draft", () => {
  it("adds the model's draft below the typed note without saving it", async () => {
    const fake = fakeApi({ GenerateLiteratureNoteDraft: () => ({ text: "草稿：<script>x</script>" }) });
    const s = new LiteratureState(fake.api);
    s.paper.value = { id: "p1", title: "P", fileName: "p.pdf" } as LiteraturePaper;
    s.draft.value = { markdown: "my idea", kind: "annotation", sourceText: "quoted", location: "p-1" };
    await s.draftWithAI();
    expect(fake.named("GenerateLiteratureNoteDraft")).toEqual([[{ paperId: "p1", note: "my idea", selectedText: "quoted", location: "p-1" }]]);
    expect(s.draft.value).toEqual({ markdown: "my idea\n\n草稿：<script>x</script>", kind: "annotation", sourceText: "quoted", location: "p-1" });
    expect(fake.calls.map(([m]) => m)).toEqual(["GenerateLiteratureNoteDraft"]);
  });

  it("says beside the note which library setting a draft needs, and leads there", async () => {
    chooseLang("en");
    let answer: () => unknown = () => Promise.reject(new Error("literature markdown llm is not configured"));
    const fake = fakeApi({ GenerateLiteratureNoteDraft: () => answer(), GetLiteratureIndexSettings: () => ({}) });
    const s = new LiteratureState(fake.api);
    s.tab.value = "reader";
    s.paper.value = { id: "p1", title: "P", fileName: "p.pdf" } as LiteraturePaper;
    s.draft.value = { markdown: "idea", kind: "note", sourceText: "", location: "" };
    await s.draftWithAI();
    expect(s.readerNote.value).toBeNull();
    expect(s.draftNeedsModel.value).toBe(true);
    expect(s.draftNote.value?.text).toMatch(/Markdown model.*Library settings/);
    expect(s.draftNote.value?.text).not.toContain("llm");
    await s.showDraftModelSettings();
    expect([s.tab.value, s.draft.value?.markdown, fake.named("GetLiteratureIndexSettings").length]).toEqual(["settings", "idea", 1]);

    // Another failure is said as it comes, in the same place; a success clears it.
    answer = () => Promise.reject(new Error("paper content is empty"));
    await s.draftWithAI();
    expect([s.draftNote.value?.text, s.draftNeedsModel.value]).toEqual(["paper content is empty", false]);
    answer = () => ({ text: "drafted" });
    await s.draftWithAI();
    expect(s.draftNote.value).toBeNull();
    chooseLang("");
  });

  it("keeps what was typed while the draft was being written", async () => {
    let answer: (v: { text: string }) => void = () => {};
    const fake = fakeApi({ GenerateLiteratureNoteDraft: () => new Promise((r) => (answer = r)) });
    const s = new LiteratureState(fake.api);
    s.paper.value = { id: "p1", title: "P", fileName: "p.pdf" } as LiteraturePaper;
    s.draft.value = { markdown: "first", kind: "note", sourceText: "", location: "" };
    const running = s.draftWithAI();
    s.draft.value = { ...s.draft.value, markdown: "first and more" };
    answer({ text: "  drafted  " });
    await running;
    expect(s.draft.value?.markdown).toBe("first and more\n\ndrafted");
  });

  it.each([
    ["", "drafted", "drafted"],
    ["typed\n\n", "drafted", "typed\n\ndrafted"],
    ["typed", "   ", "typed"],
  ])("places a draft after %j", (typed, draft, want) => {
    expect(withDraft(typed, draft)).toBe(want);
  });
});
