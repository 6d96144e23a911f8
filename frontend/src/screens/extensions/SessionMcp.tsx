import { useSignal } from "@preact/signals";
import { call, errorText } from "../../api/client";
import { t } from "../../i18n";
import type { ChatState } from "../chat/state";

// The session's MCP selection: which services and servers a turn of this session may use.
// The choices are read when the control is opened; each change is saved at once and used
// by the next message.
export function SessionMcp({ chat }: { chat: ChatState }) {
  const choices = useSignal<ReadonlyArray<{ key: string; label: string }>>([]);
  const error = useSignal("");
  const s = chat.session.value;
  if (!s) return null;
  const chosen = s.mcpServers ?? [];
  const load = async () => {
    try {
      const [services, servers] = await Promise.all([call("ListMcpServices"), call("GetMcpStatus")]);
      const seen = new Map<string, string>();
      for (const x of services ?? []) seen.set(x.key, x.name || x.key);
      for (const r of servers ?? []) if (!seen.has(r.name)) seen.set(r.name, r.name);
      choices.value = [...seen].map(([key, label]) => ({ key, label }));
      error.value = "";
    } catch (err) {
      error.value = errorText(err);
    }
  };
  const toggle = async (key: string, on: boolean) => {
    const next = on ? [...chosen.filter((k) => k !== key), key] : chosen.filter((k) => k !== key);
    try {
      await call("UpdateSessionMcps", chat.botId.value, s.id, next);
      if (chat.session.value?.id === s.id) chat.session.value = { ...chat.session.value, mcpServers: next };
      error.value = "";
    } catch (err) {
      error.value = errorText(err);
    }
  };
  return (
    <details class="session-mcp" onToggle={(e) => (e.currentTarget as HTMLDetailsElement).open && void load()}>
      <summary>{t("sessionMcp.label", { count: chosen.length })}</summary>
      <ul>
        {choices.value.map((c) => (
          <li key={c.key}>
            <label class="check">
              <input type="checkbox" name={`session-mcp-${c.key}`} checked={chosen.includes(c.key)} onChange={(e) => void toggle(c.key, e.currentTarget.checked)} />
              {c.label}
            </label>
          </li>
        ))}
      </ul>
      {error.value && <p class="error">{t("sessionMcp.failed", { error: error.value })}</p>}
    </details>
  );
}
