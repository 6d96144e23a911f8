import "./style.css";
import { render } from "preact";
import { installBridge } from "./api/install";
import { App } from "./App";
import { appInfo } from "./app-info";
import { lang } from "./i18n";
import { layout } from "./layout/layout-state";
import { settings } from "./screens/settings/state";

document.documentElement.lang = lang;
installBridge();
render(<App />, document.getElementById("root")!);

// The page is ready once what it shows first has been read.
void Promise.all([appInfo.load(), layout.restore(), settings.load()]).then(() => {
  document.body.dataset.ready = "true";
});
