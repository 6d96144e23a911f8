#pragma once
// The walk that turns an OCR layout result (any JSON) into one text in reading order: titles and headings already as Markdown headings, pictures as image links,
// page headers and footers that carry metadata on "[OCR-METADATA-ONLY page-header] …" lines
// (read by the metadata hints, kept out of the body), and escaped text decoded.
// Pure functions of their input; any thread.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::ingest {

// Deeper results are refused: the walk recurses once per level.
inline constexpr int kMaxOCRResultDepth = 512;
// A service's own message is quoted up to this many bytes: it goes into the task, the log and
// every update the page gets.
inline constexpr size_t kOCRServiceMessageBytes = 200;
// The text one paper keeps. Far beyond any book; a result larger than this would make
// thousands of chunks and embedding calls and a paper the reader cannot open.
inline constexpr size_t kPaperTextMaxBytes = 8ull << 20;

// Cuts `text` to kPaperTextMaxBytes, at the last line break of its second half when there is
// one, else at a character boundary. True when it cut.
bool CutPaperText(std::string& text);
// The service's message trimmed and cut to kOCRServiceMessageBytes, as valid UTF-8.
std::string QuotedOCRServiceMessage(std::string_view message);

// The fragments of the whole result joined by blank lines. A body that is not JSON (an error
// page served with status 200, a cut body, nesting beyond kMaxOCRResultDepth), a result with
// a "code" other than 0, or JSON without any text is an error naming what came: it must not
// become a paper. Text is a string in a text field or block; numbers, objects without text
// and whole web pages are none.
Result<std::string> extractOCRResultText(std::string_view result);

// The texts of one value found under `key` (empty for the document itself), in order.
std::vector<std::string> collectOCRFragments(const base::Json& value, std::string_view key);
// A layout block with a "category" and a "text"/"markdown"/"content": its fragment (may be
// empty) and true; otherwise false.
std::pair<std::string, bool> formatOCRTypedBlock(const base::Json& object);
// Whether a page header or footer carries something the metadata may use: a DOI, dates,
// a copyright, the journal's citation or a short label.
bool ocrMetadataLineHasValue(std::string_view text);
// The value of the first wanted name present (keys compared ignoring case); nullptr when none.
const base::Json* firstOCRMapValue(const base::Json& object, std::initializer_list<std::string_view> names);
std::string formatOCRImageBlock(std::string_view text);
bool looksLikeOCRImagePath(std::string_view text);
// "ocr", "text", "result", "content", "markdown" (trimmed, any case).
bool isOCRContentHint(std::string_view key);
// Strings decoded, lists of them joined by line feeds, objects through their text fields;
// anything else has no text.
std::string stringifyOCRValue(const base::Json& value);

// Trimmed; a JSON string literal decoded; then the residual LaTeX escapes mended.
std::string normalizeOCRTextEscapes(std::string_view text);
// The decoded string and true when the trimmed text is exactly one JSON string literal.
std::pair<std::string, bool> decodeJSONStringLiteral(std::string_view text);
// "\\cmd" → "\cmd", "\\(" … "\\^" → "\(" … "\^", then "\n" → line feed and "\t" → tab,
// except where the backslash starts a known LaTeX command ("\nabla", "\theta", "\times", …)
// followed by a non-letter: turning those into control characters would corrupt formulas.
std::string normalizeResidualLatexEscapes(std::string_view text);

}  // namespace kelvanto::ingest
