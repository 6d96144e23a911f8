// What the browser tests share: the headless host with a throw-away home, the browser and
// its page, the readiness of the page, and the check that a screenshot is not blank.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { crc32, deflateSync } from "node:zlib";
import { chromium } from "playwright-core";

export const kPatience = 60_000;

export function step(text) {
  console.log(`- ${text}`);
}

// A throw-away data folder whose user "tester" has these providers and `primary` as the
// default model, so the page opens with a model connected.
export function providerHome(prefix, providers, primary) {
  const home = mkdtempSync(join(tmpdir(), `kelvanto-${prefix}-`));
  const dir = join(home, "appdata", "kelvanto");
  mkdirSync(join(dir, "tester"), { recursive: true });
  writeFileSync(join(dir, "default.user"), "tester\n");
  writeFileSync(join(dir, "tester", "kelvanto.json"), JSON.stringify({ providers: { list: providers }, agents: { defaults: { model: { primary } } } }));
  return home;
}

// Scenarios that share a page run one after another: a failed one is reported at the end
// (`failures`), and the next one sets up what it needs itself.
export function scenarios() {
  const failures = [];
  const scenario = async (name, fn) => {
    step(name);
    try {
      await fn();
    } catch (err) {
      const first = err.message.split("\n")[0];
      console.error(`  FAILED: ${first}`);
      failures.push(`${name}: ${first}`);
    }
  };
  return { failures, scenario };
}

// What a failure note on the page says: kind, title, detail and cause line.
export async function failureOf(locator) {
  await locator.waitFor();
  return {
    kind: await locator.getAttribute("data-kind"),
    title: await locator.locator(".failure-title").innerText(),
    detail: await locator.locator(".failure-detail").innerText(),
    cause: await locator.locator(".failure-raw").innerText().catch(() => ""),
  };
}

// Starts the host and resolves `url` to the address it prints. `opts.env` points it at
// loopback stand-ins; `opts.sessionBus` keeps the test's session bus (scripts/with-keyring.sh
// runs an unlocked keyring on it) for flows that store a sign-in; `opts.args` replaces
// "--port 0" (a free port). stop(signal) ends it (SIGTERM by default).
export function startHost(program, home, opts = {}) {
  const env = { ...process.env, ...(opts.env ?? {}), HOME: join(home, "home"), XDG_CONFIG_HOME: join(home, "xdg"), APPDATA: join(home, "appdata") };
  // No session bus and no display: the host keeps secrets in its own file instead of
  // reaching a keyring outside the test.
  if (!opts.sessionBus) delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.DISPLAY;
  for (const d of [env.HOME, env.XDG_CONFIG_HOME, env.APPDATA]) mkdirSync(d, { recursive: true });
  const child = spawn(program, opts.args ?? ["--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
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
  const stop = async (signal = "SIGTERM") => {
    child.kill(signal);
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on("exit", resolve)));
    return child.exitCode;
  };
  return { child, url, stop, stderr: () => stderr };
}

// Waits until the message field holds `text`; the error says what it holds instead.
export async function fieldIs(page, text, what) {
  try {
    await page.waitForFunction((want) => document.querySelector("textarea[name=message]")?.value === want, text, { timeout: 10_000 });
  } catch {
    const got = await page.locator("textarea[name=message]").inputValue().catch(() => "?");
    throw new Error(`${what}: the field holds ${JSON.stringify(got)}, not ${JSON.stringify(text)}`);
  }
}

// Presses Enter on the element, as a keyboard user does.
export async function activate(page, locator) {
  await locator.focus();
  await page.keyboard.press("Enter");
}

// After a bot is saved the page moves the focus to its card in the next frame; a key pressed
// before that lands where the focus goes, not on the element the test focused.
export async function savedBotFocused(page, botId) {
  await until(page, `the card of the saved bot ${botId} has the focus`,
    (id) => !!document.activeElement?.closest(`[data-bot="${CSS.escape(id)}"]`), botId);
}

export async function waitReady(page) {
  await page.waitForFunction(() => document.body.dataset.ready === "true");
}

// Waits for fn(arg) to hold in the page; the error names what was awaited.
export async function until(page, what, fn, arg) {
  try {
    await page.waitForFunction(fn, arg, { timeout: kPatience });
  } catch (err) {
    throw new Error(`${what}: ${err.message}`);
  }
}

// Gives the window a new size and waits until the page has taken it: the window reports the
// width, a frame has passed (the page hears of a media change in the frame after the resize),
// and the side panel folds or unfolds as that width asks.
export async function resizeTo(page, size) {
  await page.setViewportSize(size);
  await until(page, `the window is ${size.width} px wide`, (w) => window.innerWidth === w, size.width);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await until(page, `the side panel follows the width ${size.width}`, () => {
    const side = document.getElementById("side-panel");
    return !side || side.classList.contains("overlay") === matchMedia("(max-width: 999px)").matches;
  });
}

// Debian's chromium (KV_CHROMIUM to choose another) headless, one Chinese-locale page on
// `url`, resolved once the page is ready. Errors the page reports are collected in
// `problems`. `opts.beforeLoad(page)` runs before the page loads (to catch its bridge socket)
// and its result is handed back as `loaded`. The caller closes `browser`.
export async function openPage(url, { viewport, colorScheme, beforeLoad } = {}) {
  const browser = await chromium.launch({
    executablePath: process.env.KV_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  try {
    const context = await browser.newContext({ locale: "zh-CN", viewport, ...(colorScheme ? { colorScheme } : {}) });
    context.setDefaultTimeout(kPatience);
    const page = await context.newPage();
    const loaded = beforeLoad?.(page);
    const problems = [];
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    page.on("console", (msg) => {
      if (msg.type() === "error") problems.push(`console: ${msg.text()}`);
    });
    await page.goto(url);
    await waitReady(page);
    return { browser, context, page, problems, loaded };
  } catch (err) {
    await browser.close();
    throw err;
  }
}

// The end of every browser test: the browser closed, the host stopped (its stderr shown when
// it did not end cleanly), the loopback stand-ins closed and the throw-away home removed.
export async function tearDown({ browser, host, servers = [], home }) {
  if (browser) await browser.close();
  const code = await host.stop();
  for (const server of servers) {
    server.closeAllConnections?.();
    server.close();
  }
  if (code !== 0) console.error(`kelvanto-host ended with ${code}:\n${host.stderr()}`);
  rmSync(home, { recursive: true, force: true });
}

// What the page showed when a step failed: a screenshot in `file` and its status lines.
export async function reportFailure(page, file) {
  await page.screenshot({ path: file }).catch(() => {});
  console.error(`status lines: ${JSON.stringify(await page.locator(".status").allInnerTexts().catch(() => []))}`);
}

// Saves a screenshot of the page under `name` in `artifacts` and checks it is not blank.
export async function shoot(page, artifacts, name) {
  const shot = await page.screenshot({ fullPage: false });
  writeFileSync(join(artifacts, name), shot);
  const colours = await distinctColours(page, shot);
  assert.ok(colours > 16, `the screenshot ${name} looks blank (${colours} colours)`);
}

// Distinct colours of a PNG, counted by the browser in `page` itself (a page of its own
// would send the tested page to the background, where the browser slows its timers).
export async function distinctColours(page, png) {
  return page.evaluate(async (b64) => {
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
}

// A PNG of `width` x `height` noise (so it does not compress), in base64.
export function noisePNG(width, height, seed) {
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "latin1");
    data.copy(out, 8);
    out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);  // 8 bits, RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < rows.length; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    rows[i] = i % (width * 3 + 1) === 0 ? 0 : x & 0xff;
  }
  const png = Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header), chunk("IDAT", deflateSync(rows, { level: 0 })), chunk("IEND", Buffer.alloc(0))]);
  return png.toString("base64");
}

// The first folder named `name` under `root`, or null.
export function folderNamed(root, name) {
  for (const entry of readdirSync(root)) {
    const p = join(root, entry);
    if (!statSync(p, { throwIfNoEntry: false })?.isDirectory()) continue;
    if (entry === name) return p;
    const found = folderNamed(p, name);
    if (found) return found;
  }
  return null;
}
