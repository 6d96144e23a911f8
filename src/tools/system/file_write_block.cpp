/*
 * Decides from the text of a shell command whether it writes a file in a way that is refused, and
 * builds the result returned in its place. blockWindowsShellFileWrite asks
 * classifyBlockedShellFileWrite, which trims the command, looks for the PowerShell writing
 * commands first and then tries the artifact rules. Those rules combine three facts about the
 * command: a known file extension, an output redirect, and HTML or non-ASCII content. Everything
 * is substring matching on the text, most of it lower-cased; no shell syntax is parsed and no
 * state is kept between calls.
 */
#include "tools/system/file_write_block.h"

#include <array>

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"

namespace kelvanto::tools::system {

namespace {

constexpr std::string_view kUsage =
    R"(artifact_write(path="wcup_final.html", content="<!doctype html>...", mode="overwrite", createDirs=true))";

// The fields are views of string literals, so a copy handed out in an optional stays valid for the
// whole run.
constexpr ShellFileWriteBlock kEncodingBlock{
    "windows PowerShell file write may corrupt UTF-8 text",
    "encoding",
    "Windows PowerShell file-writing commands are blocked because they often corrupt UTF-8 Chinese text. Use "
    "artifact_write for generated artifacts, or repo_write for code files.",
    "Do not retry with Set-Content, Add-Content, or Out-File. For generated HTML/Markdown/text, call artifact_write "
    "with the full UTF-8 content; in Code Agent runtime, use repo_write/repo_patch.",
    "artifact_write or repo_write",
    kUsage,
};

constexpr ShellFileWriteBlock kGeneratedArtifactBlock{
    "generated artifact shell write is fragile and may corrupt or truncate UTF-8 content",
    "generated_artifact",
    "Generated file writes through shell commands are blocked. Do not try heredoc, echo/printf chunks, base64 "
    "decode, or Python/Node one-liners for HTML/Markdown/text artifacts; use artifact_write so the app writes UTF-8 "
    "bytes directly.",
    "For assistant-generated files, call artifact_write with the target path and full content. For code repository "
    "files, use repo_write/repo_patch. Use system_run only to verify files after structured writing.",
    "artifact_write or repo_write",
    kUsage,
};

// The size must equal the number of entries. With fewer entries the rest would be empty views, and
// find() locates an empty view in any string, so every command would seem to name an artifact.
// Keep the list in step with ArtifactPathPattern.
constexpr std::array<std::string_view, 29> kArtifactExtensions{
    ".html", ".htm", ".md",  ".markdown", ".json", ".csv", ".tsv", ".txt", ".xml", ".svg",
    ".css",  ".js",  ".mjs", ".ts",       ".tsx",  ".vue", ".yaml", ".yml", ".go", ".py",
    ".rs",   ".java", ".kt", ".swift",    ".c",    ".cc",  ".cpp", ".h",   ".hpp",
};

// Compiled on the first call and reused afterwards. The extension must be followed by the end,
// whitespace, a quote or one of ) ; & |, so "a.json" fits and "a.jsonl" does not.
const base::Regex& ArtifactPathPattern() {
  static const base::Regex re = base::Regex::MustCompile(
      R"((?i)(?:^|[\s"'=])[\w./\\: -]+\.(?:html?|md|markdown|json|csv|tsv|txt|xml|svg|css|js|mjs|ts|tsx|vue|yaml|yml|go|py|rs|java|kt|swift|c|cc|cpp|h|hpp)(?:$|[\s"');&|]))");
  return re;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (Contains(s, p)) return true;
  }
  return false;
}

// A ">" that redirects output into a file: not the second character of ">>", not the ">" of
// "=>" or "<>", and not one stream redirected into another ("2>&1").
bool HasRedirect(std::string_view c) {
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i] != '>') continue;
    if (i > 0 && (c[i - 1] == '>' || c[i - 1] == '<' || c[i - 1] == '=')) continue;
    // In "2>&1" the '>' is followed by '&' and skipped; in ">>" the first '>' passes both tests,
    // so appending counts as a redirect.
    if (i + 1 < c.size() && c[i + 1] == '&') continue;
    return true;
  }
  return false;
}

// A closing tag: "</", a letter, the rest of a tag name and ">". "</dev/null" and the like
// redirect input from a path.
bool HasClosingTag(std::string_view lower) {
  const auto letter = [](char ch) { return ch >= 'a' && ch <= 'z'; };
  const auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  for (size_t at = lower.find("</"); at != std::string_view::npos; at = lower.find("</", at + 2)) {
    size_t i = at + 2;
    // The letter test knows only a-z, hence the lower-cased input. In "</h1>" the 'h' passes here,
    // the loop takes the '1' and stops at '>', a tag; in "</dev/null" it stops at '/', not a tag.
    if (i >= lower.size() || !letter(lower[i])) continue;
    while (i < lower.size() && (letter(lower[i]) || digit(lower[i]) || lower[i] == '-')) ++i;
    if (i < lower.size() && lower[i] == '>') return true;
  }
  return false;
}

bool IsRich(std::string_view c, std::string_view lower) {
  if (ContainsAny(lower, {"<!doctype", "<html", "<meta charset", "<div", "<section", "<script", "<style",
                          "class=", "body {", "document.", R"(encoding="utf-8")"}) ||
      HasClosingTag(lower)) {
    return true;
  }
  // The unsigned type matters: where char is signed, UTF-8 bytes above 0x7F would be negative and
  // never reach 0x80.
  for (unsigned char ch : c) {
    if (ch >= 0x80) return true;
  }
  return false;
}

}  // namespace

bool containsArtifactFileExtension(std::string_view lower) {
  for (std::string_view ext : kArtifactExtensions) {
    if (Contains(lower, ext)) return true;
  }
  return false;
}

// Finds the word where a command can begin: at the start, after a newline, or after one of the
// separators, which include their trailing space. The blank required after the word keeps "echoes
// a" from matching "echo". Both arguments must be lower case.
bool shellWriteCommandPattern(std::string_view lower, std::string_view word) {
  std::string w(word);
  std::string_view t = base::TrimSpace(lower);
  if (t.starts_with(w + " ") || t.starts_with(w + "\t")) return true;
  if (Contains(lower, "\n" + w + " ") || Contains(lower, "\n" + w + "\t")) return true;
  for (std::string_view sep : {"; ", "&& ", "|| "}) {
    if (Contains(lower, std::string(sep) + w + " ")) return true;
  }
  return false;
}

// Needs both an interpreter given inline code and a sign of file access, so "python3 -c" that only
// prints is not matched. The markers are lower case, so writeFileSync is found only in lower-cased
// text.
bool isScriptedFileWrite(std::string_view lower) {
  return ContainsAny(lower, {"python -c", "python3 -c", "python <<", "python3 <<", "node -e", "node <<", "perl -e",
                             "ruby -e"}) &&
         ContainsAny(lower, {".write(", "writefile", "writefilesync", "open(", "pathlib.path("});
}

bool looksLikeGeneratedArtifactShellWrite(std::string_view c) {
  std::string lower = base::ToLower(c);
  const bool has_extension = ArtifactPathPattern().Match(c) || containsArtifactFileExtension(lower);
  const bool has_redirect = HasRedirect(c);
  const bool rich = IsRich(c, lower);
  // Any rule that holds blocks the write.
  if (Contains(lower, "<<") && has_extension && has_redirect) return true;
  // Decoded content is hidden from the rich test, so an extension and a redirect are enough here.
  if ((Contains(lower, "base64") || Contains(lower, "certutil -decode")) && has_extension && has_redirect) return true;
  for (std::string_view word : {"echo", "printf"}) {
    // A short plain echo stays allowed: "echo hi > a.txt" has 15 bytes, one '>' and no markup.
    // Markup, appending, or more than 256 bytes blocks it.
    if (shellWriteCommandPattern(lower, word) && has_extension && has_redirect &&
        (rich || Contains(c, ">>") || c.size() > 256)) {
      return true;
    }
  }
  // No redirect is asked for, because a script opens the file itself. One of extension, rich
  // content or more than 2000 bytes suffices.
  if (isScriptedFileWrite(lower) && (has_extension || rich || c.size() > 2000)) return true;
  // Catches other commands that redirect into an artifact, such as a generator with markup in its
  // arguments. Plain ASCII of up to 4096 bytes passes.
  return has_redirect && has_extension && (rich || c.size() > 4096);
}

std::optional<ShellFileWriteBlock> classifyBlockedShellFileWrite(std::string_view command) {
  std::string_view t = base::TrimSpace(command);
  if (t.empty()) return std::nullopt;
  std::string lower = base::ToLower(t);
  // Tested before the artifact rules, so a command that fits both gets the PowerShell advice. The
  // names match anywhere in the command and in any letter case.
  if (ContainsAny(lower, {"set-content", "add-content", "out-file"})) return kEncodingBlock;
  if (looksLikeGeneratedArtifactShellWrite(t)) return kGeneratedArtifactBlock;
  return std::nullopt;
}

// Makes no platform check of its own. The message goes into both "error" and "stderr", and
// exitCode is -1, so the result reads like that of a failed command.
std::optional<base::Json> blockWindowsShellFileWrite(std::string_view command) {
  auto block = classifyBlockedShellFileWrite(command);
  if (!block) return std::nullopt;
  return base::Json{{"error", block->message},
                    {"blocked", true},
                    {"reason", block->reason},
                    {"category", block->category},
                    {"exitCode", -1},
                    {"stdout", ""},
                    {"stderr", block->message},
                    {"stdoutTruncated", false},
                    {"stderrTruncated", false},
                    {"environmentHint", block->environment_hint},
                    {"recommendedTool", block->recommended_tool},
                    {"recommendedUsage", block->recommended_usage}};
}

}  // namespace kelvanto::tools::system
