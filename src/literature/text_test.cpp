// The pure text routines: chunk cuts, keys, term sets, the full-text query, snippets, note
// headers and name checks.
#include "literature/text.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "literature/paper.h"

namespace kelvanto::literature {
namespace {

std::vector<size_t> Sizes(const std::vector<std::string>& chunks) {
  std::vector<size_t> out;
  for (const auto& c : chunks) out.push_back(c.size());
  return out;
}

TEST(ChunkTextTest, CutsAtTheLateBlankElseAtTheWindowOnACharacterBoundary) {
  struct Case {
    std::string name, text;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"3000 letters", std::string(3000, 'a'), {1200, 1200, 600}},
      {"blank at 500 is too early", std::string(500, 'a') + " " + std::string(1500, 'b'), {1200, 801}},
      {"blank at 700 is used", std::string(700, 'a') + " " + std::string(1000, 'b'), {700, 1000}},
      {"white space collapsed", "  a \n\t\n b  ", {3}},
      {"blank text", " \n ", {}},
      // 1 byte then 3-byte characters: byte 1200 falls inside a character.
      {"hard cut before a split character", "a" + [] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "学";
         return s;
       }(), {1198, 303}},
  };
  for (const Case& c : cases) EXPECT_EQ(Sizes(ChunkText(c.text)), c.sizes) << c.name;
  EXPECT_EQ(ChunkText("  a \n\t\n b  "), (std::vector<std::string>{"a b"}));
}

TEST(ChunkTextTest, LongChineseWithoutBlanksAndBrokenBytesGiveValidBoundedChunks) {
  std::string zh;
  for (int i = 0; i < 5000; ++i) zh += (i % 2 ? "习" : "𠀀");  // 3- and 4-byte characters
  std::string broken = zh.substr(0, 2999) + "\xff\xfe" + zh.substr(1);
  for (const std::string& text : {zh, broken}) {
    const auto chunks = ChunkText(text);
    ASSERT_FALSE(chunks.empty());
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_LE(chunks[i].size(), kChunkBytes);
      if (i + 1 < chunks.size()) {
        EXPECT_GE(chunks[i].size(), kChunkBytes - 3);  // cut only to a boundary
      }
      EXPECT_TRUE(base::ValidUTF8(chunks[i]));
    }
  }
  size_t runes = 0;
  for (const auto& c : ChunkText(zh)) runes += base::RuneCount(c);
  EXPECT_EQ(runes, 5000u);  // nothing lost at the cuts
}

TEST(ChunkTextTest, ChunksOfALongTextAreTrimmedAndKeepEveryWord) {
  // Blanks of every kind, long words that force hard cuts, and enough text for many chunks.
  std::string text, words;
  for (int i = 0; i < 3000; ++i) {
    const std::string w = i % 97 == 0 ? std::string(700, 'x') : "w" + std::to_string(i);
    text += w + (i % 5 == 0 ? "\u3000\n " : i % 7 == 0 ? "\t\u00a0" : " ");
    words += w;
  }
  std::string joined;
  for (const std::string& c : ChunkText(text)) {
    EXPECT_LE(c.size(), kChunkBytes);
    EXPECT_EQ(base::TrimSpace(c), c);
    for (char ch : c) {
      if (ch != ' ') joined += ch;
    }
  }
  EXPECT_EQ(joined, words);
}

TEST(ChunkTextTest, TokenCountIsHalfTheCharactersAtLeastOne) {
  EXPECT_EQ(ChunkTokenCount("a"), 1);
  EXPECT_EQ(ChunkTokenCount("abcdefghij"), 5);
  EXPECT_EQ(ChunkTokenCount("学习方法"), 2);
  EXPECT_EQ(ChunkTokenCount(""), 0);
}

// Keys of DOIs that differ only in what the key reading could take away: each pair must keep
// two keys, or one paper's upload deletes the other. Every key is also its own key.
TEST(KeysTest, DistinctDOIsKeepDistinctKeys) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"10.1000/a%2Fb", "10.1000/a/b"},
      {"10.1000/abc.", "10.1000/abc"},
      {"10.1000/abc)", "10.1000/abc"},
      {"10.1000/x(1)", "10.1000/x(1"},
      {"10.1000/x<y>", "10.1000/x<y"},
      {"10.1000/abc>", "10.1000/abc"},
      {"10.1000/\u212Ax", "10.1000/kx"},  // Kelvin sign
      {"10.1000/\u0130x", "10.1000/ix"},  // capital I with a dot
      {"10.1175/1520-0442(1997)010<1004:MOOTBO>2.0.CO;2", "10.1175/1520-0442(1997)010<1021:TCTITW>2.0.CO;2"},
      {"10.1002/(SICI)1097-4636(199709)36:3<321::AID-JBM4>3.0.CO;2-N",
       "10.1002/(SICI)1097-4636(199709)36:3<330::AID-JBM5>3.0.CO;2-M"},
  };
  for (const auto& [a, b] : pairs) {
    const std::string ka = NormalizeDOIForDedupe(a), kb = NormalizeDOIForDedupe(b);
    EXPECT_FALSE(ka.empty()) << a;
    EXPECT_FALSE(kb.empty()) << b;
    EXPECT_NE(ka, kb) << a << " and " << b;
    EXPECT_EQ(NormalizeDOIForDedupe(ka), ka) << a;
    EXPECT_EQ(NormalizeDOIForDedupe(kb), kb) << b;
  }
  // A SICI DOI keeps its whole syntax.
  EXPECT_EQ(NormalizeDOIForDedupe("10.1002/(SICI)1097-4636(199709)36:3<321::AID-JBM4>3.0.CO;2-N"),
            "10.1002/(sici)1097-4636(199709)36:3<321::aid-jbm4>3.0.co;2-n");
  // A literal "%" stays; only a resolver address is percent-decoded, once.
  EXPECT_EQ(NormalizeDOIForDedupe("10.1000/a%2541"), "10.1000/a%2541");
  EXPECT_EQ(NormalizeDOIForDedupe("https://doi.org/10.1000/a%2541"), "10.1000/a%41");
  EXPECT_EQ(NormalizeDOIForDedupe("10.1000/a%41"), "10.1000/a%41");
  // An escape that spells no character stays an escape: the key is text and its own key, and
  // escapes that do spell one (here "é") are still decoded beside it.
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"https://doi.org/10.1000/%AF", "10.1000/%af"},
      {"https://doi.org/10.1000/caf%C3%A9%FF", "10.1000/caf\u00e9%ff"},
      {"https://doi.org/10.1000/%E6%97", "10.1000/%e6%97"},  // a character cut short
      {"https://doi.org/10.1000/%C3%A9%C3", "10.1000/\u00e9%c3"},
  };
  for (const auto& [address, key] : escapes) {
    const std::string got = NormalizeDOIForDedupe(address);
    EXPECT_EQ(got, key) << address;
    EXPECT_TRUE(base::ValidUTF8(got)) << address;
    EXPECT_EQ(NormalizeDOIForDedupe(got), got) << address;
  }
}

TEST(KeysTest, DOIAndFileHashKeys) {
  const std::vector<std::pair<std::string, std::string>> dois = {
      {"https://doi.org/10.1000/ABC", "10.1000/abc"},
      {"HTTPS://DX.DOI.ORG/10.1000/ABC", "10.1000/abc"},
      {"http://doi.org/10.1000/abc", "10.1000/abc"},
      {"doi: 10.1000/abc", "10.1000/abc"},
      {"DOI:10.1000/abc", "10.1000/abc"},
      {"doi 10.1000/abc", "10.1000/abc"},
      {"<10.1000/abc>", "10.1000/abc"},
      {" \"doi:<https://doi.org/10.1000/ABC>\" ", "10.1000/abc"},
      {"10.1000/abc。", "10.1000/abc"},
      {"10.1000/abc）】", "10.1000/abc"},
      {"<10.1175/1520-0442(1997)010<1004:MOOTBO>2.0.CO;2>", "10.1175/1520-0442(1997)010<1004:mootbo>2.0.co;2"},
      {"  ", ""},
      {"doi:", ""},
      // Other spellings of one DOI.
      {"https://www.doi.org/10.1000/ABC", "10.1000/abc"},
      {"doi.org/10.1000/abc", "10.1000/abc"},
      {"dx.doi.org/10.1000/abc", "10.1000/abc"},
      {"DOI：10.1000/abc", "10.1000/abc"},
      {"https://doi.org/10.1000%2Fabc", "10.1000/abc"},
      {"10.1000.10/abc", "10.1000.10/abc"},
      // Placeholders and other text that is no DOI give no key.
      {"N/A", ""},
      {"n/a", ""},
      {"none", ""},
      {"-", ""},
      {"null", ""},
      {"无", ""},
      {"unknown", ""},
      {"0", ""},
      {"TBD", ""},
      {"https://doi.org/10.xxxx/xxxx", ""},
      {"10.1000/", ""},
      {"10./abc", ""},
      {"10.1000/not a doi", ""},
      {"https://example.org/10.1000/abc", ""},
  };
  for (const auto& [in, want] : dois) {
    EXPECT_EQ(NormalizeDOIForDedupe(in), want) << in;
    // A key read again is the same key.
    EXPECT_EQ(NormalizeDOIForDedupe(want), want) << in;
  }
  EXPECT_EQ(NormalizeFileHash("SHA256:ABCDEF"), "abcdef");
  EXPECT_EQ(NormalizeFileHash(" abcdef "), "abcdef");
  EXPECT_EQ(NormalizeFileHash("sha256:"), "");
}

TEST(SimilarityTest, TermSetsAndOverlap) {
  EXPECT_EQ(SimilarityTermSet("Deep-learning, AI; an _x_ __abc__ 深度学习 2021"),
            (std::set<std::string>{"deep-learning", "abc", "深度学习", "2021"}));
  EXPECT_EQ(PaperTextSimilarity("ab cd ef", "ab cd ef"), 0);  // no term of three characters
  EXPECT_EQ(PaperTextSimilarity("alpha beta gamma", "alpha beta gamma delta epsilon"), 1);
  EXPECT_DOUBLE_EQ(PaperTextSimilarity("alpha beta gamma delta", "alpha beta gamma omega"), 0.75);
  const std::string text = PaperTextForSimilarity(" T ", "A", "", "# H *x*");
  EXPECT_EQ(text, "T\nA\n\nH  x");
  EXPECT_EQ(base::RuneCount(PaperTextForSimilarity(std::string(13000, 'a'), "", "", "")), 12000u);
}

TEST(FtsQueryTest, EveryWordIsAQuotedPhrase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"deep learning", "\"deep\" OR \"learning\""},
      {"  学习 ", "\"学习\""},
      {"a\"b", "\"a\"\"b\""},
      {"NEAR( * AND (x", "\"NEAR(\" OR \"*\" OR \"AND\" OR \"(x\""},
      {"", ""},
      {" \t\n", ""},
      {std::string("a\0b", 3), "\"a\" OR \"b\""},
      {"a a", "\"a\""},
      // Runs of three or more CJK characters add their two-character pieces; shorter runs and
      // the rest of a mixed word stay inside the word's phrase.
      {"深度学习", "\"深度学习\" OR \"深度\" OR \"度学\" OR \"学习\""},
      {"学习 习学习", "\"学习\" OR \"习学习\" OR \"习学\""},
      {"实验1 GPT模型", "\"实验1\" OR \"GPT模型\""},
      {"x\"什么是y", "\"x\"\"什么是y\" OR \"什么\" OR \"么是\""},
      // Full-width forms are folded as the index folds them.
      {"ＧＰＴ 实验１", "\"GPT\" OR \"实验1\""},
      {"ﾃｽﾄ", "\"テスト\" OR \"テス\" OR \"スト\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FtsQuery(in), want) << in;
  EXPECT_DOUBLE_EQ(ScoreFromRank(-3), 0.75);
  EXPECT_DOUBLE_EQ(ScoreFromRank(1.0), 0.5);
}

TEST(SnippetTest, WindowAroundTheHitElseTheStart) {
  const std::string abstract = std::string(10, 'x') + "needle" + std::string(300, 'y');
  EXPECT_EQ(Snippet("Needle", abstract, "content"), abstract.substr(0, 10 + 6 + 120));
  const std::string later = std::string(100, 'x') + "needle" + std::string(300, 'y');
  EXPECT_EQ(Snippet("needle", later, ""), later.substr(40, 60 + 6 + 120));
  // Not in the abstract: its first 180 characters, even when the content has the word.
  const std::string zh = std::string(200, 'z');
  EXPECT_EQ(Snippet("needle", zh, "needle"), std::string(180, 'z') + "...");
  EXPECT_EQ(Snippet("needle", "  ", "short needle text"), "short needle text");
  EXPECT_EQ(Snippet("x", " ", ""), "");
  // Window edges inside multi-byte characters move to character boundaries.
  std::string han;
  for (int i = 0; i < 100; ++i) han += "学";
  const std::string s = Snippet("习", "a" + han + "习" + han, "");
  EXPECT_TRUE(base::ValidUTF8(s)) << s;
  EXPECT_NE(s.find("习"), std::string::npos);
}

TEST(SnippetTest, MatchesFoldCaseAndWidthAndWindowsStayInTheOriginalText) {
  struct Case {
    std::string text, needle;
    std::optional<std::pair<size_t, size_t>> want;
  };
  const std::vector<Case> cases = {
      {"结果表明ＧＰＴ模型", "gpt", std::pair<size_t, size_t>{12, 21}},
      {"实验１的结果", "实验1", std::pair<size_t, size_t>{0, 9}},
      {"Die Straße", "STRASSE", std::pair<size_t, size_t>{4, 11}},
      {"\u212Aelvin", "kelvin", std::pair<size_t, size_t>{0, 8}},
      {"ﬁne", "fi", std::pair<size_t, size_t>{0, 3}},
      {"abc", "", std::pair<size_t, size_t>{0, 0}},
      {"ab", "abc", std::nullopt},
      {"fi", "ﬁx", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindFolded(c.text, c.needle), c.want) << c.text << " / " << c.needle;

  // Each Kelvin sign is three bytes and lower-cases to one: a window placed by positions in a
  // lower-cased copy would start and end 200 bytes early, before the word.
  std::string kelvins;
  for (int i = 0; i < 100; ++i) kelvins += "\u212A";
  const std::string field = kelvins + std::string(100, 'a') + "needle" + std::string(300, 'y');
  const std::string got = Snippet("NEEDLE", field, "");
  EXPECT_EQ(got, field.substr(400 - 60, 60 + 6 + 120));
  EXPECT_EQ(SnippetText(field, "needle", 90), field.substr(400 - 30, 90));
  // The first needle found places the window; none gives the head.
  const std::vector<std::string> needles = {"absent", "y"};
  EXPECT_EQ(SnippetWindow("xxxy", needles, 1, 1, 2), "xy");
  EXPECT_EQ(SnippetWindow("xxxx", needles, 1, 1, 2), "xx...");
}

TEST(NamesTest, IdentifiersAndFileNamesThatCannotEscapeTheirFolder) {
  for (std::string_view bad : std::vector<std::string_view>{"", ".", "..", "../x", "a/b", "a\\b", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(CheckPaperID(bad)) << base::Quote(bad);
  }
  EXPECT_TRUE(CheckPaperID("3f1c-uuid"));
  const std::vector<std::pair<std::string, std::string>> names = {
      {"paper.pdf", "paper.pdf"}, {"../../etc/passwd", "passwd"}, {"C:\\docs\\a.pdf", "a.pdf"}, {"dir/", "dir"}};
  for (const auto& [in, want] : names) {
    auto got = StoredFileName(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want);
  }
  for (std::string_view bad : std::vector<std::string_view>{"", ".", "..", "a/..", "/", std::string_view("a\0.pdf", 6)}) {
    EXPECT_FALSE(StoredFileName(bad)) << base::Quote(bad);
  }
}

TEST(NoteHeaderTest, EncodesSortedEscapedHeaderAndReadsItBack) {
  NoteFields ann{.kind = NormalizeNoteKind("Annotation "), .sourceText = "a --> <b> & c", .location = "p. 3",
                 .markdown = "my note"};
  const std::string stored = EncodeNoteMarkdown(ann);
  EXPECT_EQ(stored,
            "<!-- literature-note {\"kind\":\"annotation\",\"location\":\"p. 3\",\"sourceText\":\"a --\\u003e "
            "\\u003cb\\u003e \\u0026 c\"} -->\nmy note");
  const NoteFields back = DecodeNoteMarkdown(stored);
  EXPECT_EQ(back.kind, "annotation");
  EXPECT_EQ(back.sourceText, "a --> <b> & c");
  EXPECT_EQ(back.location, "p. 3");
  EXPECT_EQ(back.markdown, "my note");

  EXPECT_EQ(EncodeNoteMarkdown({.kind = "note", .sourceText = "", .location = "", .markdown = "plain"}), "plain");
  const NoteFields bad = DecodeNoteMarkdown("<!-- literature-note {oops} -->\n text ");
  EXPECT_EQ(bad.kind, "note");
  EXPECT_EQ(bad.markdown, "text");
  EXPECT_EQ(DecodeNoteMarkdown("<!-- literature-note no end").markdown, "<!-- literature-note no end");
  EXPECT_EQ(NormalizeNoteKind("memo"), "note");
  EXPECT_EQ(NormalizeNoteKind(""), "note");
}

TEST(NoteHeaderTest, TimeStamps) {
  EXPECT_EQ(NoteTimeText(1700000000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(NoteTimeText(1700000000120), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(NoteTimeText(1700000000007), "2023-11-14T22:13:20.007Z");
  EXPECT_EQ(TimeTextMillis("2023-11-14T22:13:20.12Z"), 1700000000120);
  EXPECT_EQ(TimeTextMillis("2023-11-15T06:13:20+08:00"), 1700000000000);
  EXPECT_EQ(TimeTextMillis("2023-11-14 22:13:20"), 1700000000000);
  EXPECT_EQ(TimeTextMillis("yesterday"), 0);
  EXPECT_EQ(TimeTextMillis(" "), 0);
}

TEST(MetadataTest, FlagsTextsAndMarkdownText) {
  const base::Json m = base::Json::parse(
      R"({"a":"是","b":"已锁定","c":" Yes ","d":0,"e":2.5,"f":"no","g":null,"h":["x","y"],"i":[1," ",true],"j":[],"k":"  ","l":7})");
  for (const char* key : {"a", "b", "c", "e"}) EXPECT_TRUE(MetadataBool(m, {key})) << key;
  for (const char* key : {"d", "f", "g", "missing"}) EXPECT_FALSE(MetadataBool(m, {key})) << key;
  EXPECT_TRUE(MetadataBool(m, {"f", "a"}));   // "no" does not decide
  EXPECT_FALSE(MetadataBool(m, {"d", "a"}));  // 0 decides
  EXPECT_EQ(MetadataString(m, {"h"}), "x; y");
  EXPECT_EQ(MetadataString(m, {"i"}), "1; true");
  EXPECT_EQ(MetadataString(m, {"j", "k", "l"}), "7");
  EXPECT_EQ(MetadataString(m, {"missing"}), "");
  EXPECT_EQ(MarkdownToText("# Title\n*em* [link](u) `c` _x_ > q"), "Title\n em   link  u   c   x    q");
  // An underscore inside a word is the word's (an identifier, a DOI's suffix); one at a word's
  // edge is emphasis.
  EXPECT_EQ(MarkdownToText("doi:10.1162/neco_a_01281 and snake_case, __bold__ _em_ ä_ö"),
            "doi:10.1162/neco_a_01281 and snake_case,   bold    em  ä_ö");
}

}  // namespace
}  // namespace kelvanto::literature
