import { useSignal } from "@preact/signals";
import { useLayoutEffect, useRef } from "preact/hooks";
import { FailureNote } from "../../components/FailureNote";
import { StatusLine } from "../../components/StatusLine";
import { t } from "../../i18n";
import type { Note } from "../../timers";
import { composerField } from "../chat/composer-focus";
import { go } from "../nav";
import { KeyField } from "./ProviderCard";
import { settings } from "./state";

// Shown while no provider can answer: a provider's name, address and key are all a first
// answer needs. The fields start from the configuration's first provider (the pre-filled
// one), so its users only paste their key. `onDone` gets the note to show after it.
// With `typeAhead` (beside the message field) Connect hands the focus to the message field
// at once, so what is typed while it connects is kept there; a failed connect gives the
// focus back to the card unless something was typed meanwhile. The card's first field still to
// fill takes the focus as the card is rendered, so a name typed at once arrives whole.
export function FirstRunCard(props: { onDone: (note: Note) => void; withSettingsLink?: boolean; typeAhead?: boolean }) {
  const first = settings.drafts.value[0];
  const name = useSignal(first?.name ?? "");
  const baseURL = useSignal(first?.baseURL ?? "");
  const apiKey = useSignal("");
  const busy = useSignal(false);
  const note = useSignal<Note | null>(null);
  const cause = useSignal("");
  const form = useRef<HTMLFormElement>(null);
  useLayoutEffect(() => {
    const fields = [...(form.current?.querySelectorAll<HTMLInputElement>("input") ?? [])];
    (fields.find((f) => f.value.trim() === "") ?? fields.at(-1))?.focus();
  }, []);
  const connect = async (form: HTMLFormElement) => {
    if (busy.value) return;
    busy.value = true;
    note.value = { text: t("start.connecting"), error: false };
    cause.value = "";
    const box = props.typeAhead ? composerField() : null;
    const typed = box?.value;
    const from = document.activeElement;
    box?.focus();
    try {
      const r = await settings.connect({ name: name.value, baseURL: baseURL.value, apiKey: apiKey.value });
      note.value = r.ok ? null : r.note ?? null;
      cause.value = r.cause ?? "";
      if (r.ok && r.note) props.onDone(r.note);
      if (!r.ok && box && document.activeElement === box && box.value === typed) {
        const back = from instanceof HTMLInputElement && form.contains(from) ? from : form.querySelector<HTMLInputElement>("input[name=apiKey]");
        back?.focus();
      }
    } finally {
      busy.value = false;
    }
  };
  return (
    <section class="first-run card" aria-labelledby="first-run-title">
      <h3 id="first-run-title">{t("start.title")}</h3>
      <p>{props.withSettingsLink ? t("chat.firstRun") : t("start.below")}</p>
      <form
        ref={form}
        autocomplete="off"
        onSubmit={(e) => {
          e.preventDefault();
          void connect(e.currentTarget);
        }}
      >
        <div class="grid2">
          <label>
            {t("provider.name")}
            <input name="name" value={name.value} required onInput={(e) => (name.value = e.currentTarget.value)} />
          </label>
          <label>
            {t("provider.baseURL")}
            <input name="baseURL" value={baseURL.value} placeholder="https://..." onInput={(e) => (baseURL.value = e.currentTarget.value)} />
          </label>
          <KeyField id="first-run" value={apiKey.value} stored={!!first?.apiKeyRef && first.name === name.value} onInput={(v) => (apiKey.value = v)} />
        </div>
        <div class="row">
          <button type="submit" class="primary" data-action="first-run-connect" disabled={busy.value || !name.value.trim()}>
            {busy.value ? t("start.connecting") : t("start.connect")}
          </button>
          {props.withSettingsLink && (
            <button type="button" data-action="first-run-settings" onClick={() => go("settings")}>
              {t("start.more")}
            </button>
          )}
          <StatusLine id="first-run-status" note={note.value} />
        </div>
        {cause.value && <FailureNote error={cause.value} here="settings" provider={name.value.trim()} />}
      </form>
    </section>
  );
}
