// The gateway (mode, status, switching, a remote address with its token) and the
// application's version and self-update.
import { batch, signal } from "@preact/signals";
import { call, errorText } from "../../api/client";
import type { GatewayStatus, UpdateCheckResult, UpdateDownloadResult } from "../../api/generated";
import { t } from "../../i18n";
import type { Note } from "../../timers";

export const kGatewayModes = ["local", "remote", "cloud"] as const;

// Every key of the status as one row, in the order the application gives them.
export function statusRows(s: GatewayStatus | null): Array<[string, string]> {
  if (!s) return [];
  return Object.entries(s)
    .filter(([, v]) => v !== undefined && v !== null)
    .map(([k, v]) => [k, typeof v === "boolean" ? (v ? "true" : "false") : String(v)]);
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
    await this.run(() => this.api("SetGatewayMode", mode), t("gateway.switched", { mode }));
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
