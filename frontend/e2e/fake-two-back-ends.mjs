// A model server on loopback that speaks both wire protocols: OpenAI-compatible under /v1
// (its model list names "alpha") and Anthropic's Messages; each test gives the turns its own
// answers. `other(req, res, url)` may answer a request first (true when it did), and
// `configuredHome` makes a data folder with a provider of each kind on it.
import { createServer } from "node:http";
import { providerHome } from "./lib.mjs";

export async function startTwoBackEnds({ openaiTurn, anthropicTurn, other = () => false }) {
  const server = createServer(async (req, res) => {
    let body = "";
    for await (const c of req) body += c;
    const url = new URL(req.url, "http://x");
    if (req.method === "GET" && url.pathname === "/v1/models") {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ object: "list", data: [{ id: "alpha", object: "model", owned_by: "test" }] }));
      return;
    }
    if (other(req, res, url)) return;
    if (req.method === "POST" && url.pathname === "/v1/chat/completions") return openaiTurn(JSON.parse(body || "{}"), res);
    if (req.method === "POST" && url.pathname === "/v1/messages") return anthropicTurn(JSON.parse(body || "{}"), res);
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

// Both providers on the server at `base` with `key`, the OpenAI-compatible one the default.
export function configuredHome(prefix, base, key) {
  return providerHome(prefix, [
    { name: "mine", baseURL: `${base}/v1`, apiKey: key, models: ["alpha"], defaultModel: "alpha" },
    { name: "anthropic", baseURL: base, apiKey: key, models: ["claude-t"], defaultModel: "claude-t" },
  ], "mine/alpha");
}
