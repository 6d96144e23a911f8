// A newcomer's first hour, each key typed at a human pace (kKeyDelay per key) at once after the
// action before it, from a fresh data folder, against a loopback OpenAI-compatible stand-in
// whose model list comes after kSlowList, as a slow remote server's does:
// - the first-run card's first field has the focus as it appears, so a name typed at once
//   arrives whole;
// - a message sent while "Connecting…" waits for it and reaches the server being connected,
//   in a session of its model; keys typed right after each send stay in the field;
// - a message sent before any model is connected stays in the field, and after Connect goes to
//   the connected server;
// - "New session", Bots → "Chat" and "Add an MCP server" give the focus to the field typed into
//   next, so the keys typed at once land there (spaces press no button);
// - on the Chinese page the MCP state badges are Chinese, and the schedule assistant's card
//   says its reminders need the cloud account;
// - the Library's settings save without an embedding key, and an upload then completes with
//   the vector step skipped, its stages named in Chinese.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
//   KV_PDF_TOOL      tests/support's kv_pdf_tool: makes the uploaded PDF and reads its layout
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeOCR } from "./fake-ocr.mjs";
import { startFakeProvider } from "./fake-openai.mjs";
import { kPatience, openPage, reportFailure, shoot, startHost, step, tearDown, until } from "./lib.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
const pdfTool = process.env.KV_PDF_TOOL;
const stamp = `${process.pid}-${Date.now().toString(36)}`;
const key = `sk-hour-${stamp}`;
const kKeyDelay = 40;
const kSlowList = 3000;
const kAnswer = "这是流式回答";
const kScheduleAssistant = "4rczlf8d-0c1e-41ed-bba7-1d8fb27216a2";

const callHost = (page, method, ...args) => page.evaluate(([m, a]) => window.kelvanto.call(m, ...a), [method, args]);
const typeNow = (page, text) => page.keyboard.type(text, { delay: kKeyDelay });
const composer = (page) => page.locator("textarea[name=message]");
const focusedName = (page) => page.evaluate(() => document.activeElement?.getAttribute("name") ?? document.activeElement?.id ?? "");

// The text of the last user message of each chat request the stand-in was sent (summaries
// and other calls that do not stream are left out).
function turnsAsked(provider) {
  return provider.seen
    .filter((r) => r.url === "/v1/chat/completions" && JSON.parse(r.body).stream)
    .map((r) => {
      const body = JSON.parse(r.body);
      const user = body.messages.filter((m) => m.role === "user").at(-1);
      return { model: body.model, auth: r.auth, text: typeof user?.content === "string" ? user.content : (user?.content ?? []).map((p) => p.text ?? "").join("") };
    });
}

// A fresh data folder: with the pre-filled provider (no key, pointed at a closed loopback
// port), or with no provider at all.
function freshHome(prefilled) {
  const home = mkdtempSync(join(tmpdir(), "kelvanto-hour-"));
  const base = join(home, "appdata", "kelvanto");
  mkdirSync(join(base, "newcomer"), { recursive: true });
  writeFileSync(join(base, "default.user"), "newcomer\n");
  const provider = { name: "deepseek", baseURL: "http://127.0.0.1:9/v1", apiKey: "", models: ["deepseek-v4-flash"], defaultModel: "deepseek-v4-flash" };
  writeFileSync(join(base, "newcomer", "kelvanto.json"), JSON.stringify({ providers: { list: prefilled ? [provider] : [] } }));
  return home;
}

// Waits for the answer to the n-th turn to be shown finished.
async function answered(page, n) {
  await until(page, `answer ${n} is shown`, ([n, text]) => [...document.querySelectorAll(".msg.assistant:not(.live)")].filter((m) => m.textContent.includes(text)).length >= n, [n, kAnswer]);
}

// The card's name field has the focus as it appears; the name, address and key follow, then
// Connect, the first message at once and Enter while the slow server is still listing its
// models, then the next message typed at once after that send.
async function connectRace(page, provider) {
  step("the first-run card's first field has the focus as it appears: a name typed at once arrives whole");
  const card = page.locator(".first-run");
  await card.waitFor();
  await typeNow(page, "myserver");
  assert.equal(await focusedName(page), "name", "the name field has the focus");
  assert.equal(await card.locator("input[name=name]").inputValue(), "myserver");

  step("a message sent while Connecting… waits for it and reaches the server being connected");
  await card.locator("input[name=baseURL]").fill(provider.url);
  await card.locator("input[name=apiKey]").fill(key);
  await card.locator("button[data-action=first-run-connect]").click();
  await typeNow(page, "Hello there");
  await page.keyboard.press("Enter");
  await typeNow(page, "Typed after first send");
  // Opening the message's session replaces the "Connected" note: the answer is what shows.
  await answered(page, 1);
  assert.deepEqual(turnsAsked(provider), [{ model: "alpha-model", auth: `Bearer ${key}`, text: "Hello there" }]);
  assert.equal(await composer(page).inputValue(), "Typed after first send", "keys typed after the first send stayed");
  const [bot] = await callHost(page, "ListBots");
  const [session] = await callHost(page, "ListChatSessions", bot.id);
  assert.equal(session.model, "myserver/alpha-model", "the session keeps the connected model");
  assert.equal(await page.locator("main .status.error").count(), 0, "no turn failed");

  step("keys typed right after a send stay in the field");
  await composer(page).press("Enter");
  await typeNow(page, "Typed after send");
  await answered(page, 2);
  assert.equal(await composer(page).inputValue(), "Typed after send");
  assert.deepEqual(turnsAsked(provider).map((t) => t.text), ["Hello there", "Typed after first send"]);
  await page.locator(".msg.assistant:not(.live) [data-note=fallback]").count().then((n) => assert.equal(n, 0, "no turn was answered by another model"));
  return bot.id;
}

// "New session" and Bots → "Chat": the message field has the focus for the keys typed at
// once, and spaces make no more sessions.
async function focusAfterActions(page, botId) {
  step("New session: typed at once, the text lands in the message field");
  const before = (await callHost(page, "ListChatSessions", botId)).length;
  await composer(page).fill("");
  await page.locator("button[data-action=new-session]").click();
  await typeNow(page, "hi there you");
  await until(page, "the new session is open", (n) => document.querySelectorAll(".session-list li").length === n, before + 1);
  assert.equal(await composer(page).inputValue(), "hi there you");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "composer-input");
  assert.equal((await callHost(page, "ListChatSessions", botId)).length, before + 1, "one session was made, not one per space");
  // Chat opens this session again, with its draft: it starts empty here, so the field shows
  // exactly what is typed next.
  await composer(page).fill("");

  step("Bots → Chat: typed at once, the text lands in the message field");
  await page.locator('button[data-screen="bots"]').click();
  await page.locator(`[data-bot="${botId}"] button.primary`).click();
  await typeNow(page, "from the bots");
  await until(page, "the bot is chosen", (id) => document.querySelector("select[name=bot]")?.value === id, botId);
  assert.equal(await composer(page).inputValue(), "from the bots");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "composer-input");
}

// "Add an MCP server": its name is typed at once; the states of the built-in services and the
// schedule assistant's card are in Chinese on the Chinese page.
async function extensionsAndBots(page) {
  step("Add an MCP server: the name is typed at once into its field");
  await page.locator('button[data-screen="extensions"]').click();
  await page.locator("button[data-action=add-mcp]").click();
  await typeNow(page, "my tools");
  assert.equal(await page.locator("input[name=mcpName]").inputValue(), "my tools");

  step("the Chinese page shows the MCP states in Chinese");
  const states = await page.locator("[data-service] .pill").allInnerTexts();
  assert.ok(states.length > 0, "the built-in services are listed");
  for (const s of states) assert.match(s, /^(运行中|已停止|出错)$/, `the state "${s}" is in Chinese`);

  step("without a cloud sign-in the schedule assistant's card says reminders need the account");
  await page.locator('button[data-screen="bots"]').click();
  const note = page.locator(`[data-bot="${kScheduleAssistant}"] [data-note=reminders-need-account]`);
  assert.match(await note.innerText(), /提醒需要云端账号/);
}

// The Library's settings as the host holds them once their vector switch reads `on`, or as
// they are when patience runs out (the caller's assertion then says what differs).
async function savedWith(page, on) {
  const deadline = Date.now() + kPatience;
  for (;;) {
    const saved = await callHost(page, "GetLiteratureIndexSettings");
    if (saved.vector.enabled === on || Date.now() > deadline) return saved;
    await page.waitForTimeout(100);
  }
}

// The Library's settings saved with no embedding key, and an upload completed with the
// vector step skipped; its stages are named in Chinese.
async function libraryWithoutEmbeddingKey(page, provider, ocr, ocrToken) {
  step("the Library's settings save with no embedding key, vector search on or off");
  await page.locator('button[data-screen="literature"]').click();
  await page.getByRole("button", { name: "文献库设置" }).click();
  const form = page.locator("form.lit-settings");
  await form.waitFor();
  for (const [name, value] of [
    ["vector.embeddingBaseUrl", "http://127.0.0.1:9/v1"],
    ["treeIndex.llmBaseUrl", provider.url],
    ["treeIndex.llmApiKey", key],
    ["pipeline.ocrUrl", ocr.uploadURL],
    ["pipeline.ocrToken", ocrToken],
    ["pipeline.markdownBaseUrl", provider.url],
    ["pipeline.markdownApiKey", key],
    ["translation.baseUrl", provider.url],
    ["translation.apiKey", key],
  ])
    await form.locator(`input[name="${name}"]`).fill(value);
  const status = page.locator("#literature-settings-status");
  for (const on of [false, true]) {
    await form.locator('input[name="vector.enabled"]').setChecked(on);
    await form.locator("button[type=submit]").click();
    // The confirmation of the first save may still show as the second starts: the host's
    // settings tell when this save is in.
    const saved = await savedWith(page, on);
    await status.filter({ hasText: "设置已保存" }).waitFor();
    assert.deepEqual([saved.vector.enabled, saved.vector.embeddingApiKeyRef ?? "", saved.pipeline.ocrUrl], [on, "", ocr.uploadURL]);
  }

  step("an upload completes with the vector step skipped, its stages named in Chinese");
  await page.locator("button[data-tab=papers]").click();
  const pdf = execFileSync(pdfTool, ["make", "Glacier Mass Balance in the Alps", "10.4242/glacier.2025.3"], { maxBuffer: 16 << 20 });
  await page.locator("input[type=file]").setInputFiles({ name: "glacier.pdf", mimeType: "application/pdf", buffer: pdf });
  await page.locator(".lit-drop button").click();
  const row = page.locator(".lit-task-list > li", { hasText: "glacier.pdf" });
  await until(page, "the upload completes", () => document.querySelector('.lit-task-list > li[data-status="completed"]') !== null);
  const states = await row.locator(".lit-steps > li").evaluateAll((els) => Object.fromEntries(els.map((e) => [e.dataset.step, e.dataset.state])));
  assert.deepEqual([states.treeindex, states.vector, states.complete], ["done", "skipped", "done"]);
  assert.match(await row.locator('[data-step="treeindex"]').innerText(), /^结构索引/);
  assert.match(await row.locator('[data-step="vector"]').innerText(), /^向量索引\s*已跳过/);
  assert.ok(!provider.seen.some((r) => r.url === "/v1/embeddings"), "no embedding was asked for");
}

async function run(name, { prefilled }, path) {
  const provider = await startFakeProvider(key, { models: ["alpha-model"], modelsDelayMs: kSlowList });
  const ocrToken = `ocr-${stamp}`;
  const ocr = await startFakeOCR({ token: ocrToken, pdfTool });
  const home = freshHome(prefilled);
  const host = startHost(hostProgram, home);
  let browser;
  try {
    const opened = await openPage(await host.url, { viewport: { width: 1280, height: 860 } });
    browser = opened.browser;
    const { page, problems } = opened;
    try {
      await path(page, provider, ocr, ocrToken);
      await shoot(page, artifacts, `browser-first-hour-${name}.png`);
      assert.deepEqual(problems, [], "the page reported no errors");
    } catch (err) {
      await reportFailure(page, join(artifacts, `browser-first-hour-${name}-failure.png`));
      throw err;
    }
  } finally {
    await tearDown({ browser, host, servers: [provider.server, ocr.server], home });
  }
}

// A message sent before any model is connected stays in the field; after Connect it goes to
// the connected server, in a session of its model.
async function beforeConnecting(page, provider) {
  step("a message sent before connecting stays in the field, and then reaches the connected server");
  const card = page.locator(".first-run");
  await card.waitFor();
  // The pre-filled provider's name and address are there: its key is the field to fill.
  assert.equal(await focusedName(page), "apiKey");
  await composer(page).click();
  await typeNow(page, "Before connecting");
  await page.keyboard.press("Enter");
  await page.locator("#chat-status", { hasText: "请先在上方连接" }).waitFor();
  assert.equal(await composer(page).inputValue(), "Before connecting");
  assert.deepEqual(await callHost(page, "ListBots"), [], "no assistant was made for a model that cannot answer");

  await card.locator("input[name=name]").fill("myserver");
  await card.locator("input[name=baseURL]").fill(provider.url);
  await card.locator("input[name=apiKey]").fill(key);
  await card.locator("button[data-action=first-run-connect]").click();
  await page.locator("#chat-status", { hasText: "已连接：myserver/alpha-model" }).waitFor();
  await composer(page).press("Enter");
  await answered(page, 1);
  assert.deepEqual(turnsAsked(provider), [{ model: "alpha-model", auth: `Bearer ${key}`, text: "Before connecting" }]);
  const [bot] = await callHost(page, "ListBots");
  const [session] = await callHost(page, "ListChatSessions", bot.id);
  assert.equal(session.model, "myserver/alpha-model");
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  assert.ok(pdfTool, "KV_PDF_TOOL names kv_pdf_tool");
  mkdirSync(artifacts, { recursive: true });
  await run("connect-race", { prefilled: false }, async (page, provider, ocr, ocrToken) => {
    const botId = await connectRace(page, provider);
    await focusAfterActions(page, botId);
    await extensionsAndBots(page);
    await libraryWithoutEmbeddingKey(page, provider, ocr, ocrToken);
  });
  await run("before-connecting", { prefilled: true }, beforeConnecting);
  console.log("first-hour browser test passed");
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
