import { describe, expect, it } from "vitest";
import { en } from "./en";
import { chooseLang, currentLang, format, pickLang, t } from "./index";
import { zhCN } from "./zh-CN";

describe("texts", () => {
  it("chooses Chinese for zh locales and when nothing is known, English otherwise", () => {
    expect(pickLang(["zh-CN"])).toBe("zh-CN");
    expect(pickLang(["zh-TW", "en"])).toBe("zh-CN");
    expect(pickLang(["en-US", "zh-CN"])).toBe("en");
    expect(pickLang(["de"])).toBe("en");
    expect(pickLang([])).toBe("zh-CN");
  });

  it("fills in values and leaves unknown marks alone", () => {
    expect(format("zh-CN", "discover.ok", { count: 3, models: "a, b, c" })).toBe("已拉取3个模型：a, b, c");
    expect(format("en", "discover.failed", { error: "status 401" })).toBe("Fetching models failed: status 401");
    expect(format("zh-CN", "discover.empty")).toBe("未获取到模型列表：{name}");
    expect(format("en", "discover.ok", { count: 1, models: "a" })).toBe("Fetched 1 model: a");
  });

  it("has the same keys in both tables", () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(zhCN).sort());
  });

  it("has no empty text in either table", () => {
    for (const table of [zhCN, en] as Record<string, string>[])
      for (const [key, text] of Object.entries(table)) expect(text.trim(), key).not.toBe("");
  });

  it("names every key field of the Chinese page 密钥, none in English", () => {
    const fields = Object.entries(zhCN as Record<string, string>).filter(([key]) => /(ApiKey|apiKey|ocrToken)$/.test(key));
    expect(fields.length).toBeGreaterThan(5);
    for (const [key, text] of fields) {
      expect(text, key).toContain("密钥");
      expect(text, key).not.toMatch(/key|token/i);
    }
  });

  it("switches every text to the chosen language and back to the system's", () => {
    const system = currentLang.value;
    chooseLang("en");
    expect([currentLang.value, t("nav.chat")]).toEqual(["en", en["nav.chat"]]);
    chooseLang("zh-CN");
    expect(t("nav.chat")).toBe(zhCN["nav.chat"]);
    chooseLang("");
    expect(currentLang.value).toBe(system);
  });
});
