// The bots screen's state: the user's bots and, apart from them, the four special
// assistants; the editor's draft for creating or changing a bot; a code bot's repository
// (checked, chosen with the folder dialog, its branch switched).
import { batch, signal } from "@preact/signals";
import { call, errorText } from "../../api/client";
import type { BotCodeState, BotConfig, BotDetail, ChannelPlugin, CodeRepoInspectState, CreateBotParams, UpdateBotParams } from "../../api/generated";
import { t } from "../../i18n";
import { shownBotName } from "../../i18n/stored";
import type { Note } from "../../timers";
import { unmetRequired } from "./extras";
import { kCodeAssistantID, kSpecialAssistantIDs } from "./ids";

export { kCodeAssistantID, kSpecialAssistantIDs };

export const botTypes = ["bot", "third-party"] as const;
export const agentTypes = ["assistant", "code"] as const;
// "" leaves the level to the configuration.
export const botSecurityLevels = ["", "open", "confirm", "strict"] as const;

// The level a bot's turns apply and where it comes from: the bot's own when it sets one, else
// Settings' ("" while that is not known).
export function appliedSecurityLevel(own: string, settings: string): { level: string; from: "bot" | "settings" } {
  const mine = own.trim();
  return mine ? { level: mine, from: "bot" } : { level: settings, from: "settings" };
}

// What a list shows of a bot, the special assistants included.
export interface BotEntry {
  id: string;
  name: string;
  desc: string;
  icon: string;
  avatar: string;
  type: string;
  agentType: string;
  model: string;
  sessionSortBy: string;
  special: boolean;
}

export function entryOf(b: BotConfig | BotDetail, special: boolean): BotEntry {
  return {
    id: b.id,
    name: b.name,
    desc: b.desc ?? "",
    icon: b.icon ?? "",
    avatar: b.avatar ?? "",
    type: b.type ?? "bot",
    agentType: b.agentType || "assistant",
    model: b.model ?? "",
    sessionSortBy: "sessionSortBy" in b ? (b.sessionSortBy ?? "") : "",
    special,
  };
}

// The editor's form. Everything the application keeps that the form does not show (MCP
// choices, channel bindings) goes back as it was read.
export interface BotDraft {
  id: string; // "" for a new bot
  name: string;
  desc: string;
  type: string;
  icon: string;
  avatar: string;
  model: string;
  agentType: string;
  repoPath: string;
  agents: string;
  soul: string;
  identity: string;
  user: string;
  securityLevel: string;
  kept: Pick<BotDetail, "mcpServers" | "mcpPolicy" | "channelBindings">;
}

export function emptyBotDraft(): BotDraft {
  return {
    id: "",
    name: "",
    desc: "",
    type: "bot",
    icon: "",
    avatar: "",
    model: "",
    agentType: "assistant",
    repoPath: "",
    agents: "",
    soul: "",
    identity: "",
    user: "",
    securityLevel: "",
    kept: { mcpServers: null, mcpPolicy: null, channelBindings: [] },
  };
}

export function draftOf(d: BotDetail): BotDraft {
  return {
    id: d.id,
    name: d.name,
    desc: d.desc,
    type: d.type || "bot",
    icon: d.icon,
    avatar: d.avatar,
    model: d.model,
    agentType: d.agentType || "assistant",
    repoPath: d.repoPath,
    agents: d.agents,
    soul: d.soul,
    identity: d.identity,
    user: d.user,
    securityLevel: d.securityLevel,
    kept: { mcpServers: d.mcpServers, mcpPolicy: d.mcpPolicy, channelBindings: d.channelBindings },
  };
}

// The update record of a draft: a code bot sends its agent type, which never changes.
export function updateParams(d: BotDraft): UpdateBotParams {
  return {
    id: d.id,
    name: d.name,
    desc: d.desc,
    icon: d.icon,
    avatar: d.avatar,
    model: d.model,
    agentType: d.agentType,
    repoPath: d.agentType === "code" ? d.repoPath.trim() : "",
    agents: d.agents,
    soul: d.soul,
    identity: d.identity,
    user: d.user,
    mcpServers: d.kept.mcpServers,
    mcpPolicy: d.kept.mcpPolicy,
    channelBindings: d.kept.channelBindings,
    securityLevel: d.securityLevel,
  };
}

export function createParams(d: BotDraft): CreateBotParams {
  const { id: _id, ...rest } = updateParams(d);
  return { ...rest, type: d.type, mcpServers: null, mcpPolicy: null, channelBindings: null };
}

export class BotsState {
  readonly bots = signal<readonly BotEntry[]>([]);
  readonly specials = signal<readonly BotEntry[]>([]);
  readonly loaded = signal(false);
  readonly status = signal<Note | null>(null);
  readonly draft = signal<BotDraft | null>(null);
  readonly saving = signal(false);
  readonly repoState = signal<CodeRepoInspectState | null>(null);
  readonly codeState = signal<BotCodeState | null>(null);
  // Settings' security level, read when the editor opens ("" until then, or when unreadable).
  readonly settingsLevel = signal("");
  private generation = 0;

  constructor(private readonly api: typeof call = call) {}

  // Every bot, the special assistants first.
  all(): BotEntry[] {
    return [...this.specials.value, ...this.bots.value];
  }

  find(id: string): BotEntry | undefined {
    return this.all().find((b) => b.id === id);
  }

  async load(): Promise<void> {
    const gen = ++this.generation;
    const specials = Promise.all(
      kSpecialAssistantIDs.map((id) => this.api("GetBot", id).then((d) => entryOf(d, true), () => null)),
    );
    try {
      const [list, found] = await Promise.all([this.api("ListBots"), specials]);
      if (gen !== this.generation) return;
      batch(() => {
        this.bots.value = (Array.isArray(list) ? list : []).map((b) => entryOf(b, false));
        this.specials.value = found.filter((b): b is BotEntry => b !== null);
        this.loaded.value = true;
      });
    } catch (err) {
      if (gen === this.generation) this.status.value = { text: t("bots.loadFailed", { error: errorText(err) }), error: true };
    }
  }

  private async loadSettingsLevel(): Promise<void> {
    try {
      const cfg = await this.api("GetConfig");
      this.settingsLevel.value = cfg?.tools?.securityLevel || "open";
    } catch {
      this.settingsLevel.value = "";
    }
  }

  startCreate(): void {
    void this.loadSettingsLevel();
    batch(() => {
      this.draft.value = emptyBotDraft();
      this.repoState.value = null;
      this.codeState.value = null;
      this.status.value = null;
    });
  }

  async startEdit(id: string): Promise<void> {
    void this.loadSettingsLevel();
    try {
      const detail = await this.api("GetBot", id);
      batch(() => {
        this.draft.value = draftOf(detail);
        this.repoState.value = null;
        this.codeState.value = null;
        this.status.value = null;
      });
      if (detail.agentType === "code") await this.loadCodeState(id);
    } catch (err) {
      this.status.value = { text: t("bots.loadFailed", { error: errorText(err) }), error: true };
    }
  }

  edit(change: Partial<Omit<BotDraft, "id" | "kept">>): void {
    const d = this.draft.value;
    if (d) this.draft.value = { ...d, ...change };
  }

  cancel(): void {
    this.draft.value = null;
  }

  // Creates or updates the bot of the draft; resolves to its identifier, or "" on failure.
  // A channel enabled without the fields its platform (of `plugins`) requires is refused: it
  // could not connect.
  async save(plugins: readonly ChannelPlugin[] = []): Promise<string> {
    const d = this.draft.value;
    if (!d) return "";
    if (!d.name.trim()) {
      this.status.value = { text: t("bots.nameRequired"), error: true };
      return "";
    }
    const unmet = unmetRequired(d.kept.channelBindings ?? [], plugins);
    if (unmet.length) {
      const list = unmet.map((u) => t("channels.unmetOne", { channel: u.channel, fields: u.fields.join(t("channels.fieldSep")) })).join("; ");
      this.status.value = { text: t("channels.unmet", { list }), error: true };
      return "";
    }
    this.saving.value = true;
    try {
      const saved = d.id ? await this.api("UpdateBot", updateParams(d)) : await this.api("CreateBot", createParams(d));
      batch(() => {
        this.draft.value = null;
        this.status.value = { text: t("bots.saved", { name: shownBotName(saved.id, saved.name) }), error: false };
      });
      await this.load();
      return saved.id;
    } catch (err) {
      this.status.value = { text: t("bots.saveFailed", { error: errorText(err) }), error: true };
      return "";
    } finally {
      this.saving.value = false;
    }
  }

  // Makes an ordinary assistant; resolves to its identifier, or "" with the failure said.
  async createAssistant(name: string, model: string): Promise<string> {
    try {
      const saved = await this.api("CreateBot", createParams({ ...emptyBotDraft(), name, model }));
      await this.load();
      return saved.id;
    } catch (err) {
      this.status.value = { text: t("bots.saveFailed", { error: errorText(err) }), error: true };
      return "";
    }
  }

  async remove(id: string): Promise<boolean> {
    try {
      await this.api("DeleteBot", id);
      this.status.value = { text: t("bots.deleted"), error: false };
      await this.load();
      return true;
    } catch (err) {
      this.status.value = { text: t("bots.deleteFailed", { error: errorText(err) }), error: true };
      return false;
    }
  }

  async openFolder(id: string): Promise<void> {
    try {
      await this.api("OpenBotWorkspace", id);
    } catch (err) {
      this.status.value = { text: t("bots.openFailed", { error: errorText(err) }), error: true };
    }
  }

  // Checks the draft's repository folder.
  async inspectRepo(): Promise<void> {
    const d = this.draft.value;
    if (!d) return;
    try {
      this.repoState.value = await this.api("InspectCodeRepoPath", d.repoPath);
    } catch (err) {
      this.repoState.value = null;
      this.status.value = { text: t("bots.repoFailed", { error: errorText(err) }), error: true };
    }
  }

  // Lets the user pick the repository folder with the window's folder dialog.
  async chooseRepo(): Promise<void> {
    const d = this.draft.value;
    if (!d) return;
    try {
      const path = await this.api("SelectCodeRepoPath", d.repoPath);
      this.edit({ repoPath: path });
      await this.inspectRepo();
    } catch (err) {
      this.status.value = { text: t("bots.repoFailed", { error: errorText(err) }), error: true };
    }
  }

  async loadCodeState(id: string): Promise<void> {
    try {
      this.codeState.value = await this.api("GetBotCodeState", id);
    } catch (err) {
      this.codeState.value = null;
      this.status.value = { text: t("bots.repoFailed", { error: errorText(err) }), error: true };
    }
  }

  async switchBranch(id: string, branch: string): Promise<void> {
    try {
      this.codeState.value = await this.api("SwitchBotRepoBranch", id, branch);
    } catch (err) {
      this.status.value = { text: t("bots.repoFailed", { error: errorText(err) }), error: true };
    }
  }

  async touch(id: string): Promise<void> {
    await this.api("TouchBotActive", id).catch(() => {});
  }
}

export const bots = new BotsState();
