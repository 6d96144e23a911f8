import { describe, expect, it } from "vitest";
import { fakeApi, manualTimers } from "../../testing/fakes";
import { kNoteClearMs, SettingsState } from "./state";

const stored = {
  providers: { list: [{ name: "openai", baseURL: "https://a", apiKey: "", apiKeyRef: "provider/openai/apiKey", models: ["gpt-a"], capabilities: {} }] },
  agents: { defaults: { model: { primary: "openai/gpt-a", fallbacks: ["openai/gpt-b"] }, prompt: { policyMode: "" } } },
  tools: {},
};

describe("settings state", () => {
  it("notes a discovery, clears a success after five seconds and keeps a failure", async () => {
    const { timers, pending, fire } = manualTimers();
    let reply: unknown = ["m2", "m1"];
    const { api, calls } = fakeApi({ GetConfig: () => stored, DiscoverProviderModels: () => reply });
    const s = new SettingsState(api, timers);
    await s.load();
    const key = s.drafts.value[0].key;
    s.update(key, { apiKey: " sk-new " });

    await s.discover(key);
    expect(calls.at(-1)).toEqual(["DiscoverProviderModels", ["openai", "https://a", "sk-new"]]);
    expect(s.notes.value.get(key)).toEqual({ text: "已拉取2个模型：openai", error: false });
    expect(s.drafts.value[0].choices).toEqual(["m2", "m1"]);
    expect(pending().map((d) => d.ms)).toEqual([kNoteClearMs]);

    fire();
    expect(s.notes.value.has(key)).toBe(false);
    // An empty list is a failure: it stays, and the earlier success's clock does not clear it.
    await s.discover(key);
    reply = [];
    await s.discover(key);
    expect(s.notes.value.get(key)?.text).toBe("未获取到模型列表：openai");
    expect(s.drafts.value[0].choices).toEqual(["m2", "m1"]);
    fire();
    expect(s.notes.value.get(key)?.text).toBe("未获取到模型列表：openai");
  });

  it("reports a failed discovery in plain words, with its cause", async () => {
    const timers = manualTimers();
    const { api } = fakeApi({
      GetConfig: () => stored,
      DiscoverProviderModels: () => {
        throw new Error("request failed: status 401, body: no");
      },
    });
    const s = new SettingsState(api, timers.timers);
    await s.load();
    const key = s.drafts.value[0].key;
    await s.discover(key);
    expect(s.notes.value.get(key)).toEqual({ text: "拉取模型失败：服务商拒绝了这个密钥", error: true, cause: "request failed: status 401, body: no" });
    expect(s.discovering.value.size).toBe(0);
    // A failure stays until the next try.
    expect(timers.pending()).toEqual([]);
  });

  it("does not save a key the provider refused as if it worked", async () => {
    const { timers } = manualTimers();
    const { api } = fakeApi({
      GetConfig: () => stored,
      DiscoverProviderModels: () => {
        throw new Error("request failed: status 401, body: no");
      },
      SaveConfig: () => ({ model: "openai/gpt-a", providers: 2 }),
    });
    const s = new SettingsState(api, timers);
    await s.load();
    const key = s.drafts.value[0].key;
    s.update(key, { apiKey: "sk-wrong" });
    await s.discover(key);
    expect(await s.save()).toBe(true);
    expect(s.status.value?.error).toBe(true);
    expect(s.status.value?.text).toContain("服务商拒绝了");
    // Another key is another matter.
    s.update(s.drafts.value[0].key, { apiKey: "sk-other" });
    await s.save();
    expect(s.status.value?.error).toBe(false);
  });

  it("saves the whole list with the typed key, then forgets the key", async () => {
    const { timers } = manualTimers();
    const { api, calls } = fakeApi({
      GetConfig: () => stored,
      SaveConfig: () => ({ model: "openai/gpt-a", providers: 2 }),
    });
    const s = new SettingsState(api, timers);
    await s.load();
    expect(s.policyMode.value).toBe("default");
    expect(s.securityLevel.value).toBe("open");
    s.update(s.drafts.value[0].key, { apiKey: "sk-secret" });
    const added = s.add();
    s.update(added, { name: "local", modelsText: "q1" });
    s.securityLevel.value = "strict";

    expect(await s.save()).toBe(true);
    const patch = calls.find(([m]) => m === "SaveConfig")![1][0] as any;
    expect(patch.providers.list.map((p: any) => [p.name, p.apiKey, p.apiKeyRef])).toEqual([
      ["openai", "sk-secret", "provider/openai/apiKey"],
      ["local", "", ""],
    ]);
    expect(patch.agents.defaults.model).toEqual({ primary: "openai/gpt-a", fallbacks: ["openai/gpt-b"] });
    expect(patch.tools).toEqual({ securityLevel: "strict" });
    expect(s.status.value).toEqual({ text: "已保存：当前模型 openai/gpt-a，服务商 2 个", error: false });
    // Read back from the application: no key in the form any more.
    expect(s.drafts.value.map((d) => d.apiKey)).toEqual([""]);
  });

  it("takes every fetched model for a provider without any, and moves a default that cannot answer to the first that can", async () => {
    const { timers } = manualTimers();
    const preset = {
      providers: { list: [{ name: "deepseek", baseURL: "https://d", apiKey: "", apiKeyRef: "", models: ["d1"] }] },
      agents: { defaults: { model: { primary: "deepseek/d1", fallbacks: null }, prompt: { policyMode: "" } } },
      tools: {},
    };
    const { api, named } = fakeApi({ GetConfig: () => preset, DiscoverProviderModels: () => ["m1", "m2"], SaveConfig: () => ({ model: "", providers: 3 }) });
    const s = new SettingsState(api, timers);
    await s.load();
    const mine = s.add();
    s.update(mine, { name: "mine", apiKey: "sk-1" });
    await s.discover(mine);
    expect(s.drafts.value.find((d) => d.key === mine)?.modelsText).toBe("m1\nm2");
    // Fetching again keeps the user's own list.
    s.update(mine, { modelsText: "m2" });
    await s.discover(mine);
    expect(s.drafts.value.find((d) => d.key === mine)?.modelsText).toBe("m2");
    const empty = s.add();
    s.update(empty, { name: "bare", apiKey: "sk-2" });

    expect(await s.save()).toBe(true);
    const patch = named("SaveConfig")[0][0] as any;
    expect(patch.agents.defaults.model.primary).toBe("mine/m2");
    expect(s.status.value?.error).toBe(true);
    expect(s.status.value?.text).toContain("但这些服务商没有模型，无法回答：bare");
  });

  it("leaves a default model that can answer as it is", async () => {
    const { timers } = manualTimers();
    const { api, named } = fakeApi({ GetConfig: () => stored, SaveConfig: () => ({ model: "openai/gpt-a", providers: 2 }) });
    const s = new SettingsState(api, timers);
    await s.load();
    const other = s.add();
    s.update(other, { name: "other", apiKey: "sk-3", modelsText: "o1" });
    await s.save();
    expect((named("SaveConfig")[0][0] as any).agents.defaults.model.primary).toBe("openai/gpt-a");
  });

  it("does not save before the configuration was read or with a nameless provider", async () => {
    const { timers } = manualTimers();
    const { api, calls } = fakeApi({ GetConfig: () => stored });
    const s = new SettingsState(api, timers);
    expect(await s.save()).toBe(false);
    expect(s.status.value?.error).toBe(true);
    await s.load();
    s.add();
    expect(await s.save()).toBe(false);
    expect(s.status.value?.text).toBe("服务商名称不能为空");
    expect(calls.map(([m]) => m)).toEqual(["GetConfig"]);
  });
});
