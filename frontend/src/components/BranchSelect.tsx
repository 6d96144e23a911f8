import type { SessionGitState } from "../api/generated";
import { t } from "../i18n";

// A repository folder's current branch, switched among its local branches. The label
// carries the branch the application reported, so a choice still on its way shows as such.
export function BranchSelect(props: { name: string; git: SessionGitState; onSwitch: (branch: string) => void }) {
  const { git } = props;
  return (
    <label data-branch={git.branch ?? ""}>
      {t("chat.branch")}
      <select name={props.name} value={git.branch ?? ""} onChange={(e) => props.onSwitch(e.currentTarget.value)}>
        {(git.branches ?? []).map((b) => (
          <option key={b} value={b}>
            {b}
          </option>
        ))}
      </select>
    </label>
  );
}
