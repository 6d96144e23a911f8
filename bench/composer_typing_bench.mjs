// Typing into a long draft, in Debian's chromium against a fresh headless host: the message
// field is filled with a draft of each size at once, then keys are typed at its end one by
// one, as a keyboard sends them; printed is the time one key takes until the page has handled
// it (the median and the slowest of the keys), and how long after the last key the draft is
// in the page's storage. "handler" is the page's own work for one key, timed in the page from
// the key's input event to the end of its handlers (where a store at every change shows);
// "frame" is the time from the key to the next frame drawn after it (where the page's work
// between keys, such as storing the draft, shows too).
// The same keys typed into a bare text field of the same size, in the same browser, give the
// browser's own share.
//
//   node bench/composer_typing_bench.mjs [KB ...] [--keys N]     (default 0 200 1000, 40 keys)
//
//   KV_HOST_PROGRAM  the kelvanto-host binary (default build/release/kelvanto-host)
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
// It uses the browser tests' helpers (frontend/e2e/lib.mjs): run `npm ci` in frontend/ first.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { openPage, startHost, tearDown, until } from "../frontend/e2e/lib.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const args = process.argv.slice(2);
const keysAt = args.indexOf("--keys");
const keys = keysAt >= 0 ? Number(args.splice(keysAt, 2)[1]) : 40;
const sizes = args.length ? args.map(Number) : [0, 200, 1000];
const program = process.env.KV_HOST_PROGRAM ?? join(root, "build/release/kelvanto-host");

// Lines of ordinary prose, `n` characters in all.
const kLine = "The quarterly notes, the open questions and the figures to check before Friday.\n";
const draftOf = (n) => kLine.repeat(Math.ceil(n / kLine.length)).slice(0, n);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Fills the field with `n` characters as a paste would (one change), the caret at its end,
// and types `keys` keys; the time of each.
async function typeInto(page, box, n) {
  await box.evaluate((el, text) => {
    el.value = text;
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.focus();
    el.setSelectionRange(text.length, text.length);
  }, draftOf(n));
  await page.evaluate(() => {
    if (window.__kvHandler) return;
    window.__kvHandler = [];
    window.__kvFrame = [];
    let start = 0;
    window.addEventListener("input", () => (start = performance.now()), true);
    window.addEventListener("input", () => window.__kvHandler.push(performance.now() - start));
    // A frame is drawn after the animation frame's callbacks: the task posted from them runs
    // once it is.
    window.addEventListener("keydown", (e) => {
      requestAnimationFrame(() => {
        const after = new MessageChannel();
        after.port1.onmessage = () => window.__kvFrame.push(performance.now() - e.timeStamp);
        after.port2.postMessage(0);
      });
    }, true);
  });
  await page.evaluate(() => (window.__kvHandler.length = window.__kvFrame.length = 0));
  const times = [];
  for (let i = 0; i < keys; i++) {
    const t0 = performance.now();
    await page.keyboard.press("a");
    times.push(performance.now() - t0);
    await page.waitForFunction((n) => window.__kvFrame.length > n, i);
  }
  return { times, handler: await page.evaluate(() => [...window.__kvHandler]), frame: await page.evaluate(() => [...window.__kvFrame]) };
}

const row = (label, kb, { times, handler, frame }, stored) =>
  console.log(
    `${label.padEnd(10)} ${String(kb).padStart(8)}   ${median(times).toFixed(1).padStart(13)}   ${Math.max(...times).toFixed(1).padStart(14)}   ${median(handler).toFixed(2).padStart(10)}   ${median(frame).toFixed(1).padStart(12)}   ${stored.padStart(15)}`,
  );

async function main() {
  const home = mkdtempSync(join(tmpdir(), "kelvanto-typing-bench-"));
  const host = startHost(program, home);
  let browser;
  try {
    const opened = await openPage(await host.url, { viewport: { width: 1280, height: 860 } });
    browser = opened.browser;
    const { page } = opened;
    const field = page.locator("textarea[name=message]");
    await until(page, "the message field takes text", () => !document.querySelector("textarea[name=message]")?.disabled);
    console.log("field      draft KB   median ms/key   slowest ms/key   handler ms   frame ms/key   stored after ms");
    for (const kb of sizes) {
      const typed = await typeInto(page, field, kb * 1024);
      const t0 = performance.now();
      await until(page, "the draft is stored", (n) => Object.keys(localStorage).some((k) => k.startsWith("kelvanto.draft:") && localStorage.getItem(k).length === n), kb * 1024 + keys);
      row("message", kb, typed, (performance.now() - t0).toFixed(0));
    }
    // The browser's own share: a bare field in a page of its own, the chat's page closed.
    await page.close();
    const bare = await opened.context.newPage();
    await bare.setContent('<textarea rows="3" style="width: 800px"></textarea>');
    for (const kb of sizes) row("bare", kb, await typeInto(bare, bare.locator("textarea"), kb * 1024), "-");
  } finally {
    await tearDown({ browser, host, home });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
