#include "channels/pending_replies.h"

#include <algorithm>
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

bool IsReplyAddress(std::string_view webhook) {
  return webhook.starts_with("http://") || webhook.starts_with("https://");
}

}  // namespace

// A random prefix per object: a process id, or a connection's start count, could be reused.
PendingReplies::PendingReplies(fs::path dir) : dir_(std::move(dir)), prefix_(base::RandomHex(8) + "-") {}

Result<fs::path> PendingReplies::Add(std::string_view webhook) const {
  if (dir_.empty() || webhook.empty()) return fs::path();
  static std::atomic<uint64_t> seq{0};
  // Zero-padded: the names of one object sort in the order the messages came.
  const fs::path note = dir_ / fmt::format("{}{:012}", prefix_, ++seq);
  KV_TRY(base::MkdirAll(dir_, base::kDirMode));
  KV_TRY(base::WriteFileAtomic(note, webhook, base::kFileMode));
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

void PendingReplies::KeepAnswer(const fs::path& note, std::string_view webhook, std::string_view answer) const {
  if (note.empty()) return;
  const std::string name = note.filename().string();
  const fs::path waiting = name.ends_with(kPostingSuffix)
                               ? note.parent_path() / name.substr(0, name.size() - kPostingSuffix.size())
                               : note;
  // The waiting note with the answer is in place before the marked one goes: a crash in
  // between leaves a marked note, which is dropped, beside the one that is answered.
  if (auto st = base::WriteFileAtomic(waiting, fmt::format("{}\n{}", webhook, answer), base::kFileMode); !st) {
    log::Warn().Err(st.error()).Msg("channel answer not kept for the next start; the sender gets the failure answer");
    Unmark(note);
    return;
  }
  if (waiting != note) Remove(note);
}

std::vector<PendingReplies::Left> PendingReplies::LeftOver() const {
  std::vector<Left> out;
  if (dir_.empty()) return out;
  std::vector<fs::path> notes;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix_)) continue;
    // Only regular files are read: anything else could block the start (a pipe).
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    // A write a crash cut off: its note was never in place (or still is, beside it).
    if (name.find(".tmp-") != std::string::npos) {
      Remove(it->path());
      continue;
    }
    notes.push_back(it->path());
  }
  std::sort(notes.begin(), notes.end());
  for (const fs::path& note : notes) {
    const std::string name = note.filename().string();
    if (name.ends_with(kPostingSuffix)) {
      Remove(note);  // the sender may have its answer
      continue;
    }
    auto text = base::ReadFile(note);
    if (!text) continue;
    const size_t eol = text->find('\n');
    Left left{note, std::string(base::TrimSpace(std::string_view(*text).substr(0, eol))), {}};
    if (eol != std::string::npos) left.answer = text->substr(eol + 1);
    if (!IsReplyAddress(left.webhook)) {
      Remove(note);
      continue;
    }
    out.push_back(std::move(left));
  }
  return out;
}

}  // namespace kelvanto::channels
