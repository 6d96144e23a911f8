// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { renderMarkdown, sanitizeHtml } from "./markdown";

// Puts rendered HTML into a document as the page would and reports anything that could run.
function live(html: string) {
  const host = document.createElement("div");
  host.innerHTML = html;
  const active: string[] = [];
  for (const el of host.querySelectorAll("*")) {
    if (["SCRIPT", "IFRAME", "OBJECT", "EMBED", "STYLE"].includes(el.tagName)) active.push(el.tagName);
    for (const attr of el.getAttributeNames()) if (attr.startsWith("on")) active.push(`${el.tagName}[${attr}]`);
    const href = el.getAttribute("href") ?? el.getAttribute("src") ?? "";
    if (/^\s*(javascript|vbscript|data:text\/html)/i.test(href)) active.push(`${el.tagName} ${href}`);
  }
  return { host, active };
}

describe("Markdown", () => {
  it("renders <img onerror> and <script> in model text as inert text", () => {
    const text = 'Look <img src=x onerror="alert(1)"> here\n\n<script>alert(2)</script>\n\n**bold**';
    const { host, active } = live(renderMarkdown(text));
    expect(active).toEqual([]);
    expect(host.querySelector("img")).toBeNull();
    expect(host.textContent).toContain('<img src=x onerror="alert(1)">');
    expect(host.textContent).toContain("<script>alert(2)</script>");
    expect(host.querySelector("strong")?.textContent).toBe("bold");
  });

  it("cleans HTML that reaches the sanitiser whatever made it", () => {
    const { host, active } = live(
      sanitizeHtml(
        '<p>ok<img src="x" onerror="alert(1)"><script>alert(2)</script>' +
          '<a href="javascript:alert(3)">a</a><svg onload="alert(4)"></svg>' +
          '<iframe src="https://x"></iframe><span style="position:fixed">s</span></p>',
      ),
    );
    expect(active).toEqual([]);
    expect(host.querySelector("img")?.getAttribute("src")).toBe("x");
    expect(host.querySelector("span")?.hasAttribute("style")).toBe(false);
  });

  it("keeps links safe and highlights code of known languages", () => {
    const { host, active } = live(
      renderMarkdown("[x](javascript:alert(1)) and https://example.com\n\n```python\ndef f():\n    return 1\n```\n\n```nolang\n<b>raw</b>\n```"),
    );
    expect(active).toEqual([]);
    const links = [...host.querySelectorAll("a")];
    expect(links.map((a) => a.getAttribute("href"))).toEqual(["https://example.com"]);
    expect(links[0].getAttribute("rel")).toBe("noopener noreferrer");
    const blocks = host.querySelectorAll("pre code");
    expect(blocks[0].querySelector(".hljs-keyword")?.textContent).toBe("def");
    expect(blocks[1].querySelector("b")).toBeNull();
    expect(blocks[1].textContent).toBe("<b>raw</b>\n");
  });
});
