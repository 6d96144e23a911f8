// The page in a real browser against the headless host: Debian's chromium, driven headless
// by playwright-core (no browser is ever downloaded). The host runs with a throw-away home
// and a loopback stand-in for an OpenAI-compatible provider. The flows: settings (a key
// stored and never shown, model discovery, the layout saved and restored), bots, sessions,
// the chat history (300 stored messages, inert model HTML, the scroll position), streamed
// turns, the log viewer, and the lists read again after a user switch. Screenshots go to KV_ARTIFACTS and are checked not blank.
// Every wait is on a condition of the page, the host or the provider.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { botsFlow, historyFlow, sessionsFlow } from "./chat-flow.mjs";
import { accessibilityFlow, copyEditFlow, errorsFlow, firstRunFlow, inputFlow, resendFlow, themeLanguageFlow, toolStepFlow } from "./everyday-flow.mjs";
import { startFakeProvider } from "./fake-openai.mjs";
import { openPage, reportFailure, startHost, step, tearDown } from "./lib.mjs";
import { logsFlow, settingsFlow } from "./settings-flow.mjs";
import { streamFlow, warmupFlow } from "./stream-flow.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
const key = `sk-browser-${process.pid}-${Date.now().toString(36)}`;

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), "kelvanto-browser-"));
  const provider = await startFakeProvider(key);
  const host = startHost(hostProgram, home);
  let browser;
  try {
    const url = await host.url;
    step(`host at ${url.replace(/token=.*/, "token=…")}`);
    // The page's bridge socket, to wait for the application's replies.
    const opened = await openPage(url, { viewport: { width: 1280, height: 860 }, beforeLoad: (p) => p.waitForEvent("websocket") });
    browser = opened.browser;
    const { page, context, problems } = opened;

    const ctx = { page, browser, context, socket: await opened.loaded, provider, key, artifacts, home };
    try {
      await firstRunFlow(ctx);
      await settingsFlow(ctx);
      const { botId, card } = await botsFlow(ctx);
      const session = await sessionsFlow({ ...ctx, card });
      assert.equal(session.botId, botId);
      await historyFlow({ ...ctx, ...session });
      await streamFlow({ ...ctx, ...session });
      await resendFlow(ctx);
      await errorsFlow({ ...ctx, ...session });
      await toolStepFlow(ctx);
      await copyEditFlow(ctx);
      await accessibilityFlow(ctx);
      await inputFlow(ctx);
      await themeLanguageFlow(ctx);
      await logsFlow(ctx);
      await warmupFlow(ctx);
    } catch (err) {
      // What the page showed when a step failed.
      await reportFailure(page, join(artifacts, "browser-failure.png"));
      throw err;
    }

    assert.deepEqual(problems, [], "the page reported no errors");
    console.log("browser test passed");
  } finally {
    await tearDown({ browser, host, servers: [provider.server], home });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
