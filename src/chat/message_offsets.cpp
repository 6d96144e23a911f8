/*
 * Finds where each record of a messages file stands, and turns those places into the lines of the
 * offsets file and back. PlaceText cuts the text at its separators and hands each piece to
 * PlaceRecord, which notes long part texts as spans, hashes the bytes around them and decodes the
 * record with a length in place of each span. OffsetsLine writes a place and ParseOffsets reads it
 * back, so the two must change together. TiledEnd checks that places follow one another without a
 * gap. No state is kept between calls.
 */
#include "chat/message_offsets.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "base/json.h"
#include "chat/message_io.h"
#include "chat/message_layout.h"

namespace kelvanto::chat {

namespace {

// A part's fields stand eight spaces in: record at two, its "parts" list at four, the part
// at six. No other field of a record is named so at that depth.
constexpr std::string_view kTextLines[] = {"        \"base64\": \"", "        \"text\": \"", "        \"url\": \""};
// Same order as kTextLines and the letters of "btuBTU": PartSpan::name indexes all three, so
// reordering one alone would mix up the texts.
constexpr std::string_view kTextNames[] = {"base64", "text", "url"};
constexpr std::string_view kHeader = "kelvanto messages offsets 1 ";
// A record's own fields stand four spaces in; its parts' openings six.
constexpr std::string_view kField = "    \"";
// Compared with the whole line, so a list opened and closed on one line does not count.
constexpr std::string_view kPartsField = "    \"parts\": [";
constexpr std::string_view kPartOpen = "      {";

// Takes the text only when from_chars uses up all of it: "12x", an empty text and a number too
// large for T all fail.
template <typename T>
bool Number(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Splits off the text before the next space.
std::string_view Token(std::string_view& line) {
  // With no space left, the whole rest is the token and `line` becomes empty.
  const size_t sp = line.find(' ');
  std::string_view t = line.substr(0, sp);
  line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  return t;
}

// Reads one span as OffsetsLine writes it: "0.120.5000.T" is a "text" line of part 0, 120 bytes
// into the record and 5000 bytes long, with a comma after it.
bool ParseSpan(std::string_view s, PartSpan& span) {
  std::string_view fields[4];
  for (int i = 0; i < 4; ++i) {
    const size_t dot = s.find('.');
    // The first three fields must end at a dot and the fourth must not, so fewer or more than
    // three dots fail.
    if ((dot == std::string_view::npos) != (i == 3)) return false;
    fields[i] = s.substr(0, dot);
    if (dot != std::string_view::npos) s.remove_prefix(dot + 1);
  }
  if (!Number(fields[0], span.part) || !Number(fields[1], span.rel) || !Number(fields[2], span.len) ||
      fields[3].size() != 1) {
    return false;
  }
  static constexpr std::string_view kKinds = "btuBTU";
  const size_t kind = kKinds.find(fields[3][0]);
  if (kind == std::string_view::npos) return false;
  // Capitals mean a comma follows: "T" stands at 4, so the name is 4 % 3 = 1 and the comma is set.
  span.name = static_cast<uint8_t>(kind % 3);
  span.comma = kind >= 3;
  return true;
}

}  // namespace

std::filesystem::path OffsetsPath(const std::filesystem::path& messages) {
  std::filesystem::path side = messages;
  side += std::string(kOffsetsSuffix);
  return side;
}

std::optional<PartTextLine> ReadPartTextLine(std::string_view line) {
  for (uint8_t i = 0; i < 3; ++i) {
    const std::string_view prefix = kTextLines[i];
    if (!line.starts_with(prefix)) continue;
    const bool comma = line.ends_with("\",");
    if (!comma && !line.ends_with('"')) return std::nullopt;
    const size_t tail = comma ? 2 : 1;
    // A line that stops right after its opening quote also ends with a quote. Without this check
    // that one quote would count twice and the length below would wrap around.
    if (line.size() < prefix.size() + tail) return std::nullopt;
    std::string_view value = line.substr(prefix.size(), line.size() - prefix.size() - tail);
    // The value must end at an unescaped quote: an even run of backslashes before it.
    size_t slashes = 0;
    while (slashes < value.size() && value[value.size() - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 != 0) return std::nullopt;
    return PartTextLine{i, value.size(), comma};
  }
  return std::nullopt;
}

std::string ElidedLine(uint8_t name, size_t value, bool comma) {
  return fmt::format("        \"\\u0000{}\": {}{}", kTextNames[name % 3], value, comma ? "," : "");
}

std::string ElidedLine(const PartSpan& span) {
  const size_t tail = span.comma ? 2 : 1;
  // A "text" line of 5000 bytes with a comma holds 5000 - 17 - 2 = 4981 bytes of value. The span
  // must be at least as long as its prefix and tail; ParseOffsets checks this for the spans it
  // reads.
  return ElidedLine(span.name, span.len - kTextLines[span.name % 3].size() - tail, span.comma);
}

void PieceHash::Add(std::string_view bytes) {
  for (unsigned char c : bytes) {
    value ^= c;
    // Wraps at 64 bits, which is defined for unsigned numbers and part of FNV-1a.
    value *= 1099511628211ull;
  }
}

std::optional<RecordPlace> PlaceRecord(std::string_view rec, size_t at) {
  if (!rec.starts_with('{') || !rec.ends_with("\n  }")) return std::nullopt;
  RecordPlace place;
  place.at = at;
  place.size = rec.size();
  PieceHash hash;
  bool in_parts = false;
  int64_t part = -1;
  size_t hashed = 0;  // bytes before this were hashed or are a span
  for (size_t start = 0; start < rec.size();) {
    const void* nl = std::memchr(rec.data() + start, '\n', rec.size() - start);
    const size_t end = nl ? static_cast<const char*>(nl) - rec.data() : rec.size();
    const std::string_view line = rec.substr(start, end - start);
    if (line.starts_with(kField)) {
      // Every field at the record's own depth switches this on or off, so a long "text" line
      // equally deep under "steps" is not taken for a part's.
      in_parts = line == kPartsField;
    } else if (in_parts && line.starts_with(kPartOpen)) {
      ++part;
    }
    if (in_parts && part >= 0 && line.size() >= kSpanMin) {
      if (auto text = ReadPartTextLine(line)) {
        // Hashes what stands between the previous span and this line. The line breaks around a
        // span stay in the hash and its own bytes do not, so a record can be checked without
        // reading its long texts.
        hash.Add(rec.substr(hashed, start - hashed));
        place.spans.push_back({static_cast<uint32_t>(part), start, line.size(), text->name, text->comma});
        hashed = end;
      }
    }
    start = end + 1;
  }
  hash.Add(rec.substr(hashed));
  place.hash = hash.value;
  // The record must read: its id and time are the ones a reader will look for.
  std::string elided;
  // The copy keeps everything but the spans, each replaced by its elided line, so the decoder
  // meets a short number where the long text stood.
  size_t copied = 0;
  for (const PartSpan& s : place.spans) {
    elided.append(rec.substr(copied, s.rel - copied));
    elided += ElidedLine(s);
    copied = s.rel + s.len;
  }
  elided.append(rec.substr(copied));
  std::vector<ChatMessageRecord> one;
  if (!DecodeRecords(elided, 1, one, kSpanMin)) return std::nullopt;
  place.id = std::move(one[0].id);
  place.timestamp = one[0].timestamp;
  return place;
}

std::optional<std::vector<RecordPlace>> PlaceText(std::string_view text) {
  if (!text.starts_with(kOwnHead) || !text.ends_with(kOwnTail)) return std::nullopt;
  std::vector<RecordPlace> places;
  // One past the last record's closing brace: 6 - 4 = 2 bytes before the end, which leaves out
  // "\n]".
  const size_t last_end = text.size() - kOwnTail.size() + kRecordEndInSeparator;
  for (size_t at = kFirstRecord; at < last_end;) {
    const size_t sep = text.substr(0, last_end).find(kOwnSeparator, at);
    // A separator found at 104 ends this record at 108 and starts the next at 112; the four bytes
    // between them are ",\n  ".
    const size_t end = sep == std::string_view::npos ? last_end : sep + kRecordEndInSeparator;
    auto place = PlaceRecord(text.substr(at, end - at), at);
    // One record that does not read gives up the whole text, since places with a gap would not
    // tile the file.
    if (!place) return std::nullopt;
    places.push_back(std::move(*place));
    if (sep == std::string_view::npos) break;
    at = sep + kRecordStartInSeparator;
  }
  return places;
}

std::string OffsetsHeader(dev_t dev, ino_t ino) {
  return fmt::format("{}{} {}\n", kHeader, static_cast<uint64_t>(dev), static_cast<uint64_t>(ino));
}

std::string OffsetsLine(const RecordPlace& p) {
  std::string spans;
  for (const PartSpan& s : p.spans) {
    if (!spans.empty()) spans += ',';
    spans += fmt::format("{}.{}.{}.{}", s.part, s.rel, s.len, "btuBTU"[s.name % 3 + (s.comma ? 3 : 0)]);
  }
  if (spans.empty()) spans = "-";
  // The id goes last and as JSON: it may hold spaces, which separate the other fields, and JSON
  // escapes line breaks, so a record stays on one line.
  return fmt::format("{:016x} {} {} {} {} {}\n", p.hash, p.at, p.size, p.timestamp, spans,
                     base::DumpJson(base::Json(p.id)));
}

std::string EncodeOffsets(dev_t dev, ino_t ino, const std::vector<RecordPlace>& places) {
  std::string out = OffsetsHeader(dev, ino);
  for (const RecordPlace& p : places) out += OffsetsLine(p);
  return out;
}

std::optional<OffsetsFile> ParseOffsets(std::string_view text) {
  OffsetsFile f;
  const size_t nl = text.find('\n');
  // kHeader holds no line break, so the first one found lies after it and the length below cannot
  // go under zero.
  if (nl == std::string_view::npos || !text.starts_with(kHeader)) return std::nullopt;
  std::string_view head = text.substr(kHeader.size(), nl - kHeader.size());
  uint64_t dev = 0, ino = 0;
  if (!Number(Token(head), dev) || !Number(head, ino)) return std::nullopt;
  f.dev = static_cast<dev_t>(dev);
  f.ino = static_cast<ino_t>(ino);
  size_t at = nl + 1;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;  // cut short: not taken
    std::string_view line = text.substr(at, end - at);
    RecordPlace p;
    uint64_t hash = 0;
    const std::string_view hash_text = Token(line);
    auto [hend, hec] = std::from_chars(hash_text.data(), hash_text.data() + hash_text.size(), hash, 16);
    // OffsetsLine pads the hash to 16 digits, so a shorter one is refused even when it reads as a
    // number.
    if (hec != std::errc() || hend != hash_text.data() + hash_text.size() || hash_text.size() != 16) return std::nullopt;
    p.hash = hash;
    if (!Number(Token(line), p.at) || !Number(Token(line), p.size) || !Number(Token(line), p.timestamp)) {
      return std::nullopt;
    }
    const std::string_view spans = Token(line);
    if (spans != "-") {
      for (std::string_view rest = spans; !rest.empty();) {
        const size_t comma = rest.find(',');
        PartSpan s;
        if (!ParseSpan(rest.substr(0, comma), s)) return std::nullopt;
        // Spans stand inside the record, in order, apart from each other.
        const size_t from = p.spans.empty() ? 0 : p.spans.back().rel + p.spans.back().len;
        // A span must start past `from`, as at least a line break stands before it. The length
        // check keeps ElidedLine's subtraction from going under zero whichever tail the span has.
        if (s.rel <= from || s.len < kTextLines[s.name].size() + 2 || s.rel + s.len >= p.size) return std::nullopt;
        p.spans.push_back(s);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    // Five fields were taken off the front; what remains is the id, with any spaces it holds.
    auto id = base::ParseJson(line);
    if (!id || !id->is_string()) return std::nullopt;
    p.id = id->get<std::string>();
    f.lines.push_back(at);
    f.places.push_back(std::move(p));
    at = end + 1;
    // Moves only past lines that were taken, so a last line cut short lies beyond `whole`.
    f.whole = at;
  }
  if (f.whole == 0) f.whole = nl + 1;
  return f;
}

// A first record at 4 with 100 bytes ends at 104, so the next must start at 108, after ",\n  ".
// Only the places are compared with each other; holding the result against the file's size is left
// to the caller.
std::optional<size_t> TiledEnd(const std::vector<RecordPlace>& places) {
  if (places.empty()) return std::nullopt;
  size_t next = kFirstRecord;
  for (const RecordPlace& p : places) {
    if (p.at != next || p.size < 2) return std::nullopt;
    next = p.end() + (kRecordStartInSeparator - kRecordEndInSeparator);
  }
  return places.back().end();
}

}  // namespace kelvanto::chat
