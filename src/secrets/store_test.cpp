/*
 * Exercises Store over an in-memory credential backend, so that what it wrote can be read back
 * directly and failures can be injected. Each test gets a fresh backend and store from the
 * fixture. Together they cover account spelling, blank and missing accounts, trimming, the size
 * limit, passed-on failures and separation by service name.
 */
#include "secrets/store.h"

#include <gtest/gtest.h>

namespace kelvanto::secrets {
namespace {

using platform::MemoryCredentialBackend;

class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryCredentialBackend> backend_ = std::make_shared<MemoryCredentialBackend>();
  // Declared after backend_ because members are initialised in declaration order and this one
  // copies that pointer.
  Store store_{"kelvanto", backend_};
};

TEST_F(StoreTest, AccountsAreNormalised) {
  struct Case {
    std::string given, stored_as;
  };
  const Case cases[] = {
      {"/provider/openai/apiKey/", "provider/openai/apiKey"},
      {"  gateway/auth/token \t", "gateway/auth/token"},
      {" //auth/refreshToken// ", "auth/refreshToken"},
      {"/ inner blanks /", " inner blanks "},  // blanks first, then slashes
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].given);
    // Each case stores its own value, "v0" to "v3", so two accounts mixed up would show.
    ASSERT_TRUE(store_.Set(cases[i].given, fmt::format("v{}", i)));
    EXPECT_EQ(backend_->Get("kelvanto", cases[i].stored_as).value_or("<missing>"), fmt::format("v{}", i));
  }
  // Read back under other spellings of the same account.
  EXPECT_EQ(store_.Get("  provider/openai/apiKey  ").value_or(""), "v0");
  EXPECT_EQ(store_.Get("auth/refreshToken/").value_or(""), "v2");
  EXPECT_TRUE(store_.Exists("/gateway/auth/token"));
  ASSERT_TRUE(store_.Delete(" /gateway/auth/token/ "));
  EXPECT_FALSE(store_.Exists("gateway/auth/token"));
}

TEST_F(StoreTest, MissingAndBlankAccounts) {
  auto missing = store_.Get("provider/none/apiKey");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrorKind::kSecretNotFound));
  EXPECT_EQ(missing.error().text(), "secret not found in keyring");
  EXPECT_FALSE(store_.Exists("provider/none/apiKey"));
  EXPECT_TRUE(store_.Delete("provider/none/apiKey")) << "deleting a missing secret is no error";

  // Blank accounts never reach the credential store (it would answer with this failure).
  backend_->FailWith(Error("store down", ErrorKind::kUnavailable));
  for (std::string_view blank : {"", "   ", "/", " // "}) {
    SCOPED_TRACE(blank);
    auto got = store_.Get(blank);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "secret not found in keyring");
    EXPECT_TRUE(store_.Delete(blank));
    // Set is the one operation that names a blank account as the error; Get reports not found and
    // Delete succeeds.
    auto set = store_.Set(blank, "value");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(), "secret account is empty");
  }
}

TEST_F(StoreTest, SetTrimsAndBlankValueDeletes) {
  ASSERT_TRUE(store_.Set("a", "  sk-123 \n"));
  EXPECT_EQ(backend_->Get("kelvanto", "a").value_or(""), "sk-123");
  ASSERT_TRUE(store_.Set("a", " \t "));
  EXPECT_FALSE(store_.Exists("a"));
  // An empty backend shows that the entry was removed, not kept with an empty value.
  EXPECT_EQ(backend_->size(), 0u);
  EXPECT_TRUE(store_.Set("never-stored", "")) << "deleting through Set tolerates a missing secret";
}

TEST_F(StoreTest, GetReturnsTheStoredValueUntrimmed) {
  // Written past the Store, whose Set would have trimmed the blanks.
  ASSERT_TRUE(backend_->Set("kelvanto", "written-elsewhere", " padded "));
  EXPECT_EQ(store_.Get("written-elsewhere").value_or(""), " padded ");
}

TEST_F(StoreTest, SizeLimit) {
  const std::string max(2560, 'x');
  ASSERT_TRUE(store_.Set("big", max));
  EXPECT_EQ(store_.Get("big").value_or(""), max);

  // At 2561 bytes this is one over the limit, and the refused write must leave the earlier value
  // in place.
  auto refused = store_.Set("big", max + "y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "data passed to Set was too big");
  EXPECT_EQ(store_.Get("big").value_or(""), max);

  // The limit applies to the trimmed value.
  EXPECT_TRUE(store_.Set("padded", "  " + max + "  "));
}

TEST_F(StoreTest, StoreFailuresAreReturned) {
  ASSERT_TRUE(store_.Set("a", "v"));
  backend_->FailWith(Error("secret service unavailable: gone", ErrorKind::kUnavailable));
  // The third call reaches the backend through Delete, because its value is empty.
  for (const Status& s : {store_.Set("a", "w"), store_.Delete("a"), store_.Set("a", "")}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "secret service unavailable: gone");
  }
  auto got = store_.Get("a");
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrorKind::kUnavailable));
  // Exists cannot report a failure, so the outage reads as an absent secret.
  EXPECT_FALSE(store_.Exists("a"));
}

TEST_F(StoreTest, ServicesDoNotShareSecrets) {
  Store other("other-app", backend_);
  ASSERT_TRUE(store_.Set("shared/name", "ours"));
  EXPECT_FALSE(other.Exists("shared/name"));
  // Only the service name is read here; no secret is asked of the system's store.
  EXPECT_EQ(NewStore()->service(), "kelvanto");
}

}  // namespace
}  // namespace kelvanto::secrets
