// Forms at a small phone's 360×640, on the English and the Chinese page, against the headless
// host: the three fields of Library Search (search your papers, search online, fetch by id)
// and every box of the bot editor ("Messaging channels" with its channels opened, the MCP
// policies) lie inside the window and inside their card, and nothing scrolls sideways; at a
// desktop's width the same fields keep their label beside them.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openPage, reportFailure, resizeTo, scenarios, shoot, startHost, step, tearDown, until } from "./lib.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
const kPhone = { width: 360, height: 640 };
const kDesktop = { width: 1280, height: 860 };

// The elements under `container` (its shown descendants matching `parts`) that run past the
// window's right edge or out of `container`, and how far the page scrolls sideways.
function outside(page, container, parts) {
  return page.evaluate(
    ([c, p]) => {
      const box = document.querySelector(c).getBoundingClientRect();
      const out = [];
      for (const el of document.querySelector(c).querySelectorAll(p)) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        const name = `${el.tagName.toLowerCase()}${el.getAttribute("name") ? `[name=${el.getAttribute("name")}]` : el.className ? `.${el.className}` : ""}`;
        if (r.right > window.innerWidth + 0.5 || r.left < -0.5) out.push(`${name} at x=${Math.round(r.left)}–${Math.round(r.right)} of the window's ${window.innerWidth}`);
        else if (r.left < box.left - 0.5 || r.right > box.right + 0.5) out.push(`${name} at x=${Math.round(r.left)}–${Math.round(r.right)} leaves ${c} at ${Math.round(box.left)}–${Math.round(box.right)}`);
      }
      return { out, sideways: document.scrollingElement.scrollWidth - document.scrollingElement.clientWidth };
    },
    [container, parts],
  );
}

const { failures, scenario } = scenarios();

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), "kelvanto-narrow-"));
  const host = startHost(hostProgram, home);
  let browser;
  try {
    const opened = await openPage(await host.url, { viewport: kDesktop });
    browser = opened.browser;
    const { page, problems } = opened;
    try {
      const bot = (await page.evaluate(() => window.kelvanto.call("CreateBot", { name: "Fields", desc: "", type: "bot", agentType: "assistant" }))).id;
      for (const lang of ["en", "zh-CN"]) {
        await resizeTo(page, kDesktop);
        await page.locator("select[name=language]").selectOption(lang);

        await scenario(`${lang}: Library Search's three fields lie inside the window at 360 px, and beside their labels on a desktop`, async () => {
          await resizeTo(page, kDesktop);
          // The screens' buttons are reached at the wide size: a narrow window folds them into a menu.
          await page.locator('button[data-screen="settings"]').click();
          await page.locator('button[data-screen="literature"]').click();
          await page.locator("button[data-tab=search]").click();
          const fields = page.locator(".lit-search form.row input");
          await until(page, "the three search fields", () => document.querySelectorAll(".lit-search form.row input").length === 3);
          // A desktop: each field on its label's line.
          for (const field of await fields.all()) {
            const [f, l] = [await field.boundingBox(), await field.locator("xpath=..").boundingBox()];
            assert.ok(f.height * 1.6 > l.height, `${lang}: a field beside its label at 1280 px ${JSON.stringify({ f, l })}`);
          }
          await resizeTo(page, kPhone);
          const found = await outside(page, ".lit-search", "form.row, form.row *");
          assert.deepEqual(found.out, [], `${lang}: Library Search at 360 px`);
          assert.equal(found.sideways, 0, `${lang}: the page scrolls sideways`);
          await shoot(page, artifacts, `narrow-search-${lang}.png`);
        });

        await scenario(`${lang}: the bot editor's boxes, Messaging channels opened, lie inside their card at 360 px`, async () => {
          await resizeTo(page, kDesktop);
          await page.locator('button[data-screen="settings"]').click();
          await page.locator('button[data-screen="bots"]').click();
          await page.locator(`[data-bot="${bot}"] button`).nth(1).click();
          const channels = page.locator(".bot-editor .bot-channels");
          await channels.locator("details.channel").first().waitFor();
          for (const d of await channels.locator("details.channel").all()) if (!(await d.evaluate((e) => e.open))) await d.locator("summary").click();
          await resizeTo(page, kPhone);
          const found = await outside(page, ".bot-editor", "*");
          assert.deepEqual(found.out, [], `${lang}: the bot editor at 360 px`);
          assert.equal(found.sideways, 0, `${lang}: the page scrolls sideways`);
          await channels.scrollIntoViewIfNeeded();
          await shoot(page, artifacts, `narrow-bot-channels-${lang}.png`);
          await resizeTo(page, kDesktop);
          await page.locator(".bot-editor").press("Escape");
        });
      }
      await page.locator("select[name=language]").selectOption("");
      assert.deepEqual(problems, [], "the page reported no errors");
    } catch (err) {
      await reportFailure(page, join(artifacts, "narrow-failure.png"));
      throw err;
    }
  } finally {
    await tearDown({ browser, host, home });
  }
  if (failures.length) {
    console.error(`${failures.length} failed:\n${failures.join("\n")}`);
    process.exit(1);
  }
  console.log("narrow browser test passed");
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
