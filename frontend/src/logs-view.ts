// The log viewer: the dates of the log files, the last lines of one day (optionally of one
// level), clearing the files and the folder they are in.
import type { KelvantoBridge } from "./bridge-types";
import { errorText } from "./bridge-types";
import { byId, el, setStatus } from "./dom";

const kLimit = 500;

export class LogsView {
  private readonly dates = byId<HTMLSelectElement>("log-dates");
  private readonly level = byId<HTMLSelectElement>("log-level");

  constructor(private readonly bridge: KelvantoBridge) {
    this.dates.addEventListener("change", () => void this.read());
    this.level.addEventListener("change", () => void this.read());
    byId("log-refresh").addEventListener("click", () => void this.load());
    byId("log-clear").addEventListener("click", () => void this.clear());
  }

  async load(): Promise<void> {
    try {
      const [dates, path] = await Promise.all([
        this.bridge.call("LogDates"),
        this.bridge.call("GetLogPath"),
      ]);
      byId("log-path").textContent = typeof path === "string" ? path : "";
      const list = Array.isArray(dates) ? dates.filter((d): d is string => typeof d === "string") : [];
      const keep = this.dates.value;
      this.dates.replaceChildren(...list.map((d) => el("option", d)));
      if (list.length > 0) this.dates.value = list.includes(keep) ? keep : list[list.length - 1];
      await this.read();
    } catch (err) {
      setStatus(`读取日志失败：${errorText(err)}`, true);
    }
  }

  private async read(): Promise<void> {
    const out = byId("log-content");
    if (!this.dates.value) {
      out.textContent = "";
      return;
    }
    try {
      const text = await this.bridge.call("GetLogs", this.dates.value, kLimit, this.level.value);
      out.textContent = typeof text === "string" ? text : "";
    } catch (err) {
      setStatus(`读取日志失败：${errorText(err)}`, true);
    }
  }

  private async clear(): Promise<void> {
    if (!window.confirm("确定要清空所有日志吗？")) return;
    try {
      await this.bridge.call("ClearLogs");
      setStatus("日志已清空");
    } catch (err) {
      setStatus(`清空日志失败：${errorText(err)}`, true);
    }
    await this.load();
  }
}
