// Streamed turns against the stand-in provider: an answer streamed as Markdown, a tool step
// in the timeline whose file opens in the preview, a turn stopped mid-stream with Escape, a
// turn that goes on after the page was reloaded, and an outside link of a previewed page
// handed to the browser; a file attached in the composer reaches the model.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { activate, distinctColours, step, waitReady } from "./lib.mjs";

async function send(page, text) {
  const box = page.locator("textarea[name=message]");
  await box.focus();
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

const live = ".msg.live";

export async function streamFlow({ page, context, provider, artifacts }) {
  step("Shift+Enter starts a new line, Enter sends; the answer streams in as Markdown");
  const box = page.locator("textarea[name=message]");
  await box.focus();
  await page.keyboard.type("第一行");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("第二行");
  assert.equal(await box.inputValue(), "第一行\n第二行");
  await page.keyboard.press("Enter");
  await page.locator(".msg.user", { hasText: "第二行" }).waitFor();
  const answer = page.locator(".msg.assistant:not(.live)", { hasText: "分几段到达" });
  await answer.waitFor();
  assert.equal(await answer.locator("strong").innerText(), "流式");
  await page.locator(live).waitFor({ state: "detached" });
  // The reasoning and any thinking steps are there, folded.
  const reasoning = answer.locator("details.reasoning");
  assert.equal(await reasoning.count(), 1);
  assert.equal(await reasoning.getAttribute("open"), null);
  assert.match(await reasoning.textContent(), /先想一想/);
  assert.equal(await answer.locator("details[open]").count(), 0);
  assert.equal(await box.inputValue(), "");

  step("a file attached with the composer goes to the model as a part of the message");
  await page.locator(".composer input[type=file]").setInputFiles({ name: "note.txt", mimeType: "text/plain", buffer: Buffer.from("附件内容XYZ") });
  await page.locator(".composer .parts .chip", { hasText: "note.txt" }).waitFor();
  const before = provider.seen.length;
  await send(page, "读一下附件");
  await page.locator(".msg.user", { hasText: "读一下附件" }).locator(".chip", { hasText: "note.txt" }).waitFor();
  await page.locator(live).waitFor({ state: "detached" });
  const asked = provider.seen.slice(before).find((r) => r.url === "/v1/chat/completions" && JSON.parse(r.body).stream);
  assert.ok(asked?.body.includes("读一下附件") && asked.body.includes("附件内容XYZ"), "the text and the attachment's text reached the model");
  assert.equal(await page.locator(".composer .parts").count(), 0, "the composer's attachments are sent and cleared");

  step("a tool step in the timeline; the file it wrote opens in the preview");
  await send(page, "写一份报告 [tool]");
  const tool = page.locator(".msg .step.tool[data-tool=artifact_write]").last();
  await tool.waitFor();
  await page.locator(".msg.assistant:not(.live)", { hasText: "已写入 report.md" }).waitFor();
  assert.equal(await tool.getAttribute("data-status"), "ok");
  assert.match(await tool.innerText(), /写入生成文件/);
  await tool.getByRole("button", { name: "预览" }).click();
  await page.locator(".preview .markdown h1", { hasText: "报告" }).waitFor();
  await page.locator("button[data-action=close-preview]").click();

  step("the session's output folder opens in the preview, read from its ticket address");
  await page.locator(".output-folder summary").click();
  await activate(page, page.locator(".output-folder").getByRole("button", { name: "查看" }));
  const entry = page.locator(".preview-dir button", { hasText: "report.md" });
  await entry.waitFor();
  await activate(page, entry);
  await page.locator(".preview .markdown h1", { hasText: "报告" }).waitFor();
  // Escape in the preview closes it and leaves the conversation alone.
  await page.keyboard.press("Escape");
  await page.locator(".preview").waitFor({ state: "detached" });

  step("a second turn stopped mid-stream with Escape");
  await send(page, "慢慢说 [gate:stop]");
  await provider.started("stop");
  await page.locator(live, { hasText: "第一段：stop" }).waitFor();
  await page.keyboard.press("Escape");
  // The model call itself is cancelled.
  await provider.dropped("stop");
  await page.locator(live).waitFor({ state: "detached" });
  const stopped = page.locator(".msg.assistant", { hasText: "第一段：stop" }).last();
  await stopped.waitFor();
  // The mark the stop stored with the reply is shown as a badge, not as its text.
  assert.equal((await stopped.locator("[data-marker=stopped]").innerText()).trim(), "已停止");
  assert.ok(!(await stopped.locator(".markdown").innerText()).includes("[已停止]"));
  assert.ok(!(await stopped.innerText()).includes("第二段"), "nothing after the stop");
  await page.locator("button[data-action=send]").waitFor();

  step("in English, what the page says about this session (a stopped turn, tool steps) has no Chinese");
  await page.locator("select[name=language]").selectOption("en");
  await stopped.locator("[data-marker=stopped]", { hasText: "Stopped" }).waitFor();
  const said = await page.evaluate(() =>
    [...document.querySelectorAll(".session-desc, [data-marker], .step .phase, .step .intent, .step .tool-status, .msg-head, .msg-actions, .composer-actions, .live-state")]
      .map((el) => el.textContent ?? "")
      .filter((text) => /[\u3400-\u9fff]/.test(text)),
  );
  assert.ok((await page.locator(".msg .step.tool").count()) > 0, "the session has tool steps");
  assert.deepEqual(said, []);
  await page.locator("select[name=language]").selectOption("zh-CN");

  step("a reloaded page picks the running turn up and keeps streaming");
  await send(page, "讲个长故事 [gate:reload]");
  await provider.started("reload");
  await page.locator(live, { hasText: "第一段：reload" }).waitFor();
  await page.reload();
  await waitReady(page);
  await page.locator(live, { hasText: "第一段：reload" }).waitFor();
  provider.release("reload");
  const resumed = page.locator(".msg.assistant:not(.live)", { hasText: "第二段：reload 完成" });
  await resumed.waitFor();
  assert.match(await resumed.innerText(), /第一段：reload/);
  await page.locator(live).waitFor({ state: "detached" });
  const shot = await page.screenshot();
  writeFileSync(join(artifacts, "browser-chat-stream.png"), shot);
  assert.ok((await distinctColours(page, shot)) > 16, "the streamed chat screenshot looks blank");

  step("an outside link in a previewed page opens in the browser, through the preview's message");
  await send(page, "做一个网页 [page]");
  const pageTool = page.locator(".msg .step.tool[data-tool=artifact_write]").last();
  await page.locator(".msg.assistant:not(.live)", { hasText: "已写入 page.html" }).waitFor();
  await pageTool.getByRole("button", { name: "预览" }).click();
  const frame = page.frameLocator("iframe.preview-frame");
  // The outside address answers here, so the opened page shows where it went.
  await context.route("https://example.invalid/**", (r) => r.fulfill({ contentType: "text/plain", body: "outside" }));
  const opened = context.waitForEvent("page");
  await frame.locator("a", { hasText: "文档" }).click();
  const popup = await opened;
  await popup.waitForLoadState();
  assert.equal(popup.url(), "https://example.invalid/docs");
  await popup.close();
}

// A user switch warms the new user's session up; 300 ms after it is done the page reads its
// lists again, now the new user's.
export async function warmupFlow({ page }) {
  step("after a user switch's warm-up the lists are read again");
  await page.locator('button[data-screen="chat"]').click();
  await page.locator("select[name=bot] option", { hasText: "浏览器助手" }).waitFor({ state: "attached" });
  await page.evaluate(() => window.kelvanto.call("InitUserSession", "browser-test-user-2", ""));
  await page.locator("select[name=bot] option", { hasText: "浏览器助手" }).waitFor({ state: "detached" });
  assert.equal(await page.locator(".session").count(), 0);
}
