import { t } from "../i18n";
import { modelChoices } from "../model-choices";

// A model among those the providers offer ("provider/model"). A value they no longer offer
// stays choosable as it is; `blank` names the choice of no model of its own.
export function ModelSelect(props: { name: string; value: string; blank?: string; label?: string; hint?: string; onChange: (model: string) => void }) {
  const { value, blank } = props;
  const choices = modelChoices.list.value;
  const known = choices.some((c) => c.value === value) || (blank !== undefined && value === "");
  return (
    <label>
      {props.label ?? t("chat.model")}
      <select name={props.name} value={value} aria-describedby={props.hint ? `${props.name}-hint` : undefined} onChange={(e) => props.onChange(e.currentTarget.value)}>
        {blank !== undefined && <option value="">{blank}</option>}
        {!known && <option value={value}>{value || t("common.unset")}</option>}
        {choices.map((c) => (
          <option key={c.value} value={c.value}>
            {c.value}
          </option>
        ))}
      </select>
      {props.hint && (
        <span class="muted" id={`${props.name}-hint`}>
          {props.hint}
        </span>
      )}
    </label>
  );
}
