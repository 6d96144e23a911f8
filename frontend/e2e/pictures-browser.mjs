// A conversation of photos through the real host: photos too large to come with the page of
// messages come as a mark, and each one opens from its message all the same, with the
// picture it was sent with; a small photo opens from what the page holds.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { folderNamed, noisePNG, openPage, providerHome, reportFailure, scenarios, startHost, tearDown, until, waitReady } from "./lib.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");

// Scrolls the message list up until the message is in the document (the list keeps only the
// messages near the view there), and brings it into view.
async function showMessage(page, id) {
  for (let i = 0; i < 50; i++) {
    const found = await page.evaluate((want) => {
      const el = document.querySelector(`article.msg[data-id="${want}"]`);
      if (el) {
        el.scrollIntoView({ block: "center" });
        return true;
      }
      const list = document.querySelector(".message-list");
      list.scrollTop = Math.max(0, list.scrollTop - list.clientHeight / 2);
      return false;
    }, id);
    if (found) return;
    await page.waitForTimeout(100);
  }
  throw new Error(`message ${id} is never shown`);
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  const home = providerHome("pictures", [{ name: "mine", baseURL: "http://127.0.0.1:9/v1", models: ["alpha"] }], "mine/alpha");
  const host = startHost(hostProgram, home);
  let browser;
  let page;
  const { failures, scenario } = scenarios();
  try {
    const opened = await openPage(await host.url);
    browser = opened.browser;
    page = opened.page;
    const made = await page.evaluate(() => window.kelvanto.call("CreateBot", { name: "Photos", desc: "", type: "bot", agentType: "assistant" }));
    const bot = typeof made === "string" ? made : made.id;
    const session = (await page.evaluate((b) => window.kelvanto.call("CreateChatSession", { bot_id: b }), bot)).id;

    // Four turns with one 3 MB photo each (twice what the page carries) and one with a small
    // photo; each photo a width of its own, to tell them apart.
    const widths = [1001, 1002, 1003, 1004, 40];
    const records = [];
    widths.forEach((w, i) => {
      const height = w > 100 ? 1000 : 30;
      records.push({ id: `u${i}`, user_id: "tester", bot_id: bot, role: "user", content: `照片${i}`, parts: [{ type: "image_base64", base64: noisePNG(w, height, i + 7), mediaType: "image/png", name: `photo-${w}.png` }], timestamp: 1_700_000_000_000 + 2 * i });
      records.push({ id: `a${i}`, user_id: "tester", bot_id: bot, role: "assistant", content: `看到了${i}`, timestamp: 1_700_000_000_001 + 2 * i });
    });
    const dir = folderNamed(home, session);
    assert.ok(dir, `the folder of session ${session}`);
    writeFileSync(join(dir, "messages.json"), JSON.stringify(records, null, 2));

    await page.reload();
    await waitReady(page);
    await page.locator("select[name=bot]").selectOption(bot);
    await page.locator(`li[data-session="${session}"] button.session-open`).click();
    await page.locator('article.msg[data-id="a4"]').waitFor();

    await scenario("the page of messages leaves the large photos out and keeps the small one", async () => {
      const recent = await page.evaluate(([b, s]) => window.kelvanto.call("LoadRecentChatMessages", b, s, 50), [bot, session]);
      assert.equal(recent.length, records.length);
      const out = recent.filter((m) => m.parts?.[0]?.meta?.leftOut > 0).map((m) => m.id);
      assert.ok(out.length >= 2, `photos left out: ${out}`);
      assert.ok(!out.includes("u4"), "the small photo came with the page");
    });

    for (const [i, w] of widths.entries()) {
      await scenario(`the photo ${w} px wide opens from its message`, async () => {
        await showMessage(page, `u${i}`);
        const chip = page.locator(`article.msg[data-id="u${i}"] button[data-action=open-picture]`);
        await chip.click();
        const dialog = page.locator("dialog.picture[open]");
        await dialog.waitFor();
        await until(page, `the picture ${w} px wide is drawn`, (want) => {
          const img = document.querySelector("dialog.picture[open] img");
          return !!img && img.complete && img.naturalWidth === want;
        }, w);
        if (i === 0) await page.screenshot({ path: join(artifacts, "picture-opened.png") });
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
      });
    }
    assert.deepEqual(opened.problems, [], "the page reported no errors");
  } catch (err) {
    failures.push(err.message.split("\n")[0]);
  } finally {
    if (failures.length && page) await reportFailure(page, join(artifacts, "pictures-failure.png"));
    await tearDown({ browser, host, home });
  }
  if (failures.length) {
    console.error(`${failures.length} failed:\n${failures.join("\n")}`);
    process.exit(1);
  }
  console.log("pictures: all passed");
}

await main();
