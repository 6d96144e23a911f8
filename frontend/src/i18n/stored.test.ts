import { afterEach, describe, expect, it } from "vitest";
import { kSpecialAssistantIDs } from "../screens/bots/ids";
import { chooseLang } from "./index";
import { shownBotDesc, shownBotName, shownChannelText, shownSessionTitle } from "./stored";

const kCJK = /[\u3040-\u30ff\u3400-\u9fff\uf900-\ufaff\uff00-\uffef]/;
const [schedule, ppt, official, code] = kSpecialAssistantIDs;

afterEach(() => chooseLang(""));

describe("stored texts in the page's language", () => {
  it("shows a special assistant's stored name and description in English, and only those", () => {
    chooseLang("en");
    const cases: Array<[string, string, string, string]> = [
      // bot, stored name, shown name, why
      [schedule, "日程助理", "Schedule assistant", "the stored name"],
      [ppt, " PPT 助手 ", "Slides assistant", "with blanks around it"],
      [official, "公众号助手", "Official-account assistant", "the stored name"],
      [code, "代码助手", "Code assistant", "the stored name"],
      [schedule, "我的日程", "我的日程", "renamed by the user: as typed"],
      [schedule, "代码助手", "代码助手", "another assistant's name is not this one's"],
      ["mine", "日程助理", "日程助理", "a user's bot of the same name: as typed"],
    ];
    for (const [id, stored, shown, why] of cases) expect(shownBotName(id, stored), why).toBe(shown);
    for (const id of kSpecialAssistantIDs) expect(shownBotDesc(id, "")).toBe("");
    expect(shownBotDesc(schedule, "专注日程安排、提醒、冲突检测和执行计划整理。")).not.toMatch(kCJK);
    expect(shownBotDesc(code, "代码项目与会话管理入口（项目树与多会话管理）。")).not.toMatch(kCJK);
    expect(shownBotDesc(code, "我的描述")).toBe("我的描述");
  });

  it("leaves the stored values as they are on a Chinese page", () => {
    chooseLang("zh-CN");
    expect([shownBotName(schedule, "日程助理"), shownSessionTitle("日程助理会话"), shownChannelText("钉钉")]).toEqual(["日程助理", "日程助理会话", "钉钉"]);
  });

  it("shows the first session's stored title and the channels' texts in English", () => {
    chooseLang("en");
    expect([shownSessionTitle("日程助理会话"), shownSessionTitle("会话一"), shownSessionTitle("")]).toEqual(["Schedule assistant session", "会话一", ""]);
    // The built-in channels' names, field labels and placeholders as the application sends them.
    const sent = ["钉钉", "企业微信", "飞书", "企业 ID", "应用 Secret", "应用 AgentId", "回调 Token", "回调 EncodingAESKey", "允许的用户ID", "服务器 ID", "允许的频道ID",
      "从钉钉开放平台获取", "逗号分隔的钉钉用户ID（staffId），留空允许所有人", "ww开头的企业ID", "自建应用的AgentId", "接收消息回调配置", "事件订阅验证Token", "事件订阅加密Key",
      "从 @BotFather 获取", "逗号分隔的Telegram用户ID，留空允许所有人", "从 Discord Developer Portal 获取", "应用程序ID", "限制到指定服务器，留空为全局", "逗号分隔的频道ID，留空允许所有频道"];
    expect(sent.filter((text) => kCJK.test(shownChannelText(text)))).toEqual([]);
    expect([shownChannelText("Client ID"), shownChannelText("cli_xxx"), shownChannelText("")]).toEqual(["Client ID", "cli_xxx", ""]);
  });
});
