#pragma once
// The head of a Go source file: its package clause and import declarations, read without a
// Go toolchain. The rest of the file is not looked at, so a file whose body does not compile
// still reads.
//
//   auto h = repo::ParseGoHeader("package main\n\nimport f \"fmt\"\n");
//   // h->package == "main", h->imports == {{"f", "fmt", ...}}
//
// Comments, interpreted strings (with their escapes) and raw strings are read as Go reads
// them; Go's automatic semicolons end a declaration at a line break. Input is the user's
// file and may be anything: every path through the reader is bounded by the input's length.
//
// Stateless: any thread may call these at any time.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvanto::repo {

struct GoImport {
  std::string name;  // the alias, "." or "_"; empty when none
  std::string path;  // the import path, unquoted
  size_t offset = 0;  // byte offset of the import entry (its alias, else its path literal)
};

struct GoHeader {
  std::string package;
  std::vector<GoImport> imports;
};

// Errors are "<line>:<column>: <message>" (1-based, columns in bytes), e.g.
// "1:1: expected 'package', found 'func'", "3:8: string literal not terminated".
Result<GoHeader> ParseGoHeader(std::string_view src);

}  // namespace kelvanto::repo
