import { describe, expect, it } from "vitest";
import type { LiteratureConfig } from "../../api/generated";
import { manualTimers } from "../../testing/fakes";
import { base64Length, batchUploads, blockIds, kFilesPerCall, kFrameLimit, ReloadThrottle, rowWindow, settingsForSave, taskDeletable, withoutFrontMatter } from "./logic";

describe("task-event reloads", () => {
  function setup() {
    const clock = manualTimers();
    const counts = { tasks: 0, papers: 0 };
    const throttle = new ReloadThrottle(clock.timers, () => counts.tasks++, () => counts.papers++, 500);
    return { clock, counts, throttle };
  }

  it("folds a burst of progress events into one reload now and one after the gap, and leaves papers alone", () => {
    const { clock, counts, throttle } = setup();
    for (let i = 0; i < 20; i++) throttle.onTaskEvent("running");
    expect(counts).toEqual({ tasks: 1, papers: 0 });
    clock.fire();
    expect(counts).toEqual({ tasks: 2, papers: 0 });
    // The trailing reload opened a new gap; nothing waits in it, so it ends quietly.
    clock.fire();
    expect(counts).toEqual({ tasks: 2, papers: 0 });
    expect(clock.pending()).toEqual([]);
  });

  it.each(["completed", "failed", "skipped", "notify_completed", "notify_failed"])("reloads papers and statistics after %s", (status) => {
    const { counts, throttle } = setup();
    throttle.onTaskEvent("running");
    throttle.onTaskEvent(status);
    expect(counts.papers).toBe(1);
  });

  it("paces task ends too: many tasks ending together reload papers twice, not once per task", () => {
    const { clock, counts, throttle } = setup();
    for (let i = 0; i < 20; i++) throttle.onTaskEvent("completed");
    clock.fire();
    expect(counts).toEqual({ tasks: 2, papers: 2 });
  });

  it("runs nothing after dispose", () => {
    const { clock, counts, throttle } = setup();
    throttle.onTaskEvent("running");
    throttle.onTaskEvent("running");
    throttle.dispose();
    clock.fire();
    expect(counts.tasks).toBe(1);
  });
});

describe("upload batching", () => {
  const mib = 1024 * 1024;
  const file = (name: string, size: number) => ({ name, size });

  it("keeps every call's encoded size under the frame limit, in the chosen order", () => {
    // Twenty ordinary 1.5 MiB papers: about 40 MiB once encoded, which one call cannot carry.
    const files = Array.from({ length: 20 }, (_, i) => file(`p${i}.pdf`, 1.5 * mib));
    const { batches, tooLarge } = batchUploads(files);
    expect(tooLarge).toEqual([]);
    expect(batches.length).toBeGreaterThan(1);
    expect(batches.flat()).toEqual(files);
    for (const b of batches) expect(b.reduce((n, f) => n + base64Length(f.size), 0)).toBeLessThan(kFrameLimit);
  });

  it("sets apart a file too large for any call and still sends the rest", () => {
    const big = file("huge.pdf", 13 * mib); // 17.3 MiB encoded
    const { batches, tooLarge } = batchUploads([file("a.pdf", 100), big, file("b.pdf", 100)]);
    expect(tooLarge).toEqual([big]);
    expect(batches).toEqual([[file("a.pdf", 100), file("b.pdf", 100)]]);
  });

  it("takes a file that fits alone right up to the limit, and splits by count as well as size", () => {
    const nearLimit = file("edge.pdf", 11.9 * mib);
    expect(batchUploads([nearLimit]).batches).toEqual([[nearLimit]]);
    const many = Array.from({ length: kFilesPerCall + 1 }, (_, i) => file(`s${i}.pdf`, 10));
    expect(batchUploads(many).batches.map((b) => b.length)).toEqual([kFilesPerCall, 1]);
    expect(batchUploads([])).toEqual({ batches: [], tooLarge: [] });
  });
});

describe("which tasks are offered for deletion", () => {
  it.each([
    [{ status: "running" }, false],
    [{ status: "queued", finishedAt: "" }, false],
    [{ status: "ocr", finishedAt: "   " }, false],
    [{ status: "running", finishedAt: "2026-12-15T05:00:00Z" }, true],
    [{ status: "completed" }, true],
    [{ status: "failed" }, true],
    [{ status: "skipped" }, true],
    [{ status: "完成" }, true],
    [{ status: "失败" }, true],
    [{ status: "notify_completed" }, false],
    [{}, false],
  ])("%j → %s", (task, offered) => {
    expect(taskDeletable(task)).toBe(offered);
  });
});

describe("block ids", () => {
  const blocks = [
    { kind: "h2", text: "Introduction" },
    { kind: "p", text: "Same words." },
    { kind: "li", text: "Same words." },
    { kind: "p", text: "Same words." },
  ];

  it("are unique, tell kinds apart and number repeats in order", () => {
    const ids = blockIds(blocks);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids[1]).not.toBe(ids[2]);
    expect(ids[3]).toBe(`${ids[1]}-2`);
    for (const id of ids) expect(id).toMatch(/^[a-z0-9-]+$/);
  });

  it("survive whitespace changes and edits to other blocks", () => {
    const before = blockIds(blocks);
    const after = blockIds([{ kind: "p", text: "A new first paragraph." }, { kind: "h2", text: "  Introduction\n" }, ...blocks.slice(1)]);
    expect(after.slice(1)).toEqual(before);
    expect(blockIds([{ kind: "p", text: "Other words." }])[0]).not.toBe(before[1]);
  });
});

describe("settings before a save", () => {
  const config = (): LiteratureConfig => ({
    vector: {
      enabled: true, dbPath: "/v.db", collection: "literature_chunks", dimension: 1024, metric: "cosine", useHNSW: true,
      useQuantization: true, embeddingBaseUrl: " http://e/v1 ", embeddingApiKey: "", embeddingApiKeyRef: "literature/embeddingApiKey", embeddingModel: " ",
    },
    treeIndex: {
      disabled: false, rootTitle: "Document", summaryChars: 500, maxNodeChars: 12000, mergeShortParagraphs: true, minParagraphChars: 80,
      maxMergedParagraphChars: 800, inferNodeKind: true, academicProfile: true, includeParagraphNodes: false, enableLLM: false,
      llmBaseUrl: "http://l/v1", llmApiKey: "", llmApiKeyRef: "", llmModel: "", maxInputChars: 8000, summaryMaxChars: 700, maxNodes: 12,
    },
    pipeline: {
      ocrUrl: "http://o/dotsocr/v1/ocr", ocrToken: "", ocrPromptMode: "prompt_layout_all_en", ocrForce: false, ocrTimeoutSec: 600,
      ocrMaxRetries: 3, markdownBaseUrl: "", markdownApiKey: "", markdownModel: "", markdownPrompt: "",
    },
    translation: { baseUrl: "", apiKey: "", model: "", protocol: "", maxConcurrency: 25 },
  });

  it("fills blank names, trims addresses, clamps the concurrency and leaves blank keys blank", () => {
    const s = settingsForSave(config());
    expect(s.vector.embeddingBaseUrl).toBe("http://e/v1");
    expect(s.vector.embeddingModel).toBe("RAG_based_Brevinor");
    expect([s.pipeline.markdownModel, s.translation.model, s.translation.protocol]).toEqual(["deepseek-v4-flash", "qwen2.5-7b-instruct", "openai"]);
    expect(s.translation.maxConcurrency).toBe(10);
    expect(settingsForSave({ ...config(), translation: { ...config().translation, maxConcurrency: 0 } }).translation.maxConcurrency).toBe(1);
    expect([s.vector.embeddingApiKey, s.treeIndex.llmApiKey]).toEqual(["", ""]);
  });

  it("derives the model-assisted analysis from the switch and a key typed or already stored", () => {
    const c = config();
    expect(settingsForSave(c).treeIndex.enableLLM).toBe(false);
    expect(settingsForSave({ ...c, treeIndex: { ...c.treeIndex, llmApiKey: "k" } }).treeIndex.enableLLM).toBe(true);
    expect(settingsForSave({ ...c, treeIndex: { ...c.treeIndex, llmApiKeyRef: "literature/llmApiKey" } }).treeIndex.enableLLM).toBe(true);
    expect(settingsForSave({ ...c, treeIndex: { ...c.treeIndex, llmApiKey: "k", disabled: true } }).treeIndex.enableLLM).toBe(false);
  });
});

describe("the reader's front matter", () => {
  it.each([
    ["an ingested paper's front matter", '---\ntitle: "A"\ndoi: "10.1/x"\n---\n\n# A\n\nText.', "# A\n\nText."],
    ["a block closed by ...", "---\nauthors:\n  - B\n...\nBody", "Body"],
    ["CRLF line ends", "---\r\ntitle: A\r\n---\r\nBody", "Body"],
    ["nothing after the front matter", "---\ntitle: A\n---", ""],
  ])("drops %s", (_, markdown, shown) => {
    expect(withoutFrontMatter(markdown)).toBe(shown);
  });

  it.each([
    ["a thematic break before prose", "---\nSome prose, then a rule.\n\n---\nMore."],
    ["an unclosed block", "---\ntitle: A\n\n# A"],
    ["a front matter not at the start", "# A\n\n---\ntitle: A\n---\n"],
    ["plain text", "Only text."],
  ])("keeps %s", (_, markdown) => {
    expect(withoutFrontMatter(markdown)).toBe(markdown);
  });
});

describe("rows of unequal heights", () => {
  it("draws the rows meeting the view with the overscan around them, each at the sum of the heights above it", () => {
    const heights = [96, 134, 96, 172, 96, 96];
    const w = rowWindow(heights, 0, 0, 0);
    expect(w.tops).toEqual([0, 96, 230, 326, 498, 594]);
    // A view from 200 to 340 meets rows 1 (96..230), 2 and 3 (326..498).
    expect(rowWindow(heights, 200, 140, 0)).toMatchObject({ start: 1, end: 4 });
    expect(rowWindow(heights, 200, 140, 1)).toMatchObject({ start: 0, end: 5 });
    // Scrolled past the end: the last row still; an empty list draws nothing.
    expect(rowWindow(heights, 5000, 100, 0)).toMatchObject({ start: 5, end: 6 });
    expect(rowWindow([], 0, 600)).toEqual({ start: 0, end: 0, tops: [] });
  });
});
