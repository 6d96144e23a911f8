// What the whole page shows about the application: its version.
import { signal } from "@preact/signals";
import { call } from "./api/client";

export const appInfo = {
  version: signal(""),
  async load(): Promise<void> {
    try {
      const v = await call("GetAppVersion");
      appInfo.version.value = typeof v === "string" ? v : "";
    } catch {
      appInfo.version.value = "";
    }
  },
};
