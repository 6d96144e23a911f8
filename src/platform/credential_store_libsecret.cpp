// The Secret Service backend over libsecret. Every call runs libsecret's asynchronous API on a
// private GMainContext with one GCancellable per operation that a timeout source on the same
// context cancels, so connecting, an unlock prompt nobody answers and the call itself are all
// bounded; a step that ignores the cancellable (joining the bus runs its "Hello" call in a GLib
// worker thread) is abandoned at the deadline.
//
// libsecret's service object is a process-wide singleton on GLib's shared session-bus
// connection, so one context and one lock serve every backend. When DBUS_SESSION_BUS_ADDRESS
// changes, or a call finds nobody answering, the singleton is dropped and the next call joins
// the bus afresh.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "platform/credential_store.h"

namespace kelvanto::platform {
namespace {

// Items are matched on "service" and "account" only (no "xdg:schema" match), so an item with
// the same two attributes written by another Secret Service client is read, replaced and
// deleted like our own.
const SecretSchema* Schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.kelvanto.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Owns a GObject reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (p_) g_object_unref(p_);
    p_ = nullptr;
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

struct GErrorOwner {
  GError* err = nullptr;
  ~GErrorOwner() {
    if (err) g_error_free(err);
  }
};

// Failures that mean "nobody is there to answer": no bus, no service, a dropped connection.
bool IsUnavailable(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        return true;
      default:
        return false;
    }
  }
  if (e->domain == G_IO_ERROR) {
    return e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_CONNECTION_REFUSED ||
           e->code == G_IO_ERROR_NOT_FOUND || e->code == G_IO_ERROR_BROKEN_PIPE ||
           e->code == G_IO_ERROR_CONNECTION_CLOSED || e->code == G_IO_ERROR_TIMED_OUT;
  }
  // A locked collection whose unlock was refused: the store is there but cannot be used.
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
  return false;
}

// One operation: a cancellable that a timeout source on the backend's context cancels.
class Deadline {
 public:
  Deadline(GMainContext* ctx, std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), source_(g_timeout_source_new(static_cast<guint>(timeout.count()))) {
    g_source_set_callback(source_, &Deadline::Fire, this, nullptr);
    g_source_attach(source_, ctx);
  }
  ~Deadline() {
    g_source_destroy(source_);
    g_source_unref(source_);
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return expired_; }

 private:
  static gboolean Fire(gpointer self) {
    auto* d = static_cast<Deadline*>(self);
    d->expired_ = true;
    g_cancellable_cancel(d->cancellable_);
    return G_SOURCE_REMOVE;
  }
  GCancellable* cancellable_;
  GSource* source_;
  bool expired_ = false;
};

// Collects the result of one asynchronous call. Shared with the callback, which may come after
// the caller gave up at the deadline (joining a bus runs its "Hello" call in a GLib worker
// thread that no cancellable reaches), so a late result lands safely and is dropped.
struct Pending {
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
  ~Pending() {
    if (result) g_object_unref(result);
    if (source) g_object_unref(source);
  }
};
using PendingPtr = std::shared_ptr<Pending>;

void OnDone(GObject* source, GAsyncResult* result, gpointer data) {
  auto* holder = static_cast<PendingPtr*>(data);
  (*holder)->source = source ? G_OBJECT(g_object_ref(source)) : nullptr;
  (*holder)->result = G_ASYNC_RESULT(g_object_ref(result));
  delete holder;
}

// The callback and its user data for one call; the pending record outlives whichever is last.
std::pair<PendingPtr, gpointer> NewPending() {
  auto p = std::make_shared<Pending>();
  return {p, new PendingPtr(p)};
}

GHashTable* Attributes(const std::string& service, const std::string& account) {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return attrs;
}

// Shared by every backend of the process: see the top of the file.
struct SharedState {
  std::mutex mu;
  GMainContext* ctx = g_main_context_new();
  bool opened = false;
  std::string address_env;  // DBUS_SESSION_BUS_ADDRESS when the service was opened
};

SharedState& Shared() {
  static auto* state = new SharedState;  // never destroyed: GLib may still use it at exit
  return *state;
}

std::string BusAddressEnv() {
  const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return v ? v : "";
}

class SecretServiceBackend final : public CredentialBackend {
 public:
  explicit SecretServiceBackend(SecretServiceOptions options) : options_(options) {}

  // A search rather than a plain lookup: a lookup reports an item it could not unlock as
  // missing, which would hide a locked keyring behind "secret not found".
  Result<std::string> Get(std::string_view service, std::string_view account) override {
    const std::string svc(service), acc(account);
    return Run<std::string>([&](SecretService* ss, const Deadline& dl) -> Result<std::string> {
      GHashTable* attrs = Attributes(svc, acc);
      auto [p, data] = NewPending();
      secret_service_search(ss, Schema(), attrs,
                            static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                            dl.cancellable(), &OnDone, data);
      g_hash_table_unref(attrs);
      if (!Await(*p, dl)) return std::unexpected(TimedOut());
      GErrorOwner e;
      GList* items = secret_service_search_finish(ss, p->result, &e.err);
      if (e.err) return std::unexpected(Convert(e.err));
      Result<std::string> out =
          std::unexpected(Error(std::string(kCredentialNotFoundText), ErrorKind::kSecretNotFound));
      if (items) {
        auto* item = SECRET_ITEM(items->data);
        SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
        if (value) {
          gsize len = 0;
          const gchar* bytes = secret_value_get(value, &len);
          out = std::string(bytes, len);
          secret_value_unref(value);
        } else {
          out = std::unexpected(Error("secret service unavailable: the keyring is locked", ErrorKind::kUnavailable));
        }
      }
      g_list_free_full(items, g_object_unref);
      return out;
    });
  }

  Status Set(std::string_view service, std::string_view account, std::string_view value) override {
    KV_TRY(CheckCredentialSize(value));
    const std::string svc(service), acc(account), label = CredentialTarget(service, account);
    auto done = Run<bool>([&](SecretService* ss, const Deadline& dl) -> Result<bool> {
      GHashTable* attrs = Attributes(svc, acc);
      SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
      auto [p, data] = NewPending();
      secret_service_store(ss, Schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), secret, dl.cancellable(),
                           &OnDone, data);
      secret_value_unref(secret);
      g_hash_table_unref(attrs);
      if (!Await(*p, dl)) return std::unexpected(TimedOut());
      GErrorOwner e;
      if (!secret_service_store_finish(ss, p->result, &e.err)) {
        if (e.err) return std::unexpected(Convert(e.err));
        return Err("secret service: store failed");
      }
      return true;
    });
    if (!done) return std::unexpected(done.error());
    return Ok();
  }

  // Clearing skips items it cannot unlock and reports them as absent; a search first tells a
  // locked keyring (the secret stays) from a missing secret.
  Status Delete(std::string_view service, std::string_view account) override {
    const std::string svc(service), acc(account);
    auto deleted = Run<bool>([&](SecretService* ss, const Deadline& dl) -> Result<bool> {
      GHashTable* attrs = Attributes(svc, acc);
      auto [found, found_data] = NewPending();
      secret_service_search(ss, Schema(), attrs,
                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                            dl.cancellable(), &OnDone, found_data);
      if (!Await(*found, dl)) {
        g_hash_table_unref(attrs);
        return std::unexpected(TimedOut());
      }
      GErrorOwner e;
      GList* items = secret_service_search_finish(ss, found->result, &e.err);
      bool any = items != nullptr, locked = false;
      for (GList* l = items; l; l = l->next) locked |= secret_item_get_locked(SECRET_ITEM(l->data)) != FALSE;
      g_list_free_full(items, g_object_unref);
      if (e.err || !any || locked) {
        g_hash_table_unref(attrs);
        if (e.err) return std::unexpected(Convert(e.err));
        if (locked) return std::unexpected(Error("secret service unavailable: the keyring is locked", ErrorKind::kUnavailable));
        return false;
      }
      auto [p, data] = NewPending();
      secret_service_clear(ss, Schema(), attrs, dl.cancellable(), &OnDone, data);
      g_hash_table_unref(attrs);
      if (!Await(*p, dl)) return std::unexpected(TimedOut());
      gboolean cleared = secret_service_clear_finish(ss, p->result, &e.err);
      if (e.err) return std::unexpected(Convert(e.err));
      return cleared != FALSE;
    });
    if (!deleted) return std::unexpected(deleted.error());
    if (!*deleted) return std::unexpected(Error(std::string(kCredentialNotFoundText), ErrorKind::kSecretNotFound));
    return Ok();
  }

 private:
  // Runs op with the service open, on the shared context, under one deadline.
  template <class T, class Op>
  Result<T> Run(Op&& op) {
    SharedState& st = Shared();
    std::lock_guard lock(st.mu);
    g_main_context_push_thread_default(st.ctx);
    Result<T> out = [&]() -> Result<T> {
      Deadline dl(st.ctx, options_.timeout);
      Ref<SecretService> ss = KV_TRY(Open(st, dl));
      Result<T> r = op(ss.get(), dl);
      if (!r && is(r.error(), ErrorKind::kUnavailable)) Forget(st);
      return r;
    }();
    // Finish what the call left queued (finished tasks, dropped signal subscriptions): each
    // holds the bus connection, and nothing else iterates this context between calls.
    while (g_main_context_iteration(st.ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(st.ctx);
    return out;
  }

  Result<Ref<SecretService>> Open(SharedState& st, const Deadline& dl) {
    const std::string env = BusAddressEnv();
    if (st.opened && env != st.address_env) Forget(st);
    auto [p, data] = NewPending();
    secret_service_get(SECRET_SERVICE_NONE, dl.cancellable(), &OnDone, data);
    if (!Await(*p, dl)) return std::unexpected(TimedOut());
    GErrorOwner e;
    SecretService* ss = secret_service_get_finish(p->result, &e.err);
    if (!ss) {
      Error err = Convert(e.err);
      // Failing to reach the bus or the service is always "unavailable".
      if (!is(err, ErrorKind::kUnavailable)) {
        err = Error(fmt::format("secret service unavailable: {}", e.err->message), ErrorKind::kUnavailable);
      }
      return std::unexpected(err);
    }
    st.opened = true;
    st.address_env = env;
    return Ref<SecretService>(ss);
  }

  // Drops libsecret's singleton (and with it, once unused, GLib's bus connection).
  static void Forget(SharedState& st) {
    secret_service_disconnect();
    st.opened = false;
  }

  // Iterates the context until the result is in; false when the deadline passed first.
  static bool Await(const Pending& p, const Deadline& dl) {
    GMainContext* ctx = Shared().ctx;
    while (!p.result && !dl.expired()) g_main_context_iteration(ctx, TRUE);
    return p.result != nullptr;
  }

  Error TimedOut() const {
    return Error(fmt::format("secret service unavailable: no answer within {} ms (is the keyring locked?)",
                             options_.timeout.count()),
                 ErrorKind::kUnavailable);
  }

  Error Convert(const GError* e) const {
    // Only deadlines cancel: this one, or an earlier call's that a pending bus join still carries.
    if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return TimedOut();
    if (IsUnavailable(e)) return Error(fmt::format("secret service unavailable: {}", e->message), ErrorKind::kUnavailable);
    return Error(fmt::format("secret service: {}", e->message));
  }

  SecretServiceOptions options_;
};

}  // namespace

std::shared_ptr<CredentialBackend> NewSecretServiceBackend(SecretServiceOptions options) {
  return std::make_shared<SecretServiceBackend>(options);
}

std::shared_ptr<CredentialBackend> SystemCredentialBackend() {
  // Never destroyed: tearing down GDBus objects during static destruction races GLib's worker thread.
  static auto* backend = new std::shared_ptr<CredentialBackend>(NewSecretServiceBackend());
  return *backend;
}

}  // namespace kelvanto::platform
