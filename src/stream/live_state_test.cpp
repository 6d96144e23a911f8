/*
 * Checks the merge rules, the JSON snapshot, the table and the locking of the live state. A clock
 * fixed at one moment makes identifiers and start times predictable, so whole snapshots can be
 * compared. The earlier tests trace exact results on one thread; the last runs a writer thread
 * against a reader and can check just bounds until the writer is joined.
 */
#include "stream/live_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"

namespace kelvanto::stream {
namespace {

using base::Json;

// Sets the fields that decide merging; tests fill in others, such as phase, by hand. An empty
// call_id makes a step that is not merged.
StreamStep Step(std::string type, std::string content, std::string call_id = "") {
  StreamStep s;
  s.type = std::move(type);
  s.content = std::move(content);
  s.toolCallId = std::move(call_id);
  return s;
}

const base::ManualClock& FixedClock() {
  // Made once and shared, so two states built from it get the same start time and the same
  // identifier, stream-1700000000123.
  static const base::ManualClock clock(base::FromUnixMilli(1'700'000'000'123));
  return clock;
}

TEST(MergeThinking, RepeatsAndContinuations) {
  struct Case {
    const char* stored;
    const char* piece;
    const char* want;
  } cases[] = {
      {"A", "", "A"},                         // nothing new
      {"", " B ", "B"},                       // first piece, trimmed
      {"A", "A then B", "A then B"},          // the whole thought so far
      {"A then B", "then B", "A then B"},     // its end again
      {"A then B", "C", "A then BC"},         // a further piece, no separator
      {"  A  ", "  A more ", "A more"},
  };
  // The last case shows that trimming comes first: "  A  " and "  A more " become "A" and "A
  // more", and the second replaces the first because it starts with it. The streamed pair names
  // the failing row.
  for (const Case& c : cases) EXPECT_EQ(mergeThinking(c.stored, c.piece), c.want) << c.stored << " + " << c.piece;
}

TEST(ChatStreamState, MergesStepsByTypeAndToolCall) {
  ChatStreamState state("b1", "s1", "openai/gpt", FixedClock());
  StreamStep call1 = Step("tool_call", "run ls", "c1");
  call1.toolName = "system_run";
  call1.phase = "p1";
  state.addStep(call1);
  StreamStep call2 = Step("tool_call", "  ", "c1");
  call2.toolName = "system_run";
  call2.intent = "list files";
  state.addStep(call2);                                // merged: keeps the first content
  state.addStep(Step("tool_result", "out", "c1"));     // another type: own entry
  state.addStep(Step("warning", "w"));
  state.addStep(Step("warning", "w"));                 // no tool call: never merged
  state.addStep(Step("thinking", " \n "));             // blank thinking: dropped
  state.addStep(Step("", "typeless"));                 // no type: dropped
  // One entry through four calls: "A", then "A and B" as it starts with "A", unchanged by "B" as
  // that is its end, then "A and BC".
  state.addStep(Step("thinking", "A", "t1"));
  state.addStep(Step("thinking", "A and B", "t1"));
  state.addStep(Step("thinking", "B", "t1"));
  state.addStep(Step("thinking", "C", "t1"));

  auto steps = state.stepsSnapshot();
  // Eleven steps go in: two are dropped and four merge into earlier ones, which leaves five.
  // ASSERT stops here on a mismatch, before the indexing below could run past the end.
  ASSERT_EQ(steps.size(), 5u);
  StreamStep want_call = Step("tool_call", "run ls", "c1");
  want_call.toolName = "system_run";
  want_call.intent = "list files";  // phase is the second step's: empty
  EXPECT_EQ(steps[0], want_call);
  EXPECT_EQ(steps[1], Step("tool_result", "out", "c1"));
  EXPECT_EQ(steps[2], Step("warning", "w"));
  EXPECT_EQ(steps[3], Step("warning", "w"));
  EXPECT_EQ(steps[4], Step("thinking", "A and BC", "t1"));
}

TEST(ChatStreamState, SnapshotBeforeAndAfterTheAnswer) {
  ChatStreamState state("b1", "s1", "openai/gpt", FixedClock());
  EXPECT_EQ(state.assistantID(), "stream-1700000000123");
  state.appendDelta("Hel");
  state.appendDelta("");
  state.appendDelta("lo");
  state.appendReasoning("  ");
  state.appendReasoning(" why ");
  state.setModel("");
  // A tool call without content is kept, and its expected JSON below has no content key.
  StreamStep step = Step("tool_call", "", "c1");
  step.meta = Json{{"k", 1}};
  state.addStep(step);

  EXPECT_EQ(state.snapshot(), (Json{{"active", true},
                                    {"botId", "b1"},
                                    {"sessionId", "s1"},
                                    {"assistantId", "stream-1700000000123"},
                                    {"content", "Hello"},
                                    {"reasoningContent", " why "},
                                    {"model", "openai/gpt"},
                                    {"modelCalls", nullptr},
                                    {"steps", Json::array({{{"type", "tool_call"}, {"meta", {{"k", 1}}}, {"toolCallId", "c1"}}})},
                                    {"startedAt", 1700000000123}}));

  models::ModelCall call;
  call.Provider = "openai";
  call.Model = "gpt-x";
  call.Success = true;
  state.setModel("openai/gpt-x");
  state.setModelCalls({call});
  // Emptied text shows up as "" in the snapshot, where unset model calls showed as null.
  state.clearContent();
  state.setReasoning("");
  Json snap = state.snapshot();
  EXPECT_EQ(snap["model"], "openai/gpt-x");
  EXPECT_EQ(snap["modelCalls"], Json::array({call}));
  EXPECT_EQ(snap["content"], "");
  EXPECT_EQ(snap["reasoningContent"], "");
  EXPECT_EQ(state.reasoningSnapshot(), "");
}

TEST(ChatStreamStates, SnapshotLookupAndGuardedRemoval) {
  ChatStreamStates table;
  const Json inactive{{"active", false}};
  EXPECT_EQ(table.GetChatStreamSnapshot("b1", "s1"), inactive);

  auto first = std::make_shared<ChatStreamState>("b1", "s1", "m", FixedClock());
  // Same session and same clock, so both states have equal identifiers and RemoveIf has to go by
  // the pointer.
  auto second = std::make_shared<ChatStreamState>("b1", "s1", "m2", FixedClock());
  table.Put(StreamKey("b1", "s1"), first);
  EXPECT_EQ(table.GetChatStreamSnapshot("b1", "s1")["model"], "m");
  EXPECT_EQ(table.GetChatStreamSnapshot("b1", ""), inactive);
  EXPECT_EQ(table.GetChatStreamSnapshot("", "s1"), inactive);
  EXPECT_EQ(table.GetChatStreamSnapshot("b1", "s2"), inactive);

  table.Put(StreamKey("b1", "s1"), second);  // a new turn replaced the first
  table.RemoveIf("b1:s1", first);            // the replaced turn ends
  EXPECT_EQ(table.Get("b1:s1"), second);
  table.RemoveIf("b1:s1", second);
  EXPECT_EQ(table.GetChatStreamSnapshot("b1", "s1"), inactive);
}

// The page reads snapshots while the turn writes; a snapshot is a consistent copy.
TEST(ChatStreamStates, SnapshotsWhileTheTurnWrites) {
  ChatStreamState state("b", "s", "m", FixedClock());
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      state.appendDelta("x");
      // i % 7 gives id0 to id6, so the steps settle at seven merged entries while the content
      // keeps growing.
      state.addStep(Step("tool_call", "c", "id" + std::to_string(i % 7)));
    }
  });
  size_t last = 0;
  for (int i = 0; i < 200; ++i) {
    Json snap = state.snapshot();
    size_t len = snap["content"].get<std::string>().size();
    // Content is just appended to here, so a later snapshot cannot be shorter. EXPECT does not
    // return early as ASSERT would, which would destroy a joinable thread and terminate the
    // process.
    EXPECT_GE(len, last);
    EXPECT_LE(snap["steps"].size(), 7u);
    last = len;
  }
  writer.join();
  // Exact only after the join: 2000 appends of one character.
  EXPECT_EQ(state.snapshot()["content"].get<std::string>().size(), 2000u);
}

}  // namespace
}  // namespace kelvanto::stream
