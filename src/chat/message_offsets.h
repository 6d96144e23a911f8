#pragma once
// Where each record of a "messages.json" in our layout stands, kept beside it in
// "messages.json.offsets": a page, a left-out photo and "delete from here" go straight to the
// bytes they need instead of reading the conversation before them.
//
// The offsets file holds a header line naming the messages file it describes (device and
// inode), then one line per record, oldest first: where the record starts and how long it is,
// its id and time, a hash of its bytes outside its long part texts, and where those texts
// stand. Saves append lines; a rewrite writes it anew. It is only ever a guide: a reader
// checks that its records tile the file exactly (the first at the first record, each after
// the one before, the last closing the array at the file's end) and that every record it
// reads still hashes as recorded; anything else sends the reader back to the file itself.
// The previous version of the application ignores the file.
//
// Threads: plain functions over the bytes given.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::chat {

// The file beside "messages.json" that holds its records' places.
inline constexpr std::string_view kOffsetsSuffix = ".offsets";
// "<messages file>.offsets".
std::filesystem::path OffsetsPath(const std::filesystem::path& messages);
// A part text line at least this long is noted as a span, to be read only when wanted.
inline constexpr size_t kSpanMin = 4096;

// A line inside a record holding one long text of a part ("base64", "text" or "url").
struct PartSpan {
  uint32_t part = 0;  // the part's index in the record's "parts"
  size_t rel = 0;     // the line's first byte, from the record's opening brace
  size_t len = 0;     // the line's bytes, without its line break
  uint8_t name = 0;   // index into the part text names: base64, text, url
  bool comma = false;
};

// Where one record stands in its file, and what it is.
struct RecordPlace {
  std::string id;
  int64_t timestamp = 0;
  size_t at = 0;    // its opening brace
  size_t size = 0;  // to its closing brace, inclusive
  uint64_t hash = 0;  // of its bytes outside its spans
  std::vector<PartSpan> spans;  // in the order they stand

  size_t end() const { return at + size; }
};

// The part text a line holds, when the line is one (the layout of AppendElided): its name's
// index, the bytes of its value and whether a comma follows it.
struct PartTextLine {
  uint8_t name = 0;
  size_t value = 0;
  bool comma = false;
};
std::optional<PartTextLine> ReadPartTextLine(std::string_view line);
// The line that stands for a part text left unread: its length under "\u0000<name>".
std::string ElidedLine(uint8_t name, size_t value, bool comma);
// The elided line for a span.
std::string ElidedLine(const PartSpan& span);

// Hashes bytes in pieces (FNV-1a, 64 bits): the same bytes give the same value however cut.
struct PieceHash {
  uint64_t value = 1469598103934665603ull;
  void Add(std::string_view bytes);
};

// The place of the record `rec` (its bytes from its opening brace to its closing one) at file
// offset `at`; none when it does not read as one record of our layout.
std::optional<RecordPlace> PlaceRecord(std::string_view rec, size_t at);
// The places of every record of `text`, a whole file in our layout; none when it is not, or
// when a record does not read.
std::optional<std::vector<RecordPlace>> PlaceText(std::string_view text);

struct OffsetsFile {
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<RecordPlace> places;
  std::vector<size_t> lines;  // where each place's line starts in the offsets file
  size_t whole = 0;           // bytes up to the end of the last whole line
};
std::string OffsetsHeader(dev_t dev, ino_t ino);
std::string OffsetsLine(const RecordPlace& place);
std::string EncodeOffsets(dev_t dev, ino_t ino, const std::vector<RecordPlace>& places);
// The offsets file's text; none when its header or a whole line does not read. A last line
// without its line break (a save of it cut short) is not taken.
std::optional<OffsetsFile> ParseOffsets(std::string_view text);
// Where the array's last record ends when `places` tile a file from its first record on, each
// after the one before; none when they do not. The file then ends 2 bytes later ("\n]"), or
// goes on with a separator and more records.
std::optional<size_t> TiledEnd(const std::vector<RecordPlace>& places);

}  // namespace kelvanto::chat
