/*
 * Turns a given path into an output folder, creates it and makes it the place where later
 * artifacts go. The input is trimmed, cut back to its parent when it names a file, made absolute
 * and then checked in both its typed and its link-resolved form. The folder goes first through the
 * turn's updater, if there is one, and then into the turn's output state, and the reply reports
 * it.
 */
#include "tools/artifact/artifact_output_dir.h"

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "tools/artifact/artifact_paths.h"
#include "tools/artifact/output_dir_updater.h"
#include "tools/system/output.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::artifact {

std::string ArtifactSetOutputDirTool::Description() const {
  return "Set the current session output directory for generated artifacts. Use this before artifact_write when the "
         "user explicitly asks to save files into a specific folder or provides a full output file path.";
}

Json ArtifactSetOutputDirTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"path",
                 {{"type", "string"},
                  {"description",
                   "Target directory for generated artifacts. If a full artifact file path is provided, the parent "
                   "directory is used. Windows paths may use forward slashes."}}}}},
              {"required", Json::array({"path"})}};
}

Result<Json> ArtifactSetOutputDirTool::Execute(const Context& ctx, const Json& args) const {
  std::string path(base::TrimSpace(base::ExactString(args, "path")));
  if (path.empty()) return Err("output directory path is required");
  path = ::kelvanto::workspace::RepairDecodedWindowsPathEscapes(path);

  std::string dir = path;
  // Decided by the ending alone, without a look at the disk. "/out/report.md" gives "/out";
  // "report.md" and "/report.md" have no usable parent and are refused.
  const bool was_file = looksLikeArtifactFilePath(path);
  if (was_file) {
    dir = parentDirForArtifactPath(path);
    if (dir.empty()) {
      return Err("artifact output directory must be a directory or a file path with a parent directory: {}", path);
    }
  }
  // A relative folder is taken from the process's current directory.
  auto abs = absoluteArtifactPath(cleanArtifactPathInput(dir));
  if (!abs) return Wrap(abs.error(), "resolve output directory");
  // A folder reached through a link into ".git" counts as inside it too.
  auto resolved = resolveExistingPath(*abs);
  if (!resolved) return Wrap(resolved.error(), "resolve output directory");
  if (hasGitElement(*abs) || hasGitElement(*resolved)) {
    return Err("artifact output directory cannot be inside .git: {}", abs->string());
  }
  std::shared_ptr<::kelvanto::workspace::OutputPathState> state =
      ::kelvanto::workspace::OutputPathStateFromContext(ctx);
  if (!state) return Err("artifact output directory switching requires an active session output state");

  if (auto made = base::MkdirAll(*abs, base::kExecFileMode); !made) return Wrap(made.error(), "create output directory");
  std::string folder = abs->string();
  // What the updater returns replaces the folder from here on, in the state and in the reply. If
  // it fails, the turn's output state is not switched, though the created folder stays.
  if (auto updater = ArtifactOutputDirUpdaterFromContext(ctx)) folder = KV_TRY(updater->SetArtifactOutputDir(ctx, folder));
  state->SetOutputPath(folder);

  Json result{{"status", "ok"},
              {"outputPath", system::displayPathForToolResult(folder)},
              {"encoding", "utf-8"},
              {"nextStep", "Call artifact_write with a relative file path under this output directory."}};
  if (was_file) result["inputWasFilePath"] = true;
  return result;
}

}  // namespace kelvanto::tools::artifact
