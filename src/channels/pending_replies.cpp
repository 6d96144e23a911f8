#include "channels/pending_replies.h"

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"

namespace kelvanto::channels {

namespace fs = std::filesystem;

namespace {

// This process's notes start with it; a process id could be reused by the next start.
const std::string& InstancePrefix() {
  static const std::string prefix = base::RandomHex(8) + "-";
  return prefix;
}

}  // namespace

fs::path PendingReplies::Add(std::string_view webhook) const {
  if (dir_.empty() || webhook.empty()) return {};
  static std::atomic<uint64_t> seq{0};
  const fs::path note = dir_ / fmt::format("{}{}", InstancePrefix(), ++seq);
  Status st = base::MkdirAll(dir_, base::kDirMode);
  if (st) st = base::WriteFileAtomic(note, webhook, base::kFileMode);
  if (!st) {
    log::Warn().Err(st.error()).Msg("channel message not noted as waiting; a crash would leave it unanswered");
    return {};
  }
  return note;
}

void PendingReplies::Remove(const fs::path& note) const {
  if (note.empty()) return;
  std::error_code ec;
  fs::remove(note, ec);
}

fs::path PendingReplies::MarkPosting(const fs::path& note) const {
  if (note.empty()) return note;
  fs::path marked = note;
  marked += kPostingSuffix;
  std::error_code ec;
  fs::rename(note, marked, ec);
  if (ec) {
    log::Warn().Str("error", ec.message()).Msg("channel message not marked as being answered");
    return note;
  }
  return marked;
}

fs::path PendingReplies::Unmark(const fs::path& note) const {
  const std::string name = note.filename().string();
  if (note.empty() || !name.ends_with(kPostingSuffix)) return note;
  fs::path waiting = note.parent_path() / name.substr(0, name.size() - kPostingSuffix.size());
  std::error_code ec;
  fs::rename(note, waiting, ec);
  if (ec) {
    log::Warn().Str("error", ec.message()).Msg("unanswered channel message not noted as waiting again");
    return note;
  }
  return waiting;
}

std::vector<std::string> PendingReplies::TakeLeftOver() const {
  std::vector<std::string> out;
  if (dir_.empty()) return out;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(InstancePrefix())) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    auto text = base::ReadFile(it->path());
    std::error_code rm_ec;
    fs::remove(it->path(), rm_ec);
    if (!text || name.ends_with(kPostingSuffix)) continue;
    const std::string webhook(base::TrimSpace(*text));
    if (webhook.starts_with("http://") || webhook.starts_with("https://")) out.push_back(webhook);
  }
  return out;
}

}  // namespace kelvanto::channels
