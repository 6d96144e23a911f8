// The text of an attached DOCX file. The input describes a document: parts separated by '~'
// (body, header, footer, footnotes, end notes), paragraphs by line breaks, runs by '|'. The
// harness writes it as a real archive and checks the reader's text against what it wrote: runs
// joined by one blank, a line per paragraph, parts in name order a blank line apart, other
// parts ignored. The raw bytes are read as an archive too, which must never crash.
#include <algorithm>

#include "attachments/extract.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "office_zip.h"

namespace kv_fuzz_docx_text {

namespace base = kelvanto::base;
namespace fuzz = kelvanto::fuzz;

namespace {

constexpr std::string_view kParts[] = {"word/document.xml", "word/header1.xml", "word/footer1.xml",
                                       "word/footnotes.xml", "word/endnotes.xml"};

// One part's XML and the text the reader should find in it.
std::pair<std::string, std::string> Part(std::string_view spec, size_t& run_no) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  std::string want;
  for (std::string_view para : fuzz::SplitOn(spec, '\n')) {
    xml += "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr>";
    std::string line;
    for (std::string_view run_spec : fuzz::SplitOn(para, '|')) {
      const std::string run = fuzz::Blanked(run_spec);
      // Some runs as CDATA, which the reader takes as text too.
      if (run_no++ % 3 == 2 && run.find("]]>") == std::string::npos) {
        xml += "<w:r><w:t><![CDATA[" + run + "]]></w:t></w:r>";
      } else {
        xml += "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" + fuzz::XmlEscaped(run) + "</w:t></w:r>";
      }
      const std::string_view t = base::TrimSpace(run);
      if (t.empty()) continue;
      if (!line.empty()) line += ' ';
      line += t;
    }
    xml += "</w:p>";
    if (!line.empty()) want += line + "\n";
  }
  xml += "</w:body></w:document>";
  return {std::move(xml), std::string(base::TrimSpace(want))};
}

}  // namespace

KV_FUZZ_TARGET(docx_text) {
  const std::string_view raw = fuzz::AsText(data, size);
  if (auto text = kelvanto::attachments::extractDOCXText(raw)) KV_FUZZ_CHECK(base::TrimSpace(*text) == *text);

  const std::string s = base::ToValidUTF8(raw);
  const std::vector<std::string_view> specs = fuzz::SplitOn(s, '~');
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::pair<std::string, std::string>> wanted;  // part name, its text
  size_t run_no = 0;
  for (size_t i = 0; i < specs.size() && i < std::size(kParts); ++i) {
    auto [xml, want] = Part(specs[i], run_no);
    entries.emplace_back(kParts[i], std::move(xml));
    wanted.emplace_back(kParts[i], std::move(want));
  }
  // Not a text part: its words must not show.
  entries.emplace_back("word/styles.xml", entries.front().second);
  entries.emplace_back("[Content_Types].xml", "<Types/>");

  std::sort(wanted.begin(), wanted.end());
  std::string expected;
  for (const auto& [name, text] : wanted) {
    if (text.empty()) continue;
    if (!expected.empty()) expected += "\n\n";
    expected += text;
  }
  const std::string file = fuzz::StoredZip(entries);
  auto text = kelvanto::attachments::extractDOCXText(file);
  KV_FUZZ_CHECK(text.has_value());
  KV_FUZZ_CHECK(*text == expected);
  // The same file chosen by its name.
  const auto chosen = kelvanto::attachments::extractStructuredFileText("notes.DOCX", "", file);
  KV_FUZZ_CHECK(chosen.ok && chosen.text == expected);
  return 0;
}

}  // namespace kv_fuzz_docx_text
