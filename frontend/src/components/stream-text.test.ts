import { describe, expect, it } from "vitest";
import { splitStable } from "./stream-text";

describe("splitStable", () => {
  it.each([
    ["one line still growing", "", "one line still growing"],
    ["para one\n\npara two", "para one\n\n", "para two"],
    ["a\n\nb\n\n", "a\n\nb\n\n", ""],
    // A blank line inside an open code fence does not end a block.
    ["intro\n\n```js\nconst a = 1;\n\nconst b", "intro\n\n", "```js\nconst a = 1;\n\nconst b"],
    ["```\ncode\n\nmore\n```\n\nafter", "```\ncode\n\nmore\n```\n\n", "after"],
    // A shorter or other fence does not close the block.
    ["````\na\n```\n\nb", "", "````\na\n```\n\nb"],
    ["~~~\na\n```\n\nb", "", "~~~\na\n```\n\nb"],
  ])("%j", (text, stable, tail) => {
    expect(splitStable(text)).toEqual([stable, tail]);
    expect(stable + tail).toBe(text);
  });
});
