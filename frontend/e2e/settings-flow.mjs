// The settings screen: a provider's key is stored, used and never shown back; model
// discovery names the models fetched and a default the server does not offer; the side
// panel's width is saved and restored. Then the log viewer lists, filters and, after a
// confirmation, clears records.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { distinctColours, kPatience, step, waitReady } from "./lib.mjs";

export async function settingsFlow({ page, browser, socket, provider, key, artifacts }) {
  step("the page loads and reads the application");
  assert.equal(await page.title(), "Kelvanto");
  assert.match(await page.locator("#app-version").innerText(), /^\d+\.\d+\.\d+$/);
  await page.locator('button[data-screen="settings"]').click();
  await page.locator("#settings-title").waitFor();

  step("a provider is added with a key, which is stored and not shown back");
  await page.getByRole("button", { name: "添加服务商" }).click();
  const card = page.locator("fieldset.provider").last();
  await card.locator("input[name=name]").fill("fake");
  await card.locator("input[name=baseURL]").fill(provider.url);
  await card.locator("input[name=apiKey]").fill(key);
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
  assert.ok(!(await page.content()).includes(key), "the key is nowhere in the page");

  step("model discovery with the stored key names the models fetched and the default the server does not offer");
  await saved.locator("button[data-action=discover]").click();
  const note = saved.locator("[data-note]");
  await note.filter({ hasText: "已拉取2个模型：alpha-model, beta-model。默认模型 first-model 不在其中。" }).waitFor();
  assert.equal(await note.getAttribute("class"), "note error", "a default the server does not offer is a warning that stays");
  const last = provider.seen.at(-1);
  assert.deepEqual({ url: last.url, auth: last.auth }, { url: "/v1/models", auth: `Bearer ${key}` });
  assert.deepEqual(await saved.locator(".chip").allInnerTexts(), ["alpha-model", "beta-model"]);
  await saved.locator(".chip", { hasText: "beta-model" }).press("Enter");
  assert.equal(await saved.locator("textarea[name=models]").inputValue(), "first-model\nbeta-model");
  await page.getByRole("button", { name: "保存设置" }).click();
  await page.locator("#settings-status", { hasText: "已保存" }).waitFor();

  step("the side panel's width is saved through the keyboard and restored after a reload");
  const splitter = page.getByRole("separator");
  const layoutSaved = socket.waitForEvent("framereceived", {
    predicate: (f) => /"result":\{[^]*"drawerWidth":280[^]*"layoutWidths"/.test(String(f.payload)),
    timeout: kPatience,
  });
  await splitter.focus();
  await page.keyboard.press("Home");
  assert.equal(await splitter.getAttribute("aria-valuenow"), "280");
  await layoutSaved;
  await page.reload();
  await waitReady(page);
  assert.equal(await page.locator("#side-panel").evaluate((el) => el.getBoundingClientRect().width), 280);
  await page.locator('button[data-screen="settings"]').click();
  await page.locator("#settings-title").waitFor();

  const shot = await page.screenshot({ fullPage: false });
  writeFileSync(join(artifacts, "browser-settings.png"), shot);
  const colours = await distinctColours(page, shot);
  assert.ok(colours > 16, `the screenshot looks blank (${colours} colours)`);
}

export async function logsFlow({ page, artifacts }) {
  step("the log viewer lists records, reached with the keyboard");
  await page.locator('button[data-screen="logs"]').focus();
  await page.keyboard.press("Enter");
  await page.locator("#logs-title").waitFor();
  // The screen's heading takes the focus.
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
}
