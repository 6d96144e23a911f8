import { describe, expect, it } from "vitest";
import { chooseLang, currentLang } from "../../i18n";
import { fakeApi, manualTimers } from "../../testing/fakes";
import { kNoteClearMs, SettingsState } from "./state";

const stored = {
  providers: { list: [{ name: "openai", baseURL: "https://a", apiKey: "", apiKeyRef: "provider/openai/apiKey", models: ["gpt-a"], capabilities: {} }] },
  agents: { defaults: { model: { primary: "openai/gpt-a", fallbacks: ["openai/gpt-b"] }, prompt: { policyMode: "" } } },
  tools: {},
};

// Settings whose first provider got a new key the provider refused at its discovery; saves succeed.
async function withRefusedKey(): Promise<SettingsState> {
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
  return s;
}

describe("settings state", () => {
  it("notes a discovery, clears a success after five seconds and keeps a failure", async () => {
    const { timers, pending, fire } = manualTimers();
    let reply: unknown = ["m1", "gpt-a"];
    const { api, calls } = fakeApi({ GetConfig: () => stored, DiscoverProviderModels: () => reply });
    const s = new SettingsState(api, timers);
    await s.load();
    const key = s.drafts.value[0].key;
    s.update(key, { apiKey: " sk-new " });

    await s.discover(key);
    expect(calls.at(-1)).toEqual(["DiscoverProviderModels", ["openai", "https://a", "sk-new"]]);
    // The note names what was fetched, not the provider the card already names.
    expect(s.notes.value.get(key)).toEqual({ text: "已拉取2个模型：m1, gpt-a", error: false });
    expect(s.drafts.value[0].choices).toEqual(["m1", "gpt-a"]);
    expect(pending().map((d) => d.ms)).toEqual([kNoteClearMs]);

    fire();
    expect(s.notes.value.has(key)).toBe(false);
    // An empty list is a failure: it stays, and the earlier success's clock does not clear it.
    await s.discover(key);
    reply = [];
    await s.discover(key);
    expect(s.notes.value.get(key)?.text).toBe("未获取到模型列表：openai");
    expect(s.drafts.value[0].choices).toEqual(["m1", "gpt-a"]);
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
    expect(s.notes.value.get(key)).toEqual({ text: "拉取模型失败：服务商拒绝了这个密钥", error: true, cause: "request failed: status 401: no" });
    expect(s.discovering.value.size).toBe(0);
    // A failure stays until the next try.
    expect(timers.pending()).toEqual([]);
  });

  it("does not save a key the provider refused as if it worked", async () => {
    const s = await withRefusedKey();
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

  it("points out a default model the server does not offer, and shortens a long list", async () => {
    const { timers, fire } = manualTimers();
    let reply = ["m1", "m2"];
    const { api } = fakeApi({ GetConfig: () => stored, DiscoverProviderModels: () => reply });
    const s = new SettingsState(api, timers);
    await s.load();
    const key = s.drafts.value[0].key;
    await s.discover(key);
    // Both the provider's default and the agent's are "gpt-a": said once, and the note stays.
    expect(s.notes.value.get(key)).toEqual({ text: "已拉取2个模型：m1, m2。默认模型 gpt-a 不在其中。", error: true });
    fire();
    expect(s.notes.value.has(key)).toBe(true);
    reply = ["a", "b", "c", "d", "e", "f", "g", "gpt-a"];
    await s.discover(key);
    expect(s.notes.value.get(key)).toEqual({ text: "已拉取8个模型：a, b, c, d, e, f 等 8 个", error: false });
    chooseLang("en");
    try {
      await s.discover(key);
      expect(s.notes.value.get(key)?.text).toBe("Fetched 8 models: a, b, c, d, e, f and 2 more");
      s.primary.value = "openai/gone";
      reply = ["gpt-a"];
      await s.discover(key);
      expect(s.notes.value.get(key)?.text).toBe("Fetched 1 model: gpt-a. The default model gone is not among them.");
    } finally {
      chooseLang("");
    }
  });

  it("words a save with problems as sentences", async () => {
    const s = await withRefusedKey();
    s.update(s.add(), { name: "bare", apiKey: "sk-2" });
    chooseLang("en");
    try {
      await s.save();
      expect(s.status.value).toEqual({
        text: "Saved: model openai/gpt-a, 2 providers. The provider refused the key at the last test: openai. These providers have no model and cannot answer: bare.",
        error: true,
      });
    } finally {
      chooseLang("");
    }
    expect(currentLang.value).toBe("zh-CN");
  });
});

describe("connecting a first provider", () => {
  // A fresh configuration: the pre-filled provider without a key is the default.
  const fresh = () => ({
    providers: { list: [{ name: "deepseek", baseURL: "https://api.deepseek.example", apiKey: "", apiKeyRef: "", models: ["deepseek-v4-flash"], defaultModel: "deepseek-v4-flash" }] },
    agents: { defaults: { model: { primary: "deepseek/deepseek-v4-flash", fallbacks: null }, prompt: { policyMode: "" } } },
    tools: {},
  });

  function setup(listed: string[] | Error) {
    let cfg: any = fresh();
    const fake = fakeApi({
      GetConfig: () => cfg,
      DiscoverProviderModels: () => {
        if (listed instanceof Error) throw listed;
        return listed;
      },
      SaveConfig: (patch: any) => {
        // Stored as the application would: the typed key becomes a reference.
        const list = patch.providers.list.map((p: any) => ({ ...p, apiKey: "", apiKeyRef: p.apiKey ? `provider/${p.name}/apiKey` : p.apiKeyRef }));
        cfg = { ...cfg, providers: { list }, agents: { defaults: patch.agents.defaults } };
        return { model: patch.agents.defaults.model.primary, providers: list.length };
      },
    });
    return { s: new SettingsState(fake.api, manualTimers().timers), ...fake };
  }

  it.each([
    // The pre-filled provider: only its key is typed; its default stays when its server offers it.
    ["deepseek", "https://api.deepseek.example", ["deepseek-chat", "deepseek-v4-flash"], "deepseek/deepseek-v4-flash", ["deepseek"]],
    // The user's own server under a new name: added, and the default moves to its first model.
    ["mine", "http://127.0.0.1:8080/v1", ["beta-2", "alpha-1"], "mine/beta-2", ["deepseek", "mine"]],
    // Their own server under the pre-filled name: the default it does not offer gives way.
    ["deepseek", "http://127.0.0.1:8080/v1", ["alpha-1"], "deepseek/alpha-1", ["deepseek"]],
  ])("%s at %s", async (name, baseURL, listed, primary, providers) => {
    const { s, named } = setup(listed);
    await s.load();
    const r = await s.connect({ name: ` ${name} `, baseURL, apiKey: " sk-1 " });
    expect(r).toEqual({ ok: true, note: { text: `已连接：${primary} 来回答。在下面输入第一条消息吧。`, error: false } });
    expect(named("DiscoverProviderModels")).toEqual([[name, baseURL, "sk-1"]]);
    const saved = named("SaveConfig")[0][0] as any;
    expect(saved.providers.list.map((p: any) => p.name)).toEqual(providers);
    const entry = saved.providers.list.find((p: any) => p.name === name);
    expect([entry.baseURL, entry.apiKey, entry.models]).toEqual([baseURL, "sk-1", listed]);
    expect([s.savedPrimary.value, s.primaryReady.value]).toEqual([primary, true]);
  });

  it("saves nothing when the server refuses the key or offers no model", async () => {
    const refused = setup(new Error("request failed: status 401, body: no"));
    await refused.s.load();
    expect(await refused.s.connect({ name: "deepseek", baseURL: "", apiKey: "sk-bad" })).toEqual({ ok: false, cause: "request failed: status 401, body: no" });
    const empty = setup([]);
    await empty.s.load();
    expect(await empty.s.connect({ name: "mine", baseURL: "http://127.0.0.1:1/v1", apiKey: "k" })).toEqual({
      ok: false,
      note: { text: "这个服务器没有列出模型：请在设置里填写模型名称。", error: true },
    });
    expect(await empty.s.connect({ name: "  ", baseURL: "", apiKey: "k" })).toEqual({ ok: false, note: { text: "服务商名称不能为空", error: true } });
    expect([...refused.named("SaveConfig"), ...empty.named("SaveConfig")]).toEqual([]);
    expect(empty.named("DiscoverProviderModels").length).toBe(1);
  });
});
