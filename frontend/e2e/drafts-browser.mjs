// Nothing typed is lost, on the Chinese and on the English page, against kelvanto-host started
// the README's way (no --port) in a fresh data folder, with the loopback stand-in model:
// - choosing Chat in the navigation puts the focus in the message field: the first keys land
//   there;
// - each session keeps its draft across a switch (the ordinary case);
// - an edit of an earlier message keeps its typed words across a switch and a reload, with
//   the draft it set aside;
// - the host stopped with Ctrl+C and started again the README's way: at the address it prints,
//   every draft, the edit and a message not sent while it was down are there; the page left
//   open is told the application started again under a new address;
// - the host's usual port taken by another program: two starts served at two other addresses,
//   at a phone's width (390×844, 414×896), each shows what was typed at the earlier ones, and
//   the start back at the usual port shows what was typed at both; what an earlier version of
//   the page kept in the browser's storage at one of those addresses is taken in beside them;
// - sessions deleted through the page (the open one and another) take their drafts with them:
//   their files in the data folder are gone and a reload shows nothing of them, while the
//   other sessions' drafts stay.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeProvider } from "./fake-openai.mjs";
import { activate, fieldIs, openPage, reportFailure, resizeTo, scenarios, startHost, step, tearDown, until, waitReady } from "./lib.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
const key = `sk-drafts-${process.pid}`;
const kAnswer = "这是流式回答";
// The host the README's way: no --port.
const kReadme = { args: [] };

// What each page says, as its string table has it.
const kTexts = {
  "zh-CN": { connected: "已连接", editing: "正在编辑一条消息", hostDown: "应用没有在运行" },
  en: { connected: "Connected", editing: "Editing a message", hostDown: "The application is not running" },
};

const field = (page) => page.locator("textarea[name=message]");

async function openSession(page, id) {
  // A narrow window folds the session list into the side panel, opened from the bar; it
  // closes once a session is chosen, and is opened again to see which one is open.
  const open = page.locator(`li[data-session="${id}"] button.session-open`);
  const menu = page.locator("header button[aria-controls=side-panel]");
  const folded = !(await open.isVisible());
  if (folded) await menu.click();
  await open.click();
  if (folded) await menu.click();
  await until(page, `session ${id} is open`, (want) => document.querySelector("li.session.active")?.getAttribute("data-session") === want, id);
  if (folded) await menu.click();
}

async function editingShown(page, texts, text, what) {
  await fieldIs(page, text, what);
  await page.locator(".composer .editing", { hasText: texts.editing }).waitFor({ timeout: 10_000 });
}

// The file the application keeps an entry in: the hash of its name, in a "drafts" folder
// somewhere in the data folder.
function entryFile(home, name) {
  const file = `${createHash("sha256").update(name).digest("hex")}.json`;
  const folders = readdirSync(home, { recursive: true, withFileTypes: true }).filter((d) => d.isDirectory() && d.name === "drafts");
  assert.equal(folders.length, 1, `one drafts folder in ${home}`);
  return join(folders[0].parentPath ?? folders[0].path, folders[0].name, file);
}

const { failures, scenario } = scenarios();

async function flow(lang) {
  const texts = kTexts[lang];
  const provider = await startFakeProvider(key, { models: ["alpha-model"] });
  const home = mkdtempSync(join(tmpdir(), "kelvanto-drafts-"));
  let host = startHost(hostProgram, home, kReadme);
  let browser;
  try {
    const opened = await openPage(await host.url, { viewport: { width: 1280, height: 860 } });
    browser = opened.browser;
    const { page, problems } = opened;
    try {
      await page.locator("select[name=language]").selectOption(lang);
      const card = page.locator(".first-run");
      await card.locator("input[name=name]").fill("mine");
      await card.locator("input[name=baseURL]").fill(provider.url);
      await card.locator("input[name=apiKey]").fill(key);
      await card.locator("button[data-action=first-run-connect]").click();
      await page.locator("#chat-status", { hasText: texts.connected }).waitFor();
      await field(page).fill("First question");
      await field(page).press("Enter");
      await page.locator(".msg.assistant:not(.live)", { hasText: kAnswer }).waitFor();
      const first = await page.locator("li.session.active").getAttribute("data-session");

      let second = "";
      const switchTo = async (id) => {
        if (!second) second = (await page.evaluate(async (bot) => (await window.kelvanto.call("ListChatSessions", bot)).map((x) => x.id), await page.locator("select[name=bot]").inputValue())).find((x) => x !== first) ?? "";
        await openSession(page, id || second);
      };

      await scenario(`${lang}: after choosing Chat in the navigation the first keys go into the message field`, async () => {
        await field(page).fill("");
        await page.locator('button[data-screen="settings"]').click();
        await page.locator(".chat-screen").waitFor({ state: "detached" });
        await activate(page, page.locator('button[data-screen="chat"]'));
        await page.keyboard.type("draft one");
        await fieldIs(page, "draft one", "typed right after choosing Chat");
        assert.equal(await page.evaluate(() => document.activeElement?.id), "composer-input");
      });

      await scenario(`${lang}: each session keeps its draft across a switch`, async () => {
        await page.locator('button[data-screen="chat"]').click();
        await field(page).fill("draft one");
        await page.locator("button[data-action=new-session]").click();
        await until(page, "a new session is open", (id) => (document.querySelector("li.session.active")?.getAttribute("data-session") ?? id) !== id, first);
        second = await page.locator("li.session.active").getAttribute("data-session");
        await fieldIs(page, "", "the new session");
        await field(page).fill("draft two");
        await openSession(page, first);
        await fieldIs(page, "draft one", "the first session again");
        await switchTo(second);
        await fieldIs(page, "draft two", "the second session again");
      });

      await scenario(`${lang}: an edit's typed words survive a switch and a reload`, async () => {
        await openSession(page, first);
        // By the keyboard: the session's context line, read after its messages, moves the list
        // down, and a click aimed where Edit was may land beside it.
        await activate(page, page.locator(".msg.user:not(.unsent)", { hasText: "First question" }).locator("button[data-action=edit]"));
        await fieldIs(page, "First question", "Edit");
        await field(page).press("Control+End");
        await page.keyboard.type(" (changed)");
        await switchTo("");
        await fieldIs(page, "draft two", "the other session while the edit waits");
        await openSession(page, first);
        await editingShown(page, texts, "First question (changed)", "back in the edited session");
        await page.reload();
        await waitReady(page);
        await openSession(page, first);
        await editingShown(page, texts, "First question (changed)", "after a reload");
      });
      assert.deepEqual(problems, [], "the page reported no errors");

      await scenario(`${lang}: a draft, the edit and a message not sent survive a restart of the host the README's way`, async () => {
        await switchTo("");
        await fieldIs(page, "draft two", "the second session before the restart");
        const firstAddress = await host.url;
        assert.equal(await host.stop("SIGINT"), 0, "Ctrl+C ends the host cleanly");
        await field(page).press("Enter");
        await page.locator(".msg.unsent[data-unsent=failed]", { hasText: "draft two" }).waitFor();
        await page.keyboard.type("typed while the host was down");
        host = startHost(hostProgram, home, kReadme);
        const address = await host.url;
        assert.equal(new URL(address).port, new URL(firstAddress).port, `the host serves on its last port again:\n${host.stderr()}`);
        // The open page holds the earlier start's token: what it is told is where to go, and a
        // reload of its address says the same instead of only refusing.
        const told = await page.evaluate(() => window.kelvanto.call("GetConfig").then(() => "answered", (e) => e.message));
        assert.equal(told, "application restarted with a new address", "the open page after the restart");
        const reload = await fetch(firstAddress);
        assert.equal(reload.status, 401);
        assert.match(await reload.text(), /Open the address the host printed as it started/);
        // Straight after the last key: leaving the page stores what waited.
        await page.goto(address);
        await waitReady(page);
        await switchTo("");
        await fieldIs(page, "typed while the host was down", "the second session after the restart");
        const unsent = page.locator(".msg.unsent[data-unsent=failed]", { hasText: "draft two" });
        await unsent.waitFor({ timeout: 10_000 });
        // It keeps why it was not sent: the application was stopped when Enter was pressed.
        assert.match(await unsent.locator(".failure-title").innerText(), new RegExp(texts.hostDown));
        await openSession(page, first);
        await editingShown(page, texts, "First question (changed)", "the edit after the restart");
        await page.locator("button[data-action=cancel-edit]").click();
        await fieldIs(page, "draft one", "the set-aside draft after Cancel edit");
      });
      await scenario(`${lang}: with the usual port taken, what is typed at two other addresses is found at each later one and back at the usual port`, async () => {
        const bot = await page.locator("select[name=bot]").inputValue();
        const homePort = Number(new URL(await host.url).port);
        // The host has each key once the page's store has written it (it waits a moment to
        // gather keys): the start after this one must find it.
        const hostHolds = async (what, holds) => {
          for (let tries = 0; tries < 300; tries++) {
            if (holds(await page.evaluate(() => window.kelvanto.call("GetPageDrafts")))) return;
            await page.waitForTimeout(100);
          }
          throw new Error(`the host never held ${what}`);
        };
        const stored = (text) => hostHolds(JSON.stringify(text), (kept) => Object.values(kept).includes(text));
        // The edit cancelled last is gone from the host before it stops, and the draft it set
        // aside is confirmed: a write the host never confirmed is kept beside what is typed
        // elsewhere meanwhile, which this scenario does not look at.
        await hostHolds("no edit", (kept) => !Object.keys(kept).some((k) => k.startsWith("kelvanto.edit:")));
        for (let tries = 0; tries < 300 && (await page.evaluate(() => localStorage.getItem("kelvanto.drafts.unsaved"))); tries++)
          await page.waitForTimeout(100);
        assert.equal(await page.evaluate(() => localStorage.getItem("kelvanto.drafts.unsaved")), null, "every write confirmed");
        assert.equal(await host.stop("SIGINT"), 0);
        // Another program on the port: it takes connections and says nothing; its connections
        // end with it.
        const held = new Set();
        const other = createServer((socket) => held.add(socket.on("close", () => held.delete(socket))));
        await new Promise((resolve, reject) => other.once("error", reject).listen(homePort, "127.0.0.1", resolve));
        const ports = [];
        try {
          const moves = [
            { size: { width: 390, height: 844 }, session: second, typed: "typed at the first other address" },
            { size: { width: 414, height: 896 }, session: first, typed: "typed at the second other address" },
          ];
          for (const [i, move] of moves.entries()) {
            host = startHost(hostProgram, home, kReadme);
            const address = await host.url;
            const port = Number(new URL(address).port);
            assert.ok(port !== homePort && !ports.includes(port), `start ${i + 1} serves at another address: ${address}\n${host.stderr()}`);
            ports.push(port);
            await resizeTo(page, move.size);
            if (i === 1) {
              // This address's storage holds what an earlier version of the page kept there.
              await page.goto(new URL("/not-a-page", address).href).catch(() => {});
              await page.evaluate(([k]) => localStorage.setItem(k, "kept at this address by an earlier page"), [`kelvanto.draft:${bot}/${second}`]);
            }
            await page.goto(address);
            await waitReady(page);
            await openSession(page, second);
            await fieldIs(
              page,
              i === 0 ? "typed while the host was down" : "kept at this address by an earlier page\ntyped at the first other address",
              `the second session at other address ${i + 1}`,
            );
            await openSession(page, move.session);
            await field(page).fill(move.typed);
            await stored(move.typed);
            assert.equal(await host.stop("SIGINT"), 0);
          }
        } finally {
          for (const socket of held) socket.destroy();
          await new Promise((resolve) => other.close(resolve));
        }
        host = startHost(hostProgram, home, kReadme);
        const address = await host.url;
        assert.equal(Number(new URL(address).port), homePort, `back at the usual port:\n${host.stderr()}`);
        await resizeTo(page, { width: 1280, height: 860 });
        await page.goto(address);
        await waitReady(page);
        await openSession(page, second);
        await fieldIs(page, "kept at this address by an earlier page\ntyped at the first other address", "the second session at the usual port");
        await openSession(page, first);
        await fieldIs(page, "typed at the second other address", "the first session at the usual port");
      });
      await scenario(`${lang}: deleted sessions take their drafts with them; the others keep theirs`, async () => {
        const bot = await page.locator("select[name=bot]").inputValue();
        const made = [];
        for (const typed of ["words of a session deleted while open", "words of a session deleted from the list", "words of a session kept"]) {
          const before = await page.locator("li.session.active").getAttribute("data-session");
          await page.locator("button[data-action=new-session]").click();
          await until(page, "a new session is open", (id) => (document.querySelector("li.session.active")?.getAttribute("data-session") ?? id) !== id, before);
          made.push({ id: await page.locator("li.session.active").getAttribute("data-session"), typed });
          await field(page).fill(typed);
        }
        const [openOne, listed] = made;
        // The switch writes the draft of the session left at once.
        await openSession(page, openOne.id);
        const drafts = [...made, { id: first, typed: "typed at the second other address" }, { id: second, typed: "kept at this address by an earlier page\ntyped at the first other address" }];
        const files = Object.fromEntries(drafts.map((d) => [d.id, entryFile(home, `kelvanto.draft:${bot}/${d.id}`)]));
        for (let tries = 0; tries < 300 && !drafts.every((d) => existsSync(files[d.id])); tries++) await page.waitForTimeout(100);
        for (const d of drafts) assert.ok(existsSync(files[d.id]), `the draft ${JSON.stringify(d.typed)} is kept in ${files[d.id]}`);

        const remove = async (id) => {
          await page.locator(`li[data-session="${id}"] .session-actions button.danger`).click();
          await page.locator("dialog.confirm[open] button[data-action=confirm]").click();
          await page.locator(`li[data-session="${id}"]`).waitFor({ state: "detached" });
        };
        await remove(openOne.id);
        await fieldIs(page, "", "the field after its session was deleted");
        await remove(listed.id);
        await page.reload();
        await waitReady(page);
        const onPage = await page.evaluate(() => [document.body.innerText, ...[...document.querySelectorAll("textarea")].map((x) => x.value)].join("\n"));
        for (const gone of [openOne, listed]) {
          assert.equal(existsSync(files[gone.id]), false, `the draft ${JSON.stringify(gone.typed)} of a deleted session is gone from ${files[gone.id]}`);
          assert.equal(await page.locator(`li[data-session="${gone.id}"]`).count(), 0, "a deleted session is not listed");
          assert.ok(!onPage.includes(gone.typed), `the page after a reload does not show ${JSON.stringify(gone.typed)}`);
        }
        const held = await page.evaluate(async () => ({ app: await window.kelvanto.call("GetPageDrafts"), browser: Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])) }));
        for (const where of [held.app, held.browser])
          for (const [k, v] of Object.entries(where))
            for (const gone of [openOne, listed]) {
              assert.ok(!k.includes(gone.id), `nothing kept under ${k} for a deleted session`);
              assert.ok(!v.includes(gone.typed), `${k} does not hold ${JSON.stringify(gone.typed)}`);
            }
        for (const d of drafts.slice(2)) {
          assert.ok(existsSync(files[d.id]), `the draft ${JSON.stringify(d.typed)} of a session kept stays in ${files[d.id]}`);
          await openSession(page, d.id);
          await fieldIs(page, d.typed, `session ${d.id} after the others were deleted and a reload`);
        }
      });
      assert.deepEqual(failures, [], "every scenario passed");
    } catch (err) {
      await reportFailure(page, join(artifacts, `browser-drafts-${lang}-failure.png`));
      throw err;
    }
  } finally {
    await tearDown({ browser, host, servers: [provider.server], home });
  }
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  for (const lang of ["zh-CN", "en"]) await flow(lang);
  console.log("drafts browser test passed");
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
