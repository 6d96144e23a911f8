#include "rpc/frames.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvanto::rpc {
namespace {

using base::Json;

TEST(CallFrame, ReadsWhatThePageSends) {
  int64_t id = 0;
  auto call = ParseCallFrame(R"({"id":7,"method":"GetLogs","args":["2024-01-02",500,"INFO"]})", &id);
  ASSERT_TRUE(call) << call.error().text();
  EXPECT_EQ(id, 7);
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->method, "GetLogs");
  EXPECT_EQ(call->args, Json::array({"2024-01-02", 500, "INFO"}));
  // Absent or null arguments are none; other values are left for the binding table to refuse.
  EXPECT_EQ(ParseCallFrame(R"({"id":8,"method":"X"})", &id)->args, Json::array());
  EXPECT_EQ(ParseCallFrame(R"({"id":8,"method":"X","args":null})", &id)->args, Json::array());
  EXPECT_EQ(ParseCallFrame(R"({"id":9,"method":"X","args":{"a":1}})", &id)->args, (Json{{"a", 1}}));
}

TEST(CallFrame, RefusesWhatThePageCannotHaveMeantAndKeepsAUsableId) {
  struct Case {
    std::string frame;
    int64_t id;  // what a reply can be addressed to; 0 for none
    const char* error;
  };
  const std::string max_u64 = "18446744073709551615";
  const Case cases[] = {
      {"", 0, "invalid frame: "},
      {"not json", 0, "invalid frame: "},
      {"[1,2]", 0, "invalid frame: not a JSON object"},
      {R"("text")", 0, "invalid frame: not a JSON object"},
      // The page numbers calls 1, 2, ...: no other id could ever be matched to a reply.
      {R"({"method":"X"})", 0, R"(invalid frame: "id" must be a positive integer)"},
      {R"({"id":null,"method":"X"})", 0, R"(invalid frame: "id" must be a positive integer)"},
      {R"({"id":"7","method":"X"})", 0, R"(invalid frame: "id" must be a positive integer)"},
      {R"({"id":1.5,"method":"X"})", 0, R"(invalid frame: "id" must be a positive integer)"},
      {R"({"id":0,"method":"X"})", 0, R"(invalid frame: "id" must be a positive integer)"},
      {R"({"id":-4,"method":"X"})", 0, R"(invalid frame: "id" must be a positive integer)"},
      {R"({"id":[1],"method":"X"})", 0, R"(invalid frame: "id" must be a positive integer)"},
      {R"({"id":)" + max_u64 + R"(,"method":"X"})", 0, R"(invalid frame: "id" must be a positive integer)"},
      // With a good id the error can be answered.
      {R"({"id":9})", 9, R"(invalid frame: "method" must be a method name)"},
      {R"({"id":10,"method":""})", 10, R"(invalid frame: "method" must be a method name)"},
      {R"({"id":11,"method":42})", 11, R"(invalid frame: "method" must be a method name)"},
  };
  for (const Case& c : cases) {
    int64_t id = -1;
    auto call = ParseCallFrame(c.frame, &id);
    ASSERT_FALSE(call) << c.frame;
    EXPECT_EQ(id, c.id) << c.frame;
    EXPECT_TRUE(call.error().text().starts_with(c.error)) << c.frame << " -> " << call.error().text();
  }
}

TEST(CallFrame, NestingIsLimitedBeforeAnythingIsRead) {
  // The frame object and the argument list count towards the limit.
  auto frame = [](int depth) {
    return R"({"id":3,"method":"X","args":[)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "]}";
  };
  int64_t id = 0;
  EXPECT_TRUE(ParseCallFrame(frame(base::kMaxInputDepth), &id));
  auto deep = ParseCallFrame(frame(base::kMaxInputDepth + 1), &id);
  ASSERT_FALSE(deep);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(deep.error().text(), "invalid frame: exceeded max depth");
}

}  // namespace
}  // namespace kelvanto::rpc
