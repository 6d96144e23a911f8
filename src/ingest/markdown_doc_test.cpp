// The paper document without a model, and the paper it becomes in a real library.
#include "ingest/markdown_doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "ingest/front_matter.h"
#include "literature/service.h"
#include "tests/support/temp_home.h"

namespace kelvanto::ingest {
namespace {

using ::testing::HasSubstr;

// With no loop the OCR text itself is the document, so the expected strings pin the whole output,
// front matter and blank lines included.
TEST(GenerateMarkdown, WithoutAModel) {
  const Context ctx = Context::Background();
  const TaskDocument task{.ID = "t1", .FileName = "a.b.pdf"};
  // The emptiness check comes after trimming, so text of blanks, newlines and tabs fails like an
  // empty string.
  EXPECT_EQ(generateMarkdown(ctx, " \n\t ", task).error().text(), "ocr result is empty");
  // The enclosing quotes are gone before the check as well: a quoted run of blanks is still empty
  // text.
  EXPECT_EQ(generateMarkdown(ctx, "\"  \"", task).error().text(), "ocr result is empty");

  // Without a "#" the document gets a heading made of the file name, and the title is then read
  // from that heading. Just the last extension goes: "a.b.pdf" gives "a.b".
  EXPECT_EQ(generateMarkdown(ctx, "Hello world", task).value(),
            "---\ntitle: \"a.b\"\n---\n\n# a.b\n\nHello world");
  // A "#" anywhere: the text is taken as Markdown as it is.
  EXPECT_EQ(generateMarkdown(ctx, "Code in C# only", task).value(), "Code in C# only");
  // The "#" of "C#" is enough to suppress the file name heading, so no title is known here. The
  // labelled DOI is the one field found, and it alone brings a front matter, written in its URL
  // form.
  EXPECT_EQ(generateMarkdown(ctx, "Written in C#.\ndoi 10.1234/abcd", task).value(),
            "---\ndoi: \"https://doi.org/10.1234/abcd\"\n---\n\nWritten in C#.\ndoi 10.1234/abcd");
  // The last dot belongs to the directory: a "/" follows it, so the name comes back whole instead
  // of as "dir".
  EXPECT_EQ(fileNameWithoutExtension("dir.v2/paper"), "dir.v2/paper");
  EXPECT_EQ(fileNameWithoutExtension("x"), "x");
}

// A model's DOI, authors and journal stay only where the OCR text bears them out: the DOI that
// labels the text wins, a DOI found nowhere in the text's front is dropped (also when the
// model's body repeats it), and names and a venue the text does not hold give way to the
// text's own.
TEST(GenerateMarkdown, TheModelsMetadataIsCheckedAgainstTheText) {
  // The model's answers are fixed strings, so each row depends on just the OCR text and the front
  // matter the loop hands back.
  const Context ctx = Context::Background();
  const TaskDocument task{.ID = "t1", .FileName = "p.pdf"};
  // Appended to the OCR text of all cases but the two corrections, so that a reference's DOI is
  // there to be mistaken for the paper's own.
  const std::string refs = "\n## References\n[1] C. Roe. Tidal work. doi:10.5555/cited.1\n";
  // Builds a loop that ignores its input and answers with the given front matter and body. The
  // strings are captured by copy because the loop runs after this call's parameters are gone.
  const auto model_answering = [](std::string front, std::string body) {
    return MarkdownModel{.loop = [front, body](const Context&, std::string_view, const TaskDocument&) -> Result<std::string> {
      return "---\n" + front + "\n---\n\n# Sparse Signals\n\n" + body;
    }};
  };
  // None of these values but the title stands in the OCR text of the case that uses them.
  const std::string invented =
      "title: \"Sparse Signals\"\nauthors:\n  - \"A. Fake\"\ndoi: \"10.9999/model.made.up\"\n"
      "journal: \"Journal of Fabrication\"";
  // An empty expected value means the field must be absent from the result. A case with {} for its
  // model has no loop and takes the OCR text as the document.
  const struct {
    const char* name;
    std::string ocr;
    MarkdownModel model;
    std::string doi, authors, journal;
  } cases[] = {
      {"invented, also in the body",
       "[OCR-METADATA-ONLY page-header] Journal of Examples 12 (2021) 1-10\n# Sparse Signals\nAnn Smith, Bo Li\n"
       "## Abstract\nText." + refs,
       model_answering(invented, "A. Fake\n\nDOI: 10.9999/model.made.up\n\n## Abstract\n\nText."), "",
       "Ann Smith, Bo Li", "Journal of Examples"},
      {"a cited DOI",
       "# Sparse Signals\nAnn Smith\n## Abstract\nText." + refs,
       model_answering("title: \"Sparse Signals\"\nauthors: \"A. Smith\"\ndoi: \"10.5555/cited.1\"", "Text."), "",
       "A. Smith", ""},
      {"unlabelled in the front",
       "# Sparse Signals\n10.1234/jex.7\n## Abstract\nText." + refs,
       model_answering("title: \"Sparse Signals\"\ndoi: \"10.1234/JEX.7\"", "Text."), "https://doi.org/10.1234/jex.7",
       "", ""},
      {"the label wins over the model",
       "# Sparse Signals\nDOI: 10.1234/jex.8\n## Abstract\nText." + refs,
       model_answering("title: \"Sparse Signals\"\ndoi: \"10.5555/cited.1\"", "Text."), "https://doi.org/10.1234/jex.8",
       "", ""},
      {"correction, without a model",
       "# Correction to: Sparse signals\nThe original article can be found online at "
       "https://doi.org/10.1234/jex.2020.7.\nDOI: 10.1234/jex.2021.9\nIn the original...",
       {}, "https://doi.org/10.1234/jex.2021.9", "", ""},
      // The first page prints the model's DOI outside any cue, but not as a label the text
      // reader takes on its own: beside the journal in a header, in the foot block.
      {"unlabelled beside the journal in the header",
       "[OCR-METADATA-ONLY page-header] Climatic Dynamics (2020) 158:123–145 10.1007/s10584-019-02500-1\n"
       "# Sparse Signals\nAnn Smith\n## Abstract\nText." + refs,
       model_answering("title: \"Sparse Signals\"\ndoi: \"10.1007/s10584-019-02500-1\"", "Text."),
       "https://doi.org/10.1007/s10584-019-02500-1", "", ""},
      {"unlabelled in the first page's foot block",
       "# Sparse Signals\nAnn Smith\n## Abstract\nText.\nN Engl J Med 2020;382:1708-20. 10.1056/NEJMoa2002032\n"
       "Copyright © 2020 Fen Medical Society." + refs,
       model_answering("title: \"Sparse Signals\"\ndoi: \"10.1056/nejmoa2002032\"", "Text."),
       "https://doi.org/10.1056/nejmoa2002032", "", ""},
      {"after a cue on the first page",
       "# Reply\nIn response to: Roe C. Tidal heating. 10.5555/orig.1\nAnn Smith\n## Abstract\nText." + refs,
       model_answering("title: \"Reply\"\ndoi: \"10.5555/orig.1\"", "Text."), "", "", ""},
      {"cited in the abstract's prose",
       "# Sparse Signals\nAnn Smith\n## Abstract\nWe extend Roe (10.5555/prose.1) to fens." + refs,
       model_answering("title: \"Sparse Signals\"\ndoi: \"10.5555/prose.1\"", "Text."), "", "", ""},
      // The first page labels another work's DOI, the paper's own stands in its footer: the
      // model's answer of the own one stays.
      {"related research article, the own DOI in the footer",
       "INSIGHT\n# Sparse Signals\nAnn Smith\nRelated research article Roe C. 2020. Tidal heating. eLife 9:e53456. "
       "DOI: 10.7554/eLife.53456\nText.\n[OCR-METADATA-ONLY page-footer] Smith. eLife 2020;9:e55555. "
       "DOI: https://doi.org/10.7554/eLife.55555 1 of 3" + refs,
       model_answering("title: \"Sparse Signals\"\ndoi: \"10.7554/eLife.55555\"", "Text."),
       "https://doi.org/10.7554/elife.55555", "", ""},
      {"highlighted article, the own DOI in the footer",
       "# Sparse Signals\nAnn Smith\nHighlighted article: Roe C (2020) Tidal heating. "
       "https://doi.org/10.5555/tidal.7\nText.\n[OCR-METADATA-ONLY page-footer] Ex Biology | "
       "https://doi.org/10.5555/own.17 March 9, 2020 1 / 4" + refs,
       model_answering("title: \"Sparse Signals\"\ndoi: \"10.5555/own.17\"", "Text."),
       "https://doi.org/10.5555/own.17", "", ""},
      {"a book review's head, the review's DOI in the footer",
       "# Sparse Signals\nLuca Ferro. Springer, Cham, 2019. 298 pp. ISBN 978-3-030-22222-1.\n"
       "https://doi.org/10.1007/978-3-030-22223-8\nReviewed by Ann Smith\nText.\n"
       "[OCR-METADATA-ONLY page-footer] Ex Reviews (2020) 12:34–35 https://doi.org/10.1007/s11111-020-00123-4" + refs,
       model_answering("title: \"Sparse Signals\"\ndoi: \"10.1007/s11111-020-00123-4\"", "Text."),
       "https://doi.org/10.1007/s11111-020-00123-4", "", ""},
      {"correction, the model answering its own DOI",
       "# Correction to: Sparse signals\nThe original article can be found online at "
       "https://doi.org/10.1234/jex.2020.7.\nDOI: 10.1234/jex.2021.9\nIn the original...",
       model_answering("title: \"Correction\"\ndoi: \"10.1234/jex.2021.9\"", "In the original..."),
       "https://doi.org/10.1234/jex.2021.9", "", ""},
  };
  for (const auto& c : cases) {
    // The whole path runs, not settleDocumentMetadata alone: the preamble step may read fields
    // from the model's body too, and those must pass the same check.
    auto doc = generateMarkdown(ctx, c.ocr, task, c.model);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().text();
    const MarkdownMetadata m = extractMarkdownMetadata(*doc);
    EXPECT_EQ(m.doi, c.doi) << c.name << "\n" << *doc;
    // A name passes when one of its words is in the text, so the model's "A. Smith" stays for "Ann
    // Smith", while "A. Fake" gives way to the line after the title.
    EXPECT_EQ(m.authors, c.authors) << c.name << "\n" << *doc;
    EXPECT_EQ(m.journal, c.journal) << c.name << "\n" << *doc;
    // The closing quote in the pattern limits this to a front matter value: the invented DOI may
    // still stand in the body the model wrote, where no quote follows it.
    EXPECT_THAT(*doc, ::testing::Not(HasSubstr("model.made.up\""))) << c.name;
  }
}

// Page header and footer lines feed the front matter but never reach the body, with or
// without a "#" in the text and whatever the model returns.
TEST(GenerateMarkdown, OCRMetadataLinesStayOutOfTheBody) {
  // The three documents below cover the three sources of a body: OCR text with a "#", OCR text
  // without one, and a model's reply.
  const Context ctx = Context::Background();
  const TaskDocument task{.ID = "t1", .FileName = "a.b.pdf"};
  // The header line stands between two blank lines and the footer line ends the text, the two
  // places where dropping a line could leave stray blanks behind.
  const std::string layout =
      "# Deep Soil\n\n[OCR-METADATA-ONLY page-header] Soil Biology 12 (2020) 1-9\n\n## Introduction\n\n"
      "Body text.\n\n[OCR-METADATA-ONLY page-footer] © 2021 Example Press";
  // The marked lines are dropped as the last step, after the preamble has been built from them.
  // Stripping them first would lose the publisher checked below.
  const std::string doc = generateMarkdown(ctx, layout, task).value();
  EXPECT_THAT(doc, ::testing::Not(HasSubstr("OCR-METADATA-ONLY")));
  EXPECT_THAT(doc, HasSubstr("publisher: \"Example Press\"\n"));  // read from the footer line
  // The exact ending shows that one blank line, not two, is left where the header stood, and that
  // the blank line before the dropped footer is trimmed from the end.
  EXPECT_THAT(doc, ::testing::EndsWith("---\n\n# Deep Soil\n\n## Introduction\n\nBody text."));

  // Here the header follows the blank line after the added heading, so its own blank line goes
  // with it. The footer stands between two text lines, which become neighbours: "Hello world" and
  // "more".
  const std::string plain = generateMarkdown(ctx,
                                             "[OCR-METADATA-ONLY page-header] Available online 5 March 2021\n\n"
                                             "Hello world\n[OCR-METADATA-ONLY page-footer] Research Paper\nmore",
                                             task)
                                .value();
  EXPECT_THAT(plain, ::testing::Not(HasSubstr("OCR-METADATA-ONLY")));
  // The date comes from the header's "Available online 5 March 2021", turned into year-month-day
  // form.
  EXPECT_THAT(plain, HasSubstr("published_at: \"2021-03-05\"\n"));
  EXPECT_THAT(plain, ::testing::EndsWith("---\n\n# a.b\n\nHello world\nmore"));

  // The marked line comes from the reply itself, while the OCR text is the single word "text".
  MarkdownModel model{.loop = [](const Context&, std::string_view, const TaskDocument&) -> Result<std::string> {
    return std::string("# T\n\n[OCR-METADATA-ONLY page-footer] Journal of X 3 (2019) 2\n\nbody");
  }};
  // The year is read from the reply's footer line and stays, since the check against the OCR text
  // covers the DOI, authors and journal but not the date. A journal from that line could not stay:
  // "Journal" is not found in "text".
  EXPECT_EQ(generateMarkdown(ctx, "text", task, model).value(), "---\ntitle: \"T\"\npublished_at: \"2019\"\n---\n\n# T\n\nbody");

  // A line that only mentions the marker inside a sentence is body text.
  EXPECT_EQ(stripOCRMetadataLines("a\nsee [OCR-METADATA-ONLY page-header] b"), "a\nsee [OCR-METADATA-ONLY page-header] b");
}

// Covers what the loop is given and the three ways it can end: a document, an error and a blank
// reply.
TEST(GenerateMarkdown, ModelSeam) {
  const Context ctx = Context::Background();
  const TaskDocument task{.ID = "t1", .FileName = "p.pdf"};
  // Filled by the first loop through a reference capture, so it has to outlive the call. It owns a
  // copy because the loop receives a view.
  std::string seen;
  MarkdownModel model{.loop = [&](const Context&, std::string_view text, const TaskDocument&) -> Result<std::string> {
    seen = text;
    return std::string("# From Model\n\nbody");
  }};
  // The input has outer blanks, quotes and a doubled backslash. The loop must get the normalised
  // text, so seen holds a single backslash and no quotes.
  EXPECT_EQ(generateMarkdown(ctx, " \"esc\\\\alpha\" ", task, model).value(),
            "---\ntitle: \"From Model\"\n---\n\n# From Model\n\nbody");
  EXPECT_EQ(seen, "esc\\alpha");

  model.loop = [](const Context&, std::string_view, const TaskDocument&) -> Result<std::string> {
    return Err("model down");
  };
  // A failing model fails the document with the model's own error; the OCR text is not used in its
  // place.
  EXPECT_EQ(generateMarkdown(ctx, "text", task, model).error().text(), "model down");
  model.loop = [](const Context&, std::string_view, const TaskDocument&) -> Result<std::string> {
    return std::string(" \n");
  };
  // A blank reply is no error: the OCR text becomes the document, and since it has no "#" it gets
  // the heading "p" from the file name.
  EXPECT_EQ(generateMarkdown(ctx, "text", task, model).value(), "---\ntitle: \"p\"\n---\n\n# p\n\ntext");
}

// Gives each test a real library in a temporary directory of its own, so papers stored by one test
// are not seen by another.
class UpsertPaperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = literature::Service::Open(dir_.path() / "kelvanto.db", dir_.path() / "doc");
    // A fatal failure here ends SetUp before the result is dereferenced, and GoogleTest then skips
    // the test body.
    ASSERT_TRUE(lib) << lib.error().text();
    lib_ = *lib;
    pdf_ = dir_.path() / "x.y.pdf";
    // The stream is a temporary, so the file is flushed and closed when this statement ends. It
    // holds 13 bytes, the FileSize given in the first test.
    std::ofstream(pdf_) << "%PDF-1.4 fake";
  }
  // Declared before lib_ so that it is destroyed after it: members go in reverse order, and the
  // library has its database inside this directory.
  kelvanto::testing::TempDir dir_;
  std::shared_ptr<literature::Service> lib_;
  std::filesystem::path pdf_;
};

TEST_F(UpsertPaperTest, StoresTheDocumentWithTaskMetadata) {
  // PaperID is left empty, as for a task that has not stored a paper yet.
  const TaskDocument task{.ID = "t9", .FileName = "x.y.pdf", .FilePath = pdf_.string(), .FileHash = "abc",
                          .FileSize = 13, .OCRText = "ocr text", .MarkdownPath = "/m/t9.md"};
  // The front matter names no article type. The "review" expected below comes from the body's "A
  // review article about soil."
  const std::string md =
      "---\ntitle: \"Soil Carbon\"\nauthors:\n  - \"Ann\"\n  - \"Bo\"\ndoi: \"https://doi.org/10.1/x\"\n"
      "journal: \"J\"\npublisher: \"P\"\npublished_at: \"2020-01-02\"\nabstract: \"Abs\"\nkeywords:\n  - \"k\"\n---\n\n"
      "# Soil Carbon\n\nA review article about soil.";
  auto p = upsertPaperFromMarkdown(Context::Background(), *lib_, md, task);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Title, "Soil Carbon");
  // The YAML list is stored as one string with its names joined by "; ".
  EXPECT_EQ(p->Authors, "Ann; Bo");
  EXPECT_EQ(p->DOI, "https://doi.org/10.1/x");
  EXPECT_EQ(p->Journal, "J");
  EXPECT_EQ(p->PublishedAt, "2020-01-02");
  EXPECT_EQ(p->Abstract, "Abs");
  EXPECT_EQ(p->Category, "review");
  EXPECT_EQ(p->Source, "local");
  EXPECT_EQ(p->Status, "ready");
  EXPECT_EQ(p->FileName, "x.y.pdf");
  // The Markdown is kept whole, front matter included, unlike ContentText below, which holds the
  // body alone.
  EXPECT_EQ(p->ContentMarkdown, md);
  const base::Json& meta = p->Metadata;
  EXPECT_EQ(meta.at("taskId"), "t9");
  EXPECT_EQ(meta.at("fileSize"), 13);
  // Equality with 13 would also hold for 13.0, so the number's type is checked separately.
  EXPECT_TRUE(meta.at("fileSize").is_number_integer());
  // The task carries OCR text, and it must not be copied into the paper's metadata.
  EXPECT_FALSE(meta.contains("ocrResult"));
  EXPECT_EQ(p->ContentText, "Soil Carbon\n\nA review article about soil.");
  EXPECT_EQ(meta.at("markdownPath"), "/m/t9.md");
  EXPECT_EQ(meta.at("articleType"), "review");
  EXPECT_EQ(meta.at("keywords"), "k");
  EXPECT_EQ(meta.at("publisher"), "P");
}

// Search snippets and chunks come from the paper's text, which is its body: the YAML front
// matter (already stored as fields) shows in none of them.
TEST_F(UpsertPaperTest, SnippetsAndChunksShowTheBodyNotTheFrontMatter) {
  // OCRText is unset, so anything the search shows can only come from the Markdown.
  const TaskDocument task{.ID = "t2", .FileName = "q.pdf", .FilePath = pdf_.string()};
  const std::string md =
      "---\ntitle: \"Quokka Habitats\"\njournal: \"Marsupial Review\"\nkeywords:\n  - \"quokka\"\n---\n\n"
      "# Quokka Habitats\n\nThe quokka lives on Rottnest Island.";
  auto p = upsertPaperFromMarkdown(Context::Background(), *lib_, md, task);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->ContentText, "Quokka Habitats\n\nThe quokka lives on Rottnest Island.");
  // "quokka" stands in the title, the keywords and the body, so a match alone does not prove which
  // text was searched; the snippet has to show the body's sentence.
  auto hits = lib_->Search(Context::Background(), {.query = "quokka", .scope = "local", .limit = 5});
  ASSERT_TRUE(hits) << hits.error().text();
  // Fatal, because the hit is indexed below.
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_THAT((*hits)[0].snippet, HasSubstr("Rottnest"));
  auto chunks = lib_->RAGSearch(Context::Background(), "quokka", 5);
  ASSERT_TRUE(chunks) << chunks.error().text();
  // Without a chunk the loop below would check the snippet alone and still pass.
  ASSERT_FALSE(chunks->empty());
  std::vector<std::string> shown = {(*hits)[0].snippet};
  for (const auto& c : *chunks) shown.push_back(c.Text);
  for (const std::string& text : shown) {
    // The body has neither "---" nor "journal:", so either one would be a piece of the front
    // matter.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("---"))) << text;
    EXPECT_THAT(text, ::testing::Not(HasSubstr("journal:"))) << text;
  }
}

// The title is sought in the front matter, then in the first heading, then in the file name. "just
// words" has neither of the first two, which leaves "x.y".
TEST_F(UpsertPaperTest, TitleFallsBackToTheFileName) {
  const TaskDocument task{.ID = "t1", .FileName = "x.y.pdf", .FilePath = pdf_.string()};
  auto p = upsertPaperFromMarkdown(Context::Background(), *lib_, "just words", task);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Title, "x.y");
  // An unknown optional field is left out of the metadata, not stored as an empty string.
  EXPECT_FALSE(p->Metadata->contains("articleType"));

  // A closed library makes the store fail, and the caller must see that failure as an error
  // result.
  ASSERT_TRUE(lib_->Close());
  EXPECT_FALSE(upsertPaperFromMarkdown(Context::Background(), *lib_, "# T", task));
}

}  // namespace
}  // namespace kelvanto::ingest
