#include "models/attachments.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/hash.h"

namespace kelvanto::models {
namespace {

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
  std::string out;
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out.push_back(static_cast<char>(0x80 | ((x >> 16) & 0x7f)));
  }
  return out;
}

TEST(FilePartPromptTextTest, NotesForMissingBadAndUnreadableData) {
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
  std::string text(20000, 'a');
  std::string got = FilePartPromptText(FilePart("big.log", "text/plain", B64(text)));
  EXPECT_EQ(got, "[附件]\n文件名: big.log\n媒体类型: text/plain\n内容:\n" + std::string(12000, 'a') +
                     "\n...(附件内容已截断)");
}

TEST(TruncatePromptContentTest, CutsAtTwelveThousandBytes) {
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
  for (const Case& c : cases) EXPECT_EQ(isLikelyTextFile(c.media_type, c.bytes), c.text) << c.media_type;
}

TEST(ExtractStructuredFileTextTest, ChoosesExtractorByExtensionOrMediaType) {
  const std::string pdf = Fixture("two_pages.pdf");
  const std::string xlsx = Fixture("two_sheets.xlsx");
  const std::string docx = Fixture("table.docx");
  struct Case {
    std::string name, media_type;
    const std::string* data;
    bool ok;
  } cases[] = {
      {"SCAN.PDF", "", &pdf, true},
      {"upload", "Application/PDF", &pdf, true},
      {"upload", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", &xlsx, true},
      {"upload", "application/vnd.ms-excel", &xlsx, true},
      {"upload", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", &docx, true},
      {"Report.DOCX ", "", &docx, true},
      {"a.pdf/c", "", &pdf, false},       // the dot is in a folder name: no extension
      {"a.pdf\\c", "", &pdf, false},
      {"book.xlsx", "", &docx, false},    // the XLSX reader fails on a document
      {"notes.txt", "text/plain", &pdf, false},
  };
  for (const Case& c : cases) {
    StructuredFileText got = extractStructuredFileText(c.name, c.media_type, *c.data);
    EXPECT_EQ(got.ok, c.ok) << c.name << " " << c.media_type;
    if (c.ok) {
      EXPECT_FALSE(got.text.empty()) << c.name;
    }
  }
}

TEST(ExtractTextTest, PdfPagesInOrder) {
  Result<std::string> text = extractPDFText(Fixture("two_pages.pdf"));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "Page one text\nPage two text");

  Result<std::string> empty = extractPDFText("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(extractPDFText(Garbage(100)));
  const std::string pdf = Fixture("two_pages.pdf");
  EXPECT_FALSE(extractPDFText(pdf.substr(0, pdf.size() / 3)));
}

TEST(ExtractTextTest, XlsxSheetsInWorkbookOrderWithSharedAndInlineStrings) {
  Result<std::string> text = extractXLSXText(Fixture("two_sheets.xlsx"));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            "工作表: Summary\n名称\t数量\n苹果\t12\nRich text\t\tTRUE\n\n"
            "工作表: Data\npadded\t3.5");
}

TEST(ExtractTextTest, XlsxLimitsOnSheetsRowsAndCells) {
  Result<std::string> text = extractXLSXText(Fixture("limits.xlsx"));
  ASSERT_TRUE(text) << text.error().text();
  std::string wide = "工作表: Wide\n1";
  for (int i = 2; i <= 20; ++i) wide += "\t" + std::to_string(i);
  wide += "\t...(列已截断)";
  std::string long_sheet = "工作表: Long";
  for (int r = 1; r <= 120; ++r) long_sheet += "\n" + std::to_string(r);
  long_sheet += "\n...(行已截断)";
  std::string want = wide + "\n\n" + long_sheet;
  for (int s = 3; s <= 6; ++s) want += "\n\n工作表: S" + std::to_string(s) + "\n" + std::to_string(s);
  want += "\n\n...(工作表已截断)";
  EXPECT_EQ(*text, want);
}

TEST(ExtractTextTest, DocxBodyParagraphsTableThenHeader) {
  Result<std::string> text = extractDOCXText(Fixture("table.docx"));
  ASSERT_TRUE(text) << text.error().text();
  // Runs of a paragraph are joined by one blank; every paragraph (also in a table cell) and
  // table row ends a line; the body comes before the header.
  EXPECT_EQ(*text, "First paragraph\nSecond paragraph & more\nA1\nB1\nA2\nB2\n\nHeader text");
}

TEST(ExtractTextTest, DamagedArchivesAreErrorsNotExceptions) {
  const std::string docx = Fixture("table.docx");
  const std::string xlsx = Fixture("two_sheets.xlsx");
  for (const std::string& data : {std::string(), Garbage(64), docx.substr(0, docx.size() / 2)}) {
    EXPECT_FALSE(extractDOCXText(data)) << data.size();
  }
  for (const std::string& data : {std::string(), Garbage(64), xlsx.substr(0, xlsx.size() / 2), docx}) {
    EXPECT_FALSE(extractXLSXText(data)) << data.size();
  }
}

TEST(FilePartPromptTextTest, StructuredFilesGiveContentForm) {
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
    ASSERT_FALSE(original.empty());
    uint32_t x = 7;
    for (int round = 0; round < 60; ++round) {
      std::string data = original;
      for (int flips = 0; flips < 1 + round % 8; ++flips) {
        x = x * 1664525u + 1013904223u;
        data[x % data.size()] = static_cast<char>(x >> 24);
      }
      if (round % 5 == 0) data.resize(x % data.size());
      std::string got = FilePartPromptText(FilePart(name, "", B64(data)));
      EXPECT_TRUE(got.starts_with("[附件]\n文件名: " + std::string(name) + "\n")) << name << " round " << round;
    }
  }
}

}  // namespace
}  // namespace kelvanto::models
