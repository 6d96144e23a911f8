import { useModal } from "../../components/modal";
import { t } from "../../i18n";

// A picture of a message shown over the page; Escape or the button closes it.
export function PictureDialog(props: { picture: { name: string; url: string } | null; onClose: () => void }) {
  const ref = useModal(props.picture !== null);
  return (
    <dialog
      ref={ref}
      class="picture"
      aria-label={props.picture?.name ?? ""}
      onCancel={(e) => {
        e.preventDefault();
        props.onClose();
      }}
    >
      {props.picture && <img src={props.picture.url} alt={props.picture.name} />}
      <div class="row end">
        <button type="button" autofocus data-action="close-picture" onClick={props.onClose}>
          {t("chat.closePhoto")}
        </button>
      </div>
    </dialog>
  );
}
