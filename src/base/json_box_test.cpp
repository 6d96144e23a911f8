/*
 * Checks that a box acts as a plain value: empty and moved-from boxes read as null, copies share
 * nothing, and printing or decoding keeps the JSON as it is.
 */
#include "base/json_box.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "base/json.h"

namespace kelvanto::base {
namespace {

TEST(JsonBox, EmptyAndMovedFromBoxesReadAsNull) {
  JsonBox empty;
  EXPECT_TRUE(empty.is_null());
  EXPECT_EQ(empty, Json());
  const Json& view = empty;
  EXPECT_TRUE(view.is_null());

  JsonBox full = Json{{"a", 1}};
  JsonBox taken = std::move(full);
  // Moving a unique_ptr leaves it null, which reads as JSON null.
  EXPECT_TRUE(full.is_null());  // NOLINT(bugprone-use-after-move): the state is specified
  EXPECT_EQ(taken, (Json{{"a", 1}}));
}

TEST(JsonBox, CopiesAreDeep) {
  JsonBox a = Json{{"list", {1, 2}}};
  JsonBox b = a;
  // b is not const, so -> gives the changeable value; a shared pointer would show the 3 in a too.
  b->at("list").push_back(3);
  EXPECT_EQ(a, (Json{{"list", {1, 2}}}));
  EXPECT_EQ(b, (Json{{"list", {1, 2, 3}}}));
  EXPECT_FALSE(a == b);

  JsonBox c;
  c = a;
  a = Json("changed");
  EXPECT_EQ(c, (Json{{"list", {1, 2}}}));
  c = c;  // self-assignment keeps the value
  EXPECT_EQ(c, (Json{{"list", {1, 2}}}));
}

TEST(JsonBox, EncodesAsItsValueAndDecodesRawJson) {
  JsonBox box = Json{{"k", "v"}};
  Json out;
  out["payload"] = box;
  EXPECT_EQ(DumpJson(out), R"({"payload":{"k":"v"}})");
  std::ostringstream text;
  text << box;
  EXPECT_EQ(text.str(), R"({"k":"v"})");

  std::optional<JsonBox> raw;
  ASSERT_TRUE(DecodeJson(Json::array({1, 2}), raw, "x"));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, Json::array({1, 2}));
  // raw still holds [1,2], so this proves that null resets it.
  ASSERT_TRUE(DecodeJson(Json(), raw, "x"));
  EXPECT_FALSE(raw.has_value()) << "null leaves raw JSON absent";
}

}  // namespace
}  // namespace kelvanto::base
