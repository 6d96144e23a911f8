// Text of DOCX files: the body, headers, footers, footnotes and end notes.
#include <algorithm>
#include <vector>

#include <pugixml.hpp>

#include "base/text.h"
#include "attachments/extract.h"
#include "attachments/zip.h"

namespace kelvanto::attachments {

namespace {

// Elements whose end breaks the line: paragraph, table row and table, compared by local name
// without regard to case.
bool EndsLine(const pugi::xml_node& node) {
  std::string name = base::ToLower(LocalName(node));
  return name == "p" || name == "tr" || name == "tbl";
}

}  // namespace

// Visits the nodes in document order, joining pieces of text with one blank and breaking the line
// when a paragraph, row or table closes. Two runs "A" and "B" in one paragraph give "A B".
Result<std::string> extractDOCXXMLText(zip_t* zip, zip_uint64_t index) {
  pugi::xml_document doc;
  KV_TRY(LoadZipXml(zip, index, doc));

  std::string out;
  // True while the current line has text. When a cell's paragraph, its row and its table close one
  // after another, the first adds the line break and the others add nothing.
  bool wrote_since_break = false;
  // Iterative walk: deeply nested documents must not exhaust the stack.
  struct Frame {
    pugi::xml_node node;
    bool closing;
  };
  std::vector<Frame> stack;
  // Pushed last to first, so that the first child is popped first.
  for (pugi::xml_node c = doc.last_child(); c; c = c.previous_sibling()) stack.push_back({c, false});
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.closing) {
      if (EndsLine(f.node) && wrote_since_break) {
        out.push_back('\n');
        wrote_since_break = false;
      }
      continue;
    }
    switch (f.node.type()) {
      case pugi::node_pcdata:
      case pugi::node_cdata: {
        std::string_view text = base::TrimSpace(f.node.value());
        if (text.empty()) break;
        if (wrote_since_break) out.push_back(' ');
        out.append(text);
        wrote_since_break = true;
        break;
      }
      case pugi::node_element:
        // Lies beneath the children on the stack, so it is popped after the whole subtree has been
        // handled.
        stack.push_back({f.node, true});
        for (pugi::xml_node c = f.node.last_child(); c; c = c.previous_sibling()) stack.push_back({c, false});
        break;
      default:
        break;
    }
  }
  return std::string(base::TrimSpace(out));
}

Result<std::string> extractDOCXText(std::string_view data) {
  ZipArchive archive = KV_TRY(OpenZip(data));
  zip_t* zip = archive.get();

  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* entry = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (entry == nullptr) continue;
    std::string lower = base::ToLower(entry);
    // The body must match exactly; the other parts match by prefix, which takes in numbered ones
    // such as word/header1.xml.
    if (lower == "word/document.xml" || lower.starts_with("word/header") || lower.starts_with("word/footer") ||
        lower.starts_with("word/footnotes") || lower.starts_with("word/endnotes")) {
      // Keeps the archive's own spelling for the later lookup; the lower-case copy serves the
      // comparison alone.
      names.emplace_back(entry);
    }
  }
  // Byte order puts the body before end notes, footers, footnotes and headers.
  std::sort(names.begin(), names.end());

  std::vector<std::string> kept;
  for (const std::string& name : names) {
    std::optional<zip_uint64_t> index = findZipFile(zip, name);
    if (!index) continue;
    Result<std::string> text = extractDOCXXMLText(zip, *index);
    // A part that fails to parse is left out and the rest is still returned. An archive with no
    // matching parts therefore yields an empty string, not an error.
    if (!text) continue;
    std::string_view trimmed = base::TrimSpace(*text);
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  }
  return std::string(base::TrimSpace(base::Join(kept, "\n\n")));
}

}  // namespace kelvanto::attachments
