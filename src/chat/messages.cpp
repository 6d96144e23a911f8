#include "chat/messages.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "base/ids.h"
#include "base/ignore.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/layout.h"

namespace kelvanto::chat {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMessagesFile = "messages.json";

// Mirrors the history of the file into the chat store when the storage mode asks for it:
// the whole history, or after an append only the new message when the index is in step.
void MirrorMessages(ChatCore& core, std::string_view bot, std::string_view session_id, const fs::path& file,
                    bool appended = false) {
  if (!store::MirrorsWrites(core.mirror().Mode())) return;
  // The file is the record; a failed read leaves the mirror as it was until the next write.
  auto sync = [&](const std::vector<ChatMessageRecord>& all) {
    if (appended) {
      core.mirror().SyncAppendedMessage(bot, session_id, all);
    } else {
      core.mirror().SyncMessages(bot, session_id, all);
    }
  };
  base::IgnoreError(core.messageStore().Read(file, sync), "chat store message mirror skipped: history file unreadable");
}

// The first bytes of a text, no more than `n`, ending on a character boundary.
std::string_view Utf8Prefix(std::string_view text, size_t n) {
  if (n >= text.size()) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Cuts the record's texts, longest first, until it encodes in `cap` bytes or no text is left
// to cut. A cut text keeps its start and ends with the mark.
void ShortenRecord(ChatMessageRecord& r, size_t cap) {
  for (int round = 0; round < 64; ++round) {
    const size_t size = EncodeMessageElement(r).size();
    if (size <= cap) return;
    std::vector<std::string*> texts = {&r.content, &r.reasoningContent};
    for (ChatMessageStep& step : r.steps) {
      texts.push_back(&step.content);
      texts.push_back(&step.toolParams);
    }
    std::string* longest = *std::max_element(texts.begin(), texts.end(),
                                              [](const std::string* a, const std::string* b) { return a->size() < b->size(); });
    if (longest->size() <= kShortenedMark.size()) return;
    const size_t excess = size - cap + kShortenedMark.size();
    const size_t keep = longest->size() > excess ? longest->size() - excess : 0;
    std::string cut(Utf8Prefix(*longest, keep));
    cut += kShortenedMark;
    *longest = std::move(cut);
  }
}

// The bytes of a text written as a JSON string, quotes included, at most: every control
// character counted as a \u escape.
size_t JsonStringBytes(std::string_view s) {
  size_t n = 2;
  for (unsigned char c : s) n += c == '"' || c == '\\' ? 2 : c < 0x20 ? 6 : 1;
  return n;
}

// The size of a part as it stands in a reply, at most. Its long texts (a photo's base64) are
// counted, not encoded.
size_t PartBytes(const models::MessagePart& p) {
  models::MessagePart rest;
  rest.Type = p.Type;
  rest.MediaType = p.MediaType;
  rest.Name = p.Name;
  rest.SourcePath = p.SourcePath;
  rest.Action = p.Action;
  rest.Payload = p.Payload;
  rest.Meta = p.Meta;
  rest.Items = p.Items;
  size_t n = base::DumpJson(Json(rest)).size();
  for (auto [key, value] : {std::pair<std::string_view, std::string_view>{"text", p.Text}, {"url", p.URL}, {"base64", p.Base64}}) {
    if (!value.empty()) n += key.size() + 4 + JsonStringBytes(value);  // ,"key":
  }
  return n;
}

// What stands in the page for a part left out of it: what names the part, and the mark.
models::MessagePart LeftOutPart(const models::MessagePart& p, size_t bytes) {
  models::MessagePart out;
  out.Type = p.Type;
  out.MediaType = p.MediaType;
  out.Name = p.Name;
  out.SourcePath = p.SourcePath;
  out.Action = p.Action;
  Json meta = Json::object();
  meta[std::string(kLeftOutKey)] = bytes;
  out.Meta = std::move(meta);
  return out;
}

// Cuts the texts of the largest messages until the page's encoded `sizes` (one a message,
// kept up to date) add up to `budget` at most, or nothing is left to cut.
void ShortenTexts(std::vector<ChatMessageRecord>& page, std::vector<size_t>& sizes, size_t budget) {
  size_t total = 0;
  for (size_t size : sizes) total += size;
  if (total <= budget) return;
  // The largest per-message size that lets the page fit: messages under it stay whole, the
  // larger ones are cut to it.
  std::vector<size_t> sorted = sizes;
  std::sort(sorted.begin(), sorted.end());
  size_t cap = 0;
  size_t below = 0;  // bytes of the messages smaller than sorted[i]
  for (size_t i = 0; i < sorted.size(); ++i) {
    const size_t left = sorted.size() - i;
    const size_t room = budget > below ? budget - below : 0;
    if (sorted[i] * left > room) {
      cap = room / left;
      break;
    }
    below += sorted[i];
  }
  for (size_t i = 0; i < page.size(); ++i) {
    if (sizes[i] <= cap) continue;
    ShortenRecord(page[i], cap);
    sizes[i] = EncodeMessageElement(page[i]).size();
  }
}

int64_t PageLimit(int64_t limit) {
  if (limit <= 0) return kDefaultPageSize;
  return std::min(limit, kMaxPageSize);
}

}  // namespace

void FitPageToBudget(std::vector<ChatMessageRecord>& page, size_t budget, const PartLoader& load) {
  if (page.empty()) return;
  // Every part leaves the page first: a photo is measured once, and what the page holds
  // besides is measured without it. A part the read left out is measured by its mark.
  struct Held {
    size_t message;
    size_t part;
    size_t bytes;
    models::MessagePart whole;
    bool marked = false;  // `whole` is the mark: the part comes back through `load`
  };
  std::vector<Held> held;
  for (size_t i = 0; i < page.size(); ++i) {
    for (size_t j = 0; j < page[i].parts.size(); ++j) {
      models::MessagePart& p = page[i].parts[j];
      const Json* mark = load && p.Meta->is_object() ? base::FindMember(*p.Meta, kLeftOutKey) : nullptr;
      if (mark && mark->is_number_unsigned()) {
        held.push_back({i, j, mark->get<size_t>(), p, true});
        continue;
      }
      const size_t bytes = PartBytes(p);
      held.push_back({i, j, bytes, std::move(p)});
      p = LeftOutPart(held.back().whole, bytes);
    }
  }
  std::vector<size_t> sizes;
  sizes.reserve(page.size());
  for (const ChatMessageRecord& r : page) sizes.push_back(EncodeMessageElement(r).size());
  ShortenTexts(page, sizes, budget);
  size_t used = 0;
  for (size_t size : sizes) used += size;
  size_t room = budget > used ? budget - used : 0;
  // The parts come back while there is room: the smallest first, so that many small ones are
  // not pushed out by one photo, and among equals the newest, which the user sees first.
  std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
    return a.bytes != b.bytes ? a.bytes < b.bytes : a.message > b.message;
  });
  // The indentation of the stored form around a part's fields, on top of its compact size.
  constexpr size_t kIndentSlack = 128;
  for (Held& h : held) {
    models::MessagePart& p = page[h.message].parts[h.part];
    const size_t grows = h.bytes + kIndentSlack - std::min(h.bytes, PartBytes(p));
    if (grows > room) continue;
    if (h.marked) {
      // Read only now that it fits; a part that cannot be read stays out with its mark.
      auto whole = load(page[h.message], h.part);
      if (!whole) continue;
      h.whole = std::move(*whole);
    }
    room -= grows;
    p = std::move(h.whole);
  }
}

Result<ChatMessageRecord> Messages::SaveChatMessage(std::string_view bot_id, std::string_view session_id,
                                                    ChatMessageRecord record) {
  if (bot_id.empty() || session_id.empty()) return Err("bot_id and session_id are required");
  std::string bot = KV_TRY(CheckSessionIDs(bot_id, session_id));
  std::string user = KV_TRY(core_.User());
  fs::path dir = BotSessionDirForUser(user, bot, session_id);
  struct stat st;
  if (::stat((dir / kSessionConfigFile).c_str(), &st) != 0) return Err("session not found: {}", session_id);
  if (record.id.empty()) record.id = base::NewUUID();
  if (record.timestamp == 0) record.timestamp = base::UnixMilli(core_.Now());
  record.user_id = user;
  record.bot_id = std::string(bot_id);

  std::lock_guard lock(sessions_.SessionLock(bot, session_id));
  if (auto saved = core_.messageStore().Append(dir / kMessagesFile, record); !saved) {
    return Wrap(saved.error(), "write messages.json");
  }
  MirrorMessages(core_, bot, session_id, dir / kMessagesFile, /*appended=*/true);
  // The session's change time follows its messages; a failure here does not undo the save.
  if (auto text = ReadSessionFile(dir)) {
    if (auto cfg = DecodeSessionConfig(*text)) {
      cfg->updated_at = core_.NowText();
      if (auto wrote = core_.SaveSession(dir, *cfg); !wrote) {
        log::Warn().Str("sessionID", session_id).Err(wrote.error()).Msg("failed to touch session after message save");
      }
    }
  }
  return record;
}

Status Messages::read(std::string_view bot_id, std::string_view session_id,
                      const std::function<Status(MessageStore&, const fs::path&)>& fn) {
  std::string bot = KV_TRY(CheckSessionIDs(bot_id, session_id));
  if (bot_id.empty() || session_id.empty()) return Ok();
  auto user = core_.User();
  if (!user) return Ok();
  std::lock_guard lock(sessions_.SessionLock(bot, session_id));
  // A history that holds messages is never shown as empty: what could not be read is said.
  return fn(core_.messageStore(), BotSessionDirForUser(*user, bot, session_id) / kMessagesFile);
}

Result<std::vector<ChatMessageRecord>> Messages::LoadChatMessages(std::string_view bot_id,
                                                                  std::string_view session_id) {
  std::vector<ChatMessageRecord> out;
  KV_TRY(read(bot_id, session_id, [&](MessageStore& store, const fs::path& file) {
    return store.Read(file, [&](const std::vector<ChatMessageRecord>& all) { out = all; });
  }));
  return out;
}

Result<ChatMessagePage> Messages::LoadReadableChatMessages(std::string_view bot_id, std::string_view session_id) {
  ChatMessagePage page;
  Damage damage;
  KV_TRY(read(bot_id, session_id, [&](MessageStore& store, const fs::path& file) {
    return store.Read(file, [&](const std::vector<ChatMessageRecord>& all) { page.messages = all; }, &damage);
  }));
  if (damage) page.damaged = damage.Text(kMessagesFile);
  return page;
}

Result<std::vector<ChatMessageRecord>> Messages::LoadRecentChatMessages(std::string_view bot_id,
                                                                        std::string_view session_id, int64_t limit,
                                                                        size_t part_max) {
  const size_t n = static_cast<size_t>(PageLimit(limit));
  std::vector<ChatMessageRecord> out;
  // A page that meets damage fails: LoadChatMessagesBefore gives what reads with a note.
  KV_TRY(read(bot_id, session_id, [&](MessageStore& store, const fs::path& file) {
    return store.ReadRecent(file, n, [&](const std::vector<ChatMessageRecord>& page) { out = page; }, nullptr, part_max);
  }));
  return out;
}

Result<ChatMessagePage> Messages::LoadChatMessagesBefore(std::string_view bot_id, std::string_view session_id,
                                                         int64_t before_timestamp, std::string_view before_id,
                                                         int64_t limit, size_t part_max) {
  const size_t n = static_cast<size_t>(PageLimit(limit));
  ChatMessagePage page;
  Damage damage;
  KV_TRY(read(bot_id, session_id, [&](MessageStore& store, const fs::path& file) -> Status {
    KV_TRY(store.ReadBefore(
        file, before_timestamp, before_id, n,
        [&](const std::vector<ChatMessageRecord>& records, bool has_more) {
          page.messages = records;
          page.hasMore = has_more;
        },
        &damage, part_max));
    if (damage) page.damaged = damage.Text(kMessagesFile);
    return Ok();
  }));
  if (!page.messages.empty()) page.cursor = MessageCursor(page.messages.front());
  return page;
}

Result<models::MessagePart> Messages::LoadChatMessagePart(std::string_view bot_id, std::string_view session_id,
                                                         std::string_view message_id, int64_t timestamp,
                                                         int64_t index) {
  std::optional<models::MessagePart> part;
  bool found = false;
  KV_TRY(read(bot_id, session_id, [&](MessageStore& store, const fs::path& file) -> Status {
    auto read = store.ReadPart(file, message_id, timestamp, index);
    if (!read) return is(read.error(), ErrorKind::kNotExist) ? Ok() : Status(std::unexpected(read.error()));
    found = true;
    part = std::move(*read);
    return Ok();
  }));
  if (!found) return Err("message {} not found", message_id);
  if (!part) return Err("message {} has no part {}", message_id, index);
  return std::move(*part);
}

Status Messages::DeleteChatMessagesFrom(std::string_view bot_id, std::string_view session_id,
                                        std::string_view message_id) {
  if (bot_id.empty() || session_id.empty() || message_id.empty()) {
    return Err("bot_id, session_id, and message_id are required");
  }
  std::string bot = KV_TRY(CheckSessionIDs(bot_id, session_id));
  KV_TRY(turns_.StopChat(bot_id, session_id));
  turns_.WaitForStreamEnd(bot_id, session_id, kStreamStopWait);
  std::string user = KV_TRY(core_.User());
  std::lock_guard lock(sessions_.SessionLock(bot, session_id));
  fs::path file = BotSessionDirForUser(user, bot, session_id) / kMessagesFile;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return Wrap(base::ErrnoError("open", file, errno), "read messages");
  if (!KV_TRY(core_.messageStore().CutFrom(file, message_id))) return Err("message {} not found", message_id);
  MirrorMessages(core_, bot, session_id, file);
  core_.ResetAgentSession("bot-" + std::string(bot_id) + "-" + std::string(session_id));
  sessions_.EmitSessionsRefresh(bot_id, session_id);
  return Ok();
}

}  // namespace kelvanto::chat
