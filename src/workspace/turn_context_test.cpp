/*
 * Checks the per-turn context values: which source supplies the output folder, how a state is
 * shared between contexts, how keys and types keep values apart, and how decoded path escapes are
 * restored. The output folder cases build a context from optional parts, so an absent value and a
 * blank one are tested separately.
 */
#include "workspace/turn_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvanto::workspace {
namespace {

struct OutputCase {
  const char* label;
  std::optional<std::string> state;  // nullopt: no state on the context
  std::optional<std::string> text;   // nullopt: no "output_path" value
  std::string_view expected;
};

class OutputPathFromContextTest : public ::testing::TestWithParam<OutputCase> {};

// The plain text goes on the context first and the state after it, so both are present together
// and the contents of the state decide which one is returned.
TEST_P(OutputPathFromContextTest, PrefersANonBlankState) {
  const OutputCase& c = GetParam();
  Context ctx = Context::Background();
  if (c.text) ctx = WithCtxValue(ctx, kOutputPathKey, *c.text);
  if (c.state) ctx = ContextWithOutputPathState(ctx, NewOutputPathState(*c.state));
  EXPECT_EQ(OutputPathFromContext(ctx), c.expected);
}

// Both sources are expected trimmed. In BlankBoth the state is passed over for being blank, and
// the text under the key then trims to nothing, so the result is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputPathFromContextTest,
    ::testing::Values(OutputCase{"Nothing", std::nullopt, std::nullopt, ""},
                      OutputCase{"StateWins", " /state/out ", " /text/out ", "/state/out"},
                      OutputCase{"BlankStateFallsBack", " \t", " /text/out\n", "/text/out"},
                      OutputCase{"EmptyStateFallsBack", "", "/text/out", "/text/out"},
                      OutputCase{"OnlyState", "/state/out", std::nullopt, "/state/out"},
                      OutputCase{"BlankBoth", " ", " ", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// The lookup goes through a child context and must give the very same object, not an equal copy.
// Otherwise a folder set by a tool would not reach the holder of the original pointer.
TEST(OutputPathStateTest, ToolChangesTheFolderThroughTheContext) {
  auto state = NewOutputPathState("/first");
  Context ctx = ContextWithOutputPathState(Context::Background(), state);
  Context child = ctx.WithValue("unrelated", 1);

  std::shared_ptr<OutputPathState> seen = OutputPathStateFromContext(child);
  // Fatal on mismatch, since the next line dereferences the pointer.
  ASSERT_EQ(seen, state);
  seen->SetOutputPath("/second");
  EXPECT_EQ(state->GetOutputPath(), "/second");
  EXPECT_EQ(OutputPathFromContext(ctx), "/second");

  EXPECT_EQ(OutputPathStateFromContext(Context::Background()), nullptr);
}

// The plain keys use the same names as the module's own, and with matching value types, so only
// the prefix can keep the lookups from finding them.
TEST(CtxKeyTest, ValuesAreTypedAndDoNotCollideWithPlainKeys) {
  Context ctx = Context::Background()
                    .WithValue("output_path", std::string("/someone/else"))
                    .WithValue("code_mode", true);
  EXPECT_EQ(OutputPathFromContext(ctx), "");
  EXPECT_EQ(CtxValue<bool>(ctx, kCodeModeKey), nullptr);

  ctx = WithCtxValue(ctx, kWorkspaceDirKey, "/bots/b1");  // a literal is stored as text
  // A stored false must give a non-null pointer to false, which differs from the null of a key
  // that was not stored.
  ctx = WithCtxValue(ctx, kCodeModeKey, false);
  ctx = WithCtxValue(ctx, kSecurityLevelKey, std::string("high"));
  ASSERT_NE(CtxValue<std::string>(ctx, kWorkspaceDirKey), nullptr);
  EXPECT_EQ(*CtxValue<std::string>(ctx, kWorkspaceDirKey), "/bots/b1");
  // Asking for another type gives null and does not convert the text.
  EXPECT_EQ(CtxValue<bool>(ctx, kWorkspaceDirKey), nullptr);
  ASSERT_NE(CtxValue<bool>(ctx, kCodeModeKey), nullptr);
  EXPECT_FALSE(*CtxValue<bool>(ctx, kCodeModeKey));
  EXPECT_EQ(*CtxValue<std::string>(ctx, kSecurityLevelKey), "high");
  EXPECT_EQ(CtxValue<std::string>(ctx, kRepoPathKey), nullptr);
  EXPECT_EQ(*ctx.Value<std::string>("output_path"), "/someone/else");
}

TEST(RepairDecodedWindowsPathEscapesTest, RestoresEscapesThatJsonDecoded) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In the first inputs the C++ compiler decodes the escapes much as a JSON parser would:
  // "D:\temp" holds a tab and then "emp", and must come back with a backslash and a "t".
  const Case cases[] = {
      {"D:\temp", "D:\\temp"},
      {"C:\new\reports\file\bin\b", "C:\\new\\reports\\file\\bin\\b"},
      {std::string("x\b\f\n\r\ty"), "x\\b\\f\\n\\r\\ty"},
      {"C:\\plain\\path", "C:\\plain\\path"},
      {"/home/用户/out", "/home/用户/out"},
      {std::string("a\x01z\x7f"), std::string("a\x01z\x7f")},  // other controls stay
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RepairDecodedWindowsPathEscapes(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelvanto::workspace
