/*
 * Decodes the chat store's JSON records, writes channel bindings back out, and derives model keys
 * and token counts from indexed messages. Each decoder passes its fields to an ObjectDecoder and
 * returns the status from Done(). The records nest, a code state holding checkpoints and a
 * checkpoint holding files, so each level has its own overload.
 */
#include "store/chat_records.h"

#include <limits>
#include <set>

#include "base/json.h"
#include "base/text.h"

namespace kelvanto::store {

using base::Json;
using base::ObjectDecoder;

Status DecodeJson(const Json& j, ChatCheckpointFile& f, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("path", f.path)
      .Field("snapshotRel", f.snapshotRel)
      .Field("missing", f.missing)
      .Field("mode", f.mode)
      .Field("size", f.size)
      .Field("snapshotTime", f.snapshotTime);
  return d.Done();
}

Status DecodeJson(const Json& j, ChatCheckpoint& c, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("id", c.id)
      .Field("type", c.type)
      .Field("reason", c.reason)
      .Field("repoPath", c.repoPath)
      .Field("createdAt", c.createdAt)
      .Field("files", c.files);
  return d.Done();
}

Status DecodeJson(const Json& j, ChatCodeState& s, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("currentTurnID", s.currentTurnID).Field("checkpoints", s.checkpoints);
  return d.Done();
}

void to_json(Json& j, const ChatChannelBinding& b) {
  j = Json::object();
  j["channel"] = b.channel;
  if (!b.credentials.empty()) j["credentials"] = b.credentials;
  if (!b.credentialRefs.empty()) j["credentialRefs"] = b.credentialRefs;
  j["enabled"] = b.enabled;
}

Status DecodeJson(const Json& j, ChatChannelBinding& b, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("channel", b.channel)
      .Field("credentials", b.credentials)
      .Field("credentialRefs", b.credentialRefs)
      .Field("enabled", b.enabled);
  return d.Done();
}

std::vector<std::string> NormalizeStringSlice(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    std::string_view t = base::TrimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> ModelCallKeys(const ChatIndexedMessage& m) {
  std::vector<std::string> keys;
  std::set<std::string, std::less<>> seen;
  // The set only detects repeats; the vector keeps the first-seen order.
  auto add = [&](std::string key) {
    if (seen.insert(key).second) keys.push_back(std::move(key));
  };
  for (const auto& call : m.modelCalls) {
    std::string_view ref = base::TrimSpace(call.ref);
    if (!ref.empty()) {
      add(std::string(ref));
      // A call with a ref adds nothing else, even when its provider and model are filled in.
      continue;
    }
    std::string_view provider = base::TrimSpace(call.provider);
    std::string_view model = base::TrimSpace(call.model);
    if (!provider.empty() && !model.empty()) add(std::string(provider) + "/" + std::string(model));
  }
  // Also reached when calls exist but none gave a key, for example a provider without a model.
  if (keys.empty()) {
    std::string_view model = base::TrimSpace(m.model);
    if (!model.empty()) keys.emplace_back(model);
  }
  return keys;
}

int64_t MessageTokens(const ChatIndexedMessage& m) {
  if (m.tokensUsed > 0) return m.tokensUsed;
  // Counts come from files a user may edit: a sum past the range counts as the largest.
  int64_t sum = 0;
  // Signed addition overflows only when both operands have the same sign, so the sign of
  // inputTokens tells the direction: too large gives the maximum, too small gives 0.
  if (__builtin_add_overflow(m.inputTokens, m.outputTokens, &sum)) {
    sum = m.inputTokens > 0 ? std::numeric_limits<int64_t>::max() : 0;
  }
  // One negative count can outweigh the other: 10 and -30 count as 0, not -20.
  return sum > 0 ? sum : 0;
}

}  // namespace kelvanto::store
