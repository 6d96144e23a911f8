/*
 * Runs the managed projects' create, list, update and delete through a real Chat over a temporary
 * home, checking the returned values, the manifest's text and the folders on disk. Entries that
 * the create call would never produce are written straight through the manifest functions. The
 * delete test plants a running turn in the registry by hand, and the last test lists from a second
 * thread while the first keeps rewriting the manifest.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "chat/chat_test_fixture.h"
#include "chat/layout.h"
#include "chat/managed_projects.h"
#include "specialassistants/specialassistants.h"

namespace kelvanto::chat {
namespace {

using namespace chat::testing;

class CodeProjectsTest : public ChatTest {
 protected:
  CodeProjects& projects() { return chat_->codeProjects(); }
  fs::path Manifest() const { return ManagedCodeProjectsRoot(user_) / "projects.json"; }
  // Makes the folder as well, because creating a project refuses a repository path that does not
  // exist.
  fs::path Repo(const std::string& name) {
    fs::path p = UserDir() / name;
    EXPECT_TRUE(base::MkdirAll(p));
    return p;
  }
  CodeProjectSummary Create(std::string name, std::string repo = "") {
    auto p = projects().CreateCodeProject({.name = std::move(name), .repoPath = std::move(repo)});
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : CodeProjectSummary{};
  }
  // Success becomes "", so one comparison covers both the outcome and the exact message.
  std::string Error(const Status& s) { return s ? "" : s.error().text(); }
  template <class T>
  std::string Error(const Result<T>& r) {
    return r ? "" : r.error().text();
  }
};

TEST_F(CodeProjectsTest, ListingWithoutAFileWritesAnEmptyOne) {
  auto list = projects().ListCodeProjects();
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->is_null());
  // The whole text is compared, which also fixes the version number, the indentation by two spaces
  // and the missing final line feed.
  EXPECT_EQ(ReadText(Manifest()), "{\n  \"version\": 1,\n  \"projects\": []\n}");
}

TEST_F(CodeProjectsTest, CreateGivesEachRepositoryOneProject) {
  const CodeProjectSummary made = Create("  Tool  ");
  EXPECT_TRUE(made.id.starts_with("proj_")) << made.id;
  // "proj_" has 5 characters and a UUID's text has 36, its four dashes included.
  EXPECT_EQ(made.id.size(), 5u + 36u);
  // Within the UUID the version digit follows 8 digits, a dash, 4 digits and a dash, so it sits at
  // index 14.
  EXPECT_EQ(made.id[5 + 14], '4');  // a version-4 UUID
  EXPECT_EQ(made.bot_id, made.id);
  EXPECT_EQ(made.name, "Tool");
  EXPECT_EQ(made.icon, "💻");
  EXPECT_EQ(made.source, "managed");
  // No repository given: the project's own folder under the special assistants.
  EXPECT_EQ(made.repoPath, (Special() / made.id / "tmp").string());
  EXPECT_TRUE(fs::is_directory(made.repoPath));
  EXPECT_TRUE(fs::is_directory(ManagedCodeProjectDirForUser(user_, made.id) / "sessions"));

  const fs::path repo = Repo("repo");
  const fs::path upper = Repo("Repo");
  Create("A", repo.string());
  struct Case {
    CreateCodeProjectParams params;
    std::string want;
  };
  ASSERT_TRUE(base::WriteFile(UserDir() / "file.txt", "x"));
  // The first case has both a blank name and a used path, which shows that the name is checked
  // first. The trailing slash must be normalised away before paths are compared. The last message
  // differs from the create call's own "repo path not found", as it comes from the normaliser.
  const std::vector<Case> cases = {
      {{.name = " ", .repoPath = repo.string()}, "project name is required"},
      {{.name = "B", .repoPath = repo.string()}, "project already exists for this repo path"},
      {{.name = "B", .repoPath = repo.string() + "/"}, "project already exists for this repo path"},
      {{.name = "B", .repoPath = (UserDir() / "file.txt").string()}, "repo path is not a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(Error(projects().CreateCodeProject(c.params)), c.want) << c.params.repoPath;
  // Another letter case is another folder here.
  EXPECT_EQ(Create("B", upper.string()).repoPath, upper.string());

  // The file: creation order, key order, no final line feed.
  const std::string text = ReadText(Manifest());
  EXPECT_NE(text.back(), '\n');
  auto doc = base::ParseJson(text);
  ASSERT_TRUE(doc);
  // "Tool", "A" and "B" in creation order; the refused cases have added nothing.
  ASSERT_EQ((*doc)["projects"].size(), 3u);
  std::vector<std::string> keys;
  for (auto it = (*doc)["projects"][0].begin(); it != (*doc)["projects"][0].end(); ++it) keys.push_back(it.key());
  // desc, avatar and model are empty here and so have no key. The file says "repo_path" where the
  // page's summary says "repoPath".
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "bot_id", "name", "icon", "repo_path", "created_at", "updated_at"}));
  EXPECT_EQ((*doc)["projects"][2]["name"], "B");
}

TEST_F(CodeProjectsTest, ListingOrdersByNameBytesThenIdentifier) {
  Create("b");
  Create("a");
  Create("B");
  Create("a");
  // An entry without an identifier is not listed.
  auto stored = LoadManagedCodeProjectsForUser(user_);
  ASSERT_TRUE(stored);
  // Added directly, since a created project always gets an identifier. The name "0" sorts before
  // the letters, so the entry would come first if it were listed.
  stored->push_back({.id = " ", .bot_id = "proj_x", .name = "0"});
  ASSERT_TRUE(SaveManagedCodeProjectsForUser(user_, *stored));
  auto list = projects().ListCodeProjects();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& p : *list) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a", "b"}));
  // Both are named "a" and their identifiers are random, so only the tie-break can put them in
  // this order on every run.
  EXPECT_LT((*list)[1]["id"].get<std::string>(), (*list)[2]["id"].get<std::string>());
}

TEST_F(CodeProjectsTest, UpdateChangesOnlyWhatIsGiven) {
  const CodeProjectSummary made = Create("Old");
  // The clock moves only when told to, so without this step updated_at would come out unchanged.
  clock_.Advance(std::chrono::hours(1));
  // The padded identifier must still find the entry, and the fields not named here stay blank and
  // keep their values.
  auto updated = projects().UpdateCodeProject({.id = " " + made.id + " ", .name = " New "});
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->name, "New");
  EXPECT_EQ(updated->icon, made.icon);
  EXPECT_EQ(updated->repoPath, made.repoPath);
  EXPECT_EQ(updated->created_at, made.created_at);
  EXPECT_NE(updated->updated_at, made.updated_at);
  auto blank = projects().UpdateCodeProject({.id = made.id, .name = "  "});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->name, "New");
  EXPECT_EQ(Error(projects().UpdateCodeProject({.id = " "})), "project id is required");
  EXPECT_EQ(Error(projects().UpdateCodeProject({.id = "proj_none"})), "managed project not found: proj_none");
}

TEST_F(CodeProjectsTest, DeleteStopsTheProjectsTurnsAndKeepsTheRepository) {
  const fs::path repo = Repo("repo");
  ASSERT_TRUE(base::WriteFile(repo / "keep.txt", "x"));
  const CodeProjectSummary made = Create("P", repo.string());
  const fs::path dir = ManagedCodeProjectDirForUser(user_, made.id);
  ASSERT_TRUE(base::MkdirAll(dir / "sessions" / "s1"));
  auto& registry = chat_->core().registry();
  const std::string key = TurnRegistry::Key(made.id, "s1");
  std::shared_ptr<ChatStreamControl> control;
  // The callback has to name the very control it belongs to, so the pointer is declared first and
  // captured by reference; it is set by the time the callback can run.
  control = std::make_shared<ChatStreamControl>([&] { registry.Unregister(key, control); });
  registry.Register(key, control);

  EXPECT_EQ(Error(projects().DeleteCodeProject("proj_none")), "managed project not found: proj_none");
  ASSERT_TRUE(projects().DeleteCodeProject(made.id));
  EXPECT_TRUE(control->isStopped());
  // Checked before the wait below: the folder must be gone from its place when the call returns,
  // not only after the background removal.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(repo / "keep.txt"));
  // Moved aside in one step; the rest goes in the background and nothing of it stays.
  ASSERT_TRUE(chat_->core().remover().WaitIdle(std::chrono::seconds(20)));
  EXPECT_TRUE(MovedAsideFolders(user_).empty());
  EXPECT_EQ(ReadText(Manifest()), "{\n  \"version\": 1,\n  \"projects\": []\n}");

  // A damaged entry whose identifier climbs out leaves its entry, never a folder outside.
  ASSERT_TRUE(SaveManagedCodeProjectsForUser(user_, {{.id = "..", .bot_id = "..", .name = "bad"}}));
  ASSERT_TRUE(projects().DeleteCodeProject(".."));
  EXPECT_TRUE(fs::exists(ManagedCodeProjectsRoot(user_)));
  EXPECT_TRUE(fs::exists(Special() / std::string(specialassistants::kCodeAssistantID)));
}

// Listing reads the file without the lock while another thread rewrites it.
TEST_F(CodeProjectsTest, AListingNeverReadsAPartialFile) {
  // This project stays for the whole test, so a complete read is never empty and a null list
  // counts as a failure.
  Create("first");
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, reads{0};
  std::jthread reader([&] {
    while (!done.load()) {
      auto list = projects().ListCodeProjects();
      if (!list || list->is_null()) ++failures;
      ++reads;
    }
  });
  // Each round saves the manifest twice, once to create and once to delete, which gives the reader
  // 400 rewrites to collide with.
  for (int i = 0; i < 200; ++i) {
    auto p = projects().CreateCodeProject({.name = fmt::format("p{}", i)});
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_TRUE(projects().DeleteCodeProject(p->id));
  }
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // Without a single read, zero failures would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace kelvanto::chat
