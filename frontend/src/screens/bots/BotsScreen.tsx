import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { StatusLine } from "../../components/StatusLine";
import { t } from "../../i18n";
import { shownBotDesc, shownBotName } from "../../i18n/stored";
import { modelChoices } from "../../model-choices";
import { focusComposer } from "../chat/composer-focus";
import { chatNav } from "../chat/navigator";
import { go } from "../nav";
import { account } from "../account/state";
import { BotEditor } from "./BotEditor";
import { kSpecialAssistantIDs } from "./ids";
import { bots, type BotEntry } from "./state";

function BotCard({ b, onDelete }: { b: BotEntry; onDelete: (b: BotEntry) => void }) {
  const name = shownBotName(b.id, b.name);
  const desc = shownBotDesc(b.id, b.desc);
  return (
    <li class="bot card" data-bot={b.id}>
      <div class="row bot-head">
        {b.avatar ? <img class="avatar" src={b.avatar} alt="" /> : <span class="avatar icon" aria-hidden="true">{b.icon}</span>}
        <div class="bot-title">
          <strong>{name}</strong>
          <span class="muted">
            {t(b.agentType === "code" ? "bots.agentCode" : "bots.agentAssistant")}
            {b.type === "third-party" ? ` · ${t("bots.typeThirdParty")}` : ""}
          </span>
        </div>
      </div>
      {desc && <p class="muted bot-desc">{desc}</p>}
      {/* Its reminders go through the cloud's schedules: without a sign-in it has no tool for them. */}
      {b.id === kSpecialAssistantIDs[0] && !account.user.value && (
        <p class="muted" data-note="reminders-need-account">
          {t("bots.remindersNeedAccount")}
        </p>
      )}
      <div class="row">
        <button
          type="button"
          class="primary"
          aria-label={t("bots.chatWith", { name })}
          onClick={async () => {
            go("chat");
            // The message field is what the user types into next; it takes the focus as the
            // chat renders, before the bot's session has opened.
            focusComposer();
            await chatNav.typedAhead(() => chatNav.chatWith(b.id));
          }}
        >
          {t("bots.chat")}
        </button>
        <button type="button" aria-label={t("bots.editOf", { name })} onClick={() => void bots.startEdit(b.id)}>
          {t("bots.edit")}
        </button>
        <button type="button" aria-label={t("bots.folderOf", { name })} onClick={() => void bots.openFolder(b.id)}>
          {t("bots.folder")}
        </button>
        {!b.special && (
          <button type="button" class="danger" aria-label={t("bots.deleteOf", { name })} onClick={() => onDelete(b)}>
            {t("bots.delete")}
          </button>
        )}
      </div>
    </li>
  );
}

export function BotsScreen() {
  const deleting = useSignal<BotEntry | null>(null);
  useEffect(() => {
    void bots.load();
    void modelChoices.load();
  }, []);
  return (
    <section class="screen bots-screen" aria-labelledby="bots-title">
      <h2 id="bots-title" tabIndex={-1}>
        {t("nav.bots")}
      </h2>
      <div class="row">
        <button type="button" class="primary" data-action="new-bot" onClick={() => bots.startCreate()}>
          {t("bots.create")}
        </button>
      </div>
      {!bots.draft.value && <StatusLine note={bots.status.value} id="bots-status" />}
      <BotEditor
        state={bots}
        onSaved={(id) => {
          // The saved bot's card takes the focus back from the closed form.
          requestAnimationFrame(() => document.querySelector<HTMLElement>(`[data-bot="${CSS.escape(id)}"] button`)?.focus());
        }}
      />
      <h3>{t("bots.specials")}</h3>
      <ul class="bot-list specials">
        {bots.specials.value.map((b) => (
          <BotCard key={b.id} b={b} onDelete={(x) => (deleting.value = x)} />
        ))}
      </ul>
      <h3>{t("bots.mine")}</h3>
      {bots.loaded.value && bots.bots.value.length === 0 && <p class="muted">{t("bots.none")}</p>}
      <ul class="bot-list mine">
        {bots.bots.value.map((b) => (
          <BotCard key={b.id} b={b} onDelete={(x) => (deleting.value = x)} />
        ))}
      </ul>
      <ConfirmDialog
        open={deleting.value !== null}
        text={t("bots.deleteConfirm", { name: deleting.value ? shownBotName(deleting.value.id, deleting.value.name) : "" })}
        onCancel={() => (deleting.value = null)}
        onConfirm={() => {
          const b = deleting.value;
          deleting.value = null;
          if (b) void bots.remove(b.id);
        }}
      />
    </section>
  );
}
