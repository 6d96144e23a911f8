// The cloud account: session restore at start, password and Norbrin sign-in, sign-out, and
// the forced sign-out when a cloud call reports that the sign-in has ended. The signed-in
// user is also kept in local storage so a reload shows it while the restore runs.
import { batch, signal } from "@preact/signals";
import { call, errorText } from "../../api/client";
import type { AuthState, CloudUser, NorbrinAuthPoll, NorbrinAuthStart } from "../../api/generated";
import { t, type TextKey } from "../../i18n";
import { browserTimers, type Note, type Timers } from "../../timers";

export const kRestoreWaitMs = 15_000;
export const kNorbrinFastMs = 500;
export const kNorbrinSlowMs = 1_500;
export const kNorbrinFastWindowMs = 300_000;
export const kNorbrinGiveUpMs = 600_000;
const kStoreKey = "kelvanto.account";

// Envelope codes 10010 and 10011 mean the access token is expired or invalid and could not
// be renewed: the sign-in is over.
export function endsSignIn(text: string): boolean {
  return /code=1001[01](?!\d)/.test(text);
}

// The wait before the next Norbrin poll: quick while the code is being exchanged and in the
// first minutes, slower after that.
export function norbrinDelay(elapsedMs: number, lastStatus: string): number {
  if (lastStatus === "exchanging_token" || lastStatus === "binding_norbrin") return kNorbrinFastMs;
  return elapsedMs < kNorbrinFastWindowMs ? kNorbrinFastMs : kNorbrinSlowMs;
}

// The credential store's own words for a keyring that cannot be reached or is locked: not a
// failed sign-in but a missing part of the system, which the sign-in form explains.
export function keyringMissing(text: string): boolean {
  return /secret service unavailable/i.test(text);
}

// A sign-in result counts only when it says signed in and names the user.
function acceptedUser(r: AuthState | NorbrinAuthPoll | null | undefined): CloudUser | null {
  if (!r || r.isLoggedIn !== true || !r.user || !String(r.user.id ?? "").trim()) return null;
  return { ...r.user, oauth_providers: Array.isArray(r.user.oauth_providers) ? r.user.oauth_providers : [] };
}

interface Stored {
  user: CloudUser;
  expiresAt: number;
}

export interface AccountDeps {
  api: typeof call;
  timers: Timers;
  now: () => number;
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  openURL: (url: string) => Promise<unknown>;
}

function defaultStorage(): AccountDeps["storage"] {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export class AccountState {
  readonly user = signal<CloudUser | null>(null);
  readonly expiresAt = signal(0);
  readonly restoring = signal(false);
  readonly busy = signal(false);
  // True from a sign-in until the application says the user's data has been loaded.
  readonly warmingUp = signal(false);
  readonly note = signal<Note | null>(null);
  readonly norbrin = signal<{ mode: "login" | "bind"; url: string } | null>(null);
  // The system keyring could not be reached: a sign-in cannot be kept on this computer.
  readonly noKeyring = signal(false);
  private readonly deps: AccountDeps;
  private readonly listeners = new Set<(user: CloudUser | null) => void>();
  private poll: { timer: unknown; cancelled: boolean } | null = null;
  private confirmedId = "";

  constructor(deps: Partial<AccountDeps> = {}) {
    this.deps = {
      api: deps.api ?? call,
      timers: deps.timers ?? browserTimers,
      now: deps.now ?? (() => Date.now()),
      storage: deps.storage === undefined ? defaultStorage() : deps.storage,
      openURL: deps.openURL ?? ((url) => (deps.api ?? call)("OpenURL", url)),
    };
  }

  // Called with the new user (null when signed out) after every change of user.
  onChange(fn: (user: CloudUser | null) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private stored(): Stored | null {
    try {
      const v = JSON.parse(this.deps.storage?.getItem(kStoreKey) ?? "null") as Stored | null;
      return v && v.user && typeof v.user.id === "string" ? v : null;
    } catch {
      return null;
    }
  }

  private setUser(user: CloudUser | null, expiresAt = 0, warming = false): void {
    // Compared with the user the application confirmed, not the one shown from storage.
    const changed = this.confirmedId !== (user?.id ?? "");
    this.confirmedId = user?.id ?? "";
    batch(() => {
      this.user.value = user;
      this.expiresAt.value = expiresAt;
      this.warmingUp.value = warming;
    });
    try {
      if (user) this.deps.storage?.setItem(kStoreKey, JSON.stringify({ user, expiresAt }));
      else this.deps.storage?.removeItem(kStoreKey);
    } catch {
      // The page keeps the user for this load only.
    }
    if (changed) for (const fn of [...this.listeners]) fn(user);
  }

  private apply(r: AuthState | NorbrinAuthPoll): boolean {
    const user = acceptedUser(r);
    if (!user) return false;
    this.setUser(user, typeof r.expiresAt === "number" ? r.expiresAt : 0, r.warmingUp === true);
    return true;
  }

  // Asks the application for the stored sign-in, waiting at most 15 s.
  async restore(): Promise<void> {
    const shown = this.stored();
    if (shown) this.user.value = shown.user;
    this.restoring.value = true;
    let timer: unknown = null;
    const late = new Promise<"late">((resolve) => {
      timer = this.deps.timers.schedule(() => resolve("late"), kRestoreWaitMs);
    });
    try {
      const r = await Promise.race([this.deps.api("RestoreAuthSession"), late]);
      if (r === "late") {
        this.user.value = null;
        this.note.value = { text: t("account.restoreSlow"), error: true };
        return;
      }
      if (!this.apply(r)) {
        this.setUser(null);
        if (r.error) this.restoreFailed(r.error);
      }
    } catch (err) {
      this.setUser(null);
      this.restoreFailed(errorText(err));
    } finally {
      this.deps.timers.cancel(timer);
      this.restoring.value = false;
    }
  }

  private restoreFailed(error: string): void {
    // Without a keyring there was nothing stored to restore.
    if (keyringMissing(error)) this.noKeyring.value = true;
    else this.note.value = { text: t("account.restoreFailed", { error }), error: true };
  }

  async login(account: string, password: string): Promise<boolean> {
    this.busy.value = true;
    this.note.value = null;
    try {
      const r = await this.deps.api("AuthLoginSecure", account, password);
      if (!this.apply(r)) {
        this.note.value = { text: t("account.loginFailed", { error: r.error ?? t("account.noUser") }), error: true };
        return false;
      }
      return true;
    } catch (err) {
      const text = errorText(err);
      if (keyringMissing(text)) this.noKeyring.value = true;
      this.note.value = { text: keyringMissing(text) ? t("account.keyringLoginFailed") : t("account.loginFailed", { error: signInErrorText(text) }), error: true };
      return false;
    } finally {
      this.busy.value = false;
    }
  }

  async logout(note: Note | null = null): Promise<void> {
    this.stopNorbrin();
    // Signed out in the page first, so calls failing together sign out once.
    this.setUser(null);
    this.note.value = note;
    try {
      await this.deps.api("AuthLogout");
    } catch {
      // Signing out always succeeds in the application; the page is signed out regardless.
    }
  }

  // Passes a cloud call through; an error that ends the sign-in signs out and says so.
  async guard<T>(p: Promise<T>): Promise<T> {
    try {
      return await p;
    } catch (err) {
      if (this.user.value && endsSignIn(errorText(err))) await this.logout({ text: t("account.expired"), error: true });
      throw err;
    }
  }

  warmedUp(): void {
    this.warmingUp.value = false;
  }

  // ---- Norbrin ----

  async norbrinLogin(): Promise<void> {
    await this.startNorbrin("login");
  }

  async norbrinBind(): Promise<void> {
    await this.startNorbrin("bind");
  }

  async norbrinUnbind(): Promise<void> {
    try {
      const r = await this.guard(this.deps.api("AuthNorbrinUnbind"));
      const user = acceptedUser(r) ?? this.user.value;
      if (user) this.setUser(withProvider(user, false), this.expiresAt.value, this.warmingUp.value);
      this.note.value = { text: t("account.unbound"), error: false };
    } catch (err) {
      this.note.value = { text: t("account.norbrinFailed", { error: errorText(err) }), error: true };
    }
  }

  stopNorbrin(): void {
    if (this.poll) {
      this.poll.cancelled = true;
      this.deps.timers.cancel(this.poll.timer);
      this.poll = null;
    }
    this.norbrin.value = null;
  }

  private async startNorbrin(mode: "login" | "bind"): Promise<void> {
    this.stopNorbrin();
    this.note.value = null;
    let start: NorbrinAuthStart;
    try {
      start = await this.deps.api(mode === "login" ? "AuthNorbrinInit" : "AuthNorbrinBindInit");
    } catch (err) {
      this.note.value = { text: t("account.norbrinFailed", { error: errorText(err) }), error: true };
      return;
    }
    this.norbrin.value = { mode, url: start.authUrl };
    try {
      await this.deps.openURL(start.authUrl);
    } catch {
      // The address stays shown for the person to open.
    }
    const began = this.deps.now();
    const run = { timer: null as unknown, cancelled: false };
    this.poll = run;
    const next = (status: string) => {
      const elapsed = this.deps.now() - began;
      if (elapsed >= kNorbrinGiveUpMs) {
        this.stopNorbrin();
        this.note.value = { text: t("account.norbrinTimeout"), error: true };
        return;
      }
      run.timer = this.deps.timers.schedule(() => void tick(), norbrinDelay(elapsed, status));
    };
    const tick = async () => {
      let r: NorbrinAuthPoll;
      try {
        r = await this.deps.api(mode === "login" ? "AuthNorbrinPoll" : "AuthNorbrinBindPoll", start.state);
      } catch (err) {
        if (run.cancelled) return;
        this.stopNorbrin();
        this.note.value = { text: t("account.norbrinFailed", { error: errorText(err) }), error: true };
        return;
      }
      if (run.cancelled) return;
      if (r.ready && r.isLoggedIn) {
        this.stopNorbrin();
        if (mode === "login") {
          this.apply(r);
        } else {
          const user = acceptedUser(r) ?? this.user.value;
          if (user) this.setUser(withProvider(user, true), r.expiresAt ?? this.expiresAt.value, this.warmingUp.value);
          this.note.value = { text: t("account.bound"), error: false };
        }
        return;
      }
      next(r.status ?? "");
    };
    next("");
  }
}

function withProvider(user: CloudUser, present: boolean): CloudUser {
  const rest = (user.oauth_providers ?? []).filter((p) => p !== "norbrin");
  return { ...user, oauth_providers: present ? [...rest, "norbrin"] : rest };
}

export const account = new AccountState();

// The application's own sign-in refusals are worded in Chinese; the page says them in its
// language. Anything else (the cloud's reply, a network error) is shown as it came.
const kSignInErrors: Record<string, TextKey> = {
  "账号不能为空": "account.accountRequired",
  "密码不能为空": "account.passwordRequired",
  "应用未就绪，请稍后重试": "account.appNotReady",
};

export function signInErrorText(text: string): string {
  const key = kSignInErrors[text.trim()];
  return key ? t(key) : text;
}
