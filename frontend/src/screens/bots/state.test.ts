import { describe, expect, it } from "vitest";
import type { BotDetail } from "../../api/generated";
import { fakeApi } from "../../testing/fakes";
import { appliedSecurityLevel, BotsState, createParams, draftOf, kSpecialAssistantIDs, updateParams } from "./state";

const detail = (id: string, extra: Partial<BotDetail> = {}): BotDetail => ({
  id,
  name: `bot ${id}`,
  desc: "",
  type: "bot",
  icon: "🤖",
  avatar: "",
  model: "",
  agentType: "assistant",
  repoPath: "",
  agents: "a",
  soul: "s",
  identity: "i",
  user: "u",
  mcpServers: ["exa"],
  mcpPolicy: { exa: "allow" },
  channelBindings: [{ channel: "dingtalk", enabled: true, credentialRefs: { secret: "bot/x/channel/dingtalk/secret" } }],
  securityLevel: "strict",
  ...extra,
});

describe("bots", () => {
  it("lists the user's bots and, apart, the special assistants that can be read", async () => {
    const { api } = fakeApi({
      ListBots: () => [{ id: "mine", name: "Mine", desc: "", type: "bot", icon: "", created_at: "", sessionSortBy: "updated" }],
      GetBot: (id: string) => (id === kSpecialAssistantIDs[2] ? Promise.reject(new Error("bot not found")) : detail(id)),
    });
    const st = new BotsState(api);
    await st.load();
    expect(st.bots.value.map((b) => [b.id, b.special, b.sessionSortBy])).toEqual([["mine", false, "updated"]]);
    expect(st.specials.value.map((b) => b.id)).toEqual([kSpecialAssistantIDs[0], kSpecialAssistantIDs[1], kSpecialAssistantIDs[3]]);
    // The code assistant is an ordinary assistant, as its record says; its projects are the
    // code bots, so its sessions get no code panel that could not be filled.
    expect(st.specials.value.map((b) => b.agentType)).toEqual(["assistant", "assistant", "assistant"]);
    expect(st.all()[0].special).toBe(true);
    expect(st.find("mine")?.name).toBe("Mine");
  });

  it("sends back what the form does not show, and a code bot's agent type and folder", () => {
    const d = draftOf(detail("x", { agentType: "code", repoPath: " /repo ", type: "bot" }));
    const u = updateParams({ ...d, desc: "new" });
    expect(u).toMatchObject({ id: "x", desc: "new", agentType: "code", repoPath: "/repo", soul: "s", securityLevel: "strict" });
    expect([u.mcpServers, u.mcpPolicy, u.channelBindings]).toEqual([["exa"], { exa: "allow" }, detail("x").channelBindings]);
    // An assistant sends no folder; a new bot carries its type and nothing kept.
    const c = createParams({ ...d, id: "", agentType: "assistant", type: "third-party" });
    expect(c).toMatchObject({ type: "third-party", agentType: "assistant", repoPath: "", mcpServers: null, channelBindings: null });
    expect("id" in c).toBe(false);
  });

  it("creates a bot from the draft, refusing a blank name", async () => {
    const { api, named } = fakeApi({
      CreateBot: (p: { name: string }) => ({ id: "new", name: p.name, desc: "", type: "bot", icon: "", created_at: "" }),
      ListBots: () => [],
      GetBot: () => Promise.reject(new Error("none")),
    });
    const st = new BotsState(api);
    st.startCreate();
    st.edit({ name: "  " });
    expect(await st.save()).toBe("");
    expect(st.status.value?.text).toBe("机器人名称不能为空");
    st.edit({ name: "助手", securityLevel: "confirm" });
    expect(await st.save()).toBe("new");
    expect(named("CreateBot")[0][0]).toMatchObject({ name: "助手", securityLevel: "confirm", type: "bot" });
    expect(st.draft.value).toBeNull();
    expect(st.status.value?.text).toBe("已保存机器人：助手");
  });

  it("tells which security level applies: the bot's own, else the one read from Settings", async () => {
    const { api } = fakeApi({
      GetBot: (id: string) => detail(id, { securityLevel: "" }),
      GetConfig: () => ({ tools: { securityLevel: "strict" } }),
    });
    const st = new BotsState(api);
    expect(st.settingsLevel.value).toBe("");
    await st.startEdit(kSpecialAssistantIDs[0]);
    await Promise.resolve();
    expect(st.settingsLevel.value).toBe("strict");
    expect(appliedSecurityLevel(st.draft.value!.securityLevel, st.settingsLevel.value)).toEqual({ level: "strict", from: "settings" });
    expect(appliedSecurityLevel(" open ", "strict")).toEqual({ level: "open", from: "bot" });
    expect(appliedSecurityLevel("", "")).toEqual({ level: "", from: "settings" });
  });

  it("checks and chooses a repository folder and switches its branch", async () => {
    const { api, named } = fakeApi({
      InspectCodeRepoPath: (p: string) => ({ path: p, exists: true, isDir: true, git: { isRepo: true, branch: "main", dirty: false } }),
      SelectCodeRepoPath: () => "/chosen",
      SwitchBotRepoBranch: (_id: string, b: string) => ({ agentType: "code", repoPath: "/chosen", exists: true, git: { isRepo: true, branch: b, dirty: false, branches: ["main", "dev"] } }),
    });
    const st = new BotsState(api);
    st.startCreate();
    st.edit({ repoPath: "/typed" });
    await st.chooseRepo();
    expect(named("SelectCodeRepoPath")).toEqual([["/typed"]]);
    expect(st.draft.value?.repoPath).toBe("/chosen");
    expect(st.repoState.value?.path).toBe("/chosen");
    await st.switchBranch("x", "dev");
    expect(st.codeState.value?.git?.branch).toBe("dev");
  });

  describe("a channel enabled without its required fields", () => {
    const dingtalk = {
      name: "dingtalk",
      displayName: "DingTalk",
      command: "",
      args: null,
      installed: true,
      enabled: true,
      fields: [
        { key: "clientId", label: "Client ID", required: true, secret: false },
        { key: "clientSecret", label: "Client Secret", required: true, secret: true },
        { key: "ALLOWED_USERS", label: "Allowed users", required: false, secret: false },
      ],
    };
    it.each([
      // binding, saved, what the refusal names
      [{ channel: "dingtalk", enabled: true, credentials: {} }, false, "DingTalk: Client ID, Client Secret"],
      [{ channel: "dingtalk", enabled: true, credentials: { clientId: "  ", clientSecret: "s" } }, false, "DingTalk: Client ID"],
      // A stored secret counts as given though its value never comes back.
      [{ channel: "dingtalk", enabled: true, credentials: { clientId: "id" }, credentialRefs: { clientSecret: "bot/x/channel/dingtalk/clientSecret" } }, true, ""],
      [{ channel: "dingtalk", enabled: false, credentials: {} }, true, ""],
      // A platform the page does not know has no fields to require.
      [{ channel: "other", enabled: true, credentials: {} }, true, ""],
    ])("%j saved: %s", async (binding, saved, named) => {
      const { api, named: calls } = fakeApi({
        UpdateBot: (p: { id: string; name: string }) => ({ id: p.id, name: p.name }),
        ListBots: () => [],
        GetBot: () => Promise.reject(new Error("none")),
      });
      const st = new BotsState(api);
      st.draft.value = draftOf(detail("x", { channelBindings: [binding] }));
      expect(await st.save([dingtalk])).toBe(saved ? "x" : "");
      expect(calls("UpdateBot").length).toBe(saved ? 1 : 0);
      if (!saved) {
        expect(st.status.value).toEqual({ text: `未保存：已启用的渠道缺少必填项（${named.replace(": ", "：").replace(", ", "、")}）。请填写，或关闭该渠道。`, error: true });
        expect(st.draft.value).not.toBeNull();
      }
    });
  });
});
