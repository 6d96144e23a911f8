// extract, get_links, snapshot, get_text, screenshot, evaluate.
#include <fmt/format.h>

#include "base/hash.h"
#include "base/text.h"
#include "tools/browser/tool_impl.h"

namespace kelvanto::tools {

namespace {

using browser::Presence;
using browser::ScriptString;

// Reads from the page without changing the tab list: element content, links, a structured
// snapshot, visible text, images and script results. Most actions build a script, run it through
// Page::Evaluate and wrap the outcome in a status object, while screenshots use DevTools calls.
// Selectors and other caller strings enter scripts through ScriptString, so quotes in them cannot
// break the source. Results are capped in size; this limit counts bytes on the C++ side, whereas
// the limits inside the scripts count JavaScript string units.
constexpr size_t kExtractLimit = 8000;

// The visible-text walk shared by snapshot and get_text, as a script function.
constexpr std::string_view kVisibleTextFn = R"(function __kvVisibleText(root, limit, sep) {
  const skip = {SCRIPT: 1, STYLE: 1, NOSCRIPT: 1, SVG: 1, HEAD: 1};
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {acceptNode(n) {
    const p = n.parentElement;
    if (!p || skip[p.tagName]) return NodeFilter.FILTER_REJECT;
    const s = getComputedStyle(p);
    if (s.display === 'none' || s.visibility === 'hidden') return NodeFilter.FILTER_REJECT;
    return n.textContent.trim() ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT;
  }});
  const parts = [];
  let total = 0;
  while (total < limit && walker.nextNode()) {
    const t = walker.currentNode.textContent.trim();
    if (t.length <= 1) continue;
    parts.push(t);
    total += t.length;
  }
  return {text: parts.join(sep).slice(0, limit), reached: total >= limit};
})";

// Collects up to 200 elements in passes, and an element keeps the role of the first pass that
// takes it: a submit input is a button, not an input. Zero-sized elements are skipped. A selector
// climbs at most four levels and stops early at an id, so the third li of a lone ul inside an
// element with id main becomes #main > ul > li:nth-of-type(3). The selector is a hint built from
// nearby attributes and is not checked for uniqueness. __kvVisibleText must be defined before this
// runs.
constexpr std::string_view kSnapshotScript = R"((() => {
  const taken = new Set();
  const elements = [];
  const cssId = (s) => (window.CSS && CSS.escape) ? CSS.escape(s) : s.replace(/[^a-zA-Z0-9_-]/g, (c) => '\\' + c);
  const shortSel = (el) => {
    if (el.id) return '#' + cssId(el.id);
    const tag = el.tagName.toLowerCase();
    for (const a of ['data-testid', 'aria-label', 'name', 'placeholder']) {
      const v = el.getAttribute(a);
      if (v) return tag + '[' + a + '="' + v.replace(/"/g, '\\"') + '"]';
    }
    const parent = el.parentElement;
    if (!parent) return tag;
    const same = Array.from(parent.children).filter((c) => c.tagName === el.tagName);
    if (same.length === 1) return tag;
    return tag + ':nth-of-type(' + (same.indexOf(el) + 1) + ')';
  };
  const selectorOf = (el) => {
    const parts = [];
    let cur = el;
    while (cur && cur !== document.body && cur !== document.documentElement && parts.length < 4) {
      const p = shortSel(cur);
      parts.unshift(p);
      if (p.startsWith('#')) break;
      cur = cur.parentElement;
    }
    return parts.join(' > ');
  };
  const passes = [
    ['button', 'button, [role="button"], input[type="submit"], input[type="button"]'],
    ['link', 'a[href]'],
    ['input', 'input, textarea, select'],
    ['editor', '[contenteditable="true"]'],
    ['interactive', '[onclick], [role="tab"], [role="menuitem"], [role="option"], [role="checkbox"], [role="radio"], [role="switch"]'],
  ];
  for (const [role, q] of passes) {
    for (const el of document.querySelectorAll(q)) {
      if (elements.length >= 200) break;
      if (taken.has(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      taken.add(el);
      const e = {role: role, selector: selectorOf(el)};
      const text = (el.textContent || '').trim().slice(0, 80);
      if (text) e.text = text;
      const tag = el.tagName.toLowerCase();
      if (tag === 'input' || tag === 'textarea' || tag === 'select') {
        e.type = el.type || tag;
        if (el.value) e.value = String(el.value).slice(0, 50);
        if (el.placeholder) e.placeholder = el.placeholder;
      }
      if (el.href) e.href = String(el.href);
      if (el.getAttribute('contenteditable') === 'true') e.contenteditable = true;
      elements.push(e);
    }
  }
  const headings = [];
  for (const h of document.querySelectorAll('h1, h2, h3')) {
    const t = (h.textContent || '').trim().slice(0, 100);
    if (t) headings.push(t);
    if (headings.length >= 10) break;
  }
  const visible = document.body ? __kvVisibleText(document.body, 6000, ' ').text : '';
  return {url: location.href, title: document.title, headings: headings, elements: elements,
          elementCount: elements.length, visibleText: visible};
})())";

}  // namespace

// Waits until the element is present, then reads its text, its outer HTML or one attribute.
// Arguments are checked before the browser is asked, so a missing selector or unknown mode fails
// at once.
Result<Json> BrowserTool::Impl::DoExtract(const Context& ctx, const TabInfo& tab, const Json& args) {
  const std::string sel = ArgString(args, "selector");
  if (sel.empty()) return Err("selector is required for extract action");
  std::string mode = ArgString(args, "mode");
  if (mode.empty()) mode = "text";
  // The quoted form is for scripts alone; WaitFor and the messages take the raw selector.
  const std::string q = ScriptString(sel);
  std::string content;
  if (mode == "text" || mode == "html") {
    // The wait and the read share a lambda, so a failure in either gets the same error prefix.
    auto run = [&]() -> Status {
      KV_TRY(tab.page.WaitFor(ctx, sel, Presence::kPresent));
      // For an element that is not rendered, innerText would return its raw text content. The box
      // test turns that case into an empty string, so hidden text is not reported as visible.
      const std::string expr =
          mode == "text"
              ? fmt::format("(() => {{ const e = document.querySelector({}); "
                            "return (e.offsetWidth || e.offsetHeight || e.getClientRects().length) ? e.innerText : ''; }})()",
                            q)
              : fmt::format("document.querySelector({}).outerHTML", q);
      Json v = KV_TRY(tab.page.Evaluate(ctx, expr));
      content = v.is_string() ? v.get<std::string>() : std::string();
      return {};
    };
    if (auto st = run(); !st) return std::unexpected(wrap(st.error(), "extract {} failed on {}", mode, Q(sel)));
  } else if (mode == "attr") {
    const std::string attr = ArgString(args, "attribute");
    if (attr.empty()) return Err("attribute name is required when mode=attr");
    Json v;
    auto run = [&]() -> Status {
      KV_TRY(tab.page.WaitFor(ctx, sel, Presence::kPresent));
      // The value comes back in an array of one or none, which keeps an empty attribute apart from
      // a missing one: alt="" gives [""] and counts as found, no alt gives [].
      v = KV_TRY(tab.page.Evaluate(ctx, fmt::format("(() => {{ const e = document.querySelector({}); "
                                                    "return e.hasAttribute({}) ? [e.getAttribute({})] : []; }})()",
                                                    q, ScriptString(attr), ScriptString(attr))));
      return {};
    };
    if (auto st = run(); !st)
      return std::unexpected(wrap(st.error(), "extract attr {} failed on {}", Q(attr), Q(sel)));
    // A missing attribute is a normal answer with found set to false, not an error.
    if (!v.is_array() || v.empty())
      return Json{{"status", "ok"}, {"selector", sel}, {"attribute", attr}, {"value", nullptr}, {"found", false}};
    content = v[0].is_string() ? v[0].get<std::string>() : std::string();
  } else {
    return Err("unknown extract mode: {}", mode);
  }
  // Cut at a character boundary, so the model gets valid text (at most 8000 bytes).
  const bool truncated = content.size() > kExtractLimit;
  // length is taken after the cut, so 9000 bytes of plain ASCII report length 8000 with truncated
  // true.
  if (truncated) content = std::string(base::CutBytesAtRune(content, kExtractLimit));
  auto [url, title] = CurrentPageMeta(ctx, tab.page);
  return Json{{"status", "ok"}, {"selector", sel}, {"mode", mode},       {"url", url},
              {"title", title}, {"content", content}, {"length", content.size()}, {"truncated", truncated}};
}

// Does not wait for the scope element: a selector that matches nothing gives an empty list. Links
// are searched for below the scope, so a selector naming a link itself does not return that link.
Result<Json> BrowserTool::Impl::DoGetLinks(const Context& ctx, const TabInfo& tab, const Json& args) {
  const std::string sel = ArgString(args, "selector");
  const std::string scope = sel.empty() ? "document" : fmt::format("document.querySelector({})", ScriptString(sel));
  // a.href gives the resolved address, where the attribute could be relative. At most 100 links
  // are taken, each with up to 120 characters of text.
  Json links = KV_TRY(WrapErr(
      tab.page.Evaluate(ctx, fmt::format("(() => {{ const s = {}; if (!s) return []; "
                                         "return Array.from(s.querySelectorAll('a[href]')).slice(0, 100).map((a) => "
                                         "({{text: (a.textContent || '').trim().slice(0, 120), href: a.href}})); }})()",
                                         scope)), "get_links failed"));
  if (!links.is_array()) links = Json::array();
  auto [url, title] = CurrentPageMeta(ctx, tab.page);
  return Json{{"status", "ok"}, {"url", url}, {"title", title}, {"count", links.size()}, {"links", links}};
}

Result<Json> BrowserTool::Impl::DoSnapshot(const Context& ctx, const TabInfo& tab) {
  // Both parts go in one evaluation, function first. The snapshot expression comes last, so its
  // object is the value the evaluation returns.
  Json v = KV_TRY(WrapErr(tab.page.Evaluate(ctx, std::string(kVisibleTextFn) + ";\n" + std::string(kSnapshotScript)), "snapshot failed"));
  if (!v.is_object()) return Err("snapshot failed: unexpected result");
  v["status"] = "ok";
  return v;
}

// Without a selector the whole body is read. The walk skips script and style content, hidden
// parents and pieces of one character, and joins the rest with line breaks.
Result<Json> BrowserTool::Impl::DoGetText(const Context& ctx, const TabInfo& tab, const Json& args) {
  std::string sel = ArgString(args, "selector");
  if (sel.empty()) sel = "body";
  const std::string root = sel == "body" ? "document.body" : fmt::format("document.querySelector({})", ScriptString(sel));
  // A missing root is returned as an object with an error field instead of being thrown, so the
  // check below can report it as a plain message. The walk stops once the pieces add up to 10000.
  const std::string script = fmt::format(
      "{};\n(() => {{ const root = {}; if (!root) return {{error: 'element not found: ' + {}}}; "
      "const r = __kvVisibleText(root, 10000, '\\n'); "
      "return {{text: r.text, length: r.text.length, truncated: r.reached}}; }})()",
      kVisibleTextFn, root, ScriptString(sel));
  Json v = KV_TRY(WrapErr(tab.page.Evaluate(ctx, script), "get_text failed"));
  if (!v.is_object()) return Err("get_text failed: unexpected result");
  // Must come before the page fields are added, as an error object holds no text to return.
  if (auto e = v.find("error"); e != v.end() && e->is_string()) return Err("get_text: {}", e->get<std::string>());
  auto [url, title] = CurrentPageMeta(ctx, tab.page);
  v["status"] = "ok";
  v["url"] = url;
  v["title"] = title;
  v["selector"] = sel;
  return v;
}

// Takes one element, the whole page or the viewport. The lambda returns raw PNG bytes, so all
// three share one error prefix and one encoding step.
Result<Json> BrowserTool::Impl::DoScreenshot(const Context& ctx, const TabInfo& tab, const Json& args) {
  const std::string sel = ArgString(args, "selector");
  auto shoot = [&]() -> Result<std::string> {
    // A selector wins over fullPage, which is then ignored. The element has to be visible, not
    // just present, as there is nothing to picture otherwise.
    if (!sel.empty()) {
      KV_TRY(tab.page.WaitFor(ctx, sel, Presence::kVisible));
      return tab.page.ElementScreenshot(ctx, sel);
    }
    Json params = {{"format", "png"}, {"fromSurface", true}};
    if (ArgBool(args, "fullPage")) {
      Json m = KV_TRY(tab.page.Call(ctx, "Page.getLayoutMetrics"));
      // cssContentSize is in CSS pixels, the unit the clip below uses; contentSize is the fallback
      // for browsers that do not send it.
      const Json& size = m.value("cssContentSize", m.value("contentSize", Json::object()));
      // Beyond the viewport the page must be rendered too, or the image is cut off.
      params["captureBeyondViewport"] = true;
      params["clip"] = {{"x", 0}, {"y", 0}, {"width", size.value("width", 0.0)}, {"height", size.value("height", 0.0)},
                        {"scale", 1}};
    }
    Json shot = KV_TRY(tab.page.Call(ctx, "Page.captureScreenshot", params));
    std::string png;
    if (!shot.contains("data") || !shot["data"].is_string() || !base::Base64Decode(shot["data"].get<std::string>(), &png))
      return Err("screenshot has no image data");
    return png;
  };
  auto png = shoot();
  if (!png) return std::unexpected(wrap(png.error(), "screenshot failed"));
  // size counts the decoded image, not the base64 text: 3 image bytes give size 3 and 4 characters
  // of data.
  return Json{{"status", "ok"}, {"format", "png"}, {"encoding", "base64"}, {"size", png->size()},
              {"data", base::Base64Encode(*png)}};
}

Result<Json> BrowserTool::Impl::DoEvaluate(const Context& ctx, const TabInfo& tab, const Json& args) {
  const std::string expr = ArgString(args, "expression");
  if (expr.empty()) return Err("expression is required for evaluate action");
  std::string frame;
  {
    // The frame key is read from the active entry in tabs, where DoSwitchFrame writes it. The lock
    // is dropped before the script runs, so a slow script does not block the other tab actions.
    std::lock_guard lock(mu);
    if (active >= 0 && active < static_cast<int>(tabs.size())) frame = tabs[static_cast<size_t>(active)].frame;
  }
  // Without a frame the expression runs unchanged. With frame 1, document.title is evaluated
  // inside with(window.frames[1]), so document means the frame's own. The browser refuses such
  // access to a frame of another origin.
  const std::string script =
      frame.empty() ? expr
                    : fmt::format("(function(){{ with(window.frames[{}]) {{ return eval({}); }} }})()", frame,
                                  ScriptString(expr));
  Json v = KV_TRY(WrapErr(tab.page.Evaluate(ctx, script), "evaluate failed"));
  return Json{{"status", "ok"}, {"result", v}};
}

}  // namespace kelvanto::tools
