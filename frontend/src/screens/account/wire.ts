// Ties the account to the rest of the page: the warm-up follows the signed-in user, the
// notification stream runs while someone is signed in, and the lists of the account's
// screens are read again once the application has loaded the user's data.
import { on } from "../../api/client";
import { warmup } from "../../app-warmup";
import { mcp } from "../extensions/mcp";
import { skills } from "../extensions/skills";
import { schedules } from "../schedules/state";
import { notifications } from "./notifications";
import { account } from "./state";

export function startAccount(): void {
  notifications.listen();
  account.onChange((user) => {
    warmup.accountUser.value = user ? user.id : null;
    if (user) {
      if (account.warmingUp.value) warmup.loading.value = true;
      void notifications.start();
      void schedules.load();
    } else {
      notifications.stop();
      schedules.list.value = [];
    }
  });
  on("app:session-warmup", (p) => {
    if (p?.status !== "done" || !account.user.value || p.userID !== account.user.value.id) return;
    account.warmedUp();
    void notifications.start();
    void mcp.load();
    void skills.load();
    void schedules.load();
  });
  void account.restore();
}
