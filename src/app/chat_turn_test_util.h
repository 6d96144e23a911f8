#pragma once
// Test helpers for streamed turns against the loopback OpenAI-compatible server: the
// configuration that points the application at it, and a reply that streams some text and
// then holds the connection until the client gives up.
#include <chrono>
#include <string>
#include <string_view>

#include "base/json.h"
#include "tests/support/fake_openai_server.h"

namespace kelvanto::app::testing {

// "openai" with model "gpt-a" at the server, the default model "openai/gpt-a".
inline std::string FakeServerConfig(const kelvanto::testing::FakeOpenAIServer& server, std::string_view key) {
  base::Json cfg = {
      {"providers", {{"list", base::Json::array({{{"name", "openai"},
                                                   {"baseURL", server.BaseURL()},
                                                   {"apiKey", key},
                                                   {"models", base::Json::array({"gpt-a"})}}})}}},
      {"agents", {{"defaults", {{"model", {{"primary", "openai/gpt-a"}}}}}}}};
  return base::DumpJson(cfg, 2);
}

// An answer's opening long enough to be shown while it streams.
inline constexpr std::string_view kLongOpening =
    "这是一段足够长的回答开头，用来确认模型已经开始输出正文，后面的内容还在路上。";

// A streamed reply whose first text arrives and whose rest waits (a minute at most) until
// the client closes the connection.
inline kelvanto::testing::OpenAIReply PartialThenStall(const std::string& text) {
  auto reply = kelvanto::testing::OpenAIReply().Content(text).Content("never sent");
  const std::string body = reply.StreamBody("gpt-a", true);
  const size_t cut = body.find("\n\n", body.find(text)) + 2;
  return reply.SplitAt(cut).PauseBetweenPieces(std::chrono::minutes(1));
}

// A blocking reply carrying the post-turn summary.
inline kelvanto::testing::OpenAIReply SummaryReply(std::string_view title, std::string_view desc,
                                                   std::string_view note) {
  return kelvanto::testing::OpenAIReply().Content(
      base::Json{{"title", title}, {"desc", desc}, {"daily_note", note}}.dump());
}

}  // namespace kelvanto::app::testing
