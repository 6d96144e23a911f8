import { describe, expect, it } from "vitest";
import type { LiteratureConfig, LiteraturePaper } from "../../api/generated";
import { chooseLang } from "../../i18n";
import { fakeApi, settle } from "../../testing/fakes";
import { LiteratureState } from "./state";

const paper = (id: string, extra: Partial<LiteraturePaper> = {}) => ({ id, title: `T ${id}`, fileName: `${id}.pdf`, locked: false, filePath: "", ...extra }) as LiteraturePaper;

describe("papers", () => {
  it("removes a paper at once and puts it back in its place when the delete is refused", async () => {
    chooseLang("zh-CN");
    let refuse = true;
    let release: () => void = () => {};
    const fake = fakeApi({
      DeleteLiteraturePaper: () =>
        new Promise<void>((resolve, reject) => (release = () => (refuse ? reject(new Error("literature service is not ready")) : resolve()))),
      GetLiteratureStats: () => ({ total: 2 }),
    });
    const s = new LiteratureState(fake.api);
    s.papers.value = [paper("a"), paper("b"), paper("c")];
    const pending = s.deletePaper(paper("b"));
    await settle();
    expect(s.papers.value.map((p) => p.id)).toEqual(["a", "c"]);
    release();
    await pending;
    expect(s.papers.value.map((p) => p.id)).toEqual(["a", "b", "c"]);
    expect(s.status.value).toEqual({ text: "literature service is not ready", error: true });

    refuse = false;
    const done = s.deletePaper(paper("a"));
    await settle();
    release();
    await done;
    expect(s.papers.value.map((p) => p.id)).toEqual(["b", "c"]);
    expect(s.status.value?.error).toBe(false);
  });

  it("opens a paper with its notes and a PDF ticket of the reader's own session; a newer open wins", async () => {
    const fake = fakeApi({
      GetLiteraturePaper: (id: string) => paper(id, { filePath: `/doc/${id}.pdf`, contentMarkdown: `# ${id}` }),
      ListLiteratureNotes: (id: string) => [{ id: `n-${id}`, paperId: id, markdown: "x", createdAt: 1, updatedAt: 1 }],
      CreatePreviewTicket: (input: { rawTarget: string }) => ({ kind: "web", ticket: "t", previewURL: `http://127.0.0.1:9/p${input.rawTarget}`, meta: {} }),
    });
    const s = new LiteratureState(fake.api);
    const first = s.open(paper("one"));
    const second = s.open(paper("two"));
    await Promise.all([first, second]);
    expect(s.paper.value?.id).toBe("two");
    expect(s.notes.value.map((n) => n.id)).toEqual(["n-two"]);
    expect(s.pdfURL.value).toBe("http://127.0.0.1:9/p/doc/two.pdf");
    expect(fake.named("CreatePreviewTicket").at(-1)).toEqual([{ rawTarget: "/doc/two.pdf", normalizedPath: "", kindHint: "", sessionID: "literature-reader" }]);
    expect(fake.named("ListLiteratureNotes").at(-1)).toEqual(["two", 200]);
  });
});

describe("settings", () => {
  it("names a failure that has no text of its own, shows one that has, and confirms a save", async () => {
    chooseLang("zh-CN");
    let saveError: unknown = new Error("");
    const withStrings = {
      vector: { embeddingBaseUrl: "", embeddingModel: "" },
      treeIndex: { llmBaseUrl: "", llmApiKey: "", llmModel: "", disabled: false },
      pipeline: { ocrUrl: "", markdownBaseUrl: "", markdownModel: "" },
      translation: { baseUrl: "", model: "", protocol: "", maxConcurrency: 3 },
    } as unknown as LiteratureConfig;
    const fake = fakeApi({
      GetLiteratureIndexSettings: () => Promise.reject(""),
      SaveLiteratureIndexSettings: (c: LiteratureConfig) => (saveError ? Promise.reject(saveError) : c),
    });
    const s = new LiteratureState(fake.api);
    await s.loadSettings();
    expect(s.settingsNote.value).toEqual({ text: "加载文献索引设置失败", error: true });

    s.settings.value = withStrings;
    await s.saveSettings();
    expect(s.settingsNote.value).toEqual({ text: "保存文献索引设置失败", error: true });
    saveError = new Error("translation protocol must be openai");
    await s.saveSettings();
    expect(s.settingsNote.value).toEqual({ text: "translation protocol must be openai", error: true });
    saveError = null;
    await s.saveSettings();
    expect(s.settingsNote.value).toEqual({ text: "设置已保存", error: false });
    expect(s.settings.value?.translation.protocol).toBe("openai");

    // A second save shows no confirmation until the host has answered it.
    let answer: (c: LiteratureConfig) => void = () => {};
    const held = fakeApi({
      SaveLiteratureIndexSettings: () => new Promise<LiteratureConfig>((resolve) => (answer = resolve)),
    });
    const t = new LiteratureState(held.api);
    t.settings.value = withStrings;
    t.settingsNote.value = { text: "设置已保存", error: false };
    const saving = t.saveSettings();
    expect(t.settingsNote.value).toBeNull();
    answer(withStrings);
    await saving;
    expect(t.settingsNote.value).toEqual({ text: "设置已保存", error: false });
  });
});
