// The streaming turn's live events for the answer text and the reasoning of one model call,
// compared with the way they were computed before the text was read incrementally.
#include <gtest/gtest.h>

#include <random>

#include "agent/final_checks.h"
#include "agent/thinking_reference_test_util.h"
#include "agent/turn_test_util.h"
#include "models/markup.h"
#include "models/think.h"
#include "base/text.h"

namespace kelvanto::agent {
namespace {

using testing::EchoTool;
using testing::EventLog;
using testing::LogRecorder;
using testing::RegistryWith;
using testing::ScriptedAgent;
using testing::ScriptedProvider;

using Events = std::vector<std::pair<std::string, Json>>;

// The live part of the streaming turn read the slow way: every piece re-reads the whole text
// so far, and the visible-thinking stream re-filters everything it has been given. An inline
// think block passes on only what it gained, whole characters only.
class ReferenceCall {
 public:
  explicit ReferenceCall(bool tools_offered) : tools_offered_(tools_offered) {}

  void OnDelta(const models::StreamDelta& d) {
    if (!base::TrimSpace(d.ReasoningContent).empty()) {
      emit("chat:delta", Json{{"reasoningContentDelta", d.ReasoningContent}});
      streamedThinking(thinkingAppend(d.ReasoningContent));
    }
    if (d.ToolCallStarted || !d.ToolCalls.empty()) return;
    if (d.Content.empty()) return;
    content_ += d.Content;
    if (models::ContainsDsmlMarkup(content_)) {
      if (!suppress_ && visible_size_ > 0) {
        emit("chat:delta", Json{{"content", ""}, {"clear", true}});
        visible_size_ = 0;
        streaming_ = false;
      }
      suppress_ = true;
      return;
    }
    if (std::string think = models::StreamingThinkContent(content_); !think.empty()) {
      // Only what the last block gained since it was last passed, whole characters only.
      const size_t begin = lastBlockStart();
      if (begin != think_begin_) {
        think_begin_ = begin;
        think_passed_ = 0;
      }
      size_t complete = think.size();
      while (complete > 0 && !base::ValidUTF8(std::string_view(think).substr(0, complete))) --complete;
      if (complete > think_passed_) {
        streamedThinking(thinkingAppend(think.substr(think_passed_, complete - think_passed_)));
        think_passed_ = complete;
      }
    }
    const std::string visible = models::StreamingVisibleContent(content_);
    if (streaming_) {
      visibleDelta(visible);
      return;
    }
    if (shouldStartAnswerStreaming(visible, tools_offered_)) {
      streaming_ = true;
      visibleDelta(visible);
    }
  }
  // The call failed: what was held back of the visible text is shown, to be kept as the cut
  // answer.
  void Failed() { visibleDelta(models::StreamingVisibleContent(content_)); }
  const Events& events() const { return events_; }

 private:
  void emit(std::string name, Json payload) { events_.emplace_back(std::move(name), std::move(payload)); }
  std::string thinkingAppend(std::string_view piece) { return thinking_.Append(piece); }
  // Where the trimmed content of the last think block starts in the text (as
  // StreamingThinkContent walks the blocks).
  size_t lastBlockStart() const {
    auto find = [&](std::string_view tag, size_t from) {
      for (size_t i = from; i + tag.size() <= content_.size(); ++i) {
        if (base::ToLower(content_.substr(i, tag.size())) == tag) return i;
      }
      return std::string::npos;
    };
    std::string_view text = content_;
    std::string_view last;
    for (size_t pos = 0;;) {
      const size_t open = find("<think>", pos);
      if (open == std::string::npos) break;
      const size_t body = open + 7;
      const size_t close = find("</think>", body);
      if (close == std::string::npos) {
        last = text.substr(body);
        break;
      }
      last = text.substr(body, close - body);
      pos = close + 8;
    }
    return static_cast<size_t>(base::TrimSpace(last).data() - text.data());
  }
  void streamedThinking(const std::string& text) {
    if (base::TrimSpace(text).empty()) return;
    models::MessageStep step;
    step.type = "thinking";
    step.content = text;
    step.toolCallId = "thinking-1";
    emit("chat:step", Json(step));
  }
  void visibleDelta(const std::string& visible) {
    if (visible.size() <= visible_size_) return;
    emit("chat:delta", Json{{"content", visible.substr(visible_size_)}});
    visible_size_ = visible.size();
  }

  const bool tools_offered_;
  std::string content_;
  size_t think_begin_ = std::string::npos;
  size_t think_passed_ = 0;
  size_t visible_size_ = 0;
  bool streaming_ = false;
  bool suppress_ = false;
  testing::reference::Stream thinking_;
  Events events_;
};

// Random calls of short pieces: reasoning, answer text with inline think blocks (tags split
// across pieces, in any letter case), tool-call markup, and both in one delta. The call fails
// after its pieces, so the events of the turn are exactly the live ones and, at the failure,
// the visible text held back until then; they must match the reference, with and without tools offered (the answer starts streaming later with tools).
TEST(StreamTurnTextTest, LiveEventsMatchTheWholeTextReading) {
  const std::vector<std::string> reasoning = {"我在", "想", "问题", "，", "Let me", " check ", "config", "。", " ", "x"};
  const std::vector<std::string> content = {"<think>", "</think>", "<THINK>", "<thi", "nk>", "</th", "ink>", "<",
                                            "好的", "答案是", "四十二", "。", " ", "\n", "ok", "Let me think",
                                            "<|DSML|function_calls>", "tool_calls"};
  std::mt19937 rng(7);
  LogRecorder logs;  // keeps the turns' records out of the test output
  base::ManualClock clock{testing::LocalTime(2026, 3, 15, 10, 0, 0, testing::kZoneHours)};
  for (int n = 0; n < 400; ++n) {
    const bool tools = n % 2 == 0;
    std::vector<models::StreamDelta> deltas;
    const int count = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < count; ++i) {
      models::StreamDelta d;
      const unsigned kind = rng() % 5;
      if (kind != 0) {
        const std::string& t = content[rng() % content.size()];
        // Cut at a random byte now and then: a character split across two pieces.
        const size_t cut = rng() % 4 == 0 ? rng() % (t.size() + 1) : t.size();
        d.Content = t.substr(0, cut);
        if (cut < t.size()) {
          deltas.push_back(d);
          d.Content = t.substr(cut);
        }
      }
      if (kind <= 1) d.ReasoningContent = reasoning[rng() % reasoning.size()];
      deltas.push_back(std::move(d));
    }

    ReferenceCall want(tools);
    for (const models::StreamDelta& d : deltas) want.OnDelta(d);
    want.Failed();

    auto provider = std::make_shared<ScriptedProvider>("prov");
    provider->Stream(deltas, std::unexpected(Error("stream cut", ErrorKind::kInvalid)));
    SessionSettings settings = DefaultSessionSettings();
    settings.MaxIterations = 2;  // the first request is not forced, so tools are offered
    auto agent = ScriptedAgent(clock, provider, testing::TestConfig(settings),
                               tools ? RegistryWith({EchoTool()}) : tools::NewRegistry());
    auto session = agent->GetOrCreateSessionWithContext("bot-b-s", "", nullptr, {});
    EventLog log;
    ASSERT_FALSE(session->RunStream(Context::Background(), "说说看", log.Emitter()));
    ASSERT_EQ(provider->Requests().size(), 1u);
    ASSERT_EQ(provider->Requests()[0].Tools.empty(), !tools);

    const Events got = log.Events();
    ASSERT_EQ(got.size(), want.events().size()) << "case " << n;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].first, want.events()[i].first) << "case " << n << ", event " << i;
      ASSERT_EQ(got[i].second, want.events()[i].second) << "case " << n << ", event " << i;
    }
  }
}

}  // namespace
}  // namespace kelvanto::agent
