// What the bot editor shows beside the profile: each MCP service with the bot's policy and
// its effective state, and the bot's channel bindings with their live status. The policy
// and the bindings are saved with the profile; after a save each binding is started or
// stopped.
import { batch, signal } from "@preact/signals";
import { call, errorText } from "../../api/client";
import type { BotChannelStatus, ChannelBinding, ChannelPlugin, McpEffectiveRecord, McpServiceStatus } from "../../api/generated";
import { t } from "../../i18n";
import { shownChannelText } from "../../i18n/stored";
import { browserTimers, type Note, type Timers } from "../../timers";

export const kChannelStatusEveryMs = 3_000;
export const kPolicies = ["inherit", "allow", "deny"] as const;
export const kAllowedUsers = "ALLOWED_USERS";

// The binding of a channel with one credential changed; other bindings stay as they are.
export function withCredential(bindings: readonly ChannelBinding[], channel: string, key: string, value: string): ChannelBinding[] {
  const found = bindings.some((b) => b.channel === channel);
  const list = found ? [...bindings] : [...bindings, { channel, credentials: {}, enabled: false }];
  return list.map((b) => (b.channel === channel ? { ...b, credentials: { ...(b.credentials ?? {}), [key]: value } } : b));
}

export function withEnabled(bindings: readonly ChannelBinding[], channel: string, enabled: boolean): ChannelBinding[] {
  const found = bindings.some((b) => b.channel === channel);
  const list = found ? [...bindings] : [...bindings, { channel, credentials: {}, enabled }];
  return list.map((b) => (b.channel === channel ? { ...b, enabled } : b));
}

// Whether a secret is stored for the field: its value never comes back, only that it is set.
export function secretSet(b: ChannelBinding | undefined, key: string): boolean {
  return !!(b?.credentialRefs?.[key]?.trim() || b?.credentials?.[key]?.trim());
}

// The enabled bindings that lack a field their platform marks required, with those fields'
// labels; a stored secret counts as given.
export function unmetRequired(bindings: readonly ChannelBinding[], plugins: readonly ChannelPlugin[]): { channel: string; fields: string[] }[] {
  return bindings.flatMap((b) => {
    const plugin = plugins.find((p) => p.name === b.channel);
    if (!b.enabled || !plugin) return [];
    const fields = (plugin.fields ?? []).filter((f) => f.required && !secretSet(b, f.key)).map((f) => shownChannelText(f.label || f.key));
    return fields.length ? [{ channel: shownChannelText(plugin.displayName || plugin.name), fields }] : [];
  });
}

// The platforms this program connects to itself; every other one needs a separate connector
// and enabling its binding here connects nothing.
export const kBuiltinChannels: ReadonlySet<string> = new Set(["dingtalk"]);

// What a binding really does now: not enabled; enabled on a platform without a built-in
// connection; enabled but not started (yet); or the running state the application reports.
export type BindingState = "off" | "needsConnector" | "notStarted" | "running" | "stopped";

export function bindingState(channel: string, binding: ChannelBinding | undefined, status: readonly BotChannelStatus[]): BindingState {
  const live = status.find((r) => r.channel === channel)?.status;
  if (live === "running") return "running";
  if (!binding?.enabled) return "off";
  if (!kBuiltinChannels.has(channel)) return "needsConnector";
  if (live === "stopped") return "stopped";
  return "notStarted";
}

export class BotExtrasState {
  readonly services = signal<readonly McpServiceStatus[]>([]);
  readonly effective = signal<readonly McpEffectiveRecord[]>([]);
  readonly plugins = signal<readonly ChannelPlugin[]>([]);
  readonly channelStatus = signal<readonly BotChannelStatus[]>([]);
  readonly note = signal<Note | null>(null);
  private poll: unknown = null;
  private watching = "";

  constructor(
    private readonly api: typeof call = call,
    private readonly timers: Timers = browserTimers,
  ) {}

  async load(botId: string): Promise<void> {
    const [services, effective, plugins] = await Promise.all([
      this.api("ListMcpServices").catch(() => []),
      botId ? this.api("GetEffectiveMcpForBot", botId).catch(() => []) : Promise.resolve([]),
      this.api("GetChannelPlugins").catch((err) => {
        this.note.value = { text: t("channels.loadFailed", { error: errorText(err) }), error: true };
        return [];
      }),
    ]);
    batch(() => {
      this.services.value = Array.isArray(services) ? services : [];
      this.effective.value = Array.isArray(effective) ? effective : [];
      this.plugins.value = Array.isArray(plugins) ? plugins : [];
    });
  }

  // Reads the bot's channel status now and every 3 s until `unwatch`.
  watch(botId: string): void {
    this.unwatch();
    if (!botId) return;
    this.watching = botId;
    const tick = async () => {
      await this.readStatus(botId);
      if (this.watching === botId) this.poll = this.timers.schedule(() => void tick(), kChannelStatusEveryMs);
    };
    void tick();
  }

  unwatch(): void {
    this.watching = "";
    if (this.poll !== null) this.timers.cancel(this.poll);
    this.poll = null;
    this.channelStatus.value = [];
  }

  async readStatus(botId: string): Promise<void> {
    let rows: BotChannelStatus[] | undefined;
    try {
      const all = await this.api("GetAllBotChannelStatus");
      rows = all?.[botId] ?? [];
    } catch {
      try {
        rows = await this.api("GetBotChannelStatus", botId);
      } catch {
        rows = undefined;
      }
    }
    if (rows !== undefined && this.watching === botId) this.channelStatus.value = Array.isArray(rows) ? rows : [];
  }

  // After the profile is saved: every enabled binding is started, every other one stopped.
  async applyBindings(botId: string, bindings: readonly ChannelBinding[]): Promise<void> {
    const failures: string[] = [];
    for (const b of bindings) {
      try {
        if (b.enabled) await this.api("StartBotChannel", botId, b.channel);
        else await this.api("StopBotChannel", botId, b.channel).catch(() => undefined);
      } catch (err) {
        failures.push(`${b.channel}: ${errorText(err)}`);
      }
    }
    this.note.value = failures.length ? { text: t("channels.startFailed", { error: failures.join("; ") }), error: true } : null;
    if (this.watching === botId) await this.readStatus(botId);
  }
}

export const botExtras = new BotExtrasState();
