// An answer cut off after part of it was shown, through the real host, on both back-ends,
// against a loopback stand-in:
//   /v1/chat/completions  (OpenAI-compatible, provider "mine"): a message holding "[cut]"
//     gets a few chunks of text, then the body ends in order with no finish reason and no
//     [DONE]; "[nothing]" gets the role chunk only, then the same end.
//   /v1/messages  (Anthropic, provider "anthropic"): "[cut]" gets message_start and a few
//     text_deltas, then the body ends in order before message_stop; "[nothing]" ends right
//     after message_start.
//   A message is cut only the first time it is asked (so Retry gets the whole answer); any
//   other message is answered in full.
// The part shown stays as the cut answer: after the turn, after a switch of session and after
// a reload, marked as cut in Chinese and English and stored with the interrupted mark, never as
// a finished answer; the question stays failed with Retry. A whole answer and a failure with
// no text beside it show and store as ever.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { openPage, reportFailure, startHost, step, tearDown, until, waitReady } from "./lib.mjs";
import { configuredHome, startTwoBackEnds } from "./fake-two-back-ends.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
const key = `sk-test-cut-${process.pid}`;
// Long enough for the host to show it while it streams.
const kOpening = "这是一段足够长的回答开头，用来确认模型已经开始输出正文，";
const kMore = "后面的内容还在路上。";
const kRest = "这里是回答的其余部分，说完了。";
const kMark = "[已中断]";

const kBadge = { "zh-CN": "回答中断了：到这里为止，没有说完", en: "Cut off: the answer ended here, unfinished" };
const kCutTitle = { "zh-CN": "回答中断了", en: "The answer was cut off" };

function lastUserText(request) {
  const last = (request.messages ?? []).filter((m) => m.role === "user").at(-1);
  if (typeof last?.content === "string") return last.content;
  return (last?.content ?? []).map((p) => p.text ?? "").join("");
}

// Messages cut once already: asked again, they are answered in full.
const cutOnce = new Set();
function cutNow(text) {
  if (!text.includes("[cut]") || cutOnce.has(text)) return false;
  cutOnce.add(text);
  return true;
}

function openaiTurn(request, res) {
  const text = lastUserText(request);
  if (!request.stream) {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ id: "c", object: "chat.completion", created: 1, model: request.model, choices: [{ index: 0, message: { role: "assistant", content: "{}" }, finish_reason: "stop" }] }));
    return;
  }
  const chunk = (delta, finish = null) => `data: ${JSON.stringify({ id: "c", object: "chat.completion.chunk", created: 1, model: request.model, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  res.writeHead(200, { "content-type": "text/event-stream" });
  res.write(chunk({ role: "assistant", content: "" }));
  if (text.includes("[nothing]")) return res.end();
  res.write(chunk({ content: kOpening }));
  res.write(chunk({ content: kMore }));
  if (cutNow(text)) return res.end();  // in good order, but the answer never said it ended
  res.write(chunk({ content: kRest }));
  res.write(chunk({}, "stop"));
  res.end("data: [DONE]\n\n");
}

function anthropicTurn(request, res) {
  const text = lastUserText(request);
  const event = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
  res.writeHead(200, { "content-type": "text/event-stream" });
  res.write(event("message_start", { type: "message_start", message: { id: "msg_1", type: "message", role: "assistant", model: request.model, content: [], stop_reason: null, usage: { input_tokens: 12, output_tokens: 1 } } }));
  if (text.includes("[nothing]")) return res.end();
  res.write(event("content_block_start", { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }));
  for (const piece of [kOpening, kMore]) res.write(event("content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: piece } }));
  if (cutNow(text)) return res.end();  // in good order, but before message_stop
  res.write(event("content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: kRest } }));
  res.write(event("content_block_stop", { type: "content_block_stop", index: 0 }));
  res.write(event("message_delta", { type: "message_delta", delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: 9 } }));
  res.end(event("message_stop", { type: "message_stop" }));
}

// The stored messages of the session whose file holds `text`.
function storedWith(home, text) {
  const found = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      const st = statSync(p, { throwIfNoEntry: false });
      if (st?.isDirectory()) walk(p);
      else if (name === "messages.json" && readFileSync(p, "utf8").includes(text)) found.push(p);
    }
  };
  walk(home);
  assert.equal(found.length, 1, `one session stores ${text}: ${found}`);
  return JSON.parse(readFileSync(found[0], "utf8"));
}

const failures = [];
async function scenario(name, fn) {
  step(name);
  try {
    await fn();
  } catch (err) {
    console.error(`  FAILED: ${err.message.split("\n")[0]}`);
    failures.push(`${name}: ${err.message.split("\n")[0]}`);
  }
}

const field = (page) => page.locator("textarea[name=message]");

async function send(page, text) {
  await field(page).fill(text);
  await field(page).press("Enter");
}

// The turn has ended and the page shows the stored messages.
async function turnEnded(page) {
  await page.locator(".msg.live").waitFor({ state: "detached" });
}

async function openSession(page, id) {
  await page.locator(`li[data-session="${id}"] button.session-open`).click();
  await until(page, `session ${id} is open`, (want) => document.querySelector("li.session.active")?.getAttribute("data-session") === want, id);
}

// The message shown right after the user's message holding `text` (null when none follows):
// its classes, its text and the mark it carries.
async function after(page, text) {
  return page.evaluate((t) => {
    const all = [...document.querySelectorAll("article.msg")];
    const at = all.findIndex((el) => el.classList.contains("user") && el.innerText.includes(t));
    const el = at >= 0 ? all[at + 1] : undefined;
    return el ? { classes: el.className, text: el.innerText, badge: el.querySelector("[data-marker]")?.getAttribute("data-marker") ?? "" } : null;
  }, text);
}

// Waits until the user's message holding `text` is followed by a stored answer holding `want`.
async function answered(page, text, want) {
  await until(page, `${text} is answered`, ([t, w]) => {
    const all = [...document.querySelectorAll("article.msg")];
    const at = all.findIndex((el) => el.classList.contains("user") && el.innerText.includes(t));
    const next = at >= 0 ? all[at + 1] : undefined;
    return !!next && next.classList.contains("assistant") && !next.classList.contains("live") && next.innerText.includes(w);
  }, [text, want]);
}

// What the page shows for a cut question: the question failed (named a cut, with Retry), and
// right after it the cut answer with its badge, not a finished answer.
async function cutShown(page, text, lang, what) {
  const question = page.locator(".msg.user.failed", { hasText: text });
  const note = question.locator(".failure");
  await note.waitFor();
  assert.equal(await note.getAttribute("data-kind"), "cut", what);
  assert.equal(await note.locator(".failure-title").innerText(), kCutTitle[lang], what);
  assert.equal(await note.locator("button[data-action=retry]").count(), 1, `${what}: Retry is offered`);
  const shown = await after(page, text);
  assert.ok(shown, `${what}: a message follows the question`);
  assert.match(shown.classes, /\bassistant\b/, `${what}: the cut answer follows the question`);
  assert.doesNotMatch(shown.classes, /\blive\b/, `${what}: a stored message, not the running turn`);
  assert.ok(shown.text.includes(kOpening + kMore), `${what}: the part shown is kept: ${shown.text}`);
  assert.equal(shown.badge, "cut", what);
  assert.ok(shown.text.includes(kBadge[lang]), `${what}: named as cut in ${lang}: ${shown.text}`);
  assert.ok(!shown.text.includes(kMark), `${what}: the stored mark is shown as the badge`);
  assert.ok(!shown.text.includes(kRest), what);
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  const { server, base } = await startTwoBackEnds({ openaiTurn, anthropicTurn });
  const home = configuredHome("cut-answer", base, key);
  const host = startHost(hostProgram, home);
  let browser;
  try {
    const opened = await openPage(await host.url);
    browser = opened.browser;
    const { page, problems } = opened;
    const model = page.locator("select[name=sessionModel]");
    try {
      await send(page, "你好");
      await page.locator(".msg.assistant:not(.live)", { hasText: kRest }).first().waitFor();
      const first = await page.locator("li.session.active").getAttribute("data-session");

      for (const ref of ["mine/alpha", "anthropic/claude-t"]) {
        const text = `${ref} [cut]`;
        await scenario(`${ref}: a stream cut after some text keeps it as the cut answer`, async () => {
          await model.selectOption(ref);
          await send(page, text);
          await cutShown(page, text, "zh-CN", "after the turn");
          await turnEnded(page);
          await cutShown(page, text, "zh-CN", "after the turn ended");
          const stored = storedWith(home, text);
          const at = stored.findIndex((m) => m.role === "user" && m.content === text);
          assert.ok(at >= 0 && at === stored.length - 2, JSON.stringify(stored.slice(-2)));
          const cut = stored[at + 1];
          assert.equal(cut.role, "assistant");
          assert.equal(cut.content, `${kOpening}${kMore}\n\n${kMark}`);
          assert.equal(cut.model, ref);
          assert.equal(cut.modelCalls, undefined, "no call is recorded as having answered");
        });
      }

      await scenario("the cut answers stay after a switch of session and after a reload, in both languages", async () => {
        await page.locator("button[data-action=new-session]").click();
        await until(page, "a new session is open", (id) => document.querySelector("li.session.active")?.getAttribute("data-session") !== id, first);
        assert.equal(await page.locator(".msg.user.failed").count(), 0, "the new session is empty");
        await openSession(page, first);
        for (const ref of ["mine/alpha", "anthropic/claude-t"]) await cutShown(page, `${ref} [cut]`, "zh-CN", `${ref} after a switch`);
        await page.reload();
        await waitReady(page);
        await openSession(page, first);
        for (const ref of ["mine/alpha", "anthropic/claude-t"]) await cutShown(page, `${ref} [cut]`, "zh-CN", `${ref} after a reload`);
        await page.locator("select[name=language]").selectOption("en");
        for (const ref of ["mine/alpha", "anthropic/claude-t"]) await cutShown(page, `${ref} [cut]`, "en", `${ref} in English`);
        await page.locator("select[name=language]").selectOption("zh-CN");
      });

      await scenario("a whole answer and a failure with no text show and store as ever, on both back-ends", async () => {
        for (const ref of ["mine/alpha", "anthropic/claude-t"]) {
          await model.selectOption(ref);
          const fine = `${ref} fine`;
          await send(page, fine);
          await answered(page, fine, kRest);
          await turnEnded(page);
          assert.equal(await page.locator(".msg.user.failed", { hasText: fine }).count(), 0);
          const answer = await after(page, fine);
          assert.ok(answer?.text.includes(kOpening + kMore + kRest), JSON.stringify(answer));
          assert.equal(answer.badge, "", "no badge on a whole answer");
          let stored = storedWith(home, fine);
          assert.equal(stored.at(-1).content, kOpening + kMore + kRest);
          assert.ok(Array.isArray(stored.at(-1).modelCalls) && stored.at(-1).modelCalls.length > 0, "a whole answer records its call");

          const nothing = `${ref} [nothing]`;
          await send(page, nothing);
          await page.locator(".msg.user.failed", { hasText: nothing }).locator(".failure").waitFor();
          await turnEnded(page);
          assert.equal(await after(page, nothing), null, "no answer after it");
          stored = storedWith(home, nothing);
          assert.equal(stored.at(-1).content, nothing, "only the question is stored");
        }
      });

      await scenario("Retry on a cut question replaces the cut answer with the whole one", async () => {
        const text = "anthropic/claude-t [cut]";
        await model.selectOption("anthropic/claude-t");
        await page.locator(".msg.user.failed", { hasText: text }).locator("button[data-action=retry]").click();
        // Everything after the question goes; the dialog asks first.
        await page.locator("dialog.confirm[open] button[data-action=confirm]").click();
        await answered(page, text, kRest);
        await turnEnded(page);
        assert.equal(await page.locator(".msg.user.failed", { hasText: text }).count(), 0);
        assert.equal((await after(page, text)).badge, "", "a whole answer in place of the cut one");
        const stored = storedWith(home, text);
        assert.deepEqual(stored.slice(-2).map((m) => [m.role, m.content]), [["user", text], ["assistant", kOpening + kMore + kRest]]);
        assert.equal(stored.filter((m) => m.content.includes(kMark)).length, 1, "the other back-end's cut answer stays");
      });

      await scenario("Retry on the last question, whose only answer is the cut one, sends it again at once", async () => {
        await model.selectOption("mine/alpha");
        const text = "mine/alpha [cut] last";
        await send(page, text);
        await cutShown(page, text, "zh-CN", "the last question");
        await turnEnded(page);
        await page.locator(".msg.user.failed", { hasText: text }).locator("button[data-action=retry]").click();
        // No dialog: nothing but the cut answer goes.
        await answered(page, text, kRest);
        await turnEnded(page);
        assert.equal(await page.locator("dialog.confirm[open]").count(), 0);
        assert.equal(await page.locator(".msg.user.failed", { hasText: text }).count(), 0);
        const stored = storedWith(home, text);
        assert.deepEqual(stored.slice(-2).map((m) => [m.role, m.content]), [["user", text], ["assistant", kOpening + kMore + kRest]]);
      });
      assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), [], "the page reported no errors");
    } catch (err) {
      await reportFailure(page, join(artifacts, "cut-answer-failure.png"));
      throw err;
    }
    assert.deepEqual(failures, [], "every scenario passed");
  } finally {
    await tearDown({ browser, host, servers: [server], home });
  }
  console.log("cut answer browser test passed");
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
