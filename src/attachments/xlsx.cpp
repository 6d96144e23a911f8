// Text of XLSX workbooks: sheets in workbook order, rows as tab-separated cells, within the
// prompt limits (6 sheets, 120 rows per sheet, 20 cells per row).
#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/text.h"
#include "attachments/extract.h"
#include "attachments/zip.h"

namespace kelvanto::attachments {

namespace {

constexpr size_t kMaxSheets = 6;
// The reader is asked for one row more than this, which is how a longer sheet is noticed.
constexpr size_t kMaxRows = 120;
constexpr size_t kMaxCells = 20;

struct SheetRef {
  std::string name;
  std::string path;  // entry name inside the archive
};

// One row as read: its first cells and how many cells it has up to its last non-empty one.
struct Row {
  // Indexed by column minus one, with blanks for skipped columns; holds at most kMaxCells.
  std::vector<std::string> cells;
  // May exceed cells.size(): a last value in column 30 gives 20 cells and a count of 30, which
  // brings the cut mark. 0 means the row has no text.
  size_t cell_count = 0;
};

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

// Resolves a relationship target against the folder of the part that names it.
std::string ResolveTarget(std::string_view base_dir, std::string_view target) {
  // With base "xl", "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml". A target starting
  // with "/" ignores the base. The result has no leading slash, as in ZIP entry names.
  std::vector<std::string> parts;
  if (!target.starts_with('/')) parts = base::Split(base_dir, "/");
  for (const std::string& p : base::Split(target, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // A ".." at the archive's root is dropped, so the path cannot climb above it.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::erase(parts, std::string());
  return base::Join(parts, "/");
}

// Matches whatever prefix the file uses: "r:id" is found as "id", while "sheetId" is not. No match
// gives "".
std::string AttrByLocalName(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    size_t colon = name.rfind(':');
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local) return a.value();
  }
  return "";
}

// Returns a null node when nothing matches. pugixml lets a null node be searched or read as empty,
// so calls can be chained without checks.
pugi::xml_node ChildByLocalName(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) return c;
  }
  return {};
}

// Concatenated text of a string item: its <t> and the <t> of its rich-text runs, leaving
// out phonetic runs.
std::string RichText(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c);
    if (name == "t") {
      out += c.text().get();
    } else if (name == "r") {
      if (pugi::xml_node t = ChildByLocalName(c, "t")) out += t.text().get();
    }
  }
  return out;
}

// "AB12" -> column 28 (1-based); 0 when the reference has no letters.
size_t ColumnOf(std::string_view ref) {
  // Letters are digits from 1 to 26 in base 26: for "AB12", A gives 1, B gives 1 * 26 + 2 = 28,
  // and the digit ends the loop.
  size_t col = 0;
  for (char ch : ref) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch < 'A' || ch > 'Z') break;
    col = col * 26 + static_cast<size_t>(ch - 'A' + 1);
    // Stops long letter runs before they overflow; the caller treats 0 as "no reference" and takes
    // the next column.
    if (col > 1'000'000) return 0;
  }
  return col;
}

// Keeps the archive open together with the sheet list and shared strings, which Open loads up
// front. ReadRows then parses one sheet per call and drops its XML tree on return, so sheets are
// not held in memory together.
class Workbook {
 public:
  static Result<Workbook> Open(std::string_view data) {
    Workbook book;
    book.archive_ = KV_TRY(OpenZip(data));
    KV_TRY(book.LoadWorkbook());
    return book;
  }

  const std::vector<SheetRef>& Sheets() const { return sheets_; }

  // The rows of one sheet, dense from row 1, at most `max_rows` of them.
  Result<std::vector<Row>> ReadRows(const SheetRef& sheet, size_t max_rows) const {
    std::optional<zip_uint64_t> index = findZipFile(archive_.get(), sheet.path);
    if (!index) return Err("sheet {} not found", sheet.name);
    pugi::xml_document doc;
    KV_TRY(LoadZipXml(archive_.get(), *index, doc));
    // A part without these elements gives a null node, hence no rows rather than an error.
    pugi::xml_node data = ChildByLocalName(ChildByLocalName(doc, "worksheet"), "sheetData");

    std::vector<Row> rows;
    size_t row_no = 0;
    bool more = false;
    for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
      if (r.type() != pugi::node_element || LocalName(r) != "row") continue;
      size_t given = static_cast<size_t>(r.attribute("r").as_ullong(0));
      // Row numbers strictly increase, so no row overwrites an earlier one. A missing or backward
      // number means the next row: 3, none, 2 become 3, 4, 5.
      row_no = given > row_no ? given : row_no + 1;
      Row row = ReadRow(r);
      // Rows without text advance the number but are not stored, so blank formatted rows past the
      // limit don't count as cut content.
      if (row.cell_count == 0) continue;
      // Checked before the resize below, because the number comes from the file and could
      // otherwise demand a huge vector.
      if (row_no > max_rows) {
        // Leads to padding up to max_rows. With a limit of 121 and values in rows 1 and 500, the
        // caller gets 121 rows and so reaches its cut mark.
        more = true;
        break;
      }
      // Fills gaps with empty rows: values in rows 1 and 4 give four rows, the middle two with
      // cell_count 0.
      if (rows.size() < row_no) rows.resize(row_no);
      rows[row_no - 1] = std::move(row);
    }
    // Content past the limit still shows that the sheet was cut.
    if (more) rows.resize(max_rows);
    return rows;
  }

 private:
  Status LoadWorkbook() {
    zip_t* zip = archive_.get();
    // Stays in force when the package relationships are absent, broken or name no main part.
    std::string workbook_path = "xl/workbook.xml";
    if (auto rels = LoadRels("_rels/.rels", ""); !rels.empty()) {
      for (const auto& [type, target] : rels) {
        // Compares the ending because the namespace before it differs between the transitional and
        // strict forms of the format.
        if (type.ends_with("/officeDocument")) workbook_path = target;
      }
    }
    std::optional<zip_uint64_t> index = findZipFile(zip, workbook_path);
    if (!index) return Err("open xlsx: no workbook part");
    pugi::xml_document doc;
    KV_TRY(LoadZipXml(zip, *index, doc));

    std::string dir = Dir(workbook_path);
    // For "xl/workbook.xml" this is "xl/_rels/workbook.xml.rels". Without a slash, rfind gives
    // npos, and npos + 1 wraps to 0, so the whole name is used.
    std::string rels_path = (dir.empty() ? "" : dir + "/") + "_rels/" +
                            workbook_path.substr(workbook_path.rfind('/') + 1) + ".rels";
    std::map<std::string, std::string> targets_by_id;
    std::string shared_path;
    // A missing relationship part is tolerated through the default names below; one that is
    // present but unreadable fails the workbook.
    if (auto rel_index = findZipFile(zip, rels_path)) {
      pugi::xml_document rels;
      KV_TRY(LoadZipXml(zip, *rel_index, rels));
      for (pugi::xml_node r : ChildByLocalName(rels, "Relationships").children()) {
        if (LocalName(r) != "Relationship") continue;
        std::string target = ResolveTarget(dir, r.attribute("Target").value());
        targets_by_id[r.attribute("Id").value()] = target;
        if (std::string_view(r.attribute("Type").value()).ends_with("/sharedStrings")) shared_path = target;
      }
    }
    if (shared_path.empty()) shared_path = (dir.empty() ? "" : dir + "/") + "sharedStrings.xml";
    KV_TRY(LoadSharedStrings(shared_path));

    pugi::xml_node root = ChildByLocalName(doc, "workbook");
    // A DOCX package also declares an officeDocument part, so it can get this far; its root
    // element gives it away.
    if (!root) return Err("open xlsx: {} is not a workbook", workbook_path);
    pugi::xml_node sheets = ChildByLocalName(root, "sheets");
    size_t n = 0;
    for (pugi::xml_node s : sheets.children()) {
      if (s.type() != pugi::node_element || LocalName(s) != "sheet") continue;
      // Counts sheets in workbook order for the fallback name: with folder "xl", a third sheet
      // with an unknown id becomes "xl/worksheets/sheet3.xml".
      ++n;
      std::string id = AttrByLocalName(s, "id");
      auto it = targets_by_id.find(id);
      std::string path = it != targets_by_id.end() ? it->second
                                                   : fmt::format("{}/worksheets/sheet{}.xml", dir, n);
      sheets_.push_back({s.attribute("name").value(), std::move(path)});
    }
    return Ok();
  }

  // (type, resolved target) of each relationship in a .rels part; empty when absent or broken.
  std::vector<std::pair<std::string, std::string>> LoadRels(const std::string& path, const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    auto index = findZipFile(archive_.get(), path);
    if (!index) return out;
    pugi::xml_document doc;
    if (!LoadZipXml(archive_.get(), *index, doc)) return out;
    for (pugi::xml_node r : ChildByLocalName(doc, "Relationships").children()) {
      if (LocalName(r) != "Relationship") continue;
      out.emplace_back(r.attribute("Type").value(), ResolveTarget(dir, r.attribute("Target").value()));
    }
    return out;
  }

  Status LoadSharedStrings(const std::string& path) {
    auto index = findZipFile(archive_.get(), path);
    if (!index) return Ok();  // a workbook without text cells has none
    pugi::xml_document doc;
    KV_TRY(LoadZipXml(archive_.get(), *index, doc));
    for (pugi::xml_node si : ChildByLocalName(doc, "sst").children()) {
      // Cells refer to these strings by position, so empty ones are stored too; leaving one out
      // would shift those after it.
      if (si.type() == pugi::node_element && LocalName(si) == "si") shared_.push_back(RichText(si));
    }
    return Ok();
  }

  // The type attribute says where the text is: inside the cell, in the shared strings, or in the
  // value itself. Number formats are not applied, so a date appears as its stored number.
  std::string CellText(const pugi::xml_node& c) const {
    std::string_view type = c.attribute("t").value();
    if (type == "inlineStr") return RichText(ChildByLocalName(c, "is"));
    std::string value = ChildByLocalName(c, "v").text().get();
    if (type == "s") {
      char* end = nullptr;
      unsigned long long i = std::strtoull(value.c_str(), &end, 10);
      // Text that is not wholly a number, or an index past the list, makes the cell blank. "-1"
      // wraps to the largest value and fails the range check.
      if (value.empty() || *end != '\0' || i >= shared_.size()) return "";
      return shared_[i];
    }
    if (type == "b") return value == "1" ? "TRUE" : "FALSE";
    return value;
  }

  Row ReadRow(const pugi::xml_node& r) const {
    Row row;
    size_t col = 0;
    for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || LocalName(c) != "c") continue;
      size_t given = ColumnOf(c.attribute("r").value());
      // Same rule as for rows: a missing or backward reference means the next column.
      col = given > col ? given : col + 1;
      std::string text = CellText(c);
      // An empty cell moves the column but not cell_count, so trailing formatted blanks bring no
      // cut mark.
      if (text.empty()) continue;
      row.cell_count = col;
      // Columns past the limit are counted but not stored, so a far reference cannot enlarge the
      // vector.
      if (col <= kMaxCells) {
        if (row.cells.size() < col) row.cells.resize(col);
        row.cells[col - 1] = std::move(text);
      }
    }
    // Matters when the last value lies past the limit: values in columns 1 and 25 leave one stored
    // cell, padded here to 20.
    if (row.cells.size() < std::min(row.cell_count, kMaxCells)) row.cells.resize(std::min(row.cell_count, kMaxCells));
    return row;
  }

  ZipArchive archive_;
  std::vector<SheetRef> sheets_;
  std::vector<std::string> shared_;
};

}  // namespace

Result<std::string> extractXLSXText(std::string_view data) {
  Workbook book = KV_TRY(Workbook::Open(data));

  std::vector<std::string> sheet_texts;
  const std::vector<SheetRef>& sheets = book.Sheets();
  for (size_t s = 0; s < sheets.size(); ++s) {
    // Reached only if a seventh sheet exists. Skipped sheets use up places too, as s counts
    // positions in the workbook.
    if (s == kMaxSheets) {
      sheet_texts.emplace_back("...(工作表已截断)");
      break;
    }
    Result<std::vector<Row>> rows = book.ReadRows(sheets[s], kMaxRows + 1);
    if (!rows) continue;  // an unreadable sheet is skipped
    // The heading is written first, so a readable sheet without rows still appears by name.
    std::string text = "工作表: " + sheets[s].name + "\n";
    for (size_t r = 0; r < rows->size(); ++r) {
      // Index 120 exists only when ReadRows found content past row 120.
      if (r == kMaxRows) {
        text += "...(行已截断)\n";
        break;
      }
      const Row& row = (*rows)[r];
      if (row.cell_count == 0) continue;
      std::vector<std::string> cells;
      for (const std::string& c : row.cells) cells.emplace_back(base::TrimSpace(c));
      std::string line(base::TrimSpace(base::Join(cells, "\t")));
      // A cell holding just blanks counts as text in ReadRow, so a row can still turn out empty
      // after trimming.
      if (line.empty()) continue;
      text += line;
      // Appended after the trim and judged by cell_count, since cells never holds more than the
      // limit.
      if (row.cell_count > kMaxCells) text += "\t...(列已截断)";
      text += "\n";
    }
    std::string_view trimmed = base::TrimSpace(text);
    if (!trimmed.empty()) sheet_texts.emplace_back(trimmed);
  }
  return std::string(base::TrimSpace(base::Join(sheet_texts, "\n\n")));
}

}  // namespace kelvanto::attachments
