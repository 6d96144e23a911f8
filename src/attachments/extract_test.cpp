/*
 * Runs the PDF, DOCX and XLSX extractors on fixture files and compares their text exactly,
 * including separators and cut marks. The dispatcher is tested apart from them, on which extractor
 * a name or media type selects and whether it succeeds. Damaged input is made by truncating
 * fixtures or generating bytes, and must come back as an error value.
 */
#include "attachments/extract.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"

namespace kelvanto::attachments {
namespace {

// ADD_FAILURE records the problem without returning, as a fatal assertion cannot be used in a
// function that returns a value. The test then goes on with an empty string.
std::string Fixture(const std::string& name) {
  Result<std::string> data = base::ReadFile(std::string(KV_FIXTURES_DIR) + "/attachments/" + name);
  if (!data) ADD_FAILURE() << data.error().text();
  return data ? *data : std::string();
}

// The fixed seed gives the same bytes on each run. The top bit is set in every byte, so the ASCII
// signature of a PDF or ZIP can never occur.
std::string Garbage(size_t n) {
  std::string out;
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 22, because the low bits of this kind of generator repeat after a short
    // period.
    out.push_back(static_cast<char>(0x80 | ((x >> 16) & 0x7f)));
  }
  return out;
}

// The bytes don't influence the choice: PDF data named notes.txt is turned down, and DOCX data
// named book.xlsx still goes to the XLSX reader.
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

  // Empty input is a success with empty text, unlike the unreadable bytes below.
  Result<std::string> empty = extractPDFText("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(extractPDFText(Garbage(100)));
  const std::string pdf = Fixture("two_pages.pdf");
  // A PDF's cross-reference data is located from the end of the file, which this first third
  // lacks.
  EXPECT_FALSE(extractPDFText(pdf.substr(0, pdf.size() / 3)));
}

TEST(ExtractTextTest, XlsxSheetsInWorkbookOrderWithSharedAndInlineStrings) {
  Result<std::string> text = extractXLSXText(Fixture("two_sheets.xlsx"));
  ASSERT_TRUE(text) << text.error().text();
  // The two tabs before TRUE stand around an empty second cell, which keeps the value in its
  // column.
  EXPECT_EQ(*text,
            "工作表: Summary\n名称\t数量\n苹果\t12\nRich text\t\tTRUE\n\n"
            "工作表: Data\npadded\t3.5");
}

TEST(ExtractTextTest, XlsxLimitsOnSheetsRowsAndCells) {
  Result<std::string> text = extractXLSXText(Fixture("limits.xlsx"));
  ASSERT_TRUE(text) << text.error().text();
  // Rebuilds the expected text from the limits: 20 cells, 120 rows, 6 sheets. The column mark
  // continues its row, the row mark takes a line of its own, and the sheet mark forms a separate
  // block.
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
  // Half an archive lacks the ZIP central directory, which stands at the end of the file.
  for (const std::string& data : {std::string(), Garbage(64), docx.substr(0, docx.size() / 2)}) {
    EXPECT_FALSE(extractDOCXText(data)) << data.size();
  }
  // The intact DOCX is a valid ZIP without a workbook, so it must fail here. The reverse case is
  // missing above because the DOCX reader returns empty text for an archive without Word parts.
  for (const std::string& data : {std::string(), Garbage(64), xlsx.substr(0, xlsx.size() / 2), docx}) {
    EXPECT_FALSE(extractXLSXText(data)) << data.size();
  }
}

}  // namespace
}  // namespace kelvanto::attachments
