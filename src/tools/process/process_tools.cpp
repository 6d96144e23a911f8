/*
 * Turns the model's JSON arguments into calls on the process registry and the /proc helpers, and
 * their results back into JSON. Status and stop try processId first, then pid, then port, and the
 * first usable one decides. For a pid or port the registry is asked first, and a process it does
 * not know is handled as an external one with "managed" false. Refusals come back as ordinary
 * values with a reason, while bad arguments and failed operations are errors.
 */
#include "tools/process/process_tools.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "tools/process/proc_lookup.h"
#include "tools/process/tool_args.h"
#include "tools/system/file_write_block.h"
#include "tools/system/output.h"
#include "executil/process_tree.h"

namespace kelvanto::tools::process {

namespace {

constexpr std::string_view kPOSIXContract =
    "Commands use a POSIX shell contract; on Windows the app routes them through a Git Bash/MSYS-style middleware "
    "when available and only falls back internally if needed.";
constexpr std::string_view kNoRegistry = "process registry is not initialized";
// The kernel's largest pid_max (2^22): no process has a larger pid.
constexpr int64_t kMaxPID = int64_t{1} << 22;

// "required" is left out when empty, so a tool without mandatory arguments has no such member.
Json ObjectSchema(Json properties, Json required = Json::array()) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Shared by status and logs, so an unknown id and a missing registry give the same text there.
Error NotFound(std::string_view id) { return Error(fmt::format("process {} not found", base::Quote(id))); }

// A "processId" argument that names a process: a text that is not blank.
bool HasProcessID(const Json& args) {
  // A blank or non-text processId counts as absent, which lets status and stop go on to pid and
  // port.
  const Json* v = base::ExactMember(args, "processId");
  return v && v->is_string() && !base::IsBlank(v->get_ref<const std::string&>());
}

}  // namespace

// --- process_start

std::string ProcessStartTool::Description() const {
  return "Start a managed long-running process on the user's local desktop backend, such as a dev server, watcher, "
         "HTTP server, or background service. " +
         std::string(kPOSIXContract) + " Output is written to a log file; use process_logs to inspect it.";
}

Json ProcessStartTool::Schema() const {
  // The defaults here just inform the model. Execute leaves unset options to ProcessStartOptions
  // and the registry, so a changed default must be changed there too.
  return ObjectSchema(
      {{"command", {{"type", "string"}, {"description", "The command to start"}}},
       {"name", {{"type", "string"}, {"description", "Optional friendly name"}}},
       {"startupTimeout",
        {{"type", "integer"}, {"description", "Milliseconds to wait for immediate startup failure"}, {"default", 500}}},
       {"maxLogBytes",
        {{"type", "integer"}, {"description", "Maximum bytes retained in the process log"}, {"default", 1048576}}}},
      Json::array({"command"}));
}

Result<Json> ProcessStartTool::Execute(const Context& ctx, const Json& args) const {
  // The checks below see this trimmed text, and the same text is started. Any later change to the
  // command would have to come before them.
  std::string command(base::TrimSpace(stringParam(args, "command")));
  if (command.empty()) return Err("command is required");
  // Both checks return their finding as a successful result, so the model can read why the command
  // was not started. They run before the registry is looked at, hence a refused command gets its
  // refusal even without a registry.
  if (auto refusal = system::checkProcessCommandSecurity(ctx, command, security_level_, security_level_func_)) {
    return *refusal;
  }
  if (auto blocked = system::blockWindowsShellFileWrite(command)) {
    (*blocked)["status"] = "blocked";
    return *blocked;
  }
  if (!registry_) return Err("{}", kNoRegistry);
  ProcessStartOptions opts;
  opts.Command = command;
  opts.Name = stringParam(args, "name");
  opts.OwnerKey = processOwnerFromContext(ctx);
  // Fractions are cut; what is left at 0 or below means the registry's default.
  const Json* timeout = base::ExactMember(args, "startupTimeout");
  // Other types and numbers at or below 0 leave the option untouched. The value is tested as a
  // double, so 0.5 passes this test and is then cut to 0.
  if (timeout && timeout->is_number() && timeout->get<double>() > 0) {
    opts.StartupTimeout = std::chrono::milliseconds(std::max<int64_t>(intParam(args, "startupTimeout"), 0));
  }
  const Json* max_log = base::ExactMember(args, "maxLogBytes");
  if (max_log && max_log->is_number() && max_log->get<double>() > 0) opts.MaxLogBytes = intParam(args, "maxLogBytes");
  auto info = registry_->Start(ctx, opts);
  if (!info) return std::unexpected(info.error());
  return ToJson(*info);
}

// --- process_status

std::string ProcessStatusTool::Description() const {
  return "Check managed process status by processId, pid, or port. With no filters, lists all managed processes.";
}

Json ProcessStatusTool::Schema() const {
  return ObjectSchema({{"processId", {{"type", "string"}}}, {"pid", {{"type", "integer"}}}, {"port", {{"type", "integer"}}}});
}

Result<Json> ProcessStatusTool::Execute(const Context&, const Json& args) const {
  if (HasProcessID(args)) {
    std::string id = stringParam(args, "processId");
    auto info = registry_ ? registry_->InfoByID(id) : std::nullopt;
    // An unknown id is an error; the search does not fall back to pid or port even when they are
    // given.
    if (!info) return std::unexpected(NotFound(id));
    return ToJson(*info);
  }
  if (int64_t pid = intParam(args, "pid"); pid > 0) {
    // Cut to an int, a larger number would name another process (2^32 + 1 is pid 1).
    if (pid > kMaxPID) return Err("pid {} out of range (1 to {})", pid, kMaxPID);
    if (auto info = registry_ ? registry_->InfoByPID(static_cast<int>(pid)) : std::nullopt) return ToJson(*info);
    // For an unmanaged pid a process that does not run is an answer, "running" false, and not an
    // error.
    return Json{{"pid", pid}, {"managed", false}, {"running", processExists(static_cast<int>(pid))}};
  }
  if (int64_t port = intParam(args, "port"); port > 0) {
    // Clamping keeps a large number from wrapping in the cast: 2^32 + 80 would otherwise be looked
    // up as port 80. INT32_MAX matches no TCP port.
    auto pids = lookupPIDsByPort(static_cast<int>(std::min<int64_t>(port, INT32_MAX)));
    if (!pids) return std::unexpected(pids.error());
    // No holder gives null and not an empty list; callers of the tool must expect both shapes.
    Json processes = pids->empty() ? Json(nullptr) : Json::array();
    for (int pid : *pids) {
      if (auto info = registry_ ? registry_->InfoByPID(pid) : std::nullopt) {
        processes.push_back(ToJson(*info));
      } else {
        // "running" is set without a further check, because the pid was just found holding the
        // socket.
        processes.push_back(Json{{"pid", pid}, {"managed", false}, {"running", true}});
      }
    }
    return Json{{"port", port}, {"processes", std::move(processes)}};
  }
  Json all = Json::array();
  if (registry_) {
    for (const ProcessInfo& info : registry_->List()) all.push_back(ToJson(info));
  }
  // Without a registry this is an empty list, unlike process_start, which reports the missing
  // registry.
  return all;
}

// --- process_stop

std::string ProcessStopTool::Description() const {
  return "Stop a managed process by processId, pid, or port. Prefer processId for app-managed processes.";
}

Json ProcessStopTool::Schema() const {
  return ObjectSchema({{"processId", {{"type", "string"}}},
                       {"pid", {{"type", "integer"}}},
                       {"port", {{"type", "integer"}}},
                       {"force", {{"type", "boolean"}, {"default", true}}}});
}

Json ProcessStopTool::StopExternal(const Context& ctx, int pid, bool force) const {
  // The common shape of a refusal. As a value it lets a stop by port report one refused pid beside
  // others that were stopped.
  auto refused = [pid](std::string why) {
    return Json{{"pid", pid}, {"managed", false}, {"stopped", false}, {"blocked", true}, {"error", std::move(why)}};
  };
  // The protected check comes before the security level, so this application, its parents and init
  // are refused at any level and with their own reason.
  if (executil::ProtectedPID(pid)) return refused(ProtectedRefusal(pid));
  if (system::effectiveSecurityLevel(ctx, security_level_, security_level_func_) == system::kLevelStrict) {
    return refused(fmt::format(
        "refusing to stop pid {}: under security level strict only processes started by process_start can be "
        "stopped",
        pid));
  }
  Status st = stopExternalPID(pid, force);
  // A failed stop is reported in the refusal shape too, with the error's text as the reason.
  if (!st) return refused(st.error().text());
  return Json{{"pid", pid}, {"managed", false}, {"stopped", true}};
}

Result<Json> ProcessStopTool::Execute(const Context& ctx, const Json& args) const {
  const Json* force_arg = base::ExactMember(args, "force");
  // Force is the default: a missing or non-boolean value counts as true, and just an explicit
  // false stops without the kill step.
  const bool force = force_arg && force_arg->is_boolean() ? force_arg->get<bool>() : true;
  if (HasProcessID(args)) {
    if (!registry_) return Err("{}", kNoRegistry);
    auto info = registry_->StopByID(stringParam(args, "processId"), force);
    if (!info) return std::unexpected(info.error());
    return ToJson(*info);
  }
  // A managed process is stopped through the registry; anything else is checked first.
  auto stop_pid = [&](int pid) -> Result<Json> {
    if (auto info = registry_ ? registry_->InfoByPID(pid) : std::nullopt) {
      // The pid is translated to the registry's own id, so the registry does the stop for a
      // process it manages and StopExternal is not reached.
      auto stopped = registry_->StopByID(info->ProcessID, force);
      if (!stopped) return std::unexpected(stopped.error());
      return ToJson(*stopped);
    }
    return StopExternal(ctx, pid, force);
  };
  // A pid beyond the int range is clamped, since a plain cast could turn it into another process's
  // pid. INT32_MAX is above the kernel's largest pid, so it names none.
  if (int64_t pid = intParam(args, "pid"); pid > 0) return stop_pid(static_cast<int>(std::min<int64_t>(pid, INT32_MAX)));
  if (int64_t port = intParam(args, "port"); port > 0) {
    auto pids = lookupPIDsByPort(static_cast<int>(std::min<int64_t>(port, INT32_MAX)));
    if (!pids) return std::unexpected(pids.error());
    Json stopped = pids->empty() ? Json(nullptr) : Json::array();
    // Several processes can share a port, such as a server and its forked workers. They are
    // stopped one after another, and the list keeps the order of the lookup.
    for (int pid : *pids) stopped.push_back(KV_TRY(stop_pid(pid)));
    return Json{{"port", port}, {"stopped", std::move(stopped)}};
  }
  return Err("processId, pid, or port is required");
}

// --- process_logs

std::string ProcessLogsTool::Description() const {
  return "Read the tail of a managed process log without loading the full file into the LLM context.";
}

Json ProcessLogsTool::Schema() const {
  // Execute repeats 200 and 32768 for missing values, so the two places must change together.
  return ObjectSchema({{"processId", {{"type", "string"}}},
                       {"tailLines", {{"type", "integer"}, {"default", 200}}},
                       {"maxBytes", {{"type", "integer"}, {"default", 32768}}}},
                      Json::array({"processId"}));
}

Result<Json> ProcessLogsTool::Execute(const Context&, const Json& args) const {
  std::string id = stringParam(args, "processId");
  auto info = registry_ ? registry_->InfoByID(id) : std::nullopt;
  // Logs are read only for processes the registry knows; the path comes from its record and not
  // from the arguments.
  if (!info) return std::unexpected(NotFound(id));
  int64_t max_bytes = intParam(args, "maxBytes");
  int64_t tail_lines = intParam(args, "tailLines");
  // The log's tail is read into memory: never more than one command's captured output.
  max_bytes = max_bytes > 0 ? std::min<int64_t>(max_bytes, system::kMaxCapturedOutputBytes) : 32768;
  // Both limits apply to the tail. A missing, zero or negative line count becomes 200, and
  // max_bytes was bounded above.
  auto tail = tailFile(info->LogPath, max_bytes, tail_lines > 0 ? tail_lines : 200);
  if (!tail) return std::unexpected(tail.error());
  return Json{{"processId", info->ProcessID},
              {"logPath", info->LogPath},
              {"content", tail->content},
              {"truncated", tail->truncated}};
}

}  // namespace kelvanto::tools::process
