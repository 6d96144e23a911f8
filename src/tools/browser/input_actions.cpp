// navigate, click, double_click, right_click, hover, type, press_key, scroll, wait, upload_file.
#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "base/text.h"
#include "preview/sensitive.h"
#include "tools/browser/tool_impl.h"

namespace kelvanto::tools {

namespace {

using browser::Presence;

const std::map<std::string, browser::KeyInfo, std::less<>>& SpecialKeys() {
  static const auto* keys = [] {
    auto* m = new std::map<std::string, browser::KeyInfo, std::less<>>{
        {"enter", {"Enter", "Enter", 13}},        {"return", {"Enter", "Enter", 13}},
        {"tab", {"Tab", "Tab", 9}},               {"escape", {"Escape", "Escape", 27}},
        {"esc", {"Escape", "Escape", 27}},        {"backspace", {"Backspace", "Backspace", 8}},
        {"delete", {"Delete", "Delete", 46}},     {"space", {" ", "Space", 32}},
        {"arrowup", {"ArrowUp", "ArrowUp", 38}},  {"arrowdown", {"ArrowDown", "ArrowDown", 40}},
        {"arrowleft", {"ArrowLeft", "ArrowLeft", 37}}, {"arrowright", {"ArrowRight", "ArrowRight", 39}},
        {"home", {"Home", "Home", 36}},           {"end", {"End", "End", 35}},
        {"pageup", {"PageUp", "PageUp", 33}},     {"pagedown", {"PageDown", "PageDown", 34}},
    };
    for (int i = 1; i <= 12; ++i) (*m)[fmt::format("f{}", i)] = {fmt::format("F{}", i), fmt::format("F{}", i), 111 + i};
    return m;
  }();
  return *keys;
}

std::unexpected<Error> Failed(const Error& e, std::string_view what, std::string_view selector) {
  return std::unexpected(wrap(e, "{} failed on {}", what, Q(selector)));
}

}  // namespace

std::pair<std::string, std::string> CurrentPageMeta(const Context& ctx, const browser::Page& page) {
  auto url = page.Evaluate(ctx, "document.location.toString()", true);
  if (!url || !url->is_string()) return {};
  auto title = page.Evaluate(ctx, "document.title", true);
  return {url->get<std::string>(), title && title->is_string() ? title->get<std::string>() : std::string()};
}

Result<std::pair<double, double>> ElementCenter(const Context& ctx, const browser::Page& page, std::string_view selector) {
  Json v = KV_TRY(page.Evaluate(
      ctx, fmt::format("(() => {{ const r = document.querySelector({}).getBoundingClientRect(); "
                       "return [r.left+r.width/2, r.top+r.height/2]; }})()",
                       browser::ScriptString(selector))));
  if (!v.is_array() || v.size() < 2 || !v[0].is_number() || !v[1].is_number())
    return Err("element not found: {}", selector);
  return std::make_pair(v[0].get<double>(), v[1].get<double>());
}

Result<Json> BrowserTool::Impl::DoNavigate(const Context& ctx, const TabInfo& tab, const Json& args) {
  const std::string raw = ArgString(args, "url");
  if (raw.empty()) return Err("url is required for navigate action");
  const std::string url = CompleteURL(raw);
  std::string title;
  auto run = [&]() -> Status {
    KV_TRY(tab.page.Navigate(ctx, url));
    KV_TRY(tab.page.WaitFor(ctx, "body", Presence::kPresent));
    Json t = KV_TRY(tab.page.Evaluate(ctx, "document.title", true));
    if (t.is_string()) title = t.get<std::string>();
    return {};
  };
  if (auto st = run(); !st) return std::unexpected(wrap(st.error(), "navigate failed"));
  const std::string now = tab.page.ReadText(ctx, "document.location.toString()");
  {
    std::lock_guard lock(mu);
    if (active >= 0 && active < static_cast<int>(tabs.size())) tabs[static_cast<size_t>(active)].url = now;
  }
  return Json{{"status", "ok"}, {"url", now}, {"title", title}};
}

Result<Json> BrowserTool::Impl::DoClick(const Context& ctx, const TabInfo& tab, const Json& args) {
  const std::string sel = ArgString(args, "selector");
  if (sel.empty()) return Err("selector is required for click action");
  auto run = [&]() -> Status {
    KV_TRY(tab.page.WaitFor(ctx, sel, Presence::kVisible));
    return tab.page.ClickNode(ctx, sel, 1);
  };
  if (auto st = run(); !st) return Failed(st.error(), "click", sel);
  // A click that starts a navigation reports the page reached by then.
  (void)ctx.SleepFor(opts.click_settle);
  auto [url, title] = CurrentPageMeta(ctx, tab.page);
  return Json{{"status", "ok"}, {"url", url}, {"title", title}};
}

Result<Json> BrowserTool::Impl::DoDoubleClick(const Context& ctx, const TabInfo& tab, const Json& args) {
  const std::string sel = ArgString(args, "selector");
  if (sel.empty()) return Err("selector is required for double_click action");
  auto run = [&]() -> Status {
    KV_TRY(tab.page.WaitFor(ctx, sel, Presence::kVisible));
    return tab.page.ClickNode(ctx, sel, 2);
  };
  if (auto st = run(); !st) return Failed(st.error(), "double_click", sel);
  return Json{{"status", "ok"}, {"selector", sel}};
}

Result<Json> BrowserTool::Impl::DoRightClick(const Context& ctx, const TabInfo& tab, const Json& args) {
  const std::string sel = ArgString(args, "selector");
  if (sel.empty()) return Err("selector is required for right_click action");
  auto run = [&]() -> Status {
    KV_TRY(tab.page.WaitFor(ctx, sel, Presence::kVisible));
    auto [x, y] = KV_TRY(ElementCenter(ctx, tab.page, sel));
    KV_TRY(tab.page.MouseEvent(ctx, "mousePressed", x, y, "right", 1));
    return tab.page.MouseEvent(ctx, "mouseReleased", x, y, "right", 1);
  };
  if (auto st = run(); !st) return Failed(st.error(), "right_click", sel);
  return Json{{"status", "ok"}, {"selector", sel}};
}

Result<Json> BrowserTool::Impl::DoHover(const Context& ctx, const TabInfo& tab, const Json& args) {
  const std::string sel = ArgString(args, "selector");
  if (sel.empty()) return Err("selector is required for hover action");
  auto run = [&]() -> Status {
    KV_TRY(tab.page.WaitFor(ctx, sel, Presence::kVisible));
    auto [x, y] = KV_TRY(ElementCenter(ctx, tab.page, sel));
    return tab.page.MouseEvent(ctx, "mouseMoved", x, y, "", 0);
  };
  if (auto st = run(); !st) return Failed(st.error(), "hover", sel);
  return Json{{"status", "ok"}, {"selector", sel}};
}

Result<Json> BrowserTool::Impl::DoType(const Context& ctx, const TabInfo& tab, const Json& args) {
  const std::string sel = ArgString(args, "selector");
  if (sel.empty()) return Err("selector is required for type action");
  const std::string text = ArgString(args, "text");
  if (text.empty()) return Err("text is required for type action");
  const bool clear = ArgBool(args, "clear");
  auto run = [&]() -> Status {
    KV_TRY(tab.page.WaitFor(ctx, sel, Presence::kVisible));
    KV_TRY(tab.page.ClickNode(ctx, sel, 1));
    if (clear) {
      KV_TRY(tab.page.Evaluate(ctx, fmt::format("document.querySelector({}).select()", browser::ScriptString(sel))));
      KV_TRY(tab.page.PressKey(ctx, {"Backspace", "Backspace", 8}));
    }
    KV_TRY(tab.page.WaitFor(ctx, sel, Presence::kVisible));
    return tab.page.SendKeys(ctx, sel, text, [this](std::string_view p) { return AllowFileForPage(p); });
  };
  if (auto st = run(); !st) return Failed(st.error(), "type", sel);
  return Json{{"status", "ok"}, {"selector", sel}, {"typed", text.size()}};
}

Result<Json> BrowserTool::Impl::DoPressKey(const Context& ctx, const TabInfo& tab, const Json& args) {
  const std::string key = ArgString(args, "key");
  if (key.empty()) return Err("key is required for press_key action");
  const std::string sel = ArgString(args, "selector");
  const auto& table = SpecialKeys();
  auto special = table.find(base::ToLower(base::TrimSpace(key)));
  auto run = [&]() -> Status {
    if (!sel.empty()) {
      KV_TRY(tab.page.WaitFor(ctx, sel, Presence::kVisible));
      KV_TRY(tab.page.ClickNode(ctx, sel, 1));
    }
    if (special != table.end()) return tab.page.PressKey(ctx, special->second);
    const std::string target = sel.empty() ? "body" : sel;
    KV_TRY(tab.page.WaitFor(ctx, target, Presence::kVisible));
    return tab.page.SendKeys(ctx, target, key, [this](std::string_view p) { return AllowFileForPage(p); });
  };
  if (auto st = run(); !st) return std::unexpected(wrap(st.error(), "press_key {} failed", Q(key)));
  return Json{{"status", "ok"}, {"key", key}};
}

Result<Json> BrowserTool::Impl::DoScroll(const Context& ctx, const TabInfo& tab, const Json& args) {
  int64_t amount = 500;
  if (auto n = ArgNumber(args, "amount"); n && *n > 0) amount = static_cast<int64_t>(std::trunc(std::min(*n, 1e12)));
  const std::string sel = ArgString(args, "selector");
  if (!sel.empty()) {
    auto run = [&]() -> Status {
      KV_TRY(tab.page.WaitFor(ctx, sel, Presence::kPresent));
      const std::string obj = KV_TRY(tab.page.ObjectFor(ctx, sel));
      KV_TRY(tab.page.Call(ctx, "DOM.scrollIntoViewIfNeeded", {{"objectId", obj}}));
      return {};
    };
    if (auto st = run(); !st) return std::unexpected(wrap(st.error(), "scroll to {} failed", Q(sel)));
    return Json{{"status", "ok"}, {"action", "scrollIntoView"}, {"selector", sel}};
  }
  const std::string dir = ArgString(args, "direction");
  std::string script;
  if (dir == "up")
    script = fmt::format("window.scrollBy(0, -{})", amount);
  else if (dir == "top")
    script = "window.scrollTo(0, 0)";
  else if (dir == "bottom")
    script = "window.scrollTo(0, document.body.scrollHeight)";
  else
    script = fmt::format("window.scrollBy(0, {})", amount);
  if (auto r = tab.page.Evaluate(ctx, script); !r) return std::unexpected(wrap(r.error(), "scroll failed"));
  double y = 0;
  if (auto r = tab.page.Evaluate(ctx, "window.scrollY"); r && r->is_number()) y = r->get<double>();
  return Json{{"status", "ok"}, {"direction", dir}, {"scrollY", base::JsonNumber(y)}};
}

Result<Json> BrowserTool::Impl::DoWait(const Context& ctx, const TabInfo& tab, const Json& args) {
  const std::string sel = ArgString(args, "selector");
  if (sel.empty()) return Err("selector is required for wait action");
  const auto start = std::chrono::steady_clock::now();
  if (auto st = tab.page.WaitFor(ctx, sel, Presence::kVisible); !st)
    return std::unexpected(wrap(st.error(), "wait for {} timed out", Q(sel)));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return Json{{"status", "ok"}, {"selector", sel}, {"elapsed", ms.count()}};
}

Status BrowserTool::Impl::AllowFileForPage(std::string_view path) const {
  // A page may send what it is given anywhere: the files the previews never hand out
  // (keys, credentials, histories, browser profiles, our own data) are not given either.
  preview::SensitivePolicy policy{opts.data_dirs};
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (preview::IsSensitiveTarget(std::string(path), policy) || (!ec && preview::IsSensitiveTarget(absolute, policy)))
    return Err("sensitive path {}", Q(path));
  return Ok();
}

Result<Json> BrowserTool::Impl::DoUploadFile(const Context& ctx, const TabInfo& tab, const Json& args) {
  const std::string sel = ArgString(args, "selector");
  if (sel.empty()) return Err("selector is required for upload_file action");
  const std::string path = ArgString(args, "file_path");
  if (path.empty()) return Err("file_path is required for upload_file action");
  if (auto ok = AllowFileForPage(path); !ok) return std::unexpected(wrap(ok.error(), "upload_file refused"));
  auto run = [&]() -> Status {
    KV_TRY(tab.page.WaitFor(ctx, sel, Presence::kPresent));
    const std::string obj = KV_TRY(tab.page.ObjectFor(ctx, sel));
    KV_TRY(tab.page.Call(ctx, "DOM.setFileInputFiles", {{"objectId", obj}, {"files", Json::array({path})}}));
    return {};
  };
  if (auto st = run(); !st) return Failed(st.error(), "upload_file", sel);
  return Json{{"status", "ok"}, {"selector", sel}, {"file", path}};
}

}  // namespace kelvanto::tools
