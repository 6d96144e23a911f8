#include "agent/history_shaping.h"

#include <unordered_set>

#include "agent/context_profiles.h"
#include "agent/session.h"
#include "base/text.h"

namespace kelvanto::agent {

namespace {

// End (exclusive) of the run of "tool" messages right after index i.
size_t ToolRunEnd(const MessageList& messages, size_t i, size_t limit) {
  size_t j = i + 1;
  while (j < limit && messages[j].Role == "tool") ++j;
  return j;
}

// Keeps the messages whose flag is set, in order.
MessageList KeepFlagged(MessageList messages, const std::vector<bool>& keep) {
  size_t out = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) messages[out] = std::move(messages[i]);
    ++out;
  }
  messages.resize(out);
  return messages;
}

}  // namespace

bool isRealUserMessage(const models::Message& m) { return m.Role == "user" && !isInternalControlMessage(m); }

bool hasToolCalls(const models::Message& m) { return m.Role == "assistant" && !m.ToolCalls.empty(); }

std::string cutToolText(std::string_view text, int64_t cap) {
  if (cap <= 0 || text.size() <= static_cast<size_t>(cap)) return std::string(text);
  std::string cut = base::TruncateRunes(text, static_cast<size_t>(cap));
  cut += kTruncatedSuffix;
  return cut;
}

void cutToolResult(models::Message& m, int64_t cap) {
  if (cap <= 0 || m.Role != "tool" || m.Content.size() <= static_cast<size_t>(cap)) return;
  m.Content = cutToolText(m.Content, cap);
}

void cutToolResults(MessageList& messages, int64_t cap) {
  for (models::Message& m : messages) cutToolResult(m, cap);
}

void applyProgressiveCompression(MessageList& messages, int64_t cap) {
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

MessageList collapseHistoricalToolCallsWithPreserve(MessageList messages, int keep) {
  size_t last_user = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    if (isRealUserMessage(messages[i])) {
      last_user = i;
      break;
    }
  }
  if (last_user == messages.size() || last_user == 0) return messages;

  std::vector<bool> marked(last_user, false);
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
      for (size_t k = i; k < end; ++k) flags[k] = marked[i];
      i = end;
      continue;
    }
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
  while (total > budget && groups.size() - first > 1) {
    total -= groups[first].weight;
    ++first;
  }
  if (first == 0) return messages;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(groups[first].begin));
  return messages;
}

MessageList sanitizeMessages(MessageList messages) {
  // Pass 1: results of calls no earlier assistant message made.
  {
    std::unordered_set<std::string_view> called;
    std::vector<bool> keep(messages.size(), true);
    for (size_t i = 0; i < messages.size(); ++i) {
      const models::Message& m = messages[i];
      if (m.Role == "assistant") {
        for (const models::ToolCall& c : m.ToolCalls) called.insert(c.ID);
      } else if (m.Role == "tool") {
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
      for (size_t k = i; k < end; ++k) keep[k] = complete;
      i = end;
    }
    messages = KeepFlagged(std::move(messages), keep);
  }
  return normalizeAssistantSequence(std::move(messages));
}

MessageList normalizeAssistantSequence(MessageList messages) {
  size_t out = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    models::Message& cur = messages[i];
    if (out > 0 && cur.Role == "assistant" && messages[out - 1].Role == "assistant") {
      models::Message& prev = messages[out - 1];
      if (hasToolCalls(prev) || hasToolCalls(cur)) {
        prev = std::move(cur);
      } else if (!base::IsBlank(cur.Content)) {
        if (base::IsBlank(prev.Content)) {
          prev.Content = std::move(cur.Content);
        } else {
          prev.Content += "\n\n";
          prev.Content += cur.Content;
        }
      }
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
