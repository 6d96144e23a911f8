/*
 * Carries out "artifact_write": finds the roots on the context, has the requested path resolved
 * and checked, creates parent folders if wanted, and writes the bytes. Path and mode are both
 * settled before the disk is touched, so a refused call leaves nothing behind. The file and its
 * folders are addressed by the resolved path, while the result reports the path as requested.
 */
#include "tools/artifact/artifact_write.h"

#include "base/file_lock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "tools/artifact/artifact_paths.h"
#include "tools/system/output.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::artifact {

namespace {

// The file replaced whole or appended to; failures read "open <rel>: ..." or "write <rel>: ...".
Status WriteArtifact(const ArtifactTarget& target, const std::string& content, bool append) {
  if (!append) {
    // A crash or a failed write leaves the previous file, never half of the new one.
    auto written = base::WriteFileAtomic(target.resolved, content, base::kPublicFileMode);
    if (written) return Ok();
    // The error text tells which step failed: one that begins with "open " is labelled as an open
    // failure, anything else as a write failure.
    if (written.error().text().starts_with("open ")) return Wrap(written.error(), "open {}", target.relative);
    return Wrap(written.error(), "write {}", target.relative);
  }
  // The target was checked as resolved: a link put in its place since then is refused.
  auto file = base::LockedAppendFile::Open(target.resolved, base::kPublicFileMode, /*no_follow=*/true);
  if (!file) return Wrap(file.error(), "open {}", target.relative);
  if (auto w = file->Write(content); !w) return Wrap(w.error(), "write {}", target.relative);
  // Closing can report an error of its own, so success is returned only after it.
  if (auto c = file->Close(); !c) return Wrap(c.error(), "write {}", target.relative);
  return Ok();
}

}  // namespace

std::string ArtifactWriteTool::Description() const {
  return "Write or append UTF-8 generated artifacts such as HTML, Markdown, JSON, CSV, or text files to the session "
         "output directory. Prefer this over shell redirection, echo, heredocs, base64 decode, or Python/Node "
         "one-liners.";
}

Json ArtifactWriteTool::Schema() const {
  return Json{
      {"type", "object"},
      {"properties",
       {{"path",
         {{"type", "string"}, {"description", "File path. Relative paths are resolved under the session output directory."}}},
        {"content", {{"type", "string"}, {"description", "Full UTF-8 content to write or append."}}},
        {"mode", {{"type", "string"}, {"enum", Json::array({"overwrite", "append"})}, {"default", "overwrite"}}},
        {"createDirs", {{"type", "boolean"}, {"default", true}}}}},
      {"required", Json::array({"path", "content"})}};
}

Result<Json> ArtifactWriteTool::Execute(const Context& ctx, const Json& args) const {
  const std::string* work_value =
      ::kelvanto::workspace::CtxValue<std::string>(ctx, ::kelvanto::workspace::kWorkspaceDirKey);
  std::string work(base::TrimSpace(work_value ? *work_value : std::string()));
  std::string output = ::kelvanto::workspace::OutputPathFromContext(ctx);
  // With no output folder the work folder serves as the root for relative paths; the call fails
  // only when both are empty.
  if (output.empty()) output = work;
  if (output.empty()) return Err("artifact output directory is not set");

  // Returns early on a refused path, so nothing below runs for a target outside the roots or
  // inside ".git".
  ArtifactTarget target = KV_TRY(safeArtifactPath(output, work, base::ExactString(args, "path")));
  std::string content = base::ExactString(args, "content");
  std::string mode = base::ExactString(args, "mode");
  if (base::IsBlank(mode)) mode = "overwrite";
  if (mode != "overwrite" && mode != "append") return Err("unsupported write mode {}", base::Quote(mode));

  const Json* create = base::ExactMember(args, "createDirs");
  // Only a literal false turns folder creation off; a missing member or another type such as "no"
  // leaves it on.
  if (!(create && create->is_boolean() && !create->get<bool>())) {
    // Uses the parent of the resolved path, so folders appear where the bytes will go, not beside
    // a link.
    if (auto made = base::MkdirAll(target.resolved.parent_path(), base::kExecFileMode); !made) {
      return Wrap(made.error(), "create parent dirs");
    }
  }
  KV_TRY(WriteArtifact(target, content, mode == "append"));
  // "bytes" is the size of this call's content, not of the file: appending "yz" to "x" reports 2
  // while the file holds 3.
  return Json{{"status", "ok"},
              {"path", system::displayPathForToolResult(target.path.string())},
              {"relativePath", target.relative},
              {"bytes", content.size()},
              {"mode", mode},
              {"encoding", "utf-8"}};
}

}  // namespace kelvanto::tools::artifact
