// @vitest-environment jsdom
import { h, render } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import type { LiteraturePaper } from "../../api/generated";
import { chooseLang, type Lang } from "../../i18n";
import { fakeApi, settle } from "../../testing/fakes";
import { PapersView } from "./PapersView";
import { LiteratureState } from "./state";

afterEach(() => chooseLang(""));

const paper = (id: string, metadata: unknown = {}) => ({ id, title: `T ${id}`, fileName: `${id}.pdf`, locked: false, filePath: "", metadata }) as LiteraturePaper;

describe("a paper that replaced others", () => {
  it("names the copies it replaced, each with Restore, in either language; Restore brings the copy back", async () => {
    const whole = paper("whole", {
      deduplicatedPaperIds: ["p1", "p2", ""],
      deduplicationReasons: { p1: ["doi"], p2: ["file_hash"] },
      deduplicatedPaperNames: { p1: "first-page.pdf" },
    });
    let listed = [whole, paper("other", { deduplicatedPaperIds: [] })];
    const fake = fakeApi({
      ListLiteraturePapers: () => listed,
      GetLiteratureStats: () => ({ total: listed.length }),
      RestoreLiteraturePaper: (id: string) => {
        listed = [paper("whole", { deduplicatedPaperIds: ["p2"] }), paper(id), paper("other")];
        return paper(id);
      },
    });
    const s = new LiteratureState(fake.api);
    await s.loadPapers();
    const root = document.createElement("div");
    const langs: [Lang, string, string][] = [
      ["en", "Replaced copies:", "Restore"],
      ["zh-CN", "已替换的副本：", "恢复"],
    ];
    for (const [lang, label, restore] of langs) {
      chooseLang(lang);
      render(h(PapersView, { s }), root);
      const line = root.querySelector<HTMLElement>('[data-paper="whole"] [data-testid=replaced]')!;
      expect(line.textContent).toContain(label);
      // The copy keeps the name it was listed under; one replaced before names were kept shows its id.
      expect([...line.querySelectorAll<HTMLElement>("[data-replaced]")].map((e) => [e.dataset.replaced, e.querySelector(".mono")?.textContent, e.querySelector("button")?.textContent])).toEqual([
        ["p1", "first-page.pdf", restore],
        ["p2", "p2", restore],
      ]);
      expect(root.querySelector('[data-paper="other"] [data-testid=replaced]')).toBeNull();
    }
    chooseLang("en");
    render(h(PapersView, { s }), root);
    root.querySelector<HTMLButtonElement>('[data-replaced="p1"] button')!.click();
    await settle();
    expect(fake.named("RestoreLiteraturePaper")).toEqual([["p1"]]);
    expect(s.papers.value.map((p) => p.id)).toEqual(["whole", "p1", "other"]);
    expect(s.status.value).toEqual({ text: "Restored first-page.pdf", error: false });
    render(h(PapersView, { s }), root);
    expect([...root.querySelectorAll<HTMLElement>("[data-replaced]")].map((e) => e.dataset.replaced)).toEqual(["p2"]);
  });

  it("puts the focus on the restored paper's row, not the page, once its Restore button is gone", async () => {
    chooseLang("en");
    let listed = [paper("whole", { deduplicatedPaperIds: ["p1"], deduplicatedPaperNames: { p1: "first-page.pdf" } })];
    const fake = fakeApi({
      ListLiteraturePapers: () => listed,
      GetLiteratureStats: () => ({ total: listed.length }),
      RestoreLiteraturePaper: (id: string) => {
        listed = [paper(id), paper("whole")];
        return paper(id);
      },
    });
    const s = new LiteratureState(fake.api);
    await s.loadPapers();
    const root = document.createElement("div");
    document.body.append(root);
    render(h(PapersView, { s }), root);
    const button = root.querySelector<HTMLButtonElement>('[data-replaced="p1"] button')!;
    button.focus();
    button.click();
    await settle();
    render(h(PapersView, { s }), root);
    await settle();
    expect(document.activeElement).toBe(root.querySelector('.lit-paper[data-paper="p1"]'));
    expect(s.focusPaper.value).toBeNull();
    root.remove();
  });

  it("keeps the list and shows the host's refusal", async () => {
    chooseLang("en");
    const fake = fakeApi({
      RestoreLiteraturePaper: () => {
        throw new Error("paper was not replaced by an upload");
      },
    });
    const s = new LiteratureState(fake.api);
    s.papers.value = [paper("whole", { deduplicatedPaperIds: ["p1"] })];
    await s.restorePaper("p1", "p1");
    expect(s.papers.value.map((p) => p.id)).toEqual(["whole"]);
    expect(s.status.value).toEqual({ text: "paper was not replaced by an upload", error: true });
  });
});
