import { describe, expect, it } from "vitest";
import { format } from "../i18n";
import { detailKey, explainError } from "./errors";

describe("explainError", () => {
  // The raw texts as the model clients, the discovery and the HTTP client word them.
  it.each([
    ["API returned unexpected status code: 401: Incorrect API key provided", "key", "settings", "The key was refused by the provider (401). Check the API key in Settings."],
    ["request failed: status 401, body: {\"error\":\"bad key\"}", "key", "settings", "The key was refused by the provider (401). Check the API key in Settings."],
    ["API error (status 403): forbidden", "key", "settings", "The key was refused by the provider (403). Check the API key in Settings."],
    ['Post "http://127.0.0.1:9/v1/chat/completions": Couldn\'t connect to server', "unreachable", "settings", "The server at http://127.0.0.1:9 did not answer. Check the address and the network."],
    ["network error: failed to reach API server (http://127.0.0.1:9/v1)", "unreachable", "settings", "The server at http://127.0.0.1:9 did not answer. Check the address and the network."],
    ["request timed out after 30s", "unreachable", "settings", "The server did not answer. Check the address and the network."],
    ["request failed: status 405, body: ", "notApi", "settings", "This address is not an OpenAI-compatible API (405). Check the base URL; it usually ends in /v1."],
    ["API returned unexpected status code: 404", "notApi", "settings", "This address is not an OpenAI-compatible API (404). Check the base URL; it usually ends in /v1."],
    ["API returned unexpected status code: 429: rate limit", "rateLimit", "retry", "Too many requests (429); try again in a moment."],
    ["API returned unexpected status code: 502", "server", "retry", "The server answered with an error (502); try again later."],
    // "openai" there is the protocol, not a provider: no provider is named rather than the wrong one.
    ["LLM call failed (iteration 1): all 2 providers exhausted, last error: openai API key not configured", "noKey", "settings", "No API key is set. Add one in Settings; for a server that needs no key (a local model server), type none as the key."],
    // The page adds the session's provider to a text that names only the protocol.
    ["openai API key not configured (provider deepseek)", "noKey", "settings", "No API key is set for the provider deepseek. Add one in Settings; for a server that needs no key (a local model server), type none as the key."],
    ["LLM call failed (iteration 1): all 2 providers exhausted, last error: tool loop broke", "other", "retry", "tool loop broke"],
    ["agent not initialized", "noModel", "settings", "agent not initialized"],
    ["tool loop exceeded 30 rounds", "other", "retry", "tool loop exceeded 30 rounds"],
  ])("%s", (raw, kind, action, detail) => {
    const e = explainError(raw);
    expect([e.kind, e.action]).toEqual([kind, action]);
    expect(format("en", e.detail, e.params)).toBe(detail);
  });

  // Failures that read like a wrong address but are not: each named for what it is, with the
  // provider's own words (not its whole reply) as the cause.
  const openaiMissing = '{"error":{"message":"The model `gpt-9` does not exist or you do not have access to it.","type":"invalid_request_error","param":null,"code":"model_not_found"}}';
  it.each([
    ["answer", "API returned unexpected status code: 404: The model `gpt-9` does not exist or you do not have access to it.", "modelMissing", "The server does not offer the model asked for (404). Choose another model, or correct the model names in Settings.", "API returned unexpected status code: 404: The model `gpt-9` does not exist or you do not have access to it."],
    ["answer", `request failed: status 404, body: ${openaiMissing}`, "modelMissing", "The server does not offer the model asked for (404). Choose another model, or correct the model names in Settings.", "request failed: status 404: The model `gpt-9` does not exist or you do not have access to it."],
    ["answer", 'API returned unexpected status code: 404: model "llama9" not found, try pulling it first', "modelMissing", "The server does not offer the model asked for (404). Choose another model, or correct the model names in Settings.", 'API returned unexpected status code: 404: model "llama9" not found, try pulling it first'],
    // A wrong path still reads as a wrong address in a turn; reading the model list, the server may just have none.
    ["answer", "API returned unexpected status code: 404: Not Found", "notApi", "This address is not an OpenAI-compatible API (404). Check the base URL; it usually ends in /v1.", "API returned unexpected status code: 404: Not Found"],
    ["models", 'request failed: status 404, body: {"detail":"Not Found"}', "noModelList", "There is no model list at this address (404). Check the base URL (it usually ends in /v1); if it is right, type the server's model names by hand under Models in Settings.", "request failed: status 404: Not Found"],
    ["models", "request failed: status 404, body: <!DOCTYPE html><html><head><title>404 Not Found</title></head><body><h1>Not Found</h1><p>The requested URL was not found.</p></body></html>", "noModelList", "There is no model list at this address (404). Check the base URL (it usually ends in /v1); if it is right, type the server's model names by hand under Models in Settings.", "request failed: status 404: 404 Not Found"],
    ["models", 'request failed: status 401, body: {"error":{"message":"Invalid API key","code":"invalid_api_key"}}', "key", "The key was refused by the provider (401). Check the API key in Settings.", "request failed: status 401: Invalid API key"],
    // A body cut short is no longer JSON; its message is still found.
    ["models", 'request failed: status 500, body: {"error":{"message":"upstream \\"db\\" down","trace":"aaaa', "server", "The server answered with an error (500); try again later.", 'request failed: status 500: upstream "db" down'],
    ["answer", "LLM call failed (iteration 1): stream failed after partial emission: error reading streaming response: Connection reset by peer", "cut", "The connection to the model broke in the middle of the answer. Try again.", "LLM call failed (iteration 1): stream failed after partial emission: error reading streaming response: Connection reset by peer"],
    ["models", 'GET "http://no-such-host.invalid/v1/models": Could not resolve host: no-such-host.invalid', "unknownHost", "No server named no-such-host.invalid was found. Check the address in Settings.", 'GET "http://no-such-host.invalid/v1/models": Could not resolve host: no-such-host.invalid'],
    ["answer", 'Post "http://nohost.invalid/v1/chat/completions": Couldn\'t resolve host name', "unknownHost", "No server named nohost.invalid was found. Check the address in Settings.", 'Post "http://nohost.invalid/v1/chat/completions": Couldn\'t resolve host name'],
  ] as const)("%s: %s", (asked, raw, kind, detail, cause) => {
    const e = explainError(raw, "", asked);
    expect([e.kind, format("en", e.detail, e.params), e.raw]).toEqual([kind, detail, cause]);
  });

  it("names a cut answer in the page's language", () => {
    const e = explainError("LLM call failed (iteration 1): stream failed after partial emission: error reading streaming response: Connection reset by peer");
    expect([format("zh-CN", e.title), format("zh-CN", e.detail, e.params)]).toEqual(["回答中断了", "回答到一半时与模型的连接断开了。请重试。"]);
  });

  it("does not take a number in the message for a status", () => {
    expect(explainError("the model answered with 401 words").kind).toBe("other");
  });

  it("names the provider a missing key concerns, and in Settings says what to type where", () => {
    // Discovery's own text names no provider: the card it was asked from does.
    const e = explainError("api key is required", "deepseek");
    expect([e.kind, format("en", e.detail, e.params)]).toEqual(["noKey", "No API key is set for the provider deepseek. Add one in Settings; for a server that needs no key (a local model server), type none as the key."]);
    expect(format("en", detailKey(e, "settings"), e.params)).toBe("Type the API key of deepseek in its key field; for a server that needs no key (a local model server), type none.");
    // A provider named in the text wins over the one given; other failures keep their detail in Settings.
    expect(explainError("openai API key not configured (provider mine)", "deepseek").params.provider).toBe("mine");
    const refused = explainError("request failed: status 401, body: no", "deepseek");
    expect(detailKey(refused, "settings")).toBe(refused.detail);
  });
});
