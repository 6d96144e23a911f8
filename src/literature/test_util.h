#pragma once
// A library opened on a fresh user database in a temporary home, for the module's tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "base/context.h"
#include "literature/service.h"
#include "tests/support/temp_home.h"

namespace kelvanto::literature::testing {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = Service::Open(DBPath(), DocDir());
    ASSERT_TRUE(lib) << lib.error().text();
    lib_ = *lib;
  }
  std::filesystem::path DBPath() const { return home_.path() / "user" / "kelvanto.db"; }
  std::filesystem::path DocDir() const { return home_.path() / "user" / "doc"; }
  // Upserts and returns the paper, failing the test on an error.
  Paper Put(PaperInput in) {
    auto p = lib_->UpsertPaper(ctx_, std::move(in));
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : Paper{};
  }

  kelvanto::testing::TempDir home_;
  std::shared_ptr<Service> lib_;
  Context ctx_ = Context::Background();
};

}  // namespace kelvanto::literature::testing
