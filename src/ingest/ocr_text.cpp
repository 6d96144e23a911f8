/*
 * Turns the JSON reply of the OCR service into Markdown-like text. extractOCRResultText parses the
 * body, refuses a reply that reports an error, and lets Collect and CollectObject walk lists and
 * objects in turn, gathering text fragments that are joined by blank lines. Layout blocks with a
 * category go through formatOCRTypedBlock, which adds heading marks, image links or a metadata
 * marker; strings pass through normalizeOCRTextEscapes, which undoes doubled escapes without
 * harming LaTeX commands. Field names are matched without regard to case by firstOCRMapValue. The
 * recursion is bounded by kMaxOCRResultDepth, and no state is kept between calls apart from
 * compiled patterns.
 */
#include "ingest/ocr_text.h"

#include <algorithm>
#include <iterator>

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "ingest/internal.h"

namespace kelvanto::ingest {
namespace {

using base::Json;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }


// Only texts are text: a number, a boolean or an object without a text field where text
// belongs is what a failing service says instead (a status, an error code), not a page.
std::vector<std::string> Collect(const Json& value, std::string_view key, int depth);

// Tries four readings and stops at the first that gives text: a typed block, a direct text field,
// a known container, and last all members. So {"text":"a","blocks":[…]} yields "a" alone, which
// keeps a page from appearing once as a whole and again block by block.
std::vector<std::string> CollectObject(const Json& obj, int depth) {
  if (auto [text, typed] = formatOCRTypedBlock(obj); typed) {
    // A recognised block without usable text ends the search. Going on would find its "text" field
    // again just below, and a page footer "7" that formatOCRTypedBlock had dropped would come
    // back.
    if (text.empty()) return {};
    return {std::move(text)};
  }
  // The names are asked for one at a time, so a blank "markdown" does not hide a filled "text".
  for (std::string_view name : {"markdown", "text", "content"}) {
    if (const Json* v = firstOCRMapValue(obj, {name})) {
      std::string s = Trimmed(stringifyOCRValue(*v));
      if (!s.empty()) return {std::move(s)};
    }
  }
  // A list or object walked below and found empty is not walked again among all the members:
  // walking it twice at every level made a reply of nested empty "data" objects cost 2^depth.
  // (Its key only counts as a content hint for the scalars of a list, so that is kept too.)
  std::vector<std::pair<const Json*, bool>> walked;
  auto empty_walk = [&](const Json* v, std::string_view key) {
    if (v->is_object() || v->is_array()) walked.emplace_back(v, isOCRContentHint(key));
  };
  // "results" holds the pages; a text there is a message. "ocr" and "result" may hold text.
  for (std::string_view name : {"ocr", "result", "results", "data", "pages", "page", "blocks", "block", "lines",
                                "line", "paragraphs", "paragraph", "children"}) {
    // The first container that gives text wins, in the order of this list: with both "pages" and
    // "blocks" filled, "pages" is used. The name goes along as key, so a bare string under
    // "result" is text while one under "data" is not.
    if (const Json* v = firstOCRMapValue(obj, {name})) {
      auto frags = Collect(*v, name, depth + 1);
      if (!frags.empty()) return frags;
      empty_walk(v, name);
    }
  }
  std::vector<std::pair<std::string_view, const Json*>> members;
  for (auto it = obj.begin(); it != obj.end(); ++it) members.emplace_back(it.key(), &it.value());
  // Sorting by key fixes the order of the fragments, whatever order the object lists its members
  // in.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (const auto& [k, v] : members) {
    // Compared by address and hint, not by name: with both "Data" and "data" present,
    // firstOCRMapValue returns one of them, and the other is still walked here.
    const std::pair<const Json*, bool> walk{v, isOCRContentHint(k)};
    if (std::find(walked.begin(), walked.end(), walk) != walked.end()) continue;
    auto frags = Collect(*v, k, depth + 1);
    out.insert(out.end(), std::make_move_iterator(frags.begin()), std::make_move_iterator(frags.end()));
  }
  return out;
}

// The key decides whether a bare string counts as text, and a list hands its own key down to its
// elements: {"result":["a",7,"b"]} gives "a" and "b", while the same list under "data" gives
// nothing. An object ignores the key and goes by its own fields.
std::vector<std::string> Collect(const Json& value, std::string_view key, int depth) {
  // The parser already refuses deeper documents; this guards values built in memory.
  if (depth > kMaxOCRResultDepth) return {};
  if (value.is_array()) {
    std::vector<std::string> out;
    for (const Json& e : value) {
      auto frags = Collect(e, key, depth + 1);
      out.insert(out.end(), std::make_move_iterator(frags.begin()), std::make_move_iterator(frags.end()));
    }
    return out;
  }
  if (value.is_object()) return CollectObject(value, depth);
  if (!value.is_string() || !isOCRContentHint(key)) return {};
  std::string s = Trimmed(normalizeOCRTextEscapes(value.get_ref<const std::string&>()));
  if (s.empty()) return {};
  return {std::move(s)};
}

// Makes one string of a value, where Collect makes a list of fragments. List elements are joined
// by line feeds with blank ones skipped, so ["a"," ","b"] becomes "a" and "b" on two lines. An
// object gives its first non-empty "markdown", "text" or "content"; numbers, booleans and null
// give an empty string.
std::string StringifyAt(const Json& value, int depth) {
  if (depth > kMaxOCRResultDepth) return {};
  if (value.is_array()) {
    std::string out;
    bool first = true;
    for (const Json& e : value) {
      std::string s = StringifyAt(e, depth + 1);
      if (base::IsBlank(s)) continue;
      if (!first) out += '\n';
      out += s;
      first = false;
    }
    return out;
  }
  if (value.is_string()) return normalizeOCRTextEscapes(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (std::string_view name : {"markdown", "text", "content"}) {
      if (const Json* v = firstOCRMapValue(value, {name})) {
        std::string s = StringifyAt(*v, depth + 1);
        if (!s.empty()) return s;
      }
    }
  }
  return {};
}

// LaTeX commands whose names begin with "n" or "t": their backslash is not an escaped line
// feed or tab. Without this, "\nabla" would become a line break and "abla".
bool IsProtectedLatexCommand(std::string_view name) {
  // Sorted: the names of the LaTeX kernel, amsmath, amssymb, booktabs, graphicx and hyperref
  // (and textcomp's text symbols) that begin with n or t.
  static constexpr std::string_view kCommands[] = {
      "nLeftarrow", "nLeftrightarrow", "nRightarrow", "nVDash", "nVdash", "nabla", "nameref", "natural", "ncong",
      "ne", "nearrow", "neg", "negmedspace", "negthickspace", "negthinspace", "neq", "nequiv", "newblock",
      "newcommand", "newcounter", "newenvironment", "newfont", "newif", "newlength", "newline", "newpage",
      "newsavebox", "newtheorem", "nexists", "ngeq", "ngeqq", "ngeqslant", "ngtr", "ni", "nleftarrow",
      "nleftrightarrow", "nleq", "nleqq", "nleqslant", "nless", "nmid", "nobreak", "nobreakdash", "nobreakspace",
      "nocite", "noexpand", "nofiles", "noindent", "nointerlineskip", "nolimits", "nolinebreak", "nolinkurl",
      "nonscript", "nonstopmode", "nonumber", "nopagebreak", "normalbaselines", "normalbaselineskip", "normalcolor",
      "normalfont", "normallineskip", "normalmarginpar", "normalsize", "not", "notag", "notin", "nparallel",
      "nprec", "npreceq", "nrightarrow", "nshortmid", "nshortparallel", "nsim", "nsubseteq", "nsubseteqq", "nsucc",
      "nsucceq", "nsupseteq", "nsupseteqq", "ntriangleleft", "ntrianglelefteq", "ntriangleright",
      "ntrianglerighteq", "nu", "null", "number", "numberline", "numberwithin", "nvDash", "nvdash", "nwarrow",
      "tabcolsep", "tableofcontents", "tabularnewline", "tag", "tan", "tanh", "tau", "tbinom", "texorpdfstring",
      "text", "textasciicircum", "textasciitilde", "textbackslash", "textbar", "textbf", "textbraceleft",
      "textbraceright", "textbullet", "textcelsius", "textcircled", "textcolor", "textcompwordmark",
      "textcopyright", "textdagger", "textdaggerdbl", "textdegree", "textdollar", "textellipsis", "textemdash",
      "textendash", "texteuro", "textexclamdown", "textfloatsep", "textfraction", "textgreater", "textheight",
      "textit", "textless", "textmd", "textmicro", "textminus", "textmu", "textnormal", "textohm", "textonehalf",
      "textordfeminine", "textordmasculine", "textparagraph", "textperiodcentered", "textpm", "textquestiondown",
      "textquotedbl", "textquotedblleft", "textquotedblright", "textquoteleft", "textquoteright", "textregistered",
      "textrm", "textsc", "textsection", "textsf", "textsl", "textsterling", "textstyle", "textsubscript",
      "textsuperscript", "texttimes", "texttrademark", "texttt", "textunderscore", "textup", "textvisiblespace",
      "textwidth", "textyen", "tfrac", "thanks", "theequation", "thefigure", "thefootnote", "thepage", "therefore",
      "thesection", "thesubsection", "thesubsubsection", "theta", "thetable", "thickapprox", "thicklines",
      "thicksim", "thickspace", "thinlines", "thinspace", "thispagestyle", "tilde", "times", "tiny", "title",
      "tmspace", "to", "today", "top", "topfraction", "topmargin", "toprule", "topsep", "topskip", "totalheight",
      "triangle", "triangledown", "triangleleft", "trianglelefteq", "triangleq", "triangleright", "trianglerighteq",
      "tt", "ttfamily", "twocolumn", "twoheadleftarrow", "twoheadrightarrow", "typein", "typeout"};
  // binary_search needs the list in byte order, where capitals come before small letters ("nVdash"
  // before "nabla"). A new name put in the wrong place stops the build here instead of being
  // missed at run time.
  static_assert(std::is_sorted(std::begin(kCommands), std::end(kCommands)));
  return std::binary_search(std::begin(kCommands), std::end(kCommands), name);
}

// A whole web page (a proxy's or server's error page) where the service's text belongs.
bool IsWebPage(std::string_view text) {
  const std::string lower = base::ToLower(base::TrimSpace(text));
  // A doctype at the start is enough, but a leading <html tag counts only with the closing tag at
  // the end, so a text that merely begins with such a tag is kept.
  return lower.starts_with("<!doctype html") || (lower.starts_with("<html") && lower.ends_with("</html>"));
}

// The service's own error in a result: a "code" other than 0, as its upload reply has.
std::optional<std::string> ServiceError(const Json& doc) {
  const Json* code = firstOCRMapValue(doc, {"code"});
  // A missing code, null and the number 0 mean success. Anything else is an error, the string "0"
  // included. The lookup sees the top level alone, and a document that is a list has no code.
  if (code == nullptr || code->is_null() || (code->is_number() && *code == 0)) return std::nullopt;
  std::string text = "code " + base::DumpJson(*code);
  if (const Json* m = firstOCRMapValue(doc, {"message"}); m && m->is_string() && !base::IsBlank(m->get<std::string>())) {
    text += ": " + QuotedOCRServiceMessage(m->get<std::string>());
  }
  return base::ToValidUTF8(text);
}

}  // namespace

std::string QuotedOCRServiceMessage(std::string_view message) {
  // Trimming comes before the cut, so leading blanks do not use up the bytes allowed.
  return base::ToValidUTF8(base::CutBytesAtRune(base::TrimSpace(message), kOCRServiceMessageBytes));
}

// Returns whether anything was cut; a text that fits is left as it is.
bool CutPaperText(std::string& text) {
  if (text.size() <= kPaperTextMaxBytes) return false;
  const std::string_view kept = base::CutBytesAtRune(text, kPaperTextMaxBytes);
  const size_t line = kept.rfind('\n');
  // Prefers to end at a line feed, which is itself dropped, but only if that lies in the second
  // half of the limit. A text whose last line feed comes early, say at a tenth of it, would
  // otherwise lose most of what may be kept; it is cut between two characters instead.
  text.resize(line != std::string_view::npos && line >= kPaperTextMaxBytes / 2 ? line : kept.size());
  return true;
}

Result<std::string> extractOCRResultText(std::string_view result) {
  // The start of the body tells the user what the service sent instead (an HTML page, …).
  auto begins = [&] { return base::Quote(base::ToValidUTF8(base::CutBytesAtRune(base::TrimSpace(result), 80))); };
  // The parser gets the same depth limit as the walk, so a document nested too deeply fails here
  // with an error and is not silently shortened later.
  auto doc = base::ParseJson(result, kMaxOCRResultDepth);
  if (!doc) return Err("ocr result is not JSON ({}); it begins {}", doc.error().text(), begins());
  // Has to come before the walk: an error reply may hold texts too, and these would be taken for
  // the paper.
  if (auto failed = ServiceError(*doc)) return Err("ocr service error: {}", *failed);
  // The empty key is no content hint, so a document that is just a string yields nothing. Typical
  // path: {"code":0,"data":{"pages":[{"blocks":[{"category":"Title","text":"T"}]}]}} goes through
  // "data", "pages" and "blocks" to the typed block and gives "# T".
  auto frags = Collect(*doc, "", 0);
  // Drops error pages one by one; if nothing else was found, the empty list below becomes the
  // "holds no text" error.
  std::erase_if(frags, IsWebPage);
  if (frags.empty()) return Err("ocr result holds no text; it begins {}", begins());
  // The blank line makes each fragment a Markdown paragraph, so a heading does not run into the
  // text after it.
  return Trimmed(base::Join(frags, "\n\n"));
}

std::vector<std::string> collectOCRFragments(const Json& value, std::string_view key) {
  return Collect(value, key, 0);
}

// The flag tells whether the object is a layout block: it needs a non-empty category and a content
// field. False sends CollectObject on to its other readings; true with an empty text means the
// block is known and to be left out.
std::pair<std::string, bool> formatOCRTypedBlock(const Json& object) {
  const Json* cat = firstOCRMapValue(object, {"category"});
  if (cat == nullptr) return {{}, false};
  // Lower case lets "Page-footer" and "page-footer" take the same branch below, and it is this
  // form that goes into the metadata marker.
  const std::string category = base::ToLower(base::TrimSpace(stringifyOCRValue(*cat)));
  if (category.empty()) return {{}, false};
  const Json* content = firstOCRMapValue(object, {"markdown", "text", "content"});
  if (content == nullptr) return {{}, false};
  std::string text = Trimmed(stringifyOCRValue(*content));
  if (text.empty()) return {{}, true};
  if (category == "image" || category == "figure" || category == "picture") return {formatOCRImageBlock(text), true};
  // Text that already begins with "#" keeps its own level; "# Intro" must not become "# # Intro".
  if (category == "title") return {text.starts_with("#") ? text : "# " + text, true};
  if (category == "header" || category == "heading" || category == "section header" ||
      category == "section-header") {
    return {text.starts_with("#") ? text : "## " + text, true};
  }
  if (category == "page-header" || category == "page-footer") {
    // Running heads and page numbers would break up the text at each page, so a line is kept only
    // if it may help to identify the paper, and is marked so that it can be told from body text.
    if (!ocrMetadataLineHasValue(text)) return {{}, true};
    return {"[OCR-METADATA-ONLY " + category + "] " + text, true};
  }
  // Any other category, a table or a formula for example, passes its text on without a mark.
  return {std::move(text), true};
}

// Accepts a line on the first rule that fits: a DOI, a publisher's phrase, a year together with a
// citation, or a short label. "7" fails them all, having no letter, while "Journal of Examples"
// passes as a short label.
bool ocrMetadataLineHasValue(std::string_view text) {
  static const base::Regex kYear = base::Regex::MustCompile(R"((?i)\b(?:19|20)\d{2}\b)");
  static const base::Regex kCitation = base::Regex::MustCompile(R"((?i)\b[A-Z][A-Za-z &]{3,}\s+\d+\s*\(\d{4}\))");
  static const base::Regex kInitial = base::Regex::MustCompile(R"(^[A-Z]\.\s+)");
  // A DOI, with its label or its resolver's address or bare ("… 21, 1234–1245, doi: 10.1111/…",
  // "www.pnas.org/cgi/doi/10.1073/…"): the paper's own is often printed only there.
  static const base::Regex kDOI = base::Regex::MustCompile(R"(\b10\.\d{4,9}/\S)");
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return false;
  // Enough by itself, and tested before the length rules, because a line with a DOI is often long
  // and full of commas.
  if (kDOI.Match(trimmed)) return true;
  const std::string lower = base::ToLower(trimmed);
  // Compared with the lower-cased line, so new phrases must be written in small letters. The blank
  // after "received" and "accepted" asks for something to follow the word.
  for (std::string_view phrase : {"doi.org", "available online", "published online", "published:", "received ",
                                  "accepted ", "©", "all rights reserved", "journal homepage"}) {
    if (Contains(lower, phrase)) return true;
  }
  // Both must match: the citation pattern takes any four digits in brackets, and the year pattern
  // demands a number from 1900 to 2099.
  if (kYear.Match(text) && kCitation.Match(text)) return true;
  size_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < trimmed.size();) {
    size_t w = 0;
    const char32_t r = base::DecodeRune(trimmed, i, &w);
    const bool space = base::IsSpaceRune(r);
    // Counts the steps from blank to non-blank, so a run of blanks separates two words once. A
    // Chinese line without blanks is a single word.
    if (!space && !in_word) ++words;
    in_word = !space;
    i += w;
  }
  const size_t runes = base::RuneCount(trimmed);
  const bool letter = std::any_of(trimmed.begin(), trimmed.end(), IsAsciiLetter);
  // A short label has at most five words, 3 to 80 characters and at least one ASCII letter. A
  // comma or a leading initial, as in "A. Author", points to a list of authors and rules the line
  // out, as does a text wholly in Chinese characters.
  return words <= 5 && runes >= 3 && runes <= 80 && letter && !Contains(trimmed, ",") && !kInitial.Match(trimmed);
}

// The order of names outranks the order of the members: with {"markdown","text"}, "markdown" wins
// wherever it stands. A member holding null or a blank counts as found. The pointer leads into
// object and is valid only as long as that lives unchanged.
const Json* firstOCRMapValue(const Json& object, std::initializer_list<std::string_view> names) {
  if (!object.is_object()) return nullptr;
  for (std::string_view name : names) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (base::EqualFold(it.key(), name)) return &it.value();
    }
  }
  return nullptr;
}

// Makes a Markdown image of a path or address and leaves other text alone. Within several lines
// the first one decides: "img/a.png" followed by a caption gives "![Figure](img/a.png)" without
// the caption, while a caption followed by the path is returned as it came.
std::string formatOCRImageBlock(std::string_view text) {
  const std::string t = Trimmed(text);
  if (t.empty() || t.starts_with("![")) return t;
  if (Contains(t, "\n")) {
    for (const std::string& raw : base::Split(t, "\n")) {
      const std::string line = Trimmed(raw);
      if (line.empty()) continue;
      if (line.starts_with("![")) return line;
      if (looksLikeOCRImagePath(line)) return "![Figure](" + line + ")";
      // Stops after the first line with text. The check after the loop cannot match then, since a
      // text with a line feed is no path.
      break;
    }
  }
  if (looksLikeOCRImagePath(t)) return "![Figure](" + t + ")";
  return t;
}

bool looksLikeOCRImagePath(std::string_view text) {
  const std::string t = base::ToLower(base::TrimSpace(text));
  // Blanks within rule a path out: "see fig.png" is a sentence, although it ends like a file name.
  if (t.empty() || t.find_first_of(" \t\r\n") != std::string::npos) return false;
  for (std::string_view prefix : {"http://", "https://", "oss://", "file://"}) {
    // An address needs no image suffix, because storage links often end in a query or an
    // identifier.
    if (t.starts_with(prefix)) return true;
  }
  for (std::string_view suffix : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"}) {
    if (t.ends_with(suffix)) return true;
  }
  return false;
}

// The keys under which a bare string is page text. "data", "results" and "message" are left out on
// purpose of the walk: a string there is taken for a status and dropped by Collect.
bool isOCRContentHint(std::string_view key) {
  const std::string k = base::ToLower(base::TrimSpace(key));
  return k == "ocr" || k == "text" || k == "result" || k == "content" || k == "markdown";
}

std::string stringifyOCRValue(const Json& value) { return StringifyAt(value, 0); }

std::string normalizeOCRTextEscapes(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  // Decoding comes first, as it settles the escapes of a text that was encoded twice. Text that is
  // no literal is used trimmed, and its escapes are left to the next step.
  auto [decoded, ok] = decodeJSONStringLiteral(t);
  return normalizeResidualLatexEscapes(ok ? decoded : std::string(t));
}

std::pair<std::string, bool> decodeJSONStringLiteral(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  // The length check keeps a single quotation mark from counting as both the opening and the
  // closing one. Quotes at both ends do not prove a literal: "a" and "b" fails to parse as one
  // string and is returned unchanged with false.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    if (auto v = base::ParseJson(t, 1); v && v->is_string()) return {v->get<std::string>(), true};
  }
  return {std::string(text), false};
}

// Works in two steps whose order matters: doubled backslashes are halved first, then what is left
// of \n and \t becomes a line feed or a tab. So a doubled \\nabla first becomes \nabla and is then
// recognised as a command.
std::string normalizeResidualLatexEscapes(std::string_view text) {
  static const base::Regex kDoubledCommand = base::Regex::MustCompile(R"(\\\\([A-Za-z]+))");
  std::string s = kDoubledCommand.ReplaceAllFunc(text, [](const std::vector<std::string>& g) { return "\\" + g[1]; });
  // Does the same for commands made of a sign instead of letters, such as the brackets around a
  // formula: \\( becomes \(.
  for (char c : {'(', ')', '[', ']', '{', '}', '_', '^'}) {
    s = base::ReplaceAll(s, std::string("\\\\") + c, std::string("\\") + c);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 't')) {
      // Takes the whole run of letters as the name. "\nabla x" gives "nabla", which is protected;
      // "\nThe" gives "nThe", which is no command, so it becomes a line feed and "The". Where both
      // readings are possible, as in "\nu", the command wins.
      size_t end = i + 1;
      while (end < s.size() && IsAsciiLetter(s[end])) ++end;
      if (IsProtectedLatexCommand(std::string_view(s).substr(i + 1, end - i - 1))) {
        out.append(s, i, end - i);
        i = end;
        continue;
      }
      out += s[i + 1] == 'n' ? '\n' : '\t';
      // Skips just the backslash and its letter; the rest of the run is ordinary text and is
      // copied in the next rounds.
      i += 2;
      continue;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace kelvanto::ingest
