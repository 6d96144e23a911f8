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
