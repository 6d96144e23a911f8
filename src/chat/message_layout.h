#pragma once
// The layout this application writes "messages.json" in (EncodeMessagesFile), and what it lets
// a reader recognise without parsing the whole file: where each record starts and ends, a save
// cut short at the file's end, and damage anywhere else.
//
// In that layout every record opens with "{" and closes with "}" on lines of their own,
// indented two spaces; strings hold no raw line breaks and nested values are indented deeper,
// so "\n  {" and "\n  }" stand nowhere else. Damage in one record therefore never hides the
// records beside it.
//
// Threads: plain functions over the bytes given.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message_record.h"

namespace kelvanto::chat {

inline constexpr std::string_view kOwnHead = "[\n  {";
inline constexpr std::string_view kOwnTail = "\n  }\n]";
// Between two records: the end of one and the start of the next.
inline constexpr std::string_view kOwnSeparator = "\n  },\n  {";
// From a separator's start: the end of the record before it, and the start of the next.
inline constexpr size_t kRecordEndInSeparator = 4;
inline constexpr size_t kRecordStartInSeparator = 8;
// Where the first record of a file in our layout starts.
inline constexpr size_t kFirstRecord = kOwnHead.size() - 1;

// Places in a file that hold no readable record of our layout.
struct Damage {
  size_t places = 0;
  size_t first_at = 0;  // the file offset of the first
  size_t records = 0;   // records read beside them

  void Add(size_t at);
  explicit operator bool() const { return places > 0; }
  // "<file>: 2 damaged places (the first at byte 1234), 298 messages readable"
  std::string Text(std::string_view file) const;
};

// Decodes the records of `piece`, bytes of our layout at file offset `at` that start with a
// record's opening brace: each record on its own, so one that does not read is counted in
// `damage` and the others still read. The bytes after the piece's last record must be
// `last_gap` ("" when the piece ends at a record).
// `part_max` as in DecodeMessagesText.
void SalvageRecords(std::string_view piece, size_t at, std::string_view last_gap,
                    std::vector<ChatMessageRecord>& out, Damage& damage, size_t part_max = kWholeParts);

// How a file's last record ends.
struct LastRecord {
  enum Kind {
    kClosed,   // whole, and the array closes after it
    kCut,      // a save cut short: the file is whole again when cut at `cut` and closed
    kDamaged,  // anything else
  } kind = kDamaged;
  size_t cut = 0;  // file offset, for kCut
};

// Reads the file's last record, `last` (its bytes from the record's opening brace to the end
// of the file, at file offset `at`), into `out`. A save appends ",\n  <record>\n]" over the
// closing "\n]", so a save cut short leaves exactly one of: the record before it followed by
// the start of a separator (",", ",\n", ",\n ", ",\n  ", or ",]" when one byte landed), a
// whole record with the array left open, or after a whole separator the start of a record
// whose every line is indented deeper than a record's own (`after_separator`: the bytes
// before `at` are a whole separator). Only these are kCut; anything else is damage.
LastRecord ReadLastRecord(std::string_view last, size_t at, bool after_separator, std::vector<ChatMessageRecord>& out,
                          Damage& damage, size_t part_max = kWholeParts);
// The records of `text` (file offset `at`, from a record's opening brace to the end of the
// file): every record but the last as SalvageRecords, the last as ReadLastRecord.
// `after_separator`: a whole separator stands before `text`.
LastRecord ReadToEnd(std::string_view text, size_t at, bool after_separator, std::vector<ChatMessageRecord>& out,
                     Damage& damage, size_t part_max = kWholeParts);

// Appends records of our layout to `out` with each text of a part ("base64", "text", "url")
// on a line longer than `part_max` given as its length under the key "\u0000<name>", so a
// page's parser never reads a photo it leaves out (DecodeMessagesText counts these).
void AppendElided(std::string& out, std::string_view text, size_t part_max);

// The offset of the first record whose id is `id` in a text of our layout (its opening
// brace), found by the bytes the writer gives its id line; npos when none.
size_t FindRecordById(std::string_view text, std::string_view id);
// The bytes that open a record with this id in our layout.
std::string RecordOpening(std::string_view id);

}  // namespace kelvanto::chat
