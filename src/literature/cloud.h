#pragma once
// The library's view of the cloud literature library, and the task rows that record each
// share and download. The application gives the library its client before publishing it.
//
// Threads: a CloudClient is called from any thread, concurrently; it holds no library lock.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "literature/paper.h"

namespace kelvanto::literature {

struct SearchOptions;
struct SearchResult;

inline constexpr const char* kCloudNotConfigured = "cloud client is not configured";

// Texts of the task rows the page shows as they are.
inline constexpr const char* kTaskRunning = "进行中";
inline constexpr const char* kTaskDone = "完成";
inline constexpr const char* kTaskFailed = "失败";
inline constexpr const char* kLocalLibrary = "本地文献库";
inline constexpr const char* kOnlineLibrary = "线上共享文献库";

class CloudClient {
 public:
  virtual ~CloudClient() = default;
  virtual Result<PaperInput> DownloadLiterature(const Context& ctx, const std::string& remote_id) = 0;
  virtual Result<std::vector<SearchResult>> SearchLiterature(const Context& ctx, const SearchOptions& opts) = 0;
  // The paper as the cloud stored it (its "id" and "remoteId" matter).
  virtual Result<Paper> UploadLiterature(const Context& ctx, const Paper& paper) = 0;
};

// One row of literature_tasks.
struct Task {
  std::string id{}, type{}, paperId{}, remoteId{}, title{}, source{}, target{}, status{}, error{};
  bool notifyOnDone = true;
  std::string createdAt{}, updatedAt{};
};

// The paper as it may leave the machine: no local file path and none of the metadata keys
// that name local files or ingestion state.
Paper PaperForUpload(Paper p);
// A cloud paper made safe to store: no incoming file path and none of the metadata keys that
// name local files (they would point the reader at files this library never wrote).
void DropLocalPaths(PaperInput& in);

}  // namespace kelvanto::literature
