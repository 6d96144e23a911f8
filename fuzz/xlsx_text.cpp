// The text of an attached XLSX workbook. The input describes one: sheets separated by '~',
// rows by line breaks, cells by '|'. The harness writes it as a real archive (shared, inline
// and number cells; relative and absolute relationship targets) and checks the reader's text
// against what it wrote: a header per sheet, cells a tab apart, empty rows left out, and the
// prompt limits of 6 sheets, 120 rows and 20 cells marked where they cut. The raw bytes are
// read as a workbook too, which must never crash.
#include <algorithm>

#include <fmt/format.h>

#include "attachments/extract.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "office_zip.h"

namespace kv_fuzz_xlsx_text {

namespace base = kelvanto::base;
namespace fuzz = kelvanto::fuzz;

namespace {

constexpr size_t kMaxSheets = 6, kMaxRows = 120, kMaxCells = 20;

bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() < 16 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What a cell reads as: blanks alone are no text to the XML reader.
std::string Read(const std::string& cell) { return cell.find_first_not_of(' ') == std::string::npos ? "" : cell; }

}  // namespace

KV_FUZZ_TARGET(xlsx_text) {
  const std::string_view raw = fuzz::AsText(data, size);
  if (auto text = kelvanto::attachments::extractXLSXText(raw)) KV_FUZZ_CHECK(base::TrimSpace(*text) == *text);

  const std::string s = base::ToValidUTF8(raw);
  const std::vector<std::string_view> sheet_specs = fuzz::SplitOn(s, '~');
  std::vector<std::pair<std::string, std::string>> entries;
  std::string shared;
  size_t shared_count = 0, cell_no = 0;
  std::string book_sheets, book_rels;
  std::vector<std::string> expected_sheets;
  for (size_t n = 1; n <= sheet_specs.size(); ++n) {
    const std::string name = fmt::format("S{}", n);
    book_sheets += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", name, n, n);
    // Relative and absolute targets name the same folder.
    book_rels += fmt::format(
        "<Relationship Id=\"rId{}\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "worksheet\" Target=\"{}worksheets/sheet{}.xml\"/>",
        n, n % 2 ? "" : "/xl/", n);

    std::string xml = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    const std::vector<std::string_view> rows = fuzz::SplitOn(sheet_specs[n - 1], '\n');
    std::string want = "工作表: " + name + "\n";
    size_t last_full_row = 0;  // 1-based; 0: none
    std::vector<std::vector<std::string>> cells_of(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      xml += "<row>";
      for (std::string_view spec : fuzz::SplitOn(rows[r], '|')) {
        std::string cell = fuzz::Blanked(spec);
        if (AllDigits(cell)) {
          xml += "<c><v>" + cell + "</v></c>";
        } else if (cell_no++ % 2) {
          xml += "<c t=\"inlineStr\"><is><t>" + fuzz::XmlEscaped(cell) + "</t></is></c>";
        } else {
          xml += fmt::format("<c t=\"s\"><v>{}</v></c>", shared_count++);
          shared += "<si><t>" + fuzz::XmlEscaped(cell) + "</t></si>";
        }
        cells_of[r].push_back(Read(cell));
      }
      xml += "</row>";
      for (const std::string& c : cells_of[r]) {
        if (!c.empty()) last_full_row = r + 1;
      }
    }
    xml += "</sheetData></worksheet>";
    entries.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", n), std::move(xml));

    for (size_t r = 0; r < rows.size(); ++r) {
      if (r == kMaxRows) {
        if (last_full_row > kMaxRows) want += "...(行已截断)\n";
        break;
      }
      const std::vector<std::string>& cells = cells_of[r];
      size_t count = 0;
      for (size_t c = 0; c < cells.size(); ++c) {
        if (!cells[c].empty()) count = c + 1;
      }
      if (count == 0) continue;
      std::vector<std::string> shown;
      for (size_t c = 0; c < std::min(count, kMaxCells); ++c) shown.emplace_back(base::TrimSpace(cells[c]));
      const std::string line(base::TrimSpace(base::Join(shown, "\t")));
      if (line.empty()) continue;
      want += line;
      if (count > kMaxCells) want += "\t...(列已截断)";
      want += "\n";
    }
    if (n <= kMaxSheets) expected_sheets.emplace_back(base::TrimSpace(want));
  }
  if (sheet_specs.size() > kMaxSheets) expected_sheets.emplace_back("...(工作表已截断)");
  const std::string expected(base::TrimSpace(base::Join(expected_sheets, "\n\n")));

  entries.emplace_back(
      "_rels/.rels",
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"xl/workbook.xml\"/></Relationships>");
  entries.emplace_back("xl/workbook.xml",
                       "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>" +
                           book_sheets + "</sheets></workbook>");
  entries.emplace_back(
      "xl/_rels/workbook.xml.rels",
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + book_rels +
          "<Relationship Id=\"rIdS\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
          "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>");
  entries.emplace_back("xl/sharedStrings.xml",
                       "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + shared + "</sst>");

  const std::string file = fuzz::StoredZip(entries);
  auto text = kelvanto::attachments::extractXLSXText(file);
  KV_FUZZ_CHECK(text.has_value());
  KV_FUZZ_CHECK(*text == expected);
  const auto chosen = kelvanto::attachments::extractStructuredFileText("book.xlsx", "", file);
  KV_FUZZ_CHECK(chosen.ok && chosen.text == expected);
  return 0;
}

}  // namespace kv_fuzz_xlsx_text
