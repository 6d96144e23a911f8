import { describe, expect, it } from "vitest";
import type { Config } from "../../api/generated";
import {
  answeringProviders,
  canAnswer,
  defaultAfterConnect,
  draftsFromConfig,
  modelChoices,
  parseModels,
  providerList,
  settingsPatch,
  toggleModel,
  unlistedDefaults,
  type ProviderDraft,
} from "./providers";

const config = {
  providers: {
    list: [
      {
        name: "alpha",
        baseURL: "https://a.example/v1",
        apiKey: "leaked-if-copied",
        apiKeyRef: "secret:alpha",
        models: ["m1", "m2"],
        defaultModel: "m2",
        capabilities: { models: { m1: { image: true }, "q/*": {} } },
      },
      { name: "beta", baseURL: "https://b", apiKey: "", models: [], capabilities: {} },
    ],
  },
  agents: { defaults: { model: { primary: "alpha/m2", fallbacks: null } } },
} as unknown as Config;

describe("provider drafts", () => {
  it("reads providers without ever taking a key from the configuration", () => {
    const drafts = draftsFromConfig(config);
    expect(drafts.map((d) => [d.name, d.modelsText, d.apiKeyRef, d.apiKey])).toEqual([
      ["alpha", "m1\nm2", "secret:alpha", ""],
      ["beta", "", "", ""],
    ]);
    expect(drafts[0].capabilities).toEqual({ m1: { image: true }, "q/*": {} });
    expect(drafts[1].capabilities).toBeUndefined();
    expect(new Set(drafts.map((d) => d.key)).size).toBe(2);
    expect(draftsFromConfig(null)).toEqual([]);
  });

  it("splits model lists and toggles chosen models", () => {
    expect(parseModels(" a, b\n\nc ，a,,")).toEqual(["a", "b", "c"]);
    expect(parseModels("  ")).toEqual([]);
    expect(toggleModel("a\nb", "c")).toBe("a\nb\nc");
    expect(toggleModel("a, b, c", "b")).toBe("a\nc");
  });

  it("builds the whole list for the patch, keeping references and capability rules", () => {
    const drafts = draftsFromConfig(config);
    drafts[0].baseURL = " https://new ";
    drafts[0].modelsText = "m2, m3";
    drafts[1].apiKey = " sk-typed ";
    drafts[1].modelsText = "x";
    drafts[1].defaultModel = "gone";
    const list = providerList(drafts);
    expect(list).toEqual([
      {
        name: "alpha",
        baseURL: "https://new",
        apiKey: "",
        apiKeyRef: "secret:alpha",
        models: ["m2", "m3"],
        defaultModel: "m2",
        capabilities: { models: { m1: { image: true }, "q/*": {} } },
      },
      { name: "beta", baseURL: "https://b", apiKey: "sk-typed", apiKeyRef: "", models: ["x"], defaultModel: "" },
    ]);
    expect(modelChoices(drafts)).toEqual(["alpha/m2", "alpha/m3", "beta/x"]);
  });

  it("refuses blank and repeated names", () => {
    const drafts = draftsFromConfig(config);
    drafts[1].name = " alpha ";
    expect(providerList(drafts)).toEqual({ kind: "duplicate", name: "alpha" });
    drafts[1].name = "  ";
    expect(providerList(drafts)).toEqual({ kind: "nameRequired" });
  });

  it("patches only the keys the settings screen owns", () => {
    const patch = settingsPatch([], { primary: "a/b", fallbacks: ["c/d"], policyMode: "strict", securityLevel: "confirm" });
    expect(patch).toEqual({
      providers: { list: [] },
      agents: { defaults: { model: { primary: "a/b", fallbacks: ["c/d"] }, prompt: { policyMode: "strict" } } },
      tools: { securityLevel: "confirm" },
    });
  });
});

describe("answering providers", () => {
  it("counts a provider with a stored or typed key, not a server on this machine without one, and checks a default model against them", () => {
    const cfg = {
      providers: {
        list: [
          { name: "keyed", baseURL: "https://api.example.com/v1", apiKeyRef: "secret://keyed" },
          { name: "typed", baseURL: "https://api.example.com/v1", apiKey: "sk-typed" },
          { name: "bare", baseURL: "https://api.example.com/v1" },
          // The model clients refuse an empty key before reaching any server.
          { name: "local", baseURL: "http://127.0.0.1:11434/v1" },
          { name: "blank", apiKey: "  " },
        ],
      },
    } as unknown as Config;
    const ready = answeringProviders(cfg);
    expect(ready).toEqual(["keyed", "typed"]);
    expect([canAnswer("keyed/m", ready), canAnswer("local/m", ready), canAnswer("keyed", ready), canAnswer("", ready)]).toEqual([true, false, false, false]);
    expect(answeringProviders(null)).toEqual([]);
  });
});

describe("defaults against what a server offers", () => {
  const draft = (d: Partial<ProviderDraft>): ProviderDraft => ({ ...draftsFromConfig(config)[0], ...d });

  it("names the provider's and the agent's default models the server did not list, once each", () => {
    expect(unlistedDefaults(draft({ name: "alpha", defaultModel: "m2" }), "alpha/m9", ["m1"])).toEqual(["m2", "m9"]);
    expect(unlistedDefaults(draft({ name: "alpha", defaultModel: "m2" }), "alpha/m2", ["m1"])).toEqual(["m2"]);
    // Without its own default the first model stands for it; another provider's agent default is not its concern.
    expect(unlistedDefaults(draft({ name: "alpha", defaultModel: "", modelsText: "x\ny" }), "beta/zz", ["y"])).toEqual(["x"]);
    expect(unlistedDefaults(draft({ name: "alpha", defaultModel: "", modelsText: "" }), "alpha/m1", ["m1"])).toEqual([]);
  });

  it("moves the agent's default to a connected provider only when it cannot answer", () => {
    expect(defaultAfterConnect("other/o1", "mine", ["a", "b"], "", ["other", "mine"])).toBe("other/o1");
    expect(defaultAfterConnect("preset/p1", "mine", ["a", "b"], "", ["mine"])).toBe("mine/a");
    expect(defaultAfterConnect("mine/gone", "mine", ["a", "b"], "b", ["mine"])).toBe("mine/b");
    expect(defaultAfterConnect("", "mine", ["a"], "", ["mine"])).toBe("mine/a");
  });
});
