import { beforeAll, describe, expect, it } from "vitest";
import { chooseLang } from "../../i18n";
import { GatewayState, statusRows } from "./state";

beforeAll(() => chooseLang("en"));

describe("the gateway's status rows", () => {
  it("says a local gateway on a taken port is not running, with the cause and no uptime", () => {
    const rows = statusRows({ mode: "local", port: 18789, peers: 0, running: false, error: "listen 127.0.0.1:18789: Address already in use", version: "v1" });
    expect(rows.map(([k, , v]) => [k, v])).toEqual([
      ["mode", "Local"],
      ["state", "Not running: listen 127.0.0.1:18789: Address already in use"],
      ["port", "18789"],
      ["version", "v1"],
    ]);
    // The gateway's own version, not the application's, says so.
    expect(rows.find(([k]) => k === "version")?.[1]).toBe("Gateway version");
  });

  it("shows a running gateway's uptime in words", () => {
    const rows = statusRows({ mode: "local", port: 5, peers: 2, running: true, uptime: "1h2m3.123456789s", version: "v1" });
    expect(Object.fromEntries(rows.map(([k, , v]) => [k, v]))).toEqual({ mode: "Local", state: "Running", port: "5", peers: "2", uptime: "1 h 2 min", version: "v1" });
  });

  it("reports a remote or cloud gateway by its connection", () => {
    expect(statusRows({ mode: "remote", connected: false }).map(([k, , v]) => [k, v])).toEqual([
      ["mode", "Remote"],
      ["state", "Not connected"],
    ]);
    expect(statusRows(null)).toEqual([]);
  });
});

describe("switching the mode", () => {
  it("names the mode as the page labels it, not by its stored name", async () => {
    const api = (async (method: string) => (method === "GatewayMode" ? "cloud" : method === "GatewayStatus" ? { mode: "cloud", connected: true } : null)) as never;
    const gw = new GatewayState(api);
    await gw.switchMode("cloud");
    expect(gw.note.value).toEqual({ text: "Switched to Cloud", error: false });
  });
});
