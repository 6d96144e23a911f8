// The literature methods without a library: each answers as the page expects.
#include "app/literature_service.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvanto::app {
namespace {

TEST(LiteratureServiceTest, WithoutALibraryListsAreEmptyAndTheRestIsNotReady) {
  LiteratureService s;
  EXPECT_TRUE(s.ListLiteraturePapers("local", 200)->empty());
  EXPECT_TRUE(s.SearchLiterature({.query = "x"})->empty());
  EXPECT_TRUE(s.RAGLiterature("x", 5)->empty());
  EXPECT_TRUE(s.ListLiteratureNotes("p", 200)->empty());
  EXPECT_EQ(base::DumpJson(base::Json(s.GetLiteratureStats())),
            R"({"total":0,"local":0,"remote":0,"synced":0,"needsSync":0,"chunkCount":0,"categoryCount":0})");
  const std::vector<std::string> errors = {
      s.UpsertLiteraturePaper({.Title = "t"}).error().text(),
      s.GetLiteraturePaper("p").error().text(),
      s.DeleteLiteraturePaper("p").error().text(),
      s.SetLiteraturePaperLocked("p", true).error().text(),
      s.AddLiteratureNote({.paperId = "p", .markdown = "m"}).error().text(),
      s.UpdateLiteratureNote({.id = "n", .markdown = "m"}).error().text(),
      s.DeleteLiteratureNote("n").error().text(),
  };
  for (const std::string& e : errors) EXPECT_EQ(e, literature::kNotReady);
  // A blank user opens nothing.
  s.InitLiteratureService("   ");
  EXPECT_EQ(s.Library(), nullptr);
}

}  // namespace
}  // namespace kelvanto::app
