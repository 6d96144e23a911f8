// The code assistant's managed projects: listed, created (a repository folder typed or
// chosen with the window's folder dialog) and deleted. A project then opens in the chat
// like a code bot, under its own identifier.
import { batch, signal } from "@preact/signals";
import { call, errorText } from "../../api/client";
import type { CodeProjectSummary, CreateCodeProjectParams } from "../../api/generated";
import { t } from "../../i18n";
import type { Note } from "../../timers";
import { kSpecialAssistantIDs } from "../bots/state";

// The code special assistant, whose projects these are.
export const kCodeAssistantID: string = kSpecialAssistantIDs[3];
export const kDefaultProjectIcon = "💻";

export interface ProjectDraft {
  name: string;
  repoPath: string;
  desc: string;
  icon: string;
  model: string;
}

export function emptyProjectDraft(): ProjectDraft {
  return { name: "", repoPath: "", desc: "", icon: kDefaultProjectIcon, model: "" };
}

// The create call's argument: name and folder trimmed, the default icon when none is left.
export function createProjectParams(d: ProjectDraft): CreateCodeProjectParams {
  return { name: d.name.trim(), repoPath: d.repoPath.trim(), desc: d.desc.trim(), icon: d.icon.trim() || kDefaultProjectIcon, model: d.model.trim() };
}

export class CodeProjectsState {
  readonly list = signal<readonly CodeProjectSummary[]>([]);
  readonly loaded = signal(false);
  readonly status = signal<Note | null>(null);
  readonly draft = signal<ProjectDraft | null>(null);
  readonly saving = signal(false);
  private generation = 0;

  constructor(private readonly api: typeof call = call) {}

  find(id: string): CodeProjectSummary | undefined {
    return id ? this.list.value.find((p) => p.id === id || p.bot_id === id) : undefined;
  }

  async load(): Promise<void> {
    const gen = ++this.generation;
    try {
      const list = await this.api("ListCodeProjects");
      if (gen !== this.generation) return;
      batch(() => {
        this.list.value = Array.isArray(list) ? list : [];
        this.loaded.value = true;
      });
    } catch (err) {
      if (gen === this.generation) this.status.value = { text: t("code.projects.loadFailed", { error: errorText(err) }), error: true };
    }
  }

  startCreate(): void {
    batch(() => {
      this.draft.value = emptyProjectDraft();
      this.status.value = null;
    });
  }

  edit(change: Partial<ProjectDraft>): void {
    if (this.draft.value) this.draft.value = { ...this.draft.value, ...change };
  }

  // The window's folder dialog; a cancelled dialog keeps the typed path.
  async chooseFolder(): Promise<void> {
    const d = this.draft.value;
    if (!d) return;
    try {
      const path = await this.api("SelectCodeRepoPath", d.repoPath.trim());
      if (path && this.draft.value) this.edit({ repoPath: path });
    } catch (err) {
      this.status.value = { text: t("code.projects.folderFailed", { error: errorText(err) }), error: true };
    }
  }

  async create(): Promise<CodeProjectSummary | null> {
    const d = this.draft.value;
    if (!d || this.saving.value) return null;
    if (!d.name.trim()) {
      this.status.value = { text: t("code.projects.nameRequired"), error: true };
      return null;
    }
    this.saving.value = true;
    try {
      const p = await this.api("CreateCodeProject", createProjectParams(d));
      batch(() => {
        this.draft.value = null;
        this.status.value = { text: t("code.projects.created", { name: p.name }), error: false };
      });
      await this.load();
      return p;
    } catch (err) {
      this.status.value = { text: t("code.projects.createFailed", { error: errorText(err) }), error: true };
      return null;
    } finally {
      this.saving.value = false;
    }
  }

  async remove(id: string): Promise<boolean> {
    const name = this.find(id)?.name ?? id;
    try {
      await this.api("DeleteCodeProject", id);
      this.status.value = { text: t("code.projects.deleted", { name }), error: false };
      await this.load();
      return true;
    } catch (err) {
      this.status.value = { text: t("code.projects.deleteFailed", { error: errorText(err) }), error: true };
      return false;
    }
  }
}

export const codeProjects = new CodeProjectsState();
