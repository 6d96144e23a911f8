// Failures with a model server as a user meets them through the real host, in Chinese and in
// English, against a loopback stand-in that answers with the real providers' bodies:
//   /v1/chat/completions  (OpenAI-compatible, provider "mine")  by a marker in the message:
//     [quota-stream] an error chunk mid-stream quoting the key   [cut]    the connection drops
//     [key]    401 quoting the key      [quota]  429 insufficient_quota
//     [rate]   429 rate limit           [balance] 402 Insufficient Balance
//   /v1/messages  (Anthropic, provider "anthropic"):
//     [cut]    the body ends in order after a few text deltas, without message_stop
//     [error-event] an error event quoting the key
//   anything else answers properly, on both.
// Each failure must be named for what it is, with the provider's words opening the cause line;
// and afterwards the key must be nowhere the host wrote: its logs, its standard error, the
// session files, nor any event the page got.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { failureOf, openPage, providerHome, reportFailure, scenarios, startHost, step, tearDown } from "./lib.mjs";
import { configuredHome, startTwoBackEnds } from "./fake-two-back-ends.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
// Long and random, as a real key is.
const key = `sk-proj-Q7vN2mK9xT4bR8wL${process.pid}Zp3Hc6Yd`;

function lastUserText(request) {
  const last = (request.messages ?? []).filter((m) => m.role === "user").at(-1);
  if (typeof last?.content === "string") return last.content;
  return JSON.stringify(last?.content ?? "");
}

function openaiTurn(request, res) {
  const text = lastUserText(request);
  const json = (status, body) => {
    res.writeHead(status, { "content-type": "application/json" });
    res.end(JSON.stringify(body));
  };
  if (text.includes("[key]")) return json(401, { error: { message: `Incorrect API key provided: ${key}. You can find your API key at https://platform.example/account/api-keys.`, type: "invalid_request_error", param: null, code: "invalid_api_key" } });
  if (text.includes("[quota]") && !text.includes("[quota-stream]"))
    return json(429, { error: { message: "You exceeded your current quota, please check your plan and billing details.", type: "insufficient_quota", param: null, code: "insufficient_quota" } });
  if (text.includes("[rate]")) return json(429, { error: { message: "Rate limit reached for requests", type: "requests", param: null, code: "rate_limit_exceeded" } });
  if (text.includes("[balance]")) return json(402, { error: { message: "Insufficient Balance", type: "unknown_error", param: null, code: "invalid_request_error" } });
  const chunk = (delta, finish = null) => `data: ${JSON.stringify({ id: "c", object: "chat.completion.chunk", created: 1, model: request.model, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  if (!request.stream) return json(200, { id: "c", object: "chat.completion", created: 1, model: request.model, choices: [{ index: 0, message: { role: "assistant", content: "{}" }, finish_reason: "stop" }] });
  res.writeHead(200, { "content-type": "text/event-stream" });
  res.write(chunk({ role: "assistant", content: "" }));
  res.write(chunk({ content: "这是回答的前半段，" }));
  if (text.includes("[quota-stream]")) {
    res.end(`data: ${JSON.stringify({ error: { message: `quota exceeded for key ${key}` } })}\n\n`);
    return;
  }
  if (text.includes("[cut]")) {
    setTimeout(() => res.socket.destroy(), 200);
    return;
  }
  res.write(chunk({ content: "说完了。" }));
  res.write(chunk({}, "stop"));
  res.end("data: [DONE]\n\n");
}

function anthropicTurn(request, res) {
  const text = lastUserText(request);
  if (request.model === "claude-ghost") {
    res.writeHead(404, { "content-type": "application/json" });
    res.end(JSON.stringify({ type: "error", error: { type: "not_found_error", message: `model: ${request.model}` } }));
    return;
  }
  const event = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
  res.writeHead(200, { "content-type": "text/event-stream" });
  res.write(event("message_start", { type: "message_start", message: { id: "msg_1", type: "message", role: "assistant", model: request.model, content: [], stop_reason: null, usage: { input_tokens: 12, output_tokens: 1 } } }));
  res.write(event("content_block_start", { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }));
  for (const piece of ["这是回答的", "前半段，"]) res.write(event("content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: piece } }));
  if (text.includes("[cut]")) {
    res.end();  // in good order, but before the message ended
    return;
  }
  if (text.includes("[error-event]")) {
    res.end(event("error", { type: "error", error: { type: "rate_limit_error", message: `quota exceeded for key ${key}` } }));
    return;
  }
  res.write(event("content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "说完了。" } }));
  res.write(event("content_block_stop", { type: "content_block_stop", index: 0 }));
  res.write(event("message_delta", { type: "message_delta", delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: 9 } }));
  res.end(event("message_stop", { type: "message_stop" }));
}

// Besides the two back-ends: a web app's page and a redirect.
function otherAddresses(req, res, url) {
  // A web app's own page where its API was expected.
  if (url.pathname.startsWith("/webapp/")) {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end("<!DOCTYPE html><html><head><title>Chat Web App</title></head><body><div id=app></div></body></html>");
    return true;
  }
  // Sends the request on to another server, which must not get the key.
  if (url.pathname.startsWith("/moved/")) {
    res.writeHead(307, { location: `http://127.0.0.2:9${url.pathname.slice("/moved".length)}` });
    res.end();
    return true;
  }
  return false;
}

// Every file under `dir` whose bytes hold `needle`, relative to `dir`.
function filesHolding(dir, needle) {
  const found = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      const st = statSync(p, { throwIfNoEntry: false });
      if (!st) continue;
      if (st.isDirectory()) walk(p);
      else if (st.isFile() && readFileSync(p).includes(needle)) found.push(relative(dir, p));
    }
  };
  walk(dir);
  return found.sort();
}

const { failures, scenario } = scenarios();

// What each failure is named, by language: title and a word of the detail.
const kNames = {
  "zh-CN": {
    streamError: ["模型服务器报错，回答停止了", /报告了它自己的错误/],
    cut: ["回答中断了", /连接断开了/],
    key: ["服务商拒绝了这个密钥", /检查 API 密钥/],
    quota: ["账户的额度或余额已用完", /检查套餐或充值/],
    rateLimit: ["服务商暂时限制了请求", /稍后再试/],
  },
  en: {
    streamError: ["The model server stopped the answer with an error", /error of its own/],
    cut: ["The answer was cut off", /broke in the middle/],
    key: ["The provider refused the key", /Check the API key/],
    quota: ["The account's quota or balance is used up", /Check the plan or billing/],
    rateLimit: ["The provider is limiting requests for now", /try again in a moment/],
  },
};

// [message marker, session model, kind, a text the cause line holds]
const kTurns = [
  ["[quota-stream]", "mine/alpha", "streamError", "quota exceeded for key"],
  ["[error-event]", "anthropic/claude-t", "streamError", "quota exceeded for key"],
  ["[cut]", "mine/alpha", "cut", ""],
  ["[cut]", "anthropic/claude-t", "cut", "message_stop"],
  ["[key]", "mine/alpha", "key", "Incorrect API key provided"],
  ["[quota]", "mine/alpha", "quota", "You exceeded your current quota"],
  ["[balance]", "mine/alpha", "quota", "Insufficient Balance"],
  ["[rate]", "mine/alpha", "rateLimit", "Rate limit reached"],
];

// After each turn: no file the host wrote holds the key (a turn's stored state is rewritten by
// the next turn, so it is read at once), and what the stream errors left is noted.
function keyCheck(home, byDesign, seen) {
  const written = filesHolding(home, key).filter((f) => !byDesign.includes(f));
  assert.deepEqual(written, [], "files that gained the key");
  for (const f of filesHolding(home, "quota exceeded for key")) seen.add(/logs\/app-.*\.log$/.test(f) ? "log" : f.endsWith("stream_state.json") ? "stream_state" : f);
}

// The page takes a message once the turn before it has ended (the failure note may come a
// moment before that end): Enter in between leaves the words in the field.
async function whenIdle(page) {
  await page.locator("button[data-action=send]:not([disabled])").waitFor();
}

// Sends `text` once the page takes it and reads the failure note its question gets.
async function failureOfTurn(page, text) {
  const box = page.locator("textarea[name=message]");
  await whenIdle(page);
  await box.fill(text);
  await box.press("Enter");
  return failureOf(page.locator(".msg.user.failed", { hasText: text }).locator(".failure"));
}

async function turnFailures(page, lang, check) {
  const box = page.locator("textarea[name=message]");
  const model = page.locator("select[name=sessionModel]");
  // The first message makes the session whose model the turns then choose.
  if (!(await model.count())) {
    await box.fill("你好");
    await box.press("Enter");
    await page.locator(".msg.assistant", { hasText: "说完了。" }).first().waitFor();
  }
  for (const [marker, ref, kind, said] of kTurns) {
    await scenario(`${lang}: ${marker} on ${ref} is named ${kind}`, async () => {
      await model.selectOption(ref);
      const got = await failureOfTurn(page, `${lang} ${marker} ${ref}`);
      const [title, detail] = kNames[lang][kind];
      assert.equal(got.kind, kind, JSON.stringify(got));
      assert.equal(got.title, title);
      assert.match(got.detail, detail);
      assert.doesNotMatch(got.cause, /LLM call failed|providers exhausted|unexpected status code|partial emission/, "the provider's words open the cause line");
      if (said) assert.match(got.cause, new RegExp(said.replace(/[[\]]/g, "\\$&")));
      assert.doesNotMatch(JSON.stringify(got), new RegExp(key), "the key is not shown");
      check();
    });
  }
  await scenario(`${lang}: an answer that ends properly is an answer, on both back-ends`, async () => {
    for (const ref of ["mine/alpha", "anthropic/claude-t"]) {
      await model.selectOption(ref);
      const text = `${lang} fine ${ref}`;
      const answers = page.locator(".msg.assistant", { hasText: "这是回答的前半段，说完了。" });
      const before = await answers.count();
      await whenIdle(page);
      await box.fill(text);
      await box.press("Enter");
      await answers.nth(before).waitFor();
      assert.equal(await page.locator(".msg.user.failed", { hasText: text }).count(), 0);
    }
  });
}

// A data folder whose only provider (and primary model) is `provider`, so that no fallback
// answers in its place.
function singleProviderHome(provider, model) {
  return providerHome("model-errors", [provider], `${provider.name}/${model}`);
}

const kSingle = {
  "zh-CN": {
    modelMissing: ["服务器没有这个模型", /换一个模型/],
    unknownHost: ["没有叫这个名字的服务器", /no-such-host\.invalid/],
    redirect: ["服务器把请求转到了别的地址", /127\.0\.0\.2:9/],
    webPage: ["这个地址返回的是网页，不是接口", /基础地址/],
    sessionGone: ["这个对话已经不存在了", /别处被删除/],
  },
  en: {
    modelMissing: ["The server does not have this model", /Choose another model/],
    unknownHost: ["No server has this name", /no-such-host\.invalid/],
    redirect: ["The server sent the request to another address", /127\.0\.0\.2:9/],
    webPage: ["This address serves a web page, not an API", /base URL/],
    sessionGone: ["This conversation no longer exists", /deleted elsewhere/],
  },
};

async function withHost(home, servers, flow) {
  const host = startHost(hostProgram, home);
  let browser;
  try {
    const opened = await openPage(await host.url);
    browser = opened.browser;
    try {
      await flow(opened.page, home, host);
    } catch (err) {
      await reportFailure(opened.page, join(artifacts, "model-errors-failure.png"));
      throw err;
    }
  } finally {
    await tearDown({ browser, host, servers, home });
  }
}

// A turn on the only provider fails; named so in both languages.
async function singleTurn(page, kind, said) {
  for (const lang of ["zh-CN", "en"]) {
    await page.locator("select[name=language]").selectOption(lang);
    const got = await failureOfTurn(page, `${lang} ${kind}`);
    const [title, detail] = kSingle[lang][kind];
    assert.equal(got.kind, kind, JSON.stringify(got));
    assert.equal(got.title, title);
    assert.match(got.detail, detail);
    assert.doesNotMatch(got.cause, /LLM call failed|providers exhausted|unexpected status code|failed to reach API server/, "the host's words do not open the cause line");
    if (said) assert.match(got.cause, said);
    if (kind === "modelMissing") assert.doesNotMatch(`${got.detail} ${got.cause}`, /\/v1/, "an Anthropic base URL does not end in /v1");
  }
}

async function singleProviderFailures(base) {
  await scenario("Anthropic's missing model is named so, without advice to end the address in /v1", () =>
    withHost(singleProviderHome({ name: "anthropic", baseURL: base, apiKey: key, models: ["claude-ghost"], defaultModel: "claude-ghost" }, "claude-ghost"), [],
      (page) => singleTurn(page, "modelMissing", /model: claude-ghost/)));
  await scenario("in a chat turn on the OpenAI-compatible back-end, an unknown host is named so", () =>
    withHost(singleProviderHome({ name: "nohost", baseURL: "http://no-such-host.invalid/v1", apiKey: key, models: ["alpha"], defaultModel: "alpha" }, "alpha"), [],
      (page) => singleTurn(page, "unknownHost", /no-such-host\.invalid/)));
  await scenario("in a chat turn on the OpenAI-compatible back-end, a refused redirect is named so", () =>
    withHost(singleProviderHome({ name: "moved", baseURL: `${base}/moved/v1`, apiKey: key, models: ["alpha"], defaultModel: "alpha" }, "alpha"), [],
      (page) => singleTurn(page, "redirect", /redirect to another origin refused/)));
  await scenario("in a chat turn, an address that serves a web page is named so, not a cut answer", () =>
    withHost(singleProviderHome({ name: "webapp", baseURL: `${base}/webapp/v1`, apiKey: key, models: ["alpha"], defaultModel: "alpha" }, "alpha"), [],
      (page) => singleTurn(page, "webPage", /web page/)));
  // A proxy's sign-in page where Anthropic's API was expected: no retry can help, so it is not a cut answer.
  await scenario("in a chat turn on the Anthropic back-end, an address that serves a web page is named so, not a cut answer", () =>
    withHost(singleProviderHome({ name: "anthropic", baseURL: `${base}/webapp`, apiKey: key, models: ["claude-t"], defaultModel: "claude-t" }, "claude-t"), [],
      (page) => singleTurn(page, "webPage", /web page/)));
  await scenario("a session deleted elsewhere is named so", () =>
    withHost(singleProviderHome({ name: "mine", baseURL: `${base}/v1`, apiKey: key, models: ["alpha"], defaultModel: "alpha" }, "alpha"), [],
      async (page, home) => {
        const box = page.locator("textarea[name=message]");
        await box.fill("你好");
        await box.press("Enter");
        await page.locator(".msg.assistant", { hasText: "说完了。" }).first().waitFor();
        // Deleted outside the application: the session's folder goes.
        const config = filesHolding(home, "").filter((f) => f.endsWith("/stream_state.json"));
        assert.equal(config.length, 1, JSON.stringify(config));
        rmSync(join(home, dirname(config[0])), { recursive: true, force: true });
        for (const lang of ["zh-CN", "en"]) {
          await page.locator("select[name=language]").selectOption(lang);
          await whenIdle(page);
          await box.fill(`${lang} gone`);
          await box.press("Enter");
          const note = page.locator('.failure[data-kind="sessionGone"]').last();
          await note.waitFor();
          const [title, detail] = kSingle[lang].sessionGone;
          assert.equal(await note.locator(".failure-title").innerText(), title);
          assert.match(await note.locator(".failure-detail").innerText(), detail);
          assert.doesNotMatch(await page.locator("#chat-status").innerText(), /session not found/);
        }
      }));
}

async function hostDown(base) {
  await scenario("a host that is not running is named so", () =>
    withHost(singleProviderHome({ name: "mine", baseURL: `${base}/v1`, apiKey: key, models: ["alpha"], defaultModel: "alpha" }, "alpha"), [],
      async (page, home, host) => {
        const box = page.locator("textarea[name=message]");
        await box.fill("你好");
        await box.press("Enter");
        await page.locator(".msg.assistant", { hasText: "说完了。" }).first().waitFor();
        await host.stop();
        for (const lang of ["zh-CN", "en"]) {
          await page.locator("select[name=language]").selectOption(lang);
          await box.fill(`${lang} nobody home`);
          await box.press("Enter");
          const note = page.locator('.failure[data-kind="hostDown"]').last();
          await note.waitFor();
          const [title, detail] = lang === "en" ? ["The application is not running", /Start it again/] : ["应用没有在运行", /重新启动应用/];
          assert.equal(await note.locator(".failure-title").innerText(), title);
          assert.match(await note.locator(".failure-detail").innerText(), detail);
          assert.doesNotMatch(await page.locator("#chat-status").innerText(), /bridge connection closed/);
          // No cause line in the bridge's own (English) words, on either page.
          assert.equal(await note.locator(".failure-raw").count(), 0);
        }
      }));
}

// The first-run card's Connect to a web app's own page.
async function connectWebPage(base) {
  await scenario("Connect to an address that serves a web page says it is a wrong address", () =>
    withHost(mkdtempSync(join(tmpdir(), "kelvanto-model-errors-")), [], async (page) => {
      const card = page.locator(".first-run");
      await card.waitFor();
      for (const lang of ["zh-CN", "en"]) {
        await page.locator("select[name=language]").selectOption(lang);
        await card.locator("input[name=name]").fill("webapp");
        await card.locator("input[name=baseURL]").fill(`${base}/webapp/v1`);
        await card.locator("input[name=apiKey]").fill(key);
        await card.locator("button[data-action=first-run-connect]").click();
        const got = await failureOf(card.locator(`.failure[data-kind="webPage"]`));
        const [title, detail] = kSingle[lang].webPage;
        assert.equal(got.title, title);
        assert.match(got.detail, detail);
        assert.match(got.cause, /Chat Web App/, "the page's title is quoted");
        assert.doesNotMatch(got.cause, /<|DOCTYPE|syntax error|parse/, "not the page, not the parser");
      }
    }));
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  const { server, base } = await startTwoBackEnds({ openaiTurn, anthropicTurn, other: otherAddresses });
  const home = configuredHome("model-errors", base, key);
  const host = startHost(hostProgram, home);
  const frames = [];
  let browser;
  let stopped = false;
  try {
    const opened = await openPage(await host.url, {
      beforeLoad: (p) => p.on("websocket", (ws) => ws.on("framereceived", (f) => frames.push(String(f.payload)))),
    });
    browser = opened.browser;
    const { page, problems } = opened;
    // The files that hold the key by design (the configuration, a secret store), before any turn.
    const byDesign = filesHolding(home, key);
    const seen = new Set();
    const check = () => keyCheck(home, byDesign, seen);
    try {
      await turnFailures(page, "zh-CN", check);
      await page.locator("select[name=language]").selectOption("en");
      await turnFailures(page, "en", check);
      assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), [], "the page reported no errors");
    } catch (err) {
      await reportFailure(page, join(artifacts, "model-errors-failure.png"));
      throw err;
    }

    step("the key is nowhere the host wrote: logs, standard error, session files, the page's events");
    await browser.close();
    browser = undefined;
    await host.stop();
    stopped = true;
    keyCheck(home, byDesign, seen);
    assert.ok(seen.has("log"), "the stream errors were logged, masked");
    assert.ok(seen.has("stream_state"), "a turn's stored state kept its error, masked");
    assert.ok(!host.stderr().includes(key), "the host's standard error");
    assert.ok(frames.some((f) => f.includes("quota exceeded for key")), "the page got the stream errors");
    assert.deepEqual(frames.filter((f) => f.includes(key)), [], "events the page got");
    await singleProviderFailures(base);
    await connectWebPage(base);
    await hostDown(base);
    assert.deepEqual(failures, [], "every scenario passed");
  } finally {
    if (browser) await browser.close();
    if (!stopped) await host.stop();
    await tearDown({ host: { stop: async () => 0, stderr: host.stderr }, servers: [server], home });
  }
  console.log("model errors browser test passed");
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
