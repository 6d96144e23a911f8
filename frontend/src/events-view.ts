// A running list of the events the application sends, newest last.
import type { KelvantoBridge } from "./bridge-types";
import { byId, el } from "./dom";

const kMaxEntries = 200;

function payloadText(payload: unknown): string {
  if (payload === undefined) return "";
  if (typeof payload === "string") return payload;
  try {
    return JSON.stringify(payload);
  } catch {
    return String(payload);
  }
}

export function watchEvents(bridge: KelvantoBridge): void {
  const list = byId<HTMLOListElement>("event-log");
  bridge.on("*", (payload, event) => {
    const item = el("li");
    item.dataset.event = event;
    item.append(el("span", event, "name"), el("span", payloadText(payload), "mono"));
    list.append(item);
    while (list.children.length > kMaxEntries) list.firstElementChild?.remove();
  });
}
