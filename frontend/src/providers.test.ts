import { describe, expect, it } from "vitest";
import { defaultModel, parseModels, providersPatch, readProviders } from "./providers";

const config = {
  providers: {
    list: [
      {
        name: "alpha",
        baseURL: "https://a.example/v1",
        apiKey: "",
        apiKeyRef: "secret:alpha",
        models: ["m1", "m2"],
        defaultModel: "m2",
        capabilities: { models: { "m1": { image: true }, "q/*": {} } },
      },
      { name: "beta", baseURL: "https://b", apiKey: "", apiKeyRef: "", models: null, defaultModel: "" },
    ],
  },
  agents: { defaults: { model: { primary: "alpha/m2", fallbacks: null } } },
};

describe("providers", () => {
  it("reads providers and the default model from GetConfig", () => {
    const list = readProviders(config);
    expect(list.map((p) => [p.name, p.models, p.apiKeyRef])).toEqual([
      ["alpha", ["m1", "m2"], "secret:alpha"],
      ["beta", [], ""],
    ]);
    expect(list[0].capabilities).toEqual({ models: { m1: { image: true }, "q/*": {} } });
    expect(list[1].capabilities).toBeUndefined();
    expect(defaultModel(config)).toBe("alpha/m2");
    expect(readProviders(null)).toEqual([]);
    expect(defaultModel({ agents: [] })).toBe("");
  });

  it("splits model lists on commas and line breaks", () => {
    expect(parseModels(" a, b\n\nc ，a,,")).toEqual(["a", "b", "c"]);
    expect(parseModels("  ")).toEqual([]);
  });

  it("updates a provider in place, keeping its key reference and the other providers", () => {
    const current = readProviders(config);
    const patch = providersPatch(current, { name: " alpha ", baseURL: "https://new", apiKey: "", models: "m2, m3" });
    expect(patch.providers.list).toEqual([
      {
        name: "alpha",
        baseURL: "https://new",
        apiKey: "",
        apiKeyRef: "secret:alpha",
        models: ["m2", "m3"],
        defaultModel: "m2",
        capabilities: { models: { m1: { image: true }, "q/*": {} } },
      },
      current[1],
    ]);
    // The form never changes what it was given.
    expect(current[0].baseURL).toBe("https://a.example/v1");
  });

  it("appends a new provider and drops a default model that left the list", () => {
    const current = readProviders(config);
    const added = providersPatch(current, { name: "gamma", baseURL: "u", apiKey: "sk-1", models: "x" });
    expect(added.providers.list).toHaveLength(3);
    expect(added.providers.list[2]).toEqual({
      name: "gamma", baseURL: "u", apiKey: "sk-1", apiKeyRef: "", models: ["x"], defaultModel: "",
    });
    const moved = providersPatch(current, { name: "alpha", baseURL: "", apiKey: "", models: "m1" });
    expect(moved.providers.list[0].defaultModel).toBe("");
    expect(() => providersPatch(current, { name: "  ", baseURL: "", apiKey: "", models: "" })).toThrow();
  });
});
