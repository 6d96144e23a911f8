// The literature library: the local papers with their statistics, search (local and the
// cloud library), the reader with the paper's text, its PDF and its notes, and the library
// settings. Upload with its task list sits in the papers view, above the list.
import "./literature.css";
import { useEffect } from "preact/hooks";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { StatusLine } from "../../components/StatusLine";
import { t, type TextKey } from "../../i18n";
import { PapersView } from "./PapersView";
import { ReaderView } from "./ReaderView";
import { SearchView } from "./SearchView";
import { SettingsView } from "./SettingsView";
import { literature, paperTitle, type LiteratureTab } from "./state";
import { literatureTasks } from "./tasks";
import { TasksView } from "./TasksView";

const kTabs: Array<[LiteratureTab, TextKey]> = [
  ["papers", "lit.tab.papers"],
  ["search", "lit.tab.search"],
  ["reader", "lit.tab.reader"],
  ["settings", "lit.tab.settings"],
];

export function LiteratureScreen() {
  const s = literature;
  const tasks = literatureTasks;
  useEffect(() => {
    void s.loadPapers();
    void tasks.loadTasks();
  }, []);
  // The task list in view counts its notices as read.
  const listShowing = s.tab.value === "papers";
  useEffect(() => {
    if (listShowing) tasks.markRead();
  }, [listShowing]);
  const pending = s.confirmDelete.value;
  return (
    <section class="screen literature" aria-labelledby="literature-title">
      <h2 id="literature-title" tabIndex={-1}>
        {t("lit.title")}
      </h2>
      <div class="row lit-tabs" role="group" aria-label={t("lit.tabs")}>
        {kTabs.map(([id, label]) => (
          <button
            key={id}
            type="button"
            class="chip"
            data-tab={id}
            aria-pressed={s.tab.value === id}
            onClick={() => {
              s.tab.value = id;
              if (id === "settings") void s.loadSettings();
            }}
          >
            {t(label)}
          </button>
        ))}
      </div>
      <StatusLine note={s.status.value} id="literature-status" />
      {s.tab.value === "papers" && <TasksView tasks={tasks} />}
      {s.tab.value === "papers" && <PapersView s={s} />}
      {s.tab.value === "search" && <SearchView s={s} />}
      {s.tab.value === "reader" && <ReaderView s={s} />}
      {s.tab.value === "settings" && <SettingsView s={s} />}
      <ConfirmDialog
        open={pending !== null}
        text={pending ? t("lit.deleteConfirm", { title: paperTitle(pending) }) : ""}
        onCancel={() => (s.confirmDelete.value = null)}
        onConfirm={() => pending && void s.deletePaper(pending)}
      />
    </section>
  );
}
