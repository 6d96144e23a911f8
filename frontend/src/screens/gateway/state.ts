// The gateway (mode, status, switching, a remote address with its token) and the
// application's version and self-update.
import { batch, signal } from "@preact/signals";
import { call, errorText } from "../../api/client";
import type { GatewayStatus, UpdateCheckResult, UpdateDownloadResult } from "../../api/generated";
import { readableDuration } from "../../components/when";
import { t, type TextKey } from "../../i18n";
import type { Note } from "../../timers";

export const kGatewayModes = ["local", "remote", "cloud"] as const;

const modeText: Record<string, TextKey> = { local: "gateway.local", remote: "gateway.remote", cloud: "gateway.cloud" };

// The status as labelled rows in plain words: the mode, whether the gateway really serves (a
// local gateway whose port was taken does not, and says why), its port and clients, how long
// it has run, its version. Keys the page does not know are left out.
export function statusRows(s: GatewayStatus | null): Array<[key: string, label: string, value: string]> {
  if (!s) return [];
  const rows: Array<[string, string, string]> = [["mode", t("gateway.modeRow"), modeText[s.mode] ? t(modeText[s.mode]) : s.mode]];
  if (s.running !== undefined)
    rows.push(["state", t("gateway.state"), s.running ? t("gateway.running") : s.error ? t("gateway.notRunning", { error: s.error }) : t("gateway.notRunningNoCause")]);
  else if (s.connected !== undefined) rows.push(["state", t("gateway.state"), t(s.connected ? "gateway.connectedYes" : "gateway.connectedNo")]);
  if (s.port !== undefined) rows.push(["port", t("gateway.port"), String(s.port)]);
  if (s.peers !== undefined && s.running !== false) rows.push(["peers", t("gateway.peers"), String(s.peers)]);
  if (s.uptime && s.running !== false) rows.push(["uptime", t("gateway.uptime"), readableDuration(s.uptime)]);
  if (s.version) rows.push(["version", t("gateway.version"), s.version]);
  return rows;
}

export class GatewayState {
  readonly mode = signal("");
  readonly status = signal<GatewayStatus | null>(null);
  readonly busy = signal(false);
  readonly note = signal<Note | null>(null);

  constructor(private readonly api: typeof call = call) {}

  async load(): Promise<void> {
    try {
      const [mode, status] = await Promise.all([this.api("GatewayMode"), this.api("GatewayStatus")]);
      batch(() => {
        this.mode.value = mode;
        this.status.value = status;
      });
    } catch (err) {
      this.note.value = { text: t("gateway.loadFailed", { error: errorText(err) }), error: true };
    }
  }

  async switchMode(mode: string): Promise<void> {
    // The mode by its label, as the status shows it, not its stored name.
    await this.run(() => this.api("SetGatewayMode", mode), t("gateway.switched", { mode: modeText[mode] ? t(modeText[mode]) : mode }));
  }

  // The token is sent once and never kept in the page.
  async connectRemote(addr: string, token: string): Promise<boolean> {
    if (!addr.trim()) {
      this.note.value = { text: t("gateway.addrRequired"), error: true };
      return false;
    }
    return this.run(() => this.api("ConnectRemoteGateway", addr.trim(), token), t("gateway.connected", { addr: addr.trim() }));
  }

  private async run(fn: () => Promise<unknown>, ok: string): Promise<boolean> {
    this.busy.value = true;
    try {
      await fn();
      this.note.value = { text: ok, error: false };
      return true;
    } catch (err) {
      this.note.value = { text: t("gateway.failed", { error: errorText(err) }), error: true };
      return false;
    } finally {
      this.busy.value = false;
      await this.load();
    }
  }
}

export class UpdateState {
  readonly version = signal("");
  readonly check = signal<UpdateCheckResult | null>(null);
  readonly download = signal<UpdateDownloadResult | null>(null);
  readonly busy = signal(false);
  readonly note = signal<Note | null>(null);

  constructor(private readonly api: typeof call = call) {}

  async load(): Promise<void> {
    try {
      this.version.value = await this.api("GetAppVersion");
    } catch (err) {
      this.note.value = { text: t("update.failed", { error: errorText(err) }), error: true };
    }
  }

  async checkNow(): Promise<void> {
    this.busy.value = true;
    this.download.value = null;
    try {
      const r = await this.api("CheckUpdate");
      batch(() => {
        this.check.value = r;
        this.note.value = { text: r.has_update ? t("update.available", { version: r.latest_version?.version ?? "" }) : t("update.none"), error: false };
      });
    } catch (err) {
      this.note.value = { text: t("update.failed", { error: errorText(err) }), error: true };
    } finally {
      this.busy.value = false;
    }
  }

  async downloadNow(): Promise<void> {
    const url = this.check.value?.latest_version?.download_url ?? "";
    if (!url) return;
    this.busy.value = true;
    try {
      const r = await this.api("DownloadUpdate", url);
      batch(() => {
        this.download.value = r;
        this.note.value = r.success
          ? { text: r.message || t("update.downloaded"), error: false }
          : { text: t("update.failed", { error: r.error || r.message || "" }), error: true };
      });
    } catch (err) {
      this.note.value = { text: t("update.failed", { error: errorText(err) }), error: true };
    } finally {
      this.busy.value = false;
    }
  }
}

export const gateway = new GatewayState();
export const update = new UpdateState();
