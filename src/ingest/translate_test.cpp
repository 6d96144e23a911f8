// The pure pieces of the reading aids: names and places of translation files, metadata
// integers, output budgets, chunks, blocks, caches and the prompts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "ingest/note_draft.h"
#include "ingest/translate_blocks.h"
#include "ingest/translate_common.h"
#include "ingest/translate_paper.h"
#include "literature/text.h"
#include "tests/support/temp_home.h"

namespace kelvanto::ingest {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Each forbidden character becomes an underscore of its own, a run of whitespace becomes one
// space, and dots and spaces at both ends go. A name of dots alone leaves nothing, so callers must
// expect an empty stem. In the last case a trim done only before the cut would leave a space as
// the 120th character.
TEST(SafeFileStem, CleansNamesForFiles) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  ..Deep   Learning: Review..  ", "Deep Learning_ Review"},
      {"a/b\\c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"},
      {"What is it?", "What is it_"},
      {"...", ""},
      {"a\t\n b", "a b"},
      {std::string(200, 'x'), std::string(120, 'x')},
      {std::string(119, 'x') + "  y", std::string(119, 'x')},  // cut at 120, then trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileStem(c.in), c.want) << c.in;
}

// A string counts by its leading integer, so "42 words" is 42. Fractions are cut towards zero:
// -3.9 gives -3, where rounding down would give -4. Lists, booleans and missing keys read as 0,
// and so does a number too large to hold, which is not clamped to the largest integer.
TEST(MetadataInt, ReadsIntegersOfEveryForm) {
  const Json m = Json::parse(R"({"t":"42 words","neg":"-5x","letters":"abc","f":3.9,"nf":-3.9,"i":7,
                                 "list":[1],"big":"99999999999999999999","b":true})");
  EXPECT_EQ(metadataInt(m, "t"), 42);
  EXPECT_EQ(metadataInt(m, "neg"), -5);
  EXPECT_EQ(metadataInt(m, "letters"), 0);
  EXPECT_EQ(metadataInt(m, "f"), 3);
  EXPECT_EQ(metadataInt(m, "nf"), -3);
  EXPECT_EQ(metadataInt(m, "i"), 7);
  EXPECT_EQ(metadataInt(m, "list"), 0);
  EXPECT_EQ(metadataInt(m, "big"), 0);
  EXPECT_EQ(metadataInt(m, "b"), 0);
  EXPECT_EQ(metadataInt(m, "missing"), 0);
  // A default Json is not an object, and looking up a key in it must still give 0 rather than
  // throw.
  EXPECT_EQ(metadataInt(Json(), "t"), 0);
}

// The rows show which bound decides. With 500 characters of input the answer is 1602 for a prompt
// of 1000 or of 18000 characters. With only 10 characters of input it falls from 367 to 256 as the
// prompt grows from 17000 to 17668. The long inputs stop at the profile's 3200, even under a cap
// of 4000.
TEST(InteractiveBudget, FollowsTheRoomTheModelLeaves) {
  // The default profile: context 8192, at most 3200 output tokens.
  struct Case {
    size_t prompt, input;
    int cap, want;
  } cases[] = {
      {1000, 500, 12000, 1602},  {6800, 6000, 12000, 3200}, {18000, 500, 12000, 1602},
      {17000, 10, 12000, 367},   {17668, 10, 12000, 256},   {1200, 500, 4000, 1602},
      {9700, 9000, 4000, 3200},  {1000, 452, 6000, 1562},   {30000, 30000, 6000, 3200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(literatureInteractiveMaxTokens("m", std::string(c.prompt, 'p'), std::string(c.input, 'i'), c.cap), c.want)
        << c.prompt << "/" << c.input << "/" << c.cap;
  }
  // Characters, not bytes: 500 Chinese characters estimate like 500 letters.
  std::string zh;
  // Each of these characters takes three bytes in UTF-8, so zh.size() is 1500 and a count of bytes
  // would give a different budget.
  for (int i = 0; i < 500; ++i) zh += "译";
  EXPECT_EQ(literatureInteractiveMaxTokens("", std::string(1000, 'p'), zh, 12000), 1602);
  // The large profile is capped by the caller's cap.
  EXPECT_EQ(literatureInteractiveMaxTokens(" DeepSeek-V4-Flash ", "p", std::string(20000, 'i'), 12000), 12000);
}

TEST(NormalizeTranslationOptions, KeepsConcurrencyWithinOneToTen) {
  // A value out of range is replaced by 10, not moved to the nearest bound: 0 and -3 give 10, not
  // 1.
  for (int bad : {0, -3, 25}) EXPECT_EQ(normalizeTranslationOptions(" m ", bad).MaxConcurrency, 10);
  auto o = normalizeTranslationOptions(" m ", 3);
  EXPECT_EQ(o.MaxConcurrency, 3);
  EXPECT_EQ(o.Model, "m");
}

// Gives each test a fresh documents folder with one paper folder, p1, inside a temporary home.
class TranslationPathTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(docs_ / "p1")); }
  // An empty markdown_path leaves the key out of the metadata, and FilePath stays unset. Such a
  // paper names no folder, which leads the path functions to their fallback.
  literature::Paper Paper(std::string file_name, std::string title, std::string markdown_path = "") {
    literature::Paper p{.ID = "id-1", .Title = std::move(title), .FileName = std::move(file_name)};
    Json m = Json::object();
    if (!markdown_path.empty()) m["markdownPath"] = markdown_path;
    p.Metadata = m;
    return p;
  }
  kelvanto::testing::TempDir home_;
  // Built from home_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path docs_ = home_.path() / "doc";
};

TEST_F(TranslationPathTest, NamesTheFileAfterTheSafeStem) {
  // No paper.md is ever written here. Only the folder part of the path decides where the
  // translation goes.
  const std::string md = (docs_ / "p1" / "paper.md").string();
  auto p = paperTranslationPath(Paper("Deep   Learning: Review.PDF", "T", md), docs_);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, docs_ / "p1" / "Deep Learning_ Review.translated.zh.md");
  EXPECT_EQ(paperTranslationPath(Paper("", "What is it?"), docs_)->filename(), "What is it_.translated.zh.md");
  // The stem comes from the file name, then the title, then the ID. Here the dots clean to nothing
  // and the title is empty, so the ID is left.
  EXPECT_EQ(paperTranslationPath(Paper("...", ""), docs_)->filename(), "id-1.translated.zh.md");
  EXPECT_EQ(paperTranslationPath(Paper("", std::string(200, 't')), docs_)->filename().string(),
            std::string(120, 't') + ".translated.zh.md");
  // 120 Chinese characters are more than a file name holds: the stem is cut to fit, with
  // room for the temporary copy written beside it.
  std::string title;
  // This makes 200 characters, or 600 bytes. Cut to 120 characters they would still take 360
  // bytes, over the 255 that common file systems allow for a name.
  for (int i = 0; i < 100; ++i) title += "冰川";
  auto cjk = paperTranslationPath(Paper(title + ".pdf", "T", md), docs_);
  ASSERT_TRUE(cjk) << cjk.error().text();
  // 17 is the length of ".translated.zh.md", which is added after the stem has been cut.
  EXPECT_LE(cjk->filename().string().size(), literature::kMaxStoredNameBytes + 17);
  EXPECT_TRUE(cjk->filename().string().starts_with("冰川冰川"));
  EXPECT_TRUE(base::WriteFileAtomic(*cjk, "译文"));
  // The suffix ".translated.zh.json" is two bytes longer than the Markdown one, so the block file
  // has to fit on its own account. Really writing both files tests the names against the file
  // system.
  auto cjk_blocks = blockTranslationPath(Paper(title + ".pdf", "T", md), docs_);
  ASSERT_TRUE(cjk_blocks);
  EXPECT_TRUE(base::WriteFileAtomic(*cjk_blocks, "{}"));
  // Without Markdown or file the documents folder takes it; without that folder nothing does.
  EXPECT_EQ(paperTranslationPath(Paper("a.pdf", "T"), docs_)->parent_path(), docs_);
  auto none = paperTranslationPath(Paper("a.pdf", "T"), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "literature files directory is empty");
  auto blocks = blockTranslationPath(Paper("a.pdf", "T"), docs_);
  EXPECT_EQ(blocks->filename(), "a.translated.zh.json");
}

// A paper's recorded path may point anywhere, but a translation is written only below the
// documents folder. A path that leads out is no error: the file goes into the documents folder
// itself.
TEST_F(TranslationPathTest, FoldersOutsideTheDocumentsFolderAreNotUsed) {
  const fs::path outside = home_.path() / "elsewhere";
  ASSERT_TRUE(base::MkdirAll(outside));
  // The link's own path lies inside docs_ while its target does not, so comparing path text alone
  // would accept it. The target has to exist for the link to resolve.
  fs::create_directory_symlink(outside, docs_ / "link");
  for (const std::string& md : {std::string("/etc/paper.md"), (docs_ / ".." / "x" / "p.md").string(),
                               (docs_ / "link" / "p.md").string()}) {
    auto p = paperTranslationPath(Paper("a.pdf", "T", md), docs_);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->parent_path(), docs_) << md;
  }
  // Without a Markdown path the folder of FilePath is used, under the same rule: outside falls
  // back to docs_, inside is taken.
  literature::Paper by_file = Paper("a.pdf", "T");
  by_file.FilePath = "/tmp/a.pdf";
  EXPECT_EQ(paperTranslationPath(by_file, docs_)->parent_path(), docs_);
  by_file.FilePath = (docs_ / "p1" / "a.pdf").string();
  EXPECT_EQ(paperTranslationPath(by_file, docs_)->parent_path(), docs_ / "p1");
}

TEST(SplitForTranslation, ParagraphsBecomeChunks) {
  // Blank lines with carriage returns separate paragraphs too. The image paragraph stays in the
  // list, marked Skip, so the chunks still cover the document in order.
  auto chunks = splitMarkdownForTranslation("One.\r\n\r\n![Fig 1](images/f1.png)\r\n\r\nThree.", 0);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].Text, "One.");
  EXPECT_FALSE(chunks[0].Skip);
  EXPECT_TRUE(chunks[1].Skip);
  EXPECT_FALSE(chunks[2].Skip);
  EXPECT_TRUE(splitMarkdownForTranslation(" \r\n ", 0).empty());

  // The limit counts characters and includes its own value: 8000 characters, which are 24000
  // bytes, make one chunk at a limit of 8000, and one letter more starts a second.
  std::string exact;
  for (int i = 0; i < 8000; ++i) exact += "字";
  EXPECT_EQ(splitMarkdownForTranslation(exact, 8000).size(), 1u);
  auto two = splitMarkdownForTranslation(exact + "a", 8000);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Text, exact);
  EXPECT_EQ(two[1].Text, "a");
}

// Every line of the block must be an image or a figure tag by itself, so one caption line or
// trailing word makes the whole block text. The tag match is narrow: capitals or an img without
// attributes do not count. Blank text is not an image block either.
TEST(SplitForTranslation, OnlyImageLinesAreImageOnly) {
  struct Case {
    const char* text;
    bool image;
  } cases[] = {
      {"![a](b.png)", true},
      {"![a](b.png)\n<img src=\"x\">\n<figure>\n</figure>", true},
      {"![a](b.png)\nFigure 1. A caption.", false},
      {"<IMG src=\"x\">", false},
      {"<img>", false},
      {"![a](b.png) trailing", false},
      {"  \n ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isMarkdownImageBlock(c.text), c.image) << c.text;
}

TEST(TranslationPrompts, AreBuiltExactly) {
  // Authors is set, yet neither expected text contains it: these two prompts name the paper by
  // title and DOI only.
  literature::Paper p{.ID = "p", .Authors = "A. Author", .DOI = "10.1/x"};
  p.Title = "A Study";
  // Positions count from 0 and the prompt counts from 1, so position 1 of 12 reads "segment 2/12".
  EXPECT_EQ(literatureTranslationChunkPrompt(p, "Body.", 1, 12),
            "Translate this Markdown segment of an academic paper into Chinese.\n"
            "Requirements:\n"
            "- Return only the translated Markdown segment. Do not wrap it in a code fence.\n"
            "- Preserve Markdown block order, headings, tables, equations, citations, references, DOI/link text, "
            "figure image paths, and captions.\n"
            "- Translate visible prose into natural academic Chinese; keep proper nouns, gene names, model names, "
            "dataset names, units, formulas, and URLs unchanged when needed.\n"
            "- This is segment 2/12; do not summarize and do not mention segment boundaries.\n\n"
            "Paper title: A Study\nDOI: 10.1/x\n\nMarkdown segment:\nBody.");
  // Index 6 likewise reads "block 7/20", and an empty kind is written as "text".
  EXPECT_EQ(literatureTranslationBlockPrompt(p, {.id = "b", .kind = "", .text = "Hi.", .index = 6}, 20),
            "Translate this single visible text block from an academic paper into Chinese.\n"
            "Requirements:\n"
            "- Return only the Chinese translation for this block. Do not include the original text.\n"
            "- Do not add Markdown headings, bullets, code fences, labels, explanations, or block IDs unless they "
            "are part of the source text.\n"
            "- Keep proper nouns, gene names, model names, dataset names, units, formulas, URLs, and citations "
            "unchanged when needed.\n"
            "- Preserve the meaning and tone of the original academic prose; do not summarize.\n"
            "- This is visible block 7/20 with HTML kind text.\n\n"
            "Paper title: A Study\nDOI: 10.1/x\n\nSource block:\nHi.");
  // The marker keeps the number it is given, without adding 1. Padding to four digits is a minimum
  // width, so 12345 is not cut.
  EXPECT_EQ(translationChunkMarker(7), "<!-- lit-trans-chunk:0007 -->");
  EXPECT_EQ(translationChunkMarker(12345), "<!-- lit-trans-chunk:12345 -->");
}

TEST(NotePrompt, CarriesOnlyTheSectionsGiven) {
  literature::Paper p{.ID = "p", .Title = ""};
  // The title line stays even when the title is empty, whereas authors and DOI get no line until
  // they are set.
  const std::string head =
      "Help the user interpret the currently opened paper and produce a note/annotation that they can save "
      "directly.\nYou must ground the answer in this paper only. Use the full Markdown paper below as the primary "
      "source; do not answer as a generic topic explanation and do not invent paper facts.\nReturn Markdown only. "
      "Be concise unless the user explicitly asks for a longer draft.\n\nPaper title: \n\nCurrent opened paper "
      "full Markdown:\nPAPER";
  const std::string tail = "\n\nOutput the improved or generated note text only.";
  // Selected text without a location still gets a location line, reading "unknown".
  EXPECT_EQ(literatureNotePrompt(p, "PAPER", {.selectedText = "passage"}),
            head + "\n\nSelected source location: unknown\nSelected source text:\npassage" + tail);
  EXPECT_EQ(literatureNotePrompt(p, "PAPER", {.note = "why?"}), head + "\n\nUser note/request:\nwhy?" + tail);
  // A location alone is enough to open the source section, whose text is then empty. With neither,
  // as in the case before, the section is left out.
  EXPECT_EQ(literatureNotePrompt(p, "PAPER", {.note = "n", .location = "p. 3"}),
            head + "\n\nSelected source location: p. 3\nSelected source text:\n\n\nUser note/request:\nn" + tail);
  p.Authors = "X";
  p.DOI = "10.1/d";
  EXPECT_THAT(literatureNotePrompt(p, "PAPER", {.note = "n"}),
              ::testing::HasSubstr("Paper title: \nAuthors: X\nDOI: 10.1/d\n\n"));
}

// The second "a", the blank id and the blank text are dropped, leaving a, c, d and e.
TEST(TranslationBlocks, FirstIdWinsAndIndexesFollowThePosition) {
  auto blocks = normalizeTranslationBlocks({{.id = "a", .text = "x"},
                                            {.id = "a", .text = "second"},
                                            {.id = " ", .text = "no id"},
                                            {.id = "b", .text = " "},
                                            {.id = "c", .kind = " p ", .text = " w ", .index = 7},
                                            {.id = "d", .text = "v", .index = 0},
                                            {.id = "e", .text = "u", .index = -2}});
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].text, "x");
  EXPECT_EQ(blocks[0].index, 0);
  EXPECT_EQ(blocks[1].id, "c");
  EXPECT_EQ(blocks[1].kind, "p");
  EXPECT_EQ(blocks[1].text, "w");
  EXPECT_EQ(blocks[1].index, 7);
  // An index of 0 or below counts as not given and is replaced by the position in the input list,
  // dropped entries included: d is sixth there and gets 5, though it is third in the result.
  EXPECT_EQ(blocks[2].index, 5);
  EXPECT_EQ(blocks[3].index, 6);
}

TEST(TranslationBlocks, HashCoversIdKindTextAndOrder) {
  const std::vector<TranslationBlock> base_blocks = {{.id = "a", .text = "b"}, {.id = "c", .kind = "p", .text = "d"}};
  // The fixed digest pins the exact encoding. The comparisons below would still pass if the
  // encoding changed as a whole, but hashes stored earlier would no longer match.
  EXPECT_EQ(translationBlocksHash(base_blocks), "4ace46ee366ecd4228e1403e5e2547235bc54021f3004b7679ad35a0b80e6a57");
  // Edits a copy, so each comparison differs from base_blocks by one change only.
  auto changed = [&](auto edit) {
    auto b = base_blocks;
    edit(b);
    return translationBlocksHash(b);
  };
  const std::string h = translationBlocksHash(base_blocks);
  EXPECT_NE(changed([](auto& b) { b[0].id = "x"; }), h);
  EXPECT_NE(changed([](auto& b) { b[0].kind = "li"; }), h);
  EXPECT_NE(changed([](auto& b) { b[1].text = "e"; }), h);
  EXPECT_NE(changed([](auto& b) { std::swap(b[0], b[1]); }), h);
  // The separators keep "ab"+"" apart from "a"+"b".
  EXPECT_NE(translationBlocksHash({{.id = "ab", .text = "c"}}), translationBlocksHash({{.id = "a", .kind = "b", .text = "c"}}));
}

TEST(BlockCache, EncodesItemsByIdAndReadsThemBack) {
  blockTranslationCache c{.paperId = "p", .sourceHash = "h", .updatedAt = "2026-01-02T03:04:05+08:00"};
  // Inserted before "a" but expected after it: items are written in the order of their ids, so the
  // text does not depend on the order of insertion.
  c.items["b"] = {.id = "b", .translation = "乙", .index = 2};
  c.items["a"] = {.id = "a", .kind = "p", .text = "A", .translation = "甲"};
  const std::string text = encodeBlockTranslationCache(c);
  // Fields without a value are left out rather than written empty: "b" has no kind or text, and
  // "a" has no index.
  EXPECT_EQ(text,
            "{\n  \"paperId\": \"p\",\n  \"sourceHash\": \"h\",\n  \"updatedAt\": \"2026-01-02T03:04:05+08:00\",\n"
            "  \"items\": {\n    \"a\": {\n      \"id\": \"a\",\n      \"kind\": \"p\",\n      \"text\": \"A\",\n"
            "      \"translation\": \"甲\"\n    },\n    \"b\": {\n      \"id\": \"b\",\n      \"translation\": \"乙\",\n"
            "      \"index\": 2\n    }\n  }\n}");
  auto back = decodeBlockTranslationCache(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->items.at("a").translation, "甲");
  EXPECT_EQ(back->items.at("b").index, 2);
  // One member of the wrong type fails the whole decode, even a single bad item; nothing is
  // skipped or read in part.
  for (const char* bad : {"[]", "{\"items\":[]}", "{\"tokensUsed\":\"x\"}", "{\"items\":{\"a\":1}}", "not json"}) {
    EXPECT_FALSE(decodeBlockTranslationCache(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelvanto::ingest
