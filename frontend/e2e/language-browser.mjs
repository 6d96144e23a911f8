// The English page against a fresh headless host: what the application stores in Chinese
// (the special assistants, their first session's title, the built-in channels' texts) is
// shown in English and stored unchanged; a failure of the folder chooser is said in English;
// the chat keeps its height for the messages; every screen's content lies in landmarks and
// the skip link reaches its target.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { axeFindings } from "./everyday-flow.mjs";
import { openPage, reportFailure, resizeTo, startHost, step, tearDown, until } from "./lib.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
const kSchedule = "4rczlf8d-0c1e-41ed-bba7-1d8fb27216a2";

// The Chinese, Japanese and full-width characters in what `selector` shows: its visible
// text, and the values and placeholders of its fields.
async function cjkIn(page, selector) {
  return page.evaluate((sel) => {
    const cjk = /[\u3040-\u30ff\u3400-\u9fff\uf900-\ufaff\uff00-\uffef]/;
    const found = [];
    for (const root of document.querySelectorAll(sel)) {
      for (const line of root.innerText.split("\n")) if (cjk.test(line)) found.push(line.trim());
      for (const f of root.querySelectorAll("input, textarea, select")) {
        for (const v of [f.value, f.placeholder ?? "", f.tagName === "SELECT" ? [...f.options].map((o) => o.text).join(" | ") : ""]) if (cjk.test(v)) found.push(`${f.name}: ${v}`);
        for (const g of f.querySelectorAll?.("optgroup") ?? []) if (cjk.test(g.label)) found.push(`${f.name}: ${g.label}`);
      }
    }
    return found;
  }, selector);
}

async function englishFlow({ page }) {
  step("on the English page the Bots screen shows the special assistants in English");
  await page.locator("select[name=language]").selectOption("en");
  await page.locator('button[data-screen="bots"]').click();
  await until(page, "the four special assistants are listed", () => document.querySelectorAll(".bot-list.specials .bot").length === 4);
  assert.deepEqual(await cjkIn(page, ".bots-screen"), []);
  assert.equal(await page.locator(`[data-bot="${kSchedule}"] strong`).innerText(), "Schedule assistant");

  step("a special assistant's editor and its channel section are in English");
  await page.locator(`[data-bot="${kSchedule}"]`).getByRole("button", { name: "Edit" }).click();
  await until(page, "the channels are listed", () => document.querySelectorAll(".bot-channels details.channel").length >= 5);
  await page.evaluate(() => document.querySelectorAll(".bot-editor details").forEach((d) => (d.open = true)));
  assert.deepEqual(await cjkIn(page, ".bot-editor"), []);
  assert.equal(await page.locator("input[name=botName]").inputValue(), "Schedule assistant");

  step("saved untouched, the assistant keeps its stored name; a Chinese page shows it");
  await page.locator("button[data-action=save-bot]").click();
  await page.locator(".bot-editor").waitFor({ state: "detached" });
  await page.locator("select[name=language]").selectOption("zh-CN");
  await page.locator(`[data-bot="${kSchedule}"] strong`, { hasText: "日程助理" }).waitFor();
  await page.locator("select[name=language]").selectOption("en");

  step("the folder chooser's failure (the headless host has no window) is said in English");
  await page.locator("button[data-action=new-bot]").click();
  await page.locator("select[name=agentType]").selectOption("code");
  await page.locator(".bot-editor .repo").getByRole("button", { name: "Choose folder…" }).click();
  const failure = page.locator("#bots-status.error");
  await failure.waitFor();
  assert.match(await failure.innerText(), /^Repository action failed: ./);
  assert.deepEqual(await cjkIn(page, "#bots-status"), []);
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.locator(".bot-editor").waitFor({ state: "detached" });

  step("the chat's bot selector and the schedule assistant's first session are in English");
  await page.locator('button[data-screen="chat"]').click();
  await page.locator("select[name=bot]").waitFor();
  await until(page, "the selector lists the special assistants", () => document.querySelectorAll("select[name=bot] option").length >= 4);
  assert.deepEqual(await cjkIn(page, ".sessions-panel"), []);
  await page.locator("select[name=bot]").selectOption(kSchedule);
  await page.locator("button[data-action=new-session]").click();
  await page.locator("#chat-session-title", { hasText: "Schedule assistant session" }).waitFor();
  assert.deepEqual(await cjkIn(page, ".sessions-panel, .session-bar"), []);

  step("an empty session says so inside its message list; the session bar is short and its title whole");
  await page.locator(".message-list .empty-chat").waitFor();
  const size = page.viewportSize();
  await resizeTo(page, { width: 900, height: 700 });
  const bar = await page.evaluate(() => {
    const title = document.querySelector("#chat-session-title");
    return {
      height: document.querySelector(".session-bar").getBoundingClientRect().height,
      titleCut: title.scrollWidth > title.clientWidth,
      folderShown: document.querySelector(".output-folder .path")?.checkVisibility() ?? false,
    };
  });
  assert.deepEqual([bar.folderShown, bar.titleCut], [false, false], "the output folder waits in its menu; the title is whole");
  // One line of title and controls and one of what wrapped (the folder on a line of its
  // own made it 62 px here). Measured once the bar has settled: its model and MCP controls
  // fill in after the session opens and may wrap a moment longer.
  await until(page, `the session bar settles under 60 px (first ${bar.height} px)`,
    () => document.querySelector(".session-bar").getBoundingClientRect().height < 60);
  await page.locator(".output-folder summary").click();
  await until(page, "the menu shows the output folder", () => document.querySelector(".output-folder .path")?.checkVisibility());
  await page.locator(".output-folder summary").click();
  await resizeTo(page, size);

  step("every screen's content lies in landmarks, and the skip link has its target");
  const screens = await page.locator("nav button[data-screen]").evaluateAll((els) => els.map((e) => e.dataset.screen));
  for (const screen of screens) {
    await page.locator(`button[data-screen="${screen}"]`).click();
    await page.locator(`main h2`).first().waitFor({ state: "attached" });
    assert.deepEqual(await axeFindings(page, ["skip-link", "region"]), [], screen);
  }
  await page.locator("select[name=language]").selectOption("");
}

// The short labels beside the side panel's controls stay on one line on the Chinese page at
// 1280 px, where the panel is narrowest beside a full chat.
async function labelsOnOneLine(page) {
  step("on the Chinese page the side panel's control labels each keep to one line");
  await page.locator("select[name=language]").selectOption("zh-CN");
  await page.locator('button[data-screen="chat"]').click();
  await page.locator("select[name=sessionSort]").waitFor();
  const wrapped = await page.evaluate(() => {
    const out = [];
    for (const label of document.querySelectorAll("#side-panel .row label, aside .row label")) {
      for (const node of label.childNodes) {
        if (node.nodeType !== Node.TEXT_NODE || node.textContent.trim() === "") continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
        if (lines.size > 1) out.push(`${node.textContent.trim()}: ${lines.size} lines`);
      }
    }
    return out;
  });
  assert.deepEqual(wrapped, [], "no label wraps beside its control");
  assert.ok(await page.locator("select[name=sessionSort]").isVisible(), "the sort control is shown");
  await page.locator("select[name=language]").selectOption("");
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), "kelvanto-language-"));
  const host = startHost(hostProgram, home);
  let browser;
  try {
    const url = await host.url;
    const opened = await openPage(url, { viewport: { width: 1280, height: 860 } });
    browser = opened.browser;
    const { page, problems } = opened;
    try {
      await englishFlow({ page });
      await labelsOnOneLine(page);
    } catch (err) {
      await reportFailure(page, join(artifacts, "language-failure.png"));
      throw err;
    }
    assert.deepEqual(problems, [], "the page reported no errors");
    console.log("language browser test passed");
  } finally {
    await tearDown({ browser, host, home });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
