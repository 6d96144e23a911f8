#pragma once
// The three edits of repo_ast_edit on a file's bytes: (repository-relative path, current
// text, arguments) -> new text. Go files (".go", any case) go through gofmt afterwards, so
// a Go edit needs gofmt on PATH; other files are edited as text. Equal output means nothing
// to change.
//
// Stateless: any thread may call these at any time.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kelvanto::tools::repo {

// The lower-cased extension: from the last "." after the last "/" or "\" ("" when none).
std::string EditFileExt(std::string_view rel);

// Adds `import_path` (blanks and surrounding quotes dropped) to a Go file, unless it is
// already imported: last in the first import block, a single import turned into a block,
// or a new declaration below the first line. Errors: "importPath is required", "go_add_import
// only supports .go files", "parse go file: %w", "cannot find import block close in %s",
// "go file missing package line", gofmt's.
Result<std::string> goAddImport(const Context& ctx, std::string_view rel, std::string_view text,
                                std::string_view import_path);

// Every whole-word occurrence of old_name, comments and strings included. Errors: "oldName
// and newName are required", "rename_symbol requires identifier-like names", gofmt's.
Result<std::string> renameIdentifierLike(const Context& ctx, std::string_view rel, std::string_view text,
                                         std::string_view old_name, std::string_view new_name);

// The content on a line of its own at the end, the file ending in a line break. Errors:
// "content is required", gofmt's.
Result<std::string> appendFormattedContent(const Context& ctx, std::string_view rel, std::string_view text,
                                           std::string_view content);

}  // namespace kelvanto::tools::repo
