// Choosing and running the PDF, DOCX and XLSX text extractors.
#include "attachments/extract.h"

#include <climits>
#include <exception>
#include <memory>
#include <mutex>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "base/log.h"
#include "base/text.h"

namespace kelvanto::attachments {

namespace {

// The extension from the last "." on, unless a path separator follows it.
std::string Extension(std::string_view name) {
  // The result keeps the dot: "Report.DOCX " gives ".docx". In "a.pdf/c" the dot at 1 lies before
  // the separator at 5, so the name has no extension.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return "";
  return base::ToLower(base::TrimSpace(name.substr(dot)));
}

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Poppler reports damaged files on stderr by default; route that into the debug log.
void QuietPopplerOnce() {
  // The error handler is global to the library, so it is set once per process; threads arriving
  // together wait until it is in place.
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function(
        [](const std::string& msg, void*) { log::Debug().Str("detail", msg).Msg("pdf reader message"); },
        nullptr);
  });
}

}  // namespace

// The tests run in order and either the extension or the media type suffices, so "x.xlsx" sent as
// application/pdf goes to the PDF reader. No matching type, an error value and an exception all
// come back as ok == false with empty text.
StructuredFileText extractStructuredFileText(std::string_view name, std::string_view media_type,
                                             std::string_view data) {
  std::string ext = Extension(name);
  std::string media = base::ToLower(base::TrimSpace(media_type));
  Result<std::string> text;
  try {
    if (ext == ".pdf" || Contains(media, "pdf")) {
      text = extractPDFText(data);
    } else if (ext == ".docx" || Contains(media, "wordprocessingml.document")) {
      text = extractDOCXText(data);
    } else if (ext == ".xlsx" || Contains(media, "spreadsheetml.sheet") || Contains(media, "excel")) {
      text = extractXLSXText(data);
    } else {
      return {};
    }
  } catch (const std::exception& e) {
    log::Debug().Str("detail", e.what()).Msg("attachment extractor failed");
    return {};
  } catch (...) {
    return {};
  }
  if (!text) return {};
  return {std::move(*text), true};
}

Result<std::string> extractPDFText(std::string_view data) {
  if (data.empty()) return std::string();
  // The loader takes its length as an int; a larger size would not survive the cast below.
  if (data.size() > static_cast<size_t>(INT_MAX)) return Err("pdf too large");
  // Must come before loading, which can already report damage.
  QuietPopplerOnce();
  // Poppler reads from the caller's bytes without copying them, so data must outlive doc.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!doc) return Err("open pdf: not a readable PDF document");
  if (doc->is_locked()) return Err("open pdf: document is encrypted");
  std::string out;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // One unreadable page fails the whole document instead of returning partial text. Pages are
    // indexed from 0 but reported from 1.
    if (!page) return Err("read pdf page {}", i + 1);
    poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    // Each page ends in line breaks and a form feed; one line break separates pages.
    std::string_view text = base::TrimSpace(std::string_view(utf8.data(), utf8.size()));
    if (text.empty()) continue;
    // Added before a page's text and not after it, so blank pages leave no empty lines.
    if (!out.empty()) out.push_back('\n');
    out.append(text);
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace kelvanto::attachments
