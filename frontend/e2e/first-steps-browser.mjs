// A newcomer's way to a first streamed answer, each from a fresh data folder and against a
// loopback OpenAI-compatible stand-in that requires a key. What the person does is counted:
// a click, a text filled in and a press of Enter are one action each. With their own server
// (name, address, key) the answer comes within kMaxOwnServer actions; with the pre-filled
// provider (its address pointed at the stand-in by the configuration file of the fresh data
// folder, as its own servers would answer) within kMaxPrefilled. Both in a wide window and at
// 900×700, where the side panel is a closed drawer. The first message is typed at once after
// Connect, with no pause, and arrives whole; with no bot of their own it goes unchanged to an
// ordinary assistant the page makes. The built-in code assistant is then opened from its card
// and answers without a session made before the first message and without a code panel that
// cannot be filled.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeProvider } from "./fake-openai.mjs";
import { openPage, reportFailure, shoot, startHost, step, tearDown, waitReady } from "./lib.mjs";

const kMaxOwnServer = 8;
const kMaxPrefilled = 5;

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
const key = `sk-first-${process.pid}-${Date.now().toString(36)}`;
const kWide = { width: 1280, height: 860 };
const kTyped = "Hello there";
const kCodeAssistant = "5dmzs38e-8d26-487d-9547-55ccf7286e08";
const kSpecials = ["4rczlf8d-0c1e-41ed-bba7-1d8fb27216a2", "3pptzsff-319c-40a3-834b-ee7009d6b0f5", "8gzhzs24-69a6-4a30-afcc-c92fd52f31ab", kCodeAssistant];
const kSmall = { width: 900, height: 700 };

// What the person does, counted.
class Actions {
  constructor(page) {
    this.page = page;
    this.done = [];
  }
  async click(locator, what) {
    await locator.click();
    this.done.push(`click ${what}`);
  }
  async fill(locator, text, what) {
    await locator.fill(text);
    this.done.push(`fill ${what}`);
  }
  async enter(what) {
    await this.page.keyboard.press("Enter");
    this.done.push(`Enter ${what}`);
  }
  // Typed wherever the focus is, with no pause between the keys.
  async type(text, what) {
    await this.page.keyboard.type(text);
    this.done.push(`type ${what}`);
  }
  atMost(max, path) {
    assert.ok(this.done.length <= max, `${path}: ${this.done.length} actions, at most ${max} wanted: ${this.done.join("; ")}`);
    step(`${path}: ${this.done.length} actions (${this.done.join("; ")})`);
  }
}

// A fresh data folder; `prefilledURL` points the pre-filled provider at the stand-in.
function freshHome(prefilledURL) {
  const home = mkdtempSync(join(tmpdir(), "kelvanto-first-"));
  if (prefilledURL) {
    const base = join(home, "appdata", "kelvanto");
    mkdirSync(join(base, "newcomer"), { recursive: true });
    writeFileSync(join(base, "default.user"), "newcomer\n");
    const provider = { name: "deepseek", baseURL: prefilledURL, apiKey: "", models: ["deepseek-v4-flash"], defaultModel: "deepseek-v4-flash" };
    writeFileSync(join(base, "newcomer", "kelvanto.json"), JSON.stringify({ providers: { list: [provider] } }));
  }
  return home;
}

// Types the first message where the chat offers it and waits for the streamed answer.
async function firstMessage(page, act) {
  const box = page.locator("textarea[name=message]");
  // Filling leaves the focus in the field, where Enter sends.
  await act.fill(box, "你好", "the message");
  await act.enter("to send");
  await page.locator(".msg.user", { hasText: "你好" }).waitFor();
  await page.locator(".msg.assistant:not(.live)", { hasText: "这是流式回答" }).waitFor();
}

// The text of the last user message of a chat request the stand-in was sent.
function lastUserText(body) {
  const user = JSON.parse(body).messages.filter((m) => m.role === "user").at(-1);
  return typeof user?.content === "string" ? user.content : (user?.content ?? []).map((p) => p.text ?? "").join("");
}

// Connect (`press`), then the first message typed at once: every key reaches the message
// field, and Enter sends it once the model is connected. The model gets it unchanged, in a
// session of an ordinary assistant made for this user, who has no bot of their own.
async function typedAhead(page, act, provider, press, connected) {
  await press();
  await act.type(kTyped, "the message at once");
  await page.locator("#chat-status", { hasText: connected }).waitFor();
  const box = page.locator("textarea[name=message]");
  assert.equal(await box.inputValue(), kTyped, "every key typed after Connect arrived");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "composer-input");
  await act.enter("to send");
  await page.locator(".msg.user", { hasText: kTyped }).waitFor();
  await page.locator(".msg.assistant:not(.live)", { hasText: "这是流式回答" }).waitFor();
  // The turn's request (a session summary may follow it).
  const turn = provider.seen.find((r) => r.url === "/v1/chat/completions");
  assert.equal(lastUserText(turn.body), kTyped, "the model got the message unchanged");
  const mine = await page.evaluate(() => window.kelvanto.call("ListBots"));
  assert.deepEqual(mine.map((b) => b.agentType || "assistant"), ["assistant"], "one ordinary assistant was made");
  assert.ok(!kSpecials.includes(mine[0].id));
  const [session] = await page.evaluate((id) => window.kelvanto.call("ListChatSessions", id), mine[0].id);
  assert.equal(await page.evaluate((s) => window.kelvanto.call("LoadRecentChatMessages", s.bot_id, s.id, 10), session).then((m) => m[0]?.content), kTyped, "the message is in its session");
}

// Their own server connected, the first message typed and not sent, the page loaded again:
// the words are still in the field (no bot exists yet to hold them), and then go as typed.
async function typedReloadedThenSent(page, act, provider) {
  const card = await fillOwnServer(page, act, provider);
  await act.click(card.locator("button[data-action=first-run-connect]"), "Connect");
  await page.locator("#chat-status", { hasText: "已连接：mine/alpha-model" }).waitFor();
  const box = page.locator("textarea[name=message]");
  await box.click();
  await act.type(kTyped, "the first message, not sent");
  // The application holds it before the reload.
  await page.waitForFunction(
    async (want) => Object.values(await window.kelvanto.call("GetPageDrafts")).includes(want),
    kTyped,
    { polling: 200, timeout: 15_000 },
  );
  assert.deepEqual(await page.evaluate(() => window.kelvanto.call("ListBots").then((b) => b.length)), 0, "no bot of their own yet");
  await page.reload();
  await waitReady(page);
  try {
    await page.waitForFunction((want) => document.querySelector("textarea[name=message]")?.value === want, kTyped, { timeout: 10_000 });
  } catch {
    throw new Error(`after the reload the field holds ${JSON.stringify(await box.inputValue())}, not the words typed`);
  }
  // A later read keeps them too: the sweep of the application's drafts does not take them.
  assert.ok(Object.values(await page.evaluate(() => window.kelvanto.call("GetPageDrafts"))).includes(kTyped), "still kept after the reload");
  await box.press("Enter");
  await page.locator(".msg.user", { hasText: kTyped }).waitFor();
  await page.locator(".msg.assistant:not(.live)", { hasText: "这是流式回答" }).waitFor();
}

// The built-in code assistant from its card: Chat makes no session before a message, and its
// answer comes without an error or a panel left waiting for a code task.
async function codeAssistant(page) {
  step("the built-in code assistant answers like any assistant");
  await page.locator('button[data-screen="bots"]').click();
  await page.locator(`[data-bot="${kCodeAssistant}"] button.primary`).click();
  await page.waitForFunction((id) => document.querySelector("select[name=bot]")?.value === id, kCodeAssistant);
  assert.deepEqual(await page.evaluate((id) => window.kelvanto.call("ListChatSessions", id), kCodeAssistant), [], "Chat made no session");
  const box = page.locator("textarea[name=message]");
  await box.fill("你好");
  await box.press("Enter");
  await page.locator(".msg.assistant:not(.live)", { hasText: "这是流式回答" }).waitFor();
  assert.equal((await page.evaluate((id) => window.kelvanto.call("ListChatSessions", id), kCodeAssistant)).length, 1);
  const main = await page.locator("main").innerText();
  assert.equal(await page.locator(".code-panel").count(), 0, "no code panel for the assistant itself");
  assert.doesNotMatch(main, /正在读取|Code Agent/, "nothing waits for a code task or reports one failed");
  assert.equal(await page.locator("main .status.error").count(), 0, "no error is shown");
}

// Whether the placeholder of every key field on the screen can be read whole.
async function keyPlaceholdersFit(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("input[name=apiKey]")].map((input) => {
      const style = getComputedStyle(input);
      const ctx = document.createElement("canvas").getContext("2d");
      ctx.font = `${style.fontSize} ${style.fontFamily}`;
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { text: input.placeholder, fits: ctx.measureText(input.placeholder).width <= room };
    }),
  );
}

async function run(name, { viewport, prefilled, models, path }) {
  const provider = await startFakeProvider(key, { models });
  const home = freshHome(prefilled ? provider.url : "");
  const host = startHost(hostProgram, home);
  let browser;
  try {
    const opened = await openPage(await host.url, { viewport });
    browser = opened.browser;
    const { page, problems } = opened;
    try {
      step(`${name}: the chat offers to connect a model`);
      await page.locator(".first-run").first().waitFor();
      await path(page, new Actions(page), provider);
      // The stand-in was asked with the key typed, for a model it offers.
      const asked = provider.seen.filter((r) => r.url === "/v1/chat/completions");
      assert.ok(asked.length > 0 && asked.every((r) => r.auth === `Bearer ${key}`), "the turn used the key typed");
      assert.equal(await page.locator(".first-run").count(), 0, "the first-run card is gone once a model answers");
      await shoot(page, artifacts, `browser-first-steps-${name}.png`);
      assert.deepEqual(problems, [], "the page reported no errors");
    } catch (err) {
      await reportFailure(page, join(artifacts, `browser-first-steps-${name}-failure.png`));
      throw err;
    }
  } finally {
    await tearDown({ browser, host, servers: [provider.server], home });
  }
}

// The first-run card filled with their own server "mine": name, address and key.
async function fillOwnServer(page, act, provider) {
  const card = page.locator(".first-run");
  await act.fill(card.locator("input[name=name]"), "mine", "the name");
  await act.fill(card.locator("input[name=baseURL]"), provider.url, "the address");
  await act.fill(card.locator("input[name=apiKey]"), key, "the key");
  return card;
}

// The first-run card filled with their own server "mine", connected, then the first message.
async function connectOwnServer(page, act, provider) {
  const card = await fillOwnServer(page, act, provider);
  await act.click(card.locator("button[data-action=first-run-connect]"), "Connect");
  await page.locator("#chat-status", { hasText: "已连接：mine/alpha-model" }).waitFor();
  await firstMessage(page, act);
}

// Their own server from the chat's card: name, address, key, Connect and at once the message.
async function ownServerInChat(page, act, provider) {
  const card = await fillOwnServer(page, act, provider);
  const connect = () => act.click(card.locator("button[data-action=first-run-connect]"), "Connect");
  await typedAhead(page, act, provider, connect, "已连接：mine/alpha-model");
  act.atMost(kMaxOwnServer, "own server from the chat");
  assert.deepEqual(JSON.parse(provider.seen.find((r) => r.url === "/v1/chat/completions").body).model, "alpha-model");
}

// The same through the header's set-up button and the card on the settings screen, which
// returns to the chat.
async function ownServerThroughSettings(page, act, provider) {
  await act.click(page.locator("#default-model.setup-needed"), "set up");
  await page.locator("#settings-title").waitFor();
  await connectOwnServer(page, act, provider);
  act.atMost(kMaxOwnServer, "own server through the settings");
}

// The pre-filled provider: only its key is typed, Enter connects, and the message follows at once.
async function prefilledTypedAhead(page, act, provider) {
  const card = page.locator(".first-run");
  await act.fill(card.locator("input[name=apiKey]"), key, "the key");
  await typedAhead(page, act, provider, () => act.enter("to connect"), "已连接：deepseek/deepseek-v4-flash");
  act.atMost(kMaxPrefilled, "pre-filled provider, typed at once");
}

// The pre-filled provider: only its key is typed.
async function prefilledInChat(page, act) {
  const card = page.locator(".first-run");
  assert.equal(await card.locator("input[name=name]").inputValue(), "deepseek");
  await act.fill(card.locator("input[name=apiKey]"), key, "the key");
  await act.click(card.locator("button[data-action=first-run-connect]"), "Connect");
  await page.locator("#chat-status", { hasText: "已连接：deepseek/deepseek-v4-flash" }).waitFor();
  await firstMessage(page, act);
  act.atMost(kMaxPrefilled, "pre-filled provider");
}

// After the first answer: the states a newcomer meets next, in the same fresh folder.
async function afterwards(page) {
  step("the pre-filled provider has no key: a turn it fails is answered by the default, naming it");
  await page.locator("select[name=sessionModel]").selectOption("deepseek/deepseek-v4-flash");
  const box = page.locator("textarea[name=message]");
  await box.fill("再问一次");
  await box.press("Enter");
  const fallback = page.locator(".msg.assistant:not(.live) [data-note=fallback]");
  await fallback.waitFor();
  const said = await fallback.innerText();
  assert.match(said, /deepseek 还没有 API 密钥/);
  assert.doesNotMatch(said, /openai API key/, "the protocol is not given for the provider");

  step("in Settings, fetching its models without a key says what to type in its key field");
  await page.locator('button[data-screen="settings"]').click();
  const preset = page.locator('fieldset.provider[data-provider="deepseek"]');
  await preset.locator("button[data-action=discover]").click();
  const failure = preset.locator(".failure[data-kind=noKey]");
  await failure.waitFor();
  assert.match(await failure.locator(".failure-detail").innerText(), /请在 deepseek 的密钥栏里填写 API 密钥；不需要密钥的服务器.*填 none/);
  assert.match(await preset.locator(".hint", { hasText: "none" }).innerText(), /不需要密钥的服务器/);

  await placeholdersRead(page);
}

// On the settings screen (already open), in both languages.
async function placeholdersRead(page) {
  step("the key fields' placeholders are read whole, in both languages");
  for (const lang of ["en", "zh-CN"]) {
    await page.locator("select[name=language]").selectOption(lang);
    await page.locator("#settings-title", { hasText: lang === "en" ? "Settings" : "设置" }).waitFor();
    const fields = await keyPlaceholdersFit(page);
    assert.ok(fields.length > 0, "a key field is shown");
    for (const field of fields) assert.ok(field.fits, `${lang}: the placeholder "${field.text}" is cut`);
  }
  await page.locator("select[name=language]").selectOption("");
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  await run("own-wide", {
    viewport: kWide,
    path: async (page, act, provider) => {
      await ownServerInChat(page, act, provider);
      await codeAssistant(page);
      await afterwards(page);
    },
  });
  await run("own-small", {
    viewport: kSmall,
    path: async (page, act, provider) => {
      await ownServerThroughSettings(page, act, provider);
      // The narrow window's drawer holds the screens.
      await page.locator("header button[aria-controls=side-panel]").click();
      await page.locator('button[data-screen="settings"]').click();
      await placeholdersRead(page);
    },
  });
  await run("own-reload", { viewport: kWide, path: typedReloadedThenSent });
  const prefilledModels = ["deepseek-v4-flash", "deepseek-v4-pro"];
  await run("prefilled-wide", { viewport: kWide, prefilled: true, models: prefilledModels, path: prefilledInChat });
  await run("prefilled-small", { viewport: kSmall, prefilled: true, models: prefilledModels, path: prefilledTypedAhead });
  console.log("first-steps browser test passed");
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
