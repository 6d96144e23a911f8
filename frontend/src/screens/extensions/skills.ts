// The skills of one bot: the installed list, installing from the skill hub, a code-hosting
// repository or a ZIP address or path, and removing. Skill metadata comes from the package
// and is shown as text only.
import { batch, signal } from "@preact/signals";
import { call, errorText } from "../../api/client";
import type { InstalledSkill, SkillInstallResult } from "../../api/generated";
import { t } from "../../i18n";
import type { Note } from "../../timers";

export const kSkillSources = ["tarselhub", "github", "zip"] as const;

export class SkillsState {
  readonly botId = signal("");
  readonly list = signal<readonly InstalledSkill[]>([]);
  readonly source = signal<string>("tarselhub");
  readonly address = signal("");
  readonly installing = signal(false);
  readonly result = signal<SkillInstallResult | null>(null);
  readonly note = signal<Note | null>(null);
  private generation = 0;

  constructor(private readonly api: typeof call = call) {}

  async choose(botId: string): Promise<void> {
    batch(() => {
      this.botId.value = botId;
      this.result.value = null;
      this.note.value = null;
    });
    await this.load();
  }

  async load(): Promise<void> {
    const bot = this.botId.value;
    const gen = ++this.generation;
    if (!bot) {
      this.list.value = [];
      return;
    }
    try {
      const list = await this.api("ListInstalledSkills", bot);
      if (gen === this.generation) this.list.value = Array.isArray(list) ? list : [];
    } catch (err) {
      if (gen === this.generation) this.note.value = { text: t("skills.loadFailed", { error: errorText(err) }), error: true };
    }
  }

  async install(): Promise<void> {
    const url = this.address.value.trim();
    if (!url) {
      this.note.value = { text: t("skills.addressRequired"), error: true };
      return;
    }
    this.installing.value = true;
    this.note.value = null;
    this.result.value = null;
    try {
      const r = await this.api("InstallSkill", this.source.value, url, "", this.botId.value);
      batch(() => {
        this.result.value = r;
        this.address.value = "";
        this.note.value = { text: r.message || t("skills.installed", { name: r.name }), error: false };
      });
      await this.load();
    } catch (err) {
      this.note.value = { text: t("skills.installFailed", { error: errorText(err) }), error: true };
    } finally {
      this.installing.value = false;
    }
  }

  async remove(name: string): Promise<void> {
    try {
      await this.api("RemoveInstalledSkill", this.botId.value, name);
      this.note.value = { text: t("skills.removed", { name }), error: false };
    } catch (err) {
      this.note.value = { text: t("skills.removeFailed", { error: errorText(err) }), error: true };
    }
    await this.load();
  }
}

export const skills = new SkillsState();
