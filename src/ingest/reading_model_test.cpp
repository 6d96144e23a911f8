// Paper and block translation and note drafts against the loopback OpenAI-compatible fake:
// events, files, caches, metadata, the worker bound, failures and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "base/files.h"
#include "ingest/note_draft.h"
#include "ingest/reading_test_util.h"
#include "ingest/translate_blocks.h"
#include "ingest/translate_common.h"
#include "ingest/translate_paper.h"

namespace kelvanto::ingest {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ReadingTest;

// Each test stores a paper in a library on a temporary database, starts a translation or a note
// draft against the fake server, and compares the outcome with what was sent, emitted and stored.
// Translations run as tasks: the start call returns a task id or a cached result, and the event
// log blocks until that task's "completed" or "failed" event, after which files and metadata can
// be read. Note drafts answer directly, without a task. Where timing matters, the server is held
// before the start and released once the expected number of requests is waiting. The client must
// be configured before a start, or the start is refused.
std::string Paragraphs(int n) {
  std::string s;
  // The blank line goes before every paragraph but the first, so n = 2 gives "Paragraph
  // 1.\n\nParagraph 2." and n = 12 makes twelve chunks with nothing trailing.
  for (int i = 1; i <= n; ++i) s += (i > 1 ? "\n\n" : "") + std::string("Paragraph ") + std::to_string(i) + ".";
  return s;
}

// Keeps the order of emission; an event without a status becomes an empty string, so the result
// has one entry per event.
std::vector<std::string> Statuses(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("status", ""));
  return out;
}

class PaperTranslationTest : public ReadingTest {
 protected:
  // Returns as soon as the task is started or the cache has answered. Unless `cached` is set, a
  // test has to wait on the returned task id before it looks at files or metadata.
  Result<LiteratureAIResult> Translate(const std::string& id, bool force = false) {
    return TranslatePaper(ctx_, lib_, tasks_, id, force);
  }
};

TEST_F(PaperTranslationTest, ImageOnlyParagraphCostsNoRequestAndTheFileIsExact) {
  ConfigureTranslation();
  // The paragraphs are separated by CRLF pairs, while the expected text below holds plain "\n":
  // line endings must be normalised before the split, or a stray "\r" would reach the prompts and
  // the file.
  auto paper = Put({.ID = "p1", .Title = "Image Paper",
                    .ContentMarkdown = "First paragraph.\r\n\r\n![Fig 1](images/f1.png)\r\n\r\nThird paragraph."});
  auto started = Translate("p1");
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->status, "running");
  EXPECT_FALSE(started->cached);
  const Json end = events_.WaitEnd(started->taskId);
  ASSERT_EQ(end.value("status", ""), "completed") << end.dump();

  // Markers count from zero over the source chunks. The image chunk keeps marker 0001 with no text
  // under it, so marker 0002 still points at the third source paragraph.
  const std::string want =
      "<!-- lit-trans-chunk:0000 -->\nZH(First paragraph.)\n\n<!-- lit-trans-chunk:0001 -->\n\n"
      "<!-- lit-trans-chunk:0002 -->\nZH(Third paragraph.)";
  const fs::path file = DocDir() / "Image Paper.translated.zh.md";
  EXPECT_EQ(end.value("filePath", ""), file.string());
  EXPECT_EQ(end.value("markdown", ""), want);
  EXPECT_EQ(end.value("model", ""), "tm");
  EXPECT_EQ(base::ReadFile(file).value_or(""), want);
  // Masking with `perms::all` leaves the nine permission bits, which must be exactly 0600: read
  // and write for the owner, nothing for group or others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Three chunks but two requests, since the image paragraph has no text to translate.
  EXPECT_EQ(server_.ChatBodies().size(), 2u);

  std::vector<Json> evs = events_.Of(started->taskId);
  // One "running" event, three for the chunks and one at the end: 1 + 3 + 1 = 5. The chunk that
  // needed no request still reports its progress.
  ASSERT_EQ(evs.size(), 5u);
  EXPECT_EQ(evs.front().value("status", ""), "running");
  EXPECT_EQ(evs.front()["total"], 3);
  for (const Json& e : evs) {
    // Chunks are translated concurrently and may finish in a different order, so the image chunk's
    // event is found by its index and not by its position in the log.
    if (e.value("status", "") != "chunk_completed" || e["index"] != 1) continue;
    // With no translated text the event carries the bare marker, and the empty text and model are
    // left out of the JSON.
    EXPECT_EQ(e.value("translation", ""), "<!-- lit-trans-chunk:0001 -->");
    EXPECT_FALSE(e.contains("text"));
    EXPECT_FALSE(e.contains("model"));
  }
  const Json meta = StoredMetadata("p1");
  EXPECT_EQ(meta.value("translationPath", ""), file.string());
  EXPECT_EQ(meta.value("translationModel", ""), "tm");
  EXPECT_EQ(meta["translationTokens"], end["tokensUsed"]);
  EXPECT_TRUE(meta.contains("translationUpdatedAt"));

  // Served from the file now, without an event; forced, translated and written again.
  const size_t before = events_.size();
  auto cached = Translate("p1");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->cached);
  EXPECT_EQ(cached->status, "cached");
  EXPECT_EQ(cached->text, want);
  EXPECT_EQ(cached->filePath, file.string());
  EXPECT_EQ(cached->model, "tm");
  // A cache hit emits nothing; the caller has the full text in the reply and no task to wait for.
  EXPECT_EQ(events_.size(), before);
  // Overwriting the file separates the two paths: a forced start that still read the cache would
  // leave "stale" in place, while a real run writes the expected text again.
  ASSERT_TRUE(base::WriteFile(file, "stale"));
  auto forced = Translate("p1", true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(events_.WaitEnd(forced->taskId).value("status", ""), "completed");
  EXPECT_EQ(base::ReadFile(file).value_or(""), want);
}

TEST_F(PaperTranslationTest, NeverMoreRequestsInFlightThanTheConcurrency) {
  ConfigureTranslation(3);
  Put({.ID = "p", .Title = "Twelve", .ContentMarkdown = Paragraphs(12)});
  // The hold has to come before the start. Replies then cannot drain the first requests, and they
  // pile up until the task's own limit stops it.
  server_.Hold();
  auto started = Translate("p");
  ASSERT_TRUE(started);
  server_.WaitInFlight(3);
  server_.Release();
  EXPECT_EQ(events_.WaitEnd(started->taskId).value("status", ""), "completed");
  // Equality checks both sides: a fourth request at once would break the bound, and fewer than
  // three would mean the allowed workers were not used.
  EXPECT_EQ(server_.MaxInFlight(), 3);
  EXPECT_EQ(server_.ChatBodies().size(), 12u);
  // Chunk requests carry the fixed request shape.
  const auto body = server_.ChatBodies().front();
  EXPECT_EQ(body["temperature"], 0.1);
  EXPECT_EQ(body["model"], "tm");
  EXPECT_EQ(body["messages"][0]["content"], kReadingSystemPrompt);
}

TEST_F(PaperTranslationTest, AFailingChunkFailsTheTaskAndChangesNothing) {
  ConfigureTranslation(3);
  Put({.ID = "p", .Title = "Twelve", .ContentMarkdown = Paragraphs(12)});
  const Json before = StoredMetadata("p");
  // Lists everything below the documents folder by full path. Passing an error code makes a folder
  // that does not exist yet give an empty set instead of an exception.
  const auto files = [&] {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(DocDir(), ec)) names.insert(e.path().string());
    return names;
  };
  const std::set<std::string> files_before = files();
  // The word "segment " before the number matters: the prompt for "segment 12/12;" also ends in
  // "2/12;" but does not contain this fragment, so exactly one chunk is refused.
  Fail("segment 2/12;");
  auto started = Translate("p");
  ASSERT_TRUE(started);
  const Json end = events_.WaitEnd(started->taskId);
  EXPECT_EQ(end.value("status", ""), "failed");
  // Error texts count chunks from one, whereas events and markers count from zero: the chunk named
  // 2/12 here has index 1.
  EXPECT_THAT(end.value("error", ""), StartsWith("translate chunk 2/12: "));
  EXPECT_FALSE(fs::exists(DocDir() / "Twelve.translated.zh.md"));
  EXPECT_EQ(files(), files_before);  // no translation, whole or partial, left behind
  // The whole metadata object is compared, so a failed run may not leave even a timestamp or a
  // token count behind.
  EXPECT_EQ(StoredMetadata("p"), before);
  auto statuses = Statuses(events_.Of(started->taskId));
  // Up to three chunks are in work when one fails, yet the task must report its end once, and not
  // as completed.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "failed"), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "completed"), 0);
  // How many chunks went out before the failure stopped them is the machine's timing, not
  // the outcome.
}

TEST_F(PaperTranslationTest, StartErrors) {
  // No paper is stored yet either, so this also fixes the order of the checks: the missing client
  // is reported before the missing paper.
  auto none = Translate("p");
  EXPECT_EQ(none.error().text(), "literature translation llm is not configured");
  ConfigureTranslation();
  EXPECT_EQ(Translate(" ").error().text(), "paper not found");
  Put({.ID = "empty", .Title = "T"});
  EXPECT_EQ(Translate("empty").error().text(), "paper content is empty");
  ASSERT_TRUE(lib_->Close());
  // The same id gave "paper content is empty" a moment ago; once the library is closed, its state
  // is reported ahead of anything about the paper.
  EXPECT_EQ(Translate("empty").error().text(), "literature service is not ready");
  // Refusals at the start come back as the call's error. No task exists for them, so no "failed"
  // event may appear.
  EXPECT_EQ(events_.size(), 0u);
}

TEST_F(PaperTranslationTest, TheCacheFallsBackToTheDefaultFileAndSkipsBlankOnes) {
  ConfigureTranslation();
  // The recorded file "gone.md" is not created, which sends the lookup to the default name built
  // from the title. Model and tokens still come from the metadata, since the file does not hold
  // them.
  Json meta = {{"translationPath", (DocDir() / "gone.md").string()}, {"translationModel", "old"},
               {"translationTokens", "42 tokens"}};
  Put({.ID = "p", .Title = "Cached", .ContentMarkdown = "Body.", .Metadata = meta});
  const fs::path def = DocDir() / "Cached.translated.zh.md";
  ASSERT_TRUE(base::WriteFile(def, "---\ntitle: x\n---\n\n  已译  \n"));
  auto hit = Translate("p");
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->cached);
  EXPECT_EQ(hit->filePath, def.string());
  EXPECT_EQ(hit->model, "old");
  // The stored value is the string "42 tokens"; its leading number is what the result reports.
  EXPECT_EQ(hit->tokensUsed, 42);
  EXPECT_THAT(hit->text, HasSubstr("已译"));
  // A file of whitespace counts as no translation, so the same call that was a hit now starts a
  // task.
  ASSERT_TRUE(base::WriteFile(def, " \n\t"));
  auto miss = Translate("p");
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->status, "running");
  EXPECT_EQ(events_.WaitEnd(miss->taskId).value("status", ""), "completed");
}

TEST_F(PaperTranslationTest, PathsOutsideTheDocumentsFolderAreNeitherServedNorWrittenBeside) {
  ConfigureTranslation();
  const fs::path outside = home_.path() / "outside";
  ASSERT_TRUE(base::MkdirAll(outside));
  ASSERT_TRUE(base::WriteFile(outside / "secret.md", "not for the page"));
  // Both recorded paths lie beside the "user" tree, not under its documents folder. The first must
  // not be read as a cached translation, and the second must not decide which folder the new
  // translation goes to.
  Json meta = {{"translationPath", (outside / "secret.md").string()},
               {"markdownPath", (outside / "paper.md").string()}};
  Put({.ID = "p", .Title = "Escaping", .ContentMarkdown = "Body.", .Metadata = meta});
  auto r = Translate("p");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->cached);
  const Json end = events_.WaitEnd(r->taskId);
  // The output falls back to the documents folder and the name made from the title, as for a paper
  // with no recorded paths.
  EXPECT_EQ(end.value("filePath", ""), (DocDir() / "Escaping.translated.zh.md").string());
  EXPECT_FALSE(fs::exists(outside / "Escaping.translated.zh.md"));
  EXPECT_EQ(base::ReadFile(outside / "secret.md").value_or(""), "not for the page");
}

TEST_F(PaperTranslationTest, OnlyTheBodyAfterFrontMatterIsTranslated) {
  ConfigureTranslation();
  Put({.ID = "p", .Title = "FM", .ContentMarkdown = "---\ntitle: \"FM\"\n---\n\nOnly body."});
  auto r = Translate("p");
  ASSERT_TRUE(r);
  const Json end = events_.WaitEnd(r->taskId);
  // The body gets marker 0000, so the front matter is removed before chunks are numbered and does
  // not take up a number.
  EXPECT_EQ(end.value("markdown", ""), "<!-- lit-trans-chunk:0000 -->\nZH(Only body.)");
}

class BlockTranslationTest : public ReadingTest {
 protected:
  // The paper id is fixed to "p", so a test stores its paper under that id first. With an empty
  // source hash, the hash is worked out from the blocks themselves.
  Result<LiteratureAIResult> Blocks(std::vector<TranslationBlock> blocks, bool force = false,
                                    std::string source_hash = "") {
    return TranslateBlocks(ctx_, lib_, tasks_,
                           {.paperId = "p", .sourceHash = std::move(source_hash), .blocks = std::move(blocks),
                            .force = force});
  }
};

TEST_F(BlockTranslationTest, TranslatesEachBlockOnceAndServesTheSetFromItsCache) {
  ConfigureTranslation();
  Put({.ID = "p", .Title = "Blocks", .ContentMarkdown = "x"});
  // The second block repeats the id "a" and must be dropped in favour of the first; the third
  // carries an explicit index that differs from its place in the list.
  const std::vector<TranslationBlock> blocks = {
      {.id = "a", .kind = "h2", .text = "Intro"}, {.id = "a", .text = "dup"}, {.id = "b", .text = "Body", .index = 7}};
  auto r = Blocks(blocks);
  ASSERT_TRUE(r) << r.error().text();
  const Json end = events_.WaitEnd(r->taskId);
  ASSERT_EQ(end.value("status", ""), "completed") << end.dump();
  const fs::path file = DocDir() / "Blocks.translated.zh.json";
  EXPECT_EQ(end.value("filePath", ""), file.string());
  EXPECT_EQ(server_.ChatBodies().size(), 2u);
  const auto evs = events_.Of(r->taskId);
  // The total counts blocks after duplicates are removed: three were passed in, two remain, and
  // two requests were sent.
  EXPECT_EQ(evs.front()["total"], 2);
  bool saw_seven = false;
  for (const Json& e : evs) {
    if (e.value("blockId", "") == "b") {
      saw_seven = e["index"] == 7 && e.value("translation", "") == "ZH(Body)" && e.value("text", "") == "ZH(Body)";
    }
  }
  EXPECT_TRUE(saw_seven);
  // The model saw the empty kind as "text" and the index 7 as block 8.
  EXPECT_THAT(testing::UserPrompt(server_.ChatBodies()[0]) + testing::UserPrompt(server_.ChatBodies()[1]),
              HasSubstr("visible block 8/2 with HTML kind text."));
  const Json meta = StoredMetadata("p");
  EXPECT_EQ(meta.value("translationBlockPath", ""), file.string());
  // The recorded hash covers the normalised list, so sending the same list again, duplicate
  // included, leads to the same hash and a cache hit.
  EXPECT_EQ(meta.value("translationBlockSourceHash", ""), translationBlocksHash(normalizeTranslationBlocks(blocks)));
  for (const char* k : {"translationBlockModel", "translationBlockTokens", "translationBlockUpdatedAt"}) {
    EXPECT_TRUE(meta.contains(k)) << k;
  }

  const size_t before = events_.size();
  auto cached = Blocks(blocks);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->cached);
  EXPECT_EQ(cached->status, "cached");
  ASSERT_EQ(cached->items.size(), 2u);
  // Cached items come back in the order of the request, with the index each block was sent with.
  EXPECT_EQ(cached->items[0].id, "a");
  EXPECT_EQ(cached->items[0].translation, "ZH(Intro)");
  EXPECT_EQ(cached->items[1].index, 7);
  EXPECT_EQ(events_.size(), before);

  // One more block misses the whole set; so does another source hash.
  auto grown = Blocks({blocks[0], blocks[2], {.id = "c", .text = "New"}});
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->status, "running");
  EXPECT_EQ(events_.WaitEnd(grown->taskId).value("status", ""), "completed");
  // Two requests from the first run plus three now: the miss translates a, b and c again and does
  // not reuse the two that were already stored.
  EXPECT_EQ(server_.ChatBodies().size(), 5u);
  // The blocks are those just stored; the explicit hash alone makes the cached set count as
  // belonging to another source.
  auto other_hash = Blocks({blocks[0], blocks[2], {.id = "c", .text = "New"}}, false, "another");
  ASSERT_TRUE(other_hash);
  EXPECT_EQ(other_hash->status, "running");
  EXPECT_EQ(events_.WaitEnd(other_hash->taskId).value("status", ""), "completed");
  // Forced, everything is translated again.
  auto forced = Blocks({blocks[0]}, true, "another");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->status, "running");
  EXPECT_EQ(events_.WaitEnd(forced->taskId).value("status", ""), "completed");
}

TEST_F(BlockTranslationTest, ARecordedFileMissingABlockMissesWithoutTryingTheDefault) {
  ConfigureTranslation();
  const fs::path recorded = DocDir() / "recorded.json";
  const std::vector<TranslationBlock> blocks = {{.id = "a", .text = "A"}, {.id = "b", .text = "B"}};
  const std::string hash = translationBlocksHash(blocks);
  blockTranslationCache partial{.paperId = "p", .sourceHash = hash, .updatedAt = "t"};
  partial.items["a"] = {.id = "a", .translation = "甲"};
  // The copy is taken before "b" is added, so the two caches differ in that one item. The complete
  // one goes to the default path and the incomplete one to the path the metadata records.
  blockTranslationCache full = partial;
  full.items["b"] = {.id = "b", .translation = "乙"};
  ASSERT_TRUE(base::MkdirAll(DocDir()));
  ASSERT_TRUE(base::WriteFile(recorded, encodeBlockTranslationCache(partial)));
  ASSERT_TRUE(base::WriteFile(DocDir() / "Partial.translated.zh.json", encodeBlockTranslationCache(full)));
  Put({.ID = "p", .Title = "Partial", .ContentMarkdown = "x", .Metadata = Json{{"translationBlockPath", recorded.string()}}});
  auto r = Blocks(blocks);
  ASSERT_TRUE(r);
  // A recorded file that exists settles the lookup. The complete set at the default path would
  // have been a hit, so a task started here shows that it was not consulted.
  EXPECT_FALSE(r->cached);
  EXPECT_EQ(events_.WaitEnd(r->taskId).value("status", ""), "completed");
}

TEST_F(BlockTranslationTest, TheSeventhOfTwentyFailsAndTheCacheStays) {
  ConfigureTranslation(3);
  Put({.ID = "p", .Title = "Twenty", .ContentMarkdown = "x"});
  std::vector<TranslationBlock> blocks;
  // No index is set, so the number in the prompt comes from the place in the list: the block at i
  // = 6, "b6", is sent as 7/20.
  for (int i = 0; i < 20; ++i) blocks.push_back({.id = "b" + std::to_string(i), .text = "Text " + std::to_string(i)});
  // As with the chunks, the words before the number keep 17/20 from matching.
  Fail("visible block 7/20 ");
  auto r = Blocks(blocks);
  ASSERT_TRUE(r);
  const Json end = events_.WaitEnd(r->taskId);
  EXPECT_EQ(end.value("status", ""), "failed");
  EXPECT_THAT(end.value("error", ""), StartsWith("translate block 7/20: "));
  EXPECT_FALSE(fs::exists(DocDir() / "Twenty.translated.zh.json"));
  EXPECT_FALSE(StoredMetadata("p").contains("translationBlockPath"));
}

TEST_F(BlockTranslationTest, StartErrors) {
  ConfigureTranslation();
  EXPECT_EQ(TranslateBlocks(ctx_, lib_, tasks_, {.paperId = " "}).error().text(), "paper id is required");
  // The fixture's paper "p" is not stored until the next line, so valid blocks still end in a
  // lookup failure.
  EXPECT_EQ(Blocks({{.id = "a", .text = "x"}}).error().text(), "paper not found");
  Put({.ID = "p", .Title = "T", .ContentMarkdown = "x"});
  // Each block lacks one half, the first its id and the second its text. Both are dropped, and a
  // list that ends up empty is refused before any task starts.
  EXPECT_EQ(Blocks({{.id = " ", .text = "x"}, {.id = "b", .text = " "}}).error().text(), "translation blocks are empty");
}

// A paper translation, a block translation and a lock change the same paper's metadata
// while both tasks hold the paper as it was loaded: every key survives.
TEST_F(ReadingTest, ConcurrentMetadataChangesAllSurvive) {
  ConfigureTranslation();
  // Which task writes its metadata first can change from run to run, so the race is repeated. A
  // new paper each time keeps keys from an earlier run from hiding a lost one.
  for (int run = 0; run < 20; ++run) {
    const std::string id = "p" + std::to_string(run);
    Put({.ID = id, .Title = "Race " + std::to_string(run), .ContentMarkdown = "Body."});
    server_.Hold();
    auto paper = TranslatePaper(ctx_, lib_, tasks_, id, true);
    auto blocks = TranslateBlocks(ctx_, lib_, tasks_, {.paperId = id, .blocks = {{.id = "a", .text = "A"}}, .force = true});
    ASSERT_TRUE(paper && blocks);
    // One request per task, the single chunk and the single block. Once both are waiting, both
    // tasks are past loading the paper, and neither can finish before the release.
    server_.WaitInFlight(2);
    // The lock is written while the tasks hold an older copy. A task that stored its whole copy
    // back, and not just its own keys, would erase "locked" here.
    ASSERT_TRUE(lib_->SetPaperLocked(ctx_, id, true));
    server_.Release();
    ASSERT_EQ(events_.WaitEnd(paper->taskId).value("status", ""), "completed");
    ASSERT_EQ(events_.WaitEnd(blocks->taskId).value("status", ""), "completed");
    const Json meta = StoredMetadata(id);
    EXPECT_TRUE(meta.contains("translationPath")) << run;
    EXPECT_TRUE(meta.contains("translationBlockPath")) << run;
    EXPECT_EQ(meta.value("locked", false), true) << run;
  }
}

// Closing the library cancels its tasks: each ends with its "failed" event before the
// database closes, without any reply ever arriving.
TEST_F(ReadingTest, CancellingTheTasksEndsEachWithItsFailedEvent) {
  ConfigureTranslation(2);
  Put({.ID = "p", .Title = "Held", .ContentMarkdown = Paragraphs(5)});
  server_.Hold();
  auto paper = TranslatePaper(ctx_, lib_, tasks_, "p", false);
  auto blocks = TranslateBlocks(ctx_, lib_, tasks_, {.paperId = "p", .blocks = {{.id = "a", .text = "A"}}});
  ASSERT_TRUE(paper && blocks);
  // Two of the paper's five chunks plus the one block make three, which is more than the limit of
  // two: the limit applies to each task, not to the client they share.
  server_.WaitInFlight(3);
  EXPECT_TRUE(tasks_.CancelAll());
  // Cancelling also waits for the tasks to end, so the events read below are final and need no
  // further waiting.
  EXPECT_EQ(tasks_.Running(), 0);
  for (const std::string& task : {paper->taskId, blocks->taskId}) {
    const auto evs = events_.Of(task);
    ASSERT_FALSE(evs.empty());
    // The failure has to be the last event; no progress may be reported for a task after its end.
    EXPECT_EQ(evs.back().value("status", ""), "failed") << evs.back().dump();
  }
  EXPECT_TRUE(lib_->Close());
  EXPECT_FALSE(fs::exists(DocDir() / "Held.translated.zh.md"));
}

// Replaces the translating responder with one settable reply. The base fixture's responder calls
// the virtual `Answer`, so the override is enough, and the mutex is needed because the server asks
// for the reply while the test may be changing it. The base TearDown detaches the responder before
// these members are destroyed.
class NoteDraftTest : public ReadingTest {
 protected:
  kelvanto::testing::OpenAIReply Answer(const nlohmann::ordered_json&) override {
    std::lock_guard lock(replyMu_);
    return reply_;
  }
  void Reply(kelvanto::testing::OpenAIReply r) {
    std::lock_guard lock(replyMu_);
    reply_ = std::move(r);
  }
  std::mutex replyMu_;
  // The default answer is wrapped in a "~~~md" fence, which the draft must lose: the expected text
  // is just "**Draft**".
  kelvanto::testing::OpenAIReply reply_ = kelvanto::testing::OpenAIReply().Content("~~~md\n**Draft**\n~~~").Usage(7, 3);
};

TEST_F(NoteDraftTest, DraftsFromThePaperWithTheMarkdownModel) {
  lib_->SetMarkdownLLMClient(Client("OpenAICompatibleStream", std::make_shared<literature::LLMCallLock>()));
  // The padded name must be trimmed, and it takes precedence over the client's own model "tm" in
  // both the request and the result.
  lib_->SetPipelineOptions({}, {.MarkdownModel = " md-model "});
  // The paper has no Markdown, so its plain text takes that place in the prompt.
  Put({.ID = "p", .Title = "Noted", .ContentText = "Only text here."});
  auto r = GenerateNoteDraft(ctx_, lib_, {.paperId = " p ", .note = " summarise "});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "**Draft**");
  EXPECT_EQ(r->model, "md-model");
  EXPECT_GT(r->tokensUsed, 0);
  const auto body = server_.ChatBodies().at(0);
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["model"], "md-model");
  EXPECT_THAT(testing::UserPrompt(body), HasSubstr("full Markdown:\nOnly text here.\n\nUser note/request:\nsummarise"));
  // The expected limit is computed from the prompt that was really sent, so a change to the
  // prompt's wording moves both sides together.
  EXPECT_EQ(body["max_tokens"], literatureInteractiveMaxTokens("md-model", testing::UserPrompt(body),
                                                              "Only text here.\nsummarise\n", 6000));
}

// The calls build on one another: each step removes the cause of the previous error, so the
// sequence also fixes the order in which the checks are made.
TEST_F(NoteDraftTest, ErrorTexts) {
  EXPECT_EQ(GenerateNoteDraft(ctx_, lib_, {.paperId = "p", .note = "n"}).error().text(),
            "literature markdown llm is not configured");
  lib_->SetMarkdownLLMClient(Client("OpenAICompatibleStream"));
  EXPECT_EQ(GenerateNoteDraft(ctx_, lib_, {.paperId = " ", .note = "n"}).error().text(), "paper id is required");
  // Either a note or a selection is enough; the request is refused when both are blank.
  EXPECT_EQ(GenerateNoteDraft(ctx_, lib_, {.paperId = "p", .note = " ", .selectedText = " "}).error().text(),
            "note or selected text is required");
  EXPECT_EQ(GenerateNoteDraft(ctx_, lib_, {.paperId = "p", .note = "n"}).error().text(), "paper not found");
  Put({.ID = "p", .Title = "T"});
  EXPECT_EQ(GenerateNoteDraft(ctx_, lib_, {.paperId = "p", .note = "n"}).error().text(), "paper content is empty");
  Put({.ID = "q", .Title = "T", .Abstract = "Abstract only."});
  // A reply that is nothing but a fence is empty once the fence is removed, and counts as an error
  // instead of an empty draft.
  Reply(kelvanto::testing::OpenAIReply().Content("~~~\n~~~"));
  EXPECT_EQ(GenerateNoteDraft(ctx_, lib_, {.paperId = "q", .selectedText = "s"}).error().text(),
            "literature note ai returned empty content");
  // With neither Markdown nor plain text stored, the abstract serves as the source.
  EXPECT_THAT(testing::UserPrompt(server_.ChatBodies().back()), HasSubstr("full Markdown:\nAbstract only."));
  Reply(kelvanto::testing::OpenAIReply::ErrorObject(400, "bad request"));
  auto failed = GenerateNoteDraft(ctx_, lib_, {.paperId = "q", .note = "n"});
  ASSERT_FALSE(failed);
  // The server's own message has to survive in the error the caller sees.
  EXPECT_THAT(failed.error().text(), HasSubstr("bad request"));
  ASSERT_TRUE(lib_->Close());
  EXPECT_EQ(GenerateNoteDraft(ctx_, lib_, {.paperId = "q", .note = "n"}).error().text(),
            "literature service is not ready");
}

}  // namespace
}  // namespace kelvanto::ingest
