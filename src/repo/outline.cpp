/*
 * Turns a source text into an outline by testing one line at a time against regular expressions;
 * nothing is parsed. outlineSource splits the text once and hands the lines to vueSections
 * whatever the language, then picks a pattern table by what languageForPath reports. A language
 * without a table gets its sections and no symbols. Line numbers count from 1. The tables and tag
 * expressions are function-local statics, built on first use and constant from then on.
 */
#include "repo/outline.h"

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "repo/stats.h"

namespace kelvanto::repo {

namespace {

// One form of declaration. A null kind or name is read from the capture group of the number beside
// it, so a null needs a group that the expression really has.
struct Pattern {
  base::Regex re;
  // Group of the kind (0: the fixed kind), group of the name (0: the fixed name).
  int kind_group;
  const char* kind;
  int name_group;
  const char* name;
};

// A name must follow on the same line: "var ( x = 1" yields x, while a bare "const (" and the
// lines inside its block yield nothing.
const std::vector<Pattern>& GoPatterns() {
  static const std::vector<Pattern> p = {
      {base::Regex::MustCompile(R"(^\s*func\s+(?:\([^)]+\)\s*)?([A-Za-z_]\w*)\s*\()"), 0, "func", 1, nullptr},
      {base::Regex::MustCompile(R"(^\s*type\s+([A-Za-z_]\w*)\b)"), 0, "type", 1, nullptr},
      {base::Regex::MustCompile(R"(^\s*(const|var)\s+(?:\(\s*)?([A-Za-z_]\w*)\b)"), 1, nullptr, 2, nullptr},
  };
  return p;
}

// "export default function load()" fits only the last pattern, since the others allow no "default"
// after "export"; it is recorded under the name "default". A const, let or var counts only when an
// arrow function is assigned to it.
const std::vector<Pattern>& ScriptPatterns() {
  static const std::vector<Pattern> p = {
      {base::Regex::MustCompile(R"(^\s*(?:export\s+)?(?:async\s+)?function\s+([A-Za-z_$][\w$]*)\s*\()"), 0, "function",
       1, nullptr},
      {base::Regex::MustCompile(R"(^\s*(?:export\s+)?(class|interface|type|enum)\s+([A-Za-z_$][\w$]*)\b)"), 1, nullptr,
       2, nullptr},
      {base::Regex::MustCompile(
           R"(^\s*(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*=\s*(?:async\s*)?(?:\([^)]*\)|[A-Za-z_$][\w$]*)\s*=>)"),
       0, "function", 1, nullptr},
      {base::Regex::MustCompile(R"(^\s*export\s+default\s+(?:defineComponent\s*\(|class\b|function\b|\{))"), 0,
       "export default", 0, "default"},
  };
  return p;
}

const base::Regex& OpenTag() {
  static const base::Regex re = base::Regex::MustCompile(R"(<\s*(template|script|style)\b)");
  return re;
}
const base::Regex& CloseTag() {
  static const base::Regex re = base::Regex::MustCompile(R"(</\s*(template|script|style)\s*>)");
  return re;
}

std::string Signature(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.size() <= kMaxSignatureBytes) return std::string(t);
  return std::string(t.substr(0, kMaxSignatureBytes)) + "...";
}

}  // namespace

void to_json(base::Json& j, const OutlineSymbol& s) {
  j = base::Json{{"kind", s.kind}, {"name", s.name}, {"line", s.line}, {"signature", s.signature}};
}

void to_json(base::Json& j, const Section& s) {
  j = base::Json{{"type", s.type}, {"startLine", s.startLine}, {"endLine", s.endLine}};
}

// One section at most is open at a time. While it is, opening tags are not looked for and closing
// tags of another type are passed over.
std::vector<Section> vueSections(const std::vector<std::string>& lines) {
  std::vector<Section> out;
  std::optional<Section> open;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int64_t n = static_cast<int64_t>(i) + 1;
    if (!open) {
      auto m = OpenTag().FindSubmatch(lines[i]);
      if (!m) continue;
      if (CloseTag().Match(lines[i])) {
        out.push_back({(*m)[1], n, n});
      } else {
        open = Section{(*m)[1], n, 0};
      }
      continue;
    }
    auto c = CloseTag().FindSubmatch(lines[i]);
    if (c && (*c)[1] == open->type) {
      open->endLine = n;
      out.push_back(*open);
      open.reset();
    }
  }
  // A section left open runs to the last line.
  if (open) {
    open->endLine = static_cast<int64_t>(lines.size());
    out.push_back(*open);
  }
  return out;
}

Outline outlineSource(std::string_view path, std::string_view text, int64_t max) {
  Outline out;
  out.language = languageForPath(path);
  std::vector<std::string> lines = base::Split(text, "\n");
  out.sections = vueSections(lines);
  const std::vector<Pattern>* patterns = nullptr;
  if (out.language == "Go") {
    patterns = &GoPatterns();
  } else if (out.language == "JavaScript" || out.language == "TypeScript" || out.language == "Vue") {
    patterns = &ScriptPatterns();
  }
  if (!patterns || max <= 0) return out;
  for (size_t i = 0; i < lines.size(); ++i) {
    for (const Pattern& p : *patterns) {
      auto m = p.re.FindSubmatch(lines[i]);
      if (!m) continue;
      // Tested only after a match, so the flag means a symbol was really dropped: three functions
      // set it with max 2 but not with max 3.
      if (static_cast<int64_t>(out.symbols.size()) >= max) {
        out.truncated = true;
      } else {
        out.symbols.push_back({p.kind ? p.kind : (*m)[p.kind_group], p.name ? p.name : (*m)[p.name_group],
                               static_cast<int64_t>(i) + 1, Signature(lines[i])});
      }
      // The first pattern that fits claims the line, so a line gives one symbol at most.
      break;
    }
  }
  return out;
}

}  // namespace kelvanto::repo
