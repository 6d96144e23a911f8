#include "platform/credential_store.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "base/ids.h"
#include "tests/support/temp_home.h"

extern char** environ;

namespace kelvanto::platform {
namespace {

using kelvanto::testing::ScopedEnv;
using kelvanto::testing::TempDir;

// Against the session's Secret Service. Skips when none answers, unless the run demands one
// (scripts/with-keyring.sh sets KV_REQUIRE_KEYRING=1), so a bare run of the binary still works.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = NewSecretServiceBackend();
    auto probe = backend_->Get(service_, "probe");
    if (!probe && is(probe.error(), ErrorKind::kUnavailable)) {
      const char* required = std::getenv("KV_REQUIRE_KEYRING");
      if (required && std::string(required) == "1") {
        FAIL() << "Secret Service required but unavailable: " << probe.error().text();
      }
      GTEST_SKIP() << "no Secret Service reachable (run through scripts/with-keyring.sh): "
                   << probe.error().text();
    }
  }
  void TearDown() override {
    if (!backend_) return;
    for (const auto& account : used_) (void)backend_->Delete(service_, account);
  }
  std::string Use(std::string account) {
    used_.push_back(account);
    return account;
  }

  std::shared_ptr<CredentialBackend> backend_;
  // A service name of its own, so a run against a real user's keyring touches nothing else.
  std::string service_ = "kelvanto-test-" + base::NewUUID();
  std::vector<std::string> used_;
};

TEST_F(SecretServiceTest, StoresReplacesAndDeletes) {
  const std::string acc = Use("provider/openai/apiKey");
  auto missing = backend_->Get(service_, acc);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrorKind::kSecretNotFound));
  EXPECT_EQ(missing.error().text(), "secret not found in keyring");

  ASSERT_TRUE(backend_->Set(service_, acc, "first")) << "set";
  EXPECT_EQ(backend_->Get(service_, acc).value_or("<error>"), "first");
  ASSERT_TRUE(backend_->Set(service_, acc, " second\n"));
  EXPECT_EQ(backend_->Get(service_, acc).value_or("<error>"), " second\n");

  ASSERT_TRUE(backend_->Delete(service_, acc));
  auto gone = backend_->Get(service_, acc);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is(gone.error(), ErrorKind::kSecretNotFound));
  auto again = backend_->Delete(service_, acc);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrorKind::kSecretNotFound));
}

TEST_F(SecretServiceTest, AccountsAndServicesAreSeparate) {
  const std::string a = Use("gateway/auth/token"), b = Use("gateway/remote/token");
  ASSERT_TRUE(backend_->Set(service_, a, "A"));
  ASSERT_TRUE(backend_->Set(service_, b, "B"));
  EXPECT_EQ(backend_->Get(service_, a).value_or(""), "A");
  EXPECT_EQ(backend_->Get(service_, b).value_or(""), "B");
  EXPECT_FALSE(backend_->Get(service_ + "-other", a));
  ASSERT_TRUE(backend_->Delete(service_, a));
  EXPECT_EQ(backend_->Get(service_, b).value_or(""), "B");
}

// The item layout other Secret Service clients (secret-tool, seahorse) see.
TEST_F(SecretServiceTest, OneLabelledItemInTheDefaultCollection) {
  const std::string acc = Use("auth/refreshToken");
  ASSERT_TRUE(backend_->Set(service_, acc, "tok-1"));
  ASSERT_TRUE(backend_->Set(service_, acc, "tok-2"));  // replaces, no second item

  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  ASSERT_NE(svc, nullptr) << (err ? err->message : "");
  SecretCollection* default_collection =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(default_collection, nullptr) << (err ? err->message : "no default collection");
  const std::string default_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(default_collection));

  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(acc.c_str()));
  GList* items = secret_service_search_sync(
      svc, nullptr, attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &err);
  g_hash_table_unref(attrs);
  ASSERT_EQ(err, nullptr) << err->message;
  ASSERT_EQ(g_list_length(items), 1u);

  auto* item = SECRET_ITEM(items->data);
  gchar* label = secret_item_get_label(item);
  EXPECT_STREQ(label, (service_ + ":" + acc).c_str());
  g_free(label);
  const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
  EXPECT_EQ(path.rfind(default_path + "/", 0), 0u) << path << " not in " << default_path;
  SecretValue* value = secret_item_get_secret(item);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(secret_value_get_text(value), "tok-2");
  EXPECT_STREQ(secret_value_get_content_type(value), "text/plain");
  secret_value_unref(value);

  g_list_free_full(items, g_object_unref);
  g_object_unref(default_collection);
  g_object_unref(svc);
}

TEST_F(SecretServiceTest, SizeLimitIsInBytes) {
  const std::string acc = Use("wechatOss/accessKeySecret");
  std::string max(kMaxCredentialSize - 2, 'k');
  max += "\xC3\xA9";  // two bytes, one character
  ASSERT_EQ(max.size(), 2560u);
  ASSERT_TRUE(backend_->Set(service_, acc, max));
  EXPECT_EQ(backend_->Get(service_, acc).value_or(""), max);

  auto refused = backend_->Set(service_, acc, max + "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "data passed to Set was too big");
  EXPECT_TRUE(is(refused.error(), ErrorKind::kTooLarge));
  EXPECT_EQ(backend_->Get(service_, acc).value_or(""), max);  // the stored value is untouched
}

TEST_F(SecretServiceTest, CallsFromManyThreads) {
  std::vector<std::string> accounts;
  for (int i = 0; i < 4; ++i) accounts.push_back(Use(fmt::format("connector/c{}/env/TOKEN", i)));
  std::vector<std::string> got(accounts.size());
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < accounts.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 3; ++round) {
          if (!backend_->Set(service_, accounts[i], fmt::format("v{}-{}", i, round))) return;
        }
        got[i] = backend_->Get(service_, accounts[i]).value_or("<error>");
      });
    }
  }
  for (size_t i = 0; i < accounts.size(); ++i) EXPECT_EQ(got[i], fmt::format("v{}-2", i));
}

void ExpectUnavailable(CredentialBackend& backend, std::string_view want_in_text = "") {
  auto get = backend.Get("kelvanto-test", "acc");
  auto set = backend.Set("kelvanto-test", "acc", "v");
  auto del = backend.Delete("kelvanto-test", "acc");
  for (const Error* e : {get ? nullptr : &get.error(), set ? nullptr : &set.error(), del ? nullptr : &del.error()}) {
    ASSERT_NE(e, nullptr) << "an operation succeeded without a Secret Service";
    EXPECT_TRUE(is(*e, ErrorKind::kUnavailable)) << e->text();
    EXPECT_EQ(e->text().rfind("secret service unavailable: ", 0), 0u) << e->text();
    EXPECT_NE(e->text().find(want_in_text), std::string::npos) << e->text();
  }
}

// Runs a scenario that points the process at another bus in a process of its own: GLib's
// shared session-bus connection is process-wide, it ends the process when the other side closes
// it, and a connection attempt cut by a timeout lingers on. The scenario's failures are
// reported by the child and turn into its exit code.
void InOwnProcess(void (*scenario)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of this one
  EXPECT_EXIT(
      {
        scenario();
        // The child's failures reach the parent's report through its error output.
        const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        for (int i = 0; i < result->total_part_count(); ++i) {
          const auto& part = result->GetTestPartResult(i);
          if (part.failed()) std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
        }
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

void NoBusAtTheAddress() {
  TempDir dir;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  auto backend = NewSecretServiceBackend();
  ExpectUnavailable(*backend);
}

TEST(SecretServiceUnavailable, NoBusAtTheAddress) { InOwnProcess(&NoBusAtTheAddress); }

// A socket that accepts connections and never says a word: the bus handshake would wait
// forever; the timeout must cut it.
void SilentBus() {
  TempDir dir;
  const std::string path = (dir.path() / "silent").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 8), 0);

  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
  auto backend = NewSecretServiceBackend({.timeout = std::chrono::milliseconds(200)});
  ExpectUnavailable(*backend, "no answer within 200 ms");
  ::close(fd);
}

TEST(SecretServiceUnavailable, SilentBusIsCutByTheTimeout) { InOwnProcess(&SilentBus); }

// Runs a program with stdin fed from `input`, stdout collected up to EOF (or the first line
// when first_line_only) and stderr discarded; returns its pid (-1 when it cannot start).
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, std::string_view input,
            bool first_line_only, std::string* output) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store(extra_env);
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);  // earlier entries win
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc == 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  char c;
  while (rc == 0 && ::read(out[0], &c, 1) == 1 && !(first_line_only && c == '\n')) *output += c;
  ::close(out[0]);
  return rc == 0 ? pid : -1;
}

// A private message bus with no service files, torn down with the object (and a keyring
// daemon on it, when started).
class PrivateBus {
 public:
  PrivateBus() {
    const auto conf = dir_.path() / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << (dir_.path() / "bus").string()
                        << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // The daemon prints its address once it listens.
    bus_pid_ = Spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"}, {}, "",
                     true, &address_);
  }
  ~PrivateBus() {
    for (pid_t pid : {keyring_pid_, bus_pid_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Starts gnome-keyring with an unlocked login keyring of its own and waits until it owns
  // the Secret Service name. False when it does not come up.
  bool StartKeyring() {
    std::string first_line;
    keyring_pid_ = Spawn({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground",
                          "--control-directory=" + (dir_.path() / "control").string()},
                         {"DBUS_SESSION_BUS_ADDRESS=" + address_, "XDG_DATA_HOME=" + (dir_.path() / "data").string()},
                         "throw-away", true, &first_line);
    if (keyring_pid_ <= 0) return false;
    std::string ignored;
    pid_t waiter = Spawn({"gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.secrets"},
                         {"DBUS_SESSION_BUS_ADDRESS=" + address_}, "", false, &ignored);
    int status = 0;
    return waiter > 0 && ::waitpid(waiter, &status, 0) == waiter && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  const std::string& address() const { return address_; }

  // Points this process at the bus and keeps GLib's shared connection to it from ending the
  // process when the bus goes away at the end of the scenario.
  bool Join(std::optional<ScopedEnv>& env) {
    env.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
    shared_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (shared_) g_dbus_connection_set_exit_on_close(shared_, FALSE);
    return shared_ != nullptr;
  }

 private:
  GDBusConnection* shared_ = nullptr;  // left to the process's end
  TempDir dir_;
  pid_t bus_pid_ = -1, keyring_pid_ = -1;
  std::string address_;
};

// Nobody owns or can start org.freedesktop.secrets on the bus.
void BusWithoutSecretService() {
  PrivateBus bus;
  std::optional<ScopedEnv> env;
  ASSERT_TRUE(!bus.address().empty() && bus.Join(env)) << "dbus-daemon did not start";
  auto backend = NewSecretServiceBackend();
  ExpectUnavailable(*backend);
}

TEST(SecretServiceUnavailable, BusWithoutSecretService) { InOwnProcess(&BusWithoutSecretService); }

// A keyring of its own on a private bus, locked after a secret was stored. Unlocking needs a
// prompt, which cannot be shown here: every operation on the locked secret must fail as
// unavailable (not hang, and not pass the secret off as missing).
void LockedKeyring() {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  ASSERT_TRUE(bus.StartKeyring()) << "gnome-keyring-daemon did not come up";
  std::optional<ScopedEnv> env;
  ASSERT_TRUE(bus.Join(env));
  auto backend = NewSecretServiceBackend();
  auto stored = backend->Set("kelvanto-test", "acc", "v");
  ASSERT_TRUE(stored) << stored.error().text();

  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_NE(svc, nullptr) << (err ? err->message : "");
  SecretCollection* login =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(login, nullptr) << (err ? err->message : "");
  GList* objects = g_list_append(nullptr, login);
  secret_service_lock_sync(svc, objects, nullptr, nullptr, &err);
  g_list_free(objects);
  g_object_unref(login);
  g_object_unref(svc);
  ASSERT_EQ(err, nullptr) << err->message;

  ExpectUnavailable(*backend);
  auto missing = backend->Get("kelvanto-test", "never-stored");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrorKind::kSecretNotFound)) << missing.error().text();
}

TEST(SecretServiceUnavailable, LockedKeyring) { InOwnProcess(&LockedKeyring); }

}  // namespace
}  // namespace kelvanto::platform
