import { describe, expect, it } from "vitest";
import { partFromDataURL, partLabel } from "./attachments";

describe("attachments", () => {
  it.each([
    ["a.png", "image/png", "data:image/png;base64,iVBO", { type: "image_base64", base64: "iVBO", mediaType: "image/png", name: "a.png" }],
    ["r.pdf", "", "data:application/pdf;base64,JVBE", { type: "file_base64", base64: "JVBE", mediaType: "application/pdf", name: "r.pdf" }],
    ["x", "", "data:;base64,AA==", { type: "file_base64", base64: "AA==", mediaType: "application/octet-stream", name: "x" }],
    ["t.txt", "text/plain", "data:text/plain,hello", null],
    ["t.txt", "text/plain", "not a data url", null],
  ])("%s (%s)", (name, type, url, want) => {
    expect(partFromDataURL(name, type, url)).toEqual(want);
  });

  it("labels a part by its name, else its kind", () => {
    expect(partLabel({ type: "image_base64" }, "[图片]", "[附件]")).toBe("[图片]");
    expect(partLabel({ type: "file_base64", name: "a.txt" }, "[图片]", "[附件]")).toBe("a.txt");
  });
});
