#include "chat/message_layout.h"

#include <fmt/format.h>

#include "base/json.h"
#include "chat/message_offsets.h"

namespace kelvanto::chat {

namespace {

constexpr std::string_view kOpen = "\n  {";
constexpr std::string_view kClose = "\n  }";
// A record's opening brace and its first field's line: nested values are indented deeper, so
// these bytes open a record even where the separator before them is damaged.
constexpr std::string_view kRecordStart = "{\n    \"";
// Between a record's closing brace and the next one's opening brace.
constexpr std::string_view kBetween = ",\n  ";

// One record of our layout, from its opening brace to its closing one.
bool DecodeOne(std::string_view record, std::vector<ChatMessageRecord>& out, size_t part_max) {
  std::string array;
  array.reserve(record.size() + 2);
  array += '[';
  array += record;
  array += ']';
  auto records = DecodeMessagesText(array, part_max);
  if (!records || records->size() != 1) return false;
  out.push_back(std::move(records->front()));
  return true;
}

// The start of a record whose every line after the opening one is indented deeper than a
// record's own: what a save cut inside the record leaves.
bool UnfinishedRecord(std::string_view rest) {
  for (size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n', nl + 1)) {
    std::string_view line = rest.substr(nl + 1, 4);
    if (line.find_first_not_of(' ') != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

void Damage::Add(size_t at) {
  if (places == 0 || at < first_at) first_at = at;
  ++places;
}

std::string Damage::Text(std::string_view file) const {
  return fmt::format("{}: {} damaged place{} (the first at byte {}), {} message{} readable", file, places,
                     places == 1 ? "" : "s", first_at, records, records == 1 ? "" : "s");
}

void SalvageRecords(std::string_view piece, size_t at, std::string_view last_gap,
                    std::vector<ChatMessageRecord>& out, Damage& damage, size_t part_max) {
  size_t open = 0;
  while (open < piece.size()) {
    // This record runs to the next record's opening brace.
    const size_t next = piece.find(kRecordStart, open + 1);
    const size_t end = next == std::string_view::npos ? piece.size() : next;
    const std::string_view region = piece.substr(open, end - open);
    const size_t close = region.find(kClose);
    const bool last = next == std::string_view::npos;
    if (close != std::string_view::npos && DecodeOne(region.substr(0, close + kClose.size()), out, part_max)) {
      ++damage.records;
      if (region.substr(close + kClose.size()) != (last ? last_gap : kBetween)) {
        damage.Add(at + open + close + kClose.size());
      }
    } else {
      damage.Add(at + open);
    }
    if (last) break;
    open = next;
  }
}

LastRecord ReadToEnd(std::string_view text, size_t at, bool after_separator, std::vector<ChatMessageRecord>& out,
                     Damage& damage, size_t part_max) {
  // The last record starts at the last opening brace: of a whole record's first line, or of
  // one a save cut short.
  size_t last = 0;
  if (size_t o = text.rfind(kOpen); o != std::string_view::npos) last = o + kOpen.size() - 1;
  if (size_t o = text.rfind(kRecordStart); o != std::string_view::npos && o > last) last = o;
  if (last > 0) {
    SalvageRecords(text.substr(0, last), at, kBetween, out, damage, part_max);
    after_separator = text.substr(0, last).ends_with(kOwnSeparator.substr(0, kRecordStartInSeparator));
  }
  return ReadLastRecord(text.substr(last), at + last, after_separator, out, damage, part_max);
}

LastRecord ReadLastRecord(std::string_view last, size_t at, bool after_separator, std::vector<ChatMessageRecord>& out,
                          Damage& damage, size_t part_max) {
  const size_t close = last.find(kClose);
  if (close == std::string_view::npos) {
    // A record that never closed: only the start of one appended after a whole separator.
    if (after_separator && last.starts_with('{') && UnfinishedRecord(last)) {
      return {LastRecord::kCut, at - kRecordStartInSeparator + kRecordEndInSeparator};
    }
    damage.Add(at);
    return {};
  }
  const size_t end = close + kClose.size();
  const std::string_view after = last.substr(end);
  // A record closes once; only what follows it may be short.
  static constexpr std::string_view kCutAfter[] = {"", "\n", ",", ",\n", ",\n ", ",\n  ", ",]"};
  const bool closed = after == "\n]";
  bool cut = false;
  for (std::string_view c : kCutAfter) cut = cut || after == c;
  if ((!closed && !cut) || !DecodeOne(last.substr(0, end), out, part_max)) {
    damage.Add(at);
    return {};
  }
  ++damage.records;
  if (closed) return {LastRecord::kClosed};
  return {LastRecord::kCut, at + end};
}

std::string RecordOpening(std::string_view id) {
  return std::string(kOpen) + "\n    \"id\": " + base::DumpJson(base::Json(std::string(id))) + ",\n";
}

size_t FindRecordById(std::string_view text, std::string_view id) {
  const size_t found = text.find(RecordOpening(id));
  return found == std::string_view::npos ? found : found + kOpen.size() - 1;
}

void AppendElided(std::string& out, std::string_view text, size_t part_max) {
  out.reserve(out.size() + std::min(text.size(), size_t{1} << 20));
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(at, end - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    std::optional<PartTextLine> part;
    if (line.size() > part_max) part = ReadPartTextLine(line);
    if (part) {
      out += ElidedLine(part->name, part->value, part->comma);
    } else {
      out += line;
    }
    if (nl != std::string_view::npos) out += '\n';
  }
}

}  // namespace kelvanto::chat
