// The Library page in a real browser against the headless host, at 1280×860, 900×700 and a
// phone's 390×844 and 414×896, on the Chinese and the English page: a paper that replaced a copy
// with a reference manager's long file name shows that copy's name, readable, beside its Restore
// inside its row, no control over another; a mouse click at Restore's centre brings the copy
// back with the focus on the restored paper, and leaves the paper unlocked; an upload with a
// long name has its name wrapped inside its task card, and an upload kept out by a locked paper
// gives its reason in the page's language; Library settings keep the vector database's path
// inside its card down to 360 px. Screenshots go to KV_ARTIFACTS and are checked not
// blank.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openPage, reportFailure, resizeTo, shoot, startHost, step, tearDown, until } from "./lib.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");

const callHost = (page, method, ...args) => page.evaluate(([m, a]) => window.kelvanto.call(m, ...a), [method, args]);
const words = (stem, n) => Array.from({ length: n }, (_, i) => `${stem}${100 + i}`).join(" ");
const cjk = /[\u3400-\u9fff]/;

// Names as a reference manager writes them, and one far past any row's width.
const kNames = {
  en: "Smith et al. - 2025 - Root growth of alpine sedges under experimental warming and snow removal across three elevations.pdf",
  "zh-CN": "张伟 等 - 2025 - 高寒莎草根系生长对实验增温与积雪去除的响应：青藏高原三个海拔梯度的野外观测与模型分析.pdf",
  long: `${"Root-growth-of-alpine-sedges-".repeat(12)}final.pdf`,
};

// One page of PDF bytes; `line` makes each file's hash its own.
function pdfBase64(line) {
  return Buffer.from(`%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n% ${line}\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n`, "latin1").toString("base64");
}

// The Library screen opened anew (it reads its lists when it opens), then the window at `size`.
// The screens' buttons are reached at the wide size: a narrow window folds them into a menu.
async function reopenLibrary(page, size) {
  await resizeTo(page, { width: 1280, height: 860 });
  await page.locator('button[data-screen="settings"]').click();
  await page.locator('button[data-screen="literature"]').click();
  await page.locator("button[data-tab=papers]").click();
  await resizeTo(page, size);
}

// Whether the element lies wholly inside the box.
const inside = (el, box) => el.x >= box.x - 0.5 && el.y >= box.y - 0.5 && el.x + el.width <= box.x + box.width + 0.5 && el.y + el.height <= box.y + box.height + 0.5;

async function restoreFlow(page, lang, size, round) {
  for (const [which, name] of [
    [lang, kNames[lang]],
    ["long", kNames.long],
  ]) {
    const tag = `${lang}-${size.width}-${which}-${round}`;
    step(`${tag}: Restore of a copy named ${name.length} characters is in its row and takes a mouse click`);
    const doi = `10.5555/layout.${tag}`;
    const part = await callHost(page, "UpsertLiteraturePaper", { title: `Sedge roots ${tag}`, doi, fileName: name, contentText: words(`s${round}x`, 60) });
    const whole = await callHost(page, "UpsertLiteraturePaper", { title: `Sedge roots ${tag}`, doi, fileName: `whole-${tag}.pdf`, contentText: words(`s${round}x`, 300) });
    assert.deepEqual(whole.metadata.deduplicatedPaperIds, [part.id]);
    await reopenLibrary(page, size);
    const row = page.locator(`.lit-paper[data-paper="${whole.id}"]`);
    await row.waitFor();
    await row.scrollIntoViewIfNeeded();
    const button = row.locator(`[data-replaced="${part.id}"] button[data-action=restore]`);
    const [rowBox, buttonBox, listBox] = [await row.boundingBox(), await button.boundingBox(), await page.locator(".lit-list").boundingBox()];
    assert.ok(buttonBox && buttonBox.width > 10 && buttonBox.height > 10, `${tag}: Restore has a size`);
    assert.ok(inside(buttonBox, rowBox), `${tag}: Restore lies inside its row ${JSON.stringify({ buttonBox, rowBox })}`);
    assert.ok(inside(buttonBox, listBox), `${tag}: Restore lies inside the list`);
    assert.equal(await button.innerText(), lang === "en" ? "Restore" : "恢复");
    // Nothing covers it: the point under the button's centre is the button.
    const [x, y] = [buttonBox.x + buttonBox.width / 2, buttonBox.y + buttonBox.height / 2];
    assert.ok(await page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest("button[data-action=restore]") !== null, [x, y]), `${tag}: the button is what the pointer meets`);
    // The name wraps rather than running under the button or out of the row.
    const nameBox = await row.locator(`[data-replaced="${part.id}"] .lit-replaced-name`).boundingBox();
    assert.ok(nameBox.x + nameBox.width <= buttonBox.x + 0.5, `${tag}: the name ends before the button`);
    // It is readable: as wide as a few words at least, inside the row, and what the pointer
    // meets there is the name, not another control laid over it.
    assert.ok(nameBox.width >= 100 && nameBox.height >= 10, `${tag}: the name is laid out ${nameBox.width}×${nameBox.height}`);
    assert.ok(inside(nameBox, rowBox), `${tag}: the name lies inside its row`);
    assert.ok(await page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest(".lit-replaced-name") !== null, [nameBox.x + nameBox.width / 2, nameBox.y + nameBox.height / 2]), `${tag}: the name is what the pointer meets`);
    // The row's own controls lie inside it and apart from Restore.
    for (const control of await row.locator(".lit-paper-actions label, .lit-paper-actions button").all()) {
      const box = await control.boundingBox();
      assert.ok(inside(box, rowBox), `${tag}: ${await control.innerText()} lies inside the row`);
      const apart = box.x + box.width <= buttonBox.x || buttonBox.x + buttonBox.width <= box.x || box.y + box.height <= buttonBox.y || buttonBox.y + buttonBox.height <= box.y;
      assert.ok(apart, `${tag}: ${await control.innerText()} lies apart from Restore ${JSON.stringify({ box, buttonBox })}`);
    }
    await shoot(page, artifacts, `library-layout-${tag}.png`);
    await page.mouse.click(x, y);
    await until(page, `${tag}: the copy is listed again`, (id) => document.querySelector(`.lit-paper[data-paper="${id}"]`) !== null, part.id);
    await until(page, `${tag}: the focus is on the restored paper`, (id) => document.activeElement?.closest(".lit-paper")?.dataset.paper === id, part.id);
    const listed = await callHost(page, "ListLiteraturePapers", "local", 200);
    assert.ok(listed.some((p) => p.id === part.id), `${tag}: the host lists the restored copy`);
    assert.deepEqual(
      listed.filter((p) => p.id === part.id || p.id === whole.id).map((p) => p.locked),
      [false, false],
      `${tag}: the click locked nothing`,
    );
  }
}

async function tasksFlow(page, lang, size, round) {
  const tag = `${lang}-${size.width}-${round}`;
  step(`${tag}: a long upload name wraps in its card; the kept-out reason is in the page's language`);
  const bytes = pdfBase64(`kept ${tag}`);
  await callHost(page, "UpsertLiteraturePaper", { title: `Locked ${tag}`, fileName: `locked-${tag}.pdf`, fileBytesBase64: bytes, locked: true });
  const [task] = await callHost(page, "UploadLiteraturePDFs", [{ fileName: `${kNames.long.replace(/\.pdf$/, "")}-${tag}.pdf`, fileBytesBase64: bytes }]);
  assert.equal(task.status, "skipped");
  await reopenLibrary(page, size);
  const card = page.locator(`li[data-task="${task.id}"]`);
  await card.waitFor();
  await card.scrollIntoViewIfNeeded();
  const [cardBox, nameBox] = [await card.boundingBox(), await card.locator(".lit-task-name").boundingBox()];
  assert.ok(inside(nameBox, cardBox), `${tag}: the name stays in its card ${JSON.stringify({ nameBox, cardBox })}`);
  assert.ok(nameBox.height > 30, `${tag}: the long name wraps onto more lines`);
  const removeBox = await card.locator("button[data-action=delete-task]").boundingBox();
  assert.ok(inside(removeBox, cardBox), `${tag}: the card's button stays in it`);
  const reason = await card.locator("[data-testid=task-error]").innerText();
  if (lang === "en") {
    assert.ok(!cjk.test(reason), `${tag}: the reason is English: ${reason}`);
    assert.match(reason, /locked/);
  } else {
    assert.match(reason, /已锁定/);
  }
}

// Library settings: the vector database's path (in a fresh home, a folder named by the user's
// 36-character id) breaks inside its card, clear of the field beside or below it.
async function settingsFlow(page, lang, size) {
  const tag = `${lang}-${size.width}`;
  step(`${tag}: Library settings keep the database path inside its card`);
  await reopenLibrary(page, size);
  const wide = size.width >= 1000;
  if (!wide) await resizeTo(page, { width: 1280, height: 860 });
  await page.locator("button[data-tab=settings]").click();
  if (!wide) await resizeTo(page, size);
  const card = page.locator(".lit-settings fieldset.card").first();
  const [path, next] = [card.locator(".lit-readonly").nth(0), card.locator(".lit-readonly").nth(1)];
  await path.waitFor();
  const value = path.locator(".mono");
  assert.ok((await value.innerText()).length > 36, `${tag}: the path is shown`);
  await card.scrollIntoViewIfNeeded();
  const [cardBox, valueBox, nextBox] = [await card.boundingBox(), await value.boundingBox(), await next.boundingBox()];
  assert.ok(inside(valueBox, cardBox), `${tag}: the path stays in its card ${JSON.stringify({ valueBox, cardBox })}`);
  const apart = valueBox.x + valueBox.width <= nextBox.x + 0.5 || valueBox.y + valueBox.height <= nextBox.y + 0.5;
  assert.ok(apart, `${tag}: the path runs into the next field ${JSON.stringify({ valueBox, nextBox })}`);
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, `${tag}: nothing scrolls sideways`);
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), "kelvanto-library-layout-"));
  const host = startHost(hostProgram, home);
  let browser;
  try {
    const url = await host.url;
    const opened = await openPage(url, { viewport: { width: 1280, height: 860 }, colorScheme: "light" });
    browser = opened.browser;
    const { page, problems } = opened;
    try {
      let round = 0;
      for (const lang of ["zh-CN", "en"]) {
        await page.locator("select[name=language]").selectOption(lang);
        for (const size of [
          { width: 1280, height: 860 },
          { width: 900, height: 700 },
          { width: 414, height: 896 },
          { width: 390, height: 844 },
        ]) {
          round += 1;
          await restoreFlow(page, lang, size, round);
          await tasksFlow(page, lang, size, round);
          await settingsFlow(page, lang, size);
        }
        await settingsFlow(page, lang, { width: 360, height: 740 });
      }
      await page.locator("select[name=language]").selectOption("");
    } catch (err) {
      await reportFailure(page, join(artifacts, "library-layout-failure.png"));
      console.error(`page problems: ${JSON.stringify(problems)}`);
      throw err;
    }
    assert.deepEqual(problems, [], "the page reported no errors");
  } finally {
    await tearDown({ browser, host, home });
  }
  console.log("library layout browser test passed");
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
