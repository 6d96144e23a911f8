// Nothing the user wrote is thrown away, typed at a keyboard's pace in a fresh data folder
// against the loopback stand-in:
// - a message sent while Connect runs is shown as waiting; when Connect fails (a wrong key) it
//   stays shown as not sent, whole, while what was typed after it stays in the field apart
//   from it, and Retry sends it once a model is connected;
// - a message the host refuses while the user types on stays shown as not sent, and the field
//   holds only the new keys;
// - each session keeps its own unsent draft across opening another session from the list,
//   New session, another bot, Edit and Cancel edit, and a reload; a session opened from the
//   list takes what is typed at once.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeProvider } from "./fake-openai.mjs";
import { activate, fieldIs, openPage, reportFailure, resizeTo, scenarios, shoot, startHost, step, tearDown, until, waitReady } from "./lib.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
const key = `sk-unsent-${process.pid}`;
const kAnswer = "这是流式回答";

const field = (page) => page.locator("textarea[name=message]");
const unsent = (page, state) => page.locator(`.msg.unsent[data-unsent=${state}]`);

// What a scenario expects is awaited this long: it shows within a moment or not at all.
const kShort = 10_000;

const { failures, scenario } = scenarios();

// The last user message the stand-in was asked to answer.
function lastAsked(provider) {
  const turn = provider.seen.filter((r) => r.url === "/v1/chat/completions" && JSON.parse(r.body).stream).at(-1);
  const user = JSON.parse(turn.body).messages.filter((m) => m.role === "user").at(-1);
  return typeof user.content === "string" ? user.content : user.content.map((p) => p.text ?? "").join("");
}

// Connect with a wrong key, held by the stand-in until the message is typed and sent.
async function connectFails(page, provider, hold) {
  const card = page.locator(".first-run");
  await card.locator("input[name=name]").fill("mine");
  await card.locator("input[name=baseURL]").fill(provider.url);
  await card.locator("input[name=apiKey]").fill("sk-wrong");
  await card.locator("button[data-action=first-run-connect]").click();
  await page.keyboard.type("First question");
  await page.keyboard.press("Enter");
  let waiting = "";
  try {
    await unsent(page, "waiting").filter({ hasText: "First question" }).waitFor({ timeout: kShort });
    assert.equal(await page.locator(".empty-chat").count(), 0, "no 'no session is open' beside the waiting message");
  } catch (err) {
    waiting = `the waiting message is not shown (${err.message.split("\n")[0]})`;
  }
  await page.keyboard.type("second thought");

  // Connect fails: the message stays whole and apart from what was typed since.
  hold.release();
  await card.locator(".failure[data-kind=key]").waitFor();
  await fieldIs(page, "second thought", "after the failed connect");
  await unsent(page, "failed").filter({ hasText: "First question" }).waitFor({ timeout: kShort });
  assert.equal(await unsent(page, "failed").locator(".pre").innerText(), "First question");

  // Retry, once a model is connected, sends it unchanged.
  await card.locator("input[name=apiKey]").fill(key);
  await card.locator("button[data-action=first-run-connect]").click();
  await page.locator("#chat-status", { hasText: "已连接" }).waitFor();
  await unsent(page, "failed").locator("button[data-action=retry]").click();
  await page.locator(".msg.user:not(.unsent)", { hasText: "First question" }).waitFor();
  await page.locator(".msg.assistant:not(.live)", { hasText: kAnswer }).waitFor();
  assert.equal(lastAsked(provider), "First question");
  assert.equal(await unsent(page, "failed").count(), 0);
  await fieldIs(page, "second thought", "after the retry");
  assert.equal(waiting, "");
}

// What the later scenarios need when the first one failed: a model connected and a session
// holding an answered "First question".
async function ensureAnswered(page, provider) {
  const card = page.locator(".first-run");
  if (await card.count()) {
    await card.locator("input[name=apiKey]").fill(key);
    await card.locator("button[data-action=first-run-connect]").click();
    await page.locator("#chat-status", { hasText: "已连接" }).waitFor();
  }
  if (await page.locator(".msg.user:not(.unsent)", { hasText: "First question" }).count()) return;
  await field(page).fill("First question");
  await field(page).press("Enter");
  await page.locator(".msg.assistant:not(.live)", { hasText: kAnswer }).waitFor();
  assert.equal(lastAsked(provider), "First question");
}

// The folder of a session in the data folder: the one named by its identifier that holds its
// "session.json".
function sessionFolder(root, id) {
  for (const entry of readdirSync(root, { withFileTypes: true })) {
    if (!entry.isDirectory()) continue;
    const path = join(root, entry.name);
    if (entry.name === id && existsSync(join(path, "session.json"))) return path;
    const found = sessionFolder(path, id);
    if (found) return found;
  }
  return "";
}

// The host cannot store the session's messages (a folder stands where their file goes), so it
// refuses the send; the user types on at once.
async function refusedWhileTyping(page, provider, home) {
  await page.locator("button[data-action=new-session]").click();
  await until(page, "a new session is open", () => !!document.querySelector("li.session.active") && !document.querySelector(".msg"));
  const id = await page.locator("li.session.active").getAttribute("data-session");
  const folder = sessionFolder(home, id);
  assert.ok(folder, `the folder of session ${id}`);
  const file = join(folder, "messages.json");
  rmSync(file, { recursive: true, force: true });
  mkdirSync(file);
  await field(page).focus();
  await page.keyboard.type("Important message");
  await page.keyboard.press("Enter");
  await page.keyboard.type("and more");
  await page.locator("#chat-status", { hasText: "发送失败" }).waitFor();
  await fieldIs(page, "and more", "after the refusal");
  await unsent(page, "failed").filter({ hasText: "Important message" }).waitFor({ timeout: kShort });
  assert.equal(await unsent(page, "failed").locator(".pre").innerText(), "Important message");
  // Once the host can store it again, Retry sends it.
  rmSync(file, { recursive: true, force: true });
  await unsent(page, "failed").locator("button[data-action=retry]").click();
  await page.locator(".msg.user:not(.unsent)", { hasText: "Important message" }).waitFor();
  await page.locator(".msg.assistant:not(.live)", { hasText: kAnswer }).waitFor();
  assert.equal(lastAsked(provider), "Important message");
  await fieldIs(page, "and more", "after the retry");
}

async function openFromList(page, id) {
  await page.locator(`li[data-session="${id}"] button.session-open`).click();
}

// The page saves which bot and session are open a moment after the change (and when it goes
// away); a reload waits for the save, so the page after it opens the same bot whatever order
// the bots list in.
async function layoutSaved(page, bot, session) {
  await until(page, "the layout names the open bot", async ([b, s]) => {
    const l = await window.kelvanto.call("GetUILayout");
    return l.lastBotId === b && (!s || l.lastSessionByBot?.[b] === s);
  }, [bot, session]);
}

// Each session's draft, with two sessions of one bot and a second bot. Every scenario types
// the drafts it then looks for.
async function drafts(page) {
  const box = field(page);
  const first = await page.locator("li.session.active").getAttribute("data-session");
  let second = "";
  const fillIn = async (id, text) => {
    await openFromList(page, id);
    await until(page, "the session is open", (want) => document.querySelector("li.session.active")?.getAttribute("data-session") === want, id);
    await box.fill(text);
  };

  await scenario("each session keeps its draft across New session and the list; a session opened from the list takes the keys typed at once", async () => {
    await box.fill("draft one");
    await page.locator("button[data-action=new-session]").click();
    await page.keyboard.type("draft two");
    await until(page, "the new session is open", (id) => (document.querySelector("li.session.active")?.getAttribute("data-session") ?? id) !== id, first);
    second = await page.locator("li.session.active").getAttribute("data-session");
    await fieldIs(page, "draft two", "the new session");
    await openFromList(page, first);
    await page.keyboard.type(" more");
    await fieldIs(page, "draft one more", "the first session again, typed at once");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "composer-input");
  });
  if (!second) second = (await page.evaluate(async (bot) => (await window.kelvanto.call("ListChatSessions", bot)).map((s) => s.id), await page.locator("select[name=bot]").inputValue())).find((id) => id !== first);

  await scenario("Edit sets the draft aside and Cancel edit brings it back", async () => {
    await fillIn(first, "draft one more");
    // By the keyboard: the context line shown after the messages moves the list down.
    await activate(page, page.locator(".msg.user:not(.unsent)", { hasText: "First question" }).locator("button[data-action=edit]"));
    await fieldIs(page, "First question", "editing");
    await page.keyboard.type(" (changed)");
    await page.locator("button[data-action=cancel-edit]").click();
    await fieldIs(page, "draft one more", "after Cancel edit");
  });

  const bot = await page.locator("select[name=bot]").inputValue();
  const made = await page.evaluate(() => window.kelvanto.call("CreateBot", { name: "Second", desc: "", type: "bot", agentType: "assistant" }));
  const other = typeof made === "string" ? made : made?.id;
  // The page lists the new bot after a reload.
  await layoutSaved(page, bot, first);
  await page.reload();
  await waitReady(page);
  await scenario("another bot has its own draft; coming back finds this one", async () => {
    await fillIn(first, "draft one more");
    await page.locator("select[name=bot]").selectOption(other);
    await fieldIs(page, "", "the other bot");
    await box.fill("for the second bot");
    await page.locator("select[name=bot]").selectOption(bot);
    await fieldIs(page, "draft one more", "back on the first bot");
  });

  await scenario("in a narrow window, a session opened from the panel over the page takes the keys typed at once", async () => {
    await fillIn(first, "draft one more");
    await resizeTo(page, { width: 900, height: 700 });
    await page.locator("header button[aria-controls=side-panel]").click();
    await openFromList(page, second);
    await page.keyboard.type(" typed");
    await fieldIs(page, "draft two typed", "the second session, typed at once");
    assert.equal(await page.locator("#side-panel.overlay").isVisible(), false, "the panel gave way to the field");
    await box.fill("draft two");
    await resizeTo(page, { width: 1280, height: 860 });
  });

  await scenario("after a reload every draft is still there", async () => {
    await fillIn(second, "draft two");
    await fillIn(first, "draft one more");
    await page.locator("select[name=bot]").selectOption(other);
    // The other bot's draft (empty, or the one an earlier scenario typed) takes the field once
    // it is open; words filled in before that belong to the session still open.
    await until(page, "the other bot is open", (was) => document.querySelector("textarea[name=message]")?.value !== was, "draft one more");
    await box.fill("for the second bot");
    await page.locator("select[name=bot]").selectOption(bot);
    await layoutSaved(page, bot, first);
    await page.reload();
    await waitReady(page);
    // The drafts are what this looks at: the bot is chosen, whichever one the page reopened.
    await page.locator("select[name=bot]").selectOption(bot);
    await openFromList(page, second);
    await fieldIs(page, "draft two", "the second session after a reload");
    await openFromList(page, first);
    await fieldIs(page, "draft one more", "the first session after a reload");
    await page.locator("select[name=bot]").selectOption(other);
    await fieldIs(page, "for the second bot", "the other bot after a reload");
    await page.locator("select[name=bot]").selectOption(bot);
    await fieldIs(page, "draft one more", "the first bot after a reload");
  });
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  let release;
  const held = new Promise((r) => (release = r));
  const hold = { release, done: false };
  const provider = await startFakeProvider(key, { models: ["alpha-model"], beforeModels: () => (hold.done ? null : held.then(() => (hold.done = true))) });
  const home = mkdtempSync(join(tmpdir(), "kelvanto-unsent-"));
  const host = startHost(hostProgram, home);
  let browser;
  try {
    const opened = await openPage(await host.url, { viewport: { width: 1280, height: 860 } });
    browser = opened.browser;
    const { page, problems } = opened;
    try {
      await page.locator(".first-run").waitFor();
      await scenario("a message sent while Connect runs is shown as waiting; when Connect fails it stays whole, apart from what was typed since, and Retry sends it", () => connectFails(page, provider, hold));
      await ensureAnswered(page, provider);
      await drafts(page);
      await scenario("a message the host refuses while the user types on stays, apart from the new keys", () => refusedWhileTyping(page, provider, home));
      await shoot(page, artifacts, "browser-unsent.png");
      assert.deepEqual(failures, [], "every scenario passed");
      assert.deepEqual(problems, [], "the page reported no errors");
    } catch (err) {
      await reportFailure(page, join(artifacts, "browser-unsent-failure.png"));
      throw err;
    }
  } finally {
    await tearDown({ browser, host, servers: [provider.server], home });
  }
  console.log("unsent browser test passed");
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
