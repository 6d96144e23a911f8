import { useLayoutEffect } from "preact/hooks";
import { appInfo } from "./app-info";
import { warmup } from "./app-warmup";
import { Splitter } from "./components/Splitter";
import { chooseLang, langChoice, t, type Lang } from "./i18n";
import { chooseTheme, theme, type Theme } from "./layout/theme";
import { kMaxDrawerWidth, kMinDrawerWidth, layout } from "./layout/layout-state";
import { screens } from "./screens";
import { ReminderToasts } from "./screens/account/AccountScreen";
import { activeScreen, go, movedByUser } from "./screens/nav";
import { settings } from "./screens/settings/state";
import { Icon } from "./components/Icon";
import { focusComposer } from "./screens/chat/composer-focus";
import { narrow, narrowOpen } from "./layout/narrow";
import { literatureTasks } from "./screens/literature/tasks";

export function App() {
  const screen = screens.find((s) => s.id === activeScreen.value) ?? screens[0];
  const Screen = screen.component;
  const Side = screen.side;
  // After a switch the new screen's heading takes the focus, so keyboard users land in it,
  // unless the new screen gave it to the field the user types into next (the message field
  // after "Chat", the first-run card's first empty field).
  useLayoutEffect(() => {
    if (!movedByUser.value || document.activeElement?.closest("main")) return;
    document.querySelector<HTMLElement>("main h2")?.focus();
  }, [activeScreen.value]);
  const folded = narrow.value;
  const open = folded ? narrowOpen.value : layout.drawerOpen.value;
  const model = settings.savedPrimary.value;
  return (
    <div class="app">
      {/* Its target is the main region, which every screen has; on the way it opens the chat
          and puts the focus in the message field. */}
      <a
        class="skip-link"
        href="#main"
        onClick={(e) => {
          e.preventDefault();
          if (activeScreen.value !== "chat") go("chat");
          focusComposer();
        }}
      >
        {t("app.skipToComposer")}
      </a>
      <header class="bar">
        <button
          type="button"
          class="icon"
          aria-expanded={open}
          aria-controls="side-panel"
          title={open ? t("drawer.collapse") : t("drawer.expand")}
          aria-label={open ? t("drawer.collapse") : t("drawer.expand")}
          onClick={() => (folded ? (narrowOpen.value = !narrowOpen.value) : layout.toggleDrawer())}
        >
          <Icon name="menu" />
        </button>
        <h1 id="app-name">{t("app.name")}</h1>
        <span id="app-version" class="muted">
          {appInfo.version.value}
        </span>
        {warmup.loading.value && (
          <span class="muted" role="status">
            {t("app.warming")}
          </span>
        )}
        <label class="switch">
          <span class="visually-hidden">{t("app.language")}</span>
          <select name="language" value={langChoice.value} onChange={(e) => chooseLang(e.currentTarget.value as Lang | "")}>
            <option value="">{t("app.followSystem")}</option>
            <option value="zh-CN">中文</option>
            <option value="en">English</option>
          </select>
        </label>
        <label class="switch">
          <span class="visually-hidden">{t("app.theme")}</span>
          <select name="theme" value={theme.value} onChange={(e) => chooseTheme(e.currentTarget.value as Theme)}>
            <option value="system">{t("app.themeSystem")}</option>
            <option value="light">{t("app.themeLight")}</option>
            <option value="dark">{t("app.themeDark")}</option>
          </select>
        </label>
        <span class="model">
          {t("header.model")}
          {settings.loaded.value && !settings.primaryReady.value ? (
            <button type="button" id="default-model" class="subtle setup-needed" onClick={() => go("settings")}>
              {t("header.setUp")}
            </button>
          ) : (
            <strong id="default-model" class="mono">{settings.loaded.value ? model || t("common.unset") : ""}</strong>
          )}
        </span>
      </header>
      <div class="body">
        {open && (
          // One region for the side panel and its splitter, so nothing lies outside a landmark.
          <aside class="side-region" aria-label={t("drawer.region")}>
            <div id="side-panel" class={folded ? "side overlay" : "side"} style={{ width: `${layout.drawerWidth.value}px` }}>
              <nav aria-label={t("nav.label")}>
                <ul>
                  {screens.map((s) => (
                    <li key={s.id}>
                      <button
                        type="button"
                        data-screen={s.id}
                        aria-current={s.id === screen.id ? "page" : undefined}
                        onClick={() => {
                          narrowOpen.value = false;
                          go(s.id);
                          // Chat is chosen to type: the first keys go into the message field.
                          if (s.id === "chat") focusComposer();
                        }}
                      >
                        {t(s.label)}
                        {s.id === "literature" && literatureTasks.unread.value > 0 && (
                          <>
                            <span class="nav-badge" data-testid="literature-unread" aria-hidden="true">
                              {literatureTasks.unread.value}
                            </span>
                            <span class="visually-hidden">{t("lit.unread", { count: literatureTasks.unread.value })}</span>
                          </>
                        )}
                      </button>
                    </li>
                  ))}
                </ul>
              </nav>
              {Side && <Side />}
            </div>
{!folded && (
            <Splitter
              value={layout.drawerWidth.value}
              min={kMinDrawerWidth}
              max={kMaxDrawerWidth}
              label={t("drawer.resize")}
              controls="side-panel"
              onChange={(w) => layout.setDrawerWidth(w)}
            />
            )}
          </aside>
        )}
        <main id="main" class={screen.id === "chat" ? "full" : undefined}>
          <Screen />
        </main>
      </div>
      <ReminderToasts />
    </div>
  );
}
