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
import { openPage, reportFailure, shoot, startHost, step, tearDown, until, waitReady } from "./lib.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
const key = `sk-unsent-${process.pid}`;
const kAnswer = "这是流式回答";

const field = (page) => page.locator("textarea[name=message]");
const unsent = (page, state) => page.locator(`.msg.unsent[data-unsent=${state}]`);

async function fieldIs(page, text, what) {
  await until(page, `${what}: the field holds ${JSON.stringify(text)}`, (want) => document.querySelector("textarea[name=message]")?.value === want, text);
}

// The last user message the stand-in was asked to answer.
function lastAsked(provider) {
  const turn = provider.seen.filter((r) => r.url === "/v1/chat/completions" && JSON.parse(r.body).stream).at(-1);
  const user = JSON.parse(turn.body).messages.filter((m) => m.role === "user").at(-1);
  return typeof user.content === "string" ? user.content : user.content.map((p) => p.text ?? "").join("");
}

// Connect with a wrong key, held by the stand-in until the message is typed and sent.
async function connectFails(page, provider, hold) {
  step("a message sent while Connect runs is shown as waiting");
  const card = page.locator(".first-run");
  await card.locator("input[name=name]").fill("mine");
  await card.locator("input[name=baseURL]").fill(provider.url);
  await card.locator("input[name=apiKey]").fill("sk-wrong");
  await card.locator("button[data-action=first-run-connect]").click();
  await page.keyboard.type("First question");
  await page.keyboard.press("Enter");
  await unsent(page, "waiting").filter({ hasText: "First question" }).waitFor();
  assert.equal(await page.locator(".empty-chat").count(), 0, "no 'no session is open' beside the waiting message");
  await page.keyboard.type("second thought");

  step("Connect fails: the message stays whole and apart from what was typed since");
  hold.release();
  await unsent(page, "failed").filter({ hasText: "First question" }).waitFor();
  await fieldIs(page, "second thought", "after the failed connect");
  assert.equal(await unsent(page, "failed").locator(".pre").innerText(), "First question");

  step("Retry, once a model is connected, sends it unchanged");
  await card.locator("input[name=apiKey]").fill(key);
  await card.locator("button[data-action=first-run-connect]").click();
  await page.locator("#chat-status", { hasText: "已连接" }).waitFor();
  await unsent(page, "failed").locator("button[data-action=retry]").click();
  await page.locator(".msg.user:not(.unsent)", { hasText: "First question" }).waitFor();
  await page.locator(".msg.assistant:not(.live)", { hasText: kAnswer }).waitFor();
  assert.equal(lastAsked(provider), "First question");
  assert.equal(await unsent(page, "failed").count(), 0);
  await fieldIs(page, "second thought", "after the retry");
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
  step("a message the host refuses while the user types on stays, apart from the new keys");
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
  await unsent(page, "failed").filter({ hasText: "Important message" }).waitFor();
  await fieldIs(page, "and more", "after the refusal");
  assert.equal(await unsent(page, "failed").locator(".pre").innerText(), "Important message");
  assert.match(await page.locator("#chat-status").innerText(), /发送失败/);

  step("once the host can store it again, Retry sends it");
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

// Each session's draft, with two sessions of one bot and a second bot.
async function drafts(page) {
  step("each session keeps its draft: New session, the list, typing at once after opening");
  const box = field(page);
  await box.fill("");
  await box.focus();
  await page.keyboard.type("draft one");
  const first = await page.locator("li.session.active").getAttribute("data-session");
  await page.locator("button[data-action=new-session]").click();
  await page.keyboard.type("draft two");
  await until(page, "the new session is open", (id) => document.querySelector("li.session.active")?.getAttribute("data-session") !== id, first);
  const second = await page.locator("li.session.active").getAttribute("data-session");
  await fieldIs(page, "draft two", "the new session");
  await openFromList(page, first);
  // Typed at once: the field has the focus, and the keys follow the session's draft.
  await page.keyboard.type(" more");
  await fieldIs(page, "draft one more", "the first session again, typed at once");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "composer-input");

  step("Edit sets the draft aside and Cancel edit brings it back");
  await page.locator(".msg.user:not(.unsent)", { hasText: "First question" }).locator("button[data-action=edit]").click();
  await fieldIs(page, "First question", "editing");
  await page.keyboard.type(" (changed)");
  await page.locator("button[data-action=cancel-edit]").click();
  await fieldIs(page, "draft one more", "after Cancel edit");

  step("another bot has its own draft; coming back finds this one");
  const other = await page.evaluate(() => window.kelvanto.call("CreateBot", { name: "Second", desc: "", type: "bot", agentType: "assistant" }));
  const otherId = typeof other === "string" ? other : other?.id;
  await page.evaluate(() => window.kelvanto.call("ListBots"));
  await page.reload();
  await waitReady(page);
  await fieldIs(page, "draft one more", "after a reload");
  const bot = await page.locator("select[name=bot]").inputValue();
  await page.locator("select[name=bot]").selectOption(otherId);
  await fieldIs(page, "", "the other bot");
  await box.fill("for the second bot");
  await page.locator("select[name=bot]").selectOption(bot);
  await fieldIs(page, "draft one more", "back on the first bot");
  await openFromList(page, second);
  await fieldIs(page, "draft two", "the second session");

  step("after a reload every draft is still there");
  await page.reload();
  await waitReady(page);
  await openFromList(page, second);
  await fieldIs(page, "draft two", "the second session after a reload");
  await openFromList(page, first);
  await fieldIs(page, "draft one more", "the first session after a reload");
  await page.locator("select[name=bot]").selectOption(otherId);
  await fieldIs(page, "for the second bot", "the other bot after a reload");
  await page.locator("select[name=bot]").selectOption(bot);
  await fieldIs(page, "draft one more", "the first bot after a reload");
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
      await connectFails(page, provider, hold);
      await drafts(page);
      await refusedWhileTyping(page, provider, home);
      await shoot(page, artifacts, "browser-unsent.png");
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
