// The walk from an OCR layout result to text: typed blocks, metadata-only header lines,
// other JSON shapes, escapes, and hostile input.
#include "ingest/ocr_text.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"

namespace kelvanto::ingest {
namespace {

using base::Json;

std::string Block(std::string_view category, std::string_view text) {
  return Json{{"bbox", {0, 0, 10, 10}}, {"category", category}, {"text", text}}.dump();
}

std::string OnePage(const std::vector<std::string>& blocks) {
  std::string list;
  for (const auto& b : blocks) list += (list.empty() ? "" : ",") + b;
  return R"({"id":"x","file_type":"pdf","mode":"m","pages":1,"dpi":200,"duration_ms":3,"results":[)"
         R"({"page":1,"width":100,"height":100,"result":[)" +
         list + "]}]}";
}

TEST(OCRResultText, LayoutBlocksInReadingOrder) {
  const std::string result = OnePage({Block("Title", "Deep Soil"), Block("Page-header", "Soil Biology 12 (2020) 1-9"),
                                      Block("Page-footer", "7"), Block("Section-header", "Introduction"),
                                      Block("Text", "Body text.")});
  EXPECT_EQ(extractOCRResultText(result).value_or("<error>"),
            "# Deep Soil\n\n[OCR-METADATA-ONLY page-header] Soil Biology 12 (2020) 1-9\n\n## Introduction\n\nBody text.");
}

TEST(OCRResultText, TypedBlocks) {
  struct Case {
    std::string category, text, want;
  };
  const std::vector<Case> cases = {
      {"Picture", "figures/fig1.png", "![Figure](figures/fig1.png)"},
      {"Picture", "Figure 1. Growth over time.", "Figure 1. Growth over time."},
      {"figure", "caption line\nimg/a.jpg", "caption line\nimg/a.jpg"},  // first line decides: not a path
      {"image", "\nimg/a.jpg\nmore", "![Figure](img/a.jpg)"},
      {"Picture", "![x](y.png)", "![x](y.png)"},
      {"Title", "# Already", "# Already"},
      {"Section-header", "Methods", "## Methods"},
      {"heading", "### Deep", "### Deep"},
      {"Page-header", "J. Smith", ""},                    // author initials
      {"Page-header", "Chapter 3", "[OCR-METADATA-ONLY page-header] Chapter 3"},
      {"Page-footer", "12", ""},
      {"Page-footer", "Smith, Doe and Roe wrote this", ""},  // a comma
      {"Page-footer", "© 2021 Example Press", "[OCR-METADATA-ONLY page-footer] © 2021 Example Press"},
      {"Page-header", "https://doi.org/10.1/x", "[OCR-METADATA-ONLY page-header] https://doi.org/10.1/x"},
      {"Formula", "E = mc^2", "E = mc^2"},
      {"Unknown-kind", "kept", "kept"},
  };
  for (const Case& c : cases) {
    auto [text, typed] = formatOCRTypedBlock(Json{{"category", c.category}, {"text", c.text}});
    EXPECT_TRUE(typed) << c.category;
    EXPECT_EQ(text, c.want) << c.category << " / " << c.text;
  }
  // Without a content key it is no typed block, and its other keys hold no content.
  EXPECT_FALSE(formatOCRTypedBlock(Json{{"category", "Text"}, {"bbox", {1, 2}}}).second);
  EXPECT_THAT(collectOCRFragments(Json{{"category", "Text"}, {"bbox", {1, 2}}}, ""), ::testing::IsEmpty());
  EXPECT_FALSE(formatOCRTypedBlock(Json{{"category", " "}, {"text", "x"}}).second);
  // Keys are matched ignoring case.
  EXPECT_EQ(formatOCRTypedBlock(Json{{"CATEGORY", "Title"}, {"Markdown", "T"}}).first, "# T");
}

TEST(OCRResultText, MetadataLineValue) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"   ", false},
      {"Available online 5 March 2021", true},
      {"Received 1 Jan 2020, accepted 2 Feb 2020", true},
      {"Journal of Examples 100 (2019) 1-10, with many more words here", true},  // citation form
      {"Volume 3 of a series published in 1999 by someone far away", false},
      {"Research Paper", true},
      {"ab", false},
      {"1234", false},  // no letter
      {"A. Smith", false},
      {"one two three four five six", false},
      // A DOI, whatever stands around it, and whether or not the resolver's address is given.
      {"Global Fen Biology (2015) 21, 1234–1245, doi: 10.1111/gfb.12789", true},
      {"Lakes 2019, 11, 1234; doi:10.3390/lakes11061234 www.mdpi.com/journal/lakes", true},
      {"JAMA Fen Open. 2020;3(3):e201234. doi:10.1001/jamafenopen.2020.1234 (Reprinted) March 20, 2020 1/12", true},
      {"www.fenas.org/cgi/doi/10.1073/fenas.1912345117 FENAS | March 17, 2020 | vol. 117 | no. 11", true},
      {"Fen Bioinformatics, 36(5), 2020, 1234–1240\ndoi: 10.1093/fenbio/btz123\nOriginal Paper", true},
      {"Page 10, 20, 30 of the proceedings, section 10.2 and more", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ocrMetadataLineHasValue(text), want) << text;
}

TEST(OCRResultText, OtherShapes) {
  struct Case {
    std::string name, result, want;
  };
  const std::vector<Case> cases = {
      {"bare markdown", R"({"markdown":"# T\n\nbody"})", "# T\n\nbody"},
      {"nested containers", R"({"data":{"pages":[{"lines":[{"text":"a"},{"text":"b"}]}]}})", "a\n\nb"},
      {"keys in byte order", R"({"z":{"text":"Z"},"a":{"text":"A"},"B":{"text":"B"}})", "B\n\nA\n\nZ"},
      {"result text", R"({"result":"  done  "})", "done"},
      {"list text joined", R"({"text":["a"," ","b"]})", "a\nb"},
      {"null content", R"({"text":null,"content":"c"})", "c"},
      {"string literal decoded", R"({"text":"\"line one\\nline two\""})", "line one\nline two"},
  };
  for (const Case& c : cases) {
    auto got = extractOCRResultText(c.result);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// What a broken service or a proxy in front of it sends with status 200 is no result: it must
// fail the task, not become the paper's text.
TEST(OCRResultText, BodiesThatAreNoResultAreRefused) {
  constexpr int kDepth = 100000;
  std::string nested;
  for (int i = 0; i < kDepth; ++i) nested += R"({"data":)";
  nested += R"({"text":"deep"})" + std::string(kDepth, '}');
  const std::string layout = OnePage({Block("Title", "Deep Soil"), Block("Text", "Body text.")});
  struct Case {
    std::string name, body, want;
  };
  const std::vector<Case> cases = {
      {"html error page", "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>",
       R"(it begins "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>")"},
      {"plain text", "  plain OCR text \n", "ocr result is not JSON"},
      {"cut layout", layout.substr(0, layout.size() / 2), "ocr result is not JSON"},
      {"nested too deep", nested, "ocr result is not JSON (exceeded max depth)"},
      {"lists too deep", std::string(20000, '[') + std::string(20000, ']'), "exceeded max depth"},
      {"empty body", "", "ocr result is not JSON"},
      {"no text at all", R"({"x":1})", "ocr result holds no text; it begins \"{\\\"x\\\":1}\""},
      {"no pages", R"({"id":"x","pages":0,"results":[]})", "ocr result holds no text"},
      {"status only", R"({"status":"processing"})", "ocr result holds no text"},
      // Service errors sent with status 200: only pages of blocks and text fields are a result.
      {"results as a message", R"({"results":"Service temporarily unavailable"})", "ocr result holds no text"},
      {"error code with a result text",
       R"({"code":500,"message":"internal error","data":{"result":"CUDA error: out of memory"}})",
       "ocr service error: code 500: internal error"},
      {"error code as text", R"({"code":"503","msg":"busy","text":"busy"})", "ocr service error: code \"503\""},
      {"bare number", "503", "ocr result holds no text"},
      {"number as the result", R"({"result":503})", "ocr result holds no text"},
      {"number as a block's text", OnePage({R"({"bbox":[0,0,10,10],"category":"Text","text":42})"}),
       "ocr result holds no text"},
      {"object without text", R"({"results":{"n":1}})", "ocr result holds no text"},
      {"web page in a text block",
       OnePage({Block("Text", "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 "
                              "Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>")}),
       "ocr result holds no text"},
      {"web page as the text", R"({"text":"<!DOCTYPE html><html><body>Service Unavailable</body></html>"})",
       "ocr result holds no text"},
      {"null", "null", "ocr result holds no text"},
  };
  for (const Case& c : cases) {
    auto got = extractOCRResultText(c.body);
    ASSERT_FALSE(got) << c.name << " gave " << base::CutBytesAtRune(*got, 200);
    EXPECT_THAT(got.error().text(), ::testing::HasSubstr(c.want)) << c.name;
    EXPECT_LT(got.error().text().size(), 300u) << c.name;  // the start of the body, not all of it
  }
  // Within the depth limit the same shape is walked.
  std::string shallow;
  for (int i = 0; i < 100; ++i) shallow += R"({"data":)";
  shallow += R"({"text":"deep"})" + std::string(100, '}');
  EXPECT_EQ(extractOCRResultText(shallow).value_or("<error>"), "deep");
  EXPECT_EQ(extractOCRResultText(layout).value_or("<error>"), "# Deep Soil\n\nBody text.");
  // A success code, a table written as HTML and a page that mentions HTML stay text.
  EXPECT_EQ(extractOCRResultText(R"({"code":0,"message":"ok","data":{"text":"body"}})").value_or("<error>"), "body");
  const std::string tables =
      OnePage({Block("Table", "<table><tr><td>1</td></tr></table>"), Block("Text", "An <html> element opens it.")});
  EXPECT_EQ(extractOCRResultText(tables).value_or("<error>"),
            "<table><tr><td>1</td></tr></table>\n\nAn <html> element opens it.");
}

// A reply of nested objects that hold no text (as a broken or hostile OCR service may send)
// is walked once per member: walking each preferred member a second time among all members
// took 2^depth steps, and 64 levels never ended.
TEST(OCRResultText, NestedEmptyObjectsAreWalkedOnce) {
  std::string nested;
  for (int i = 0; i < 64; ++i) nested += i % 2 ? R"({"Data":)" : R"({"pages":)";
  nested += R"({"n":1, "list":[{"page":[]}]})" + std::string(64, '}');
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> text;
  };
  auto shared = std::make_shared<Shared>();
  // Detached, so that the old walk fails the test instead of hanging it.
  std::thread([shared, nested] {
    auto got = extractOCRResultText(nested);
    std::string t = got ? "text: " + *got : got.error().text();
    std::lock_guard lock(shared->mu);
    shared->text = std::move(t);
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  ASSERT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(60), [&] { return shared->text.has_value(); }));
  // Nothing to read: refused, as any reply without text.
  EXPECT_THAT(*shared->text, ::testing::StartsWith("ocr result holds no text"));
  // The same members with text at the bottom still give it, and a list's scalars under a
  // content key still count.
  EXPECT_EQ(extractOCRResultText(R"({"data":{"data":{"x":{"text":"found"}}}})").value_or(""), "found");
  EXPECT_EQ(extractOCRResultText(R"({"data":{"n":1},"zz":{"result":["a","b"]}})").value_or(""), "a\n\nb");
}

TEST(OCRResultText, Escapes) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"(\\alpha + \\beta)", R"(\alpha + \beta)"},
      {R"(\\( x \\) \\[ \\] \\{ \\} a\\_b c\\^2)", R"(\( x \) \[ \] \{ \} a\_b c\^2)"},
      {R"(first\nsecond)", "first\nsecond"},
      {R"(a\tb)", "a\tb"},
      // LaTeX commands that begin with n or t keep their backslash, also when doubled.
      {R"($\nabla f \neq 0$, $\nu$, $\theta\tau$, $a \times b \to c$, \text{x})",
       R"($\nabla f \neq 0$, $\nu$, $\theta\tau$, $a \times b \to c$, \text{x})"},
      {R"(\\nabla and \\theta)", R"(\nabla and \theta)"},
      // Letters that spell no command are an escaped line feed or tab after all.
      {R"(end\nnext \tab)", "end\nnext \tab"},
      {R"(\nablaX)", "\nablaX"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeResidualLatexEscapes(c.in), c.want) << c.in;

  EXPECT_EQ(normalizeOCRTextEscapes("  \"a\\u00e9\\\\alpha\"  "), "aé\\alpha");
  EXPECT_EQ(normalizeOCRTextEscapes(" \t "), "");
  EXPECT_EQ(decodeJSONStringLiteral(" \"x\" ").first, "x");
  EXPECT_FALSE(decodeJSONStringLiteral("\"").second);
  EXPECT_FALSE(decodeJSONStringLiteral("\"a\" \"b\"").second);
  EXPECT_EQ(decodeJSONStringLiteral(" \"bad \\q\" ").first, " \"bad \\q\" ");
}

// Every command of the usual packages whose name begins with n or t keeps its backslash,
// written once or doubled (before, "\notag" became a line feed and "otag"); the r ones
// listed beside them must stay as they are too.
TEST(OCRResultText, LatexCommandsKeepTheirBackslash) {
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> packages = {
      {"kernel",
       {"nabla", "natural", "ne", "nearrow", "neg", "neq", "newcommand", "newenvironment", "newtheorem", "newcounter",
        "newlength", "newline", "newpage", "newsavebox", "nobreak", "nocite", "noindent", "nolinebreak", "nonumber",
        "nopagebreak", "normalfont", "normalsize", "not", "notin", "ni", "nu", "null", "nwarrow", "nolimits",
        "tabcolsep", "tableofcontents", "tabularnewline", "tan", "tanh", "tau", "textbf", "textit", "textrm",
        "textsf", "texttt", "textup", "textsl", "textsc", "textmd", "textnormal", "textsuperscript",
        "textsubscript", "textwidth", "textheight", "textstyle", "textendash", "textemdash", "textbullet",
        "textbackslash", "textasciitilde", "textasciicircum", "textbar", "textbraceleft", "textbraceright",
        "textdagger", "textdollar", "textgreater", "textless", "textquotedblleft", "textquoteright",
        "textregistered", "texttrademark", "textcopyright", "textsection", "textunderscore", "textvisiblespace",
        "thanks", "theta", "thinspace", "thispagestyle", "tilde", "times", "tiny", "title", "today", "to", "top",
        "triangle", "triangleleft", "triangleright", "tt", "ttfamily", "twocolumn", "typeout", "thepage",
        "right", "rightarrow", "rangle", "rceil", "rfloor", "rho", "ref", "renewcommand", "raggedright",
        "raisebox", "rule", "rm"}},
      {"amsmath",
       {"notag", "numberwithin", "nobreakdash", "negthinspace", "negmedspace", "negthickspace", "tag", "text",
        "tfrac", "tbinom", "thickspace", "rVert", "rvert"}},
      {"amssymb",
       {"nexists", "ncong", "ngeq", "ngeqq", "ngeqslant", "ngtr", "nleq", "nleqq", "nleqslant", "nless",
        "nleftarrow", "nLeftarrow", "nleftrightarrow", "nLeftrightarrow", "nrightarrow", "nRightarrow", "nmid",
        "nparallel", "nprec", "npreceq", "nsucc", "nsucceq", "nshortmid", "nshortparallel", "nsim", "nsubseteq",
        "nsubseteqq", "nsupseteq", "nsupseteqq", "ntriangleleft", "ntrianglelefteq", "ntriangleright",
        "ntrianglerighteq", "nvdash", "nvDash", "nVdash", "nVDash", "therefore", "thicksim", "thickapprox",
        "triangledown", "trianglelefteq", "trianglerighteq", "triangleq", "twoheadrightarrow", "twoheadleftarrow",
        "rtimes", "rightsquigarrow", "restriction"}},
      {"textcomp", {"textdegree", "textmu", "texttimes", "textpm", "textcelsius", "texteuro"}},
      {"booktabs", {"toprule"}},
      {"graphicx", {"rotatebox", "resizebox", "reflectbox"}},
      {"hyperref", {"nolinkurl", "nameref", "texorpdfstring"}},
  };
  for (const auto& [package, commands] : packages) {
    for (std::string_view c : commands) {
      const std::string once = "a $\\" + std::string(c) + "{x}$ b";
      EXPECT_EQ(normalizeResidualLatexEscapes(once), once) << package << ": " << c;
      EXPECT_EQ(normalizeResidualLatexEscapes("\\\\" + std::string(c) + " x"), "\\" + std::string(c) + " x")
          << package << ": " << c;
    }
  }
  // A longer or shorter run of letters is no command: the escape is undone.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"x\\notagged", "x\notagged"}, {"\\toprules", "\toprules"}, {"\\thanksgiving", "\thanksgiving"},
           {"\\nRightarrows", "\nRightarrows"}, {"a\\tb", "a\tb"}}) {
    EXPECT_EQ(normalizeResidualLatexEscapes(in), want) << in;
  }
}

TEST(OCRResultText, ImagePaths) {
  for (std::string_view yes : {"HTTP://x/y", "oss://b/k", "file:///a", " a.SVG ", "p.webp"}) {
    EXPECT_TRUE(looksLikeOCRImagePath(yes)) << yes;
  }
  for (std::string_view no : {"", "a b.png", "image.pngx", "ftp://x/y"}) EXPECT_FALSE(looksLikeOCRImagePath(no)) << no;
}

TEST(CutPaperText, KeepsTheBoundAtALineOrACharacter) {
  const size_t bound = kPaperTextMaxBytes;
  // Under the bound: untouched.
  std::string small(bound, 'a');
  EXPECT_FALSE(CutPaperText(small));
  EXPECT_EQ(small.size(), bound);
  // Lines: cut at the last line break before the bound.
  std::string lines;
  while (lines.size() <= bound) lines += std::string(99, 'x') + "\n";
  const size_t last_break = lines.rfind('\n', bound - 1);
  EXPECT_TRUE(CutPaperText(lines));
  EXPECT_EQ(lines.size(), last_break);
  // One long run of three-byte characters: cut at a character boundary, never inside one.
  std::string han;
  while (han.size() <= bound) han += "沉积";
  EXPECT_TRUE(CutPaperText(han));
  EXPECT_LE(han.size(), bound);
  EXPECT_EQ(han.size() % 3, 0u);
  EXPECT_GT(han.size(), bound - 3);
  // A line break early in the text does not make it lose half of what it may keep.
  std::string early = "title\n" + std::string(bound + 10, 'y');
  EXPECT_TRUE(CutPaperText(early));
  EXPECT_EQ(early.size(), bound);
}

TEST(QuotedOCRServiceMessage, CutsWhereTheErrorIsMade) {
  EXPECT_EQ(QuotedOCRServiceMessage("  quota \n"), "quota");
  const std::string huge(1u << 20, 'q');
  EXPECT_EQ(QuotedOCRServiceMessage(huge).size(), kOCRServiceMessageBytes);
  // The result's own error uses the same cut.
  auto got = extractOCRResultText(R"({"code":9,"message":")" + huge + R"("})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "ocr service error: code 9: " + huge.substr(0, kOCRServiceMessageBytes));
}

}  // namespace
}  // namespace kelvanto::ingest
