// A loopback stand-in for the OCR service, speaking its wire format: a bearer-token multipart
// upload (parts "prompt_mode", "force", "file") answered by
// {"code":0,"message":"ok","data":{"id":…,"result_url":…}}, then a GET of the result URL
// (without the token) answering the layout JSON of the uploaded PDF. The layout is read from
// the PDF by `kv_pdf_tool layout` (the C++ tests' reading: page headers and footers, the
// title, section headers and text blocks with their boxes), so what the pipeline gets follows
// the file it sent.
//
// The test steers it by file name:
//   refuse(name)  uploads of that file are answered {"code":7,"message":kRefusal} until accept(name)
//   hold(name)    the next upload of that file is received, then left unanswered until
//                 release(name); held(name) resolves once it is waiting
// Requests that break the format (wrong token, a missing part, a token on the download) are
// answered with an error and recorded in `problems`.
import { execFile } from "node:child_process";
import { createServer } from "node:http";

export const kRefusal = "page limit exceeded";

// The parts of a multipart/form-data body, in order: { name, filename, type, data (Buffer) }.
export function parseMultipart(contentType, body) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType ?? "");
  if (!m) return null;
  const delimiter = Buffer.from(`--${m[1] ?? m[2]}`);
  const parts = [];
  let at = body.indexOf(delimiter);
  if (at < 0) return null;
  for (;;) {
    at += delimiter.length;
    if (body.subarray(at, at + 2).toString() === "--") return parts;
    at += 2; // CRLF after the delimiter
    const headEnd = body.indexOf("\r\n\r\n", at);
    if (headEnd < 0) return null;
    const head = body.subarray(at, headEnd).toString("utf8");
    const next = body.indexOf(Buffer.concat([Buffer.from("\r\n"), delimiter]), headEnd + 4);
    if (next < 0) return null;
    const disposition = /content-disposition:([^\r\n]*)/i.exec(head)?.[1] ?? "";
    parts.push({
      name: /\bname="([^"]*)"/.exec(disposition)?.[1] ?? "",
      filename: /\bfilename="([^"]*)"/.exec(disposition)?.[1],
      type: /content-type:\s*([^\r\n]*)/i.exec(head)?.[1]?.trim(),
      data: body.subarray(headEnd + 4, next),
    });
    at = next + 2;
  }
}

function layoutOf(pdfTool, pdf, id) {
  return new Promise((resolve, reject) => {
    const child = execFile(pdfTool, ["layout", id], { encoding: "utf8", maxBuffer: 64 << 20 }, (err, out) => (err ? reject(err) : resolve(out)));
    child.stdin.end(pdf);
  });
}

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

export async function startFakeOCR({ token, pdfTool }) {
  const uploads = []; // { fileName, promptMode, force, type, bytes, refused }
  const problems = [];
  const results = new Map(); // id -> layout JSON
  const refused = new Set();
  const holds = new Map(); // file name -> { held, released }
  let downloads = 0;
  let nextId = 1;
  const holdOf = (name) => {
    if (!holds.has(name)) holds.set(name, { held: deferred(), released: deferred() });
    return holds.get(name);
  };

  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks);
    const reply = (status, json) => {
      res.writeHead(status, { "content-type": "application/json" });
      res.end(typeof json === "string" ? json : JSON.stringify(json));
    };
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "POST" && url.pathname === "/dotsocr/v1/ocr") {
      if (req.headers.authorization !== `Bearer ${token}`) {
        problems.push(`upload with authorization "${req.headers.authorization ?? ""}"`);
        reply(401, { code: 401, message: "unauthorized" });
        return;
      }
      const parts = parseMultipart(req.headers["content-type"], body);
      const names = (parts ?? []).map((p) => p.name).join(",");
      if (!parts || names !== "prompt_mode,force,file" || !parts[2].filename) {
        problems.push(`upload is not the form prompt_mode, force, file (${names})`);
        reply(400, { code: 400, message: "bad form" });
        return;
      }
      const [mode, force, file] = parts;
      const up = { fileName: file.filename, promptMode: mode.data.toString(), force: force.data.toString(), type: file.type, bytes: file.data.length, refused: refused.has(file.filename) };
      uploads.push(up);
      if (up.refused) {
        reply(200, { code: 7, message: kRefusal });
        return;
      }
      if (holds.has(up.fileName)) {
        const h = holds.get(up.fileName);
        h.held.resolve();
        let gone = false;
        await Promise.race([h.released.promise, new Promise((r) => res.on("close", () => r((gone = true))))]);
        holds.delete(up.fileName);
        if (gone) return;
      }
      const id = `ocr-${nextId++}`;
      let layout;
      try {
        layout = await layoutOf(pdfTool, file.data, id);
      } catch (err) {
        problems.push(`the layout of ${up.fileName} could not be read: ${err.message}`);
        reply(200, { code: 3, message: "cannot read pdf" });
        return;
      }
      results.set(id, layout);
      const { port } = server.address();
      reply(200, { code: 0, message: "ok", data: { id, result_url: `http://127.0.0.1:${port}/results/${id}.json` } });
      return;
    }
    const result = /^\/results\/([\w-]+)\.json$/.exec(url.pathname);
    if (req.method === "GET" && result) {
      downloads++;
      if (req.headers.authorization) problems.push("the result download carries an authorization header");
      if (!results.has(result[1])) {
        res.writeHead(404);
        res.end("no such result");
        return;
      }
      reply(200, results.get(result[1]));
      return;
    }
    problems.push(`unexpected ${req.method} ${req.url}`);
    res.writeHead(404);
    res.end("not found");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    server,
    uploads,
    problems,
    downloads: () => downloads,
    uploadURL: `http://127.0.0.1:${server.address().port}/dotsocr/v1/ocr`,
    refuse: (name) => refused.add(name),
    accept: (name) => refused.delete(name),
    hold: (name) => void holdOf(name),
    held: (name) => holdOf(name).held.promise,
    release: (name) => holdOf(name).released.resolve(),
  };
}
