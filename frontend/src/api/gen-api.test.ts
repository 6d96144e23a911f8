import { describe, expect, it } from "vitest";
// @ts-expect-error: a plain JavaScript build script without type declarations
import { generate, tsType } from "../../scripts/gen-api.mjs";

describe("API type generation", () => {
  const records = new Set(["P", "Q"]);

  it.each([
    ["string", "string"],
    ["int", "number"],
    ["double", "number"],
    ["bool", "boolean"],
    ["void", "null"],
    ["json", "unknown"],
    ["P", "P"],
    ["P[]", "P[]"],
    ["P[] | null", "P[] | null"],
    ["map<int>", "Record<string, number>"],
    ["map<P[]>", "Record<string, P[]>"],
    ["map<int>[]", "(Record<string, number>)[]"],
    ["partial<Q>", "DeepPartial<Q>"],
  ])("%s -> %s", (expr, want) => {
    expect(tsType(expr, records)).toBe(want);
  });

  it("refuses unknown names", () => {
    expect(() => tsType("Nope", records)).toThrow(/unknown type/);
    expect(() => tsType("partial<int>", records)).toThrow(/unknown record/);
  });

  it("writes records, optional fields, methods in call order and events", () => {
    const text = generate({
      types: { P: { a: "int", "b?": "string", "odd-name": "bool" } },
      methods: { Get: { args: [["id", "string"], ["n", "int"]], result: "P | null" }, Clear: { args: [], result: "void" } },
      events: { "chat:delta": "P" },
    });
    expect(text).toContain("export interface P {\n  a: number;\n  b?: string;\n  \"odd-name\": boolean;\n}");
    expect(text).toContain("  Get: { args: [id: string, n: number]; result: P | null };");
    expect(text).toContain("  Clear: { args: []; result: null };");
    expect(text).toContain('  "chat:delta": P;');
    expect(text).toContain('export const methodNames = ["Get","Clear"] as const;');
  });
});
