import { afterEach, describe, expect, it } from "vitest";
import { chooseLang } from "../../i18n";
import { fakeApi, manualTimers, settle } from "../../testing/fakes";
import { AccountState, endsSignIn, kNorbrinFastMs, kNorbrinSlowMs, norbrinDelay } from "./state";

const user = { id: "u-1", username: "ann", email: "ann@x.io", nickname: "Ann", avatar: "", plan: "pro", status: "", created_at: "", oauth_providers: [] as string[] };

function memoryStorage() {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k), m };
}

function setup(handlers: Record<string, (...a: any[]) => unknown>) {
  const f = fakeApi({ AuthLogout: () => null, OpenURL: () => null, ...handlers });
  const timers = manualTimers();
  let clock = 0;
  const storage = memoryStorage();
  const acct = new AccountState({ api: f.api, timers: timers.timers, now: () => clock, storage });
  return { acct, f, timers, storage, advance: (ms: number) => (clock += ms) };
}

describe("account", () => {
  it.each([
    ["cloud API error code=10011 status=200: token expired", true],
    ["cloud API error code=10010 status=401: x", true],
    ["cloud API error code=100110 status=200: other", false],
    ["cloud API error code=10012 status=401: refresh invalid", false],
    ["not logged in", false],
  ])("treats %j as an ended sign-in: %s", (text, ended) => {
    expect(endsSignIn(text)).toBe(ended);
  });

  it("accepts a restore only with a user id, and keeps the user for a reload", async () => {
    const ok = setup({ RestoreAuthSession: () => ({ isLoggedIn: true, user, expiresAt: 5, warmingUp: true }) });
    ok.storage.setItem("kelvanto.account", JSON.stringify({ user, expiresAt: 1 }));
    const changes: Array<string | null> = [];
    ok.acct.onChange((u) => changes.push(u?.id ?? null));
    await ok.acct.restore();
    // The stored user shown meanwhile still counts as a sign-in once the application confirms it.
    expect(changes).toEqual(["u-1"]);
    expect(ok.acct.user.value?.nickname).toBe("Ann");
    expect(ok.acct.warmingUp.value).toBe(true);
    expect(JSON.parse(ok.storage.m.get("kelvanto.account")!).user.id).toBe("u-1");

    const noId = setup({ RestoreAuthSession: () => ({ isLoggedIn: true, user: { ...user, id: " " } }) });
    noId.storage.setItem("kelvanto.account", JSON.stringify({ user, expiresAt: 1 }));
    await noId.acct.restore();
    expect(noId.acct.user.value).toBeNull();
    expect(noId.storage.m.has("kelvanto.account")).toBe(false);

    const failed = setup({ RestoreAuthSession: () => ({ isLoggedIn: false, error: "refresh token invalid" }) });
    await failed.acct.restore();
    expect(failed.acct.user.value).toBeNull();
    expect(failed.acct.note.value?.text).toContain("refresh token invalid");
  });

  it("reads a missing keyring as nothing to restore, not as a failed restore", async () => {
    const cases: Array<[string, () => unknown, boolean]> = [
      // what the application answers, keyring missing
      ["never signed in", () => ({ isLoggedIn: false }), false],
      ["no keyring (thrown)", () => Promise.reject(new Error("read auth secret: secret service unavailable: The name org.freedesktop.secrets was not provided")), true],
      ["a locked keyring (in the answer)", () => ({ isLoggedIn: false, error: "read auth secret: secret service unavailable: the keyring is locked" }), true],
    ];
    for (const [name, answer, missing] of cases) {
      const s = setup({ RestoreAuthSession: answer });
      await s.acct.restore();
      expect(s.acct.note.value, name).toBeNull();
      expect(s.acct.noKeyring.value, name).toBe(missing);
    }
    // A sign-in that cannot be kept says so once, plainly.
    const s = setup({ AuthLoginSecure: () => Promise.reject(new Error("save auth secret: secret service unavailable: no answer within 5000 ms")) });
    expect(await s.acct.login("ann", "pw")).toBe(false);
    expect(s.acct.noKeyring.value).toBe(true);
    expect(s.acct.note.value?.text).not.toMatch(/secret service unavailable|save auth secret/);
  });

  it("stops waiting for the restore after its time limit", async () => {
    const s = setup({ RestoreAuthSession: () => new Promise(() => {}) });
    const done = s.acct.restore();
    await settle();
    expect(s.acct.restoring.value).toBe(true);
    s.timers.fire();
    await done;
    expect(s.acct.restoring.value).toBe(false);
    expect(s.acct.user.value).toBeNull();
    expect(s.acct.note.value?.error).toBe(true);
  });

  it("shows the sign-in error as the application words it", async () => {
    const s = setup({
      AuthLoginSecure: () => {
        throw new Error("账号不能为空");
      },
    });
    expect(await s.acct.login(" ", "pw")).toBe(false);
    expect(s.acct.note.value?.text).toContain("账号不能为空");
  });

  describe("in English", () => {
    afterEach(() => chooseLang(""));
    it("says the application's own refusals in English and passes the cloud's words on", async () => {
      chooseLang("en");
      for (const [thrown, shown] of [
        ["账号不能为空", "Sign-in failed: Enter your account."],
        ["密码不能为空", "Sign-in failed: Enter your password."],
        ["应用未就绪，请稍后重试", "Sign-in failed: The application is still starting; try again in a moment."],
        ["cloud API error code=10001 status=200: wrong account or password", "Sign-in failed: cloud API error code=10001 status=200: wrong account or password"],
      ]) {
        const s = setup({
          AuthLoginSecure: () => {
            throw new Error(thrown);
          },
        });
        expect(await s.acct.login("ann", "pw")).toBe(false);
        expect(s.acct.note.value?.text).toBe(shown);
      }
    });
  });

  it("signs out when a guarded cloud call reports an ended sign-in, and only then", async () => {
    const s = setup({ AuthLoginSecure: () => ({ isLoggedIn: true, user }) });
    await s.acct.login("ann", "pw");
    await expect(s.acct.guard(Promise.reject(new Error("cloud request failed: timeout")))).rejects.toThrow();
    expect(s.acct.user.value?.id).toBe("u-1");
    expect(s.f.named("AuthLogout")).toHaveLength(0);
    const expired = () => s.acct.guard(Promise.reject(new Error("cloud API error code=10011 status=200: token expired")));
    await Promise.all([expect(expired()).rejects.toThrow(), expect(expired()).rejects.toThrow()]);
    expect(s.acct.user.value).toBeNull();
    expect(s.f.named("AuthLogout")).toHaveLength(1);
    expect(s.acct.note.value?.error).toBe(true);
  });
});

describe("Norbrin", () => {
  it.each([
    [0, "waiting_callback", kNorbrinFastMs],
    [299_999, "", kNorbrinFastMs],
    [300_000, "waiting_callback", kNorbrinSlowMs],
    [400_000, "exchanging_token", kNorbrinFastMs],
    [400_000, "binding_norbrin", kNorbrinFastMs],
  ])("after %i ms with status %j polls again in %i ms", (elapsed, status, delay) => {
    expect(norbrinDelay(elapsed, status)).toBe(delay);
  });

  it("opens the sign-in page, polls until signed in, and stops", async () => {
    const answers = [{ ready: false, status: "waiting_callback" }, { ready: false, status: "exchanging_token" }, { ready: true, isLoggedIn: true, user }];
    const s = setup({
      AuthNorbrinInit: () => ({ authUrl: "http://127.0.0.1:9/authorize?state=s1", state: "s1", expiresAt: 0 }),
      AuthNorbrinPoll: () => answers.shift(),
    });
    await s.acct.norbrinLogin();
    expect(s.f.named("OpenURL")).toEqual([["http://127.0.0.1:9/authorize?state=s1"]]);
    for (let i = 0; i < 3; i++) {
      expect(s.timers.pending()).toHaveLength(1);
      s.timers.fire();
      await settle();
    }
    expect(s.f.named("AuthNorbrinPoll")).toEqual([["s1"], ["s1"], ["s1"]]);
    expect(s.acct.user.value?.id).toBe("u-1");
    expect(s.timers.pending()).toHaveLength(0);
  });

  it("gives up after ten minutes", async () => {
    const s = setup({
      AuthNorbrinInit: () => ({ authUrl: "http://a", state: "s", expiresAt: 0 }),
      AuthNorbrinPoll: () => ({ ready: false, status: "waiting_callback" }),
    });
    await s.acct.norbrinLogin();
    s.advance(599_000);
    s.timers.fire();
    await settle();
    expect(s.timers.pending()).toHaveLength(1);
    s.advance(1_000);
    s.timers.fire();
    await settle();
    expect(s.timers.pending()).toHaveLength(0);
    expect(s.acct.norbrin.value).toBeNull();
    expect(s.acct.note.value?.error).toBe(true);
  });

  it("adds norbrin to the user's providers after a bind and removes it after an unbind", async () => {
    const s = setup({
      AuthLoginSecure: () => ({ isLoggedIn: true, user: { ...user, oauth_providers: ["wx"] } }),
      AuthNorbrinBindInit: () => ({ authUrl: "http://a", state: "b", expiresAt: 0 }),
      AuthNorbrinBindPoll: () => ({ ready: true, isLoggedIn: true }),
      AuthNorbrinUnbind: () => ({ isLoggedIn: true }),
    });
    await s.acct.login("ann", "pw");
    await s.acct.norbrinBind();
    s.timers.fire();
    await settle();
    expect(s.acct.user.value?.oauth_providers).toEqual(["wx", "norbrin"]);
    await s.acct.norbrinUnbind();
    expect(s.acct.user.value?.oauth_providers).toEqual(["wx"]);
  });
});
