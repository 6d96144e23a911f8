/*
 * Checks that contributors run in registration order, that null ones are skipped and that the
 * resulting context still follows its parent's cancellation. Marker makes the order visible by
 * growing one text value on the context, which the test then compares whole.
 */
#include "tools/turn_contributor.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvanto::tools {
namespace {

// Appends its mark and the turn's owner to the "trail" value, so the order of the calls and
// the facts they saw both show.
class Marker final : public TurnContextContributor {
 public:
  explicit Marker(std::string mark) : mark_(std::move(mark)) {}
  Context Contribute(const Context& ctx, const TurnFacts& turn) const override {
    const std::string* trail = ctx.Value<std::string>("trail");
    // The old trail is copied in front because the new value takes over the same key; without it
    // only the last mark would show.
    return ctx.WithValue("trail", (trail ? *trail : std::string()) + mark_ + "@" + turn.owner + ";");
  }

 private:
  std::string mark_;
};

TEST(TurnContextContributors, EachAddsToTheContextInRegistrationOrder) {
  TurnContextContributors contributors;
  TurnFacts facts;
  facts.owner = "bot:session";
  Context untouched = contributors.Apply(Context::Background(), facts);
  EXPECT_EQ(untouched.Value<std::string>("trail"), nullptr) << "no contributor, no value";

  contributors.Register(std::make_shared<Marker>("a"));
  contributors.Register(nullptr);
  contributors.Register(std::make_shared<Marker>("b"));
  EXPECT_EQ(contributors.size(), 2u) << "a null contributor is ignored";

  auto [parent, cancel] = Context::Background().WithCancel();
  // Built on a cancellable parent, so that the cancel below can show up in ctx.
  Context ctx = contributors.Apply(parent, facts);
  ASSERT_NE(ctx.Value<std::string>("trail"), nullptr);
  EXPECT_EQ(*ctx.Value<std::string>("trail"), "a@bot:session;b@bot:session;");
  cancel();
  EXPECT_TRUE(ctx.Done()) << "the turn's context stays a child of the one it was built on";
}

}  // namespace
}  // namespace kelvanto::tools
