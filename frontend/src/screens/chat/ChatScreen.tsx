import { useSignal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { StatusLine } from "../../components/StatusLine";
import { t } from "../../i18n";
import { isLocalPath } from "./steps";
import { openExternal } from "../../open-external";
import { SessionsPanel } from "../sessions/SessionsPanel";
import { Composer } from "./Composer";
import { LiveMessage, MessageView, type MessageActions } from "./Message";
import { PictureDialog } from "./PictureDialog";
import { MessageList } from "./MessageList";
import { chatNav } from "./navigator";
import { preview } from "./preview";
import { PreviewPanel } from "./PreviewPanel";
import { SessionBar } from "./SessionBar";
import { cutAnswer, unanswered } from "./failures";
import { chat } from "./state";
import { FirstRunCard } from "../settings/FirstRunCard";
import { settings } from "../settings/state";
import { sessions } from "../sessions/state";
import { CodePanel } from "../code/CodePanel";
import { isCodeBot } from "../code/code-session";
import { ProjectsPanel } from "../code/ProjectsPanel";
import { codePanel } from "../code/state";
import { focusComposer } from "./composer-focus";
import { UnsentMessage } from "./Unsent";

// A first guess of a message's height before it was shown: longer texts are taller.
function estimate(length: number): number {
  return 72 + Math.min(1200, Math.ceil(length / 90) * 22);
}

// The chosen bot's sessions, in the side panel.
export function ChatSide() {
  return (
    <>
      <ProjectsPanel nav={chatNav} botId={sessions.botId.value} />
      <SessionsPanel nav={chatNav} />
    </>
  );
}

type Pending = { kind: "delete" | "resend"; id: string } | null;

// Links in rendered Markdown: web addresses open in the system browser, local paths in the
// preview, and nothing navigates the page.
function onLinkClick(e: MouseEvent, open: (path: string) => void) {
  const a = (e.target as Element | null)?.closest?.("a");
  if (!a || !a.closest(".markdown")) return;
  e.preventDefault();
  const href = (a.getAttribute("href") ?? "").trim();
  if (/^https?:\/\//i.test(href)) openExternal(href);
  else if (isLocalPath(href)) open(href);
}

export function ChatScreen() {
  const pending = useSignal<Pending>(null);
  const session = chat.session.value;
  const sessionId = session?.id ?? "";
  const messages = chat.messages.value;
  const keys = useMemo(() => messages.map((m) => m.id), [messages]);
  const outputPath = chat.output.value?.outputPath ?? session?.outputPath ?? "";
  const openPreview = (path: string) => void preview.open(path, sessionId);
  const actions = useMemo<MessageActions>(
    () => ({
      deleteFrom: (id) => (pending.value = { kind: "delete", id }),
      resend: (id) => (pending.value = { kind: "resend", id }),
      // Nothing after the last message is lost by sending it again, nor after a message whose
      // only answer is the part its failed turn kept (the retry replaces it); otherwise ask first.
      retry: (id) => {
        const list = chat.messages.value;
        const at = list.findIndex((m) => m.id === id);
        if (at === list.length - 1 || (at === list.length - 2 && cutAnswer(list[at + 1]))) void chat.resend(id);
        else pending.value = { kind: "resend", id };
      },
      preview: (path) => void preview.open(path, chat.sessionId),
      openPicture: (m, index) => void chat.openPicture(m, index),
      edit: (id) => {
        chat.edit(id);
        document.querySelector<HTMLTextAreaElement>("textarea[name=message]")?.focus();
      },
    }),
    [],
  );
  const code = session !== null && isCodeBot(chat.botId.value);
  const codeBot = code ? chat.botId.value : "";
  // The code panel follows the open session of a code bot.
  useEffect(() => {
    void codePanel.open(codeBot, codeBot ? sessionId : "");
  }, [codeBot, sessionId]);
  // What was previewed belongs to the bot it was opened for.
  const botId = chat.botId.value;
  const previewBot = useRef(botId);
  useEffect(() => {
    if (previewBot.current === botId) return;
    previewBot.current = botId;
    preview.close();
  }, [botId]);
  // A code bot's tools name files of its repository, not of the output folder.
  const repoPath = code ? codePanel.task.value?.repoPath ?? "" : "";
  const stepBase = repoPath || outputPath;
  // Beside the conversation there is room for one panel: an open preview takes the code
  // panel's place until it is closed.
  const previewing = preview.view.value !== null || preview.loading.value || preview.status.value !== null;
  const busy = chat.busy.value;
  const live = chat.live.value;
  const failed = useMemo(() => (chat.loaded.value ? unanswered(messages, live !== null) : new Set<string>()), [messages, live, chat.loaded.value]);
  void chat.failuresNoted.value;
  const byId = useMemo(() => new Map(messages.map((m, i) => [m.id, i])), [messages]);
  const unsent = chat.shownUnsent.value.map((u) => (
    <UnsentMessage
      key={u.id}
      u={u}
      busy={busy}
      onRetry={() => void chatNav.retry(u)}
      onEdit={() => {
        chat.toField(u);
        focusComposer();
      }}
    />
  ));
  // Escape stops the running turn wherever the focus is, unless something nearer took the
  // key (a dialog, the preview, a name being edited).
  // Ctrl+N starts a session of the open bot; Ctrl+L, and "/" outside a text field, go to the
  // message field.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.altKey || e.metaKey) return;
      const target = e.target as HTMLElement | null;
      if (target?.closest?.("dialog")) return;
      const typing = !!target?.closest?.("input, textarea, select, [contenteditable=true]");
      const key = e.key.toLowerCase();
      if (e.ctrlKey && !e.shiftKey && key === "n") {
        e.preventDefault();
        if (!chat.botId.value) return;
        focusComposer();
        void chatNav.typedAhead(() => chatNav.newSession());
      } else if ((e.ctrlKey && !e.shiftKey && key === "l") || (!e.ctrlKey && e.key === "/" && !typing)) {
        e.preventDefault();
        focusComposer();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || !chat.busy.value) return;
      if ((e.target as Element | null)?.closest?.("dialog")) return;
      e.preventDefault();
      void chat.stop();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
  return (
    <section class="screen chat-screen" aria-labelledby="chat-title" onClick={(e) => onLinkClick(e, openPreview)}>
      <h2 id="chat-title" class="visually-hidden" tabIndex={-1}>
        {t("nav.chat")}
      </h2>
      <div class="conversation">
        {settings.loaded.value && settings.answering.value.length === 0 && (
          <FirstRunCard
            withSettingsLink
            typeAhead
            onDone={(note) => {
              chat.status.value = note;
              focusComposer();
            }}
          />
        )}
        {session ? (
          <>
            <SessionBar chat={chat} onModel={(m) => void chatNav.setModel(m)} onOpen={(p) => void preview.open(p, sessionId, "dir")} />
            <MessageList
              listKey={`${chat.botId.value}:${sessionId}`}
              keys={keys}
              label={t("chat.messages")}
              estimate={(key) => estimate(messages[byId.get(key) ?? 0]?.content.length ?? 0)}
              follow={chat.follow.value}
              hasMore={chat.hasMore.value}
              loadingOlder={chat.loadingOlder.value}
              onNearTop={() => void chat.loadOlder()}
              startFraction={session.scrollPos}
              onFraction={(f) => chat.noteScroll(f)}
              header={
                chat.hasMore.value ? (
                  <div class="older row">
                    <button type="button" class="subtle" data-action="older" disabled={chat.loadingOlder.value} onClick={() => void chat.loadOlder()}>
                      {chat.loadingOlder.value ? t("common.loading") : t("chat.older")}
                    </button>
                  </div>
                ) : chat.loaded.value && messages.length > 0 ? (
                  <p class="muted older">{t("chat.start")}</p>
                ) : chat.loaded.value && !live && unsent.length === 0 ? (
                  // Said inside the empty list rather than under an empty box.
                  <p class="muted empty-chat">{t("chat.empty")}</p>
                ) : null
              }
              renderItem={(i) => (
                <MessageView m={messages[i]} times={chat.toolTimes.get(messages[i].id)} outputPath={stepBase} actions={actions} busy={busy} failure={failed.has(messages[i].id) ? chat.failureOf(messages[i].id) : undefined} />
              )}
              tail={
                (live || unsent.length > 0) && (
                  <>
                    {live && <LiveMessage live={live} outputPath={stepBase} actions={actions} />}
                    {unsent}
                  </>
                )
              }
            />
          </>
        ) : unsent.length > 0 ? (
          <div class="message-list unsent-list">{unsent}</div>
        ) : (
          <p class="muted empty-chat">{t("chat.noSession")}</p>
        )}
        <StatusLine note={chat.status.value} id="chat-status" />
        {/* One field whether a session is open or not, so the focus and what is typed stay
            while one opens. Without a session, typing here starts one of the chosen bot (with
            none chosen, of a new assistant): no session needs making first. */}
        <Composer chat={chat} startsBot={!session && chatNav.startsAssistant()} onSend={() => void chatNav.send()} />
      </div>
      {code && !previewing && <CodePanel />}
      <PreviewPanel preview={preview} sessionId={sessionId} />
      <PictureDialog picture={chat.picture.value} onClose={() => (chat.picture.value = null)} />
      <ConfirmDialog
        open={pending.value !== null}
        text={pending.value?.kind === "resend" ? t("chat.resendConfirm") : t("chat.deleteConfirm")}
        onCancel={() => (pending.value = null)}
        onConfirm={() => {
          const p = pending.value;
          pending.value = null;
          if (p?.kind === "resend") void chat.resend(p.id);
          else if (p) void chat.deleteFrom(p.id);
        }}
      />
    </section>
  );
}
