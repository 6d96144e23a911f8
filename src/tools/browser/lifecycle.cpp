// Start, attachment, retry and close of the tool's one browser.
#include <fmt/format.h>
#include <unistd.h>

#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "tools/browser/tool_impl.h"

namespace kelvanto::tools {

// Starts the tool's browser, either attached to a running one over its debugging address or
// launched as a child process, gives it a first tab and tears it down again. EnsureBrowserSafe
// makes up to two tries at EnsureBrowser, with DoClose and a pause between them. EnsureBrowser
// builds an Allocator and a root tab in locals and publishes them to tabs, active and alloc once
// every step has passed, so a non-empty tabs list means a running browser. The impl's mu guards
// those fields and cfg, and CloseLocked expects its caller to hold it.
Allocator::~Allocator() {
  if (process && cdp && !cdp->Closed()) {
    // A polite end first, so the profile is written out whole; the process tree is ended
    // below in any case.
    (void)cdp->Call(Context::Background().WithTimeout(std::chrono::seconds(2)), "Browser.close");
  }
  // The connection is closed before the process is ended. For an attached browser process is null,
  // so neither Browser.close nor Terminate reaches it and it keeps running.
  if (cdp) cdp->Close();
  if (process) process->Terminate();
}

// The three locks are taken one after another and never nested, so this cannot deadlock with an
// event that is being recorded under one of them.
void ListenerState::Clear() {
  {
    std::lock_guard lock(logs_mu);
    console.clear();
  }
  {
    std::lock_guard lock(net_mu);
    net.clear();
  }
  {
    std::lock_guard lock(alert_mu);
    last_alert.reset();
  }
}

namespace {

// The classified text of a failed start step.
Error StartupError(const Context& caller, bool watchdog_fired, bool attaching, std::string_view step,
                   const Error& e, std::chrono::milliseconds watchdog) {
  const std::string limit = base::FormatDuration(watchdog);
  const bool caller_deadline = caller.Done() && is(caller.Err().error(), ErrorKind::kDeadline);
  // The contexts are asked before the step's own error, because a step cut short by the time limit
  // may report that in its own words.
  if (watchdog_fired || caller_deadline)
    return Error(fmt::format("browser startup timed out after {} during {}: {}: context deadline exceeded", limit,
                             step, e.text()),
                 ErrorKind::kDeadline);
  // Here the caller ended for a reason other than its deadline, so the caller's error is wrapped
  // and the step's is dropped.
  if (caller.Done()) return wrap(caller.Err().error(), "browser startup canceled during {}", step);
  if (is(e, ErrorKind::kCanceled)) return wrap(e, "browser startup canceled during {}", step);
  if (is(e, ErrorKind::kDeadline)) return wrap(e, "browser startup timed out after {} during {}", limit, step);
  if (attaching) return wrap(e, "remote attach failed during {}", step);
  // Reached for launched browsers alone, as attaching has returned above. SingletonLock is the
  // file Chromium uses to claim a profile directory.
  if (e.text().find("chrome failed to start") != std::string::npos ||
      e.text().find("SingletonLock") != std::string::npos)
    return wrap(e, "Chrome failed to start during {}", step);
  return wrap(e, "browser startup failed during {}", step);
}

}  // namespace

// Each try ends in one of three ways: success, a final error, or a clean-up and one more go. A
// canceled start or an ended caller is not retried. DoClose takes mu, which works because
// EnsureBrowser has released it on return, and the pause is also spent without the lock.
Status BrowserTool::Impl::EnsureBrowserSafe(const Context& ctx) {
  constexpr int kAttempts = 2;
  for (int attempt = 1;; ++attempt) {
    Status st = EnsureBrowser(ctx);
    if (st) return st;
    log::Warn().Err(st.error()).Int("attempt", attempt).Int("max", kAttempts).Msg("browser: startup failed");
    if (ctx.Done() || is(st.error(), ErrorKind::kCanceled) || attempt == kAttempts) return st;
    DoClose();
    std::this_thread::sleep_for(opts.retry_pause);
  }
}

// Picks or creates a page target, attaches a session to it, hooks up the listener and packs the
// undo steps into tab.cancel. With adopt_first the first page nobody is attached to is reused,
// which spares a launched browser a second blank tab; if there is none, a new target is created.
Result<TabInfo> BrowserTool::Impl::OpenTab(const Context& ctx, const std::shared_ptr<Allocator>& a, bool adopt_first) {
  std::string target;
  if (adopt_first) {
    Json targets = KV_TRY(a->cdp->Call(ctx, "Target.getTargets"));
    for (const Json& t : targets.value("targetInfos", Json::array()))
      if (t.value("type", "") == "page" && t.value("attached", false) == false) {
        target = t.value("targetId", "");
        break;
      }
  }
  if (target.empty()) {
    Json created = KV_TRY(a->cdp->Call(ctx, "Target.createTarget", {{"url", "about:blank"}}));
    target = created.value("targetId", "");
  }
  // With flatten the tab's messages travel over the one browser connection, told apart by session
  // id, so no second socket is needed.
  Json attached = KV_TRY(a->cdp->Call(ctx, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}}));
  const std::string session = attached.value("sessionId", "");
  if (session.empty()) return Err("attach to target {}: no session", target);

  TabInfo tab;
  tab.target_id = target;
  tab.page = browser::Page(a->cdp, session);
  // The callback owns a share of the listener state, so an event that arrives late still finds it
  // alive.
  std::shared_ptr<ListenerState> l = listen;
  tab.listener = a->cdp->Subscribe(session, [l](const browser::CdpEvent& e) { l->OnEvent(e); });
  auto [tctx, tcancel] = Context::Background().WithCancel();
  tab.ctx = tctx;
  // The cancel function holds the client weakly, so a stored tab's cancel does not keep the
  // connection alive. Once the client is gone, cancel just ends the tab's context.
  std::weak_ptr<browser::CdpClient> weak = a->cdp;
  const uint64_t listener = tab.listener;
  tab.cancel = [weak, target, tcancel, listener] {
    tcancel();
    if (auto cdp = weak.lock()) {
      cdp->Unsubscribe(listener);
      // The tab's own context has just been canceled, so the close request needs a fresh one. Two
      // seconds bound it, and its result is ignored because the tab is given up either way.
      if (!cdp->Closed())
        (void)cdp->Call(Context::Background().WithTimeout(std::chrono::seconds(2)), "Target.closeTarget",
                        {{"targetId", target}});
    }
  };
  return tab;
}

// Holds mu through the whole start, so a second caller waits, then finds tabs filled and returns
// at once instead of launching another browser.
Status BrowserTool::Impl::EnsureBrowser(const Context& ctx) {
  std::lock_guard lock(mu);
  if (!tabs.empty()) return {};
  if (ctx.Done()) return std::unexpected(wrap(ctx.Err().error(), "browser startup canceled before launch"));
  const auto [width, height] = ParseViewport(cfg.viewport);

  std::string debug_url = cfg.remote_debug_url;
  // A configured address wins over detection; the debug port is probed just when no address is set
  // and attach_detected is on.
  if (debug_url.empty() && cfg.attach_detected) {
    debug_url = browser::ProbeDebugWSURL(static_cast<int>(cfg.debug_port), opts.probe_limit);
    if (!debug_url.empty())
      log::Info().Str("ws", debug_url).Msg("browser: detected running Chrome on debug port, auto-attaching");
  }
  std::string profile = cfg.user_data_dir;
  // The profile matters for a launch alone. Only the local copy is cleared, so the next start
  // tries the configured directory again.
  if (debug_url.empty() && !profile.empty() && browser::ProfileInUse(profile)) {
    log::Warn().Str("dir", profile).Msg("browser: profile locked by another Chrome, falling back to ephemeral mode");
    profile.clear();
  }
  const bool attaching = !debug_url.empty();

  // The start's own context: ended by the watchdog's limit and, through the caller watch,
  // by the caller's end. The browser itself outlives the call, so nothing it keeps hangs
  // on the caller's context.
  auto [root_ctx, root_cancel] = Context::Background().WithCancel();
  auto limit_at = Context::Clock::now() + opts.start_watchdog;
  // The earlier limit counts: with a 30 s watchdog and a caller that has 10 s left, the start ends
  // after 10 s.
  if (auto d = ctx.Deadline(); d && *d < limit_at) limit_at = *d;
  const Context start_ctx = root_ctx.WithDeadline(limit_at);
  std::stop_callback caller_watch(ctx.StopToken(), root_cancel);

  auto alloc = std::make_shared<Allocator>();
  bool ok = false;
  // Runs on every way out, early returns included. It is declared after alloc and ok, so both
  // still exist when it fires; on success it does nothing.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    if (!ok) {
      alloc.reset();  // ends a launched process tree and its temporary profile
    }
  }};
  auto fail = [&](std::string_view step, const Error& e) -> Status {
    // root_ctx ends through the caller watch, so if start_ctx is done while the caller and
    // root_ctx are not, the time limit itself has fired.
    const bool watchdog_fired = !ctx.Done() && start_ctx.Done() && !root_ctx.Done();
    return std::unexpected(StartupError(ctx, watchdog_fired, attaching, step, e, opts.start_watchdog));
  };

  // Only a launched headless browser gets a fixed page size; a visible or attached one follows its
  // real window. The chosen step name also labels launch, connect and first-tab errors.
  const bool clear_override = !cfg.headless || attaching;
  const std::string_view step1 = clear_override ? "clear viewport override" : "set viewport";
  TabInfo root;
  {
    // A lambda, so that an error from KV_TRY lands in st below and passes through fail instead of
    // leaving EnsureBrowser unclassified.
    auto first = [&]() -> Status {
      if (attaching) {
        log::Info().Str("url", base::RedactURL(debug_url)).Msg("browser: attaching to remote Chrome");
        alloc->cdp = KV_TRY(browser::CdpClient::Connect(start_ctx, debug_url));
      } else {
        browser::LaunchOptions lo;
        lo.flags = browser::BaseLaunchFlags();
        lo.flags.Set("disable-extensions");
        lo.flags.Set("disable-default-apps");
        lo.flags.Set("disable-popup-blocking");
        if (cfg.headless)
          lo.flags.Set("headless", "new");
        else
          lo.flags.Remove("headless");
        if (cfg.disable_gpu) lo.flags.Set("disable-gpu");
        // Chromium refuses to run as root inside its sandbox.
        if (cfg.no_sandbox || ::geteuid() == 0) lo.flags.Set("no-sandbox");
        if (!cfg.user_agent.empty()) lo.flags.Set("user-agent", cfg.user_agent);
        lo.executable = opts.executable.empty() ? browser::ResolveChromeExecPath() : opts.executable;
        if (!lo.executable.empty())
          log::Info().Str("path", lo.executable).Msg("browser: using detected chromium executable");
        if (!profile.empty()) {
          lo.user_data_dir = profile;
          log::Info().Str("dir", profile).Msg("browser: mode 2 — persistent profile (cookies preserved)");
        } else {
          log::Info().Msg("browser: mode 3 — ephemeral headless (clean slate)");
        }
        lo.flags.Set("window-size", fmt::format("{},{}", width, height));
        lo.temp_root = opts.temp_root;
        lo.announce_limit = opts.announce_limit;
        // The process is stored before the connection is tried, so if Connect fails the Allocator
        // already owns it and ends it.
        alloc->process = KV_TRY(browser::ChromiumProcess::Launch(start_ctx, lo));
        alloc->cdp = KV_TRY(browser::CdpClient::Connect(start_ctx, alloc->process->ws_url()));
      }
      // An attached browser may have pages open for someone else, so there a new tab is created
      // rather than one adopted.
      root = KV_TRY(OpenTab(start_ctx, alloc, !attaching));
      if (clear_override) {
        if (auto r = root.page.Call(start_ctx, "Emulation.clearDeviceMetricsOverride"); !r) {
          log::Warn().Err(r.error()).Msg("browser: failed to clear viewport override");
          return std::unexpected(r.error());
        }
      } else if (auto r = root.page.Call(start_ctx, "Emulation.setDeviceMetricsOverride",
                                         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
                 !r) {
        log::Warn().Err(r.error()).Msg("browser: failed to set viewport during startup");
        return std::unexpected(r.error());
      }
      return {};
    };
    if (auto st = first(); !st) {
      // cancel is empty if the failure came before OpenTab returned.
      if (root.cancel) root.cancel();
      return fail(step1, st.error());
    }
  }
  // The browser sends a domain's events only after its enable call, so the console, dialog and
  // network records depend on these three.
  for (const char* domain : {"Network.enable", "Runtime.enable", "Page.enable"}) {
    if (auto r = root.page.Call(start_ctx, domain); !r) {
      Status st = fail("enable runtime domains", r.error());
      log::Warn().Err(st.error()).Msg("browser: failed to enable runtime domains");
      root.cancel();
      return st;
    }
  }
  tabs.push_back(root);
  active = 0;
  this->alloc = alloc;
  ok = true;
  log::Info().Bool("headless", cfg.headless).Str("viewport", cfg.viewport).Msg("browser started");
  return {};
}

// Call with mu held. Tabs are canceled while alloc still holds the connection, since closing a
// target needs it. Calling this with nothing open is harmless, and listen is emptied rather than
// replaced.
void BrowserTool::Impl::CloseLocked() {
  for (auto& t : tabs)
    if (t.cancel) t.cancel();
  tabs.clear();
  active = 0;
  alloc.reset();
  listen->Clear();
}

Json BrowserTool::Impl::DoClose() {
  {
    std::lock_guard lock(mu);
    CloseLocked();
  }
  log::Info().Msg("browser closed");
  return Json{{"status", "closed"}};
}

void BrowserTool::Shutdown() { (void)impl_->DoClose(); }

bool BrowserTool::IsRunning() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->tabs.empty();
}

BrowserConfig BrowserTool::Config() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cfg;
}

// Closes the running browser, so the next start uses the new address.
void BrowserTool::SetRemoteDebugURL(std::string url) {
  std::lock_guard lock(impl_->mu);
  impl_->CloseLocked();
  impl_->cfg.remote_debug_url = std::move(url);
}

// Leaves a running browser as it is; the change counts from the next start.
void BrowserTool::ClearRemoteDebugURL() {
  std::lock_guard lock(impl_->mu);
  impl_->cfg.remote_debug_url.clear();
}

// Takes effect at the next start. A port of zero or less keeps the present one.
void BrowserTool::SetUserDataDir(std::string dir, int64_t port) {
  std::lock_guard lock(impl_->mu);
  impl_->cfg.user_data_dir = std::move(dir);
  if (port > 0) impl_->cfg.debug_port = port;
}

}  // namespace kelvanto::tools
