import { describe, expect, it } from "vitest";
import type { call } from "../../api/client";
import { kLogLimit, LogsState, parseLogLines } from "./state";

describe("log viewer", () => {
  it("reads records newest first, with their other fields", () => {
    const body = [
      '{"level":"info","dir":"/x","n":3,"time":"2024-01-02T10:00:00+08:00","message":"logging initialized"}',
      "not json",
      '{"level":"warn","error":{"a":1},"time":"t2","message":"second"}',
      "",
    ].join("\n");
    expect(parseLogLines(body)).toEqual([
      { time: "t2", level: "warn", message: "second", fields: 'error={"a":1}', raw: '{"level":"warn","error":{"a":1},"time":"t2","message":"second"}' },
      { time: "", level: "", message: "not json", fields: "", raw: "not json" },
      {
        time: "2024-01-02T10:00:00+08:00",
        level: "info",
        message: "logging initialized",
        fields: "dir=/x n=3",
        raw: '{"level":"info","dir":"/x","n":3,"time":"2024-01-02T10:00:00+08:00","message":"logging initialized"}',
      },
    ]);
  });

  it("shows the newest day, asks for at most 500 records of the chosen level, and clears", async () => {
    const calls: Array<[string, unknown[]]> = [];
    let dates = ["2024-01-01", "2024-01-02"];
    const api = (async (method: string, ...args: unknown[]) => {
      calls.push([method, args]);
      switch (method) {
        case "LogDates":
          return dates;
        case "GetLogPath":
          return "/logs";
        case "GetLogs":
          return '{"level":"info","message":"m"}';
        case "ClearLogs":
          dates = [];
          return null;
      }
      throw new Error(method);
    }) as unknown as typeof call;
    const s = new LogsState(api);
    await s.load();
    expect(s.date.value).toBe("2024-01-02");
    expect(s.path.value).toBe("/logs");
    expect(s.records.value.map((r) => r.message)).toEqual(["m"]);
    await s.choose({ level: "WARN" });
    expect(calls.at(-1)).toEqual(["GetLogs", ["2024-01-02", kLogLimit, "WARN"]]);

    s.confirming.value = true;
    await s.clear();
    expect(s.confirming.value).toBe(false);
    expect(s.status.value).toEqual({ text: "日志已清空", error: false });
    expect(s.date.value).toBe("");
    expect(s.records.value).toEqual([]);
  });
});
