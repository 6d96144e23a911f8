import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { appInfo } from "./app-info";
import { Splitter } from "./components/Splitter";
import { t } from "./i18n";
import { kMaxDrawerWidth, kMinDrawerWidth, layout } from "./layout/layout-state";
import { screens, startScreen } from "./screens";
import { settings } from "./screens/settings/state";

export function App() {
  const active = useSignal(startScreen);
  const moved = useRef(false);
  const screen = screens.find((s) => s.id === active.value) ?? screens[0];
  const Screen = screen.component;
  // After a switch the new screen's heading takes the focus, so keyboard users land in it.
  useEffect(() => {
    if (!moved.current) return;
    document.querySelector<HTMLElement>("main h2")?.focus();
  }, [active.value]);
  const open = layout.drawerOpen.value;
  const model = settings.savedPrimary.value;
  return (
    <div class="app">
      <header class="bar">
        <button
          type="button"
          class="icon"
          aria-expanded={open}
          aria-controls="side-panel"
          title={open ? t("drawer.collapse") : t("drawer.expand")}
          aria-label={open ? t("drawer.collapse") : t("drawer.expand")}
          onClick={() => layout.toggleDrawer()}
        >
          ☰
        </button>
        <h1 id="app-name">{t("app.name")}</h1>
        <span id="app-version" class="muted">
          {appInfo.version.value}
        </span>
        <span class="model">
          {t("header.model")}
          <strong id="default-model" class="mono">{settings.loaded.value ? model || t("common.unset") : ""}</strong>
        </span>
      </header>
      <div class="body">
        {open && (
          <>
            <nav id="side-panel" class="side" aria-label={t("nav.label")} style={{ width: `${layout.drawerWidth.value}px` }}>
              <ul>
                {screens.map((s) => (
                  <li key={s.id}>
                    <button
                      type="button"
                      data-screen={s.id}
                      aria-current={s.id === screen.id ? "page" : undefined}
                      onClick={() => {
                        moved.current = true;
                        active.value = s.id;
                      }}
                    >
                      {t(s.label)}
                    </button>
                  </li>
                ))}
              </ul>
            </nav>
            <Splitter
              value={layout.drawerWidth.value}
              min={kMinDrawerWidth}
              max={kMaxDrawerWidth}
              label={t("drawer.resize")}
              controls="side-panel"
              onChange={(w) => layout.setDrawerWidth(w)}
            />
          </>
        )}
        <main id="main">
          <Screen />
        </main>
      </div>
    </div>
  );
}
