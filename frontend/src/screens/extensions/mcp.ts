// The MCP screen's state: the configured servers with their live status and tools, the
// form that adds or changes one, and the built-in services' switches.
import { batch, signal } from "@preact/signals";
import { call, errorText } from "../../api/client";
import type { McpServerStatusRow, McpServiceStatus } from "../../api/generated";
import { explainError } from "../../components/errors";
import { t, type TextKey } from "../../i18n";
import type { Note } from "../../timers";

export const kTransports = ["stdio", "sse", "websocket"] as const;

// One server as the configuration holds it.
export interface McpServer {
  transport: string;
  command: string;
  args: string[];
  url: string;
  headers: Record<string, string>;
  env: Record<string, string>;
  enabled: boolean;
}

// The form's text fields: arguments one per line, variables and headers as NAME=value lines.
export interface McpDraft {
  original: string;
  name: string;
  transport: string;
  command: string;
  args: string;
  url: string;
  env: string;
  headers: string;
  enabled: boolean;
}

function strMap(v: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (v && typeof v === "object" && !Array.isArray(v)) for (const [k, x] of Object.entries(v)) if (typeof x === "string") out[k] = x;
  return out;
}

// A server's or service's state in the page's language; a state without a text as it came.
const kStateText: Record<string, TextKey> = { running: "mcp.state.running", stopped: "mcp.state.stopped", error: "mcp.state.error" };
export function stateText(status: string): string {
  const key = kStateText[status];
  return key ? t(key) : status;
}

export function serverOf(v: unknown): McpServer {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  return {
    transport: typeof o.transport === "string" && o.transport ? o.transport : "stdio",
    command: typeof o.command === "string" ? o.command : "",
    args: Array.isArray(o.args) ? o.args.filter((a): a is string => typeof a === "string") : [],
    url: typeof o.url === "string" ? o.url : "",
    headers: strMap(o.headers),
    env: strMap(o.env),
    enabled: o.enabled !== false,
  };
}

export function parsePairs(textValue: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of textValue.split("\n")) {
    const i = line.indexOf("=");
    if (i <= 0) continue;
    const k = line.slice(0, i).trim();
    if (k) out[k] = line.slice(i + 1).trim();
  }
  return out;
}

function pairsText(m: Record<string, string>): string {
  return Object.entries(m)
    .map(([k, v]) => `${k}=${v}`)
    .join("\n");
}

export function draftOf(name: string, s: McpServer): McpDraft {
  return { original: name, name, transport: s.transport, command: s.command, args: s.args.join("\n"), url: s.url, env: pairsText(s.env), headers: pairsText(s.headers), enabled: s.enabled };
}

export function serverFromDraft(d: McpDraft): McpServer {
  const stdio = d.transport === "stdio";
  return {
    transport: d.transport,
    command: stdio ? d.command.trim() : "",
    args: stdio ? d.args.split("\n").map((a) => a.trim()).filter((a) => a !== "") : [],
    url: stdio ? "" : d.url.trim(),
    headers: stdio ? {} : parsePairs(d.headers),
    env: stdio ? parsePairs(d.env) : {},
    enabled: d.enabled,
  };
}

export const kBuiltinServers = ["schedule_mcp", "literature-library"];

export class McpState {
  readonly config = signal<Record<string, McpServer>>({});
  readonly rows = signal<readonly McpServerStatusRow[]>([]);
  readonly services = signal<readonly McpServiceStatus[]>([]);
  readonly draft = signal<McpDraft | null>(null);
  readonly busy = signal("");
  readonly note = signal<Note | null>(null);
  readonly tested = signal<{ name: string; text: string; error: boolean } | null>(null);

  constructor(private readonly api: typeof call = call) {}

  async load(): Promise<void> {
    try {
      const [cfg, rows, services] = await Promise.all([this.api("GetConfig"), this.api("GetMcpStatus"), this.api("ListMcpServices")]);
      const map: Record<string, McpServer> = {};
      const raw = cfg.mcpServers;
      if (raw && typeof raw === "object" && !Array.isArray(raw)) for (const [k, v] of Object.entries(raw)) map[k] = serverOf(v);
      batch(() => {
        this.config.value = map;
        this.rows.value = Array.isArray(rows) ? rows : [];
        this.services.value = Array.isArray(services) ? services : [];
      });
    } catch (err) {
      this.note.value = { text: t("mcp.loadFailed", { error: errorText(err) }), error: true };
    }
  }

  async refreshStatus(): Promise<void> {
    try {
      const rows = await this.api("GetMcpStatus");
      this.rows.value = Array.isArray(rows) ? rows : [];
    } catch (err) {
      this.note.value = { text: t("mcp.loadFailed", { error: errorText(err) }), error: true };
    }
  }

  row(name: string): McpServerStatusRow | undefined {
    return this.rows.value.find((r) => r.name === name);
  }

  // Servers to show: the configured ones, then any others the application runs.
  names(): string[] {
    const names = Object.keys(this.config.value);
    for (const r of this.rows.value) if (!names.includes(r.name)) names.push(r.name);
    return names;
  }

  startAdd(): void {
    this.draft.value = { original: "", name: "", transport: "stdio", command: "", args: "", url: "", env: "", headers: "", enabled: true };
  }

  startEdit(name: string): void {
    const s = this.config.value[name];
    if (s) this.draft.value = draftOf(name, s);
  }

  edit(change: Partial<McpDraft>): void {
    if (this.draft.value) this.draft.value = { ...this.draft.value, ...change };
  }

  // Saves the whole server list with the draft's server in it, then starts the server when
  // it is enabled, or stops it.
  async save(): Promise<boolean> {
    const d = this.draft.value;
    if (!d) return false;
    const name = d.name.trim();
    if (!name) {
      this.note.value = { text: t("mcp.nameRequired"), error: true };
      return false;
    }
    if (name !== d.original && this.config.value[name]) {
      this.note.value = { text: t("mcp.nameTaken", { name }), error: true };
      return false;
    }
    const server = serverFromDraft({ ...d, name });
    if (server.transport === "stdio" ? !server.command : !server.url) {
      this.note.value = { text: t(server.transport === "stdio" ? "mcp.commandRequired" : "mcp.urlRequired"), error: true };
      return false;
    }
    const next: Record<string, McpServer> = {};
    for (const [k, v] of Object.entries(this.config.value)) if (k !== d.original) next[k] = v;
    next[name] = server;
    this.busy.value = name;
    try {
      await this.api("SaveMcpConfig", next);
      this.config.value = next;
      this.draft.value = null;
      if (d.original && d.original !== name) await this.api("StopMcpServer", d.original).catch(() => undefined);
      let outcome: Note = { text: t("mcp.saved", { name }), error: false };
      try {
        // A running server keeps its old settings until it is started again.
        if (this.row(name)?.status === "running" || d.original) await this.api("StopMcpServer", name).catch(() => undefined);
        if (server.enabled) await this.api("StartMcpServerByName", name);
      } catch (err) {
        outcome = { text: t("mcp.savedNotRunning", { name, error: errorText(err) }), error: true };
      }
      this.note.value = outcome;
      return true;
    } catch (err) {
      this.note.value = { text: t("mcp.saveFailed", { error: errorText(err) }), error: true };
      return false;
    } finally {
      this.busy.value = "";
      await this.refreshStatus();
    }
  }

  async act(action: "start" | "stop" | "restart", name: string): Promise<void> {
    const method = action === "start" ? "StartMcpServerByName" : action === "stop" ? "StopMcpServer" : "RestartMcpServer";
    this.busy.value = name;
    try {
      await this.api(method, name);
      this.note.value = { text: t(action === "start" ? "mcp.started" : action === "stop" ? "mcp.stopped" : "mcp.restarted", { name }), error: false };
    } catch (err) {
      this.note.value = { text: t("mcp.actionFailed", { name, error: errorText(err) }), error: true };
    } finally {
      this.busy.value = "";
      await this.refreshStatus();
    }
  }

  async remove(name: string): Promise<void> {
    try {
      await this.api("RemoveMcpServer", name);
      const next = { ...this.config.value };
      delete next[name];
      this.config.value = next;
      this.note.value = { text: t("mcp.removed", { name }), error: false };
    } catch (err) {
      this.note.value = { text: t("mcp.removeFailed", { error: errorText(err) }), error: true };
    }
    await this.refreshStatus();
  }

  async test(name: string, server: McpServer): Promise<void> {
    this.busy.value = name;
    try {
      const r = await this.api("TestMcpServer", name, server);
      this.tested.value = r.error
        ? { name, text: t("mcp.testFailed", { error: mcpTestCause(r.error, name) }), error: true }
        : { name, text: t("mcp.testOk", { status: stateText(r.status ?? ""), tools: (r.tools ?? []).join(", ") || "—" }), error: false };
    } catch (err) {
      this.tested.value = { name, text: t("mcp.testFailed", { error: errorText(err) }), error: true };
    } finally {
      this.busy.value = "";
    }
  }

  async setService(key: string, enabled: boolean): Promise<void> {
    try {
      await this.api("SetMcpServiceEnabled", key, enabled);
      const row = await this.api("GetMcpServiceStatus", key);
      this.services.value = this.services.value.map((s) => (s.key === key ? { ...s, ...row } : s));
    } catch (err) {
      this.note.value = { text: t("mcp.serviceFailed", { error: errorText(err) }), error: true };
    }
  }
}

export const mcp = new McpState();

// The steps the MCP client names on the way to a failure ("connect <name>: initialize: POST:
// ..."); the cause a person needs is what follows them.
const kMcpSteps = /^(?:connect [^:\s]+|server "[^"]*"|initialize|tools\/list|SSE connect|POST|ws dial|ws write|start process|read response): /;
// Failures the page names in words whatever the protocol: the server's address and network.
const kNamedKinds = new Set(["unreachable", "unknownHost", "tls", "webPage", "redirect", "server", "rateLimit"]);

// A failed test's cause in words: what kind of failure it was, when the page knows it, and the
// innermost cause without the chain of steps before it. `name` is the server's, which the
// manager puts after its step ("initialize <name>: "); it may hold spaces or colons.
export function mcpTestCause(raw: string, name = ""): string {
  let rest = raw.trim();
  for (const step of ["connect", "initialize", "list tools"]) {
    const named = `${step} ${name.trim()}: `;
    if (name.trim() && rest.startsWith(named) && rest.length > named.length) {
      rest = rest.slice(named.length);
      break;
    }
  }
  for (let m = kMcpSteps.exec(rest); m && m[0].length < rest.length; m = kMcpSteps.exec(rest)) rest = rest.slice(m[0].length);
  const e = explainError(rest);
  return kNamedKinds.has(e.kind) ? `${t(e.title)} (${rest})` : rest;
}
