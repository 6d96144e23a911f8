// Sharing papers to and downloading papers from the cloud literature library, each recorded
// as a task row.
#include <span>

#include "base/ids.h"
#include "base/ignore.h"
#include "base/json.h"
#include "base/text.h"
#include "literature/service.h"

namespace kelvanto::literature {

namespace {

// Metadata keys that name files or ingestion state of this machine only.
constexpr std::string_view kLocalOnlyMetadataKeys[] = {"ocrResult", "markdownPath", "translationPath",
                                                       "translationBlockPath", "taskId"};
// Metadata keys a cloud paper may not plant: they name files the reader opens.
constexpr std::string_view kPathMetadataKeys[] = {"markdownPath", "translationPath", "translationBlockPath"};

// Edits a copy and assigns it back whole. Metadata that is not an object is left as it is, and a
// key that is absent is simply passed over.
void EraseKeys(base::JsonBox& box, std::span<const std::string_view> keys) {
  if (!box->is_object()) return;
  base::Json m = box;
  for (std::string_view k : keys) m.erase(std::string(k));
  box = std::move(m);
}

// Bookkeeping must not decide the outcome: a task row that cannot be written leaves the share or
// download to succeed or fail by itself.
void Record(const Status& s) { base::IgnoreError(s, "literature task row not written; the exchange goes on"); }

}  // namespace

// Taken by value, so the caller's paper keeps its path and keys; ShareToOnline relies on that when
// it writes the metadata back.
Paper PaperForUpload(Paper p) {
  p.FilePath.clear();
  EraseKeys(p.Metadata, kLocalOnlyMetadataKeys);
  return p;
}

void DropLocalPaths(PaperInput& in) {
  in.FilePath.clear();
  EraseKeys(in.Metadata, kPathMetadataKeys);
}

// An exchange already running goes on with the client it took; later ones see the new client.
void Service::SetCloudClient(std::shared_ptr<CloudClient> client) {
  std::lock_guard lock(settingsMu_);
  cloud_ = std::move(client);
}

// Hands out a shared pointer copied under the lock, so the caller can make the slow cloud call
// with the lock released and the client still alive if it is replaced meanwhile.
std::shared_ptr<CloudClient> Service::cloudClient() const {
  std::lock_guard lock(settingsMu_);
  return cloud_;
}

// Takes mu_ itself. A blank createdAt becomes the current time, while updated_at is the current
// time whatever the task holds.
Status Service::insertTask(const Task& t) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  const std::string now = NowText();
  std::string_view created = base::TrimSpace(t.createdAt);
  return db_->Conn().Run(
      "INSERT INTO literature_tasks (id,type,paper_id,remote_id,title,source,target,status,error,notify_on_done,"
      "created_at,updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
      t.id, t.type, t.paperId, t.remoteId, t.title, t.source, t.target, t.status, t.error,
      int64_t{t.notifyOnDone ? 1 : 0}, created.empty() ? now : std::string(created), now);
}

// Changes status, error and time of the row with this id. If the insert failed earlier, no row
// matches and nothing changes.
Status Service::finishTask(std::string_view id, std::string_view status, std::string_view error) {
  std::lock_guard lock(mu_);
  if (!db_) return Err(kNotReady);
  return db_->Conn().Run("UPDATE literature_tasks SET status=?, error=?, updated_at=? WHERE id=?", status, error,
                         NowText(), id);
}

// The paper is looked up before the task row is written, so an unknown id leaves no row. The
// upload then runs without mu_, and the local row is updated after the cloud has answered.
Result<Paper> Service::ShareToOnline(const Context& ctx, std::string_view paper_id) {
  std::optional<Paper> found = KV_TRY(GetPaper(ctx, paper_id));
  if (!found) return Err("paper not found");
  Paper paper = std::move(*found);
  const Task task{.id = base::NewUUID(), .type = "share_online", .paperId = paper.ID, .title = paper.Title,
                  .source = kLocalLibrary, .target = kOnlineLibrary, .status = kTaskRunning};
  Record(insertTask(task));
  auto fail = [&](const Error& err) -> Result<Paper> {
    Record(finishTask(task.id, kTaskFailed, err.text()));
    return std::unexpected(err);
  };
  // Fetched after the row is inserted, so a missing client shows up as a failed task.
  std::shared_ptr<CloudClient> cloud = cloudClient();
  if (!cloud) return fail(Error(kCloudNotConfigured));
  auto stored = cloud->UploadLiterature(ctx, PaperForUpload(paper));
  if (!stored) return fail(stored.error());

  if (!base::TrimSpace(stored->RemoteID).empty()) {
    paper.RemoteID = stored->RemoteID;
  } else if (!base::TrimSpace(stored->ID).empty()) {
    paper.RemoteID = stored->ID;
  }
  paper.SyncStatus = "synced";
  paper.UpdatedAt = NowText();
  paper.Source = "local";
  const base::Json& meta = paper.Metadata;
  // The lambda bounds the lock: finishTask below takes mu_ itself, so it must be released before
  // either outcome is recorded.
  Status written = [&]() -> Status {
    std::lock_guard lock(mu_);
    if (!db_) return Err(kNotReady);
    return db_->Conn().Run(
        "UPDATE literature_papers SET remote_id=?, sync_status=?, metadata_json=?, updated_at=? WHERE id=?",
        paper.RemoteID, paper.SyncStatus, base::DumpJson(meta.is_object() ? meta : base::Json::object()),
        paper.UpdatedAt, paper.ID);
  }();
  if (!written) return fail(written.error());
  Record(finishTask(task.id, kTaskDone, ""));
  return paper;
}

Result<Paper> Service::DownloadFromOnline(const Context& ctx, std::string_view raw_remote_id) {
  const std::string remote_id(base::TrimSpace(raw_remote_id));
  if (remote_id.empty()) return Err("remote id is required");
  // The remote id stands in for the title, because the row is written before the cloud has told
  // the real one.
  const Task task{.id = base::NewUUID(), .type = "online_download", .remoteId = remote_id, .title = remote_id,
                  .source = kOnlineLibrary, .target = kLocalLibrary, .status = kTaskRunning};
  Record(insertTask(task));
  auto fail = [&](const Error& err) -> Result<Paper> {
    Record(finishTask(task.id, kTaskFailed, err.text()));
    return std::unexpected(err);
  };
  std::shared_ptr<CloudClient> cloud = cloudClient();
  if (!cloud) return fail(Error(kCloudNotConfigured));
  auto in = cloud->DownloadLiterature(ctx, remote_id);
  if (!in) return fail(in.error());

  DropLocalPaths(*in);
  // The cloud names the id; it must not replace a local paper that stands for another
  // cloud paper (or none).
  const std::string id(base::TrimSpace(in->ID));
  // Example: the reply to "r-77" names "p1", but the local p1 has an empty RemoteID. They differ,
  // so the id is cleared and the paper is stored under another id. Had p1 carried "r-77", the id
  // would stay and the upsert would update that copy.
  if (!id.empty()) {
    auto existing = GetPaper(ctx, id);
    if (!existing) return fail(existing.error());
    if (*existing && (*existing)->RemoteID != remote_id) in->ID.clear();
  }
  // Set from the request, whatever the reply says: the id check above compares against this value
  // at the next download.
  in->RemoteID = remote_id;
  in->Source = "local";
  in->SyncStatus = "synced";
  auto stored = UpsertPaper(ctx, std::move(*in));
  if (!stored) return fail(stored.error());
  Record(finishTask(task.id, kTaskDone, ""));
  return stored;
}

}  // namespace kelvanto::literature
