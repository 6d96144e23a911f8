import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { StatusLine } from "../../components/StatusLine";
import { t } from "../../i18n";
import { gateway, kGatewayModes, statusRows, update } from "./state";
import "../extensions/extensions.css";

function Gateway() {
  const addr = useSignal("");
  const token = useSignal("");
  const rows = statusRows(gateway.status.value);
  return (
    <section class="card" aria-labelledby="gateway-title">
      <h3 id="gateway-title">{t("gateway.title")}</h3>
      <div class="row">
        <label>
          {t("gateway.mode")}
          <select name="gatewayMode" value={gateway.mode.value} disabled={gateway.busy.value} onChange={(e) => void gateway.switchMode(e.currentTarget.value)}>
            {kGatewayModes.map((m) => (
              <option key={m} value={m}>
                {t(m === "local" ? "gateway.local" : m === "remote" ? "gateway.remote" : "gateway.cloud")}
              </option>
            ))}
          </select>
        </label>
        <button type="button" onClick={() => void gateway.load()}>
          {t("common.refresh")}
        </button>
      </div>
      <table class="kv" id="gateway-status">
        <tbody>
          {rows.map(([k, label, v]) => (
            <tr key={k} data-key={k} class={k === "state" && gateway.status.value?.running === false ? "error" : undefined}>
              <th scope="row">{label}</th>
              <td>{v}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <form
        class="row"
        autocomplete="off"
        onSubmit={async (e) => {
          e.preventDefault();
          if (await gateway.connectRemote(addr.value, token.value)) token.value = "";
        }}
      >
        <label class="grow">
          {t("gateway.addr")}
          <input name="gatewayAddr" class="mono" placeholder="ws://" value={addr.value} onInput={(e) => (addr.value = e.currentTarget.value)} />
        </label>
        <label>
          {t("gateway.token")}
          <input name="gatewayToken" type="password" value={token.value} onInput={(e) => (token.value = e.currentTarget.value)} />
        </label>
        <button type="submit" disabled={gateway.busy.value}>
          {t("gateway.connect")}
        </button>
      </form>
      <StatusLine note={gateway.note.value} id="gateway-note" />
    </section>
  );
}

function Update() {
  const c = update.check.value;
  const latest = c?.latest_version;
  const dl = update.download.value;
  return (
    <section class="card" aria-labelledby="update-title">
      <h3 id="update-title">{t("update.title")}</h3>
      <p>
        {t("update.version")} <strong id="update-version">{update.version.value}</strong>
      </p>
      <div class="row">
        <button type="button" data-action="check-update" disabled={update.busy.value} onClick={() => void update.checkNow()}>
          {t("update.check")}
        </button>
        {c?.has_update && latest?.download_url && (
          <button type="button" class="primary" data-action="download-update" disabled={update.busy.value} onClick={() => void update.downloadNow()}>
            {t("update.download", { version: latest.version })}
          </button>
        )}
      </div>
      {c?.has_update && latest && (
        <div class="release-notes">
          <h4>{t("update.notes", { version: latest.version })}</h4>
          {latest.force_update && <p class="error">{t("update.forced")}</p>}
          <pre class="wrap">{latest.release_notes}</pre>
        </div>
      )}
      {dl && (
        <p class={dl.success ? "muted" : "error"}>
          {dl.action ? t("update.action", { action: dl.action }) : ""} {dl.logPath ? t("update.log", { path: dl.logPath }) : ""}
        </p>
      )}
      <StatusLine note={update.note.value} id="update-note" />
    </section>
  );
}

export function GatewayScreen() {
  useEffect(() => {
    void gateway.load();
    void update.load();
  }, []);
  return (
    <section class="screen gateway" aria-labelledby="system-title">
      <h2 id="system-title" tabIndex={-1}>
        {t("system.title")}
      </h2>
      <Gateway />
      <Update />
    </section>
  );
}
