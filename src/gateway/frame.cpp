/*
 * Converts frames between WSFrame and JSON text, the encoder leaving out empty fields and the
 * decoder checking types but not whether "type" is a known value.
 */
#include "gateway/frame.h"

#include "base/json.h"

namespace kelvanto::gateway {

// The order of these assignments is the key order on the wire.
base::Json FrameToJson(const WSFrame& f) {
  base::Json j = base::Json::object();
  j["type"] = f.Type;
  if (!f.ID.empty()) j["id"] = f.ID;
  if (!f.Method.empty()) j["method"] = f.Method;
  if (f.Params && !f.Params->is_null()) j["params"] = f.Params->get();
  // Tests presence, not value, so an explicit false is written.
  if (f.OK) j["ok"] = *f.OK;
  if (f.Payload && !f.Payload->is_null()) j["payload"] = f.Payload->get();
  if (!f.Event.empty()) j["event"] = f.Event;
  if (!f.Error.empty()) j["error"] = f.Error;
  // Zero stands for absent, so a received "seq":0 is not written back.
  if (f.Seq != 0) j["seq"] = f.Seq;
  return j;
}

std::string EncodeFrame(const WSFrame& f) { return base::DumpJson(FrameToJson(f)); }

Result<WSFrame> DecodeFrame(std::string_view text) {
  base::Json j = KV_TRY(base::ParseJson(text));
  if (!j.is_object()) return Err("frame is a JSON {}, not an object", base::JsonTypeName(j));
  WSFrame f;
  base::ObjectDecoder d(j, "");
  d.Field("type", f.Type).Field("id", f.ID).Field("method", f.Method).Field("params", f.Params)
      .Field("ok", f.OK).Field("payload", f.Payload).Field("event", f.Event).Field("error", f.Error)
      .Field("seq", f.Seq);
  // A field of the wrong type surfaces here, so f must not be used before this check.
  KV_TRY(d.Done());
  return f;
}

}  // namespace kelvanto::gateway
