// The code assistant's managed projects in the side panel: each opens like a code bot with
// its own sessions; new ones are made in a form, and deleting one asks first (its sessions
// go, its repository folder stays).
import "./code.css";
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { useModal } from "../../components/modal";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { ModelSelect } from "../../components/ModelSelect";
import { StatusLine } from "../../components/StatusLine";
import { t } from "../../i18n";
import type { ChatNavigator } from "../chat/navigator";
import { codeProjects, kCodeAssistantID, type CodeProjectsState } from "./projects";

function CreateDialog({ projects, nav }: { projects: CodeProjectsState; nav: ChatNavigator }) {
  const d = projects.draft.value;
  const ref = useModal(d !== null);
  return (
    <dialog
      ref={ref}
      class="project-form"
      aria-labelledby="project-form-title"
      onCancel={(e) => {
        e.preventDefault();
        projects.draft.value = null;
      }}
    >
      {d && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void projects.create().then((p) => p && nav.selectBot(p.id));
          }}
        >
          <h3 id="project-form-title">{t("code.projects.new")}</h3>
          <label>
            {t("code.projects.name")}
            <input name="projectName" autofocus required value={d.name} onInput={(e) => projects.edit({ name: e.currentTarget.value })} />
          </label>
          <label>
            {t("code.projects.repo")}
            <span class="row">
              <input name="projectRepo" class="mono" value={d.repoPath} placeholder={t("code.projects.repoHint")} onInput={(e) => projects.edit({ repoPath: e.currentTarget.value })} />
              <button type="button" data-action="choose-folder" onClick={() => void projects.chooseFolder()}>
                {t("code.projects.choose")}
              </button>
            </span>
          </label>
          <label>
            {t("code.projects.desc")}
            <textarea name="projectDesc" rows={2} value={d.desc} onInput={(e) => projects.edit({ desc: e.currentTarget.value })} />
          </label>
          <label>
            {t("code.projects.icon")}
            <input name="projectIcon" value={d.icon} onInput={(e) => projects.edit({ icon: e.currentTarget.value })} />
          </label>
          <ModelSelect name="projectModel" value={d.model} blank={t("code.projects.defaultModel")} onChange={(m) => projects.edit({ model: m })} />
          <StatusLine note={projects.status.value} />
          <div class="row end">
            <button type="button" onClick={() => (projects.draft.value = null)}>
              {t("common.cancel")}
            </button>
            <button type="submit" class="primary" data-action="create-project" disabled={projects.saving.value}>
              {t("code.projects.create")}
            </button>
          </div>
        </form>
      )}
    </dialog>
  );
}

// Shown while the code assistant or one of its projects is the chosen bot.
export function ProjectsPanel({ nav, botId, projects = codeProjects }: { nav: ChatNavigator; botId: string; projects?: CodeProjectsState }) {
  const deleting = useSignal("");
  const show = botId === kCodeAssistantID || projects.find(botId) !== undefined;
  useEffect(() => {
    if (show && !projects.loaded.value) void projects.load();
  }, [show]);
  if (!show) return null;
  const target = projects.find(deleting.value);
  return (
    <section class="projects-panel" aria-labelledby="projects-title">
      <h3 id="projects-title">{t("code.projects.title")}</h3>
      <div class="row">
        {botId !== kCodeAssistantID && (
          <button type="button" class="subtle" data-action="code-assistant" onClick={() => void nav.selectBot(kCodeAssistantID)}>
            {t("code.projects.back")}
          </button>
        )}
        <button type="button" class="primary" data-action="new-project" onClick={() => projects.startCreate()}>
          {t("code.projects.new")}
        </button>
      </div>
      {projects.draft.value === null && <StatusLine note={projects.status.value} id="projects-status" />}
      {projects.loaded.value && projects.list.value.length === 0 && <p class="muted">{t("code.projects.none")}</p>}
      <ul class="project-list" aria-label={t("code.projects.title")}>
        {projects.list.value.map((p) => (
          <li key={p.id} data-project={p.id} class={p.id === botId ? "project active" : "project"}>
            <button type="button" class="session-open" aria-current={p.id === botId ? "true" : undefined} onClick={() => void nav.selectBot(p.id)}>
              <span class="session-name">{`${p.icon ?? ""} ${p.name}`.trim()}</span>
              <span class="muted mono session-desc">{p.repoPath}</span>
            </button>
            <button type="button" class="subtle danger" data-action="delete-project" aria-label={t("code.projects.deleteOf", { name: p.name })} onClick={() => (deleting.value = p.id)}>
              {t("code.projects.delete")}
            </button>
          </li>
        ))}
      </ul>
      <CreateDialog projects={projects} nav={nav} />
      <ConfirmDialog
        open={deleting.value !== ""}
        text={t("code.projects.deleteConfirm", { name: target?.name ?? "", path: target?.repoPath ?? "" })}
        onCancel={() => (deleting.value = "")}
        onConfirm={() => {
          const id = deleting.value;
          deleting.value = "";
          void projects.remove(id).then((ok) => {
            if (ok && id === botId) void nav.selectBot(kCodeAssistantID);
          });
        }}
      />
    </section>
  );
}
