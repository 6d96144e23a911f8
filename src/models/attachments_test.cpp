/*
 * Checks the attachment blocks word for word, from base64 input to finished prompt text, and the
 * text check and length cut on their own. Inputs are built in memory or read from fixture files,
 * then encoded as a message part would carry them. A last test damages real documents with a
 * repeatable pseudo-random sequence and asks only that a block still comes back.
 */
#include "models/attachments.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/hash.h"

namespace kelvanto::models {
namespace {

// A file that can't be read is recorded as a test failure but doesn't stop the test; the caller
// goes on with an empty string.
std::string Fixture(const std::string& name) {
  Result<std::string> data = base::ReadFile(std::string(KV_FIXTURES_DIR) + "/attachments/" + name);
  if (!data) ADD_FAILURE() << data.error().text();
  return data ? *data : std::string();
}

MessagePart FilePart(std::string name, std::string media_type, std::string base64) {
  MessagePart p;
  p.Type = "file_base64";
  p.Name = std::move(name);
  p.MediaType = std::move(media_type);
  p.Base64 = std::move(base64);
  return p;
}

std::string B64(std::string_view bytes) { return base::Base64Encode(bytes); }

// Bytes that are neither valid UTF-8 nor any known file format.
std::string Garbage(size_t n) {
  // The seed is fixed and the unsigned arithmetic wraps, so each run gets the same bytes.
  std::string out;
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Setting the top bit keeps each byte in 0x80 to 0xff, so no ASCII appears, and a UTF-8 check
    // fails at the first byte that cannot start or continue a character.
    out.push_back(static_cast<char>(0x80 | ((x >> 16) & 0x7f)));
  }
  return out;
}

TEST(FilePartPromptTextTest, NotesForMissingBadAndUnreadableData) {
  // The sizes expected below follow from this length: 300 bytes alone, and 309 behind the nine
  // bytes of "%PDF-1.7\n".
  const std::string binary = Garbage(300);
  struct Case {
    std::string label;
    MessagePart part;
    std::string want;
  } cases[] = {
      {"no data", FilePart(" report.pdf ", "application/pdf", "  "),
       "[附件]\n文件名: report.pdf\n媒体类型: application/pdf\n说明: 附件内容为空。"},
      {"no name, no type", FilePart("", " ", ""),
       "[附件]\n文件名: 未命名附件\n媒体类型: application/octet-stream\n说明: 附件内容为空。"},
      {"not base64", FilePart("a.txt", "text/plain", "%%% not base64 %%%"),
       "[附件]\n文件名: a.txt\n媒体类型: text/plain\n说明: 附件内容解析失败，仅保留元信息。"},
      {"blank text file", FilePart("a.txt", "text/plain", B64(" \n\t ")),
       "[附件]\n文件名: a.txt\n媒体类型: text/plain\n说明: 文本附件内容为空。"},
      {"unpadded base64, no type, UTF-8", FilePart("notes", "", "aGk"),
       "[附件]\n文件名: notes\n媒体类型: application/octet-stream\n内容:\nhi"},
      {"no type, not UTF-8", FilePart("notes", "", B64("\xff\xfe\x01")),
       "[附件]\n文件名: notes\n媒体类型: application/octet-stream\n大小: 3 bytes\n"
       "说明: 二进制附件未内联为文本，请根据文件名和类型处理。"},
      {"damaged pdf", FilePart("scan.pdf", "application/pdf", B64("%PDF-1.7\n" + binary)),
       "[附件]\n文件名: scan.pdf\n媒体类型: application/pdf\n大小: 309 bytes\n"
       "说明: 二进制附件未内联为文本，请根据文件名和类型处理。"},
      {"random bytes as xlsx", FilePart("book.xlsx", "", B64(binary)),
       "[附件]\n文件名: book.xlsx\n媒体类型: application/octet-stream\n大小: 300 bytes\n"
       "说明: 二进制附件未内联为文本，请根据文件名和类型处理。"},
      {"random bytes as docx", FilePart("letter.docx", "", B64(binary)),
       "[附件]\n文件名: letter.docx\n媒体类型: application/octet-stream\n大小: 300 bytes\n"
       "说明: 二进制附件未内联为文本，请根据文件名和类型处理。"},
      // The extractor fails, but the bytes are text: they are shown as they are.
      {"text named docx", FilePart("letter.docx", "", B64(" plain words ")),
       "[附件]\n文件名: letter.docx\n媒体类型: application/octet-stream\n内容:\nplain words"},
  };
  for (const Case& c : cases) EXPECT_EQ(FilePartPromptText(c.part), c.want) << c.label;
}

TEST(FilePartPromptTextTest, LongTextIsCutWithMarker) {
  // 8000 bytes over the limit and free of whitespace, so trimming can't change the count and the
  // first 12000 survive.
  std::string text(20000, 'a');
  std::string got = FilePartPromptText(FilePart("big.log", "text/plain", B64(text)));
  EXPECT_EQ(got, "[附件]\n文件名: big.log\n媒体类型: text/plain\n内容:\n" + std::string(12000, 'a') +
                     "\n...(附件内容已截断)");
}

TEST(TruncatePromptContentTest, CutsAtTwelveThousandBytes) {
  // The limit is inclusive: 12000 bytes pass untouched, while 12001 lose one byte and gain the
  // marker.
  EXPECT_EQ(truncatePromptContent(std::string(12000, 'x')), std::string(12000, 'x'));
  EXPECT_EQ(truncatePromptContent(std::string(12001, 'x')), std::string(12000, 'x') + "\n...(附件内容已截断)");
  // A character across the cut is left out whole rather than split into invalid bytes.
  EXPECT_EQ(truncatePromptContent(std::string(11999, 'x') + "中文"), std::string(11999, 'x') + "\n...(附件内容已截断)");
  EXPECT_EQ(truncatePromptContent(""), "");
}

TEST(IsLikelyTextFileTest, MediaTypeFirstThenUTF8) {
  struct Case {
    std::string media_type, bytes;
    bool text;
  } cases[] = {
      {" Text/Markdown ", "\xff", true},
      {"application/json; charset=utf-8", "\xff", true},
      {"application/x-yaml", "\xff", true},
      {"application/x-sh+shell", "\xff", true},
      {"application/octet-stream", "héllo", true},
      {"image/png", "\x89PNG\r\n", false},
      {"", "", true},
  };
  // "\xff" is never valid UTF-8, so the rows that pair it with true can pass only through the
  // media type. The octet-stream and blank-type rows reach the byte check instead.
  for (const Case& c : cases) EXPECT_EQ(isLikelyTextFile(c.media_type, c.bytes), c.text) << c.media_type;
}

TEST(FilePartPromptTextTest, StructuredFilesGiveContentForm) {
  // The media type is left blank, so the document must be recognised without its help; the block
  // then shows the default type.
  std::string got = FilePartPromptText(FilePart("table.docx", "", B64(Fixture("table.docx"))));
  EXPECT_EQ(got,
            "[附件]\n文件名: table.docx\n媒体类型: application/octet-stream\n内容:\n"
            "First paragraph\nSecond paragraph & more\nA1\nB1\nA2\nB2\n\nHeader text");
  std::string pdf = FilePartPromptText(FilePart("two.pdf", "application/pdf", B64(Fixture("two_pages.pdf"))));
  EXPECT_EQ(pdf, "[附件]\n文件名: two.pdf\n媒体类型: application/pdf\n内容:\nPage one text\nPage two text");
}

// Damaged files of every supported kind still give a note or text, never a crash or throw.
TEST(FilePartPromptTextTest, MutatedFilesAlwaysGiveAnAttachmentBlock) {
  for (const char* name : {"two_pages.pdf", "two_sheets.xlsx", "table.docx", "limits.xlsx"}) {
    const std::string original = Fixture(name);
    // Stops here if the fixture is missing, because the modulo by data.size() below would
    // otherwise divide by zero.
    ASSERT_FALSE(original.empty());
    // Restarted for each file, so a failing round can be repeated whatever files come before it.
    uint32_t x = 7;
    for (int round = 0; round < 60; ++round) {
      std::string data = original;
      // One to eight bytes are overwritten per round: round 0 changes one, round 7 eight, and
      // round 8 starts again at one.
      for (int flips = 0; flips < 1 + round % 8; ++flips) {
        x = x * 1664525u + 1013904223u;
        // The whole number picks the position and its top byte the new value, which may happen to
        // equal the old one.
        data[x % data.size()] = static_cast<char>(x >> 24);
      }
      // Every fifth round also shortens the file, possibly to nothing; the empty-attachment note
      // satisfies the check too.
      if (round % 5 == 0) data.resize(x % data.size());
      std::string got = FilePartPromptText(FilePart(name, "", B64(data)));
      // Only the head of the block is compared, since a damaged file may end up as extracted text,
      // inlined text or a note.
      EXPECT_TRUE(got.starts_with("[附件]\n文件名: " + std::string(name) + "\n")) << name << " round " << round;
    }
  }
}

}  // namespace
}  // namespace kelvanto::models
