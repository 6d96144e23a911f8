/*
 * Turns a message list into one that fits a request, by shortening tool results in place or by
 * flagging messages and compacting the list. Most steps rest on two shared notions: the group of a
 * tool-call message with the results right after it, found by ToolRunEnd, and the current turn,
 * found by CurrentTurnBegin. Budget fitting first drops whole old groups and only then cuts
 * results of the current turn. Sanitising removes unmatched results, then incompletely answered
 * groups, and finally merges the assistant messages this brings together.
 */
#include "agent/history_shaping.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "agent/context_profiles.h"
#include "agent/session.h"
#include "base/text.h"

namespace kelvanto::agent {

namespace {

// End (exclusive) of the run of "tool" messages right after index i.
size_t ToolRunEnd(const MessageList& messages, size_t i, size_t limit) {
  // Starts after i without looking at messages[i], so a call with no results gives i + 1 and
  // callers can always advance to the returned index.
  size_t j = i + 1;
  while (j < limit && messages[j].Role == "tool") ++j;
  return j;
}

// Keeps the messages whose flag is set, in order.
MessageList KeepFlagged(MessageList messages, const std::vector<bool>& keep) {
  // Compacts in place: `out` never passes i, so no unread message is overwritten. Flags {1, 0, 1}
  // move message 2 into slot 1 and leave two. `keep` needs one flag per message.
  size_t out = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!keep[i]) continue;
    // Skips moving a message onto itself, which could leave its strings empty.
    if (out != i) messages[out] = std::move(messages[i]);
    ++out;
  }
  messages.resize(out);
  return messages;
}

// Where the current turn begins: the last real user message, or the last group when there is
// none.
size_t CurrentTurnBegin(const MessageList& messages);

}  // namespace

// Control messages can carry role "user" too; testing the role alone would let one of them mark
// the start of the current turn.
bool isRealUserMessage(const models::Message& m) { return m.Role == "user" && !isInternalControlMessage(m); }

bool hasToolCalls(const models::Message& m) { return m.Role == "assistant" && !m.ToolCalls.empty(); }

std::string cutToolText(std::string_view text, int64_t cap) {
  // A cap of 0 has to be caught here, or every non-empty text would be reduced to the suffix
  // alone.
  if (cap <= 0 || text.size() <= static_cast<size_t>(cap)) return std::string(text);
  std::string cut = base::TruncateRunes(text, static_cast<size_t>(cap));
  cut += kTruncatedSuffix;
  return cut;
}

void cutToolResult(models::Message& m, int64_t cap) {
  // Repeats the tests of cutToolText so that a result that already fits is not copied and assigned
  // back.
  if (cap <= 0 || m.Role != "tool" || m.Content.size() <= static_cast<size_t>(cap)) return;
  m.Content = cutToolText(m.Content, cap);
}

void cutToolResults(MessageList& messages, int64_t cap) {
  for (models::Message& m : messages) cutToolResult(m, cap);
}

void applyProgressiveCompression(MessageList& messages, int64_t cap) {
  // Walking backwards meets a group's results before its call message, so a group does not count
  // itself. With five rounds the results see, newest first, 0, 1, 2, 3 and 4 later rounds and get
  // cap, cap, 2000, 2000 and 500.
  int64_t later_rounds = 0;  // tool-call messages standing after the current position
  for (size_t i = messages.size(); i-- > 0;) {
    models::Message& m = messages[i];
    if (hasToolCalls(m)) {
      ++later_rounds;
    } else if (m.Role == "tool") {
      const int64_t limit = later_rounds <= 1 ? cap : later_rounds <= 3 ? 2000 : 500;
      cutToolResult(m, limit);
    }
  }
}

namespace {

size_t CurrentTurnBegin(const MessageList& messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    if (isRealUserMessage(messages[i])) return i;
  }
  // No real user message: step group by group so the result is the start of the last group, never
  // a tool result inside it. An empty list gives 0.
  size_t last = 0;
  for (size_t i = 0; i < messages.size();) {
    last = i;
    i = hasToolCalls(messages[i]) ? ToolRunEnd(messages, i, messages.size()) : i + 1;
  }
  return last;
}

}  // namespace

MessageList collapseHistoricalToolCallsWithPreserve(MessageList messages, int keep) {
  // The list size serves as "none found", as no message has that index.
  size_t last_user = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    if (isRealUserMessage(messages[i])) {
      last_user = i;
      break;
    }
  }
  if (last_user == messages.size() || last_user == 0) return messages;

  std::vector<bool> marked(last_user, false);
  // Marks the newest call messages first, up to `keep`; zero or a negative number marks none.
  for (size_t i = last_user; i-- > 0 && keep > 0;) {
    if (hasToolCalls(messages[i])) {
      marked[i] = true;
      --keep;
    }
  }
  std::vector<bool> flags(messages.size(), true);
  for (size_t i = 0; i < last_user;) {
    if (hasToolCalls(messages[i])) {
      const size_t end = ToolRunEnd(messages, i, last_user);
      // The results share the flag of their call message, so a group is kept or dropped whole.
      for (size_t k = i; k < end; ++k) flags[k] = marked[i];
      i = end;
      continue;
    }
    // Results reached here follow no call message directly and go whatever `keep` is. Plain
    // assistant text stays, so dropping a group can leave two assistant messages side by side.
    if (messages[i].Role == "tool") flags[i] = false;
    ++i;
  }
  return KeepFlagged(std::move(messages), flags);
}

bool modelPrefersKVCacheStableToolHistory(std::string_view model) {
  return builtinMatchText(model).find("deepseek") != std::string::npos;
}

MessageList collapseHistoricalToolCallsForModel(MessageList messages, std::string_view model) {
  return collapseHistoricalToolCallsWithPreserve(std::move(messages),
                                                 modelPrefersKVCacheStableToolHistory(model) ? 1 : 0);
}

MessageList trimMessagesToFit(MessageList messages, int64_t budget) {
  struct Group {
    size_t begin;
    int64_t weight;
  };
  const size_t turn = CurrentTurnBegin(messages);
  std::vector<Group> groups;
  int64_t total = 0;
  for (size_t i = 0; i < messages.size();) {
    const size_t end = hasToolCalls(messages[i]) ? ToolRunEnd(messages, i, messages.size()) : i + 1;
    int64_t weight = 0;
    for (size_t k = i; k < end; ++k) weight += estimateMessageTokens(messages[k]);
    groups.push_back({i, weight});
    total += weight;
    i = end;
  }
  size_t first = 0;
  // The next group may become the first only if it begins no later than the turn, so the turn's
  // own start is never dropped, even with a budget of 0. Weights 50, 30 and 40 with a budget of 80
  // lose only the first group: 120 becomes 70.
  while (total > budget && first + 1 < groups.size() && groups[first + 1].begin <= turn) {
    total -= groups[first].weight;
    ++first;
  }
  if (first == 0) return messages;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(groups[first].begin));
  return messages;
}

MessageList fitMessagesToBudget(MessageList messages, int64_t budget, int* cut) {
  // Set before the early returns, so the caller reads 0 when nothing is cut.
  if (cut != nullptr) *cut = 0;
  messages = trimMessagesToFit(std::move(messages), budget);
  int64_t total = 0;
  for (const models::Message& m : messages) total += estimateMessageTokens(m);
  if (total <= budget) return messages;

  // Water-filling over the current turn's results: the largest size every result may keep so
  // that what is given up covers the excess (3 bytes a token, as the estimate counts).
  const size_t turn = CurrentTurnBegin(messages);
  // The turn's start is looked up again after trimming because erasing old groups shifted the
  // indices.
  std::vector<size_t> results;
  for (size_t i = turn; i < messages.size(); ++i) {
    if (messages[i].Role == "tool" && messages[i].Content.size() > static_cast<size_t>(kFitMinResultBytes)) {
      results.push_back(i);
    }
  }
  if (results.empty()) return messages;
  std::vector<int64_t> sizes;
  for (size_t i : results) sizes.push_back(static_cast<int64_t>(messages[i].Content.size()));
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  // Room for the marks: each cut result gains one.
  const int64_t mark_bytes = static_cast<int64_t>(kFitCutMarkFormat.size()) + 40;
  // Mark room is reserved for every candidate, including those that end up uncut, so the figure
  // leans towards cutting slightly more.
  const int64_t need = (total - budget) * 3 + mark_bytes * static_cast<int64_t>(sizes.size());
  int64_t keep = kFitMinResultBytes;
  int64_t above = 0;  // bytes of the first k sizes
  // Sizes 10000, 6000 and 3000 with a need of 5000: lowering the first to 6000 gives up 4000, too
  // little; lowering two to 3000 would give up 10000, enough, so keep is (16000 - 5000) / 2 = 5500
  // and the third stays whole. If no step covers the need, keep remains the minimum and the
  // request may still exceed the budget.
  for (size_t k = 0; k < sizes.size(); ++k) {
    above += sizes[k];
    const int64_t next = k + 1 < sizes.size() ? std::max(sizes[k + 1], kFitMinResultBytes) : kFitMinResultBytes;
    // Cutting the k+1 largest to `next` gives up above - (k+1)*next bytes.
    const int64_t given_up = above - static_cast<int64_t>(k + 1) * next;
    if (given_up >= need) {
      keep = (above - need) / static_cast<int64_t>(k + 1);
      break;
    }
  }
  keep = std::max(keep, kFitMinResultBytes);
  int cut_count = 0;
  for (size_t i : results) {
    std::string& content = messages[i].Content;
    if (content.size() <= static_cast<size_t>(keep)) continue;
    const size_t had = content.size();
    std::string kept(base::CutBytesAtRune(content, static_cast<size_t>(keep)));
    // The size is read before the mark is appended, so it counts only the original bytes kept,
    // which can be a little under `keep` when the cut backs up to a character boundary.
    kept += fmt::format(fmt::runtime(kFitCutMarkFormat), kept.size(), had);
    content = std::move(kept);
    ++cut_count;
  }
  if (cut != nullptr) *cut = cut_count;
  return messages;
}

MessageList sanitizeMessages(MessageList messages) {
  // Pass 1: results of calls no earlier assistant message made.
  {
    // Holds views into the messages, so it must not be read once KeepFlagged has moved them.
    std::unordered_set<std::string_view> called;
    std::vector<bool> keep(messages.size(), true);
    for (size_t i = 0; i < messages.size(); ++i) {
      const models::Message& m = messages[i];
      if (m.Role == "assistant") {
        for (const models::ToolCall& c : m.ToolCalls) called.insert(c.ID);
      } else if (m.Role == "tool") {
        // Only calls seen so far count, so a result standing before its call is dropped, as is one
        // with an empty ID.
        keep[i] = !m.ToolCallID.empty() && called.contains(m.ToolCallID);
      }
    }
    messages = KeepFlagged(std::move(messages), keep);
  }
  // Pass 2: tool-call messages whose calls are not all answered right after them.
  {
    std::vector<bool> keep(messages.size(), true);
    for (size_t i = 0; i < messages.size();) {
      if (!hasToolCalls(messages[i])) {
        ++i;
        continue;
      }
      const size_t end = ToolRunEnd(messages, i, messages.size());
      std::unordered_set<std::string_view> answered;
      for (size_t k = i + 1; k < end; ++k) answered.insert(messages[k].ToolCallID);
      bool complete = true;
      for (const models::ToolCall& c : messages[i].ToolCalls) {
        if (!answered.contains(c.ID)) {
          complete = false;
          break;
        }
      }
      // Calls c1 and c2 followed by a result for c1 alone lose both messages: keeping either would
      // leave a call or a result without its partner.
      for (size_t k = i; k < end; ++k) keep[k] = complete;
      i = end;
    }
    messages = KeepFlagged(std::move(messages), keep);
  }
  // Has to come last, since the removals above can bring assistant messages together.
  return normalizeAssistantSequence(std::move(messages));
}

MessageList normalizeAssistantSequence(MessageList messages) {
  size_t out = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    models::Message& cur = messages[i];
    if (out > 0 && cur.Role == "assistant" && messages[out - 1].Role == "assistant") {
      models::Message& prev = messages[out - 1];
      if (hasToolCalls(prev) || hasToolCalls(cur)) {
        // An earlier call message directly followed by an assistant message has no results, so it
        // gives way; earlier plain text is likewise lost when the later message carries calls.
        prev = std::move(cur);
      } else if (!base::IsBlank(cur.Content)) {
        if (base::IsBlank(prev.Content)) {
          prev.Content = std::move(cur.Content);
        } else {
          prev.Content += "\n\n";
          prev.Content += cur.Content;
        }
      }
      // `out` stays put, so a third assistant message merges into the same slot: "A", "" and "B"
      // become "A\n\nB".
      continue;
    }
    if (out != i) messages[out] = std::move(cur);
    ++out;
  }
  messages.resize(out);
  return messages;
}

std::string roleSequence(const MessageList& messages) {
  std::string out;
  for (size_t i = 0; i < messages.size(); ++i) {
    const models::Message& m = messages[i];
    if (i > 0) out += ",";
    out += hasToolCalls(m) ? "assistant(tool_calls)" : m.Role;
  }
  return out;
}

}  // namespace kelvanto::agent
