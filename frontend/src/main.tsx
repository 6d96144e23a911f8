import "./style.css";
import { effect } from "@preact/signals";
import { render } from "preact";
import { installBridge } from "./api/install";
import { App } from "./App";
import { appInfo } from "./app-info";
import { currentLang } from "./i18n";
import { applyTheme, theme } from "./layout/theme";
import { layout } from "./layout/layout-state";
import { modelChoices } from "./model-choices";
import { bots } from "./screens/bots/state";
import { chatNav } from "./screens/chat/navigator";
import { chat } from "./screens/chat/state";
import { codeProjects } from "./screens/code/projects";
import { codePanel } from "./screens/code/state";
import { sessions } from "./screens/sessions/state";
import { settings } from "./screens/settings/state";
import { warmup } from "./app-warmup";
import { startAccount } from "./screens/account/wire";
import { literatureTasks } from "./screens/literature/tasks";
import { literature } from "./screens/literature/state";

effect(() => {
  document.documentElement.lang = currentLang.value;
});
effect(() => applyTheme(document.documentElement, theme.value));
installBridge();
chat.listen();
codePanel.listen();
sessions.listen();
warmup.listen();
literatureTasks.listen();
literature.translation.listen();
chatNav.follow();
startAccount();
window.addEventListener("pagehide", () => {
  chat.flushScroll();
  chat.flushDrafts();
});
// A hidden page may be ended without a page hide (the browser's tab discarded, the program
// quit): what was typed is stored first.
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") chat.flushDrafts();
});
render(<App />, document.getElementById("root")!);

// Saved settings may offer other models.
effect(() => {
  if (settings.saves.value > 0) void modelChoices.load();
});

// The page is ready once what it shows first has been read (the drafts too, before a session
// shows its own), and the chat shows the bot and session open last.
void Promise.all([appInfo.load(), layout.restore(), settings.load(), bots.load(), modelChoices.load(), codeProjects.load(), chat.loadDrafts()])
  .then(() => chatNav.selectBot(chatNav.initialBot()))
  .finally(() => {
    document.body.dataset.ready = "true";
  });
