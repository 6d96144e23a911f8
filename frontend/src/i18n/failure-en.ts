// English names of failures with a model server and with the application itself: exactly the
// keys of the Chinese table.
import type { failureZhCN } from "./failure-zh-CN";

export const failureEn: Record<keyof typeof failureZhCN, string> = {
  "error.quota": "The account's quota or balance is used up",
  "error.quotaDetail": "The provider refused the request because the account has no quota or balance left ({status}). Check the plan or billing with the provider; trying again will not help until then.",
  "error.streamError": "The model server stopped the answer with an error",
  "error.streamErrorDetail": "The server reported an error of its own in the middle of the answer; its words are below. Try again later; if it keeps happening, check the provider's status or account.",
  "error.redirect": "The server sent the request to another address",
  "error.redirectDetail": "The server at {url} redirected the request to {to}. It was not followed: the key is only sent to the address in Settings. If the new address is the right one, put it in Settings.",
  "error.webPage": "This address serves a web page, not an API",
  "error.webPageDetail": "The address answered with a web page where the API was expected. Check the base URL: it is the API's address (often ending in /v1), not the address of the provider's website.",
  "error.notAnthropicApi": "This address is not an Anthropic API",
  "error.notAnthropicApiDetail": "This address does not answer as the Anthropic API does ({status}). Check the base URL: for Anthropic it is the server's root address, without /v1.",
  "error.noModelListDetailAnthropic": "There is no model list at this address ({status}). Check the base URL: for Anthropic it is the server's root address, without /v1; if it is right, type the server's model names by hand under Models in Settings.",
  "error.sessionGone": "This conversation no longer exists",
  "error.sessionGoneDetail": "It was deleted elsewhere (in another window, or outside the application). Choose another conversation or start a new one.",
  "error.hostDown": "The application is not running",
  "error.hostDownDetail": "The page lost its connection to the application: it was closed or stopped. Start it again. In a browser, open the address it prints as it starts: each start has a new token, so reloading this page does not reconnect.",
  "error.hostRestarted": "The application was started again, at a new address",
  "error.hostRestartedDetail": "Each start of the application has a new token, so this page can no longer reach it and reloading it does not help. Open the address the application printed as it started (the line beginning \"kelvanto-host listening on\"): what was typed here is there too while the port is the same.",
};
