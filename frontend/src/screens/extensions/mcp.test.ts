import { describe, expect, it } from "vitest";
import { fakeApi } from "../../testing/fakes";
import { chooseLang } from "../../i18n";
import { McpState, mcpTestCause, parsePairs, serverFromDraft } from "./mcp";

const base = { original: "", name: "x", transport: "stdio", command: " node ", args: "server.js\n\n stdio \n", url: "http://ignored", env: "A=1\nbad\n=v\nB = two=2", headers: "H=1", enabled: true };

describe("MCP servers", () => {
  it("turns the form into a server of its transport only", () => {
    expect(serverFromDraft(base)).toEqual({ transport: "stdio", command: "node", args: ["server.js", "stdio"], url: "", headers: {}, env: { A: "1", B: "two=2" }, enabled: true });
    expect(serverFromDraft({ ...base, transport: "sse", url: " http://h/sse " })).toMatchObject({ command: "", args: [], url: "http://h/sse", headers: { H: "1" }, env: {} });
    expect(parsePairs("")).toEqual({});
  });

  it.each([
    ['connect files: start process: exec: "npx-missing": executable file not found in $PATH', 'exec: "npx-missing": executable file not found in $PATH'],
    ["connect hosted: initialize: POST status 401: unauthorized", "POST status 401: unauthorized"],
    ['connect hosted: SSE connect: Get "http://127.0.0.1:9/sse": Couldn\'t connect to server', 'The server did not answer (Get "http://127.0.0.1:9/sse": Couldn\'t connect to server)'],
    ['connect hosted: initialize: POST: Post "https://127.0.0.1:5/mcp": SSL certificate problem: self-signed certificate', 'The server\'s certificate is not trusted (Post "https://127.0.0.1:5/mcp": SSL certificate problem: self-signed certificate)'],
    ["parse config: transport: not a text", "parse config: transport: not a text"],
  ])("says a failed test's cause without the chain of steps: %s", (raw, shown) => {
    chooseLang("en");
    expect(mcpTestCause(raw)).toBe(shown);
    chooseLang("");
  });

  // The manager's chain names the server after its step; the name may hold spaces and colons.
  it.each([
    ["hosted", 'initialize hosted: SSE connect: Get "http://127.0.0.1:9/sse": Couldn\'t connect to server', "The server did not answer", "服务器没有响应"],
    ["my tools: beta", 'initialize my tools: beta: POST: Post "https://127.0.0.1:5/mcp": SSL certificate problem: self-signed certificate', "The server's certificate is not trusted", "服务器的证书不受信任"],
    ["files", "list tools files: tools/list: read response: Recv failure: Connection reset by peer", "The server did not answer", "服务器没有响应"],
  ])("says a failed test of %s without the chain, in both languages", (name, raw, en, zh) => {
    for (const [lang, start] of [["en", en], ["zh-CN", zh]] as const) {
      chooseLang(lang);
      const shown = mcpTestCause(raw, name);
      expect(shown.startsWith(start)).toBe(true);
      expect(shown).not.toMatch(/initialize|list tools|SSE connect|tools\/list|read response|POST:/);
      expect(shown).not.toContain(name + ":");
    }
    chooseLang("");
  });

  function state(config: Record<string, unknown>, rows: Array<{ name: string; status: string }> = []) {
    const f = fakeApi({
      GetConfig: () => ({ mcpServers: config }),
      GetMcpStatus: () => rows.map((r) => ({ error: "", tools: [], ...r })),
      ListMcpServices: () => [],
      SaveMcpConfig: () => null,
      StartMcpServerByName: () => null,
      StopMcpServer: () => null,
    });
    return { m: new McpState(f.api), f };
  }

  it("saves the whole list with the new server and then starts it", async () => {
    const { m, f } = state({ keep: { command: "a" } });
    await m.load();
    m.startAdd();
    m.edit({ name: "every", command: "node", args: "s.js" });
    expect(await m.save()).toBe(true);
    expect(Object.keys(f.named("SaveMcpConfig")[0][0] as object)).toEqual(["keep", "every"]);
    expect(f.named("StartMcpServerByName")).toEqual([["every"]]);
    expect(m.draft.value).toBeNull();
  });

  it("on a rename drops the old entry and stops it; a disabled server is only stopped", async () => {
    const { m, f } = state({ old: { command: "a" } }, [{ name: "old", status: "running" }]);
    await m.load();
    m.startEdit("old");
    m.edit({ name: "new", enabled: false });
    await m.save();
    expect(Object.keys(f.named("SaveMcpConfig")[0][0] as object)).toEqual(["new"]);
    expect(f.named("StopMcpServer")).toEqual([["old"], ["new"]]);
    expect(f.named("StartMcpServerByName")).toEqual([]);
  });

  it("refuses an empty name, a taken name and a stdio server without a command", async () => {
    const { m, f } = state({ taken: { command: "a" } });
    await m.load();
    for (const change of [{ name: " " }, { name: "taken", command: "x" }, { name: "fresh", command: " " }]) {
      m.startAdd();
      m.edit(change);
      expect(await m.save()).toBe(false);
      expect(m.note.value?.error).toBe(true);
    }
    expect(f.named("SaveMcpConfig")).toEqual([]);
  });
});
