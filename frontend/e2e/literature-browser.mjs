// The literature library in a real browser against the headless host: papers stored through
// the bridge are listed with their statistics, a search by keyboard finds one and opens it
// (its text shown, its PDF frame answered by the preview server), notes are added, edited
// and deleted, a selection becomes an annotation at its block, a paper with hostile markup
// stays inert, a paper is deleted after the page's question, the settings never show a
// stored key while a refused save and a valid one say so, a real PDF uploaded through the
// file input shows its task's steps, error, retry and the entry's counter, and the paper's
// translation, block translations and an AI note draft come from the loopback model. Screenshots go to KV_ARTIFACTS
// and are checked not blank.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { chromium } from "playwright-core";
import { axeFindings } from "./everyday-flow.mjs";
import { startFakeProvider } from "./fake-openai.mjs";
import { activate, distinctColours, kPatience, startHost, step, waitReady } from "./lib.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
const browserPath = process.env.KV_CHROMIUM ?? "/usr/bin/chromium";
const stamp = `${process.pid}-${Date.now().toString(36)}`;
// One stored key per password field; none may ever reach the page.
const kKeys = ["embedding", "llm", "ocr", "markdown", "translation"].map((k) => `sk-${k}-${stamp}`);

async function shoot(page, name) {
  const shot = await page.screenshot({ fullPage: false });
  writeFileSync(join(artifacts, name), shot);
  const colours = await distinctColours(page, shot);
  assert.ok(colours > 16, `the screenshot ${name} looks blank (${colours} colours)`);
}

async function until(page, what, fn, arg) {
  try {
    await page.waitForFunction(fn, arg, { timeout: kPatience });
  } catch (err) {
    throw new Error(`${what}: ${err.message}`);
  }
}

const callHost = (page, method, ...args) => page.evaluate(([m, a]) => window.kelvanto.call(m, ...a), [method, args]);

// A one-page PDF with its cross-reference table at the right offsets.
function smallPdf(line = "Phononic transport") {
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    null,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  const stream = `BT /F1 18 Tf 40 100 Td (${line}) Tj ET`;
  objects[3] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

const kMarkdown = [
  "# Phononic heat flow in layered graphene",
  "",
  "Thermal conductivity of suspended graphene exceeds that of copper by an order of magnitude.",
  "",
  "## Methods",
  "",
  "- Raman thermometry on suspended flakes",
  "- Molecular dynamics with a Tersoff potential",
].join("\n");

const kHostile = [
  "# Hostile markup",
  "",
  'An image <img src="x" onerror="window.__pwned = 1"> inline.',
  "",
  "<script>window.__pwned = 2</script>",
  "",
  "[press here](javascript:window.__pwned=3) and <a href=\"javascript:window.__pwned=4\">this</a>.",
].join("\n");

async function storePapers(page) {
  step("papers are stored through the bridge, one with a PDF in the documents folder");
  const logs = await callHost(page, "GetLogPath");
  const pdfPath = join(dirname(logs), "doc", "literature-test", "graphene.pdf");
  mkdirSync(dirname(pdfPath), { recursive: true });
  writeFileSync(pdfPath, smallPdf());
  const graphene = await callHost(page, "UpsertLiteraturePaper", {
    title: "Phononic heat flow in layered graphene",
    authors: "A. Lin, B. Chen",
    journal: "Journal of Thermal Physics",
    doi: "10.1000/jtp.2026.001",
    contentMarkdown: kMarkdown,
    contentText: kMarkdown,
    filePath: pdfPath,
    fileName: "graphene.pdf",
  });
  const hostile = await callHost(page, "UpsertLiteraturePaper", { title: "Hostile markup", contentMarkdown: kHostile, contentText: "hostile markup" });
  const doomed = await callHost(page, "UpsertLiteraturePaper", { title: "A paper to delete", authors: "C. Wu", contentText: "nothing" });
  return { graphene, hostile, doomed, pdfPath };
}

async function papersFlow(page) {
  step("the literature entry lists the papers with the statistics");
  await activate(page, page.locator('button[data-screen="literature"]'));
  await until(page, "three rows are listed", () => document.querySelectorAll(".lit-paper").length === 3);
  const stats = await page.locator('[data-testid="literature-stats"]').innerText();
  assert.match(stats, /共 3 篇/);
  const row = page.locator(".lit-paper", { hasText: "Phononic heat flow" });
  assert.match(await row.innerText(), /A\. Lin, B\. Chen[\s\S]*Journal of Thermal Physics[\s\S]*10\.1000\/jtp\.2026\.001/);

  step("the lock switch is stored");
  await row.locator("input[name=locked]").focus();
  await page.keyboard.press("Space");
  await until(page, "the switch shows locked", () => document.querySelector('.lit-paper input[name=locked]:checked') !== null);
  const listed = await callHost(page, "ListLiteraturePapers", "local", 200);
  assert.equal(listed.find((p) => p.title.startsWith("Phononic")).locked, true);
  await shoot(page, "literature-papers.png");
  assert.deepEqual(await axeFindings(page), [], "papers, light");
}

// Uploads before any OCR key is stored: the task fails at its OCR step with the client's own
// error (no request leaves the machine), which the list shows with "重试"; a retry ending
// while another screen shows raises the unread counter of the entry.
async function uploadFlow(page) {
  step("an upload with no file chosen asks for a PDF");
  const send = page.locator(".lit-drop button");
  await activate(page, send);
  await page.locator("#literature-task-status", { hasText: "请选择至少 1 个 PDF 文件" }).waitFor();

  step("a real PDF chosen in the file input becomes a task that fails at OCR with its error");
  await page.locator("input[type=file]").setInputFiles({ name: "upload.pdf", mimeType: "application/pdf", buffer: smallPdf("Uploaded sample") });
  await activate(page, send);
  const task = page.locator(".lit-task-list > li", { hasText: "upload.pdf" });
  await task.waitFor();
  await until(page, "the task fails", () => document.querySelector('.lit-task-list > li[data-status="failed"]') !== null);
  assert.equal(await task.locator(".lit-steps > li").count(), 7);
  assert.deepEqual(await task.locator(".lit-steps > li").evaluateAll((els) => els.map((e) => e.dataset.step)), ["queued", "ocr", "markdown", "metadata", "treeindex", "vector", "complete"]);
  assert.equal(await task.locator('.lit-steps > li[data-step="ocr"]').getAttribute("data-state"), "failed");
  assert.match(await task.locator(".lit-task-error").innerText(), /ocr token is required/);
  assert.equal(await task.getByRole("button", { name: "重试 upload.pdf" }).count(), 1);
  await shoot(page, "literature-task-failed.png");
  assert.deepEqual(await axeFindings(page), [], "task list, light");

  step("a retry that ends while the chat shows raises the counter on the entry");
  const id = await task.getAttribute("data-task");
  await activate(page, page.locator('button[data-screen="chat"]'));
  const before = await page.evaluate(() => Number(document.querySelector('[data-testid="literature-unread"]')?.textContent ?? "0"));
  await callHost(page, "RetryLiteratureTask", id);
  await until(page, "the counter rises", (n) => Number(document.querySelector('[data-testid="literature-unread"]')?.textContent ?? "0") > n, before);
  await activate(page, page.locator('button[data-screen="literature"]'));
  await until(page, "the task list in view clears the counter", () => !document.querySelector('[data-testid="literature-unread"]'));

  step("the ended task is deleted from the list");
  await until(page, "the retried task has failed again", () => document.querySelector('.lit-task-list > li[data-status="failed"]') !== null);
  await activate(page, page.getByRole("button", { name: "删除任务 upload.pdf" }));
  await until(page, "the task is gone", () => !document.querySelector(".lit-task-list > li"));
  assert.deepEqual(await callHost(page, "ListLiteratureTasks", 100), []);
}

async function searchAndOpenFlow(page, papers) {
  step("a search typed and sent with the keyboard finds the paper, and Enter on its button opens it");
  await activate(page, page.locator("button[data-tab=search]"));
  const box = page.locator("input[type=search][name=literature-query]");
  await box.focus();
  await page.keyboard.type("thermometry");
  await page.keyboard.press("Enter");
  const results = page.locator(".lit-results li");
  await results.first().waitFor();
  assert.equal(await results.count(), 1);
  assert.match(await results.first().innerText(), /Phononic heat flow/);
  // Tab from the box passes the search button to the result's open button.
  await box.focus();
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-action")), "open");
  const pdfAnswer = page.waitForResponse((r) => r.url().includes("/preview/") && r.request().resourceType() === "document");
  await page.keyboard.press("Enter");
  await page.locator(".lit-markdown h1", { hasText: "Phononic heat flow in layered graphene" }).waitFor();
  assert.match(await page.locator(".lit-markdown").innerText(), /Raman thermometry on suspended flakes/);

  step("the PDF frame is answered by the preview server with the PDF");
  const answer = await pdfAnswer;
  assert.equal(answer.status(), 200);
  assert.match(answer.headers()["content-type"] ?? "", /^application\/pdf/);
  const src = await page.locator("iframe.lit-pdf-frame").getAttribute("src");
  assert.equal(answer.url(), src);
  const ids = await page.locator(".lit-markdown [data-block-id]").evaluateAll((els) => els.map((e) => e.dataset.blockId));
  assert.equal(ids.length, 5, "two headings, a paragraph and two list items carry block ids");
  assert.equal(new Set(ids).size, ids.length);
  await shoot(page, "literature-reader.png");
  assert.deepEqual(await axeFindings(page), [], "reader, light");
  return papers.graphene;
}

async function notesFlow(page, paper) {
  step("a note is added, edited and deleted");
  await activate(page, page.getByRole("button", { name: "添加笔记" }));
  await until(page, "the editor has the focus", () => document.activeElement?.getAttribute("name") === "note");
  await page.keyboard.type("First **reading** note");
  await activate(page, page.locator(".lit-note-editor button[type=submit]"));
  const note = page.locator(".lit-note", { hasText: "First reading note" });
  await note.waitFor();
  assert.equal(await note.locator("strong").innerText(), "reading");
  await activate(page, note.locator("button[data-action=edit-note]"));
  await page.locator("textarea[name=note]").fill("Edited note");
  await activate(page, page.locator(".lit-note-editor button[type=submit]"));
  const edited = page.locator(".lit-note", { hasText: "Edited note" });
  await edited.waitFor();
  assert.equal(await page.locator(".lit-note").count(), 1);
  await activate(page, edited.locator("button[data-action=delete-note]"));
  await until(page, "the note is gone", () => document.querySelectorAll(".lit-note").length === 0);
  assert.deepEqual(await callHost(page, "ListLiteratureNotes", paper.id, 200), []);

  step("a selection in the text becomes an annotation at its block");
  const picked = await page.evaluate(() => {
    const p = [...document.querySelectorAll(".lit-markdown p")].find((e) => e.textContent.includes("Thermal conductivity"));
    const text = p.firstChild;
    const range = document.createRange();
    range.setStart(text, 0);
    range.setEnd(text, "Thermal conductivity".length);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    document.querySelector(".lit-markdown").dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
    return p.dataset.blockId;
  });
  await activate(page, page.locator("button[data-action=annotate]"));
  await until(page, "the editor has the focus", () => document.activeElement?.getAttribute("name") === "note");
  await page.keyboard.type("Compare with copper");
  await activate(page, page.locator(".lit-note-editor button[type=submit]"));
  await page.locator('.lit-note[data-kind="annotation"]', { hasText: "Compare with copper" }).waitFor();
  const [stored] = await callHost(page, "ListLiteratureNotes", paper.id, 200);
  assert.deepEqual([stored.kind, stored.sourceText, stored.location, stored.markdown], ["annotation", "Thermal conductivity", picked, "Compare with copper"]);
}

async function inertFlow(page) {
  step("a paper with hostile markup is shown inert");
  await activate(page, page.locator("button[data-tab=papers]"));
  await activate(page, page.getByRole("button", { name: "打开《Hostile markup》" }));
  await page.locator(".lit-markdown h1", { hasText: "Hostile markup" }).waitFor();
  const found = await page.evaluate(() => {
    const root = document.querySelector(".lit-markdown");
    const handlers = [...root.querySelectorAll("*")].filter((e) => [...e.attributes].some((a) => a.name.startsWith("on")));
    const scripts = root.querySelectorAll("script, iframe, object, embed").length;
    const links = [...root.querySelectorAll("a")].map((a) => a.getAttribute("href") ?? "");
    return { handlers: handlers.length, scripts, badLinks: links.filter((h) => /^\s*javascript:/i.test(h)).length, text: root.textContent };
  });
  assert.deepEqual([found.handlers, found.scripts, found.badLinks], [0, 0, 0]);
  assert.match(found.text, /press here/);
  // Following what is left of the links runs nothing either.
  for (const link of await page.locator(".lit-markdown a").all()) await activate(page, link).catch(() => {});
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
}

async function deleteFlow(page, papers) {
  step("a paper is deleted after the page's question");
  await activate(page, page.locator("button[data-tab=papers]"));
  await activate(page, page.getByRole("button", { name: "删除《A paper to delete》" }));
  const dialog = page.locator("dialog.confirm[open]");
  await dialog.waitFor();
  // The first Enter lands on "cancel": nothing is deleted.
  await page.keyboard.press("Enter");
  await until(page, "the question closed", () => !document.querySelector("dialog.confirm[open]"));
  assert.equal(await page.locator(".lit-paper").count(), 3);
  await activate(page, page.getByRole("button", { name: "删除《A paper to delete》" }));
  await activate(page, dialog.locator("button[data-action=confirm]"));
  await until(page, "the row is gone", () => document.querySelectorAll(".lit-paper").length === 2);
  const left = await callHost(page, "ListLiteraturePapers", "local", 200);
  assert.ok(!left.some((p) => p.id === papers.doomed.id));
}

async function settingsFlow(page) {
  step("the settings: five password fields, a refused save and a valid one, no stored key in the page");
  await activate(page, page.getByRole("button", { name: "文献库设置" }));
  const form = page.locator("form.lit-settings");
  await form.waitFor();
  const secrets = form.locator("input[type=password]");
  assert.equal(await secrets.count(), 5);
  for (const [i, k] of kKeys.entries()) await secrets.nth(i).fill(k);
  for (const [name, value] of [
    ["vector.embeddingBaseUrl", "http://127.0.0.1:9/v1"],
    ["treeIndex.llmBaseUrl", "http://127.0.0.1:9/v1"],
    ["pipeline.ocrUrl", "http://127.0.0.1:9/dotsocr/v1/ocr"],
    ["pipeline.markdownBaseUrl", "http://127.0.0.1:9/v1"],
    ["translation.baseUrl", "http://127.0.0.1:9/v1"],
    ["translation.protocol", "anthropic"],
  ])
    await form.locator(`input[name="${name}"]`).fill(value);
  await activate(page, form.locator("button[type=submit]"));
  const status = page.locator("#literature-settings-status");
  await status.filter({ hasText: "translation protocol must be openai" }).waitFor();
  assert.equal(await status.getAttribute("class"), "status error");

  await form.locator('input[name="translation.protocol"]').fill("openai");
  await activate(page, form.locator("button[type=submit]"));
  await status.filter({ hasText: "设置已保存" }).waitFor();
  await shoot(page, "literature-settings.png");
  assert.deepEqual(await axeFindings(page), [], "settings, light");
  // Read again from the host, as when the settings open.
  await activate(page, page.locator("button[data-tab=papers]"));
  await activate(page, page.getByRole("button", { name: "文献库设置" }));
  await until(page, "the form is back", () => document.querySelectorAll("form.lit-settings input[type=password]").length === 5);
  const values = await secrets.evaluateAll((els) => els.map((e) => [e.value, e.placeholder]));
  assert.deepEqual(values.map(([v]) => v), ["", "", "", "", ""]);
  assert.ok(values.every(([, p]) => p === "已保存，留空则保持不变"), "each field says a key is kept");
  const html = await page.content();
  for (const k of kKeys) assert.ok(!html.includes(k), "a stored key is nowhere in the page");

  step("a save with the key fields blank keeps the stored keys");
  await activate(page, form.locator("button[type=submit]"));
  await status.filter({ hasText: "设置已保存" }).waitFor();
  const again = await callHost(page, "GetLiteratureIndexSettings");
  assert.deepEqual([again.treeIndex.llmApiKey, again.treeIndex.llmApiKeyRef], ["", "literature/llmApiKey"]);
  assert.equal(again.treeIndex.enableLLM, true, "the stored tree-index key still counts");
}

// Reading aids against the loopback model: the paper's translation, visible blocks' translations
// under their blocks, and a note draft that stays unsaved until "保存". All by keyboard.
async function translateFlow(page, paper, provider, key) {
  step("the translation and Markdown models point at the loopback stand-in");
  const current = await callHost(page, "GetLiteratureIndexSettings");
  await callHost(page, "SaveLiteratureIndexSettings", {
    ...current,
    translation: { ...current.translation, baseUrl: provider.url, apiKey: key, model: "fake-translate", protocol: "openai" },
    pipeline: { ...current.pipeline, markdownBaseUrl: provider.url, markdownApiKey: key, markdownModel: "fake-markdown" },
  });
  await activate(page, page.locator("button[data-tab=papers]"));
  await activate(page, page.getByRole("button", { name: "打开《Phononic heat flow in layered graphene》" }));
  await page.locator(".lit-markdown h1", { hasText: "Phononic heat flow in layered graphene" }).waitFor();

  step("翻译 shows the paper's translation");
  await activate(page, page.getByRole("button", { name: "翻译", exact: true }));
  const translated = page.locator(".lit-translation .markdown");
  await translated.waitFor();
  const shown = await translated.innerText();
  assert.match(shown, /这是流式回答/);
  assert.doesNotMatch(shown, /lit-trans-chunk/);

  step("visible blocks get their translations under each block");
  await activate(page, page.locator("button[data-action=translate-blocks]"));
  await until(page, "a block translation appears", () => document.querySelectorAll(".lit-text .lit-block-translation").length > 0);
  const placed = await page.evaluate(() =>
    [...document.querySelectorAll(".lit-text .lit-block-translation")].every((d) => d.previousElementSibling?.dataset.blockId || d.parentElement?.dataset.blockId),
  );
  assert.ok(placed, "each translation sits with its block");

  step("AI 草稿 fills the editor and nothing is stored before 保存");
  const notesBefore = (await callHost(page, "ListLiteratureNotes", paper.id, 200)).length;
  await activate(page, page.getByRole("button", { name: "添加笔记" }));
  await until(page, "the editor has the focus", () => document.activeElement?.getAttribute("name") === "note");
  await page.keyboard.type("Key finding");
  await activate(page, page.getByRole("button", { name: "AI 草稿" }));
  await until(page, "the draft is in the editor", () => !["", "Key finding"].includes((document.querySelector("textarea[name=note]")?.value ?? "").trim()));
  assert.equal((await callHost(page, "ListLiteratureNotes", paper.id, 200)).length, notesBefore);
  await activate(page, page.locator(".lit-note-editor button[type=submit]"));
  await until(page, "the draft is saved as a note", (n) => document.querySelectorAll(".lit-note").length === n + 1, notesBefore);
}

// The chat session's MCP selection offers the library's service; a choice is stored with the
// session (and so sent with each of its turns).
async function sessionMcpFlow(page) {
  step("the chat session's MCP selection offers the literature library");
  await activate(page, page.locator('button[data-screen="chat"]'));
  await activate(page, page.getByRole("button", { name: "新建会话" }));
  const control = page.locator("details.session-mcp");
  await control.waitFor();
  await activate(page, control.locator("summary"));
  const box = control.locator('input[name="session-mcp-literature-library"]');
  await box.waitFor();
  assert.equal(await box.isChecked(), false);
  const summary = await control.locator("summary").textContent();
  await box.focus();
  await page.keyboard.press("Space");
  // The count follows the session only once the host stored the choice.
  await until(page, "the count of chosen services rises", (before) => document.querySelector("details.session-mcp summary")?.textContent !== before, summary);
  assert.ok(await box.isChecked());
  const botId = await page.locator("select[name=bot]").inputValue();
  const sessions = await callHost(page, "ListChatSessions", botId);
  assert.ok(sessions.some((x) => (x.mcpServers ?? []).includes("literature-library")), "the session stores the choice");
  await activate(page, page.locator('button[data-screen="literature"]'));
}

async function darkFlow(page) {
  step("the dark theme");
  await page.emulateMedia({ colorScheme: "dark" });
  await activate(page, page.locator("button[data-tab=papers]"));
  await page.locator(".lit-paper").first().waitFor();
  await shoot(page, "literature-papers-dark.png");
  assert.deepEqual(await axeFindings(page), [], "papers, dark");
  await activate(page, page.getByRole("button", { name: "文献库设置" }));
  await page.locator("form.lit-settings").waitFor();
  assert.deepEqual(await axeFindings(page), [], "settings, dark");
  await activate(page, page.locator("button[data-tab=papers]"));
  const bg = await page.evaluate(() => getComputedStyle(document.querySelector(".lit-list")).backgroundColor);
  assert.notEqual(bg, "rgb(255, 255, 255)", "the list follows the dark theme");
}

async function onlineFlow(page) {
  step("a cloud download of an unknown id shows the host's error");
  await activate(page, page.locator("button[data-tab=search]"));
  await page.locator("input[name=remote-id]").focus();
  await page.keyboard.type("  no-such-remote-paper  ");
  await page.keyboard.press("Enter");
  const status = page.locator("#literature-search-status.error");
  await status.waitFor();
  assert.notEqual((await status.innerText()).trim(), "");
}

// A full library of 200 papers: the list shows them all by scrolling but keeps only the rows
// near the view in the document. Each text differs, or the library would merge them as
// duplicates.
async function bigLibraryFlow(page) {
  step("200 papers: only rows near the view are in the document");
  const reply = await page.evaluate(async () => {
    const body = (i) => `Paper ${i} on heat transport in layered materials, sample ${i * 7919}. `.repeat(30);
    const have = (await window.kelvanto.call("ListLiteraturePapers", "local", 200)).length;
    for (let i = have; i < 200; i++) {
      await window.kelvanto.call("UpsertLiteraturePaper", { title: `Bulk paper ${String(i).padStart(3, "0")}`, authors: "Bulk", contentMarkdown: body(i), contentText: body(i) });
    }
    const list = await window.kelvanto.call("ListLiteraturePapers", "local", 200);
    return { count: list.length, bytes: JSON.stringify(list).length, last: list.at(-1).title };
  });
  assert.equal(reply.count, 200);
  step(`one paper-list reply: ${reply.count} papers, ${(reply.bytes / 1048576).toFixed(1)} MiB of JSON`);
  await activate(page, page.locator('button[data-screen="chat"]'));
  await activate(page, page.locator('button[data-screen="literature"]'));
  await page.locator('[data-testid="literature-stats"]', { hasText: "共 200 篇" }).waitFor();
  const rows = await page.locator(".lit-paper").count();
  assert.ok(rows > 0 && rows < 50, `only near rows are in the document (${rows})`);
  await page.locator(".lit-list").evaluate((el) => (el.scrollTop = el.scrollHeight));
  await until(
    page,
    "the last paper's row is drawn at the end",
    (last) => {
      const rows = [...document.querySelectorAll(".lit-paper")];
      return rows.length < 50 && rows.some((r) => r.querySelector(".lit-paper-title")?.textContent === last);
    },
    reply.last,
  );
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), "kelvanto-literature-browser-"));
  const host = startHost(hostProgram, home);
  const providerKey = `sk-provider-${stamp}`;
  const provider = await startFakeProvider(providerKey);
  let browser;
  try {
    const url = await host.url;
    step(`host at ${url.replace(/token=.*/, "token=…")}`);
    browser = await chromium.launch({
      executablePath: browserPath,
      args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
    });
    const context = await browser.newContext({ locale: "zh-CN", viewport: { width: 1440, height: 900 }, colorScheme: "light" });
    context.setDefaultTimeout(kPatience);
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    page.on("console", (msg) => {
      if (msg.type() === "error") problems.push(`console: ${msg.text()}`);
    });
    await page.goto(url);
    await waitReady(page);
    try {
      const papers = await storePapers(page);
      await papersFlow(page);
      await uploadFlow(page);
      await onlineFlow(page);
      const open = await searchAndOpenFlow(page, papers);
      await notesFlow(page, open);
      await inertFlow(page);
      await deleteFlow(page, papers);
      await settingsFlow(page);
      await translateFlow(page, papers.graphene, provider, providerKey);
      await sessionMcpFlow(page);
      await darkFlow(page);
      await bigLibraryFlow(page);
      assert.equal(await page.evaluate(() => window.__pwned), undefined, "no hostile handler ran");
    } catch (err) {
      await page.screenshot({ path: join(artifacts, "literature-browser-failure.png") }).catch(() => {});
      console.error(`status lines: ${JSON.stringify(await page.locator(".status").allInnerTexts().catch(() => []))}`);
      console.error(`page problems: ${JSON.stringify(problems)}`);
      throw err;
    }
    assert.deepEqual(problems, [], "the page reported no errors");
  } finally {
    if (browser) await browser.close();
    const code = await host.stop();
    if (code !== 0) console.error(`kelvanto-host ended with ${code}:\n${host.stderr()}`);
    provider.server.close();
    rmSync(home, { recursive: true, force: true });
  }
  console.log("literature browser test passed");
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
