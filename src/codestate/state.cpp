/*
 * Converts the records of a code task to and from JSON. Writing goes through the to_json
 * functions, with runs handled by VerificationRunJson; reading starts at ParseState or
 * ParseManifest, which parse the text, insist on an object and then decode it field by field.
 * ObjectDecoder covers the plain fields, while runs and their results are picked out by hand once
 * Done has succeeded. Empty optional fields are left out on writing, so reading has to start from
 * a record that holds its defaults. Both parse functions report their failures as kInvalid.
 */
#include "codestate/state.h"

namespace kelvanto::codestate {

using base::Json;

namespace {

// An absent list and an empty one mean the same: a fresh record has empty lists, so leaving the
// key out loses nothing.
void PutList(Json& j, const char* key, const std::vector<std::string>& list) {
  if (!list.empty()) j[key] = list;
}

void PutText(Json& j, const char* key, const std::string& text) {
  if (!text.empty()) j[key] = text;
}

// Decodes into a local list and moves it to out at the end, so a bad item leaves out as it was.
// Null empties the list; another value that is not an array is a type error.
Status DecodeRuns(const Json& j, std::vector<VerificationRun>& out, std::string_view path) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_array()) return std::unexpected(base::TypeError(j, "array", path));
  std::vector<VerificationRun> runs;
  for (const Json& item : j) {
    // A new run for each item, so no field carries over from the item before.
    VerificationRun r;
    KV_TRY(DecodeVerificationRun(item, r, path));
    runs.push_back(std::move(r));
  }
  out = std::move(runs);
  return Ok();
}

// Keeps the message and replaces the kind, whatever kind the error came with.
std::unexpected<Error> Invalid(const Error& e) { return std::unexpected(Error(e.text(), ErrorKind::kInvalid)); }

}  // namespace

// A missing file with mode and size 0 is written as path, missing and snapshotTime alone. The flag
// and the time are written whatever their value.
void to_json(Json& j, const CheckpointFile& f) {
  j = Json::object();
  j["path"] = f.path;
  PutText(j, "snapshotRel", f.snapshotRel);
  j["missing"] = f.missing;
  if (f.mode != 0) j["mode"] = f.mode;
  if (f.size != 0) j["size"] = f.size;
  j["snapshotTime"] = f.snapshotTime;
}

void to_json(Json& j, const CodeCheckpoint& c) {
  j = Json::object();
  j["id"] = c.id;
  j["type"] = c.type;
  PutText(j, "reason", c.reason);
  j["repoPath"] = c.repoPath;
  j["createdAt"] = c.createdAt;
  Json files = Json::array();  // never null
  for (const CheckpointFile& f : c.files) files.push_back(f);
  j["files"] = std::move(files);
}

// commands is written even when empty and passed even when false, while a truncation flag appears
// only when set, so its absence stands for false.
Json VerificationRunJson(const VerificationRun& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["commands"] = r.commands;
  j["status"] = r.status;
  j["passed"] = r.passed;
  j["durationMs"] = r.durationMs;
  PutText(j, "profileSource", r.profileSource);
  if (!r.results.empty()) j["results"] = r.results;
  PutText(j, "message", r.message);
  j["createdAt"] = r.createdAt;
  if (r.stdoutTruncated) j["stdoutTruncated"] = true;
  if (r.stderrTruncated) j["stderrTruncated"] = true;
  return j;
}

// The order of these assignments is the key order of the file. status is written even when it is
// "idle".
void to_json(Json& j, const CodeTaskState& s) {
  j = Json::object();
  j["botID"] = s.botID;
  j["sessionID"] = s.sessionID;
  j["repoPath"] = s.repoPath;
  j["status"] = s.status;
  PutText(j, "currentPhase", s.currentPhase);
  PutList(j, "plan", s.plan);
  PutList(j, "readFiles", s.readFiles);
  PutList(j, "changedFiles", s.changedFiles);
  // Runs are converted one by one through VerificationRunJson; the checkpoints below go through
  // their own to_json.
  if (!s.verificationRuns.empty()) {
    Json runs = Json::array();
    for (const VerificationRun& r : s.verificationRuns) runs.push_back(VerificationRunJson(r));
    j["verificationRuns"] = std::move(runs);
  }
  if (!s.checkpoints.empty()) j["checkpoints"] = s.checkpoints;
  PutList(j, "risks", s.risks);
  PutList(j, "blockers", s.blockers);
  PutText(j, "lastGate", s.lastGate);
  j["updatedAt"] = s.updatedAt;
  PutText(j, "currentTurnID", s.currentTurnID);
  PutText(j, "currentCheckpointID", s.currentCheckpointID);
  if (s.lastVerification) j["lastVerification"] = VerificationRunJson(*s.lastVerification);
  if (s.lastCheckpoint) j["lastCheckpoint"] = *s.lastCheckpoint;
}

Status DecodeJson(const Json& j, CheckpointFile& f, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("path", f.path)
      .Field("snapshotRel", f.snapshotRel)
      .Field("missing", f.missing)
      .Field("mode", f.mode)
      .Field("size", f.size)
      .Field("snapshotTime", f.snapshotTime);
  return d.Done();
}

Status DecodeJson(const Json& j, CodeCheckpoint& c, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("id", c.id)
      .Field("type", c.type)
      .Field("reason", c.reason)
      .Field("repoPath", c.repoPath)
      .Field("createdAt", c.createdAt)
      .Field("files", c.files);
  return d.Done();
}

// results is not in the field chain; it is checked and copied by hand after the plain fields have
// decoded.
Status DecodeVerificationRun(const Json& j, VerificationRun& r, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("id", r.id)
      .Field("commands", r.commands)
      .Field("status", r.status)
      .Field("passed", r.passed)
      .Field("durationMs", r.durationMs)
      .Field("profileSource", r.profileSource)
      .Field("message", r.message)
      .Field("createdAt", r.createdAt)
      .Field("stdoutTruncated", r.stdoutTruncated)
      .Field("stderrTruncated", r.stderrTruncated);
  KV_TRY(d.Done());
  // Done also lets a null through, and that has no members to look up.
  if (!j.is_object()) return Ok();
  if (const Json* results = base::FindMember(j, "results")) {
    if (results->is_null()) {
      r.results.clear();
    } else if (!results->is_array()) {
      return std::unexpected(base::TypeError(*results, "array", "results"));
    } else {
      // The items are copied over without a decoder of their own.
      r.results.assign(results->begin(), results->end());
    }
  }
  return Ok();
}

Status DecodeJson(const Json& j, CodeTaskState& s, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("botID", s.botID)
      .Field("sessionID", s.sessionID)
      .Field("repoPath", s.repoPath)
      .Field("status", s.status)
      .Field("currentPhase", s.currentPhase)
      .Field("plan", s.plan)
      .Field("readFiles", s.readFiles)
      .Field("changedFiles", s.changedFiles)
      .Field("checkpoints", s.checkpoints)
      .Field("risks", s.risks)
      .Field("blockers", s.blockers)
      .Field("lastGate", s.lastGate)
      .Field("updatedAt", s.updatedAt)
      .Field("currentTurnID", s.currentTurnID)
      .Field("currentCheckpointID", s.currentCheckpointID)
      .Field("lastCheckpoint", s.lastCheckpoint);
  KV_TRY(d.Done());
  if (!j.is_object()) return Ok();
  // Runs are decoded by DecodeVerificationRun rather than a DecodeJson overload, so both run
  // fields are handled here and not in the chain above.
  if (const Json* runs = base::FindMember(j, "verificationRuns")) KV_TRY(DecodeRuns(*runs, s.verificationRuns, "verificationRuns"));
  if (const Json* last = base::FindMember(j, "lastVerification")) {
    if (last->is_null()) {
      s.lastVerification.reset();
    } else {
      // Decoded apart and then moved in, so an old value is replaced as a whole instead of mixed
      // with the new fields. A missing key, unlike null, leaves the old value in place.
      VerificationRun r;
      KV_TRY(DecodeVerificationRun(*last, r, "lastVerification"));
      s.lastVerification = std::move(r);
    }
  }
  return Ok();
}

// Keys absent from the text keep what into holds: {"botID":"b"} over a new CodeTaskState leaves
// status at "idle".
Status ParseState(std::string_view text, CodeTaskState& into) {
  auto doc = base::ParseJson(text);
  if (!doc) return Invalid(doc.error());
  // The decoders take null as a record without changes, so a file holding only null would
  // otherwise pass as a state.
  if (!doc->is_object()) return ErrKind(ErrorKind::kInvalid, "state is not a JSON object");
  if (auto s = DecodeJson(*doc, into, ""); !s) return Invalid(s.error());
  return Ok();
}

Result<CodeCheckpoint> ParseManifest(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return Invalid(doc.error());
  if (!doc->is_object()) return ErrKind(ErrorKind::kInvalid, "manifest is not a JSON object");
  // Starts from the defaults, so a key the manifest omits, such as reason, comes out empty.
  CodeCheckpoint c;
  if (auto s = DecodeJson(*doc, c, ""); !s) return Invalid(s.error());
  return c;
}

}  // namespace kelvanto::codestate
