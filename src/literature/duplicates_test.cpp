// Duplicates on a real database: DOI and hash keys, text similarity, locked papers on both
// sides, online papers, and the records left on replaced papers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "base/json.h"
#include "base/text.h"
#include "literature/text.h"
#include "store/db.h"
#include "store/migrate.h"
#include "literature/test_util.h"
#include "literature/misread_test_util.h"

namespace kelvanto::literature {
namespace {

using testing::LibraryTest;

// Enough words for a text comparison to mean something.
const char* kLongText =
    "graphene oxide membranes filter saline water through stacked nanochannels whose spacing controls "
    "selectivity permeability tradeoff humidity swelling cations hydrated radius sieving interlayer "
    "distance crosslinking diamine reduces expansion improving rejection sodium chloride magnesium "
    "sulfate forward osmosis pressure driven flux measured dead end cell laminar flow reverse "
    "operation stability hours fouling resistance protein adsorption bacteria chlorine exposure";

// `n` numbered words of one stem: distinct texts of a known number of terms.
std::string Words(std::string_view stem, int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += std::string(stem) + std::to_string(1000 + i) + " ";
  return s;
}

class DuplicatesTest : public LibraryTest {
 protected:
  std::string Status(const std::string& id) {
    auto db = store::Open(DBPath());
    auto st = db->Conn().Prepare("SELECT status FROM literature_papers WHERE id=?");
    EXPECT_TRUE(st && st->Bind(1, id) && *st->Step());
    return st->ColumnText(0);
  }
  // A library made by the migrations before `before` holding `rows`, then opened (and so
  // upgraded) as the library.
  void OpenUpgraded(const std::filesystem::path& path, std::string_view before, const std::string& rows) {
    {
      std::vector<store::Migration> earlier;
      for (const store::Migration& m : store::EmbeddedMigrations()) {
        if (m.name < before) earlier.push_back(m);
      }
      auto db = store::Open(path, earlier);
      ASSERT_TRUE(db) << db.error().text();
      ASSERT_TRUE(db->Conn().Exec(rows));
    }
    auto lib = Service::Open(path, DocDir());
    ASSERT_TRUE(lib) << lib.error().text();
    lib_ = *lib;
  }
  base::Json Meta(const std::string& id) {
    auto db = store::Open(DBPath());
    auto st = db->Conn().Prepare("SELECT metadata_json FROM literature_papers WHERE id=?");
    EXPECT_TRUE(st && st->Bind(1, id) && *st->Step());
    return base::Json::parse(st->ColumnText(0));
  }
};

TEST_F(DuplicatesTest, DoiHashAndTextReplaceLiveLocalPapers) {
  // Titles that differ in case and spacing only; a file hash matches whatever the text. The
  // incoming text holds each one's.
  Put({.ID = "old-doi", .Title = "GRAPHENE  membranes", .DOI = "10.1000/XYZ",
       .ContentText = "graphene oxide membranes filter saline water"});
  Put({.ID = "old-hash", .Title = "Graphene Membranes", .ContentText = "gamma delta", .FileHash = "abcdef"});
  Put({.ID = "old-text", .Title = "graphene membranes", .Authors = "Ann Smith; Bo Li", .ContentText = kLongText});
  Put({.ID = "online", .Title = "Cloud copy", .DOI = "10.1000/xyz", .Source = "online"});
  Put({.ID = "other", .Title = "Unrelated astronomy", .ContentText = "stars galaxies"});
  ASSERT_TRUE(lib_->AddNote(ctx_, {.paperId = "old-doi", .markdown = "n"}));

  Paper p = Put({.ID = "new", .Title = "Graphene membranes", .Authors = "A. Smith, B. Li",
                 .DOI = "HTTPS://DOI.ORG/10.1000/xyz。", .ContentText = kLongText, .FileHash = "SHA256:ABCDEF"});
  const base::Json& m = p.Metadata;
  // The alike text without a DOI is no copy of a paper with one: it stays.
  EXPECT_EQ(m["deduplicatedPaperIds"], base::Json::parse(R"(["old-doi","old-hash"])"));
  EXPECT_EQ(m["deduplicationReasons"]["old-doi"], base::Json::parse(R"(["doi"])"));
  EXPECT_EQ(m["deduplicationReasons"]["old-hash"], base::Json::parse(R"(["file_hash"])"));
  EXPECT_EQ(m["deduplicatedPaperNames"],
            base::Json::parse(R"({"old-doi":"GRAPHENE  membranes","old-hash":"Graphene Membranes"})"));
  EXPECT_EQ(Status("old-text"), "ready");
  Paper t =
      Put({.ID = "new-text", .Title = "Graphene membranes", .Authors = "Ann Smith, Bo Li", .ContentText = kLongText});
  EXPECT_EQ(t.Metadata->at("deduplicationReasons"), base::Json::parse(R"({"old-text":["content_similarity:1.000"]})"));
  EXPECT_TRUE(PaperHasDeduplicationMetadata(p));
  for (const char* id : {"old-doi", "old-hash", "old-text"}) {
    EXPECT_EQ(Status(id), "deleted") << id;
    const base::Json meta = Meta(id);
    EXPECT_EQ(meta["replacementPaperId"], id == std::string("old-text") ? "new-text" : "new");
    EXPECT_EQ(meta["deletedByDeduplication"], true);
    EXPECT_TRUE(meta.contains("deletedAt"));
    EXPECT_TRUE(meta["dedupeReasons"].is_array());
  }
  // The reader's note follows the paper that replaced its own.
  auto moved = lib_->ListNotes(ctx_, "new", 10);
  ASSERT_TRUE(moved) << moved.error().text();
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].paperId, "new");
  EXPECT_TRUE(lib_->ListNotes(ctx_, "old-doi", 10)->empty());
  EXPECT_EQ(Status("online"), "ready");  // never a candidate
  EXPECT_EQ(Status("other"), "ready");
  // Re-upserting under its own id lists nothing.
  Paper again = Put({.ID = "new", .Title = "Graphene membranes", .ContentText = kLongText});
  EXPECT_FALSE(PaperHasDeduplicationMetadata(again));
  // An online paper replaces nothing, even with an equal DOI.
  Put({.ID = "live", .Title = "Live", .DOI = "10.2/abc"});
  Put({.ID = "cloud2", .Title = "Cloud", .DOI = "10.2/abc", .Source = "online"});
  EXPECT_EQ(Status("live"), "ready");
}

// The paper a replacement deletes leaves its translations to it, as it leaves its notes; a
// replacement with a translation of its own keeps that one.
TEST_F(DuplicatesTest, AReplacementKeepsTheTranslations) {
  const base::Json translated{{"translationPath", "/files/old/a.translated.zh.md"},
                              {"translationModel", "tr-model"},
                              {"translationTokens", 12},
                              {"translationBlockPath", "/files/old/a.translated.zh.json"},
                              {"translationBlockSourceHash", "h1"},
                              {"note", "not a translation"}};
  Put({.ID = "old", .Title = "Graphene membranes", .DOI = "10.1000/xyz", .ContentText = kLongText,
       .Metadata = translated});
  Paper p = Put({.ID = "new", .Title = "Graphene membranes", .DOI = "10.1000/xyz", .ContentText = kLongText});
  ASSERT_EQ(Status("old"), "deleted");
  const base::Json m = Meta("new");
  for (const char* key : {"translationPath", "translationModel", "translationTokens", "translationBlockPath",
                          "translationBlockSourceHash"}) {
    EXPECT_EQ(m.value(key, base::Json()), translated[key]) << key;
    EXPECT_EQ(p.Metadata->value(key, base::Json()), translated[key]) << key;
  }
  EXPECT_FALSE(m.contains("note"));

  Paper own = Put({.ID = "newer", .Title = "Graphene membranes", .DOI = "10.1000/xyz", .ContentText = kLongText,
                   .Metadata = base::Json{{"translationPath", "/files/newer/b.translated.zh.md"}}});
  ASSERT_EQ(Status("new"), "deleted");
  EXPECT_EQ(Meta("newer")["translationPath"], "/files/newer/b.translated.zh.md");
  EXPECT_FALSE(Meta("newer").contains("translationModel"));
}

// The similarity that proves two texts one paper is inclusive; a paper proven the same is still
// replaced only by a text that holds its own.
TEST_F(DuplicatesTest, SimilarityThresholdIsInclusive) {
  const auto words = [](int from, int to) { return Words("term", from, to); };
  // 50 terms each (one-letter titles are no terms): 44 shared is 0.88, 43 shared is 0.86.
  Put({.ID = "at", .Title = "x", .Authors = "Ann Smith", .ContentText = words(0, 50)});
  const Paper at_probe{.ID = "probe", .Source = "local", .Title = "x", .Authors = "Ann Smith",
                       .ContentText = words(0, 44) + words(50, 56)};
  auto m = lib_->FindSimilarActivePaper(ctx_, at_probe);
  ASSERT_TRUE(m && *m);
  EXPECT_DOUBLE_EQ((*m)->Score, 0.88);
  Put({.ID = "below", .Title = "v", .Authors = "Ann Smith", .ContentText = words(300, 350)});
  const Paper below_probe{.ID = "probe", .Source = "local", .Title = "v", .Authors = "Ann Smith",
                          .ContentText = words(300, 343) + words(400, 407)};
  m = lib_->FindSimilarActivePaper(ctx_, below_probe);
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
  // Neither of the alike texts holds the other's: both stay.
  Paper p = Put({.ID = "in", .Title = "x", .Authors = "Ann Smith", .ContentText = at_probe.ContentText});
  EXPECT_FALSE(PaperHasDeduplicationMetadata(p));
  EXPECT_EQ(Status("at"), "ready");
  // A text that holds it, with a few words of its own, replaces it.
  p = Put({.ID = "in2", .Title = "x", .Authors = "Ann Smith", .ContentText = words(0, 50) + words(60, 62)});
  EXPECT_EQ(p.Metadata->at("deduplicationReasons"), base::Json::parse(R"({"at":["content_similarity:1.000"]})"));
}

TEST_F(DuplicatesTest, DistinctPapersAreNeverReplacedByText) {
  // Papers from one template with their own DOIs: each stays, though their texts match.
  const std::string tmpl = std::string(kLongText) + " " + Words("template", 0, 20);
  for (int i = 0; i < 4; ++i) {
    Paper p = Put({.ID = "tpl" + std::to_string(i), .Title = "Membranes", .Authors = "Ann Smith",
                   .DOI = "10.9/tpl." + std::to_string(i), .ContentText = tmpl});
    EXPECT_FALSE(PaperHasDeduplicationMetadata(p)) << i;
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Status("tpl" + std::to_string(i)), "ready") << i;

  // A title whose words all lie in a longer paper is not that paper; nor is a short part of it.
  Put({.ID = "long", .Title = "Graphene oxide membranes", .ContentText = kLongText});
  Paper title_only = Put({.ID = "title-only", .Title = "Graphene oxide membranes"});
  EXPECT_FALSE(PaperHasDeduplicationMetadata(title_only));
  Paper part = Put({.ID = "part", .Title = "Graphene membranes part two",
                    .ContentText = "saline water through stacked nanochannels"});
  EXPECT_FALSE(PaperHasDeduplicationMetadata(part));
  EXPECT_EQ(Status("long"), "ready");
  EXPECT_EQ(Status("title-only"), "ready");

  // The same text and authors without a DOI is no copy of a paper with its own DOI.
  Paper same = Put({.ID = "same", .Title = "Membranes", .Authors = "Ann Smith", .ContentText = tmpl});
  EXPECT_FALSE(PaperHasDeduplicationMetadata(same));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Status("tpl" + std::to_string(i)), "ready") << i;

  // The vector step asks the same question.
  const std::string stars = Words("stellar", 0, 60);
  Put({.ID = "live-a", .Title = "Stars", .DOI = "10.9/a", .ContentText = stars});
  Paper probe{.ID = "probe", .Source = "local", .Title = "Stars", .DOI = "10.9/b", .ContentText = stars};
  auto m = lib_->FindSimilarActivePaper(ctx_, probe);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_FALSE(*m);
  Paper title_probe{.ID = "probe", .Source = "local", .Title = "Graphene oxide membranes filter"};
  m = lib_->FindSimilarActivePaper(ctx_, title_probe);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_FALSE(*m) << (*m)->ID;
}

// Papers stored before the library kept signatures, or changed behind its back, are still
// compared by their current text.
TEST_F(DuplicatesTest, PapersWithoutAStoredSignatureAreStillCompared) {
  const std::string quokka = Words("quokka", 0, 50), tidal = Words("tidal", 0, 50);
  Put({.ID = "older", .Title = "Membranes", .Authors = "Ann Smith", .ContentText = kLongText});
  Put({.ID = "changed", .Title = "Stars", .Authors = "Ann Smith", .ContentText = Words("stellar", 0, 50)});
  Put({.ID = "flipped", .Title = "Quokka", .Authors = "Ann Smith", .ContentText = quokka, .Source = "online"});
  {
    auto db = store::Open(DBPath());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Conn().Exec("DELETE FROM literature_paper_signatures WHERE paper_id='older';"
                                "DELETE FROM literature_paper_terms WHERE paper_id='older';"
                                "UPDATE literature_papers SET content_text='" + tidal + "' WHERE id='changed';"
                                "UPDATE literature_papers SET source='local' WHERE id='flipped';"));
  }
  Paper a = Put({.ID = "a", .Title = "Membranes", .Authors = "Ann Smith", .ContentText = kLongText});
  EXPECT_EQ(a.Metadata->at("deduplicatedPaperIds"), base::Json::parse(R"(["older"])"));
  Paper b = Put({.ID = "b", .Title = "Stars", .Authors = "Ann Smith", .ContentText = tidal});
  EXPECT_EQ(b.Metadata->at("deduplicatedPaperIds"), base::Json::parse(R"(["changed"])"));
  Paper c = Put({.ID = "c", .Title = "Quokka", .Authors = "Ann Smith", .ContentText = quokka});
  EXPECT_EQ(c.Metadata->at("deduplicatedPaperIds"), base::Json::parse(R"(["flipped"])"));
  // A deleted paper is no candidate any more.
  ASSERT_TRUE(lib_->DeletePaper(ctx_, "c"));
  Paper d = Put({.ID = "d", .Title = "Quokka", .Authors = "Ann Smith", .ContentText = quokka});
  EXPECT_FALSE(PaperHasDeduplicationMetadata(d));
}

TEST(TermSketch, BoundsTheOverlapFromAbove) {
  auto set = [](int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += "w" + std::to_string(1000 + i) + " ";
    return SimilarityTermHashes(s);
  };
  const struct {
    int a0, a1, b0, b1;
  } cases[] = {{0, 100, 0, 100}, {0, 100, 50, 150}, {0, 100, 100, 200}, {0, 2000, 100, 2100}, {0, 5, 3, 900}};
  for (const auto& c : cases) {
    const auto a = set(c.a0, c.a1), b = set(c.b0, c.b1);
    const size_t common = static_cast<size_t>(std::max(0, std::min(c.a1, c.b1) - std::max(c.a0, c.b0)));
    const size_t bound = TermOverlapBound(TermSketch(a), TermSketch(b), 99999);
    EXPECT_GE(bound, common) << c.a0 << ".." << c.a1 << " / " << c.b0 << ".." << c.b1;
    EXPECT_EQ(DecodeTermHashes(EncodeTermHashes(a)), a);
  }
  // Unrelated sets of the same size are ruled out by the bound alone.
  const auto a = set(0, 1500), b = set(5000, 6500);
  EXPECT_LT(TermOverlapBound(TermSketch(a), TermSketch(b), 99999), 1500 * 88 / 100);
  // A saturated bucket or a malformed sketch bounds nothing.
  std::string full(kTermSketchBuckets, '\xff');
  EXPECT_EQ(TermOverlapBound(full, TermSketch(a), 7), 7u);
  EXPECT_EQ(TermOverlapBound("short", TermSketch(a), 7), 7u);
}

// A lock keeps out only the paper it holds: the same publication is answered by the locked
// paper and stored nowhere; another paper under the same DOI key is stored beside it.
TEST_F(DuplicatesTest, ALockedPaperKeepsOutOnlyItself) {
  Put({.ID = "locked-doi", .Title = "Sediment transport in braided rivers", .Authors = "Ann Smith",
       .Journal = "Journal of Rivers", .DOI = "10.5555/lit7.a9", .PublishedAt = "2019", .Locked = true});
  Paper kept = Put({.ID = "copy", .Title = "Sediment Transport in Braided Rivers", .DOI = "doi: 10.5555/LIT7.A9"});
  EXPECT_EQ(kept.ID, "locked-doi");  // the locked paper, as stored
  EXPECT_TRUE(kept.Locked);
  auto absent = lib_->GetPaper(ctx_, "copy");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  Paper other = Put({.ID = "other", .Title = "Protein folding kinetics of lysozyme", .Authors = "Carl Roe",
                     .Journal = "Biophysics Letters", .DOI = "10.5555/LIT7.A9", .PublishedAt = "2023"});
  EXPECT_EQ(other.ID, "other");
  EXPECT_EQ(other.Title, "Protein folding kinetics of lysozyme");
  EXPECT_FALSE(other.Locked);
  EXPECT_EQ(Status("other"), "ready");
  EXPECT_EQ(Status("locked-doi"), "ready");
  const Paper probe{.Source = "local", .Title = "Erratum", .DOI = "10.5555/lit7.a9"};
  auto locked = lib_->FindKeepingPaper(ctx_, probe);
  ASSERT_TRUE(locked) << locked.error().text();
  EXPECT_FALSE(*locked);

  // The same bytes are the locked paper too; alike text without the same authors is not.
  Put({.ID = "locked-text", .Title = "Membranes", .ContentText = kLongText, .FileHash = "beef", .Locked = true});
  EXPECT_EQ(Put({.ID = "same-file", .Title = "Membranes", .FileHash = "BEEF"}).ID, "locked-text");
  Paper beside = Put({.ID = "similar", .Title = "Membranes", .ContentText = kLongText});
  EXPECT_EQ(beside.ID, "similar");
  EXPECT_FALSE(PaperHasDeduplicationMetadata(beside));
  EXPECT_EQ(Status("locked-text"), "ready");
  EXPECT_EQ(Status("similar"), "ready");
}

TEST_F(DuplicatesTest, SimilarActivePaperPrefersALateDoiMatch) {
  Put({.ID = "a-similar", .Title = "Membranes", .Authors = "Ann Smith", .ContentText = kLongText});
  Put({.ID = "z-doi", .Title = "membranes", .DOI = "10.7/same", .ContentText = "stars"});
  Paper probe{.ID = "probe", .Source = "local", .Title = "Membranes", .Authors = "Ann Smith", .DOI = "10.7/SAME",
              .ContentText = kLongText};
  auto m = lib_->FindSimilarActivePaper(ctx_, probe);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->ID, "z-doi");
  EXPECT_EQ((*m)->Score, 1);
  probe.DOI = "";
  m = lib_->FindSimilarActivePaper(ctx_, probe);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->ID, "a-similar");
  probe.Source = "online";
  EXPECT_FALSE(*lib_->FindSimilarActivePaper(ctx_, probe));

  Paper decoded;
  decoded.Metadata = base::Json::parse(R"({"deduplicatedPaperIds":[]})");
  EXPECT_FALSE(PaperHasDeduplicationMetadata(decoded));
  decoded.Metadata = base::Json::parse(R"({"deduplicatedPaperIds":["x"]})");
  EXPECT_TRUE(PaperHasDeduplicationMetadata(decoded));
}

// A DOI field that holds no DOI is kept as typed but joins no papers: neither as a duplicate
// nor as the DOI of a locked paper.
TEST_F(DuplicatesTest, PlaceholderDoisNeitherReplaceNorBlockPapers) {
  const char* placeholders[] = {"N/A", "n/a", "none", "-", "null", "无", "unknown", "0", "TBD",
                                "https://doi.org/10.xxxx/xxxx"};
  int n = 0;
  for (const char* doi : placeholders) {
    const std::string a = "a" + std::to_string(n), b = "b" + std::to_string(n++);
    Put({.ID = a, .Title = "First " + a, .DOI = doi, .ContentText = Words("first" + a, 0, 50)});
    Paper second = Put({.ID = b, .Title = "Second " + b, .DOI = doi, .ContentText = Words("second" + b, 0, 50)});
    EXPECT_FALSE(PaperHasDeduplicationMetadata(second)) << doi;
    EXPECT_EQ(Status(a), "ready") << doi;
    EXPECT_EQ(second.DOI, doi);  // kept as typed
  }
  Put({.ID = "locked-na", .Title = "Locked", .DOI = "N/A", .Locked = true});
  Paper beside = Put({.ID = "after-locked", .Title = "Another", .DOI = "n/a"});
  EXPECT_EQ(beside.ID, "after-locked");
  EXPECT_EQ(Status("after-locked"), "ready");
}

TEST_F(DuplicatesTest, SpellingsOfOneDoiReplaceTheEarlierCopy) {
  const char* spellings[] = {"https://www.doi.org/10.1000/Spell", "doi.org/10.1000/spell", "doi：10.1000/spell",
                             "https://doi.org/10.1000%2Fspell"};
  int n = 0;
  for (const char* doi : spellings) {
    const std::string old_id = "old" + std::to_string(n), new_id = "new" + std::to_string(n++);
    Put({.ID = old_id, .Title = "Stored", .DOI = "10.1000/spell"});
    Paper p = Put({.ID = new_id, .Title = "Stored", .DOI = doi});
    ASSERT_TRUE(PaperHasDeduplicationMetadata(p)) << doi;
    EXPECT_EQ(p.Metadata->at("deduplicationReasons").at(old_id), base::Json::parse(R"(["doi"])")) << doi;
    EXPECT_EQ(Status(old_id), "deleted") << doi;
  }
  // The locked-paper check reads them alike too.
  Put({.ID = "locked", .Title = "Mine", .DOI = "10.2000/lock", .Locked = true});
  EXPECT_EQ(Put({.ID = "blocked", .Title = "Mine", .DOI = "https://www.doi.org/10.2000%2FLOCK"}).ID, "locked");
}

// Entries with a title and a few fields, as typed or imported without the paper's text: a
// shared title (or most of one) is no evidence that they are one paper.
TEST_F(DuplicatesTest, MetadataOnlyPapersAreNotReplacedByTheirTitles) {
  const struct {
    PaperInput first, second;
  } cases[] = {
      {{.Title = "Deep learning", .Authors = "Yann LeCun; Yoshua Bengio; Geoffrey Hinton", .Journal = "Nature",
        .PublishedAt = "2015-05-28"},
       {.Title = "Deep learning", .Authors = "Ian Goodfellow; Yoshua Bengio; Aaron Courville",
        .Journal = "MIT Press", .PublishedAt = "2016"}},
      {{.Title = "Editorial", .Journal = "Journal of Hydrology"}, {.Title = "Editorial", .Journal = "Cell"}},
      {{.Title = "A Survey of Large Language Models"}, {.Title = "A Survey on Large Language Models"}},
      {{.Title = "Attention mechanisms in graph neural networks for molecular property prediction"},
       {.Title = "Correction to: Attention mechanisms in graph neural networks for molecular property prediction"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    PaperInput first = c.first, second = c.second;
    first.ID = "first" + std::to_string(n);
    second.ID = "second" + std::to_string(n++);
    Put(first);
    Paper p = Put(second);
    EXPECT_FALSE(PaperHasDeduplicationMetadata(p)) << first.Title << " / " << second.Title;
    EXPECT_EQ(Status(first.ID), "ready") << first.Title;
  }
}

// Two texts alike are one paper only when both name the same authors and what is known of
// their venue and year agrees; a venue one side lacks, or written another way, does not keep a
// copy apart, and without the authors' names nothing proves the texts one paper. A copy proven
// the same replaces the paper only when it records as much: initials for the names in full
// are kept out by the paper that has them, and full names for initials replace it.
TEST_F(DuplicatesTest, AlikeTextsOfOtherAuthorsVenuesOrYearsAreOtherPapers) {
  const PaperInput stored{.Title = "Membranes", .Authors = "Ann Smith; Bo Li", .Journal = "Journal of Membranes",
                          .PublishedAt = "2021-03-04"};
  const struct {
    const char* name;
    std::string stored_authors, authors, journal, published;
    bool proven, replaced;
  } cases[] = {
      {"other authors", stored.Authors, "Carl Jung; Dora Maar", "Journal of Membranes", "2021", false, false},
      {"other venue", stored.Authors, "Ann Smith; Bo Li", "Desalination", "2021", false, false},
      {"other year", stored.Authors, "Ann Smith; Bo Li", "Journal of Membranes", "2023-01-01", false, false},
      {"initials and the same year", stored.Authors, "A. Smith, B. Li", "The Journal of Membranes", "2021", true,
       false},
      {"full names for initials, the same year", "A. Smith; B. Li", "Ann Smith, Bo Li", "The Journal of Membranes",
       "2021", true, true},
      {"authors unknown", stored.Authors, "", "", "", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string tag = std::to_string(n++);
    PaperInput first = stored, second = stored;
    first.ID = "stored" + tag;
    second.ID = "incoming" + tag;
    first.ContentText = second.ContentText = Words("membrane" + tag + "x", 0, 60);
    first.Authors = c.stored_authors;
    second.Authors = c.authors;
    second.Journal = c.journal;
    second.PublishedAt = c.published;
    Put(first);
    // The vector step asks the same question.
    const Paper probe{.ID = "probe", .Source = "local", .Title = second.Title, .Authors = second.Authors,
                      .Journal = second.Journal, .PublishedAt = second.PublishedAt, .ContentText = second.ContentText};
    auto similar = lib_->FindSimilarActivePaper(ctx_, probe);
    ASSERT_TRUE(similar) << similar.error().text();
    EXPECT_EQ(similar->has_value(), c.proven) << c.name;
    Put(second);
    EXPECT_EQ(Status(first.ID), c.replaced ? "deleted" : "ready") << c.name;
  }
}

// One DOI replaces a paper only when the rest of its metadata agrees; text similarity never
// replaces a paper of another title (the next report of a series). Titles that differ in case
// and spacing only are one title. The vector step asks the same question.
TEST_F(DuplicatesTest, ADoiOrAlikeTextReplacesOnlyAPaperTheMetadataDoesNotContradict) {
  const PaperInput stored{.Title = "Deep learning", .Authors = "Yann LeCun; Yoshua Bengio; Geoffrey Hinton",
                          .Journal = "Nature", .PublishedAt = "2015-05-28"};
  struct Case {
    const char* name;
    bool same_doi;  // else alike text and no DOI
    std::string title, authors, journal, published;
    bool replaced;
    bool proven;            // what the metadata alone proves (the vector step's old question)
    bool same_text = true;  // else a text of its own (under one DOI) or 5 of 65 terms its own
    bool kept_out = false;  // the live paper holds it and records as much: it is not stored
  } cases[] = {
      {"doi, all else different", true, "Attention is all you need", "Ashish Vaswani; Noam Shazeer",
       "Advances in Neural Information Processing Systems", "2017", false, false},
      {"doi, another title only", true, "Deep learning in neural networks", stored.Authors, "Nature", "2015", false,
       false},
      // The same text under the DOI is the same document, whatever year a cover page gives it;
      // a copy recording another year replaces nothing, nor is it kept out.
      {"doi, another year only", true, "Deep learning", stored.Authors, "Nature", "2019", false, true},
      {"doi, another year and text", true, "Deep learning", stored.Authors, "Nature", "2019", false, false, false},
      {"doi, same title", true, "DEEP   Learning", stored.Authors, "Nature", "2015", true, true},
      // Without the authors and the year the paper records, the copy is kept out.
      {"doi, same title, fields unknown", true, "Deep learning", "", "Nature", "", false, true, true, true},
      // A book and its review under the book's DOI: neither text holds the other.
      {"doi, same title, another text", true, "Deep learning", stored.Authors, "Nature", "2015", false, true, false},
      {"text, the next report", false, "Situation report 52", stored.Authors, "", "", false, false, false},
      {"text, same report", false, "situation  REPORT 51", stored.Authors, "", "", true, true},
      {"text, same report, no authors", false, "Situation report 51", "", "", "", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string tag = std::to_string(n++);
    PaperInput first = stored, second = stored;
    first.ID = "stored" + tag;
    second.ID = "incoming" + tag;
    second.Title = c.title;
    second.Authors = c.authors;
    second.Journal = c.journal;
    second.PublishedAt = c.published;
    if (c.same_doi) {
      first.DOI = "10.1038/nature" + tag;
      second.DOI = "https://doi.org/10.1038/NATURE" + tag;
      first.ContentText = Words("deep" + tag + "x", 0, 60);
      second.ContentText = c.same_text ? first.ContentText : Words("other" + tag + "x", 0, 60);
    } else {
      // A series' boilerplate: 60 terms shared, 5 of 65 its own.
      first.Title = "Situation report 51";
      first.Authors = c.authors;
      first.Journal = first.PublishedAt = second.Journal = second.PublishedAt = "";
      first.ContentText = Words("outbreak" + tag + "x", 0, 60) + Words("week" + tag + "a", 0, 5);
      second.ContentText =
          c.same_text ? first.ContentText : Words("outbreak" + tag + "x", 0, 60) + Words("week" + tag + "b", 0, 5);
    }
    Put(first);
    const Paper probe{.ID = "probe", .Source = "local", .Title = second.Title, .Authors = second.Authors,
                      .Journal = second.Journal, .DOI = second.DOI, .PublishedAt = second.PublishedAt,
                      .ContentText = second.ContentText};
    auto similar = lib_->FindSimilarActivePaper(ctx_, probe);
    ASSERT_TRUE(similar) << similar.error().text();
    EXPECT_EQ(similar->has_value(), c.proven) << c.name;
    const Paper answered = Put(second);
    EXPECT_EQ(Status(first.ID), c.replaced ? "deleted" : "ready") << c.name;
    if (c.kept_out) {
      EXPECT_EQ(answered.ID, first.ID) << c.name;
      auto absent = lib_->GetPaper(ctx_, second.ID);
      ASSERT_TRUE(absent);
      EXPECT_FALSE(*absent) << c.name;
    } else {
      EXPECT_EQ(Status(second.ID), "ready") << c.name;
    }
  }
}

// A library keyed under the earlier reading of a DOI, which decoded a bare "%2F" and dropped a
// trailing ".": the upgrade keys it again, so distinct DOIs no longer replace each other.
TEST_F(DuplicatesTest, PapersKeyedByTheEarlierReadingAreKeyedAgainOnUpgrade) {
  const auto path = home_.path() / "keyed.db";
  ASSERT_NO_FATAL_FAILURE(OpenUpgraded(
      path, "009",
      "INSERT INTO literature_papers (id,title,doi,doi_key,content_text,metadata_json) VALUES "
      "('pct','Same title','10.1000/a%2Fb','10.1000/a/b','','{}'),"
      "('dot','Same title','10.1000/c.','10.1000/c','','{}'),"
      "('none','Same title','','','','{}');"
      "INSERT INTO literature_paper_signatures (paper_id,doi_key) VALUES ('pct','10.1000/a/b'),('dot','10.1000/c');"));
  {
    auto db = store::Open(path);
    ASSERT_TRUE(db);
    auto st = db->Conn().Prepare("SELECT group_concat(id || '=' || doi_key, ' ') FROM literature_papers");
    ASSERT_TRUE(st && *st->Step());
    EXPECT_EQ(st->ColumnText(0), "pct=10.1000/a%2fb dot=10.1000/c. none=");
  }
  const auto status = [&](const std::string& id) {
    auto db = store::Open(path);
    auto st = db->Conn().Prepare("SELECT status FROM literature_papers WHERE id=?");
    EXPECT_TRUE(st && st->Bind(1, id) && *st->Step()) << id;
    return st->ColumnText(0);
  };
  Put({.ID = "slash", .Title = "Same title", .DOI = "10.1000/a/b"});
  Put({.ID = "bare", .Title = "Same title", .DOI = "10.1000/c"});
  for (const char* id : {"pct", "dot", "slash", "bare"}) EXPECT_EQ(status(id), "ready") << id;
  // Each still finds and replaces its own copy.
  auto found = lib_->FindPaperByDOIOrID(ctx_, "https://doi.org/10.1000/A%252Fb", "");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, "pct");
  Put({.ID = "pct-again", .Title = "Same title", .DOI = "10.1000/A%2Fb"});
  EXPECT_EQ(status("pct"), "deleted");
  EXPECT_EQ(status("slash"), "ready");
}

// A library stored before the DOI key was kept: the upgrade keys its papers, so the look-up
// and the locked-paper check find them by any spelling of their DOI, and a placeholder the
// earlier reading took for a DOI no longer keeps an alike paper apart.
TEST_F(DuplicatesTest, PapersStoredBeforeTheDoiKeyAreKeyedOnUpgrade) {
  ASSERT_NO_FATAL_FAILURE(OpenUpgraded(
      home_.path() / "older.db", "007",
      "INSERT INTO literature_papers (id,title,doi,content_text,metadata_json) VALUES "
      "('old','Old','https://doi.org/10.3000/Old','','{\"locked\":true}'),"
      "('na','Unknown','N/A','" + std::string(kLongText) + "','{}');"
      "UPDATE literature_papers SET authors='Ann Smith' WHERE id='na';"
      "INSERT INTO literature_paper_signatures (paper_id,doi_key) VALUES ('old','10.3000/old'),('na','n/a');"));
  auto found = lib_->FindPaperByDOIOrID(ctx_, "doi：10.3000/old", "");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->ID, "old");
  EXPECT_EQ(Put({.ID = "copy", .Title = "Old", .DOI = "10.3000/OLD"}).ID, "old");
  // Text that is no DOI still finds the field that reads the same.
  found = lib_->FindPaperByDOIOrID(ctx_, "n/a", "");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, "na");
  Paper same =
      Put({.ID = "same", .Title = "Unknown", .Authors = "Ann Smith", .DOI = "n/a", .ContentText = kLongText});
  EXPECT_EQ(same.Metadata->at("deduplicatedPaperIds"), base::Json::parse(R"(["na"])"));
}

// Two copies of one paper under one DOI, through the upsert, in both orders, the first locked or
// not: an upload replaces a paper only when nothing of the paper's text is missing from it, and
// is kept out only when nothing of its own is missing from the paper. A copy lacking a page or
// with a page unread is the lesser; a scan misread anywhere, however rarely and in whatever
// letters, holds neither the clean copy nor is held by it, so both stay. Copies that print the
// same words in other forms (a stamp on every page, a cover in front, the first page printed
// before the whole paper, ligatures, full-width digits, capitals, words hyphenated at line ends,
// the title and authors in another style) still fold.
TEST_F(DuplicatesTest, AnUploadReplacesOnlyWhenNothingOfTheOlderTextIsMissing) {
  using testing::Joined, testing::PaperWords;
  const std::string title = "Root growth of alpine sedges", authors = "Ann Holt, Bo Chen";
  const std::string head = title + "\nAnn Holt, Bo Chen\n\n";
  const std::vector<std::string> pages = PaperWords(24);
  const std::string clean = head + Joined(pages);
  // Each page under its journal line, as a layout reading gives it; the text of page `unread`
  // (0-based) not read.
  const auto paged = [&](const std::function<std::string(int)>& line, int unread = -1) {
    std::string s = head;
    for (size_t i = 0; i < pages.size(); ++i) {
      if (i % 450 == 0) s += "\n" + line(static_cast<int>(i / 450)) + "\n";
      if (static_cast<int>(i / 450) != unread) s += pages[i] + (i % 9 == 8 ? "\n" : " ");
    }
    return s;
  };
  const auto journal_line = [](int p) { return "Fen Letters 12 (2020) 1-24, page " + std::to_string(p + 1); };
  const std::string journal = paged(journal_line);
  // One of a few words read as a more frequent word: "close" (once) as "dose" (many times).
  std::string doses;
  for (int i = 0; i < 40; ++i) doses += "the dose was raised ";
  const std::string with_close = clean + "\n" + doses + "the close of the season ";
  std::string read_as_dose = with_close;
  read_as_dose.replace(read_as_dose.rfind("close"), 5, "dose");
  // Ligatures, full-width digits, capitals and line-end hyphens for the same words.
  std::string typeset = base::ReplaceAll(base::ReplaceAll(journal, "fi", "ﬁ"), "fl", "ﬂ");
  for (char d = '0'; d <= '9'; ++d) {
    typeset = base::ReplaceAll(typeset, std::string(1, d), "\xEF\xBC" + std::string(1, static_cast<char>('\x90' + (d - '0'))));
  }
  typeset = base::ReplaceAll(typeset, "ma", "MA");
  std::string hyphenated = journal;
  for (size_t at = hyphenated.find("pa", 500); at != std::string::npos; at = hyphenated.find("pa", at + 200)) {
    if (at > 0 && std::isalpha(static_cast<unsigned char>(hyphenated[at - 1]))) hyphenated.replace(at, 0, "-\n");
  }
  const std::string restyled = "ROOT GROWTH OF ALPINE SEDGES\nA. Holt 1 · B. Chen 2\n\n" + Joined(pages);

  enum class Want { kBoth, kFuller, kOne };  // kFuller: the second text holds the first and more
  struct FoldCase {
    std::string name, a, b;
    Want want;
  };
  std::vector<FoldCase> cases = {
      {"a copy lacking page 12 of 24", head + Joined(testing::WithoutPage(pages, 11)), clean, Want::kFuller},
      {"a copy lacking its last page", head + Joined(testing::WithoutPage(pages, 23)), clean, Want::kFuller},
      {"page 5 unread", paged(journal_line, 4), journal, Want::kFuller},
      {"the close of the season read as a dose", with_close, read_as_dose, Want::kBoth},
      {"misread words that occur once", clean, head + testing::MisreadOnce(pages, 49), Want::kBoth},
      {"misread words that occur once, one of them", clean, head + testing::MisreadOnce(pages, 1), Want::kBoth},
      {"a stamp on every page", clean,
       paged([](int p) { return "Provided by the Fenland University Library, page " + std::to_string(p + 1); }),
       Want::kFuller},
      // A download stamp is no text of the paper: copies downloaded on two days are one text.
      {"a download stamp on every page, of another day",
       paged([](int p) { return "Downloaded from fens.example.org on 1 March 2024, page " + std::to_string(p + 1); }),
       paged([](int) { return std::string("Downloaded from fens.example.org by Hokkaido University on 05/01/25"); }),
       Want::kOne},
      {"a cover page in front", clean,
       "See discussions, stats, and author profiles for this publication\nArticle in Fen Letters, December 2019\n" +
           clean,
       Want::kFuller},
      {"the first page, then the whole paper", clean,
       head + Joined(std::vector<std::string>(pages.begin(), pages.begin() + 450)) + "\n" + clean, Want::kFuller},
      {"ligatures, full-width digits, capitals and hyphens", journal, typeset, Want::kOne},
      {"words hyphenated at line ends", journal, hyphenated, Want::kOne},
      {"the title and authors in another style", clean, restyled, Want::kOne},
  };
  // Scans misreading a few common words or characters ("the" as "tbe", "ด" as "ค", "己" as "已")
  // that carry an appendix in which each right spelling stands; the clean copy with it.
  for (const testing::MisreadScript& sc : testing::MisreadScripts()) {
    const std::vector<std::string> paper = testing::ScriptPages(sc.tokens, sc.pages, sc.perPage, 41);
    const std::string appendix =
        testing::ScriptText(testing::ScriptPages(sc.tokens, sc.appendixPages, sc.perPage, 43), sc.gap);
    const std::string scan = testing::ScriptText(testing::MisreadTokens(paper, sc.misreads, 15, nullptr), sc.gap);
    const std::string plain = head + testing::ScriptText(paper, sc.gap);
    cases.push_back({std::string("a scan in ") + sc.name + " with its appendix", plain, head + scan + appendix,
                     Want::kBoth});
    cases.push_back({std::string("the copy in ") + sc.name + " with its appendix", plain, plain + appendix,
                     Want::kFuller});
  }
  // The same words in another order: two values of a table transposed, two pages swapped.
  std::string transposed = journal;
  const size_t first_page = transposed.find("page 1\n") + 7;
  const size_t space = transposed.find(' ', first_page);
  const size_t second = transposed.find(' ', space + 1);
  ASSERT_NE(transposed.substr(first_page, space - first_page), transposed.substr(space + 1, second - space - 1));
  transposed = transposed.substr(0, first_page) + transposed.substr(space + 1, second - space - 1) + " " +
               transposed.substr(first_page, space - first_page) + transposed.substr(second);
  std::vector<std::string> swapped = pages;
  std::swap_ranges(swapped.begin() + 450 * 5, swapped.begin() + 450 * 6, swapped.begin() + 450 * 6);
  cases.push_back({"two values transposed", journal, transposed, Want::kBoth});
  cases.push_back({"two pages swapped", clean, head + Joined(swapped), Want::kBoth});
  std::string dashed = base::ReplaceAll(journal, "1-24", "1–24");
  for (size_t at = dashed.find("pa", 500); at != std::string::npos; at = dashed.find("pa", at + 200)) {
    if (std::isalpha(static_cast<unsigned char>(dashed[at + 2]))) dashed.replace(at + 2, 0, "- ");
  }
  cases.push_back({"an en dash for a hyphen, and words hyphenated before a blank", journal, dashed, Want::kOne});
  // Values whose minus is set apart from the number ("- 12.4 °C", "– 0.35"), beside a copy with a
  // stamp whose reading lost the signs: two texts. The right values under a stamp fold.
  const auto valued = [&](const std::string& sign) {
    return head + Joined(std::vector<std::string>(pages.begin(), pages.begin() + 2000)) +
           "\nMean winter soil temperature was " + sign + "12.4 °C and the flux changed by " +
           base::ReplaceAll(sign, "-", "–") + "0.35 g C m⁻² d⁻¹.\n" +
           Joined(std::vector<std::string>(pages.begin() + 2000, pages.end()));
  };
  const std::string signs_lost = valued("") + "\nDownloaded from fens.example.org on 3 May 2024\n" +
                                 "Provided by the Fenland University Library\n";
  for (const std::string sign : {"- ", "-", "− "}) {
    cases.push_back(
        {"values with the minus as \"" + sign + "\", the signs lost", valued(sign), signs_lost, Want::kBoth});
  }
  cases.push_back({"values with the minus as \"- \", under a stamp", valued("- "),
                   valued("- ") + "\nProvided by the Fenland University Library\n", Want::kFuller});
  for (const int per_mille : {10, 20, 40, 60, 80}) {
    cases.push_back({"misread letters at " + std::to_string(per_mille) + "‰", clean,
                     head + testing::MisreadLetters(pages, per_mille), Want::kBoth});
    cases.push_back({"look-alikes at " + std::to_string(per_mille) + "‰", clean,
                     head + testing::Misread(pages, per_mille), Want::kBoth});
  }
  int n = 0;
  for (const FoldCase& c : cases) {
    ASSERT_NE(c.a, c.b) << c.name;
    for (const bool a_first : {true, false}) {
      for (const bool lock_first : {false, true}) {
        const std::string at = c.name + (a_first ? ", first listed first" : ", second listed first") +
                               (lock_first ? ", locked" : "");
        // One DOI per run: papers of other DOIs are other papers, so earlier runs stay apart.
        const std::string doi = "10.5555/fold." + std::to_string(++n);
        const auto input = [&](const std::string& id, const std::string& text) {
          return PaperInput{.ID = id, .Title = title, .Authors = authors, .Journal = "Fen Letters", .DOI = doi,
                            .ContentText = text, .FileName = id + ".pdf"};
        };
        const std::string a_id = "a-" + doi, b_id = "b-" + doi;
        PaperInput first = a_first ? input(a_id, c.a) : input(b_id, c.b);
        PaperInput second = a_first ? input(b_id, c.b) : input(a_id, c.a);
        first.Locked = lock_first;
        Put(first);
        const Paper stored = Put(second);
        // Whether the second upload holds the first, and the first the second.
        const bool second_holds = c.want == Want::kOne || (c.want == Want::kFuller && a_first);
        const bool first_holds = c.want == Want::kOne || (c.want == Want::kFuller && !a_first);
        if (second_holds && !lock_first) {
          EXPECT_EQ(stored.ID, second.ID) << at;
          EXPECT_EQ(Status(first.ID), "deleted") << at;
          EXPECT_EQ(Meta(second.ID)["deduplicatedPaperIds"], base::Json::array({first.ID})) << at;
        } else if (first_holds) {
          // Kept out: the upsert answers with the paper that holds it, and stores nothing.
          EXPECT_EQ(stored.ID, first.ID) << at;
          auto kept_out = lib_->GetPaper(ctx_, second.ID);
          ASSERT_TRUE(kept_out);
          EXPECT_FALSE(*kept_out) << at;
          EXPECT_EQ(Status(first.ID), "ready") << at;
        } else {
          EXPECT_EQ(stored.ID, second.ID) << at;
          EXPECT_EQ(Status(first.ID), "ready") << at;
          EXPECT_EQ(Status(second.ID), "ready") << at;
        }
      }
    }
  }
}

// The publisher's copy and the same text behind a cover kept as text, through the upsert, in
// either order, the first locked or not: the covered copy holds the other and more, but a copy
// whose record was read from its cover (no authors, a licence's "© 2021" glued to them, the
// cover's year) records less, so it neither replaces the publisher's copy nor keeps it out, and
// the publisher's record stays live as it was. With the paper's own record the covered copy
// folds: it replaces the publisher's copy or keeps it out (beside a locked one it stays too).
TEST_F(DuplicatesTest, AReplacementNeverRecordsLessThanThePaperItReplaces) {
  const std::string title = "Snowpack stability on wind-loaded slopes", authors = "Ingrid Holm, Rui Sato; Petra Varga";
  const std::string body = "Snowpack stability on wind-loaded slopes\nIngrid Holm, Rui Sato, Petra Varga\n\n" +
                           testing::Joined(testing::PaperWords(6, 29));
  const std::string cover = "Open Research Online\nThe Open University's repository of research publications and "
                            "other research outputs\nDownloaded from Open Research Online on 3 May 2024\n"
                            "Copyright and Moral Rights for the articles on this site are retained by the "
                            "individual authors and/or other copyright owners.\n\n";
  const struct {
    const char* name;
    std::string authors, published;
    bool folds;
  } cases[] = {
      {"no authors", "", "2021", false},
      {"a licence glued to the authors", "© 2021 Ingrid Holm, Rui Sato; Petra Varga", "2021", false},
      {"the cover's year", authors, "2024-05-03", false},
      {"the paper's own record", authors, "2021", true},
      {"the names in another style", "Holm, Ingrid; Sato, Rui; Varga, Petra", "2021-02-01", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool cover_first : {false, true}) {
      for (const bool lock_first : {false, true}) {
        const std::string at = std::string(c.name) + (cover_first ? ", covered first" : ", publisher's first") +
                               (lock_first ? ", locked" : "");
        const std::string doi = "10.5555/record." + std::to_string(++n);
        const PaperInput publisher{.ID = "publisher-" + doi, .Title = title, .Authors = authors,
                                   .Journal = "Arctic Science", .DOI = doi, .PublishedAt = "2021",
                                   .ContentText = body, .FileName = "publisher.pdf"};
        const PaperInput covered{.ID = "covered-" + doi, .Title = title, .Authors = c.authors,
                                 .Journal = "Arctic Science", .DOI = doi, .PublishedAt = c.published,
                                 .ContentText = cover + body, .FileName = "covered.pdf"};
        PaperInput first = cover_first ? covered : publisher, second = cover_first ? publisher : covered;
        first.Locked = lock_first;
        Put(first);
        const Paper answered = Put(second);
        const auto live = [&](const std::string& id) {
          auto p = lib_->GetPaper(ctx_, id);
          return p && *p && (*p)->Status != "deleted";
        };
        if (!c.folds) {
          EXPECT_TRUE(live(first.ID)) << at;
          EXPECT_TRUE(live(second.ID)) << at;
          auto p = lib_->GetPaper(ctx_, publisher.ID);
          ASSERT_TRUE(p && *p) << at;
          EXPECT_EQ((*p)->Authors, authors) << at;
          EXPECT_EQ((*p)->PublishedAt, "2021") << at;
        } else if (cover_first) {
          // The covered copy holds the publisher's, which it keeps out.
          EXPECT_EQ(answered.ID, first.ID) << at;
          EXPECT_TRUE(live(first.ID)) << at;
          EXPECT_FALSE(live(second.ID)) << at;
        } else {
          // The covered copy is the fuller: it replaces the publisher's, or stays beside a locked one.
          EXPECT_TRUE(live(second.ID)) << at;
          EXPECT_EQ(live(first.ID), lock_first) << at;
        }
      }
    }
  }
}

// A Restore gives back the notes that moved with the fold, wherever a later fold took them, and
// leaves the replacement's own notes, in either order of two Restores along a chain of folds;
// until its vector points are made the restored paper says so, is listed for them, and a
// second Restore hands it back to make them.
TEST_F(DuplicatesTest, ARestoreTakesBackItsNotesAndWaitsForItsVectorPoints) {
  const auto note = [&](const std::string& paper, const std::string& text) {
    auto n = lib_->AddNote(ctx_, {.paperId = paper, .markdown = text});
    EXPECT_TRUE(n) << n.error().text();
    return n ? n->id : "";
  };
  const auto notes_of = [&](const std::string& paper) {
    auto list = lib_->ListNotes(ctx_, paper, 50);
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> ids;
    for (const Note& n : list ? *list : std::vector<Note>{}) ids.push_back(n.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (const bool part_first : {true, false}) {
    SCOPED_TRACE(part_first ? "the part restored first" : "the longer copy restored first");
    const std::string k = part_first ? "1" : "2";
    const auto input = [&](const std::string& id, int words) {
      return PaperInput{.ID = id, .Title = "Sedge roots", .Authors = "Ann Holt, Bo Chen",
                        .DOI = "10.5555/notes." + k, .ContentText = Words("sedge", 0, words), .FileName = id + ".pdf"};
    };
    const std::string part = "part" + k, most = "most" + k, whole = "whole" + k;
    Put(input(part, 100));
    const std::string a = note(part, "on the first page"), b = note(part, "another");
    Put(input(most, 500));  // replaces the part; its notes follow
    const std::string c = note(most, "on the longer copy");
    Put(input(whole, 900));  // replaces that copy; every note follows again
    const std::string d = note(whole, "on the whole paper");
    EXPECT_EQ(notes_of(whole), sorted({a, b, c, d}));

    for (const std::string& id : part_first ? std::vector{part, most} : std::vector{most, part}) {
      auto restored = lib_->RestorePaper(ctx_, id);
      ASSERT_TRUE(restored) << restored.error().text();
      EXPECT_FALSE(Meta(id).contains(kMovedNoteIDs));
    }
    EXPECT_EQ(notes_of(part), sorted({a, b}));
    EXPECT_EQ(notes_of(most), std::vector<std::string>{c});
    EXPECT_EQ(notes_of(whole), std::vector<std::string>{d});
    EXPECT_EQ(Meta(part)[kVectorPointsPending], true);
    EXPECT_EQ(Meta(most)[kVectorPointsPending], true);
  }

  // Every restored paper waits for its points; a second Restore of one hands it back as it is.
  auto pending = lib_->PapersAwaitingVectorPoints(ctx_);
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_EQ(pending->size(), 4u);
  auto again = lib_->RestorePaper(ctx_, "part1");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->ID, "part1");
  ASSERT_TRUE(lib_->VectorPointsMade(ctx_, "part1"));
  ASSERT_TRUE(lib_->VectorPointsMade(ctx_, "missing"));
  EXPECT_FALSE(Meta("part1").contains(kVectorPointsPending));
  pending = lib_->PapersAwaitingVectorPoints(ctx_);
  ASSERT_TRUE(pending);
  std::vector<std::string> ids;
  for (const Paper& p : *pending) ids.push_back(p.ID);
  EXPECT_EQ(sorted(ids), (std::vector<std::string>{"most1", "most2", "part2"}));
  auto done = lib_->RestorePaper(ctx_, "part1");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "paper was not replaced by an upload");
}

}  // namespace
}  // namespace kelvanto::literature
