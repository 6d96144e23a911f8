import { beforeAll, describe, expect, it } from "vitest";
import { chooseLang } from "../i18n";
import { humanDuration, parseDuration, readableDuration, readableTime } from "./when";

beforeAll(() => chooseLang("en"));

describe("durations as a person reads them", () => {
  it.each([
    ["1h2m3.456789012s", 3_723_456.789012],
    ["12.5ms", 12.5],
    ["800ns", 0.0008],
    ["1.5µs", 0.0015],
    ["0s", 0],
    ["2m", 120_000],
  ])("%s is %f ms", (text, ms) => {
    expect(parseDuration(text)).toBeCloseTo(ms, 6);
  });

  it.each(["", "soon", "1h 2m", "5", "3s later"])("%j is not a duration", (text) => {
    expect(parseDuration(text)).toBeNull();
  });

  it("keeps the two largest whole units and never shows fractions", () => {
    expect(readableDuration("1m2.345678901s")).toBe("1 min 2 s");
    expect(readableDuration("26h3m4s")).toBe("1 d 2 h");
    expect(readableDuration("3h0m5s")).toBe("3 h 5 s");
    expect(readableDuration("999.9ms")).toBe("< 1 s");
    expect(humanDuration(60_000)).toBe("1 min");
    expect(readableDuration("not a duration")).toBe("not a duration");
  });
});

describe("moments", () => {
  it("shows an ISO stamp as local date and minute, anything else as it is", () => {
    const shown = readableTime("2026-12-15T10:00:00+08:00");
    expect(shown).toMatch(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
    const d = new Date("2026-12-15T10:00:00+08:00");
    expect(shown).toBe(`${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")} ${String(d.getHours()).padStart(2, "0")}:00`);
    expect(readableTime("明天上午")).toBe("明天上午");
    expect(readableTime("2026-13-45T99:99")).toBe("2026-13-45T99:99");
  });
});
