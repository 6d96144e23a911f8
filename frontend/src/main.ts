import "./style.css";
import { installWsBridge } from "./bridge-ws";
import { ConfigView } from "./config-view";
import { byId, setStatus } from "./dom";
import { watchEvents } from "./events-view";
import { LogsView } from "./logs-view";

installWsBridge();
const bridge = window.kelvanto;

async function start(): Promise<void> {
  if (!bridge) {
    setStatus("没有可用的应用连接", true);
    return;
  }
  watchEvents(bridge);
  bridge.call("GetAppVersion").then(
    (v) => {
      byId("app-version").textContent = typeof v === "string" ? v : "";
    },
    () => {
      byId("app-version").textContent = "";
    },
  );
  await Promise.all([new ConfigView(bridge).load(), new LogsView(bridge).load()]);
  document.body.dataset.ready = "true";
}

void start();
