import { BranchSelect } from "../../components/BranchSelect";
import { t } from "../../i18n";
import { shownSessionTitle } from "../../i18n/stored";
import { ModelSelect } from "../../components/ModelSelect";
import { SessionMcp } from "../extensions/SessionMcp";
import type { ChatState } from "./state";

function tokens(n: number): string {
  return n >= 10_000 ? `${(n / 1000).toFixed(1)}k` : String(n);
}

// How full the session's context is, as the application counts it.
export function ContextMeter({ chat }: { chat: ChatState }) {
  const info = chat.context.value;
  if (!info) return null;
  const budget = info.effectiveInputBudget || info.contextWindow;
  const pct = Math.max(0, Math.min(100, info.usagePercent));
  const text = t("chat.context", { used: tokens(info.currentTokens), budget: tokens(budget), percent: pct.toFixed(0) });
  return (
    <span class="context-meter" title={info.model}>
      <meter min={0} max={100} low={60} high={85} optimum={0} value={pct} aria-label={text} />
      <span class="muted">{text}</span>
    </span>
  );
}

// The session's output folder with its git branch, folded into a menu of the session bar:
// chosen with the folder dialog, opened in the preview, its branch switched among the local
// ones.
export function OutputFolder({ chat, onOpen }: { chat: ChatState; onOpen: (path: string) => void }) {
  const out = chat.output.value;
  if (!out) return null;
  const git = out.git;
  return (
    <details class="output-folder">
      <summary>{t("chat.outputMenu")}</summary>
      <div class="menu-body">
        <span class="muted">{t("chat.output")}</span>
        <span class="mono path" title={out.outputPath}>
          {out.outputPath || t("common.unset")}
        </span>
        <div class="row">
          {git?.isRepo && (git.branches?.length ?? 0) > 0 ? (
            <BranchSelect name="outputBranch" git={git} onSwitch={(b) => void chat.switchBranch(b)} />
          ) : git?.isRepo ? (
            <span class="mono">{git.branch}</span>
          ) : null}
          {git?.dirty && <span class="muted">{t("chat.dirty")}</span>}
          <button type="button" class="subtle" disabled={!out.exists} onClick={() => onOpen(out.outputPath)}>
            {t("chat.openOutput")}
          </button>
          <button type="button" class="subtle" onClick={() => void chat.chooseOutput()}>
            {t("chat.chooseOutput")}
          </button>
        </div>
      </div>
    </details>
  );
}

// The open session's title, its model, its MCP services, its output folder and its context
// usage, on one line so the conversation keeps the height.
export function SessionBar(props: { chat: ChatState; onModel: (model: string) => void; onOpen: (path: string) => void }) {
  const { chat } = props;
  const s = chat.session.value;
  if (!s) return null;
  return (
    <div class="session-bar row">
      <h3 id="chat-session-title" class="session-title">
        {shownSessionTitle(s.title) || t("sessions.untitled")}
      </h3>
      <ModelSelect name="sessionModel" value={s.model ?? ""} onChange={props.onModel} />
      <SessionMcp chat={chat} />
      <OutputFolder chat={chat} onOpen={props.onOpen} />
      <ContextMeter chat={chat} />
    </div>
  );
}
