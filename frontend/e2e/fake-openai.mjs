// A loopback stand-in for an OpenAI-compatible provider: its model list, and chat
// completions streamed as server-sent events. Only the right key is answered. What a
// streamed reply holds follows markers in the last user message:
//   [tool]       first a call of artifact_write ("report.md"), then an answer about it
//   [page]       the same with a web page ("page.html") that links to an outside address
//   [run]        first a call of system_run (output on both streams, exit code 3), then an answer
//   [wide]       an answer with a table of many columns and a long unbroken word
//   [code]       an answer with a fenced code block (kCodeText)
//   [repo]       when the request offers repo_write: first a call of it (kRepoFile with
//                kRepoText), then an answer; otherwise an answer saying it is not offered
//   [gate:NAME]  a first paragraph, then nothing until the test calls release(NAME); so does a
//                message holding a text given to gateOn(text, NAME)
//   [quiet:NAME] nothing at all until the test calls release(NAME), then a short answer
//   [verify]     when the request offers repo_verify: a repo_write (kVerifyFile), then a
//                repo_verify of a command that fails (exit 1), then an answer claiming the work
//                is done, also after the application asks for a review of that claim
//   anything else: some reasoning, then a short Markdown answer in several pieces
// Requests that do not stream (the session summary) get a small JSON answer. The literature
// Markdown model (its system prompt names the OCR-to-Markdown engine) gets the OCR document
// back as the paper: a front matter with the first heading as title, the body without the
// metadata-only lines, and the repair step's document unchanged. POST /v1/embeddings answers
// a vector of kEmbeddingDimension numbers drawn from the input's words.
import { createServer } from "node:http";

export const kReportText = "# 报告\n\n浏览器测试写入的文件。\n";
export const kPageText = '<!doctype html><meta charset="utf-8"><title>页</title><p><a href="https://example.invalid/docs">文档</a></p>';

// The command "[run]" asks for: a long standard output, a line on standard error, exit code 3.
export const kRunCommand = "for i in $(seq 1 30); do echo out-line-$i; done; echo err-line >&2; exit 3";

export const kCodeText = "echo copy-me && ls -la";

// The repository file "[repo]" asks for: markup that must stay text wherever it is shown.
export const kRepoFile = "inert.html";
export const kRepoText = '<img src=x onerror="window.__xss=1">\n<script>window.__xss=2</script>\n<p>plain</p>\n';
export const kNoRepoWrite = "repo_write is not offered";

// The file "[verify]" writes before its failing check.
export const kVerifyFile = "verify-note.txt";
export const kVerifyClaim = "已完成修改。";

// The literature vector store's fixed dimension.
export const kEmbeddingDimension = 1024;

// Words hashed into signed buckets and scaled to unit length: equal texts, equal vectors.
function embeddingOf(text) {
  const v = new Array(kEmbeddingDimension).fill(0);
  for (const word of String(text).toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? []) {
    let h = 2166136261;
    for (let i = 0; i < word.length; i++) h = Math.imul(h ^ word.charCodeAt(i), 16777619) >>> 0;
    v[h % kEmbeddingDimension] += h & 0x80000000 ? -1 : 1;
  }
  const norm = Math.hypot(...v) || 1;
  return v.map((x) => x / norm);
}

const kMarkdownEngine = "OCR-to-Markdown reconstruction engine";

// What the Markdown model makes of one of the library's three prompts.
function markdownReply(prompt) {
  const after = (marker) => {
    const at = prompt.indexOf(marker);
    return at < 0 ? null : prompt.slice(at + marker.length);
  };
  const repair = after("Markdown document to repair:\n");
  if (repair !== null) return repair;
  const ocr = after("Complete OCR document:\n") ?? "";
  const body = ocr
    .split("\n")
    .filter((l) => !l.startsWith("[OCR-METADATA-ONLY"))
    .join("\n")
    .trim();
  const title = /^#+\s+(.+)$/m.exec(body)?.[1]?.trim() ?? "Untitled";
  const front = `---\ntitle: ${JSON.stringify(title)}\n---`;
  if (prompt.includes("First agent-loop step")) return front;
  const given = /preserving these values unless the OCR clearly contradicts them:\n([\s\S]*?)\n\nComplete OCR document:/.exec(prompt)?.[1];
  return `${given ?? front}\n\n${body}\n`;
}

// The file a marker asks the model to write.
const kWrites = { "[tool]": ["report.md", kReportText], "[page]": ["page.html", kPageText] };

function chunk(model, delta, finish = null) {
  return { id: "chatcmpl-fake", object: "chat.completion.chunk", created: 1, model, choices: [{ index: 0, delta, finish_reason: finish }] };
}

function lastUserText(messages) {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== "user") continue;
    if (typeof m.content === "string") return { text: m.content, index: i };
    if (Array.isArray(m.content)) return { text: m.content.map((p) => p.text ?? "").join(""), index: i };
  }
  return { text: "", index: -1 };
}

// `opts.models` replaces the model list it offers (by default two models, one listed twice
// and one with blanks around it); `opts.modelsDelayMs` answers the list that much later, as a
// slow remote server does; `opts.beforeModels()` is awaited before the list is answered or
// refused (a test holds a connect there).
export async function startFakeProvider(key, opts = {}) {
  const offered = opts.models ?? ["beta-model", " alpha-model ", "beta-model"];
  const seen = [];
  const gates = new Map(); // name -> { release, released, started, startedResolve, closed }
  const gatedTexts = []; // [text, name], shaped like a "[gate:NAME]" match: gated[1] is the name
  const gate = (name) => {
    if (!gates.has(name)) {
      let release;
      let started;
      let dropped;
      const g = {
        released: new Promise((r) => (release = r)),
        started: new Promise((r) => (started = r)),
        dropped: new Promise((r) => (dropped = r)),
      };
      g.release = release;
      g.markStarted = started;
      g.markDropped = dropped;
      gates.set(name, g);
    }
    return gates.get(name);
  };

  const server = createServer(async (req, res) => {
    let body = "";
    for await (const part of req) body += part;
    seen.push({ url: req.url, auth: req.headers.authorization ?? "", body });
    if (req.method === "GET" && req.url === "/v1/models") await opts.beforeModels?.();
    if (req.headers.authorization !== `Bearer ${key}`) {
      res.writeHead(401, { "content-type": "application/json" });
      res.end('{"error":"bad key"}');
      return;
    }
    if (req.method === "GET" && req.url === "/v1/models") {
      if (opts.modelsDelayMs) await new Promise((r) => setTimeout(r, opts.modelsDelayMs));
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ data: offered.map((id) => ({ id })) }));
      return;
    }
    if (req.method === "POST" && req.url === "/v1/embeddings") {
      const { input = "", model = "fake-embedding" } = JSON.parse(body || "{}");
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ object: "list", model, data: [{ object: "embedding", index: 0, embedding: embeddingOf(input) }], usage: { prompt_tokens: 1, total_tokens: 1 } }));
      return;
    }
    if (req.method !== "POST" || req.url !== "/v1/chat/completions") {
      res.writeHead(404);
      res.end();
      return;
    }
    const request = JSON.parse(body || "{}");
    const model = request.model ?? "fake";
    const messages = request.messages ?? [];
    const system = messages.filter((m) => m.role === "system").map((m) => (typeof m.content === "string" ? m.content : "")).join("\n");
    const markdown = system.includes(kMarkdownEngine) ? markdownReply(lastUserText(messages).text) : null;
    if (!request.stream) {
      res.writeHead(200, { "content-type": "application/json" });
      const content = markdown ?? JSON.stringify({ title: "浏览器测试", desc: "", dailyNote: "" });
      res.end(JSON.stringify({ id: "c", object: "chat.completion", created: 1, model, choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }], usage: { prompt_tokens: 5, completion_tokens: 5, total_tokens: 10 } }));
      return;
    }
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    let open = true;
    res.on("close", () => (open = false));
    const send = (c) => open && res.write(`data: ${JSON.stringify(c)}\n\n`);
    const finish = (reason) => {
      send(chunk(model, {}, reason));
      send({ id: "chatcmpl-fake", object: "chat.completion.chunk", created: 1, model, choices: [], usage: { prompt_tokens: 20, completion_tokens: 10, total_tokens: 30 } });
      if (open) res.end("data: [DONE]\n\n");
    };
    const pieces = (text) => {
      for (const p of text.match(/[\s\S]{1,6}/g) ?? []) send(chunk(model, { content: p }));
    };
    send(chunk(model, { role: "assistant", content: "" }));
    const { text, index } = lastUserText(messages);
    const answeredTool = messages.slice(index + 1).some((m) => m.role === "tool");
    const gated = /\[gate:(\w+)\]/.exec(text) ?? gatedTexts.find(([t]) => text.includes(t));
    const write = Object.entries(kWrites).find(([marker]) => text.includes(marker));
    const offersRepoWrite = (request.tools ?? []).some((tool) => tool?.function?.name === "repo_write");
    const offersRepoVerify = (request.tools ?? []).some((tool) => tool?.function?.name === "repo_verify");
    const quiet = /\[quiet:(\w+)\]/.exec(text);
    // The user's own last message: the application's reviews of an answer come as user
    // messages too, marked "[system:…]".
    const textOf = (m) => (typeof m.content === "string" ? m.content : Array.isArray(m.content) ? m.content.map((p) => p.text ?? "").join("") : "");
    let asked = -1;
    for (let i = messages.length - 1; i >= 0 && asked < 0; i--) {
      if (messages[i].role === "user" && !textOf(messages[i]).trimStart().startsWith("[system:")) asked = i;
    }
    const verifying = asked >= 0 && textOf(messages[asked]).includes("[verify]") && offersRepoVerify;
    const toolsSinceAsked = asked < 0 ? 0 : messages.slice(asked + 1).filter((m) => m.role === "tool").length;
    if (markdown !== null) {
      pieces(markdown);
      finish("stop");
    } else if (verifying && toolsSinceAsked === 0) {
      const args = JSON.stringify({ path: kVerifyFile, content: "checked\n" });
      send(chunk(model, { tool_calls: [{ index: 0, id: "call_verify_write", type: "function", function: { name: "repo_write", arguments: args } }] }));
      finish("tool_calls");
    } else if (verifying && toolsSinceAsked === 1) {
      const args = JSON.stringify({ commands: ["echo check-failed; exit 1"] });
      send(chunk(model, { tool_calls: [{ index: 0, id: "call_verify", type: "function", function: { name: "repo_verify", arguments: args } }] }));
      finish("tool_calls");
    } else if (verifying) {
      pieces(kVerifyClaim);
      finish("stop");
    } else if (quiet) {
      const g = gate(quiet[1]);
      g.markStarted();
      await Promise.race([g.released, new Promise((r) => res.on("close", r))]);
      if (!open) {
        g.markDropped();
        return;
      }
      pieces(`安静之后：${quiet[1]} 完成。`);
      finish("stop");
    } else if (text.includes("[repo]") && !offersRepoWrite) {
      pieces(kNoRepoWrite);
      finish("stop");
    } else if (text.includes("[repo]") && !answeredTool) {
      const args = JSON.stringify({ path: kRepoFile, content: kRepoText });
      send(chunk(model, { tool_calls: [{ index: 0, id: "call_repo", type: "function", function: { name: "repo_write", arguments: args } }] }));
      finish("tool_calls");
    } else if (text.includes("[repo]")) {
      pieces(`已写入 ${kRepoFile}。`);
      finish("stop");
    } else if (text.includes("[wide]")) {
      const cols = Array.from({ length: 14 }, (_, i) => `column-${i}`);
      pieces(`| ${cols.join(" | ")} |\n|${cols.map(() => "---").join("|")}|\n| ${cols.map((c) => `${c}-value`).join(" | ")} |\n\n${"unbroken".repeat(40)}\n`);
      finish("stop");
    } else if (text.includes("[code]")) {
      pieces(`这样运行：\n\n\`\`\`bash\n${kCodeText}\n\`\`\`\n`);
      finish("stop");
    } else if (text.includes("[run]") && !answeredTool) {
      const args = JSON.stringify({ command: kRunCommand });
      send(chunk(model, { tool_calls: [{ index: 0, id: "call_run", type: "function", function: { name: "system_run", arguments: args } }] }));
      finish("tool_calls");
    } else if (text.includes("[run]")) {
      pieces("命令已运行，退出码 3。");
      finish("stop");
    } else if (write && !answeredTool) {
      const [path, content] = write[1];
      const args = JSON.stringify({ path, content });
      send(chunk(model, { tool_calls: [{ index: 0, id: `call_${path}`, type: "function", function: { name: "artifact_write", arguments: args } }] }));
      finish("tool_calls");
    } else if (write) {
      pieces(`已写入 ${write[1][0]}，请查看。`);
      finish("stop");
    } else if (gated) {
      const g = gate(gated[1]);
      // Long enough for the application to stream it at once rather than hold it back.
      pieces(`第一段：${gated[1]} 开始。这一段足够长，应用收到后会立刻把它流式显示在聊天窗口里。\n\n`);
      g.markStarted();
      await Promise.race([g.released, new Promise((r) => res.on("close", r))]);
      if (!open) {
        g.markDropped();
        return;
      }
      pieces(`第二段：${gated[1]} 完成。`);
      finish("stop");
    } else {
      send(chunk(model, { content: null, reasoning_content: "先想一想：用户在打招呼，" }));
      send(chunk(model, { content: null, reasoning_content: "应当友好地回答。" }));
      pieces("你好！这是**流式**回答，分几段到达。它足够长，应用会在文字到达时就把它显示出来。");
      finish("stop");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    server,
    seen,
    url: `http://127.0.0.1:${server.address().port}/v1`,
    // Resolves once the gated reply has sent its first paragraph.
    started: (name) => gate(name).started,
    release: (name) => gate(name).release(),
    // Gates every request whose last user message holds `text` under `name`.
    gateOn: (text, name) => void gatedTexts.push([text, name]),
    // Resolves once the client dropped the gated reply before it was released.
    dropped: (name) => gate(name).dropped,
  };
}
