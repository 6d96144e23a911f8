// Bots, sessions and the chat view, mostly through the keyboard: a bot is created, edited
// and another deleted; a code bot's repository is checked and its branch switched; a
// session is created, renamed, name-locked, given a model, and another deleted; 300 stored
// messages are paged back through with only a window of them in the document; a model's
// Markdown with <img onerror> and <script> stays inert; the scroll position is kept.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { activate, savedBotFocused, shoot, step, until, waitReady } from "./lib.mjs";

export const kStoredMessages = 300;
const kXss = 'Look <img src=x onerror="window.__xss=1"> here\n\n<script>window.__xss=2</script>\n\n**bold** and `code`';

// A git repository with the branches main and dev, for the code bot.
function makeRepo(dir) {
  mkdirSync(dir, { recursive: true });
  const git = (...args) => execFileSync("git", ["-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.invalid", ...args], { stdio: "pipe" });
  git("init", "-q", "-b", "main");
  git("commit", "-q", "--allow-empty", "-m", "init");
  git("branch", "dev");
  return () => execFileSync("git", ["-C", dir, "branch", "--show-current"]).toString().trim();
}

export async function botsFlow({ page, home }) {
  step("the bots screen: special assistants apart, a bot created with the keyboard");
  await activate(page, page.locator('button[data-screen="bots"]'));
  await page.locator("#bots-title").waitFor();
  // The screen's heading takes the focus.
  await page.waitForFunction(() => document.activeElement?.id === "bots-title");
  await page.locator(".bot-list.specials .bot").first().waitFor();
  assert.equal(await page.locator(".bot-list.specials .bot").count(), 4);
  await activate(page, page.locator("button[data-action=new-bot]"));
  // The form's first field has the focus.
  await page.waitForFunction(() => document.activeElement?.getAttribute("name") === "botName");
  await page.keyboard.type("浏览器助手");
  await page.locator("textarea[name=botDesc]").fill("浏览器测试用");
  await page.locator("select[name=botSecurity]").selectOption("confirm");
  await page.locator("input[name=botName]").press("Enter");
  const card = page.locator(".bot-list.mine .bot", { hasText: "浏览器助手" });
  await card.waitFor();
  await page.locator("#bots-status", { hasText: "已保存机器人" }).waitFor();
  const botId = await card.getAttribute("data-bot");
  await savedBotFocused(page, botId);
  const created = await page.evaluate((id) => window.kelvanto.call("GetBot", id), botId);
  assert.deepEqual([created.name, created.desc, created.securityLevel, created.agentType], ["浏览器助手", "浏览器测试用", "confirm", "assistant"]);

  step("editing keeps what the form does not show and changes the rest");
  await activate(page, card.getByRole("button", { name: "编辑 浏览器助手" }));
  await page.waitForFunction(() => document.activeElement?.getAttribute("name") === "botName");
  await page.locator("textarea[name=botDesc]").fill("改过的描述");
  await page.locator("details.persona summary").click();
  await page.locator("textarea[name=persona-soul]").fill("# 价值观\n诚实");
  await activate(page, page.locator("button[data-action=save-bot]"));
  await card.locator(".bot-desc", { hasText: "改过的描述" }).waitFor();
  await savedBotFocused(page, botId);
  const edited = await page.evaluate((id) => window.kelvanto.call("GetBot", id), botId);
  assert.deepEqual([edited.desc, edited.soul, edited.securityLevel], ["改过的描述", "# 价值观\n诚实", "confirm"]);

  step("a code bot: its repository is checked and its branch switched");
  const repo = join(home, "repo");
  const branch = makeRepo(repo);
  await activate(page, page.locator("button[data-action=new-bot]"));
  await page.waitForFunction(() => document.activeElement?.getAttribute("name") === "botName");
  await page.keyboard.type("代码机器人");
  await page.locator("select[name=agentType]").selectOption("code");
  await page.locator("input[name=repoPath]").fill(repo);
  await page.getByRole("button", { name: "检查" }).click();
  await page.locator("[data-repo-state]", { hasText: "当前分支：main" }).waitFor();
  await activate(page, page.locator("button[data-action=save-bot]"));
  const codeCard = page.locator(".bot-list.mine .bot", { hasText: "代码机器人" });
  await codeCard.waitFor();
  await savedBotFocused(page, await codeCard.getAttribute("data-bot"));
  await activate(page, codeCard.getByRole("button", { name: "编辑 代码机器人" }));
  await page.waitForFunction(() => document.activeElement?.getAttribute("name") === "botName");
  const branchSelect = page.locator("select[name=repoBranch]");
  await branchSelect.waitFor();
  assert.equal(await branchSelect.inputValue(), "main");
  await branchSelect.selectOption("dev");
  await page.locator("label[data-branch=dev]").waitFor();
  assert.equal(branch(), "dev");
  await page.keyboard.press("Escape");
  await page.locator(".bot-editor").waitFor({ state: "detached" });

  step("deleting a bot asks first");
  const codeId = await codeCard.getAttribute("data-bot");
  await activate(page, codeCard.getByRole("button", { name: "删除 代码机器人" }));
  const dialog = page.locator("dialog.confirm[open]");
  await dialog.waitFor();
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await codeCard.waitFor({ state: "detached" });
  const left = await page.evaluate(() => window.kelvanto.call("ListBots"));
  assert.ok(!left.some((b) => b.id === codeId), "the deleted bot is gone");
  return { botId, card };
}

export async function sessionsFlow({ page, card }) {
  step("Chat on a bot without sessions makes none before a message; a new one is renamed, locked, and given a model");
  const chosen = await card.getAttribute("data-bot");
  await activate(page, card.getByRole("button", { name: "与 浏览器助手 对话" }));
  await until(page, "the bot is chosen in the chat", (id) => document.querySelector("select[name=bot]")?.value === id, chosen);
  await page.locator(".sessions-panel", { hasText: "还没有会话" }).waitFor();
  assert.equal(await page.locator("textarea[name=message]").isEnabled(), true, "a message can start its session");
  assert.deepEqual(await page.evaluate((b) => window.kelvanto.call("ListChatSessions", b), chosen), []);
  await activate(page, page.locator("button[data-action=new-session]"));
  const active = page.locator(".session.active");
  await active.waitFor();
  assert.equal(await page.locator(".session").count(), 1);
  const sessionId = await active.getAttribute("data-session");
  const botId = await page.locator("select[name=bot]").inputValue();
  await activate(page, active.getByRole("button", { name: /^重命名/ }));
  await page.keyboard.press("Control+A");
  await page.keyboard.type("浏览器会话");
  await page.keyboard.press("Enter");
  await active.locator(".session-name", { hasText: "浏览器会话" }).waitFor();
  await activate(page, active.getByRole("button", { name: "锁定 浏览器会话 的名称" }));
  await page.waitForFunction(() => document.querySelector(".session.active button[aria-pressed]")?.getAttribute("aria-pressed") === "true");
  assert.equal(await page.evaluate(({ b, s }) => window.kelvanto.call("IsSessionNameLocked", b, s), { b: botId, s: sessionId }), true);
  assert.ok(await active.getByRole("button", { name: /^重命名/ }).isDisabled(), "a locked name cannot be renamed");
  await page.locator("select[name=sessionModel]").selectOption("fake/first-model");
  await page.waitForFunction(
    async ({ b, s }) => (await window.kelvanto.call("ListChatSessions", b)).find((x) => x.id === s)?.model === "fake/first-model",
    { b: botId, s: sessionId },
  );

  step("a second session, newest first, deleted after a confirmation");
  await activate(page, page.locator("button[data-action=new-session]"));
  await page.waitForFunction((s) => document.querySelectorAll(".session").length === 2 && document.querySelector(".session.active")?.dataset.session !== s, sessionId);
  const second = await active.getAttribute("data-session");
  assert.equal(await page.locator(".session").first().getAttribute("data-session"), second, "the newest session comes first");
  await activate(page, active.getByRole("button", { name: /^删除/ }));
  await page.locator("dialog.confirm[open] button[data-action=confirm]").click();
  await page.locator(`.session[data-session="${second}"]`).waitFor({ state: "detached" });
  await activate(page, page.locator(`.session[data-session="${sessionId}"] .session-open`));
  await page.locator(".session.active", { hasText: "浏览器会话" }).waitFor();
  return { botId, sessionId };
}

export async function historyFlow({ page, artifacts, botId, sessionId }) {
  step(`${kStoredMessages} stored messages: the newest page first, a model's HTML inert`);
  await page.evaluate(
    async ({ b, s, n, xss }) => {
      for (let i = 0; i < n; i++) {
        const role = i % 2 ? "assistant" : "user";
        // Answers in Markdown with lists and code, taller than a first guess from their length.
        const answer = `## 回答 ${i}\n\n${"锁只保护了一半的路径。".repeat((i % 7) * 3)}\n\n- 一\n- 二\n- 三\n\n\`\`\`js\nlet x = ${i};\n\`\`\``;
        const content = i === n - 1 ? xss : role === "assistant" ? answer : `message ${i} ${"lorem ipsum ".repeat((i % 7) * 8)}`;
        await window.kelvanto.call("SaveChatMessage", b, s, { id: `m-${i}`, user_id: "", bot_id: b, role, content, timestamp: 1700000000000 + i * 1000 });
      }
    },
    { b: botId, s: sessionId, n: kStoredMessages, xss: kXss },
  );
  await page.reload();
  await waitReady(page);
  const list = page.locator(".message-list");
  await page.waitForFunction(() => Number(document.querySelector(".message-list")?.dataset.count) === 50);
  const xss = page.locator(`.msg[data-id="m-${kStoredMessages - 1}"]`);
  await xss.waitFor();
  // The list opens at its end, though the messages turned out taller than estimated.
  await page.waitForFunction(() => {
    const el = document.querySelector(".message-list");
    return el.scrollHeight - el.scrollTop - el.clientHeight <= 24;
  });
  assert.equal(await xss.locator("img, script").count(), 0, "no element of the model's HTML");
  assert.match(await xss.innerText(), /<img src=x onerror="window.__xss=1">/);
  assert.match(await xss.innerText(), /<script>window.__xss=2<\/script>/);
  assert.equal(await xss.locator("strong").innerText(), "bold");
  assert.equal(await page.evaluate(() => window.__xss), undefined, "nothing of the model's HTML ran");
  await shoot(page, artifacts, "browser-chat-history.png");

  step("paging back with the keyboard to the first message, a window of them in the document");
  await list.focus();
  for (let loaded = 50; loaded < kStoredMessages; ) {
    await page.keyboard.press("Home");
    await page.waitForFunction(
      (n) => Number(document.querySelector(".message-list").dataset.count) > n || document.querySelector("[data-action=older]") === null,
      loaded,
    );
    loaded = Number(await list.getAttribute("data-count"));
  }
  assert.equal(Number(await list.getAttribute("data-count")), kStoredMessages);
  // The last page went in front of what was shown, which stayed in place.
  await page.keyboard.press("Home");
  await page.locator(".msg[data-id=m-0]").waitFor();
  await page.locator(".older", { hasText: "已经是最早的消息" }).waitFor();
  const rendered = Number(await list.getAttribute("data-rendered"));
  assert.ok(rendered > 0 && rendered < 80, `only the messages near the view are in the document (${rendered})`);
  assert.ok((await page.locator(".msg").count()) < 80);

  step("the scroll position is kept for the session");
  await page.waitForFunction(
    async ({ b, s }) => {
      const pos = (await window.kelvanto.call("ListChatSessions", b)).find((x) => x.id === s)?.scrollPos;
      return pos > 0 && pos < 0.5;
    },
    { b: botId, s: sessionId },
  );
  await page.reload();
  await waitReady(page);
  await page.waitForFunction(() => Number(document.querySelector(".message-list")?.dataset.count) >= 50);
  await page.waitForFunction(() => {
    const el = document.querySelector(".message-list");
    return el.scrollHeight - el.scrollTop - el.clientHeight > 200;
  });

  step("deleting from a message removes it and what follows");
  const lastId = `m-${kStoredMessages - 1}`;
  await page.locator(".message-list").evaluate((el) => (el.scrollTop = el.scrollHeight));
  const last = page.locator(`.msg[data-id="${lastId}"]`);
  await last.waitFor();
  await activate(page, last.getByRole("button", { name: "从此处删除" }));
  await page.locator("dialog.confirm[open] button[data-action=confirm]").click();
  await last.waitFor({ state: "detached" });
  const stored = await page.evaluate(({ b, s }) => window.kelvanto.call("LoadRecentChatMessages", b, s, 1), { b: botId, s: sessionId });
  assert.equal(stored.at(-1).id, `m-${kStoredMessages - 2}`);
}
