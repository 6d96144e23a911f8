// The page in a real browser against the headless host: Debian's chromium, driven headless
// by playwright-core (no browser is ever downloaded). The host runs with a throw-away home
// and a loopback stand-in for a provider's model list. Checks that the page loads, that a
// provider's key is stored, used and never shown back, that the layout is saved and
// restored, and that the log viewer lists records and clears them after a confirmation.
// Keeps a screenshot in KV_ARTIFACTS. Every wait is on a condition of the page or the host.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
const browserPath = process.env.KV_CHROMIUM ?? "/usr/bin/chromium";
const kKey = `sk-browser-${process.pid}-${Date.now().toString(36)}`;
const kPatience = 60_000;

function step(text) {
  console.log(`- ${text}`);
}

// A provider's model list that answers only to the right key.
async function startModelServer() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push({ url: req.url, auth: req.headers.authorization ?? "" });
    if (req.url !== "/v1/models" || req.headers.authorization !== `Bearer ${kKey}`) {
      res.writeHead(401, { "content-type": "application/json" });
      res.end('{"error":"bad key"}');
      return;
    }
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ data: [{ id: "beta-model" }, { id: " alpha-model " }, { id: "beta-model" }] }));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, seen, url: `http://127.0.0.1:${server.address().port}/v1` };
}

// Starts the host and resolves to the address it prints.
function startHost(home) {
  const env = { ...process.env, HOME: join(home, "home"), XDG_CONFIG_HOME: join(home, "xdg"), APPDATA: join(home, "appdata") };
  // No session bus and no display: the host keeps secrets in its own file instead of
  // reaching a keyring outside the test.
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.DISPLAY;
  for (const d of [env.HOME, env.XDG_CONFIG_HOME, env.APPDATA]) mkdirSync(d, { recursive: true });
  const child = spawn(hostProgram, ["--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const url = new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /kelvanto-host listening on (\S+)/.exec(out);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`kelvanto-host ended (${code}) before serving:\n${stderr}`)));
  });
  return { child, url, stderr: () => stderr };
}

// Distinct colours of a PNG, counted by the browser itself.
async function distinctColours(browser, png) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.width;
      canvas.height = img.height;
      const ctx = canvas.getContext("2d");
      ctx.drawImage(img, 0, 0);
      const px = ctx.getImageData(0, 0, img.width, img.height).data;
      const colours = new Set();
      for (let i = 0; i < px.length; i += 4 * 7) colours.add((px[i] << 16) | (px[i + 1] << 8) | px[i + 2]);
      return colours.size;
    }, png.toString("base64"));
  } finally {
    await page.close();
  }
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), "kelvanto-browser-"));
  const models = await startModelServer();
  const host = startHost(home);
  let browser;
  try {
    const url = await host.url;
    step(`host at ${url.replace(/token=.*/, "token=…")}`);
    browser = await chromium.launch({
      executablePath: browserPath,
      args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
    });
    const context = await browser.newContext({ locale: "zh-CN", viewport: { width: 1280, height: 860 } });
    context.setDefaultTimeout(kPatience);
    const page = await context.newPage();
    // The page's bridge socket, to wait for the application's replies.
    const socket = page.waitForEvent("websocket");
    const problems = [];
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    page.on("console", (msg) => {
      if (msg.type() === "error") problems.push(`console: ${msg.text()}`);
    });

    step("the page loads and reads the application");
    await page.goto(url);
    await page.waitForFunction(() => document.body.dataset.ready === "true");
    assert.equal(await page.title(), "Kelvanto");
    assert.match(await page.locator("#app-version").innerText(), /^\d+\.\d+\.\d+$/);
    await page.locator("#settings-title").waitFor();

    step("a provider is added with a key, which is stored and not shown back");
    await page.getByRole("button", { name: "添加服务商" }).click();
    const card = page.locator("fieldset.provider").last();
    await card.locator("input[name=name]").fill("fake");
    await card.locator("input[name=baseURL]").fill(models.url);
    await card.locator("input[name=apiKey]").fill(kKey);
    await card.locator("textarea[name=models]").fill("first-model");
    await page.locator("select[name=securityLevel]").selectOption("confirm");
    await page.getByRole("button", { name: "保存设置" }).click();
    await page.locator("#settings-status", { hasText: "已保存" }).waitFor();
    const saved = page.locator('fieldset.provider[data-provider="fake"]');
    assert.equal(await saved.locator("input[name=apiKey]").inputValue(), "", "the key field is empty after saving");
    assert.match(await saved.locator("input[name=apiKey]").getAttribute("placeholder"), /已保存密钥/);
    const cfg = await page.evaluate(() => window.kelvanto.call("GetConfig"));
    const entry = cfg.providers.list.find((p) => p.name === "fake");
    assert.equal(entry.apiKey, "", "GetConfig never carries the key");
    assert.ok(entry.apiKeyRef, "the key is kept under a reference");
    assert.equal(cfg.tools.securityLevel, "confirm");
    assert.ok(!(await page.content()).includes(kKey), "the key is nowhere in the page");

    step("model discovery with the stored key notes its result, then clears the note");
    await saved.locator("button[data-action=discover]").click();
    const note = saved.locator("[data-note]");
    await note.filter({ hasText: "已拉取2个模型：fake" }).waitFor();
    assert.deepEqual(models.seen.at(-1), { url: "/v1/models", auth: `Bearer ${kKey}` });
    assert.deepEqual(await saved.locator(".chip").allInnerTexts(), ["alpha-model", "beta-model"]);
    await saved.locator(".chip", { hasText: "beta-model" }).press("Enter");
    assert.equal(await saved.locator("textarea[name=models]").inputValue(), "first-model\nbeta-model");
    await page.waitForFunction(() => !document.querySelector('fieldset.provider[data-provider="fake"] [data-note]')?.textContent);

    step("the side panel's width is saved through the keyboard and restored after a reload");
    const splitter = page.getByRole("separator");
    const ws = await socket;
    const layoutSaved = ws.waitForEvent("framereceived", {
      predicate: (f) => /"result":\{[^]*"drawerWidth":280[^]*"layoutWidths"/.test(String(f.payload)),
      timeout: kPatience,
    });
    await splitter.focus();
    await page.keyboard.press("Home");
    assert.equal(await splitter.getAttribute("aria-valuenow"), "280");
    await layoutSaved;
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.ready === "true");
    assert.equal(await page.locator("#side-panel").evaluate((el) => el.getBoundingClientRect().width), 280);

    const shot = await page.screenshot({ fullPage: false });
    writeFileSync(join(artifacts, "browser-settings.png"), shot);
    const colours = await distinctColours(browser, shot);
    assert.ok(colours > 16, `the screenshot looks blank (${colours} colours)`);

    step("the log viewer lists records, reached with the keyboard");
    await page.locator('button[data-screen="logs"]').focus();
    await page.keyboard.press("Enter");
    await page.locator("#logs-title").waitFor();
    // The screen moves focus to its title after it renders: wait for that, not for a frame.
    await page.waitForFunction(() => document.activeElement?.id === "logs-title");
    await page.locator(".log-records li", { hasText: "config saved and reloaded" }).first().waitFor();
    await page.locator("select[name=level]").selectOption("WARN");
    await page.waitForFunction(() => [...document.querySelectorAll(".log-records li .level")].every((e) => e.textContent === "warn"));
    await page.locator("select[name=level]").selectOption("");
    writeFileSync(join(artifacts, "browser-logs.png"), await page.screenshot());

    step("clearing asks first: Escape keeps the logs, confirming clears them");
    await page.getByRole("button", { name: "清空日志" }).click();
    const dialog = page.locator("dialog.confirm[open]");
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" }).catch(() => dialog.waitFor({ state: "hidden" }));
    assert.ok((await page.locator(".log-records li").count()) > 0);
    await page.getByRole("button", { name: "清空日志" }).click();
    await dialog.locator("button[data-action=confirm]").click();
    await page.locator(".status", { hasText: "日志已清空" }).waitFor();
    await page.waitForFunction(() => ![...document.querySelectorAll(".log-records li")].some((li) => li.textContent.includes("config saved and reloaded")));

    assert.deepEqual(problems, [], "the page reported no errors");
    console.log("browser test passed");
  } finally {
    if (browser) await browser.close();
    host.child.kill("SIGTERM");
    await new Promise((resolve) => (host.child.exitCode !== null ? resolve() : host.child.on("exit", resolve)));
    models.server.close();
    if (host.child.exitCode !== 0) console.error(`kelvanto-host ended with ${host.child.exitCode}:\n${host.stderr()}`);
    rmSync(home, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
