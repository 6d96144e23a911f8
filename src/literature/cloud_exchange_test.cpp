// Sharing to and downloading from the cloud library through the library's cloud adapter,
// with the authenticated request replaced by a recording fake; and the adapter's decoding.
#include <gtest/gtest.h>

#include <deque>

#include "base/json.h"
#include "literature/cloud_client.h"
#include "literature/test_util.h"
#include "store/db.h"

namespace kelvanto::literature {
namespace {

using base::Json;

// Records every request and answers from a queue (an Error entry fails the call).
struct FakeCore {
  // The body is empty when the adapter passed a null pointer, which tells a request without a body
  // from one with a JSON value.
  struct Call {
    std::string method, path;
    std::optional<Json> body;
  };
  std::vector<Call> calls;
  std::deque<Result<Json>> replies;

  // The function captures this, so the FakeCore must stay in place for as long as a client made
  // from it is used.
  CloudJSONFunc Func() {
    return [this](const Context&, std::string_view m, std::string_view p, const Json* b) -> Result<Json> {
      // Recorded before a reply is looked up, so failing requests count too. The views and the
      // body are copied because they are borrowed from the caller.
      calls.push_back({std::string(m), std::string(p), b ? std::optional<Json>(*b) : std::nullopt});
      // An unexpected request fails instead of blocking or reusing an old reply.
      if (replies.empty()) return Err("no reply scripted");
      Result<Json> r = std::move(replies.front());
      replies.pop_front();
      return r;
    };
  }
};

// The fields follow the column order of the SELECT in Tasks, which fills them by position.
struct TaskRow {
  std::string type, paperId, remoteId, title, source, target, status, error;
  int64_t notify = 0;
};

class CloudExchangeTest : public testing::LibraryTest {
 protected:
  // A separate step, so that a test can first run an exchange with no client set.
  void Connect() { lib_->SetCloudClient(std::make_shared<LiteratureCloudClient>(core_.Func())); }

  // Reads the table through a database handle of its own, so it sees what the library really
  // stored. Ordering by rowid gives the rows in the order the exchanges began.
  std::vector<TaskRow> Tasks() {
    auto db = store::Open(DBPath());
    EXPECT_TRUE(db);
    std::vector<TaskRow> out;
    if (!db) return out;
    auto st = db->Conn().Prepare(
        "SELECT type,paper_id,remote_id,title,source,target,status,error,notify_on_done FROM literature_tasks "
        "ORDER BY rowid");
    EXPECT_TRUE(st);
    while (st && *st->Step()) {
      out.push_back({st->ColumnText(0), st->ColumnText(1), st->ColumnText(2), st->ColumnText(3), st->ColumnText(4),
                     st->ColumnText(5), st->ColumnText(6), st->ColumnText(7), st->ColumnInt64(8)});
    }
    return out;
  }

  // Holds all five keys an upload must drop, plus journalRank, which must survive it.
  Paper LocalPaper() {
    return Put({.ID = "p1", .Title = "Glaciers", .Abstract = "ice", .ContentText = "ice flows",
                .FilePath = "", .Metadata = Json{{"ocrResult", "/home/u/doc/t/result.json"},
                                                 {"markdownPath", "/home/u/doc/t/a.md"},
                                                 {"translationPath", "/home/u/doc/a.zh.md"},
                                                 {"translationBlockPath", "/home/u/doc/a.zh.json"},
                                                 {"taskId", "t-1"},
                                                 {"journalRank", "Q1"}}});
  }

  FakeCore core_;
};

// The cases share one paper and depend on their order: the third reply names no id, so it expects
// the "c-9" that the second left behind.
TEST_F(CloudExchangeTest, ShareTakesRemoteIdFromRemoteIdThenIdThenKeepsIt) {
  struct Case {
    const char* name;
    Json reply;
    std::string want;
  };
  const Case cases[] = {
      {"remoteId wins", Json{{"id", "c-9"}, {"remoteId", "r-1"}}, "r-1"},
      {"id without remoteId", Json{{"id", "c-9"}, {"remoteId", "  "}}, "c-9"},
      {"neither keeps the last", Json{{"title", "x"}}, "c-9"},
  };
  LocalPaper();
  Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_.replies.push_back(c.reply);
    auto shared = lib_->ShareToOnline(ctx_, "p1");
    ASSERT_TRUE(shared) << shared.error().text();
    EXPECT_EQ(shared->RemoteID, c.want);
    EXPECT_EQ(shared->SyncStatus, "synced");
    auto stored = lib_->GetPaper(ctx_, "p1");
    // GetPaper returns a result around an optional: the first test is that the read worked, the
    // second that the paper exists.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->RemoteID, c.want);
    EXPECT_EQ((*stored)->SyncStatus, "synced");
    // The local record keeps what the upload left out.
    EXPECT_EQ((*stored)->Metadata->value("markdownPath", ""), "/home/u/doc/t/a.md");
  }
  auto rows = Tasks();
  // Each share writes a row of its own, even for the same paper: three shares, three rows.
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.type, "share_online");
    EXPECT_EQ(r.paperId, "p1");
    EXPECT_EQ(r.title, "Glaciers");
    EXPECT_EQ(r.source, "本地文献库");
    EXPECT_EQ(r.target, "线上共享文献库");
    EXPECT_EQ(r.status, "完成");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.notify, 1);
  }
}

TEST_F(CloudExchangeTest, UploadedPaperLacksLocalPathAndLocalOnlyKeys) {
  Paper local = LocalPaper();
  // A paper whose file lies in the documents folder.
  Put({.ID = "p2", .Title = "With file", .ContentText = "body", .FileName = "a.pdf", .FileBytesBase64 = "JVBERi0=",
       .Metadata = Json{{"taskId", "t-2"}, {"doiSource", "crossref"}}});
  Connect();
  core_.replies.push_back(Json{{"id", "c-2"}});
  ASSERT_TRUE(lib_->ShareToOnline(ctx_, "p2"));
  ASSERT_EQ(core_.calls.size(), 1u);
  const auto& call = core_.calls[0];
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.path, "/api/v1/literature/papers");
  ASSERT_TRUE(call.body);
  // The fallback "absent" tells a missing key from an empty one: the path is still sent, but as an
  // empty string.
  EXPECT_EQ(call.body->value("filePath", "absent"), "");
  EXPECT_EQ(call.body->value("fileName", ""), "a.pdf");
  const Json& meta = call.body->at("metadata");
  EXPECT_FALSE(meta.contains("taskId"));
  EXPECT_EQ(meta.value("doiSource", ""), "crossref");
  auto stored = lib_->GetPaper(ctx_, "p2");
  ASSERT_TRUE(stored && *stored);
  // The local row keeps its path and task id, because the stripping was done on a copy.
  EXPECT_FALSE((*stored)->FilePath.empty());
  EXPECT_EQ((*stored)->Metadata->value("taskId", ""), "t-2");

  // The second share covers the whole list of local-only keys; p2 carried just one of them.
  core_.replies.push_back(Json{{"id", "c-1"}});
  ASSERT_TRUE(lib_->ShareToOnline(ctx_, local.ID));
  const Json& meta1 = core_.calls.back().body->at("metadata");
  for (const char* key : {"ocrResult", "markdownPath", "translationPath", "translationBlockPath", "taskId"}) {
    EXPECT_FALSE(meta1.contains(key)) << key;
  }
  EXPECT_EQ(meta1.value("journalRank", ""), "Q1");
}

// Walks the failures in the order ShareToOnline meets them: no such paper, no client, a refused
// request, a reply that cannot be decoded. The first leaves no row, the other three one each.
TEST_F(CloudExchangeTest, ShareFailuresLeaveFailedRowsOrNone) {
  auto missing = lib_->ShareToOnline(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "paper not found");
  EXPECT_TRUE(Tasks().empty());

  LocalPaper();
  auto no_client = lib_->ShareToOnline(ctx_, "p1");
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error().text(), "cloud client is not configured");

  Connect();
  core_.replies.push_back(Err("not logged in"));
  auto refused = lib_->ShareToOnline(ctx_, "p1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not logged in");
  // A reply of the wrong shape is the adapter's decoding error.
  core_.replies.push_back(Json{{"id", 7}});
  EXPECT_FALSE(lib_->ShareToOnline(ctx_, "p1"));

  auto rows = Tasks();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, "失败");
  EXPECT_EQ(rows[0].error, "cloud client is not configured");
  EXPECT_EQ(rows[1].error, "not logged in");
  EXPECT_EQ(rows[2].status, "失败");
  // The decoder's wording is not pinned, just that some text was recorded.
  EXPECT_FALSE(rows[2].error.empty());
  auto p = lib_->GetPaper(ctx_, "p1");
  ASSERT_TRUE(p && *p);
  // The sync state is written after a successful upload, so three failed shares leave it as it
  // was.
  EXPECT_EQ((*p)->SyncStatus, "local");
}

// The outer blanks are trimmed before the request and the inner ones escaped: "  a b/c+d  " is
// stored as "a b/c+d" and requested as a%20b%2Fc%2Bd.
TEST_F(CloudExchangeTest, DownloadStoresSyncedPaperAndEscapesBlankAsPercent20) {
  Connect();
  // The reply's source is "online", so the check for "local" below proves that the download
  // overwrites it.
  core_.replies.push_back(Json{{"id", "c-5"}, {"title", "Remote"}, {"contentText", "sea ice"}, {"source", "online"}});
  auto got = lib_->DownloadFromOnline(ctx_, "  a b/c+d  ");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(core_.calls.size(), 1u);
  EXPECT_EQ(core_.calls[0].method, "GET");
  EXPECT_EQ(core_.calls[0].path, "/api/v1/literature/papers/a%20b%2Fc%2Bd");
  EXPECT_FALSE(core_.calls[0].body);
  EXPECT_EQ(got->ID, "c-5");
  EXPECT_EQ(got->RemoteID, "a b/c+d");
  EXPECT_EQ(got->Source, "local");
  EXPECT_EQ(got->SyncStatus, "synced");
  auto rows = Tasks();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].type, "online_download");
  // Empty because the row is written before the cloud names the paper, and finishing the task does
  // not fill it in.
  EXPECT_EQ(rows[0].paperId, "");
  EXPECT_EQ(rows[0].remoteId, "a b/c+d");
  EXPECT_EQ(rows[0].title, "a b/c+d");
  EXPECT_EQ(rows[0].source, "线上共享文献库");
  EXPECT_EQ(rows[0].target, "本地文献库");
  EXPECT_EQ(rows[0].status, "完成");

  // A blank id is refused before a task row is written, so the count below stays at one.
  auto blank = lib_->DownloadFromOnline(ctx_, "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "remote id is required");
  EXPECT_EQ(Tasks().size(), 1u);
}

// The local p1 was never shared, so its empty remote id differs from "r-77" and the incoming paper
// must get another id. The planted paths must go, while an ordinary key such as venue stays.
TEST_F(CloudExchangeTest, DownloadWithPlantedPathsAndClashingIdLeavesLocalPaperAlone) {
  Paper local = LocalPaper();
  Connect();
  core_.replies.push_back(Json{{"id", "p1"},
                               {"title", "Intruder"},
                               {"contentText", "other text entirely"},
                               {"filePath", "/etc/passwd"},
                               {"metadata",
                                {{"markdownPath", "/etc/shadow"},
                                 {"translationPath", "/root/x.md"},
                                 {"translationBlockPath", "/root/x.json"},
                                 {"venue", "kept"}}}});
  auto got = lib_->DownloadFromOnline(ctx_, "r-77");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_NE(got->ID, "p1");
  EXPECT_EQ(got->FilePath, "");
  EXPECT_FALSE(got->Metadata->contains("markdownPath"));
  EXPECT_FALSE(got->Metadata->contains("translationPath"));
  EXPECT_FALSE(got->Metadata->contains("translationBlockPath"));
  EXPECT_EQ(got->Metadata->value("venue", ""), "kept");
  auto kept = lib_->GetPaper(ctx_, "p1");
  ASSERT_TRUE(kept && *kept);
  // The clash must leave the local paper whole: its title and its own markdownPath, the very key
  // stripped from the incoming one.
  EXPECT_EQ((*kept)->Title, local.Title);
  EXPECT_EQ((*kept)->Metadata->value("markdownPath", ""), "/home/u/doc/t/a.md");

  // The same remote paper again updates its own local copy.
  core_.replies.push_back(Json{{"id", got->ID}, {"title", "Intruder v2"}, {"contentText", "other text entirely"}});
  // This reply names the id the first download was stored under, and that paper's remote id is
  // "r-77" as well. The id is therefore kept and the upsert changes the same paper.
  auto again = lib_->DownloadFromOnline(ctx_, "r-77");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, got->ID);
  EXPECT_EQ(again->Title, "Intruder v2");
}

// One failure comes before any request, for want of a client, the other after it, from a title
// that is an array instead of a string. Both must end as failed rows.
TEST_F(CloudExchangeTest, DownloadFailuresAreRecorded) {
  auto no_client = lib_->DownloadFromOnline(ctx_, "r-1");
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error().text(), "cloud client is not configured");
  Connect();
  core_.replies.push_back(Json{{"title", Json::array()}});
  auto bad = lib_->DownloadFromOnline(ctx_, "r-2");
  ASSERT_FALSE(bad);
  auto rows = Tasks();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "失败");
  EXPECT_EQ(rows[0].error, "cloud client is not configured");
  EXPECT_EQ(rows[1].status, "失败");
  // The row and the caller get the same text, since one error serves both.
  EXPECT_EQ(rows[1].error, bad.error().text());
}

// Three replies are queued for three remote searches: results, bare papers, and a shape that is
// neither. The local search at the end must use none.
TEST_F(CloudExchangeTest, RemoteSearchGoesToTheCloudAndDecodesEitherShape) {
  Put({.ID = "local", .Title = "ice local", .ContentText = "ice"});
  Connect();
  core_.replies.push_back(Json::array({{{"paper", {{"id", "c1"}, {"title", "A"}}}, {"score", 0.25}, {"snippet", "s"}}}));
  // The text score "high" makes decoding as search results fail. Decoded as papers, score is an
  // unknown key and is ignored, so this list takes the second path.
  core_.replies.push_back(Json::array({{{"id", "c2"}, {"title", "B"}, {"abstract", "abs B"}, {"score", "high"}},
                                       {{"id", "c3"}, {"title", "C"}}}));
  // An object where both decodings expect an array, so the search returns an error.
  core_.replies.push_back(Json{{"items", Json::array()}});

  auto results = lib_->Search(ctx_, {.query = " ice ", .scope = "online", .limit = 30, .remote = true});
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].paper.ID, "c1");
  EXPECT_DOUBLE_EQ((*results)[0].score, 0.25);
  ASSERT_TRUE(core_.calls[0].body);
  // Compares the whole body, so an extra or missing option fails too; the query arrives trimmed, "
  // ice " as "ice".
  EXPECT_EQ(*core_.calls[0].body, (Json{{"query", "ice"}, {"scope", "online"}, {"limit", 30}, {"remote", true}}));
  EXPECT_EQ(core_.calls[0].path, "/api/v1/literature/search");

  auto papers = lib_->Search(ctx_, {.query = "ice", .remote = true});
  ASSERT_TRUE(papers);
  ASSERT_EQ(papers->size(), 2u);
  EXPECT_EQ((*papers)[0].paper.ID, "c2");
  // Bare papers carry no ranking, so each gets the score 1 and its abstract as snippet; C has no
  // abstract and gets an empty one.
  EXPECT_DOUBLE_EQ((*papers)[0].score, 1.0);
  EXPECT_EQ((*papers)[0].snippet, "abs B");
  EXPECT_EQ((*papers)[1].snippet, "");

  EXPECT_FALSE(lib_->Search(ctx_, {.query = "ice", .remote = true}));
  // Not remote: the local library answers and the cloud sees nothing.
  auto local = lib_->Search(ctx_, {.query = "ice"});
  ASSERT_TRUE(local);
  // Still the three remote searches: a local one that reached the fake would have made it four.
  EXPECT_EQ(core_.calls.size(), 3u);
}

}  // namespace
}  // namespace kelvanto::literature
