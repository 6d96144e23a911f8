// The head of Go files as the structured edits read it.
#include "repo/go_header.h"

#include <gtest/gtest.h>

#include "repo/gofmt.h"

namespace kelvanto::repo {
namespace {

// Flattens each import to "name path", or the path alone when it has no name, so a case can list
// its expected imports as plain strings.
std::vector<std::string> Paths(const GoHeader& h) {
  std::vector<std::string> out;
  for (const GoImport& i : h.imports) out.push_back(i.name.empty() ? i.path : i.name + " " + i.path);
  return out;
}

TEST(GoHeader, ReadsThePackageAndEveryImportForm) {
  struct Case {
    const char* name;
    std::string src;
    std::string package;
    std::vector<std::string> imports;
  } cases[] = {
      {"no imports, body not read", "package main\n\nfunc main() { this is not Go", "main", {}},
      {"single", "package a\nimport \"fmt\"\n", "a", {"fmt"}},
      {"aliased single, dot and blank", "package a\nimport f \"fmt\"\nimport . \"x/y\"\nimport _ \"embed\"", "a",
       {"f fmt", ". x/y", "_ embed"}},
      {"block with comments and semicolons",
       "// Package a.\n/* block\ncomment */ package a // trailing\n\nimport (\n\t\"os\" // why\n\t/* c */ s \"strings\"; "
       "\"io\"\n)\nimport \"z\"\nvar x = 1\n",
       "a",
       {"os", "s strings", "io", "z"}},
      {"raw and escaped paths", "package a\nimport (\n\t`raw/pa\rth`\n\t\"esc\\x2fap\\u00e9\\101\"\n)\n", "a",
       {"raw/path", "esc/apé" "A"}},
      {"byte-order mark and CRLF", "\xEF\xBB\xBFpackage a\r\nimport \"fmt\"\r\n", "a", {"fmt"}},
      {"import block in a comment is not one", "package a\n// import (\n\"x\"\n", "a", {}},
      {"empty block", "package a\nimport ()\n", "a", {}},
      {"keywords do not end a line", "package\nmain\nimport\n\"fmt\"\n", "main", {"fmt"}},
  };
  for (const Case& c : cases) {
    auto h = ParseGoHeader(c.src);
    // Must be an ASSERT: the lines below dereference h, which holds no header after an error.
    ASSERT_TRUE(h) << c.name << ": " << h.error().text();
    EXPECT_EQ(h->package, c.package) << c.name;
    EXPECT_EQ(Paths(*h), c.imports) << c.name;
  }
}

// Pins the exact text and position of each error. Positions depend on the kind of failure: an
// unclosed literal is reported at its opening quote, a bad escape at its backslash, and a missing
// import path at the token found instead. For `import fmt` that token is the implied semicolon, so
// the error sits at the line break, 2:11.
TEST(GoHeader, ReportsWhereItStopped) {
  struct Case {
    std::string src;
    std::string error;
  } cases[] = {
      {"", "1:1: expected 'package', found EOF"},
      {"func main() {}", "1:1: expected 'package', found 'func'"},
      {"package;", "1:8: expected IDENT, found ';'"},
      {"package a\nimport \"fmt", "2:8: string literal not terminated"},
      {"package a\nimport `fmt", "2:8: raw string literal not terminated"},
      {"package a\nimport (\n\t\"fmt\"\n", "4:1: expected ')', found EOF"},
      {"package a\nimport fmt\n", "2:11: expected import path, found newline"},
      {"package a\nimport \"\"\n", "2:8: invalid import path: \"\""},
      {"package a\nimport \"a\\qb\"\n", "2:10: unknown escape sequence"},
      {"package a\nimport \"\\xZZ\"\n", "2:9: illegal character in escape sequence"},
      {"package a\nimport \"\\uD800\"\n", "2:9: escape sequence is invalid Unicode code point"},
      {"package a /* open", "1:11: comment not terminated"},
      {"package a\nimport \"x\" \"y\"\n", "2:12: expected ';', found literal"},
      // Keywords are not names.
      {"package package", "1:9: expected IDENT, found 'package'"},
      {"package import\n", "1:9: expected IDENT, found 'import'"},
      {"package func", "1:9: expected IDENT, found 'func'"},
      {"package a\nimport import \"x\"\n", "2:8: expected import path, found 'import'"},
      {"package a\nimport (\n\tvar \"x\"\n)\n", "3:2: expected import path, found 'var'"},
  };
  for (const Case& c : cases) {
    auto h = ParseGoHeader(c.src);
    // Stops the test if a case parses after all, since error() below needs a failed result.
    ASSERT_FALSE(h) << c.src;
    EXPECT_EQ(h.error().text(), c.error) << c.src;
  }
}

// Checks only the rewriting of stderr text, so no gofmt has to be installed.
TEST(Gofmt, ComplaintsReadLikeGoErrors) {
  EXPECT_EQ(GofmtErrorText("<standard input>:3:5: expected 'IDENT', found 'EOF'\n"),
            "3:5: expected 'IDENT', found 'EOF'");
  // Three complaints: the first is kept without its prefix, and the other two become a count.
  EXPECT_EQ(GofmtErrorText("<standard input>:1:1: a\n<standard input>:2:1: b\n<standard input>:3:1: c\n"),
            "1:1: a (and 2 more errors)");
  // Blank output still has to give a message that isn't empty.
  EXPECT_EQ(GofmtErrorText(" \n"), "gofmt failed");
}

}  // namespace
}  // namespace kelvanto::repo
