// Failures a user meets with a model server, each named for what it is on the Chinese page
// (the default locale), against a loopback server that misbehaves in one way per address:
//   /nolist/v1   has no model list (GET /models answers a 404 HTML page) but answers chats
//   /v1          lists "ghost" and "alpha"; a chat with "ghost" answers 404 model_not_found,
//                a message holding "[cut]" is cut off after part of its answer
// and a host name that does not exist. None of them may read as a wrong address ("not an
// OpenAI-compatible API") or as a server that did not answer, and the cause quotes the
// server's message rather than its whole reply.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { failureOf, openPage, providerHome, reportFailure, scenarios, startHost, step, tearDown } from "./lib.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
const key = `sk-fail-${process.pid}`;
const kMissing = "The model `ghost` does not exist or you do not have access to it.";
const kNotFoundPage = "<!DOCTYPE html><html><head><title>404 Not Found</title></head><body><h1>Not Found</h1><p>The requested URL was not found on this server.</p></body></html>";

async function startServer() {
  const server = createServer(async (req, res) => {
    let body = "";
    for await (const c of req) body += c;
    const url = new URL(req.url, "http://x");
    if (req.method === "GET" && url.pathname === "/nolist/v1/models") {
      res.writeHead(404, { "content-type": "text/html" });
      res.end(kNotFoundPage);
      return;
    }
    if (req.method === "GET" && url.pathname === "/v1/models") {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ object: "list", data: ["ghost", "alpha"].map((id) => ({ id, object: "model", owned_by: "test" })) }));
      return;
    }
    if (req.method !== "POST" || !url.pathname.endsWith("/chat/completions")) {
      res.writeHead(404).end();
      return;
    }
    const request = JSON.parse(body || "{}");
    if (request.model === "ghost") {
      res.writeHead(404, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { message: kMissing, type: "invalid_request_error", param: null, code: "model_not_found" } }));
      return;
    }
    const last = (request.messages ?? []).filter((m) => m.role === "user").at(-1);
    const text = typeof last?.content === "string" ? last.content : JSON.stringify(last?.content ?? "");
    const chunk = (delta, finish = null) => `data: ${JSON.stringify({ id: "c", object: "chat.completion.chunk", created: 1, model: request.model, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
    if (!request.stream) {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ id: "c", object: "chat.completion", created: 1, model: request.model, choices: [{ index: 0, message: { role: "assistant", content: "{}" }, finish_reason: "stop" }] }));
      return;
    }
    res.writeHead(200, { "content-type": "text/event-stream" });
    res.write(chunk({ role: "assistant", content: "" }));
    res.write(chunk({ content: "这是回答的前半段，足够长，应用收到后就会显示出来。" }));
    if (text.includes("[cut]")) {
      // The connection breaks in the middle of the answer.
      setTimeout(() => res.socket.destroy(), 200);
      return;
    }
    res.write(chunk({}, "stop"));
    res.end("data: [DONE]\n\n");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

// A data folder whose only provider is the stand-in, with "ghost" the default model.
function configuredHome(base) {
  return providerHome("failures", [{ name: "mine", baseURL: `${base}/v1`, apiKey: key, models: ["ghost", "alpha"], defaultModel: "ghost" }], "mine/ghost");
}

const { failures, scenario } = scenarios();

const kWrongAddress = /不是 OpenAI 兼容|OpenAI-compatible/;
const kNoAnswer = /没有响应|did not answer/;

// Connect from the first-run card, in a fresh data folder.
async function connectFailures(page, base) {
  const card = page.locator(".first-run");
  await card.waitFor();
  const connect = async (name, url) => {
    await card.locator("input[name=name]").fill(name);
    await card.locator("input[name=baseURL]").fill(url);
    await card.locator("input[name=apiKey]").fill(key);
    await card.locator("button[data-action=first-run-connect]").click();
    return failureOf(card.locator(".failure"));
  };

  await scenario("a server with no model list is pointed to naming its models by hand", async () => {
    const nolist = await connect("nolist", `${base}/nolist/v1`);
    assert.equal(nolist.kind, "noModelList", JSON.stringify(nolist));
    assert.match(nolist.detail, /手动填写/);
    assert.doesNotMatch(`${nolist.title} ${nolist.detail}`, kWrongAddress);
    assert.match(nolist.cause, /404 Not Found/, "the page's title is quoted");
    assert.doesNotMatch(nolist.cause, /<|DOCTYPE|requested URL/, "not the whole page");
  });

  await scenario("a host name that does not exist is said so, not that the server did not answer", async () => {
    const nohost = await connect("nohost", "http://no-such-host.invalid/v1");
    assert.equal(nohost.kind, "unknownHost", JSON.stringify(nohost));
    assert.match(nohost.detail, /no-such-host\.invalid/);
    assert.doesNotMatch(`${nohost.title} ${nohost.detail}`, kNoAnswer);
  });
}

// A session with the stand-in as the only provider.
async function turnFailures(page) {
  const box = page.locator("textarea[name=message]");
  await scenario("a model the server does not have is named so, with the server's message as the cause", async () => {
    await box.fill("你好");
    await box.press("Enter");
    const missing = await failureOf(page.locator(".msg.user .failure"));
    assert.equal(missing.kind, "modelMissing", JSON.stringify(missing));
    assert.match(missing.title, /服务器没有这个模型/);
    assert.doesNotMatch(`${missing.title} ${missing.detail}`, kWrongAddress);
    assert.match(missing.cause, /does not exist/);
    assert.doesNotMatch(missing.cause, /model_not_found|"error"|\{/, "the message, not the whole reply");
  });

  await scenario("an answer cut mid-stream is said in the page's language", async () => {
    await page.locator("select[name=sessionModel]").selectOption("mine/alpha");
    await box.fill("再来一次 [cut]");
    await box.press("Enter");
    // Shown on the running answer, then on the message once the turn has settled.
    const cutNote = page.locator(".msg.live .failure").or(page.locator(".msg.user.failed", { hasText: "[cut]" }).locator(".failure"));
    const cut = await failureOf(cutNote.first());
    assert.equal(cut.kind, "cut", JSON.stringify(cut));
    assert.equal(cut.title, "回答中断了");
    assert.match(cut.detail, /连接断开了/);
    assert.doesNotMatch(cut.detail, /LLM call failed|stream failed/, "the internal line is the cause, not the message");
    assert.match(await page.locator("#chat-status").innerText(), /回答中断了/);
  });
}

async function run(name, home, flow, server) {
  const host = startHost(hostProgram, home);
  let browser;
  try {
    const opened = await openPage(await host.url);
    browser = opened.browser;
    const { page, problems } = opened;
    try {
      await flow(page);
      assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), [], "the page reported no errors");
    } catch (err) {
      await reportFailure(page, join(artifacts, `browser-failures-${name}-failure.png`));
      throw err;
    }
  } finally {
    await tearDown({ browser, host, servers: server ? [server] : [], home });
  }
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  const { server, base } = await startServer();
  try {
    await run("connect", mkdtempSync(join(tmpdir(), "kelvanto-failures-")), (page) => connectFailures(page, base));
    await run("turns", configuredHome(base), turnFailures);
    assert.deepEqual(failures, [], "every scenario passed");
  } finally {
    server.closeAllConnections();
    server.close();
  }
  console.log("failures browser test passed");
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
