// English texts of the first steps: exactly the keys of the Chinese table.
import type { startZhCN } from "./start-zh-CN";

export const startEn: Record<keyof typeof startZhCN, string> = {
  "start.title": "Connect a model",
  "start.below": "No model can answer yet. Connect one here in one step, or set up the providers below.",
  "start.connect": "Connect",
  "start.connecting": "Connecting…",
  "start.more": "All settings",
  "start.connected": "Connected: {model} answers. Type your first message below.",
  "start.noModels": "The server listed no model: enter the model names in Settings.",

  "provider.keyHint": "A server that needs no key (a local model server) still wants some text here: type none.",

  "discover.more": "{models} and {more} more",
  "discover.unlisted": "The default model {model} is not among them.",

  "note.then": "{a}. {b}",
  "note.and": "{a} {b}",

  "error.noKeyDetailAny": "No API key is set. Add one in Settings; for a server that needs no key (a local model server), type none as the key.",
  "error.noKeyHere": "Type the API key of {provider} in its key field; for a server that needs no key (a local model server), type none.",
  "error.noKeyOf": "No API key is set for {provider}",
};
