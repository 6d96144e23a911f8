/*
 * Tests the snapshot operations on hand-made environments first, then the shared process and file
 * layers. The layer tests change state that belongs to the whole process, so they run in a fixture
 * that saves both layers and restores them. The last test has several threads read while one keeps
 * replacing both layers, to show that a reader gets a complete snapshot.
 */
#include "base/env.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelvanto::base {
namespace {

using Pairs = EnvSnapshot::Pairs;

TEST(EnvSnapshotTest, FromEntriesKeepsTheFirstOfANameAndSkipsMalformedEntries) {
  // "junk" has no '=' and "=x" has no name, so both are skipped; "A=2" loses to the earlier "A=1",
  // while "B=" stays as a set, empty variable.
  EnvSnapshot env = EnvSnapshot::FromEntries({"A=1", "junk", "=x", "B=", "A=2", "C=x=y"});
  EXPECT_EQ(env.Entries(), (std::vector<std::string>{"A=1", "B=", "C=x=y"}));
  EXPECT_EQ(env.Get("A"), "1");
  EXPECT_EQ(env.Get("B"), "") << "an empty value is set";
  EXPECT_EQ(env.Get("C"), "x=y");
  EXPECT_EQ(env.Get("D"), std::nullopt);

  // Writable arrays, because FromEnviron takes char** and string literals are const.
  char a[] = "X=1", b[] = "Y=2";
  char* c_env[] = {a, b, nullptr};
  EXPECT_EQ(EnvSnapshot::FromEnviron(c_env).Entries(), (std::vector<std::string>{"X=1", "Y=2"}));
  EXPECT_EQ(EnvSnapshot::FromEnviron(nullptr).size(), 0u);
}

TEST(EnvSnapshotTest, NamesThatCannotBeSetAreNeverSet) {
  EnvSnapshot env = EnvSnapshot::FromEntries({"A=1"});
  EXPECT_EQ(env.Get("A=1"), std::nullopt) << "getenv would match this against A";
  // The explicit length keeps the NUL and the B; built from the literal alone, the string would
  // end at "A".
  EXPECT_EQ(env.Get(std::string("A\0B", 3)), std::nullopt);
  EXPECT_EQ(env.Get(""), std::nullopt);
  EXPECT_EQ(env.With("B=C", "x"), env);
  EXPECT_EQ(env.With("", "x"), env);
  EXPECT_EQ(env.WithDefaults({{"B=C", "x"}, {"", "y"}}), env);
}

TEST(EnvSnapshotTest, CopiesLeaveTheOriginalAlone) {
  const EnvSnapshot env = EnvSnapshot::FromEntries({"A=1", "B=2"});
  EXPECT_EQ(env.With("A", "9").Entries(), (std::vector<std::string>{"A=9", "B=2"})) << "replaced in place";
  EXPECT_EQ(env.With("C", "3").Entries(), (std::vector<std::string>{"A=1", "B=2", "C=3"}));
  EXPECT_EQ(env.Without("A").Entries(), (std::vector<std::string>{"B=2"}));
  EXPECT_EQ(env.Without("Z"), env);
  EXPECT_EQ(env.Entries(), (std::vector<std::string>{"A=1", "B=2"}));
}

TEST(EnvSnapshotTest, DefaultsFillOnlyUnsetVariables) {
  const EnvSnapshot env = EnvSnapshot::FromEntries({"SET=process", "EMPTY="});
  // SET and EMPTY are both set already, so their file values are ignored. The first NEW is
  // appended, and the second then finds the name taken.
  EnvSnapshot got = env.WithDefaults({{"SET", "file"}, {"EMPTY", "file"}, {"NEW", "first"}, {"NEW", "second"}});
  EXPECT_EQ(got.Entries(), (std::vector<std::string>{"SET=process", "EMPTY=", "NEW=first"}));
}

// Saves both layers and puts them back, so a test leaves the process's snapshot as found.
class EnvLayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_ = ProcessEnv();
    files_ = EnvFileValues();
  }
  void TearDown() override {
    // Ignores the layer the test left behind and puts the saved one back; the file values follow
    // in a separate call, since each call replaces one layer.
    UpdateProcessEnv([&](const EnvSnapshot&) { return *process_; });
    (void)SetEnvFileValues(files_);
  }
  EnvPtr process_;
  Pairs files_;
};

TEST_F(EnvLayersTest, FileValuesFillTheProcessLayerAndAReplacedLayerDropsOldValues) {
  // Replaces the whole process layer, so the expected lists below do not depend on the environment
  // the tests run in.
  UpdateProcessEnv([](const EnvSnapshot&) { return EnvSnapshot::FromEntries({"P=process", "PATH=/bin"}); });
  EnvPtr before = CurrentEnv();
  EnvPtr published = SetEnvFileValues({{"P", "file"}, {"F", "one"}, {"G", "x"}});
  // Compares pointers: the returned snapshot is the very object that readers now get, not merely
  // an equal one.
  EXPECT_EQ(published, CurrentEnv());
  EXPECT_EQ(CurrentEnv()->Entries(), (std::vector<std::string>{"P=process", "PATH=/bin", "F=one", "G=x"}));
  EXPECT_EQ(before->Entries(), (std::vector<std::string>{"P=process", "PATH=/bin"}))
      << "a snapshot once handed out never changes";

  (void)SetEnvFileValues({{"F", "two"}});
  EXPECT_EQ(CurrentEnv()->Get("F"), "two");
  EXPECT_EQ(CurrentEnv()->Get("G"), std::nullopt) << "a value the files no longer hold disappears";

  // PATH is replaced in place and the stored file values are merged in again behind the process
  // variables, which fixes the order expected below.
  UpdateProcessEnv([](const EnvSnapshot& e) { return e.With("PATH", "/bin:/usr/local/bin"); });
  EXPECT_EQ(CurrentEnv()->Entries(), (std::vector<std::string>{"P=process", "PATH=/bin:/usr/local/bin", "F=two"}))
      << "changing the process layer keeps the file values";
  EXPECT_EQ(ProcessEnv()->Get("F"), std::nullopt);
  EXPECT_EQ(EnvFileValues(), (Pairs{{"F", "two"}}));
}

// Readers always see a whole published snapshot while both layers are replaced.
TEST_F(EnvLayersTest, ReadersSeeWholeSnapshotsWhileLayersChange) {
  // A and B are left out of the process layer on purpose: set there, they would hide the file
  // values the writer keeps changing.
  UpdateProcessEnv([](const EnvSnapshot&) { return EnvSnapshot::FromEntries({"N=0"}); });
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Both lookups use this one snapshot. Fetching it anew for each could fall on either side
        // of a publish and report a mismatch that is no tearing.
        EnvPtr env = CurrentEnv();
        // The writer sets A and B to the same number in one step.
        if (env->Get("A") != env->Get("B")) torn.fetch_add(1);
      }
    });
  }
  for (int n = 0; n < 2000; ++n) {
    std::string v = std::to_string(n);
    (void)SetEnvFileValues({{"A", v}, {"B", v}});
    // Publishes again with the file values just stored, so A and B still match while N changes.
    UpdateProcessEnv([&](const EnvSnapshot& e) { return e.With("N", v); });
  }
  // Must come before the joins, because the readers loop until they see it. The joins in turn keep
  // the locals captured by reference alive until the threads have finished.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // The loop ends at n = 1999, and with a single writer that last value is what remains in both
  // layers.
  EXPECT_EQ(CurrentEnv()->Get("A"), "1999");
  EXPECT_EQ(CurrentEnv()->Get("N"), "1999");
}

}  // namespace
}  // namespace kelvanto::base
