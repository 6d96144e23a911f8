import { describe, expect, it } from "vitest";
import { acceptPreviewOpenURL, kPreviewOpenURLType, previewOrigin } from "./preview-message";

const frame = { name: "the preview frame's window" };
const origin = "http://127.0.0.1:41234";
const good = { origin, source: frame, data: { type: kPreviewOpenURLType, url: "https://example.com/docs?a=1" } };

describe("the preview's open-url message", () => {
  it("takes the message of the shown preview frame, from its origin, in its form", () => {
    expect(kPreviewOpenURLType).toBe("morvane-preview-open-url");
    expect(acceptPreviewOpenURL(good, origin, frame)).toBe("https://example.com/docs?a=1");
    expect(acceptPreviewOpenURL({ ...good, data: { ...good.data, url: "http://intranet:8080/x" } }, origin, frame)).toBe("http://intranet:8080/x");
    // A plain object without prototype, as a structured clone may give.
    const bare = Object.assign(Object.create(null), good.data);
    expect(acceptPreviewOpenURL({ ...good, data: bare }, origin, frame)).toBe("https://example.com/docs?a=1");
  });

  class Lookalike {
    type = kPreviewOpenURLType;
    url = "https://example.com/";
  }

  it.each([
    ["another origin", { ...good, origin: "http://127.0.0.1:9" }],
    ["the page itself", { ...good, origin: "http://127.0.0.1:8123" }],
    ["a null origin", { ...good, origin: "null" }],
    ["another window", { ...good, source: { name: "other" } }],
    ["no source", { ...good, source: null }],
    ["a string", { ...good, data: JSON.stringify(good.data) }],
    ["an array", { ...good, data: [kPreviewOpenURLType, "https://example.com/"] }],
    ["null data", { ...good, data: null }],
    ["an object of a class", { ...good, data: new Lookalike() }],
    ["another type", { ...good, data: { type: "open-url", url: "https://example.com/" } }],
    ["a url that is not text", { ...good, data: { type: kPreviewOpenURLType, url: { href: "https://example.com/" } } }],
    ["a javascript address", { ...good, data: { type: kPreviewOpenURLType, url: "javascript:alert(1)" } }],
    ["a data address", { ...good, data: { type: kPreviewOpenURLType, url: "data:text/html,<b>x</b>" } }],
    ["a file address", { ...good, data: { type: kPreviewOpenURLType, url: "file:///etc/passwd" } }],
    ["an ftp address", { ...good, data: { type: kPreviewOpenURLType, url: "ftp://example.com/" } }],
    ["no host", { ...good, data: { type: kPreviewOpenURLType, url: "http://" } }],
    ["no address", { ...good, data: { type: kPreviewOpenURLType, url: "not a url" } }],
  ])("ignores %s", (_, ev) => {
    expect(acceptPreviewOpenURL(ev, origin, frame)).toBeNull();
  });

  it("ignores everything while no preview frame is shown", () => {
    expect(acceptPreviewOpenURL(good, "", frame)).toBeNull();
    expect(acceptPreviewOpenURL(good, origin, null)).toBeNull();
    expect(acceptPreviewOpenURL({ ...good, source: undefined }, origin, undefined)).toBeNull();
  });

  it.each([
    ["http://127.0.0.1:41234/preview/web/t/_/index.html", "http://127.0.0.1:41234"],
    ["http://127.0.0.1/preview/web/t/_/a.html", ""],
    ["https://127.0.0.1:41234/preview/web/t/_/a.html", ""],
    ["http://localhost:41234/preview/web/t/_/a.html", ""],
    ["https://example.com/", ""],
    ["nonsense", ""],
  ])("the origin of the frame at %s is %j", (url, want) => {
    expect(previewOrigin(url)).toBe(want);
  });
});
