// The literature library in a real browser against the headless host: papers stored through
// the bridge are listed with their statistics; cairo PDFs uploaded through the file input go
// through their seven steps against loopback stand-ins for the OCR service, the embeddings
// and the models (one refused by the OCR stand-in fails and "重试" completes it, raising the
// entry's counter); the uploaded paper is searched, opened and translated with the keyboard
// alone, its chunk progress shown while the model holds a chunk; a search finds a stored paper
// and opens it (its text shown, its PDF frame answered by the preview server), notes are
// added, edited and deleted, a selection becomes an annotation at its block, a paper with
// hostile markup stays inert, a paper is deleted after the page's question, a copy an upload
// replaced is restored from the paper that replaced it, the settings never
// show a stored key while a refused save and a valid one say so, and block translations and
// an AI note draft come from the loopback model. Screenshots go to KV_ARTIFACTS and are
// checked not blank.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
//   KV_PDF_TOOL      tests/support's kv_pdf_tool: makes the uploaded PDFs and reads their layout
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { axeFindings } from "./everyday-flow.mjs";
import { kRefusal, startFakeOCR } from "./fake-ocr.mjs";
import { startFakeProvider } from "./fake-openai.mjs";
import { activate, kPatience, openPage, reportFailure, shoot, startHost, step, tearDown, until } from "./lib.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
const pdfTool = process.env.KV_PDF_TOOL;
const stamp = `${process.pid}-${Date.now().toString(36)}`;
// One stored key per password field; none may ever reach the page.
const kKeys = ["embedding", "llm", "ocr", "markdown", "translation"].map((k) => `sk-${k}-${stamp}`);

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
  // The box is checked as soon as the key is pressed, before the page's call has stored it.
  await page.waitForFunction(async () => {
    const listed = await window.kelvanto.call("ListLiteraturePapers", "local", 200);
    return listed.find((p) => p.title.startsWith("Phononic"))?.locked === true;
  }, null, { timeout: kPatience, polling: 100 });
  await shoot(page, artifacts, "literature-papers.png");
  assert.deepEqual(await axeFindings(page), [], "papers, light");
}

// A PDF drawn by the tests' cairo maker; given lines replace the sample paper's body.
function cairoPdf(title, doi, lines = []) {
  return execFileSync(pdfTool, ["make", title, doi, ...lines], { maxBuffer: 16 << 20 });
}

// Presses Tab until the focus is on an element matching `selector`, as a keyboard user
// walks the page; fails when it is not reached within `max` presses.
async function tabTo(page, what, selector, max = 150) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press("Tab");
    if (await page.evaluate((sel) => document.activeElement?.matches(sel) ?? false, selector)) return;
  }
  throw new Error(`${what} (${selector}) is not reached with Tab in ${max} presses`);
}

// Waits until the host itself no longer lists a task of that file (not the page's copy).
async function untilTaskGoneFromHost(page, fileName) {
  try {
    await page.waitForFunction(async (name) => !(await window.kelvanto.call("ListLiteratureTasks", 100)).some((t) => t.fileName === name), fileName, {
      timeout: kPatience,
      polling: 100,
    });
  } catch (err) {
    throw new Error(`the host still lists the task of ${fileName}: ${err.message}`);
  }
}

const kScheduleAssistant = "4rczlf8d-0c1e-41ed-bba7-1d8fb27216a2";
const taskRow = (page, name) => page.locator(".lit-task-list > li", { hasText: name });
const taskStates = (row) => row.locator(".lit-steps > li").evaluateAll((els) => Object.fromEntries(els.map((e) => [e.dataset.step, e.dataset.state])));
const kSteps = ["queued", "ocr", "markdown", "metadata", "treeindex", "vector", "complete"];

// The uploaded papers: one as the sample paper, one with its own text (the same body would
// make it a duplicate of the first).
const kSparse = { file: "sparse.pdf", title: "Adaptive Sampling for Sparse Signals", doi: "10.1234/jex.2021.0042" };
const kRadar = {
  file: "broken.pdf",
  title: "Compressed Sensing of Radar Echoes",
  doi: "10.5555/radar.2024.17",
  lines: ["## Abstract", "Radar echoes are compressed before detection with random projections.", "## Results", "Detection keeps its accuracy at a quarter of the Nyquist rate."],
};

// The library's every outside service pointed at the loopback stand-ins.
async function pointAtStandIns(page, { ocr, ocrToken, provider, key }) {
  step("the library's OCR, embedding and model services point at the loopback stand-ins");
  const current = await callHost(page, "GetLiteratureIndexSettings");
  await callHost(page, "SaveLiteratureIndexSettings", {
    ...current,
    vector: { ...current.vector, enabled: true, embeddingBaseUrl: provider.url, embeddingApiKey: key, embeddingModel: "fake-embedding" },
    treeIndex: { ...current.treeIndex, llmBaseUrl: provider.url, llmApiKey: key, llmModel: "fake-tree" },
    pipeline: { ...current.pipeline, ocrUrl: ocr.uploadURL, ocrToken, markdownBaseUrl: provider.url, markdownApiKey: key, markdownModel: "fake-markdown" },
    translation: { ...current.translation, baseUrl: provider.url, apiKey: key, model: "fake-translate", protocol: "openai" },
  });
}

// A PDF chosen and sent with the keyboard alone goes through all seven steps against the
// stand-ins; one the OCR stand-in refuses fails with the service's error, and "重试" ends it
// while another screen shows, which raises the entry's counter.
async function uploadFlow(page, standIns) {
  const { ocr, provider } = standIns;
  step("an upload with no file chosen asks for a PDF");
  const send = page.locator(".lit-drop button");
  await activate(page, send);
  await page.locator("#literature-task-status", { hasText: "请选择至少 1 个 PDF 文件" }).waitFor();

  await pointAtStandIns(page, standIns);

  step("a cairo PDF is chosen and sent with the keyboard alone");
  ocr.hold(kSparse.file);
  await page.evaluate(() => document.activeElement?.blur());
  await tabTo(page, "the entry", 'button[data-screen="literature"]');
  await page.keyboard.press("Enter");
  await tabTo(page, "the papers tab", "button[data-tab=papers]");
  await page.keyboard.press("Enter");
  await tabTo(page, "the file input", "input[type=file]");
  // The OS file chooser cannot be driven: the focused input is given its file directly.
  await page.locator("input[type=file]:focus").setInputFiles({ name: kSparse.file, mimeType: "application/pdf", buffer: cairoPdf(kSparse.title, kSparse.doi) });
  await tabTo(page, "the upload button", ".lit-drop button.primary");
  await page.keyboard.press("Space");

  step("while the OCR stand-in holds the upload, the task shows OCR running");
  await ocr.held(kSparse.file);
  const sparse = taskRow(page, kSparse.file);
  await sparse.waitFor();
  await until(page, "the OCR step runs", () => document.querySelector('.lit-task-list > li .lit-steps > li[data-step="ocr"][data-state="running"]') !== null);
  assert.deepEqual(await sparse.locator(".lit-steps > li").evaluateAll((els) => els.map((e) => e.dataset.step)), kSteps);
  const running = await taskStates(sparse);
  assert.deepEqual([running.queued, running.ocr, running.markdown, running.complete], ["done", "running", "pending", "pending"]);
  assert.match(await sparse.locator('.lit-steps > li[data-step="ocr"]').innerText(), /OCR\s*进行中/);
  const early = Number(await sparse.locator("progress").getAttribute("value"));
  assert.ok(early > 0 && early < 35, `the bar shows the OCR step (${early})`);
  await shoot(page, artifacts, "literature-task-running.png");

  step("released, the task passes every step and the paper is listed");
  ocr.release(kSparse.file);
  await until(page, "the task completes", (name) => [...document.querySelectorAll('.lit-task-list > li[data-status="completed"]')].some((li) => li.textContent.includes(name)), kSparse.file);
  assert.deepEqual(Object.values(await taskStates(sparse)), kSteps.map(() => "done"));
  assert.equal(await sparse.locator("progress").getAttribute("value"), "100");
  await until(page, "the paper is listed", (title) => [...document.querySelectorAll(".lit-paper-title")].some((e) => e.textContent === title), kSparse.title);
  await shoot(page, artifacts, "literature-task-completed.png");
  const stored = (await callHost(page, "ListLiteraturePapers", "local", 200)).find((p) => p.title === kSparse.title);
  assert.ok(stored?.doi?.endsWith(kSparse.doi), `the DOI comes from the PDF's page header (${stored?.doi})`);
  const sent = ocr.uploads.filter((u) => u.fileName === kSparse.file);
  assert.deepEqual(sent.map((u) => [u.promptMode, u.force, u.type]), [["prompt_layout_all_en", "false", "application/octet-stream"]]);
  assert.ok(ocr.downloads() >= 1, "the layout result was fetched");
  assert.ok(provider.seen.some((r) => r.url === "/v1/embeddings" && r.body.includes("residual energy")), "the paper's text was embedded");

  step("an upload the OCR stand-in refuses fails with the service's error and offers 重试");
  ocr.refuse(kRadar.file);
  await page.locator("input[type=file]").setInputFiles({ name: kRadar.file, mimeType: "application/pdf", buffer: cairoPdf(kRadar.title, kRadar.doi, kRadar.lines) });
  await activate(page, send);
  const radar = taskRow(page, kRadar.file);
  await until(page, "the task fails", (name) => [...document.querySelectorAll('.lit-task-list > li[data-status="failed"]')].some((li) => li.textContent.includes(name)), kRadar.file);
  assert.equal((await taskStates(radar)).ocr, "failed");
  // It says where it stopped, with no progress beside it.
  assert.equal(await radar.locator(".lit-task-head [data-stopped-at]").innerText(), "停止于：OCR");
  assert.doesNotMatch(await radar.innerText(), /\d\s*%/);
  assert.equal(await radar.locator("progress").count(), 0);
  assert.match(await radar.locator(".lit-task-error").innerText(), new RegExp(`ocr: code 7: ${kRefusal}`));
  // The client's three attempts, each refused.
  assert.equal(ocr.uploads.filter((u) => u.fileName === kRadar.file).length, 3);
  const retry = radar.getByRole("button", { name: `重试 ${kRadar.file}` });
  assert.equal(await retry.count(), 1);
  // The host sends the failure notice at level "important": the page shows it as an error.
  await page.locator("#literature-task-status.error", { hasText: kRadar.file }).waitFor();
  await shoot(page, artifacts, "literature-task-failed.png");
  assert.deepEqual(await axeFindings(page), [], "task list, light");

  step("重试 by keyboard, the stand-in accepting the file now; the task ends while the chat shows and raises the counter");
  ocr.accept(kRadar.file);
  ocr.hold(kRadar.file);
  await activate(page, retry);
  await ocr.held(kRadar.file);
  await activate(page, page.locator('button[data-screen="chat"]'));
  const before = await page.evaluate(() => Number(document.querySelector('[data-testid="literature-unread"]')?.textContent ?? "0"));
  ocr.release(kRadar.file);
  await until(page, "the counter rises", (n) => Number(document.querySelector('[data-testid="literature-unread"]')?.textContent ?? "0") > n, before);
  await activate(page, page.locator('button[data-screen="literature"]'));
  await until(page, "the task list in view clears the counter", () => !document.querySelector('[data-testid="literature-unread"]'));
  await until(page, "the retried task completes", (name) => [...document.querySelectorAll('.lit-task-list > li[data-status="completed"]')].some((li) => li.textContent.includes(name)), kRadar.file);
  assert.equal(await radar.locator(".lit-task-error").count(), 0);
  await until(page, "its paper is listed", (title) => [...document.querySelectorAll(".lit-paper-title")].some((e) => e.textContent === title), kRadar.title);

  step("an ended task is deleted from the list and from the host");
  await activate(page, page.getByRole("button", { name: `删除任务 ${kRadar.file}` }));
  await until(page, "the task is gone", (name) => ![...document.querySelectorAll(".lit-task-list > li")].some((li) => li.textContent.includes(name)), kRadar.file);
  await untilTaskGoneFromHost(page, kRadar.file);

  step("the same PDF again, its paper locked, is skipped; its task is deleted from the list and from the host");
  const sparsePaper = (await callHost(page, "ListLiteraturePapers", "local", 200)).find((p) => p.title === kSparse.title);
  await callHost(page, "SetLiteraturePaperLocked", sparsePaper.id, true);
  const again = "sparse-again.pdf";
  await page.locator("input[type=file]").setInputFiles({ name: again, mimeType: "application/pdf", buffer: cairoPdf(kSparse.title, kSparse.doi) });
  await activate(page, send);
  await until(page, "the task is skipped", (name) => [...document.querySelectorAll('.lit-task-list > li[data-status="skipped"]')].some((li) => li.textContent.includes(name)), again);
  await activate(page, page.getByRole("button", { name: `删除任务 ${again}` }));
  await until(page, "the skipped task is gone", (name) => ![...document.querySelectorAll(".lit-task-list > li")].some((li) => li.textContent.includes(name)), again);
  await untilTaskGoneFromHost(page, again);
  await callHost(page, "SetLiteraturePaperLocked", sparsePaper.id, false);
  assert.deepEqual(ocr.problems, [], "the OCR stand-in saw its wire format");
}

// The uploaded paper searched, opened and translated with the keyboard alone; one chunk of the
// translation is held by the model stand-in, so the progress shows while it runs.
async function keyboardReadFlow(page, { provider }) {
  step("a search typed with the keyboard finds the uploaded paper, and Enter opens it");
  await page.evaluate(() => document.activeElement?.blur());
  await tabTo(page, "the search tab", "button[data-tab=search]");
  await page.keyboard.press("Enter");
  await tabTo(page, "the search box", "input[type=search]");
  await page.keyboard.type("residual energy");
  await page.keyboard.press("Enter");
  await until(page, "the uploaded paper is found", (title) => [...document.querySelectorAll(".lit-results li")].some((li) => li.textContent.includes(title)), kSparse.title);
  const pdfAnswer = page.waitForResponse((r) => r.url().includes("/preview/") && r.request().resourceType() === "document");
  await tabTo(page, "the result's open button", '.lit-results li button[data-action="open"]');
  assert.match(await page.evaluate(() => document.activeElement.closest("li").textContent), new RegExp(kSparse.title));
  await page.keyboard.press("Enter");
  await page.locator(".lit-markdown h1", { hasText: kSparse.title }).waitFor();
  const body = await page.locator(".lit-markdown").first().innerText();
  assert.match(body, /Samples are drawn where the residual energy is largest\./);
  // The front matter the ingestion wrote is shown as the paper's fields, not as text.
  assert.doesNotMatch(body, /title: "|doi: "/);
  const answer = await pdfAnswer;
  assert.deepEqual([answer.status(), /^application\/pdf/.test(answer.headers()["content-type"] ?? "")], [200, true], "the uploaded PDF is served");
  await shoot(page, artifacts, "literature-uploaded-reader.png");

  step("翻译 by keyboard shows the chunk progress while one chunk is held, then the translation");
  provider.gateOn("The method halves the samples", "chunk");
  await tabTo(page, "the translate button", 'button[data-action="translate"]');
  await page.keyboard.press("Space");
  await provider.started("chunk");
  await until(page, "all chunks but the held one are done", () => {
    const m = /正在翻译：(\d+)\/(\d+) 段/.exec(document.querySelector('[data-testid="translation-progress"]')?.textContent ?? "");
    return m !== null && Number(m[2]) > 1 && Number(m[1]) === Number(m[2]) - 1;
  });
  await shoot(page, artifacts, "literature-translation-progress.png");
  provider.release("chunk");
  const translated = page.locator(".lit-translation .markdown");
  await translated.waitFor();
  const shown = await translated.innerText();
  assert.match(shown, /第二段：chunk 完成/);
  assert.doesNotMatch(shown, /lit-trans-chunk/);
  assert.equal(await page.locator('[data-testid="translation-progress"]').count(), 0, "the progress gives way to the translation");
  await shoot(page, artifacts, "literature-translation.png");
}

async function searchAndOpenFlow(page, papers) {
  step("a search typed and sent with the keyboard finds the paper, and Enter on its button opens it");
  await activate(page, page.locator("button[data-tab=search]"));
  const box = page.locator("input[type=search][name=literature-query]");
  await box.fill("");
  await box.focus();
  await page.keyboard.type("thermometry");
  await page.keyboard.press("Enter");
  const results = page.locator(".lit-results li");
  // The earlier search's results stay until this one's arrive.
  await until(page, "the new results are shown", () => document.querySelector(".lit-results li")?.textContent.includes("Phononic heat flow"));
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
  await shoot(page, artifacts, "literature-reader.png");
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
  const rows = await page.locator(".lit-paper").count();
  // The first Enter lands on "cancel": nothing is deleted.
  await page.keyboard.press("Enter");
  await until(page, "the question closed", () => !document.querySelector("dialog.confirm[open]"));
  assert.equal(await page.locator(".lit-paper").count(), rows);
  await activate(page, page.getByRole("button", { name: "删除《A paper to delete》" }));
  await activate(page, dialog.locator("button[data-action=confirm]"));
  await until(page, "the row is gone", (n) => document.querySelectorAll(".lit-paper").length === n - 1, rows);
  // The page takes the row away as it asks the host, so the host may still be deleting.
  try {
    await page.waitForFunction(async (id) => !(await window.kelvanto.call("ListLiteraturePapers", "local", 200)).some((p) => p.id === id), papers.doomed.id, {
      timeout: kPatience,
      polling: 100,
    });
  } catch (err) {
    throw new Error(`the host still lists the deleted paper: ${err.message}`);
  }
}

async function restoreFlow(page) {
  step("a copy replaced by a fuller upload is named on the paper that replaced it and comes back with 恢复");
  const words = (n) => Array.from({ length: n }, (_, i) => `sedge${100 + i}`).join(" ");
  const part = await callHost(page, "UpsertLiteraturePaper", { title: "Sedge roots", doi: "10.1000/sedge.1", fileName: "sedge-page1.pdf", contentText: words(60) });
  const whole = await callHost(page, "UpsertLiteraturePaper", { title: "Sedge roots", doi: "10.1000/sedge.1", fileName: "sedge.pdf", contentText: words(300) });
  assert.deepEqual(whole.metadata.deduplicatedPaperIds, [part.id]);
  // The list is read when the screen opens.
  await activate(page, page.locator('button[data-screen="settings"]'));
  await activate(page, page.locator('button[data-screen="literature"]'));
  await activate(page, page.locator("button[data-tab=papers]"));
  const row = page.locator(`.lit-paper[data-paper="${whole.id}"]`);
  await row.waitFor();
  assert.match(await row.locator("[data-testid=replaced]").innerText(), /已替换的副本：[\s\S]*sedge-page1\.pdf/);
  await activate(page, row.getByRole("button", { name: "恢复副本 sedge-page1.pdf" }));
  await until(page, "the copy is listed again", (id) => document.querySelector(`.lit-paper[data-paper="${id}"]`) !== null, part.id);
  await until(page, "the whole paper names no replaced copy", (id) => !document.querySelector(`.lit-paper[data-paper="${id}"] [data-testid=replaced]`), whole.id);
  const hits = await callHost(page, "SearchLiterature", { query: "sedge130", scope: "local" });
  assert.ok(hits.some((h) => h.paper.id === part.id), "the restored copy is found");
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
  await shoot(page, artifacts, "literature-settings.png");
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

  step("AI 草稿 adds its draft below the typed text and nothing is stored before 保存");
  const notesBefore = (await callHost(page, "ListLiteratureNotes", paper.id, 200)).length;
  await activate(page, page.getByRole("button", { name: "添加笔记" }));
  await until(page, "the editor has the focus", () => document.activeElement?.getAttribute("name") === "note");
  await page.keyboard.type("Key finding");
  await activate(page, page.getByRole("button", { name: "AI 草稿" }));
  await until(page, "the draft is in the editor", () => !["", "Key finding"].includes((document.querySelector("textarea[name=note]")?.value ?? "").trim()));
  const withDraft = await page.locator("textarea[name=note]").inputValue();
  assert.ok(withDraft.startsWith("Key finding\n\n"), `the typed text stays first: ${JSON.stringify(withDraft)}`);
  assert.ok(withDraft.length > "Key finding\n\n".length, "the draft follows it");
  assert.equal((await callHost(page, "ListLiteratureNotes", paper.id, 200)).length, notesBefore);
  await activate(page, page.locator(".lit-note-editor button[type=submit]"));
  await until(page, "the draft is saved as a note", (n) => document.querySelectorAll(".lit-note").length === n + 1, notesBefore);
}

// The chat session's MCP selection offers the library's service; a choice is stored with the
// session (and so sent with each of its turns).
async function sessionMcpFlow(page) {
  step("the chat session's MCP selection offers the literature library");
  await activate(page, page.locator('button[data-screen="chat"]'));
  // A fresh user has no bot chosen for them: a session of the schedule assistant, chosen.
  await page.locator("select[name=bot]").selectOption(kScheduleAssistant);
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
  await shoot(page, artifacts, "literature-papers-dark.png");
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
  assert.ok(pdfTool, "KV_PDF_TOOL names tests/support's kv_pdf_tool");
  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), "kelvanto-literature-browser-"));
  const host = startHost(hostProgram, home);
  const providerKey = `sk-provider-${stamp}`;
  const provider = await startFakeProvider(providerKey);
  const ocrToken = `ocr-${stamp}`;
  const ocr = await startFakeOCR({ token: ocrToken, pdfTool });
  const standIns = { ocr, ocrToken, provider, key: providerKey };
  let browser;
  try {
    const url = await host.url;
    step(`host at ${url.replace(/token=.*/, "token=…")}`);
    const opened = await openPage(url, { viewport: { width: 1440, height: 900 }, colorScheme: "light" });
    browser = opened.browser;
    const { page, problems } = opened;
    try {
      const papers = await storePapers(page);
      await papersFlow(page);
      await uploadFlow(page, standIns);
      await keyboardReadFlow(page, standIns);
      await onlineFlow(page);
      const open = await searchAndOpenFlow(page, papers);
      await notesFlow(page, open);
      await inertFlow(page);
      await deleteFlow(page, papers);
      await restoreFlow(page);
      await settingsFlow(page);
      await translateFlow(page, papers.graphene, provider, providerKey);
      await sessionMcpFlow(page);
      await darkFlow(page);
      await bigLibraryFlow(page);
      assert.equal(await page.evaluate(() => window.__pwned), undefined, "no hostile handler ran");
    } catch (err) {
      await reportFailure(page, join(artifacts, "literature-browser-failure.png"));
      console.error(`page problems: ${JSON.stringify(problems)}`);
      throw err;
    }
    assert.deepEqual(problems, [], "the page reported no errors");
  } finally {
    await tearDown({ browser, host, servers: [provider.server, ocr.server], home });
  }
  console.log("literature browser test passed");
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
