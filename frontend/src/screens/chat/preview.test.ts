import { describe, expect, it } from "vitest";
import { fakeApi } from "../../testing/fakes";
import { markdownHint, PreviewState } from "./preview";
import { kPreviewOpenURLType } from "./preview-message";

function setup(ticket: Record<string, unknown>) {
  const fetched: string[] = [];
  const opened: string[] = [];
  const fake = fakeApi({
    CreatePreviewTicket: () => ticket,
    ReadLocalPreviewTextFile: (path: string) => ({ path, text: "# 标题", truncated: false, size: 8, maxBytes: 262144 }),
  });
  const get = async (url: string) => {
    fetched.push(url);
    return url.includes("/dir/") ? { path: "/d", items: [], cursor: 0, nextCursor: "", total: 0 } : { path: "/f.txt", text: "hi", truncated: false, size: 2, maxBytes: 1 };
  };
  const p = new PreviewState(fake.api, get, (u) => opened.push(u));
  return { p, fetched, opened, ...fake };
}

describe("preview panel", () => {
  it("reads text and folders from the ticket's address, and a Markdown file through the bridge", async () => {
    const code = setup({ kind: "code", ticket: "t", previewURL: "http://127.0.0.1:5/preview/text/t", meta: { path: "/f.txt" } });
    await code.p.open("/f.txt", "s1");
    expect(code.named("CreatePreviewTicket")).toEqual([[{ rawTarget: "/f.txt", normalizedPath: "", kindHint: "", sessionID: "s1" }]]);
    expect(code.fetched).toEqual(["http://127.0.0.1:5/preview/text/t"]);
    expect(code.p.view.value).toMatchObject({ kind: "code", path: "/f.txt", file: { text: "hi" } });

    const md = setup({ kind: "markdown", ticket: "", previewURL: "", meta: { path: "/out/r.md" } });
    await md.p.open("/out/r.md", "s1");
    expect(md.named("CreatePreviewTicket")[0][0]).toMatchObject({ kindHint: "markdown" });
    expect(md.p.view.value).toEqual({ kind: "markdown", path: "/out/r.md", text: "# 标题" });
    expect(markdownHint("/a/B.MARKDOWN")).toBe("markdown");
    expect(markdownHint("/a/b.md.txt")).toBe("");
  });

  it("frames a local page and opens its outside links only through its own message", async () => {
    const web = setup({ kind: "web", ticket: "t", previewURL: "http://127.0.0.1:7/preview/web/t/_/a.html", meta: { path: "/a.html" } });
    await web.p.open("/a.html", "s1");
    expect(web.p.view.value).toMatchObject({ kind: "web", origin: "http://127.0.0.1:7" });
    const frame = {};
    const data = { type: kPreviewOpenURLType, url: "https://example.com/x" };
    web.p.message({ origin: "http://127.0.0.1:7", source: {}, data }, frame);
    web.p.message({ origin: "http://127.0.0.1:8", source: frame, data }, frame);
    expect(web.opened).toEqual([]);
    web.p.message({ origin: "http://127.0.0.1:7", source: frame, data }, frame);
    expect(web.opened).toEqual(["https://example.com/x"]);
    web.p.close();
    web.p.message({ origin: "http://127.0.0.1:7", source: frame, data }, frame);
    expect(web.opened).toHaveLength(1);
  });

  it("hands an outside address to the browser, and says when nothing can be shown", async () => {
    const ext = setup({ kind: "web", ticket: "", previewURL: "https://example.com/", meta: { external: true } });
    await ext.p.open("https://example.com/", "s1");
    expect([ext.opened, ext.p.view.value]).toEqual([["https://example.com/"], null]);
    const none = setup({});
    await none.p.open("/x", "s1");
    expect(none.p.status.value).toEqual({ text: "这个目标无法预览", error: true });
  });
});
