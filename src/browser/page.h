#pragma once
// The operations of one tab, over its flattened DevTools session: scripts evaluated by
// value, waiting for elements, pointer and key input, navigation and screenshots. Every
// operation runs on the caller's context and ends with its error when the context ends.
//
//   browser::Page page(cdp, session_id);
//   KV_TRY(page.Navigate(ctx, "http://127.0.0.1:8080/"));
//   KV_TRY(page.WaitFor(ctx, "#go", browser::Presence::kVisible));
//   KV_TRY(page.ClickNode(ctx, "#go", 1));
//
// Threads: a Page is a small value; copies may be used from several threads at once (the
// browser orders commands of one session itself).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "browser/cdp_client.h"

namespace kelvanto::browser {

enum class Presence { kPresent, kVisible };

// A key as DOM key events name it, with its Windows virtual key code.
struct KeyInfo {
  std::string key;
  std::string code;
  int key_code = 0;
};

// A double-quoted script string literal holding the text (for selectors in scripts).
std::string ScriptString(std::string_view text);

class Page {
 public:
  Page() = default;
  Page(std::shared_ptr<CdpClient> cdp, std::string session_id)
      : cdp_(std::move(cdp)), session_(std::move(session_id)) {}

  const std::string& session_id() const { return session_; }
  bool valid() const { return cdp_ != nullptr; }

  Result<Json> Call(const Context& ctx, std::string_view method, const Json& params = Json::object()) const;

  // Evaluates in the top-level document and returns the value (undefined reads as null).
  // A thrown exception fails with ExceptionText. `console` evaluates as the DevTools console
  // does (object group "console", command-line API).
  Result<Json> Evaluate(const Context& ctx, std::string_view expression, bool console = false) const;
  // The text value of a console-style evaluation; "" on any failure.
  std::string ReadText(const Context& ctx, std::string_view expression) const;

  // Polls until the first match of the selector qualifies or the context ends. An invalid
  // selector fails at once with the page's exception.
  Status WaitFor(const Context& ctx, std::string_view selector, Presence presence,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(50)) const;

  // Scrolls the first match into view when needed, then presses and releases the left
  // button at the centre of its first content quad.
  Status ClickNode(const Context& ctx, std::string_view selector, int click_count) const;
  // Asked before a path is set as an input's file: the page may send the file anywhere.
  using FileGate = std::function<Status(std::string_view path)>;
  // Focuses the first match and types the text key by key; for an input of type file the
  // text is set as its selected file instead, once `allow_file` passes it (none refuses all).
  Status SendKeys(const Context& ctx, std::string_view selector, std::string_view text,
                  const FileGate& allow_file) const;
  // keyDown then keyUp of one key to whatever has focus.
  Status PressKey(const Context& ctx, const KeyInfo& key) const;
  Status MouseEvent(const Context& ctx, std::string_view type, double x, double y, std::string_view button,
                    int click_count) const;

  // Navigates and waits for the document's load event. A refused navigation fails with the
  // browser's error text.
  Status Navigate(const Context& ctx, std::string_view url) const;

  // The remote object id of the first match ("element not found: <selector>" when none).
  Result<std::string> ObjectFor(const Context& ctx, std::string_view selector) const;

  // A PNG of the first match's box in document coordinates, at scale 1.
  Result<std::string> ElementScreenshot(const Context& ctx, std::string_view selector) const;

 private:
  std::shared_ptr<CdpClient> cdp_;
  std::string session_;
};

}  // namespace kelvanto::browser
