// The code workspace in a real browser against the headless host, driven by the keyboard
// alone: a managed project is created for a fixture git repository, a session's model answer
// writes a file with repo_write, the code panel and the diff follow without a reload, the
// written markup stays inert, a restore through the page's question deletes the file again,
// a change made outside the application shows after a refresh (a diff of over 512 KiB keeps
// only a window of its lines in the document), and deleting the project keeps the
// repository. Screenshots go to KV_ARTIFACTS and are checked not blank.
// A host that does not offer repo_write yet runs every step that does not need it and then
// ends with the exit code 77, which ctest reports as skipped.
//   KV_HOST_PROGRAM  the kelvanto-host binary
//   KV_ARTIFACTS     where screenshots go
//   KV_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { kNoRepoWrite, kRepoFile, kRepoText, kVerifyClaim, startFakeProvider } from "./fake-openai.mjs";
import { activate, openPage, reportFailure, shoot, startHost, step, tearDown, until } from "./lib.mjs";

const hostProgram = process.env.KV_HOST_PROGRAM;
const artifacts = process.env.KV_ARTIFACTS ?? join(process.cwd(), "e2e-artifacts");
const key = `sk-code-${process.pid}-${Date.now().toString(36)}`;
const kCodeAssistant = "5dmzs38e-8d26-487d-9547-55ccf7286e08";
const kSkipped = 77;
// Lines of the file changed outside the application: about 540 KiB, past the diff's cap.
const kBigLines = 10_000;

function git(dir, ...args) {
  return execFileSync("git", ["-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.invalid", ...args], { stdio: "pipe" }).toString();
}

// A big file of lines of about 54 bytes, each naming its number.
function bigText(word) {
  return Array.from({ length: kBigLines }, (_, i) => `${word} ${String(i).padStart(6, "0")} ${"x".repeat(40)}`).join("\n") + "\n";
}

// A repository with a README and the big file committed.
function makeRepo(dir) {
  mkdirSync(dir, { recursive: true });
  git(dir, "init", "-q", "-b", "main");
  writeFileSync(join(dir, "README.md"), "# fixture\n");
  writeFileSync(join(dir, "big.txt"), bigText("line"));
  git(dir, "add", "README.md", "big.txt");
  git(dir, "commit", "-q", "-m", "init");
}

// Moves a focused select to `value` with the arrow keys, as a keyboard user does.
async function chooseByKeyboard(page, select, value) {
  await select.focus();
  const values = await select.locator("option").evaluateAll((os) => os.map((o) => o.value));
  const target = values.indexOf(value);
  assert.ok(target >= 0, `the choice ${value} is offered`);
  for (let i = 0; i < values.length + 1 && (await select.inputValue()) !== value; i++) {
    const at = values.indexOf(await select.inputValue());
    await page.keyboard.press(at < target ? "ArrowDown" : "ArrowUp");
  }
  assert.equal(await select.inputValue(), value);
}

// Waits for a condition of the page, saying what was awaited when it does not come.

async function setUpProvider(page, provider) {
  step("a provider with one model is set up");
  await activate(page, page.locator('button[data-screen="settings"]'));
  await activate(page, page.getByRole("button", { name: "添加服务商" }));
  const card = page.locator("fieldset.provider").last();
  await card.locator("input[name=name]").fill("fake");
  await card.locator("input[name=baseURL]").fill(provider.url);
  await card.locator("input[name=apiKey]").fill(key);
  await card.locator("textarea[name=models]").fill("first-model");
  await chooseByKeyboard(page, page.locator("select[name=primary]"), "fake/first-model");
  await activate(page, page.getByRole("button", { name: "保存设置" }));
  await page.locator("#settings-status", { hasText: "已保存" }).waitFor();
}

async function codeFlow({ page, provider, home, problems }) {
  const repo = join(home, "fixture-repo");
  makeRepo(repo);
  await setUpProvider(page, provider);

  step("the code assistant's project list: a project is created with a typed folder");
  await activate(page, page.locator('button[data-screen="chat"]'));
  await chooseByKeyboard(page, page.locator("select[name=bot]"), kCodeAssistant);
  await activate(page, page.locator("button[data-action=new-project]"));
  await until(page, "the name field has the focus", () => document.activeElement?.getAttribute("name") === "projectName");
  await page.keyboard.type("浏览器项目");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "projectRepo");
  await page.keyboard.type(`  ${repo}  `);
  await chooseByKeyboard(page, page.locator("select[name=projectModel]"), "fake/first-model");
  await page.locator("input[name=projectName]").focus();
  await page.keyboard.press("Enter");
  const row = page.locator(".project", { hasText: "浏览器项目" });
  await row.waitFor();
  const projectId = await row.getAttribute("data-project");
  const listed = await page.evaluate(() => window.kelvanto.call("ListCodeProjects"));
  assert.deepEqual(
    listed.map((p) => [p.id, p.name, p.repoPath, p.icon, p.model]),
    [[projectId, "浏览器项目", repo, "💻", "fake/first-model"]],
    "the name and folder were trimmed and the default icon given",
  );
  // The new project is open like a code bot, with its own sessions.
  await until(page, "the project is the chosen bot", (id) => document.querySelector("select[name=bot]")?.value === id, projectId);

  step("a session of the project shows the code panel");
  await activate(page, page.locator("button[data-action=new-session]"));
  await page.locator(".code-panel [data-task-status]").waitFor();
  const sessionId = await page.locator(".session.active").getAttribute("data-session");
  assert.match(await page.locator(".code-panel [data-task-status]").innerText(), /空闲/);
  await page.locator(".code-panel", { hasText: "没有未提交的改动" }).waitFor();
  await shoot(page, artifacts, "code-panel-empty.png");

  step("the model's answer writes a file with repo_write");
  const box = page.locator("#composer-input");
  await box.focus();
  await page.keyboard.type("[repo] 写一个页面");
  await page.keyboard.press("Enter");
  await page.locator(".msg.assistant", { hasText: /已写入|repo_write is not offered/ }).waitFor();
  const offered = !(await page.locator(".msg.assistant", { hasText: kNoRepoWrite }).count());
  const written = join(repo, kRepoFile);
  if (offered) {
    step("without a reload the panel shows the changed file, a new checkpoint and the diff");
    assert.equal(readFileSync(written, "utf8"), kRepoText);
    await page.locator('.code-panel [data-files=changed] li', { hasText: kRepoFile }).waitFor();
    const auto = page.locator(".code-checkpoints > li[data-type=auto]", { hasText: kRepoFile });
    await auto.waitFor();
    assert.match(await auto.innerText(), /repo_write/);
    assert.match(await auto.innerText(), /本轮新建/, "a file the turn created is shown as such");
    const entry = page.locator(`[data-diff-file="${kRepoFile}"]`);
    await entry.waitFor();
    const lines = kRepoText.split("\n").length - 1;
    assert.match(await entry.innerText(), new RegExp(`新增[\\s\\S]*\\+${lines}`));
    await activate(page, entry.locator("button"));
    await page.locator(".diff-line.add", { hasText: "<script>window.__xss=2</script>" }).waitFor();
    assert.equal(await page.locator(".code-panel img, .code-panel script").count(), 0, "the file's markup is text");
    assert.equal(await page.evaluate(() => window.__xss), undefined, "no handler of the file ran");
    await shoot(page, artifacts, "code-panel-changed.png");

    step("restoring the checkpoint asks first, names the file, and deletes it");
    await activate(page, auto.locator("button[data-action=restore]"));
    const dialog = page.locator("dialog.restore-confirm");
    await dialog.locator(`[data-restore-file="${kRepoFile}"]`, { hasText: "删除" }).waitFor();
    // The cancel button has the focus first; the confirmation is the next one.
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.locator('.code-panel [data-task-status="restored"]').waitFor();
    assert.ok(!existsSync(written), "the restore deleted the written file");
    await page.locator(".code-checkpoints > li[data-type=before_restore]", { hasText: kRepoFile }).waitFor();
    await until(page, "the diff no longer lists the file", (f) => !document.querySelector(`[data-diff-file="${f}"]`), kRepoFile);
    const state = await page.evaluate(({ b, s }) => window.kelvanto.call("GetCodeTaskState", b, s), { b: projectId, s: sessionId });
    assert.equal(state.status, "restored");

    step("the restore is undone the same way: its snapshot brings the file back");
    const undo = page.locator(".code-checkpoints > li[data-type=before_restore]", { hasText: kRepoFile });
    await activate(page, undo.locator("button[data-action=restore]"));
    await dialog.locator(`[data-restore-file="${kRepoFile}"]`, { hasText: "覆盖" }).waitFor();
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.locator(`[data-diff-file="${kRepoFile}"]`).waitFor();
    assert.equal(readFileSync(written, "utf8"), kRepoText);
    assert.equal(await page.locator(".code-checkpoints > li[data-type=before_restore]").count(), 2);

    step("the step's preview opens the repository's file, in place of the code panel, and goes with another bot");
    const writeStep = page.locator('.msg.assistant .step[data-tool="repo_write"]').first();
    const before = problems.length;
    await activate(page, writeStep.getByRole("button", { name: "预览" }));
    // The page itself is shown: it is found in the repository, not looked for in the output folder.
    await page.locator(".preview :is(.preview-frame, .preview-text)").waitFor();
    const shown = await page.locator(".preview .preview-head h3").innerText();
    assert.ok(shown.endsWith(`/${kRepoFile}`) && !shown.includes("/workspace/"), `the repository's file: ${shown}`);
    assert.equal(await page.locator(".code-panel").count(), 0, "one side panel at a time");
    const convo = await page.locator(".conversation").evaluate((el) => el.getBoundingClientRect().width);
    assert.ok(convo >= 400, `the conversation keeps its room beside the preview: ${convo}px`);
    const codeBotId = await page.locator("select[name=bot]").inputValue();
    const other = await page.locator("select[name=bot] option").evaluateAll((os, id) => os.map((o) => o.value).find((v) => v && v !== id), codeBotId);
    await page.locator("select[name=bot]").selectOption(other);
    await until(page, "the preview closes with the other bot", () => !document.querySelector(".preview"));
    // The previewed page's own <img src=x> is not found: that is the file's doing, not the page's.
    const fromFile = problems.slice(before).filter((p) => /404 \(Not Found\)/.test(p));
    problems.splice(before, problems.length - before, ...problems.slice(before).filter((p) => !fromFile.includes(p)));
    await page.locator("select[name=bot]").selectOption(codeBotId);
    await activate(page, page.locator(`.session[data-session="${sessionId}"] .session-open`));
    await page.locator(".code-panel [data-task-status]").waitFor();

    step("a failing verification marks its step failed and the answer claiming success says so");
    await box.focus();
    await page.keyboard.type("[verify] 改一下并验证");
    await page.keyboard.press("Enter");
    const claimed = page.locator(".msg.assistant:not(.live)", { hasText: kVerifyClaim });
    await claimed.waitFor();
    const verifyStep = claimed.locator(".step.tool[data-tool=repo_verify]");
    assert.equal(await verifyStep.getAttribute("data-status"), "failed");
    assert.equal((await verifyStep.locator(".tool-status").innerText()).trim(), "失败");
    const checks = claimed.locator(".answer-note[data-note=checks]");
    assert.match(await checks.locator("[data-check=verification]").innerText(), /最后一次验证失败/);
    assert.equal(await checks.locator("[data-check=gate]").getAttribute("data-gate"), "failed_verification_claimed_complete");
    assert.match(await checks.locator("[data-check=gate]").innerText(), /验证失败了，回答却声称已成功/);
    await shoot(page, artifacts, "code-verify-failed.png");
  } else {
    step("SKIP: the host does not offer repo_write; the write and restore steps do not run");
  }

  step("a change made outside the application shows after a refresh, in a window of lines");
  // Every line changes: the diff is about twice the file and is cut at 512 KiB.
  const big = bigText("LINE");
  writeFileSync(join(repo, "big.txt"), big);
  assert.ok(big.length > 512 * 1024);
  await activate(page, page.locator("button[data-action=refresh-diff]"));
  const bigEntry = page.locator('[data-diff-file="big.txt"]');
  await bigEntry.waitFor();
  await activate(page, bigEntry.locator("button"));
  // git lists the removed lines first; the cut falls before the added ones.
  await page.locator(".diff-line.del", { hasText: "-line 000000" }).waitFor();
  await page.locator("[data-diff-truncated]").waitFor();
  const first = await page.locator(".diff-line").count();
  assert.ok(first > 0 && first < 500, `the open diff keeps ${first} line elements`);
  // End scrolls the focused diff to its last line: the truncation mark.
  await page.locator(".diff-lines").focus();
  await page.keyboard.press("End");
  await page.locator(".diff-line.trunc", { hasText: "...[truncated]" }).waitFor();
  const last = await page.locator(".diff-line").count();
  assert.ok(last > 0 && last < 500, `the scrolled diff keeps ${last} line elements`);
  await shoot(page, artifacts, "code-diff-light.png");
  await page.emulateMedia({ colorScheme: "dark" });
  await shoot(page, artifacts, "code-diff-dark.png");
  await page.emulateMedia({ colorScheme: "light" });

  step("deleting the project asks first, removes it from the list and keeps the repository");
  await activate(page, row.locator("button[data-action=delete-project]"));
  const confirm = page.locator("dialog.confirm[open]");
  await confirm.waitFor();
  assert.match(await confirm.innerText(), /会话会一并删除[\s\S]*保留/);
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await row.waitFor({ state: "detached" });
  assert.deepEqual(await page.evaluate(() => window.kelvanto.call("ListCodeProjects")), null);
  assert.equal(readFileSync(join(repo, "big.txt"), "utf8"), big, "the repository folder stays as it was");
  await until(page, "the code assistant is chosen again", (id) => document.querySelector("select[name=bot]")?.value === id, kCodeAssistant);
  return offered;
}

async function main() {
  assert.ok(hostProgram, "KV_HOST_PROGRAM names the kelvanto-host binary");
  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), "kelvanto-code-browser-"));
  const provider = await startFakeProvider(key);
  const host = startHost(hostProgram, home);
  let browser;
  let offered = false;
  try {
    const url = await host.url;
    step(`host at ${url.replace(/token=.*/, "token=…")}`);
    const opened = await openPage(url, { viewport: { width: 1440, height: 900 }, colorScheme: "light" });
    browser = opened.browser;
    const { page, problems } = opened;
    try {
      offered = await codeFlow({ page, provider, home, problems });
    } catch (err) {
      await reportFailure(page, join(artifacts, "code-browser-failure.png"));
      console.error(`page problems: ${JSON.stringify(problems)}`);
      throw err;
    }
    assert.deepEqual(problems, [], "the page reported no errors");
  } finally {
    await tearDown({ browser, host, servers: [provider.server], home });
  }
  if (!offered) {
    console.log("SKIPPED: kelvanto-host does not offer the repo_write tool, so the write, checkpoint and restore steps did not run; the other steps passed");
    process.exit(kSkipped);
  }
  console.log("code browser test passed");
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
