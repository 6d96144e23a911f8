#pragma once
// The code assistant's managed projects as the page edits them: list, create, update and
// delete entries of "projects.json" (read and written through managed_projects.h) and the
// projects' folders. A project's repository folder is never removed.
//
// Threads: safe from any thread. One lock holds every create, update and delete whole;
// listing takes no lock (the manifest is replaced atomically, so it reads a whole list).
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "chat/chat_core.h"
#include "chat/turns.h"

namespace kelvanto::chat {

struct CodeProjectSummary {
  std::string id;
  std::string bot_id;
  std::string name;
  std::string desc;
  std::string icon;
  std::string avatar;
  std::string model;
  std::string repoPath;
  std::string source = "managed";
  std::string created_at;
  std::string updated_at;
};
void to_json(base::Json& j, const CodeProjectSummary& s);

struct CreateCodeProjectParams {
  std::string name;
  std::string repoPath;
  std::string desc;
  std::string icon;
  std::string model;
};
struct UpdateCodeProjectParams {
  std::string id;
  std::string name;
  std::string repoPath;
  std::string desc;
  std::string icon;
  std::string model;
};
Status DecodeJson(const base::Json& j, CreateCodeProjectParams& p, std::string_view path);
Status DecodeJson(const base::Json& j, UpdateCodeProjectParams& p, std::string_view path);

class CodeProjects {
 public:
  CodeProjects(ChatCore& core, Turns& turns) : core_(core), turns_(turns) {}

  // The summaries by trimmed name in byte order, then identifier; JSON null when none.
  Result<base::Json> ListCodeProjects();
  // A blank repository path gets the project's own "tmp" folder. "project name is
  // required", "project already exists for this repo path", the normaliser's errors.
  Result<CodeProjectSummary> CreateCodeProject(const CreateCodeProjectParams& params);
  // Blank fields keep their values. "project id is required", "managed project not found: %s".
  Result<CodeProjectSummary> UpdateCodeProject(const UpdateCodeProjectParams& params);
  // Stops the project's turns, drops the entry and removes the project's folder (its
  // sessions); the repository stays.
  Status DeleteCodeProject(std::string_view id);

 private:
  ChatCore& core_;
  Turns& turns_;
  std::mutex codeProjectMu_;
};

}  // namespace kelvanto::chat
