/*
 * Shows the application page in a WebKitGTK view, serves its files from memory and carries calls
 * and events between page and program. A page call arrives in OnCallMessage on the GTK thread,
 * runs on the call pool and returns through DeliverTo, which posts back to the GTK thread. Signal
 * handlers and jobs share PageView::State, which can outlive the PageView; a null view tells them
 * that it is closed. A generation counter, raised whenever a page is committed, keeps replies for
 * an old page from the new one.
 */
#include "shell/web_view.h"

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "executil/executil.h"
#include "rpc/frames.h"
#include "shell/bridge_script.h"
#include "shell/gtk_thread.h"

namespace kelvanto::shell {

// The flag stays set, so a Wait that begins after this returns at once, and all threads already
// waiting are woken.
void StartGate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool StartGate::IsOpen() {
  std::lock_guard lock(mu_);
  return open_;
}

void StartGate::Wait() {
  std::unique_lock lock(mu_);
  // The condition is checked before sleeping and after each wake-up, so neither an early Open nor
  // a spurious wake-up does harm.
  cv_.wait(lock, [&] { return open_; });
}

// Has no lock of its own: view, generation, scope and first_call_seen are touched on the GTK
// thread, while workers read just opts, which the constructor fills before it connects any
// handler.
struct PageView::State {
  Options opts;
  WebKitWebView* view = nullptr;  // GTK thread; null once closed
  uint64_t generation = 0;        // GTK thread: pages committed so far
  // GTK thread: the calls of the page shown now; replaced (and its calls cancelled) when
  // another page is committed, as on a reload.
  std::shared_ptr<rpc::CallScope> scope;
  // Not reset on a reload, so the observer hears of a first call once per view, not once per page.
  bool first_call_seen = false;
  // Owned by the PageView, not by the state: a worker may hold the last reference to the
  // state, and a pool must never be destroyed by one of its own workers.
  rpc::CallPool* pool = nullptr;
};

namespace {

using StatePtr = std::shared_ptr<PageView::State>;

// Calls the page's receiver with the frame as its argument.
void Deliver(const StatePtr& state, const std::string& frame) {
  // Frames are posted and may run after Close, when there is no view left to take them.
  if (!state->view) return;
  // A GVariant string must be valid UTF-8 and ends at the first zero byte. With the length given,
  // this check refuses zero bytes too, so c_str() below passes on the whole frame.
  if (!g_utf8_validate(frame.data(), static_cast<gssize>(frame.size()), nullptr)) {
    log::Warn().Int("bytes", static_cast<int64_t>(frame.size())).Msg("frame for the page is not UTF-8, dropped");
    return;
  }
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  // The key is the name under which the function body in the page sees the argument.
  g_variant_dict_insert_value(&args, "text", g_variant_new_string(frame.c_str()));
  // Takes over the floating dictionary. No callback is given, so the program does not wait for the
  // page or learn how its receiver fared.
  webkit_web_view_call_async_javascript_function(
      state->view, kDeliverFunctionBody.data(), static_cast<gssize>(kDeliverFunctionBody.size()),
      g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Hands a frame to the page from any thread; dropped when the page that made the call has
// been replaced (its ids would be mistaken for the new page's).
void DeliverTo(StatePtr state, std::optional<uint64_t> generation, std::string frame) {
  // The closure keeps the state alive until it has run, and the current generation is read inside
  // it because that number belongs to the GTK thread.
  gtk_thread::Post([state = std::move(state), generation, frame = std::move(frame)] {
    // A reply made for page 3 is dropped once page 4 is committed. Events carry no generation and
    // go to whichever page is shown.
    if (generation && state->generation != *generation) return;
    Deliver(state, frame);
  });
}

class ViewEvents : public rpc::EventSink {
 public:
  explicit ViewEvents(StatePtr state) : state_(std::move(state)) {}
  void Emit(std::string_view event, const base::Json& payload) override {
    // Only builds the frame and posts it, so events may be emitted from any thread, even after the
    // view is closed, when Deliver drops them.
    DeliverTo(state_, std::nullopt, rpc::EventFrame(event, payload));
  }

 private:
  StatePtr state_;
};

std::string JsString(JSCValue* value) {
  // A value that is not a string becomes empty text and is not converted, so an object sent by the
  // page does not turn up as "[object Object]".
  if (!value || !jsc_value_is_string(value)) return {};
  char* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  // The text was allocated for the caller and is copied before it is freed.
  g_free(text);
  return out;
}

void OnCallMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  // data is a shared pointer on the heap, made for this one connection and deleted by
  // FreeStateRef.
  auto& state = *static_cast<StatePtr*>(data);
  if (!state->view) return;
  std::string text = JsString(webkit_javascript_result_get_js_value(result));
  // Taken now, on the GTK thread: by the time the job has finished, a reload may have raised the
  // number, and the reply must still carry that of the page that asked.
  const uint64_t generation = state->generation;
  int64_t id = 0;
  auto call = ParsePageCall(text, &id);
  if (!call) {
    log::Warn().Err(call.error()).Msg("page call refused");
    // The id may have been read even though the rest was refused. Then the page gets the error as
    // its reply; without a positive id there is no call to answer.
    if (id > 0) DeliverTo(state, generation, rpc::ReplyFrame(id, std::unexpected(call.error())));
    return;
  }
  if (!state->first_call_seen && state->opts.observer) {
    state->first_call_seen = true;
    state->opts.observer->FirstCall(call->method);
  }
  // The scope is opened by a page's first call. OnLoadChanged clears it when the next page is
  // committed, so that page's first call opens a new one.
  if (!state->scope && state->opts.bindings) state->scope = state->opts.bindings->OpenScope();
  // The job keeps its own reference to the scope, so it still belongs to the old page after a
  // reload and the Cancel made there reaches it.
  state->pool->Submit([state, generation, scope = state->scope, call = std::move(*call)] {
    // Blocks a worker of the pool, not the GTK thread: the window stays responsive, and calls made
    // before the gate opens run afterwards.
    if (state->opts.started) state->opts.started->Wait();
    Result<base::Json> outcome =
        state->opts.bindings && scope ? state->opts.bindings->Call(*scope, call.method, call.args)
                                      : Result<base::Json>(std::unexpected(Error("no bound object")));
    DeliverTo(state, generation, rpc::ReplyFrame(call.id, outcome));
  });
}

void OnProbeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& state = *static_cast<StatePtr*>(data);
  // The text is handed on as it came, without parsing; the handler is connected only when the
  // observer has a probe script.
  if (state->opts.observer)
    state->opts.observer->ProbeMessage(JsString(webkit_javascript_result_get_js_value(result)));
}

// GLib calls this when the connection goes away, so each connection gives back exactly the
// reference that was allocated for it.
void FreeStateRef(gpointer data, GClosure*) { delete static_cast<StatePtr*>(data); }

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto& state = *static_cast<StatePtr*>(data);
  AssetResponse resp = ServeAsset(webkit_uri_scheme_request_get_uri(request), state->opts.assets);
  if (resp.status != 200) {
    // WebKit takes a failure as a GError, not as a status, so the number goes into the message:
    // "404 not found" or "403 forbidden".
    GError* err = g_error_new(G_IO_ERROR, resp.status == 404 ? G_IO_ERROR_NOT_FOUND
                                                             : G_IO_ERROR_PERMISSION_DENIED,
                              "%d %s", resp.status, resp.reason.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    // The request does not take over the error, so it is freed here.
    g_error_free(err);
    return;
  }
  // The data is embedded in the program and lives as long as it.
  GInputStream* stream = g_memory_input_stream_new_from_data(resp.body.data(),
                                                             static_cast<gssize>(resp.body.size()),
                                                             nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The response's type takes the bare MIME type (a "; charset" suffix would make it an
  // unknown type, which nosniff then refuses for style sheets); the header keeps the charset.
  const std::string mime = resp.content_type.substr(0, resp.content_type.find(';'));
  // For "text/css; charset=utf-8" this is "text/css". Without a ';' the search gives npos and the
  // whole type is kept.
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string csp(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "Content-Type", resp.content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  // The response takes over the headers, so unlike response and stream they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references by now; these two calls give up only the ones made in
  // this function.
  g_object_unref(response);
  g_object_unref(stream);
}

// Reached only for addresses that DecideNavigation found to be http or https with a host, so no
// other scheme is passed to xdg-open and uri is not null.
void OpenExternally(const char* uri) {
  // Through executil, not g_spawn_async: the opener gets a session of its own. Released, it
  // outlives us, and a later Start reaps it once it has ended.
  executil::Cmd cmd = executil::Command("xdg-open", {uri});
  // If the opener cannot be started, the link has no effect beyond this warning, and the page
  // stays as it is.
  if (Status st = cmd.Start(); !st) {
    log::Warn().Str("error", st.error().text()).Msg("failed to open link in the browser");
    return;
  }
  cmd.Release();
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those about responses, are left to WebKit's default handling by
  // returning FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A missing address is treated as empty text, which does not parse and is therefore blocked.
  switch (DecideNavigation(uri ? uri : "")) {
    case Navigation::kAllow:
      // The program has one window: pages that ask for another stay where they are.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      // An own page asked for in a new window leaves the switch here and is ignored below like a
      // blocked one.
      break;
    case Navigation::kOpenExternally:
      OpenExternally(uri);
      break;
    case Navigation::kBlock:
      log::Warn().Msg("blocked navigation away from the application page");
      break;
  }
  webkit_policy_decision_ignore(decision);
  // TRUE says that the decision has been made; otherwise WebKit would go on to its default
  // handler.
  return TRUE;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& state = *static_cast<StatePtr*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // At the commit the new document replaces the old one, so calls arriving from now on count as
    // the new page's.
    ++state->generation;
    // The member is emptied before Cancel, so the next call finds no scope and opens a fresh one.
    if (state->scope) std::exchange(state->scope, nullptr)->Cancel();
  }
  // During Close the view pointer is already null while WebKit may still send signals, hence the
  // check.
  if (event == WEBKIT_LOAD_FINISHED && state->opts.observer && state->view) {
    const char* uri = webkit_web_view_get_uri(state->view);
    state->opts.observer->LoadFinished(uri ? uri : "");
  }
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
  log::Warn().Str("uri", uri ? uri : "").Str("error", error ? error->message : "")
      .Msg("page failed to load");
  // FALSE lets WebKit go on to show its own error page.
  return FALSE;
}

void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer) {
  log::Warn().Int("reason", static_cast<int64_t>(reason)).Msg("web process ended, reloading page");
  // The reload commits a page again, so OnLoadChanged cancels the calls of the page that was lost
  // and their replies are dropped.
  webkit_web_view_reload(view);
}

}  // namespace

PageView::PageView(Options options)
    : state_(std::make_shared<State>()), pool_(std::make_unique<rpc::CallPool>()) {
  state_->opts = std::move(options);
  state_->pool = pool_.get();

  WebKitWebContext* context = nullptr;
  // Without a data folder the context is ephemeral and keeps website data in memory only.
  if (state_->opts.data_dir.empty()) {
    context = webkit_web_context_new_ephemeral();
  } else {
    const std::string& dir = state_->opts.data_dir;
    const std::string cache = dir + "/cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  }
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kScheme);
  // WebKit gets a state reference of its own here, deleted by the last argument when the
  // registration goes away.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), OnSchemeRequest,
                                         new StatePtr(state_),
                                         [](gpointer p) { delete static_cast<StatePtr*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string handler(kMessageHandlerName);
  // Connected before the handler is registered below, so that no message can arrive while nobody
  // listens.
  g_signal_connect_data(content, ("script-message-received::" + handler).c_str(),
                        G_CALLBACK(OnCallMessage), new StatePtr(state_), FreeStateRef,
                        GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
  std::string bridge(BridgeUserScript());
  // Runs before the page's own scripts, so they find the bridge in place. It goes into the top
  // frame only, so previewed pages in a child frame do not get it.
  WebKitUserScript* script = webkit_user_script_new(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // An observer's probe script, run once the page has loaded.
  const std::string probe = state_->opts.observer ? state_->opts.observer->ProbeScript() : std::string();
  if (!probe.empty()) {
    std::string probe_handler(kProbeHandler);
    g_signal_connect_data(content, ("script-message-received::" + probe_handler).c_str(),
                          G_CALLBACK(OnProbeMessage), new StatePtr(state_), FreeStateRef,
                          GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(content, probe_handler.c_str());
    // At the document's end its markup has been parsed, so the probe can look up elements.
    WebKitUserScript* ps = webkit_user_script_new(probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
                                                  nullptr, nullptr);
    webkit_user_content_manager_add_script(content, ps);
    webkit_user_script_unref(ps);
  }

  // Software drawing: a chat page gains nothing from the GPU compositor, which costs the web
  // process some 100 MiB of layers and buffers.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-write-console-messages-to-stdout",
      state_->opts.observer && state_->opts.observer->PageConsole() ? TRUE : FALSE, nullptr);

  // Context and content manager can be given to a view only while it is created, which is why they
  // are fully set up first.
  state_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, "settings",
                                              settings, nullptr));
  // A new widget has a floating reference; sinking it makes it the state's own, which Close gives
  // back.
  g_object_ref_sink(state_->view);
  // The view holds its own references to these three from here on.
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);

  // This handler needs no state, so no reference is allocated for it, unlike for load-changed
  // below.
  g_signal_connect(state_->view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect_data(state_->view, "load-changed", G_CALLBACK(OnLoadChanged),
                        new StatePtr(state_), FreeStateRef, GConnectFlags(0));
  g_signal_connect(state_->view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
  g_signal_connect(state_->view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated),
                   nullptr);
}

PageView::~PageView() {
  if (!Close(std::chrono::milliseconds(0))) {
    // Calls still run and will touch the pool when they end: leave it to them.
    (void)pool_.release();
  }
}

// The reference stays with the state, so the caller must take its own to keep the widget beyond
// Close.
GtkWidget* PageView::widget() const { return GTK_WIDGET(state_->view); }

void PageView::Load() {
  if (!state_->view) return;
  std::string uri(kStartURL);
  webkit_web_view_load_uri(state_->view, uri.c_str());
}

void PageView::ExecuteEditingCommand(const char* command) {
  if (state_->view) webkit_web_view_execute_editing_command(state_->view, command);
}

// May run twice, as when the destructor follows an explicit Close: scope and view are taken out of
// the state, so each is released once. The result is false when calls were still running after the
// wait, and the pool must then not be destroyed.
bool PageView::Close(std::chrono::milliseconds wait) {
  // Cancelling comes before the join, so running calls hear of it and have the wait to finish in.
  if (state_->scope) std::exchange(state_->scope, nullptr)->Cancel();
  if (state_->view) {
    // The state's pointer is cleared before the reference is dropped, so handlers that run during
    // the teardown already see a closed view.
    WebKitWebView* view = std::exchange(state_->view, nullptr);
    g_object_unref(view);
  }
  pool_->Close();
  // Calls that end during or after this wait still post their replies, which Deliver drops because
  // the view is null.
  return pool_->Join(wait);
}

std::shared_ptr<rpc::EventSink> PageView::EventSink() {
  // The sink shares the state and not this object, so its holder may keep it longer than the
  // PageView lives.
  return std::make_shared<ViewEvents>(state_);
}

}  // namespace kelvanto::shell
