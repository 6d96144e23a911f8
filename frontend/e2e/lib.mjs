// What the browser tests share: the headless host with a throw-away home, the readiness of
// the page, and the check that a screenshot is not blank.
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

export const kPatience = 60_000;

export function step(text) {
  console.log(`- ${text}`);
}

// Starts the host and resolves `url` to the address it prints. `opts.env` points it at
// loopback stand-ins; `opts.sessionBus` keeps the test's session bus (scripts/with-keyring.sh
// runs an unlocked keyring on it) for flows that store a sign-in.
export function startHost(program, home, opts = {}) {
  const env = { ...process.env, ...(opts.env ?? {}), HOME: join(home, "home"), XDG_CONFIG_HOME: join(home, "xdg"), APPDATA: join(home, "appdata") };
  // No session bus and no display: the host keeps secrets in its own file instead of
  // reaching a keyring outside the test.
  if (!opts.sessionBus) delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.DISPLAY;
  for (const d of [env.HOME, env.XDG_CONFIG_HOME, env.APPDATA]) mkdirSync(d, { recursive: true });
  const child = spawn(program, ["--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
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
  const stop = async () => {
    child.kill("SIGTERM");
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on("exit", resolve)));
    return child.exitCode;
  };
  return { child, url, stop, stderr: () => stderr };
}

// Presses Enter on the element, as a keyboard user does.
export async function activate(page, locator) {
  await locator.focus();
  await page.keyboard.press("Enter");
}

export async function waitReady(page) {
  await page.waitForFunction(() => document.body.dataset.ready === "true");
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
