import { useModal } from "./modal";
import { t } from "../i18n";

// A modal question inside the page: Escape or "cancel" declines, and the cancel button has
// the focus first, so a stray Enter never confirms.
export function ConfirmDialog(props: { open: boolean; text: string; onConfirm: () => void; onCancel: () => void }) {
  const ref = useModal(props.open);
  return (
    <dialog
      ref={ref}
      class="confirm"
      aria-label={props.text}
      onCancel={(e) => {
        e.preventDefault();
        props.onCancel();
      }}
    >
      <p>{props.text}</p>
      <div class="row end">
        <button type="button" autofocus onClick={props.onCancel}>
          {t("common.cancel")}
        </button>
        <button type="button" class="danger" data-action="confirm" onClick={props.onConfirm}>
          {t("common.confirm")}
        </button>
      </div>
    </dialog>
  );
}
