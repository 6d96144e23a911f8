// The chat as a person uses it every day: a message sent again keeps the conversation whole;
// a refused key and a dead server read as plain failures that stay after a reload, with the
// settings one step away.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { kCodeText } from "./fake-openai.mjs";
import { resizeTo, shoot, step, waitReady } from "./lib.mjs";

const live = ".msg.live";

async function send(page, text) {
  const box = page.locator("textarea[name=message]");
  await box.focus();
  await box.fill(text);
  await page.keyboard.press("Enter");
}

async function answered(page, question) {
  await page.locator(".msg.user", { hasText: question }).waitFor();
  await page.locator(live).waitFor({ state: "detached" });
}

// Waits until the list ends with user messages `questions`, each followed by one answer
// (the list keeps only the messages near the view in the document, so only its end is read).
async function endsWith(page, questions) {
  await page.locator(live).waitFor({ state: "detached" });
  await page.waitForFunction((qs) => {
    const msgs = [...document.querySelectorAll(".message-list .msg")].slice(-qs.length * 2);
    return msgs.length === qs.length * 2 && qs.every((q, i) => {
      const [u, a] = [msgs[2 * i], msgs[2 * i + 1]];
      return u.classList.contains("user") && u.querySelector(".pre")?.textContent === q && a.classList.contains("assistant") && !a.classList.contains("live");
    });
  }, questions);
}

export async function resendFlow({ page }) {
  step("send again and regenerate keep the re-sent message shown, one answer after it");
  await send(page, "问候一");
  await answered(page, "问候一");
  await send(page, "问候二");
  await endsWith(page, ["问候一", "问候二"]);
  const again = page.locator(".msg.user", { hasText: "问候二" }).last();
  await again.getByRole("button", { name: "重新发送" }).click();
  await page.locator("dialog.confirm[open] button[data-action=confirm]").click();
  await endsWith(page, ["问候一", "问候二"]);
  assert.equal(await page.locator(".msg.user", { hasText: "问候二" }).count(), 1);
  // Regenerate on the answer does the same from its question.
  await page.locator(".message-list .msg.assistant").last().getByRole("button", { name: "重新生成" }).click();
  await page.locator("dialog.confirm[open] button[data-action=confirm]").click();
  await endsWith(page, ["问候一", "问候二"]);
  assert.equal(await page.locator(".msg.user", { hasText: "问候二" }).count(), 1);
}

async function addProvider(page, name, url, key, model) {
  await page.getByRole("button", { name: "添加服务商" }).click();
  const card = page.locator("fieldset.provider").last();
  await card.locator("input[name=name]").fill(name);
  await card.locator("input[name=baseURL]").fill(url);
  await card.locator("input[name=apiKey]").fill(key);
  await card.locator("textarea[name=models]").fill(model);
  return card;
}

async function useModel(page, model, botId, sessionId) {
  await page.locator("select[name=sessionModel]").selectOption(model);
  await page.waitForFunction(
    async ({ b, s, m }) => (await window.kelvanto.call("ListChatSessions", b)).find((x) => x.id === s)?.model === m,
    { b: botId, s: sessionId, m: model },
  );
}

// The default model: a turn falls back to it, so each failure below is the only provider tried.
async function setPrimary(page, model) {
  await page.locator('button[data-screen="settings"]').click();
  await page.locator("select[name=primary]").selectOption(model);
  await page.getByRole("button", { name: "保存设置" }).click();
  await page.locator("#settings-status", { hasText: "已保存" }).waitFor();
  await page.locator('button[data-screen="chat"]').click();
}

export async function errorsFlow({ page, provider, artifacts, botId, sessionId }) {
  step("a key the provider refuses: the test says so in plain words and the save does not hide it");
  await page.locator('button[data-screen="settings"]').click();
  await page.locator("#settings-title").waitFor();
  const refusing = await addProvider(page, "refusing", provider.url, "sk-wrong-key", "wrong-model");
  await refusing.locator("button[data-action=discover]").click();
  const keyNote = refusing.locator(".failure[data-kind=key]");
  await keyNote.waitFor();
  assert.match(await keyNote.innerText(), /服务商拒绝了这个密钥[^]*密钥被服务商拒绝（401）/);
  await addProvider(page, "dead", "http://127.0.0.1:9/v1", "sk-dead", "dead-model");
  await page.locator("select[name=primary]").selectOption("refusing/wrong-model");
  await page.getByRole("button", { name: "保存设置" }).click();
  await page.locator("#settings-status.error", { hasText: "refusing" }).waitFor();

  step("a turn with the refused key fails in plain words, and Open settings leads there");
  await page.locator('button[data-screen="chat"]').click();
  await useModel(page, "refusing/wrong-model", botId, sessionId);
  await send(page, "用错的密钥");
  const failedKey = page.locator(".msg.user.failed", { hasText: "用错的密钥" }).locator(".failure[data-kind=key]");
  await failedKey.waitFor();
  await failedKey.locator("button[data-action=open-settings]").click();
  await page.locator("#settings-title").waitFor();
  await page.locator('button[data-screen="chat"]').click();

  step("a dead server: Retry sends the message again and says the server did not answer");
  await setPrimary(page, "dead/dead-model");
  await useModel(page, "dead/dead-model", botId, sessionId);
  await page.locator(".msg.user.failed", { hasText: "用错的密钥" }).locator("button[data-action=retry]").click();
  const failedDead = page.locator(".msg.user.failed", { hasText: "用错的密钥" }).locator(".failure[data-kind=unreachable]");
  await failedDead.waitFor();
  assert.match(await failedDead.innerText(), /http:\/\/127\.0\.0\.1:9 的服务器没有响应/);
  assert.equal(await page.locator(".msg.user", { hasText: "用错的密钥" }).count(), 1, "a retry replaces the failed message");

  step("after a reload the failed message is still marked, with its cause");
  await page.reload();
  await waitReady(page);
  await page.locator(".msg.user.failed", { hasText: "用错的密钥" }).locator(".failure[data-kind=unreachable]").waitFor();
  await shoot(page, artifacts, "browser-error.png");
  await setPrimary(page, "fake/first-model");

  step("the chosen model refuses and the default answers: the answer says so, and why");
  await useModel(page, "refusing/wrong-model", botId, sessionId);
  await send(page, "换个模型回答");
  await answered(page, "换个模型回答");
  const fellBack = page.locator(".message-list .msg.assistant").last().locator(".answer-note[data-note=fallback]");
  await fellBack.waitFor();
  assert.match(await fellBack.innerText(), /由 fake\/first-model 回答，而不是所选模型 refusing\/wrong-model[^]*所选模型失败：服务商拒绝了这个密钥[^]*401/);
  await useModel(page, "fake/first-model", botId, sessionId);

  step("a turn waiting on a silent server shows how long it has waited");
  await send(page, "[quiet:silent] 等一等");
  // The count moves on while nothing arrives.
  await page.waitForFunction(() => /^[1-9]\d* 秒$/.test(document.querySelector(".msg.live [data-elapsed]")?.textContent ?? ""));
  provider.release("silent");
  await answered(page, "[quiet:silent] 等一等");
  await page.locator(".msg.assistant", { hasText: "安静之后：silent 完成。" }).waitFor();
  assert.equal(await page.locator(".message-list .msg.assistant").last().locator(".answer-note").count(), 0, "the chosen model answered");
  // A default model that can answer is named in the header; the first-run note is gone.
  assert.equal(await page.locator("strong#default-model").innerText(), "fake/first-model");
  assert.equal(await page.locator(".first-run").count(), 0);
}

export async function toolStepFlow({ page, artifacts }) {
  step("a command step reads as a terminal: the command, stdout folded, stderr, the exit code");
  await send(page, "跑个命令 [run]");
  await page.locator(".msg.assistant:not(.live)", { hasText: "命令已运行" }).waitFor();
  const run = page.locator(".msg .step.tool[data-tool=system_run]").last();
  const term = run.locator(".terminal");
  assert.match(await term.locator(".term-command").innerText(), /seq 1 30/);
  const out = term.locator(".term-stdout pre");
  assert.equal((await out.innerText()).trim().split("\n").length, 20, "long output is folded");
  await term.locator("button[data-action=show-all]").click();
  const lines = (await out.innerText()).trim().split("\n");
  assert.deepEqual([lines.length, lines[0], lines[29]], [30, "out-line-1", "out-line-30"]);
  assert.equal((await term.locator(".term-stderr pre").innerText()).trim(), "err-line");
  assert.equal(await term.locator(".term-badge").getAttribute("data-exit"), "3");
  assert.match(await term.locator(".term-badge").innerText(), /退出码 3/);
  // The step is labelled by how the command ended, not by the call having been made.
  assert.equal(await run.getAttribute("data-status"), "failed");
  assert.equal((await run.locator(".tool-status").innerText()).trim(), "失败");
  // The raw map is there, folded away.
  assert.equal(await run.locator("details.tool-detail").getAttribute("open"), null);
  await shoot(page, artifacts, "browser-tool-step.png");

  step("at 900×700 no message widens the list");
  const size = page.viewportSize();
  await resizeTo(page, { width: 900, height: 700 });
  await send(page, `很宽的回答 [wide] ${"x".repeat(400)}`);
  await page.locator(".msg.assistant:not(.live) .markdown table").last().waitFor();
  await page.locator(live).waitFor({ state: "detached" });
  const list = page.locator(".message-list");
  const widths = await list.evaluate((el) => [el.scrollWidth, el.clientWidth]);
  assert.ok(widths[0] <= widths[1], `the list scrolls sideways (${widths})`);

  step("below 1000 px the side panel folds to its button and opens over the page");
  await page.locator("#side-panel").waitFor({ state: "detached" });
  const drawer = page.locator('button[aria-controls="side-panel"]');
  assert.equal(await drawer.getAttribute("aria-expanded"), "false");
  await drawer.click();
  await page.locator("#side-panel.overlay").waitFor();
  // Choosing a screen folds it again.
  await page.locator('#side-panel button[data-screen="chat"]').click();
  await page.locator("#side-panel").waitFor({ state: "detached" });
  await resizeTo(page, size);
  await page.locator("#side-panel:not(.overlay)").waitFor();
}

export async function copyEditFlow({ page, context }) {
  step("copy puts a code block's text and a message's Markdown on the clipboard");
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await send(page, "给我一段代码 [code]");
  const answer = page.locator(".msg.assistant:not(.live)", { hasText: "这样运行" }).last();
  await answer.waitFor();
  await answer.locator("button[data-action=copy-code]").click();
  await answer.locator("button[data-action=copy-code]", { hasText: "已复制" }).waitFor();
  assert.equal((await page.evaluate(() => navigator.clipboard.readText())).trim(), kCodeText);
  await answer.locator("button[data-action=copy-message]").click();
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^这样运行：\n\n```bash\n/);
  await answer.locator("button[data-action=copy-message]", { hasText: "已复制" }).waitFor();
  // Both say so for a moment, then offer to copy again.
  await answer.locator("button[data-action=copy-code]", { hasText: "复制代码" }).waitFor();
  await answer.locator("button[data-action=copy-message]", { hasText: /^\s*复制\s*$/ }).waitFor();

  step("edit puts a message in the composer; sending leaves one user message and one answer");
  const question = page.locator(".msg.user", { hasText: "给我一段代码 [code]" }).last();
  await question.locator("button[data-action=edit]").click();
  const box = page.locator("textarea[name=message]");
  await page.waitForFunction(() => document.activeElement?.getAttribute("name") === "message");
  assert.equal(await box.inputValue(), "给我一段代码 [code]");
  await box.fill("改过的问题 [code]");
  await page.keyboard.press("Enter");
  await page.locator(".msg.user", { hasText: "改过的问题" }).waitFor();
  await page.locator(live).waitFor({ state: "detached" });
  await endsWith(page, ["改过的问题 [code]"]);
  assert.equal(await page.locator(".msg.user", { hasText: "给我一段代码" }).count(), 0);
  // The message before the edited one is still the one before it.
  await page.waitForFunction(() => [...document.querySelectorAll(".message-list .msg")].at(-3)?.classList.contains("assistant"));
}

export async function inputFlow({ page }) {
  step("one Tab after load reaches the skip link, which leads to the message field");
  await page.reload();
  await waitReady(page);
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.className), "skip-link");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.activeElement?.id === "composer-input");

  step("a file pasted into the message field is attached");
  await page.locator("#composer-input").evaluate((el) => {
    const data = new DataTransfer();
    data.items.add(new File(["粘贴的内容"], "pasted.txt", { type: "text/plain" }));
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await page.locator(".composer .parts .chip", { hasText: "pasted.txt" }).waitFor();
  await page.locator(".composer .parts .chip button").click();
  await page.locator(".composer .parts").waitFor({ state: "detached" });

  step("Ctrl+L and / go to the message field; Ctrl+N starts a session of the bot");
  for (const keys of ["Control+l", "/"]) {
    await page.locator('button[data-screen="chat"]').focus();
    await page.keyboard.press(keys);
    await page.waitForFunction(() => document.activeElement?.id === "composer-input");
  }
  assert.equal(await page.locator("#composer-input").inputValue(), "", "the slash was not typed");
  const before = await page.locator(".session").count();
  const was = await page.locator(".session.active").getAttribute("data-session");
  await page.keyboard.press("Control+n");
  await page.waitForFunction((n) => document.querySelectorAll(".session").length === n + 1, before);
  await page.waitForFunction((s) => document.querySelector(".session.active")?.dataset.session !== s, was);
  await page.waitForFunction(() => document.activeElement?.id === "composer-input");
}

// axe-core's serious and critical findings on the screen shown; with `rules`, every finding
// of those rules whatever its impact.
export async function axeFindings(page, rules = null) {
  // Evaluated through the browser's debugging channel: the page's own policy allows no
  // script that it did not ship.
  if (!(await page.evaluate(() => typeof window.axe !== "undefined"))) await page.evaluate(readFileSync(join(process.cwd(), "node_modules/axe-core/axe.min.js"), "utf8"));
  const found = await page.evaluate(
    async (only) => (await window.axe.run(document, { resultTypes: ["violations"], ...(only ? { runOnly: { type: "rule", values: only } } : {}) })).violations,
    rules,
  );
  return found
    .filter((v) => rules || v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | ")}`);
}

export async function accessibilityFlow({ page, artifacts }) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const screen of ["chat", "bots", "settings"]) {
      step(`axe-core on the ${screen} screen, ${scheme} theme`);
      await page.locator(`button[data-screen="${screen}"]`).click();
      await page.locator(`#${screen}-title`).waitFor({ state: "attached" });
      if (screen === "bots") await page.locator(".bot-list .bot").first().waitFor();
      if (screen === "settings") await page.locator("fieldset.provider").first().waitFor();
      assert.deepEqual(await axeFindings(page), [], `${screen}, ${scheme}`);
      if (scheme === "dark" && screen === "chat") await shoot(page, artifacts, "browser-dark.png");
    }
  }
  await page.emulateMedia({ colorScheme: "light" });

  step("on a short window, a field that takes the focus is never under the sticky save bar");
  const size = page.viewportSize();
  await resizeTo(page, { width: 1100, height: 600 });
  await page.locator('button[data-screen="settings"]').click();
  const fields = page.locator(".settings-screen :is(input, select, textarea), main :is(input, select, textarea)");
  const covered = [];
  for (let i = 0; i < (await fields.count()); i++) {
    const field = fields.nth(i);
    if (!(await field.isVisible())) continue;
    await field.focus();
    const hit = await field.evaluate((el) => {
      const bar = document.querySelector(".savebar")?.getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return bar && r.bottom > bar.top && r.top < bar.bottom && !el.closest(".savebar") ? el.getAttribute("name") : null;
    });
    if (hit) covered.push(hit);
  }
  assert.deepEqual(covered, []);
  step("on a short window, at every scroll position no settings button in view lies under something else");
  const hidden = await page.evaluate(async () => {
    const main = document.querySelector("main");
    const found = new Set();
    for (let y = 0; y <= main.scrollHeight; y += 60) {
      main.scrollTop = y;
      await new Promise((r) => requestAnimationFrame(() => r()));
      const view = main.getBoundingClientRect();
      for (const el of document.querySelectorAll("main .settings button")) {
        const r = el.getBoundingClientRect();
        const cx = r.left + r.width / 2, cy = r.top + r.height / 2;
        if (!r.width || cy < view.top || cy > view.bottom) continue;
        const top = document.elementFromPoint(cx, cy);
        if (top && !el.contains(top)) found.add(`${el.textContent.trim()} under ${top.closest(".savebar") ? "the save bar" : top.tagName}`);
      }
    }
    main.scrollTop = 0;
    return [...found];
  });
  assert.deepEqual(hidden, []);
  await resizeTo(page, size);
}

export async function firstRunFlow({ page, artifacts }) {
  step("first run: the chat says no provider is set up, the header names no model, both lead to settings");
  await page.locator(".first-run").waitFor();
  await page.locator("#default-model.setup-needed").waitFor();
  await shoot(page, artifacts, "browser-first-run.png");
  assert.deepEqual(await axeFindings(page), [], "the chat's first-run card");
  await page.locator("button[data-action=first-run-settings]").click();
  await page.locator("#settings-title").waitFor();
  await page.locator(".first-run").waitFor();
  assert.deepEqual(await axeFindings(page), [], "the settings' first-run card");
  await page.locator('button[data-screen="chat"]').click();
  await page.locator("#default-model.setup-needed").click();
  await page.locator("#settings-title").waitFor();
}

export async function themeLanguageFlow({ page }) {
  step("the theme and language switches change the page and are kept after a reload");
  await page.locator("select[name=theme]").selectOption("dark");
  await page.waitForFunction(() => getComputedStyle(document.documentElement).backgroundColor === "rgb(21, 25, 30)");
  await page.locator("select[name=language]").selectOption("en");
  await page.locator('button[data-screen="chat"]', { hasText: "Chat" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
  await page.reload();
  await waitReady(page);
  await page.locator('button[data-screen="settings"]', { hasText: "Settings" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  assert.deepEqual(await axeFindings(page), [], "chat, chosen dark theme, English");
  await page.locator("select[name=language]").selectOption("");
  await page.locator("select[name=theme]").selectOption("system");
  await page.locator('button[data-screen="chat"]', { hasText: "对话" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), undefined);
}
