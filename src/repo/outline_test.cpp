/*
 * Checks the outline on small texts held in memory, with no files read. One table covers the
 * symbol patterns language by language; the other tests cover the signature cut, the symbol limit
 * and the bounds of sections. The paths passed in serve only to choose the language.
 */
#include "repo/outline.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace kelvanto::repo {
namespace {

TEST(Outline, FindsSymbolsPerLanguage) {
  struct Case {
    const char* path;
    const char* line;
    const char* kind;  // nullptr: no symbol
    const char* name;
  } cases[] = {
      {"a.go", "func (s *Server) Start(ctx context.Context) error {", "func", "Start"},
      {"a.go", "func main() {", "func", "main"},
      {"a.go", "type Handler struct {", "type", "Handler"},
      {"a.go", "const (", nullptr, nullptr},
      {"a.go", "\tMaxSize = 3", nullptr, nullptr},
      {"a.go", "var ( x = 1", "var", "x"},
      {"a.ts", "export const handler = async (req) => {", "function", "handler"},
      {"a.ts", "export default {", "export default", "default"},
      {"a.ts", "interface Props {", "interface", "Props"},
      {"a.js", "export async function load$1(x) {", "function", "load$1"},
      {"a.vue", "export default defineComponent({", "export default", "default"},
      {"a.ts", "enum Color {", "enum", "Color"},
      {"a.md", "func main() {", nullptr, nullptr},
      {"a.go", "export default {", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Outline o = outlineSource(c.path, c.line, 10);
    if (!c.kind) {
      EXPECT_TRUE(o.symbols.empty()) << c.path << ": " << c.line;
      continue;
    }
    // Asserted, because the checks below index the first symbol.
    ASSERT_EQ(o.symbols.size(), 1u) << c.line;
    EXPECT_EQ(o.symbols[0].kind, c.kind) << c.line;
    EXPECT_EQ(o.symbols[0].name, c.name) << c.line;
    EXPECT_EQ(o.symbols[0].line, 1);
  }
}

TEST(Outline, SignatureCapAndSymbolLimit) {
  const std::string long_line = "func Long(" + std::string(300, 'a') + ") {";
  Outline o = outlineSource("x.go", "\n  " + long_line + "  \n", 5);
  ASSERT_EQ(o.symbols.size(), 1u);
  EXPECT_EQ(o.symbols[0].line, 2);
  EXPECT_EQ(o.symbols[0].signature, long_line.substr(0, 180) + "...");

  const char* three = "func a() {}\nfunc b() {}\nfunc c() {}\n";
  Outline two = outlineSource("x.go", three, 2);
  EXPECT_EQ(two.symbols.size(), 2u);
  EXPECT_TRUE(two.truncated);
  // A limit of 0 asks for no symbols, so leaving all three out does not count as truncation.
  Outline zero = outlineSource("x.go", three, 0);
  EXPECT_TRUE(zero.symbols.empty());
  EXPECT_FALSE(zero.truncated);
}

TEST(VueSections, OpenCloseOneLineAndUnclosed) {
  // Indexes count from 0 and sections from 1, so the tag at lines[9] ends its section at 10.
  std::vector<std::string> lines(40, "x");
  lines[0] = "<template>";
  lines[9] = "</template>";
  lines[11] = "<script setup lang=\"ts\">";
  lines[14] = "<template>nested</template>";  // inside script: changes nothing
  lines[29] = "</script>";
  lines[31] = "<style scoped>";
  auto s = vueSections(lines);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].type, "template");
  EXPECT_EQ(s[0].startLine, 1);
  EXPECT_EQ(s[0].endLine, 10);
  EXPECT_EQ(s[1].type, "script");
  EXPECT_EQ(s[1].startLine, 12);
  EXPECT_EQ(s[1].endLine, 30);
  EXPECT_EQ(s[2].type, "style");
  EXPECT_EQ(s[2].startLine, 32);
  EXPECT_EQ(s[2].endLine, 40);

  auto one = vueSections({"<script>run()</script>"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].startLine, 1);
  EXPECT_EQ(one[0].endLine, 1);
  // Sections are computed for any language; a final newline adds a counted empty line.
  Outline go = outlineSource("a.go", "// <style>\nx\n", 10);
  ASSERT_EQ(go.sections.size(), 1u);
  EXPECT_EQ(go.sections[0].endLine, 3);
}

}  // namespace
}  // namespace kelvanto::repo
