// The account and extension screens in a real browser against the headless host, as a
// person uses them: Debian's chromium driven headless by playwright-core, a loopback
// stand-in for the cloud service (fake-cloud.mjs) and the npm MCP test server over stdio.
// Sign-in, the reminder shown once, live notification events, schedules, the sign-in kept
// over a reload and ended by code 10011; an MCP server added, started, its tools listed,
// stopped; a skill installed from a local ZIP and removed; a DingTalk binding whose secret is
// never shown back; the local gateway's port. Untrusted text (notifications, an MCP error,
// a skill description) must stay text. Screenshots of each screen go to KV_ARTIFACTS and
// are checked not blank. Every wait is on a condition of the page, the host or the fake.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_MCP_SERVER    the MCP test server's entry script
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { axeFindings } from "./everyday-flow.mjs";
import { startFakeCloud } from "./fake-cloud.mjs";
import { activate, distinctColours, kPatience, openPage, reportFailure, savedBotFocused, startHost, step, tearDown, waitReady } from "./lib.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const mcpServer = process.env.KV_MCP_SERVER;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");

// Markup that would run if any screen inserted cloud, MCP or skill text as HTML.
const kHostile = `<img src=x onerror="window.__pwned=1">`;

const kUser = { id: "u-ann", username: "ann", email: "ann@example.test", nickname: "安妮", plan: "pro", oauth_providers: [] };

async function until(what, test) {
  const end = Date.now() + kPatience;
  for (;;) {
    if (await test()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function freePort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, "127.0.0.1", r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

async function open(page, screen) {
  await activate(page, page.locator(`nav button[data-screen="${screen}"]`));
}

// A screenshot that is not blank, and no serious accessibility finding on the screen.
async function shot(ctx, name) {
  assert.deepEqual(await axeFindings(ctx.page), [], `axe-core on ${name}`);
  const png = await ctx.page.screenshot({ path: join(ctx.artifacts, `extensions-${name}.png`) });
  const colours = await distinctColours(ctx.page, png);
  assert.ok(colours > 8, `the ${name} screenshot is not blank (${colours} colours)`);
}

async function assertInert(page) {
  assert.equal(await page.evaluate(() => window.__pwned), undefined, "no untrusted markup ran");
  assert.equal(await page.locator("main img[src='x'], .toasts img").count(), 0, "no untrusted markup became an element");
}

async function signInFlow(ctx) {
  const { page, cloud } = ctx;
  step("sign in with the form; before it the form says what signing in switches to");
  await open(page, "account");
  const note = page.locator("form.account-form #signin-note");
  assert.match(await note.innerText(), /账号有自己的服务商、机器人、会话和设置[^]*仍保存在这台电脑上[^]*退出登录后都不显示[^]*不会删除任何内容/);
  assert.equal(await page.locator("form.account-form").getAttribute("aria-describedby"), "signin-note");
  await page.locator("input[name=account]").fill("wrong@example.test");
  await page.locator("input[name=password]").fill("nope");
  await page.locator("input[name=password]").press("Enter");
  await page.locator("#account-status", { hasText: "账号或密码错误" }).waitFor();
  await page.locator("input[name=account]").fill(kUser.email);
  await page.locator("input[name=password]").fill("pw-ann");
  await page.locator("input[name=password]").press("Enter");
  await page.locator("#account-nickname", { hasText: kUser.nickname }).waitFor();

  step("the due reminder appears once");
  await page.locator('.toasts [data-reminder="r-1"]').waitFor();
  await page.locator(".notifications").waitFor();
  assert.equal(await page.locator(".toasts [data-reminder]").count(), 1);
  // Times read as a local date and minute, never as the raw ISO stamp.
  const when = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/;
  assert.match((await page.locator('.toasts [data-reminder="r-1"] p.muted').innerText()).trim(), when);
  assert.match((await page.locator('[data-notice="n-1"] span.muted').innerText()).trim(), when);

  step("notification events and the list");
  await until("the notification stream", () => cloud.streams() > 0);
  await page.locator(".notifications", { hasText: "通知推送已连接" }).waitFor();
  cloud.push("message", JSON.stringify({ title: `${kHostile}实时标题`, content: "x" }));
  cloud.push("message", { scope: "literature_task", title: "文献任务" });
  await page.locator(".event-list li", { hasText: "实时标题" }).waitFor();
  await page.locator(".event-list li", { hasText: "文献任务" }).waitFor();
  assert.ok((await page.locator(".event-list").innerText()).includes("<img"), "the event's markup is shown as text");
  await page.locator(".notice-list li", { hasText: "<b>" }).waitFor();
  await page.locator("#notify-unread", { hasText: "2" }).waitFor();
  await activate(page, page.locator('[data-notice="n-1"] button'));
  await page.locator("#notify-unread", { hasText: "1" }).waitFor();
  await assertInert(page);
  await shot(ctx, "account");

  step("dismiss the reminder by keyboard");
  await activate(page, page.locator('.toasts [data-reminder="r-1"] button'));
  await page.locator(".toasts [data-reminder]").waitFor({ state: "detached" });
}

async function schedulesFlow(ctx) {
  const { page } = ctx;
  step("the schedules of the range, one completed");
  await open(page, "schedules");
  await page.locator('[data-schedule="s-1"]').waitFor();
  assert.doesNotMatch(await page.locator('[data-schedule="s-1"] .muted').first().innerText(), /\d{4}-\d{2}-\d{2}T/);
  assert.ok(ctx.cloud.requests.some((r) => r.path === "/api/v1/schedules" && /page=1&page_size=400&start_date=\d{4}-\d\d-\d\d&end_date=/.test(r.query)));
  await activate(page, page.locator('[data-schedule="s-1"] button').first());
  await page.locator('[data-schedule="s-1"].done').waitFor();
  await shot(ctx, "schedules");
}

async function reloadAndExpireFlow(ctx) {
  const { page, cloud } = ctx;
  step("reload and stay signed in");
  const refreshes = cloud.count("/api/v1/auth/refresh-token");
  await page.reload();
  await waitReady(page);
  await open(page, "account");
  await page.locator("#account-nickname", { hasText: kUser.nickname }).waitFor();
  await until("the restore's refresh", () => cloud.count("/api/v1/auth/refresh-token") > refreshes);

  step("a forced code=10011 signs out and says so");
  await page.locator(".notifications").waitFor();
  cloud.state.expired = true; // every call and its retry after the application's own refresh
  // Refresh asks the service at once; a call of the page's own (what the reload started, a
  // count) may meet the expiry first, and then the signed-out page has no Refresh to press.
  const said = page.locator("#account-status", { hasText: "登录已过期" });
  await Promise.race([said.waitFor(), activate(page, page.locator(".notifications button", { hasText: "刷新" })).catch(() => said.waitFor())]);
  await said.waitFor();
  await page.locator("input[name=account]").waitFor();
}

async function mcpFlow(ctx) {
  const { page } = ctx;
  step("add the MCP test server, start it, see its tools, stop it");
  await open(page, "extensions");
  await activate(page, page.locator("[data-action=add-mcp]"));
  await page.locator("input[name=mcpName]").fill("everything");
  await page.locator("input[name=mcpCommand]").fill("node");
  await page.locator("textarea[name=mcpArgs]").fill(`${mcpServer}\nstdio`);
  await activate(page, page.locator("[data-action=save-mcp]"));
  const card = page.locator('[data-server="everything"]');
  await card.locator('[data-status="running"]').waitFor();
  await card.locator(".tools li", { hasText: "echo" }).first().waitFor();
  await activate(page, card.locator("[data-action=stop]"));
  await card.locator('[data-status="stopped"]').waitFor();
  // The application lists the added server among its services; the page does not call it built-in.
  const services = await page.evaluate(() => window.kelvanto.call("ListMcpServices"));
  assert.ok(services.some((s) => s.key === "everything" && s.source !== "builtin"), JSON.stringify(services));
  await open(page, "chat");
  await open(page, "extensions");
  await page.locator('.service-list [data-service]').first().waitFor();
  assert.equal(await page.locator('.service-list [data-service="everything"]').count(), 0);

  step("a server that cannot start shows its error as text");
  await activate(page, page.locator("[data-action=add-mcp]"));
  await page.locator("input[name=mcpName]").fill("broken");
  await page.locator("input[name=mcpCommand]").fill(`/nonexistent/${kHostile}`);
  await activate(page, page.locator("[data-action=save-mcp]"));
  await page.locator('[data-server="broken"] .mcp-error').waitFor();
  await page.locator("#mcp-status", { hasText: "broken" }).waitFor();
  await assertInert(page);
  assert.ok(!(await page.locator("main").innerText()).includes("mcp.exa.ai"), "the web-search server points at the stand-in");
  await shot(ctx, "mcp");
}

async function createBot(page, name) {
  await open(page, "bots");
  await activate(page, page.locator("[data-action=new-bot]"));
  await page.locator("input[name=botName]").fill(name);
  await page.locator("input[name=botName]").press("Enter");
  await page.locator(".bot-list.mine [data-bot]", { hasText: name }).waitFor();
  return page.locator(".bot-list.mine [data-bot]", { hasText: name }).getAttribute("data-bot");
}

async function skillsFlow(ctx, botId) {
  const { page } = ctx;
  step("install a skill from a local ZIP and remove it");
  const zip = join(ctx.home, "review.zip");
  execFileSync("python3", [
    "-c",
    "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('review-main/SKILL.md', sys.argv[2])",
    zip,
    `---\nname: Code Review\ndescription: '${kHostile.replaceAll("'", "''")} reviews code'\n---\nSteps.\n`,
  ]);
  await open(page, "extensions");
  await page.locator("select[name=skillBot]").selectOption(botId);
  await page.locator("select[name=skillSource]").selectOption("zip");
  await page.locator("input[name=skillAddress]").fill(zip);
  await page.locator("input[name=skillAddress]").press("Enter");
  await page.locator("#skills-status", { hasText: "code-review" }).waitFor();
  await page.locator(".skill-report", { hasText: "PASSED" }).waitFor();
  const item = page.locator('[data-skill="code-review"]');
  await item.locator(".skill-desc", { hasText: "<img" }).waitFor();
  await assertInert(page);
  await shot(ctx, "skills");
  await activate(page, item.locator("button"));
  await activate(page, page.locator("dialog[open] [data-action=confirm]"));
  await item.waitFor({ state: "detached" });
}

async function channelsFlow(ctx, botId) {
  const { page } = ctx;
  const secret = `ding-secret-${process.pid}`;
  step("save a DingTalk binding; its secret is never shown back");
  await open(page, "bots");
  await activate(page, page.locator(`[data-bot="${botId}"] button`, { hasText: "编辑" }));
  const ding = page.locator('.bot-channels [data-channel="dingtalk"]');
  await activate(page, ding.locator("summary"));
  // Enabled without its required fields, Save is refused: the focus goes to the first missing
  // field, marked, and the reason is said in the form, beside Save.
  await ding.locator('input[name="channel-dingtalk-enabled"]').check();
  await activate(page, page.locator("[data-action=save-bot]"));
  await page.locator(".bot-editor #bots-status", { hasText: "未保存" }).waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute("name") === "channel-dingtalk-CLIENT_ID");
  assert.equal(await ding.locator('input[name="channel-dingtalk-CLIENT_ID"]').getAttribute("aria-invalid"), "true");
  assert.equal(await page.locator("#bots-status").count(), 1, "the reason is said once");
  await ding.locator('input[name="channel-dingtalk-enabled"]').uncheck();
  await ding.locator('input[name="channel-dingtalk-CLIENT_ID"]').fill("ding-client");
  await ding.locator('input[name="channel-dingtalk-CLIENT_SECRET"]').fill(secret);
  await ding.locator(".muted", { hasText: "任何能给机器人发消息的人" }).waitFor();
  await activate(page, page.locator("[data-action=save-bot]"));
  await page.locator("#bots-status", { hasText: "已保存" }).waitFor();
  await savedBotFocused(page, botId);
  await activate(page, page.locator(`[data-bot="${botId}"] button`, { hasText: "编辑" }));
  await ding.locator('input[name="channel-dingtalk-CLIENT_ID"]').waitFor();
  // The application keeps every credential of a binding in the credential store and sends
  // back only that one is stored.
  for (const key of ["CLIENT_ID", "CLIENT_SECRET"]) {
    const field = ding.locator(`input[name="channel-dingtalk-${key}"]`);
    assert.equal(await field.inputValue(), "", key);
    assert.equal(await field.getAttribute("placeholder"), "已保存（留空保持不变）", key);
  }
  assert.ok(!(await page.content()).includes(secret), "the secret is nowhere in the page");
  await page.locator(".bot-mcp [data-service]").first().waitFor();

  step("a platform without a built-in connection says it needs a connector, and its binding shows that");
  const tg = page.locator('.bot-channels [data-channel="telegram"]');
  await activate(page, tg.locator("summary"));
  assert.match(await tg.locator("[data-channel-needs=connector]").innerText(), /需要连接器/);
  await tg.locator('input[name="channel-telegram-enabled"]').check();
  assert.equal(await tg.locator("[data-binding-state]").getAttribute("data-binding-state"), "needsConnector");
  assert.match(await tg.locator("[data-binding-state]").innerText(), /未连接：需要连接器/);
  await shot(ctx, "bot-editor");
  await page.keyboard.press("Escape");
}

async function gatewayFlow(ctx) {
  const { page } = ctx;
  step("switch the gateway to local and see its port");
  const port = await freePort();
  await page.evaluate((p) => window.kelvanto.call("SaveConfig", { app: { gateway: { local: { port: p } } } }), port);
  await open(page, "system");
  await page.locator("#update-version").waitFor();
  await page.locator("select[name=gatewayMode]").selectOption("remote");
  await page.locator("#gateway-note", { hasText: "remote gateway address not configured" }).waitFor();
  await page.locator("select[name=gatewayMode]").selectOption("local");
  await page.locator('#gateway-status [data-key="port"] td', { hasText: String(port) }).waitFor();
  assert.equal(await page.locator('#gateway-status [data-key="mode"] td').innerText(), "本地");
  assert.equal(await page.locator('#gateway-status [data-key="state"] td').innerText(), "运行中");
  // How long it has run, in words: no nanoseconds.
  assert.match(await page.locator('#gateway-status [data-key="uptime"] td').innerText(), /^(不到 1 秒|\d+ (天|小时|分|秒)( \d+ (小时|分|秒))?)$/);
  await shot(ctx, "system");
  await page.emulateMedia({ colorScheme: "dark" });
  await shot(ctx, "system-dark");
  await page.emulateMedia({ colorScheme: "light" });

  step("a port another program holds: the gateway shows as not running, with the cause");
  const holder = createServer();
  await new Promise((resolve) => holder.listen(0, "127.0.0.1", resolve));
  const taken = holder.address().port;
  try {
    await page.evaluate((p) => window.kelvanto.call("SaveConfig", { app: { gateway: { local: { port: p } } } }), taken);
    await page.locator("select[name=gatewayMode]").selectOption("remote");
    await page.locator("#gateway-note", { hasText: "remote gateway address not configured" }).waitFor();
    await page.locator("select[name=gatewayMode]").selectOption("local");
    await page.locator('#gateway-status [data-key="port"] td', { hasText: String(taken) }).waitFor();
    const state = page.locator('#gateway-status [data-key="state"] td');
    assert.match(await state.innerText(), new RegExp(`^未运行：listen 127\\.0\\.0\\.1:${taken}`));
    assert.equal(await page.locator('#gateway-status [data-key="uptime"]').count(), 0, "no uptime for a gateway that does not listen");
    await shot(ctx, "system-port-taken");
  } finally {
    holder.close();
  }
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  assert.ok(mcpServer, "KV_MCP_SERVER names the MCP test server");
  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), "kelvanto-ext-browser-"));
  const cloud = await startFakeCloud({
    users: { [kUser.email]: { password: "pw-ann", profile: kUser } },
    notifications: [
      { id: "n-1", type: "system", title: "<b>系统</b>通知", content: kHostile, status: "unread", created_at: "2026-12-01T08:00:00Z" },
      { id: "n-2", type: "system", title: "第二条", content: "", status: "unread", created_at: "2026-12-01T09:00:00Z" },
    ],
    reminders: [{ id: "r-1", title: "站会", description: "十点站会", remind_at: "2026-12-15T09:50:00+08:00", start_time: "2026-12-15T10:00:00+08:00" }],
    schedules: [{ id: "s-1", title: "写周报", description: "周五前", start_time: "2026-12-18T15:00:00+08:00", status: "pending" }],
  });
  // Every outside address the application knows points at the stand-in.
  // The stored sign-in needs the credential store: the keyring of the test's session bus.
  assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, "run under scripts/with-keyring.sh");
  const host = startHost(hostProgram, home, {
    sessionBus: true,
    env: {
      KELVANTO_CLOUD_URL: cloud.base,
      KELVANTO_SKILL_HUB_URL: cloud.base,
      KELVANTO_CODE_HOST: cloud.base,
      KELVANTO_NORBRIN_URL: cloud.base,
      KELVANTO_DINGTALK_API_URL: cloud.base,
      KELVANTO_WEBSEARCH_MCP_URL: `${cloud.base}/mcp`,
    },
  });
  let browser;
  try {
    const url = await host.url;
    const opened = await openPage(url, { viewport: { width: 1280, height: 900 } });
    browser = opened.browser;
    const { page, problems } = opened;
    const ctx = { page, cloud, artifacts, home };
    try {
      await signInFlow(ctx);
      await schedulesFlow(ctx);
      await reloadAndExpireFlow(ctx);
      await mcpFlow(ctx);
      const botId = await createBot(page, "渠道机器人");
      await skillsFlow(ctx, botId);
      await channelsFlow(ctx, botId);
      await gatewayFlow(ctx);
    } catch (err) {
      await reportFailure(page, join(artifacts, "extensions-failure.png"));
      console.error(`cloud requests: ${cloud.requests.slice(-15).map((r) => `${r.method} ${r.path}${r.query}`).join("\n")}`);
      throw err;
    }
    assert.deepEqual(problems, [], "the page reported no errors");
    console.log("extensions browser test passed");
  } finally {
    await tearDown({ browser, host, servers: [cloud], home });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
