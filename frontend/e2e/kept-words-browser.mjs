// Words the user typed are theirs until sent, on the English page against kelvanto-host with
// the loopback stand-in model, each beside its ordinary case:
// - typed in a fresh home before any bot: kept across a reload while no bot is made, and
//   shown in the bot made next (Bots → New bot), in the field and in the data folder;
// - typed into a code project before its first session: kept across a reload;
// - an edit whose message another tab deleted is sent as a message of its own, nothing is
//   left as not sent, and the page names no internal id; an edit with no delete elsewhere
//   replaces its message;
// - a tab open from before writes nothing over words another tab typed meanwhile: both are
//   kept, in the data folder and in the fields; a tab opened after the words shows them;
// - a sent edit of a large photo message ends its edit at once: a browser closed while the
//   answer comes leaves no edit under way for the next one, as one closed long after does;
//   the edit's photo is not kept in the data folder with its words;
// - one tab's send leaves its field empty; what one tab sent ends its draft in every tab
//   while the words another tab added stay;
// - a browser opened right after a sent edit shows none, and a key in a tab that still showed
//   the edit does not bring it back (the key stays as that tab's draft);
// - while the application is stopped, one tab typing keeps its words, and two tabs typing into
//   one conversation keep both tabs' words, in every tab and browser once it starts again.
// Its waits follow what the page shows, bound to no time of their own.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeProvider } from "./fake-openai.mjs";
import { folderNamed, kPatience, noisePNG, openPage as openBrowser, providerHome, reportFailure, scenarios, startHost, step, tearDown, waitReady } from "./lib.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
const key = `sk-kept-${process.pid}`;
const kEditing = "Editing a message";

const field = (page) => page.locator("textarea[name=message]");

// Every wait of this test follows what the page shows, however long that takes on a loaded
// machine: none is bound to a time of its own (the test's time limit is ctest's), and each
// says what it still waits for every minute it goes on.
async function waiting(what, wait) {
  const note = setInterval(() => console.log(`  still waiting: ${what}`), kPatience);
  try {
    return await wait();
  } finally {
    clearInterval(note);
  }
}

// Waits until fn(arg) holds in the page.
const until = (page, what, fn, arg) => waiting(what, () => page.waitForFunction(fn, arg, { timeout: 0 }));

// Waits until the message field holds `text`.
const fieldIs = (page, text, what) => until(page, `${what}: the field holds ${JSON.stringify(text)}`, (want) => document.querySelector("textarea[name=message]")?.value === want, text);

// A browser whose locators wait as long as the page takes, too.
async function openPage(url, opts) {
  const opened = await openBrowser(url, opts);
  opened.context.setDefaultTimeout(0);
  return opened;
}

// The page's entry `name` holds `words` in this browser (the page stores what is typed a
// moment later), and every write of the page's drafts is confirmed by the application.
async function written(page, name, words) {
  await until(page, `${name} holds ${JSON.stringify(words)}`, ([k, w]) => (localStorage.getItem(k) ?? "").includes(w), [name, words]);
  await confirmed(page);
}

// Waits until every write of the page's drafts is confirmed by the application, naming those
// not confirmed yet each minute it goes on.
async function confirmed(page) {
  const left = () => page.evaluate(() => localStorage.getItem("kelvanto.drafts.unsaved")).catch(() => "?");
  const note = setInterval(async () => console.log(`  still waiting: every draft written to the application (not confirmed: ${await left()})`), kPatience);
  try {
    await page.waitForFunction(() => localStorage.getItem("kelvanto.drafts.unsaved") === null, undefined, { timeout: 0 });
  } finally {
    clearInterval(note);
  }
}

// Waits until the application's entry `name` holds `words`, asking it again at each frame
// the page draws.
function heldBy(page, name, words) {
  return waiting(`the application's ${name} holds ${JSON.stringify(words)}`, () =>
    page.evaluate(async ([k, w]) => {
      while (!((await window.kelvanto.call("GetPageDrafts"))[k] ?? "").includes(w)) await new Promise((next) => requestAnimationFrame(next));
    }, [name, words]),
  );
}

// The application's drafts, as a page reads them.
const heldDrafts = (page) => page.evaluate(() => window.kelvanto.call("GetPageDrafts"));

// What the files of the data folder's drafts hold, together.
function draftFiles(home) {
  const folder = folderNamed(home, "drafts");
  if (!folder) return "";
  return readdirSync(folder).map((f) => readFileSync(join(folder, f), "utf8")).join("\n");
}

async function openSession(page, id) {
  await page.locator(`li[data-session="${id}"] button.session-open`).click();
  await until(page, `session ${id} is open`, (want) => document.querySelector("li.session.active")?.getAttribute("data-session") === want, id);
}

async function chooseBot(page, id) {
  await page.locator("select[name=bot]").selectOption(id);
  await until(page, `bot ${id} is chosen`, (want) => document.querySelector("select[name=bot]")?.value === want, id);
}

// The last user message the stand-in was asked to answer, its text and whether it held a photo.
function lastAsked(provider) {
  const turn = provider.seen.filter((r) => r.url === "/v1/chat/completions" && JSON.parse(r.body).stream).at(-1);
  const user = JSON.parse(turn.body).messages.filter((m) => m.role === "user").at(-1);
  if (typeof user.content === "string") return { text: user.content, photo: false };
  return { text: user.content.map((p) => p.text ?? "").join(""), photo: user.content.some((p) => p.type === "image_url") };
}

async function newPage(context, url) {
  const page = await context.newPage();
  await page.goto(url);
  await waitReady(page);
  return page;
}

const { failures, scenario } = scenarios();

// A fresh home on the English page, its model connected as a newcomer does: `flow` runs with
// the page, its browser's context, the host's address and the home; what the page showed is
// kept when it fails.
async function freshHome(provider, name, flow) {
  const home = mkdtempSync(join(tmpdir(), "kelvanto-kept-"));
  const host = startHost(hostProgram, home);
  let browser;
  try {
    const opened = await openPage(await host.url, { viewport: { width: 1280, height: 860 } });
    browser = opened.browser;
    const { page, context } = opened;
    try {
      await page.locator("select[name=language]").selectOption("en");
      const card = page.locator(".first-run");
      await card.locator("input[name=name]").fill("mine");
      await card.locator("input[name=baseURL]").fill(provider.url);
      await card.locator("input[name=apiKey]").fill(key);
      await card.locator("button[data-action=first-run-connect]").click();
      await page.locator("#chat-status", { hasText: "Connected" }).waitFor();
      await flow({ page, context, url: await host.url, home });
      assert.deepEqual(opened.problems, [], "the page reported no errors");
    } catch (err) {
      await reportFailure(page, join(artifacts, `kept-words-${name}-failure.png`));
      throw err;
    }
  } finally {
    await tearDown({ browser, host, home });
  }
}

// The words typed before any bot, then a bot and a code project without sessions.
function firstWords(provider) {
  return freshHome(provider, "first", async ({ page, home }) => {
    const words = "what clay body suits a cone six glaze firing";

    await scenario("no bot made: the words typed before any bot stay across a reload", async () => {
      await field(page).fill(words);
      await written(page, "kelvanto.draft:/", words);
      await page.reload();
      await waitReady(page);
      await fieldIs(page, words, "after a reload with no bot");
    });

    await scenario("a bot made from the Bots screen: the words typed before it are shown in it and kept for it", async () => {
      await page.locator('button[data-screen="bots"]').click();
      await page.locator("button[data-action=new-bot]").click();
      await page.locator("input[name=botName]").fill("Potter");
      await page.locator("input[name=botName]").press("Enter");
      const made = page.locator(".bot-list.mine .bot", { hasText: "Potter" });
      await made.waitFor();
      const potter = await made.getAttribute("data-bot");
      await page.locator('button[data-screen="chat"]').click();
      await page.reload();
      await waitReady(page);
      await chooseBot(page, potter);
      await fieldIs(page, words, "Potter's field after a reload");
      await written(page, `kelvanto.draft:${potter}/`, words);
      const held = await heldDrafts(page);
      assert.equal(held[`kelvanto.draft:${potter}/`], words, "the application keeps the words for Potter");
      assert.equal(held["kelvanto.draft:/"], undefined, "nothing is left under no bot");
      await page.reload();
      await waitReady(page);
      await chooseBot(page, potter);
      await fieldIs(page, words, "Potter's field after a second reload");
    });

    await scenario("a code project without a session keeps the task typed in it across a reload", async () => {
      const repo = join(home, "kiln-repo");
      mkdirSync(repo, { recursive: true });
      execFileSync("git", ["-C", repo, "init", "-q"]);
      const project = await page.evaluate((path) => window.kelvanto.call("CreateCodeProject", { name: "Kiln log", repoPath: path }), repo);
      await page.reload();
      await waitReady(page);
      await chooseBot(page, project.id);
      const task = "add a table of glaze firings to the readme";
      await field(page).fill(task);
      await written(page, `kelvanto.draft:${project.id}/`, task);
      assert.ok(draftFiles(home).includes(task), "the data folder holds the task");
      await page.reload();
      await waitReady(page);
      await chooseBot(page, project.id);
      await fieldIs(page, task, "the code project's field after a reload");
    });
  });
}

// Two tabs of one browser on bot "Fields": an edit of a message the other tab deleted, and
// words typed in one tab while the other was open.
function twoTabs(provider) {
  return freshHome(provider, "tabs", async ({ page: a, context, url }) => {
    const bot = (await a.evaluate(() => window.kelvanto.call("CreateBot", { name: "Fields", desc: "", type: "bot", agentType: "assistant" }))).id;
    const made = {};
    for (const title of ["Compost", "North", "South", "West", "Worms"]) made[title] = (await a.evaluate(([b, t]) => window.kelvanto.call("CreateChatSession", { bot_id: b, title: t, desc: "" }), [bot, title])).id;
    // Tab B is open from here on: it read the drafts now.
    const b = await newPage(context, url);
    await a.reload();
    await waitReady(a);
    for (const p of [a, b]) await chooseBot(p, bot);

    const compost = made.Compost;
    const sendTwo = async (session = compost) => {
      await openSession(a, session);
      for (const text of ["turn the pile weekly", "add dry leaves"]) {
        await field(a).fill(text);
        await field(a).press("Enter");
        await until(a, `the answer to ${text}`, (n) => document.querySelectorAll(".msg.assistant:not(.live)").length >= n && !document.querySelector(".msg.live"), text === "add dry leaves" ? 2 : 1);
      }
    };
    const editSecond = async (added) => {
      const second = a.locator(".msg.user:not(.unsent)", { hasText: "add dry leaves" });
      await second.locator("button[data-action=edit]").click();
      await a.locator(".composer .editing", { hasText: kEditing }).waitFor();
      await field(a).press("Control+End");
      await a.keyboard.type(added);
      return second.getAttribute("data-id");
    };

    await scenario("an edit with no delete elsewhere replaces its message", async () => {
      await sendTwo();
      await editSecond(" and coffee grounds");
      await field(a).press("Enter");
      await until(a, "the edit answered", () => !document.querySelector(".msg.live") && [...document.querySelectorAll(".msg.user:not(.unsent)")].some((m) => m.textContent.includes("coffee grounds")) && document.querySelectorAll(".msg.assistant:not(.live)").length === 2);
      assert.equal(lastAsked(provider).text, "add dry leaves and coffee grounds");
      const users = await a.locator(".msg.user").allInnerTexts();
      assert.equal(users.filter((t) => t.includes("add dry leaves")).length, 1, `one message of the edit: ${JSON.stringify(users)}`);
      await a.evaluate(([bt, s]) => window.kelvanto.call("DeleteChatMessagesFrom", bt, s, [...document.querySelectorAll(".msg.user")][0].dataset.id), [bot, compost]);
      await a.reload();
      await waitReady(a);
    });

    await scenario("an edit whose message another tab deleted is sent as a message of its own", async () => {
      await sendTwo();
      const id = await editSecond(" and straw");
      await b.reload();
      await waitReady(b);
      await chooseBot(b, bot);
      await openSession(b, compost);
      const there = b.locator(`.msg.user[data-id="${id}"]`);
      await there.locator("button", { hasText: "Delete from here" }).click();
      await b.locator("dialog.confirm[open] button[data-action=confirm]").click();
      await there.waitFor({ state: "detached" });
      await field(a).press("Enter");
      await until(a, "the edit answered", () => !document.querySelector(".msg.live") && [...document.querySelectorAll(".msg.user:not(.unsent)")].some((m) => m.textContent.includes("and straw")) && document.querySelectorAll(".msg.assistant:not(.live)").length >= 2);
      assert.equal(lastAsked(provider).text, "add dry leaves and straw", "the model gets the edit's words");
      assert.equal(await a.locator(".msg.unsent").count(), 0, "nothing is left as not sent");
      const said = (await a.locator(".status").allInnerTexts()).join(" ");
      assert.ok(!/u-\d|not found/.test(said), `the page names no internal id: ${said}`);
      const c = await newPage(context, url);
      await chooseBot(c, bot);
      await openSession(c, compost);
      await c.locator(".msg.assistant").first().waitFor();
      assert.equal(await c.locator(".msg.unsent").count(), 0, "no stuck message in another tab");
      assert.equal(await c.locator(".composer .editing").count(), 0, "no edit under way in another tab");
      await c.close();
    });

    // The conversation's answers shown in `page`: `n` of them, none streaming.
    const answers = (page, n) => until(page, `${n} answers shown`, (want) => document.querySelectorAll(".msg.assistant:not(.live)").length === want && !document.querySelector(".msg.live"), n);

    await scenario("one tab's send leaves its field empty, and no draft is kept", async () => {
      const west = made.West;
      await openSession(a, west);
      await field(a).fill("one tab's words");
      await written(a, `kelvanto.draft:${bot}/${west}`, "one tab's words");
      await field(a).press("Enter");
      await answers(a, 1);
      assert.equal(lastAsked(provider).text, "one tab's words");
      await fieldIs(a, "", "the tab that sent");
      await until(a, "every draft written to the application", () => localStorage.getItem("kelvanto.drafts.unsaved") === null);
      assert.equal((await heldDrafts(a))[`kelvanto.draft:${bot}/${west}`], undefined, "no draft is kept");
      const c = await newPage(context, url);
      await chooseBot(c, bot);
      await openSession(c, west);
      await answers(c, 1);
      await fieldIs(c, "", "a tab opened after the send");
      await c.close();
    });

    await scenario("what one tab sent ends its draft everywhere; the words another tab added stay", async () => {
      const west = made.West;
      const name = `kelvanto.draft:${bot}/${west}`;
      await field(a).fill("alpha words from tab A");
      await written(a, name, "alpha words from tab A");
      const other = await newPage(context, url);
      await chooseBot(other, bot);
      await openSession(other, west);
      await fieldIs(other, "alpha words from tab A", "tab B shows A's words");
      await field(other).press("Control+End");
      await other.keyboard.type(" plus beta from B");
      await heldBy(other, name, "plus beta from B");
      await written(other, name, "plus beta from B");
      assert.equal(await field(a).inputValue(), "alpha words from tab A", "tab A shows only its own words");
      await field(a).press("Enter");
      await answers(a, 2);
      assert.equal(lastAsked(provider).text, "alpha words from tab A", "the model gets what tab A showed");
      await fieldIs(a, " plus beta from B", "tab A after its send");
      await until(a, "every draft written to the application", () => localStorage.getItem("kelvanto.drafts.unsaved") === null);
      assert.equal((await heldDrafts(a))[name], " plus beta from B", "the application keeps only B's words");
      await a.reload();
      await waitReady(a);
      await openSession(a, west);
      await fieldIs(a, " plus beta from B", "tab A after a reload");
      await other.close();
    });

    await scenario("an edit sent in one tab stays sent: a browser opened next shows none, and a key in a tab that still shows it does not bring it back", async () => {
      const worms = made.Worms;
      await sendTwo(worms);
      await editSecond(" and the worms are thriving");
      const name = `kelvanto.edit:${bot}/${worms}`;
      await written(a, name, "worms are thriving");
      const other = await newPage(context, url);
      await chooseBot(other, bot);
      await openSession(other, worms);
      await other.locator(".composer .editing", { hasText: kEditing }).waitFor();
      await fieldIs(other, "add dry leaves and the worms are thriving", "tab B shows the edit");
      await field(a).press("Enter");
      await until(a, "the edit answered", () => !document.querySelector(".msg.live") && [...document.querySelectorAll(".msg.user:not(.unsent)")].some((m) => m.textContent.includes("worms are thriving")) && document.querySelectorAll(".msg.assistant:not(.live)").length === 2);
      assert.equal(lastAsked(provider).text, "add dry leaves and the worms are thriving");
      await until(a, "every draft written to the application", () => localStorage.getItem("kelvanto.drafts.unsaved") === null);
      // The ordinary case: a browser opened right after the send shows no edit under way.
      const next = await newPage(context, url);
      await chooseBot(next, bot);
      await openSession(next, worms);
      await answers(next, 2);
      assert.equal(await next.locator(".composer .editing").count(), 0, "no edit under way right after the send");
      await next.close();
      // Tab B gets one key: the edit stays ended there and everywhere; the key stays as B's.
      await field(other).press("Control+End");
      await other.keyboard.type("!");
      await other.locator(".composer .editing").waitFor({ state: "detached" });
      await fieldIs(other, "!", "tab B after its key");
      await until(other, "every draft written to the application", () => localStorage.getItem("kelvanto.drafts.unsaved") === null);
      const held = await heldDrafts(other);
      assert.equal(held[name], undefined, "no edit is kept");
      assert.equal(held[`kelvanto.draft:${bot}/${worms}`], "!", "tab B's key is kept as its draft");
      const later = await newPage(context, url);
      await chooseBot(later, bot);
      await openSession(later, worms);
      await answers(later, 2);
      await fieldIs(later, "!", "a browser opened after B's key");
      assert.equal(await later.locator(".composer .editing").count(), 0, "no edit under way after B's key");
      const users = await later.locator(".msg.user").allInnerTexts();
      assert.equal(users.filter((t) => t.includes("worms are thriving")).length, 1, `the edit is in the conversation once: ${JSON.stringify(users)}`);
      await later.close();
      await other.close();
    });

    const north = made.North;
    const notes = "north field notes: lime the beds in march";
    await scenario("a tab opened after the words were typed shows them", async () => {
      await openSession(a, made.South);
      await field(a).fill("south: sow rye");
      await written(a, `kelvanto.draft:${bot}/${made.South}`, "south: sow rye");
      const c = await newPage(context, url);
      await chooseBot(c, bot);
      await openSession(c, made.South);
      await fieldIs(c, "south: sow rye", "a tab opened after");
      await c.close();
    });

    await scenario("a tab open from before keeps the words another tab typed", async () => {
      // Tab B read the drafts before the words were typed.
      const stale = await newPage(context, url);
      await chooseBot(stale, bot);
      await openSession(a, north);
      await field(a).fill(notes);
      await written(a, `kelvanto.draft:${bot}/${north}`, notes);
      await openSession(stale, north);
      await field(stale).press("Control+End");
      await stale.keyboard.type(" and rake");
      await heldBy(stale, `kelvanto.draft:${bot}/${north}`, "and rake");
      await written(stale, `kelvanto.draft:${bot}/${north}`, "and rake");
      const held = (await heldDrafts(a))[`kelvanto.draft:${bot}/${north}`];
      assert.ok(held.includes(notes) && held.includes("and rake"), `the application keeps both: ${JSON.stringify(held)}`);
      await until(stale, "the stale tab shows both", (w) => document.querySelector("textarea[name=message]").value.includes(w), notes);
      await a.reload();
      await waitReady(a);
      await openSession(a, north);
      await fieldIs(a, held, "tab A after a reload");
      await stale.close();
    });
  });
}

// A session whose message holds a photo too large to come with the page: its edit sent, and
// the browser closed while the answer comes, or long after.
async function photoEdit(provider) {
  const home = providerHome("kept", [{ name: "mine", baseURL: provider.url, apiKey: key, models: ["alpha-model"] }], "mine/alpha-model");
  const host = startHost(hostProgram, home);
  const browsers = [];
  try {
    const url = await host.url;
    const setUp = await openPage(url);
    browsers.push(setUp.browser);
    const bot = (await setUp.page.evaluate(() => window.kelvanto.call("CreateBot", { name: "Photos", desc: "", type: "bot", agentType: "assistant" }))).id;
    const photo = noisePNG(1200, 1000, 11);
    const sessions = [];
    for (const title of ["One photo", "Another photo"]) {
      const session = (await setUp.page.evaluate(([b, t]) => window.kelvanto.call("CreateChatSession", { bot_id: b, title: t, desc: "" }), [bot, title])).id;
      const records = [
        { id: "u0", user_id: "tester", bot_id: bot, role: "user", content: "Photo 1: garden2.png", parts: [{ type: "text", text: "Photo 1: garden2.png" }, { type: "image_base64", base64: photo, mediaType: "image/png", name: "garden2.png" }], timestamp: 1_700_000_000_000 },
        { id: "a0", user_id: "tester", bot_id: bot, role: "assistant", content: "a garden", timestamp: 1_700_000_000_001 },
      ];
      writeFileSync(join(folderNamed(home, session), "messages.json"), JSON.stringify(records, null, 2));
      sessions.push(session);
    }
    await setUp.browser.close();

    // Opens the session in a browser of its own, in English, once its messages are shown.
    const open = async (session) => {
      const o = await openPage(url, { viewport: { width: 1280, height: 860 } });
      browsers.push(o.browser);
      await o.page.locator("select[name=language]").selectOption("en");
      await chooseBot(o.page, bot);
      await openSession(o.page, session);
      await o.page.locator(".msg.assistant").first().waitFor();
      return o;
    };
    const sendEdit = async (page, session, gate) => {
      await page.locator('.msg.user[data-id="u0"] button[data-action=edit]').click();
      await page.locator(".composer .editing", { hasText: kEditing }).waitFor();
      await page.locator(".composer .parts .chip", { hasText: "garden2.png" }).waitFor();
      await field(page).press("Control+End");
      await page.keyboard.type(" (edited)");
      await written(page, `kelvanto.edit:${bot}/${session}`, "(edited)");
      const files = draftFiles(home);
      assert.ok(files.includes("(edited)"), "the edit's words are kept");
      assert.ok(files.length < 64 * 1024, `the edit's photo is not kept with its words (${files.length} bytes)`);
      if (gate) provider.gateOn(`${gate} (edited)`, gate);
      await field(page).press("Enter");
    };
    // What a browser opened next shows of the session.
    const nextShows = async (session) => {
      const next = await open(session);
      await fieldIs(next.page, "", "the field of the browser opened next");
      assert.equal(await next.page.locator(".composer .editing").count(), 0, "no edit under way in the browser opened next");
      const users = await next.page.locator(".msg.user").count();
      await next.browser.close();
      return users;
    };

    await scenario("a sent photo edit, the browser closed long after: nothing of the edit comes back", async () => {
      const first = await open(sessions[1]);
      await sendEdit(first.page, sessions[1], "");
      await until(first.page, "the edit answered", () => !document.querySelector(".msg.live") && document.querySelectorAll(".msg.assistant:not(.live)").length === 1 && !!document.querySelector(".msg.user:not(.unsent)")?.textContent.includes("(edited)"));
      await until(first.page, "every draft written to the application", () => localStorage.getItem("kelvanto.drafts.unsaved") === null);
      await first.browser.close();
      assert.equal(await nextShows(sessions[1]), 1);
    });

    await scenario("a sent photo edit, the browser closed while the answer comes: nothing of the edit comes back", async () => {
      const first = await open(sessions[0]);
      await sendEdit(first.page, sessions[0], "Photo 1: garden2.png");
      await provider.started("Photo 1: garden2.png");
      const asked = lastAsked(provider);
      assert.deepEqual(asked, { text: "Photo 1: garden2.png (edited)", photo: true }, "the model gets the edit with its photo");
      await first.browser.close();
      provider.release("Photo 1: garden2.png");
      assert.equal(await nextShows(sessions[0]), 1);
    });
  } finally {
    for (const b of browsers.slice(0, -1)) await b.close().catch(() => {});
    await tearDown({ browser: browsers.at(-1), host, home });
  }
}

// Two tabs of one browser while the application is stopped: one typing alone keeps its words
// (the ordinary case), and two typing into one conversation keep both tabs' words. The host
// starts again at the same address with a new token, and each tab goes there.
async function stoppedHost(provider) {
  const home = providerHome("kept-stop", [{ name: "mine", baseURL: provider.url, apiKey: key, models: ["alpha-model"] }], "mine/alpha-model");
  let host = startHost(hostProgram, home);
  let browser;
  try {
    const url = await host.url;
    const port = new URL(url).port;
    const opened = await openPage(url, { viewport: { width: 1280, height: 860 } });
    browser = opened.browser;
    const { page: a, context } = opened;
    try {
      await a.locator("select[name=language]").selectOption("en");
      const bot = (await a.evaluate(() => window.kelvanto.call("CreateBot", { name: "Kilns", desc: "", type: "bot", agentType: "assistant" }))).id;
      const made = {};
      for (const title of ["Kiln", "Glaze"]) made[title] = (await a.evaluate(([b, t]) => window.kelvanto.call("CreateChatSession", { bot_id: b, title: t, desc: "" }), [bot, title])).id;
      await a.reload();
      await waitReady(a);
      await chooseBot(a, bot);
      const kiln = `kelvanto.draft:${bot}/${made.Kiln}`;
      const glaze = `kelvanto.draft:${bot}/${made.Glaze}`;
      await openSession(a, made.Kiln);
      await field(a).fill("kept before the stop");
      await written(a, kiln, "kept before the stop");
      const b = await newPage(context, url);
      await chooseBot(b, bot);
      await openSession(b, made.Kiln);
      await fieldIs(b, "kept before the stop", "tab B before the stop");

      assert.equal(await host.stop("SIGINT"), 0, "Ctrl+C ends the host cleanly");
      // The browser's storage of this address holds `words` in the entry `name`.
      const local = (page, name, words) => until(page, `the browser's ${name} holds ${JSON.stringify(words)}`, ([k, w]) => (localStorage.getItem(k) ?? "").includes(w), [name, words]);
      const typeAtEnd = async (page, words) => {
        await field(page).press("Control+End");
        await page.keyboard.type(words);
      };
      await typeAtEnd(a, " / tab A typed while stopped");
      await a.locator(".status", { hasText: "kept in this page until it can" }).waitFor();
      await local(a, kiln, "tab A typed while stopped");
      await typeAtEnd(b, " / tab B typed while stopped");
      // What tab B shows first, then what it stores: a wait that goes on says which of the two
      // did not come.
      await until(b, "tab B's field shows its own words", (w) => (document.querySelector("textarea[name=message]")?.value ?? "").includes(w), "tab B typed while stopped");
      await local(b, kiln, "tab B typed while stopped");
      const both = "kept before the stop / tab A typed while stopped / tab B typed while stopped";
      await local(a, kiln, both);
      await until(b, "tab B shows both tabs' words", (w) => document.querySelector("textarea[name=message]")?.value === w, both);
      // Tab A alone types into another conversation.
      await openSession(a, made.Glaze);
      await field(a).fill("one tab's glaze notes while stopped");
      await local(a, glaze, "one tab's glaze notes while stopped");

      host = startHost(hostProgram, home, { args: ["--port", port] });
      const again = await host.url;
      assert.equal(new URL(again).port, port, `the host serves at the same address:\n${host.stderr()}`);
      for (const page of [a, b]) {
        await page.goto(again);
        await waitReady(page);
        await chooseBot(page, bot);
      }
      await openSession(a, made.Glaze);
      await fieldIs(a, "one tab's glaze notes while stopped", "one tab's words after the restart");
      for (const page of [a, b]) {
        await openSession(page, made.Kiln);
        await fieldIs(page, both, "each tab after the restart");
      }
      await until(a, "every draft written to the application", () => localStorage.getItem("kelvanto.drafts.unsaved") === null);
      const held = await heldDrafts(a);
      assert.deepEqual([held[kiln], held[glaze]], [both, "one tab's glaze notes while stopped"], "the application keeps every tab's words");
      const other = await openPage(again, { viewport: { width: 1280, height: 860 } });
      try {
        await chooseBot(other.page, bot);
        await openSession(other.page, made.Kiln);
        await fieldIs(other.page, both, "another browser after the restart");
      } finally {
        await other.browser.close();
      }
    } catch (err) {
      await reportFailure(a, join(artifacts, "kept-words-stopped-failure.png"));
      throw err;
    }
  } finally {
    await tearDown({ browser, host, home });
  }
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  const provider = await startFakeProvider(key, { models: ["alpha-model"] });
  try {
    step("words typed before any conversation");
    await firstWords(provider);
    step("two tabs");
    await twoTabs(provider);
    step("an edit of a photo message");
    await photoEdit(provider);
    step("two tabs while the application is stopped");
    await scenario("words typed in two tabs while the application is stopped are all kept", () => stoppedHost(provider));
  } finally {
    provider.server.closeAllConnections?.();
    provider.server.close();
  }
  if (failures.length) {
    console.error(`${failures.length} failed:\n${failures.join("\n")}`);
    process.exit(1);
  }
  console.log("kept words: all passed");
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
