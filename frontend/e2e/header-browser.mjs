// The page's bar at a phone's width and on a desktop, on the Chinese and the English page, in
// the light and the dark theme, against the headless host with a model set up: the page never
// scrolls sideways, every control of the bar lies inside the window and inside the bar (its
// colours behind it), and axe-core finds no text of the bar below its contrast (the model's
// name included). The Theme select is then used with the mouse.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { openPage, providerHome, reportFailure, resizeTo, shoot, startHost, step, tearDown, until } from "./lib.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
// A provider and model name as long as real ones get; the host need not reach it.
const kModel = "openrouter-mirror/qwen2.5-coder-32b-instruct-long-context";

const kSizes = [
  { width: 390, height: 844 },
  { width: 414, height: 896 },
  { width: 1280, height: 860 },
];

// Where the bar's parts lie against the window and the bar, and how far the page scrolls
// sideways.
async function barLayout(page) {
  return page.evaluate(() => {
    const bar = document.querySelector("header.bar").getBoundingClientRect();
    const outside = [];
    for (const el of document.querySelectorAll("header.bar > *")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      const name = el.id || el.className || el.tagName;
      if (r.left < -0.5 || r.right > window.innerWidth + 0.5) outside.push(`${name} at x=${Math.round(r.left)}–${Math.round(r.right)} of ${window.innerWidth}`);
      if (r.left < bar.left - 0.5 || r.right > bar.right + 0.5 || r.top < bar.top - 0.5 || r.bottom > bar.bottom + 0.5) outside.push(`${name} leaves the bar`);
    }
    const root = document.scrollingElement;
    return { outside, sideways: root.scrollWidth - root.clientWidth };
  });
}

async function barContrast(page) {
  if (!(await page.evaluate(() => typeof window.axe !== "undefined"))) await page.evaluate(readFileSync(join(process.cwd(), "node_modules/axe-core/axe.min.js"), "utf8"));
  const found = await page.evaluate(async () => (await window.axe.run({ include: [["header.bar"]] }, { resultTypes: ["violations"], runOnly: { type: "rule", values: ["color-contrast"] } })).violations);
  return found.flatMap((v) => v.nodes.map((n) => `${n.target.join(" ")}: ${n.any.map((a) => a.message).join("; ")}`));
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  const home = providerHome("header", [{ name: "openrouter-mirror", baseURL: "http://127.0.0.1:9/v1", apiKey: "sk-header-test", models: [kModel.split("/")[1]] }], kModel);
  const host = startHost(hostProgram, home);
  let browser;
  try {
    const opened = await openPage(await host.url, { viewport: kSizes[0], colorScheme: "light" });
    browser = opened.browser;
    const { page, problems } = opened;
    try {
      await until(page, "the model's name is shown", (want) => document.querySelector("#default-model")?.textContent === want, kModel);
      for (const lang of ["zh-CN", "en"]) {
        await page.locator("select[name=language]").selectOption(lang);
        for (const scheme of ["light", "dark"]) {
          await page.emulateMedia({ colorScheme: scheme });
          for (const size of kSizes) {
            const tag = `${lang}-${scheme}-${size.width}`;
            step(`${tag}: the bar stays inside the window, nothing scrolls sideways, its text keeps its contrast`);
            await resizeTo(page, size);
            const layout = await barLayout(page);
            assert.deepEqual(layout.outside, [], `${tag}: the bar's parts`);
            assert.equal(layout.sideways, 0, `${tag}: the page scrolls sideways`);
            assert.deepEqual(await barContrast(page), [], `${tag}: contrast`);
            if (size.width < 1000) await shoot(page, artifacts, `header-${tag}.png`);
          }
        }
        // The Theme select, clicked where it is, chooses the theme (it lay off the window).
        step(`${lang}: the Theme select at 390 px is reached with the mouse and chooses the dark theme`);
        await resizeTo(page, kSizes[0]);
        await page.emulateMedia({ colorScheme: "light" });
        const select = page.locator("select[name=theme]");
        const box = await select.boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= kSizes[0].width, `${lang}: the Theme select lies in the window: ${JSON.stringify(box)}`);
        assert.ok(await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest("select[name=theme]") !== null, [box.x + box.width / 2, box.y + box.height / 2]), `${lang}: the pointer meets the Theme select`);
        await select.selectOption("dark");
        await until(page, "the dark theme is on", () => document.documentElement.dataset.theme === "dark");
        assert.equal((await barLayout(page)).sideways, 0);
        assert.deepEqual(await barContrast(page), [], `${lang}: contrast in the chosen dark theme`);
        await select.selectOption("system");
      }
      await page.locator("select[name=language]").selectOption("");
    } catch (err) {
      await reportFailure(page, join(artifacts, "header-failure.png"));
      console.error(`page problems: ${JSON.stringify(problems)}`);
      throw err;
    }
  } finally {
    await tearDown({ browser, host, home });
  }
  console.log("header browser test passed");
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
