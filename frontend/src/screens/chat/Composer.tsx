import { useLayoutEffect, useRef } from "preact/hooks";
import { t } from "../../i18n";
import { partLabel, readFilePart } from "./attachments";
import type { ChatState } from "./state";
import { Icon } from "../../components/Icon";
import { takeComposerFocus } from "./composer-focus";

// The message field: Enter sends, Shift+Enter starts a new line (and Enter that confirms an
// input method's composition does neither); files are attached as parts; while a turn runs
// the stop button replaces sending. Without an open session it stays usable while a bot is
// chosen, or while the message would make the user's first bot (`startsBot`): `onSend`
// starts a session for the message.
export function Composer({ chat, onSend, startsBot = false }: { chat: ChatState; onSend: () => void; startsBot?: boolean }) {
  const files = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  const busy = chat.busy.value;
  const disabled = !chat.botId.value && !startsBot;
  useLayoutEffect(() => {
    if (box.current) takeComposerFocus(box.current);
  }, [disabled]);
  const attach = async (list: FileList | null) => {
    if (!list || list.length === 0) return;
    try {
      chat.addAttachments(await Promise.all([...list].map(readFilePart)));
    } catch (err) {
      chat.status.value = { text: t("chat.attachFailed", { error: err instanceof Error ? err.message : String(err) }), error: true };
    }
    if (files.current) files.current.value = "";
  };
  return (
    <form
      class="composer"
      // Files dropped anywhere on the composer are attached like picked ones.
      onDragOver={(e) => {
        if (!disabled && e.dataTransfer?.types.includes("Files")) e.preventDefault();
      }}
      onDrop={(e) => {
        if (disabled || !e.dataTransfer?.files.length) return;
        e.preventDefault();
        void attach(e.dataTransfer.files);
      }}
      onSubmit={(e) => {
        e.preventDefault();
        onSend();
      }}
    >
      {chat.editing.value && (
        <p class="editing row" role="status">
          <span class="grow">{t("chat.editing")}</span>
          <button type="button" class="subtle" data-action="cancel-edit" onClick={() => chat.cancelEdit()}>
            {t("chat.cancelEdit")}
          </button>
        </p>
      )}
      {chat.attachments.value.length > 0 && (
        <ul class="parts" aria-label={t("chat.attachments")}>
          {chat.attachments.value.map((p, i) => (
            <li key={i} class="chip">
              {partLabel(p, t("chat.image"), t("chat.file"))}
              <button type="button" class="subtle" aria-label={t("chat.removeAttachment", { name: partLabel(p, t("chat.image"), t("chat.file")) })} onClick={() => chat.removeAttachment(i)}>
                <Icon name="close" size={12} />
              </button>
            </li>
          ))}
        </ul>
      )}
      <textarea
        ref={box}
        id="composer-input"
        name="message"
        onPaste={(e) => {
          // A pasted file (a screenshot, a copied file) is attached; pasted text stays text.
          const pasted = e.clipboardData?.files;
          if (!pasted?.length) return;
          e.preventDefault();
          void attach(pasted);
        }}
        rows={3}
        disabled={disabled}
        aria-label={t("chat.message")}
        placeholder={t("chat.placeholder")}
        value={chat.draft.value}
        onInput={(e) => (chat.draft.value = e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key !== "Enter" || e.shiftKey || e.isComposing || e.keyCode === 229) return;
          e.preventDefault();
          if (!busy) onSend();
        }}
      />
      <div class="row composer-actions">
        <input ref={files} type="file" multiple hidden onChange={(e) => void attach(e.currentTarget.files)} />
        <button type="button" disabled={disabled} onClick={() => files.current?.click()}>
          {t("chat.attach")}
        </button>
        {busy ? (
          <button type="button" class="danger" data-action="stop" onClick={() => void chat.stop()} title={t("chat.stopHint")}>
            {t("chat.stop")}
          </button>
        ) : (
          <button type="submit" class="primary" data-action="send" disabled={disabled}>
            {t("chat.send")}
          </button>
        )}
      </div>
    </form>
  );
}
