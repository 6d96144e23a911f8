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
    ["answer", "API returned unexpected status code: 404: The model `gpt-9` does not exist or you do not have access to it.", "modelMissing", "The server does not offer the model asked for (404). Choose another model, or correct the model names in Settings.", "The model `gpt-9` does not exist or you do not have access to it."],
    ["answer", `request failed: status 404, body: ${openaiMissing}`, "modelMissing", "The server does not offer the model asked for (404). Choose another model, or correct the model names in Settings.", "request failed: status 404: The model `gpt-9` does not exist or you do not have access to it."],
    ["answer", 'API returned unexpected status code: 404: model "llama9" not found, try pulling it first', "modelMissing", "The server does not offer the model asked for (404). Choose another model, or correct the model names in Settings.", 'model "llama9" not found, try pulling it first'],
    // A wrong path still reads as a wrong address in a turn; reading the model list, the server may just have none.
    ["answer", "API returned unexpected status code: 404: Not Found", "notApi", "This address is not an OpenAI-compatible API (404). Check the base URL; it usually ends in /v1.", "Not Found"],
    ["models", 'request failed: status 404, body: {"detail":"Not Found"}', "noModelList", "There is no model list at this address (404). Check the base URL (it usually ends in /v1); if it is right, type the server's model names by hand under Models in Settings.", "request failed: status 404: Not Found"],
    ["models", "request failed: status 404, body: <!DOCTYPE html><html><head><title>404 Not Found</title></head><body><h1>Not Found</h1><p>The requested URL was not found.</p></body></html>", "noModelList", "There is no model list at this address (404). Check the base URL (it usually ends in /v1); if it is right, type the server's model names by hand under Models in Settings.", "request failed: status 404: 404 Not Found"],
    ["models", 'request failed: status 401, body: {"error":{"message":"Invalid API key","code":"invalid_api_key"}}', "key", "The key was refused by the provider (401). Check the API key in Settings.", "request failed: status 401: Invalid API key"],
    // A body cut short is no longer JSON; its message is still found.
    ["models", 'request failed: status 500, body: {"error":{"message":"upstream \\"db\\" down","trace":"aaaa', "server", "The server answered with an error (500); try again later.", 'request failed: status 500: upstream "db" down'],
    ["answer", "LLM call failed (iteration 1): stream failed after partial emission: error reading streaming response: Connection reset by peer", "cut", "The connection to the model broke in the middle of the answer. Try again.", "Connection reset by peer"],
    // A web app's page where its API was expected: a wrong address, with the page's title as the cause.
    ["models", "not an API: status 200 with a web page (text/html), body: <!DOCTYPE html><html><head><title>Open WebUI</title></head><body></body></html>", "webPage", "The address answered with a web page where the API was expected. Check the base URL: it is the API's address (often ending in /v1), not the address of the provider's website.", "Open WebUI"],
    ["models", 'GET "http://no-such-host.invalid/v1/models": Could not resolve host: no-such-host.invalid', "unknownHost", "No server named no-such-host.invalid was found. Check the address in Settings.", 'GET "http://no-such-host.invalid/v1/models": Could not resolve host: no-such-host.invalid'],
    ["answer", 'Post "http://nohost.invalid/v1/chat/completions": Couldn\'t resolve host name', "unknownHost", "No server named nohost.invalid was found. Check the address in Settings.", 'Post "http://nohost.invalid/v1/chat/completions": Couldn\'t resolve host name'],
  ] as const)("%s: %s", (asked, raw, kind, detail, cause) => {
    const e = explainError(raw, "", asked);
    expect([e.kind, format("en", e.detail, e.params), e.raw]).toEqual([kind, detail, cause]);
  });

  // What the host sends the page for each failure met with a real provider's reply: named for
  // what it is, with the provider's own words (and none of the host's) opening the cause line.
  const turn = "LLM call failed (iteration 1): all 1 providers exhausted, last error: ";
  const partial = "LLM call failed (iteration 1): stream failed after partial emission: ";
  it.each([
    [`${turn}API error (status 404): {"type":"error","error":{"type":"not_found_error","message":"model: claude-nope"}}`, "modelMissing", "settings", "The server does not offer the model asked for (404). Choose another model, or correct the model names in Settings.", "model: claude-nope"],
    [`${turn}API error (status 404): {"type":"error","error":{"type":"not_found_error","message":"Not Found"}}`, "notApi", "settings", "This address does not answer as the Anthropic API does (404). Check the base URL: for Anthropic it is the server's root address, without /v1.", "Not Found"],
    [`${turn}API returned unexpected status code: 429 (insufficient_quota): You exceeded your current quota, please check your plan and billing details.`, "quota", "settings", "The provider refused the request because the account has no quota or balance left (429). Check the plan or billing with the provider; trying again will not help until then.", "You exceeded your current quota, please check your plan and billing details."],
    [`${turn}API returned unexpected status code: 402: Insufficient Balance`, "quota", "settings", "The provider refused the request because the account has no quota or balance left (402). Check the plan or billing with the provider; trying again will not help until then.", "Insufficient Balance"],
    // A rate limit is still one: trying again in a moment helps.
    [`${turn}API returned unexpected status code: 429 (rate_limit_exceeded): Rate limit reached for requests`, "rateLimit", "retry", "Too many requests (429); try again in a moment.", "Rate limit reached for requests"],
    [`${partial}error reading streaming response: stream error: quota exceeded for key xxxxx`, "streamError", "retry", "The server reported an error of its own in the middle of the answer; its words are below. Try again later; if it keeps happening, check the provider's status or account.", "quota exceeded for key xxxxx"],
    [`${partial}stream error: Overloaded (overloaded_error)`, "streamError", "retry", "The server reported an error of its own in the middle of the answer; its words are below. Try again later; if it keeps happening, check the provider's status or account.", "Overloaded (overloaded_error)"],
    [`${partial}read anthropic stream: stream ended before message_stop`, "cut", "retry", "The connection to the model broke in the middle of the answer. Try again.", ""],
    [`${turn}error reading streaming response: stream ended before [DONE]`, "cut", "retry", "The connection to the model broke in the middle of the answer. Try again.", ""],
    [`${turn}network error: failed to reach API server: Post "http://no-such-host.invalid/v1/chat/completions": Could not resolve host: no-such-host.invalid`, "unknownHost", "settings", "No server named no-such-host.invalid was found. Check the address in Settings.", 'Post "http://no-such-host.invalid/v1/chat/completions": Could not resolve host: no-such-host.invalid'],
    [`${turn}network error: failed to reach API server: Post "http://127.0.0.1:5/v1/chat/completions": redirect to another origin refused (307 "http://elsewhere.test/v1/chat/completions"): the request carries headers meant for http://127.0.0.1:5 only`, "redirect", "settings", "The server at http://127.0.0.1:5 redirected the request to http://elsewhere.test/v1/chat/completions. It was not followed: the key is only sent to the address in Settings. If the new address is the right one, put it in Settings.", 'Post "http://127.0.0.1:5/v1/chat/completions": redirect to another origin refused (307 "http://elsewhere.test/v1/chat/completions"): the request carries headers meant for http://127.0.0.1:5 only'],
    ["session not found: 4f1c2a9e-0b6d-4c55-9d0e-2b7f3a1c8e11", "sessionGone", "retry", "It was deleted elsewhere (in another window, or outside the application). Choose another conversation or start a new one.", "session not found: 4f1c2a9e-0b6d-4c55-9d0e-2b7f3a1c8e11"],
    ["bridge connection closed", "hostDown", "retry", "The page lost its connection to the application: it was closed or stopped. Start it again. In a browser, open the address it prints as it starts: each start has a new token, so reloading this page does not reconnect.", ""],
    ["application restarted with a new address", "hostDown", "retry", "Each start of the application has a new token, so this page can no longer reach it and reloading it does not help. Open the address the application printed as it started (the line beginning \"kelvanto-host listening on\"): what was typed here and not sent is there too.", ""],
    ["application is shutting down", "hostDown", "retry", "The page lost its connection to the application: it was closed or stopped. Start it again. In a browser, open the address it prints as it starts: each start has a new token, so reloading this page does not reconnect.", ""],
  ] as const)("%s", (raw, kind, action, detail, cause) => {
    const e = explainError(raw);
    expect([e.kind, e.action, format("en", e.detail, e.params), e.raw]).toEqual([kind, action, detail, cause]);
    expect(e.raw).not.toMatch(/LLM call failed|providers exhausted|unexpected status code|partial emission/);
  });

  // Failures that used to read as a cut answer, a server that did not answer, or "the answer
  // failed": the texts the two back-ends send for them, each named for what it is.
  it.each([
    [`${turn}not an API: status 200 with a web page (text/html; charset=utf-8)`, "webPage", "settings", "The address answered with a web page where the API was expected. Check the base URL: it is the API's address (often ending in /v1), not the address of the provider's website.", ""],
    [`${turn}network error: failed to reach API server: Post "https://127.0.0.1:5/v1/chat/completions": SSL certificate problem: self-signed certificate`, "tls", "settings", "The secure connection was refused because the server's certificate could not be verified (self-signed, made for another name, or expired). Check the address; a server of your own needs a certificate the system trusts.", 'Post "https://127.0.0.1:5/v1/chat/completions": SSL certificate problem: self-signed certificate'],
    [`${turn}anthropic stream request: Post "https://127.0.0.1:5/v1/messages": SSL certificate problem: self-signed certificate`, "tls", "settings", "The secure connection was refused because the server's certificate could not be verified (self-signed, made for another name, or expired). Check the address; a server of your own needs a certificate the system trusts.", 'Post "https://127.0.0.1:5/v1/messages": SSL certificate problem: self-signed certificate'],
    [`${turn}not an answer: status 200 with text/plain; charset=utf-8 where the API's answer was expected, body: upstream busy, try later`, "notAnswer", "settings", "The server replied in full, but not in the API's form (its reply is below). Check the base URL and that the server speaks this provider's protocol; trying again will not help.", "upstream busy, try later"],
    [`${turn}not an answer: status 200 with application/json where the API's answer was expected, body: {"error":{"message":"no healthy upstream"}}`, "notAnswer", "settings", "The server replied in full, but not in the API's form (its reply is below). Check the base URL and that the server speaks this provider's protocol; trying again will not help.", "no healthy upstream"],
    [`${turn}API error (status 413): {"type":"error","error":{"type":"request_too_large","message":"Request exceeds the maximum allowed number of bytes."}}`, "tooLarge", "retry", "The server refused the request as too large (413): the conversation or its attachments are more than it takes. Remove large attachments or start a new conversation.", "Request exceeds the maximum allowed number of bytes."],
    [`${turn}API returned unexpected status code: 413`, "tooLarge", "retry", "The server refused the request as too large (413): the conversation or its attachments are more than it takes. Remove large attachments or start a new conversation.", "HTTP 413"],
    [`${turn}API returned unexpected status code: 400 (context_length_exceeded): This model's maximum context length is 128000 tokens. However, your messages resulted in 130000 tokens.`, "contextTooLong", "retry", "The model cannot take this much text at once, even after the conversation was shortened. Start a new conversation, remove large attachments, or choose a model with a larger context.", "This model's maximum context length is 128000 tokens. However, your messages resulted in 130000 tokens."],
    [`${turn}API error (status 400): {"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}}`, "contextTooLong", "retry", "The model cannot take this much text at once, even after the conversation was shortened. Start a new conversation, remove large attachments, or choose a model with a larger context.", "prompt is too long: 210000 tokens > 200000 maximum"],
    [`${turn}API returned unexpected status code: 408`, "requestTimeout", "retry", "The server closed the request before it had arrived whole (408). Try again; if it keeps happening, check the network.", "HTTP 408"],
    [`${turn}API error (status 407): <html><head><title>407 Proxy Authentication Required</title></head></html>`, "proxyAuth", "retry", "A proxy between this computer and the server asks for its own credentials (407). Set them in the system's proxy settings (https_proxy or http_proxy) or ask the network's administrator.", "407 Proxy Authentication Required"],
    [`${turn}server asks to wait 2s: API returned unexpected status code: 429: Rate limit reached for requests`, "rateLimit", "retry", "The server asks to wait 2 seconds before the next request (429). Try again then.", "Rate limit reached for requests"],
    [`${turn}server asks to wait 3600s: API error (status 529): {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}`, "server", "retry", "The server asks to wait about 60 minutes before the next request (529). Try again then.", "Overloaded"],
    [`${partial}error reading streaming response: stream ended before [DONE]`, "cut", "retry", "The connection to the model broke in the middle of the answer. Try again.", ""],
    // The texts the two back-ends send for an https:// address on a plain-HTTP server, a reset
    // right after the head and a gzip-compressed stream cut half way.
    [`${turn}network error: failed to reach API server: Post "https://127.0.0.1:5/v1/chat/completions": OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number`, "plainHttp", "settings", "The address begins with https://, but the server there speaks plain HTTP, so no secure connection could be made. Check the address: http:// is for a server of your own on this computer or a network you trust; a provider's API is reached with https://, often on another port.", 'Post "https://127.0.0.1:5/v1/chat/completions": OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number'],
    [`${turn}anthropic stream request: Post "https://127.0.0.1:5/v1/messages": OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number`, "plainHttp", "settings", "The address begins with https://, but the server there speaks plain HTTP, so no secure connection could be made. Check the address: http:// is for a server of your own on this computer or a network you trust; a provider's API is reached with https://, often on another port.", 'Post "https://127.0.0.1:5/v1/messages": OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number'],
    [`${turn}error reading streaming response: answer cut: Post "http://127.0.0.1:5/v1/chat/completions": Recv failure: Connection reset by peer`, "cut", "retry", "The connection to the model broke in the middle of the answer. Try again.", 'Post "http://127.0.0.1:5/v1/chat/completions": Recv failure: Connection reset by peer'],
    [`${turn}read anthropic stream: answer cut: Post "http://127.0.0.1:5/v1/messages": transfer closed with 327 bytes remaining to read`, "cut", "retry", "The connection to the model broke in the middle of the answer. Try again.", 'Post "http://127.0.0.1:5/v1/messages": transfer closed with 327 bytes remaining to read'],
    // JSON of another shape with no message of its own: the reply itself is the cause shown.
    [`${turn}not an answer: status 200 with application/json where the API's answer was expected, body: {"status":"ok","upstream":"none"}`, "notAnswer", "settings", "The server replied in full, but not in the API's form (its reply is below). Check the base URL and that the server speaks this provider's protocol; trying again will not help.", '{"status":"ok","upstream":"none"}'],
  ] as const)("%s", (raw, kind, action, detail, cause) => {
    const e = explainError(raw);
    expect([e.kind, e.action, format("en", e.detail, e.params), e.raw]).toEqual([kind, action, detail, cause]);
    // Every new name has its Chinese words.
    expect(format("zh-CN", e.title)).toMatch(/[\u3400-\u9fff]/);
    expect(format("zh-CN", e.detail, e.params)).toMatch(/[\u3400-\u9fff]/);
  });

  it.each([
    ["server asks to wait 1s: ", "The server asks to wait 1 second before the next request (429). Try again then."],
    ["server asks to wait 45s: ", "The server asks to wait 45 seconds before the next request (429). Try again then."],
    ["server asks to wait 5400s: ", "The server asks to wait about 90 minutes before the next request (429). Try again then."],
    ["server asks to wait 36000s: ", "The server asks to wait about 10 hours before the next request (429). Try again then."],
    ["server asks to wait 31536000s: ", "The server asks not to send requests for more than a day (429). Check the plan or limits with the provider; trying again soon will not help."],
    // No wait left (Retry-After: 0, or a date already past): no wait is named.
    ["server asks to wait 0s: ", "Too many requests (429); try again in a moment."],
    ["", "Too many requests (429); try again in a moment."],
  ])("names a wait of %s in words that fit it", (wait, detail) => {
    const e = explainError(`${wait}API returned unexpected status code: 429: Rate limit reached for requests`);
    expect(format("en", e.detail, e.params)).toBe(detail);
    expect(format("zh-CN", e.detail, e.params)).toMatch(/[\u3400-\u9fff]/);
  });

  // On the Chinese page the cause line holds the server's words, never the clients' own English.
  it.each([
    ["not an API: status 200 with a web page (text/html; charset=utf-8)", ""],
    ["not an answer: status 200 with text/plain where the API's answer was expected, body: busy", "busy"],
    ["error reading streaming response: stream ended before [DONE]", ""],
    ["read anthropic stream: stream ended before message_stop", ""],
  ])("keeps the clients' own words out of the cause: %s", (raw, cause) => {
    expect(explainError(`LLM call failed (iteration 1): all 1 providers exhausted, last error: ${raw}`).raw).toBe(cause);
  });

  it("says how long the server asks to wait in Chinese too", () => {
    const e = explainError("server asks to wait 2s: API returned unexpected status code: 429: Rate limit reached for requests");
    expect(format("zh-CN", e.detail, e.params)).toBe("服务器要求等待 2 秒后再发送请求（429）。请到时再试。");
  });

  // No advice to end an Anthropic address in /v1, wherever the failure is met.
  it("never tells an Anthropic provider to end its address in /v1", () => {
    const list = explainError('request failed: status 404, body: {"type":"error","error":{"type":"not_found_error","message":"Not Found"}}', "anthropic", "models");
    expect([list.kind, format("en", list.detail, list.params)]).toEqual(["noModelList", "There is no model list at this address (404). Check the base URL: for Anthropic it is the server's root address, without /v1; if it is right, type the server's model names by hand under Models in Settings."]);
    const turn = explainError('API error (status 404): {"type":"error","error":{"type":"not_found_error","message":"Not Found"}}');
    expect(format("zh-CN", turn.title)).toBe("这个地址不是 Anthropic 接口");
    // An OpenAI-compatible one is still pointed to /v1.
    expect(format("en", explainError("request failed: status 404, body: ", "mine", "models").detail, { status: 404 })).toMatch(/usually ends in \/v1/);
  });

  it("quotes the start of a long message", () => {
    const e = explainError(`API returned unexpected status code: 400: ${"x".repeat(1000)}`);
    expect(e.raw.length).toBeLessThanOrEqual(301);
    expect(e.raw).toMatch(/^x+…$/);
  });

  it("names a used-up quota and a server's own error in Chinese too", () => {
    const quota = explainError("API returned unexpected status code: 402: Insufficient Balance");
    expect([format("zh-CN", quota.title), format("zh-CN", quota.detail, quota.params)]).toEqual(["账户的额度或余额已用完", "服务商拒绝了请求，因为账户没有剩余额度或余额（402）。请到服务商那里检查套餐或充值；在那之前重试也没有用。"]);
    expect(format("zh-CN", explainError("stream error: boom").title)).toBe("模型服务器报错，回答停止了");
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
