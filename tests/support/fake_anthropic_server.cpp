/*
 * Plays a messages API over HTTP for tests, answering well-formed requests with scripted replies.
 * Handle first runs CheckRequest; a request with problems gets an error, has them recorded and
 * uses up no scripted reply. Otherwise an active refusal or the next queued reply is sent, either
 * as one JSON message or as server-sent events cut into chunks the script chooses. Both forms are
 * built from the same blocks, so a client should arrive at the same content either way. One mutex
 * guards the queue, the last reply, the refusal and the recorded problems.
 */
#include "tests/support/fake_anthropic_server.h"

#include <algorithm>
#include <set>

namespace kelvanto::testing {

namespace {

using Json = nlohmann::ordered_json;

// Invalid JSON gives a discarded value, which is turned into null here so that callers need only a
// type check such as is_object.
Json ParseOrNull(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return j.is_discarded() ? Json() : j;
}

// The start event's "input" and a blocking reply's "input": the JSON text parsed, or the
// text itself when it is not JSON (a test may script broken input on purpose).
Json InputValue(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  return j.is_discarded() ? Json(std::string(text)) : j;
}

// The blank line at the end is what completes an event. The data must fit on one line, because a
// line feed inside it would start a new field. AddEvent meets this through dump(), which escapes
// line feeds within strings.
void AddRawEvent(std::string& out, std::string_view name, std::string_view data) {
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
}

void AddEvent(std::string& out, std::string_view name, const Json& data) { AddRawEvent(out, name, data.dump()); }

// One tool_use block is enough, wherever it stands: text followed by a tool call stops with
// "tool_use", text alone with "end_turn".
std::string StopReason(const AnthropicFakeReply& reply) {
  for (const auto& b : reply.blocks)
    if (b.kind == AnthropicFakeBlock::Kind::kToolUse) return "tool_use";
  return "end_turn";
}

// Text and thinking blocks open empty and get their content from the deltas that follow. A tool
// block carries its id and name here, as the deltas hold only input fragments.
Json StartBlock(const AnthropicFakeBlock& b) {
  switch (b.kind) {
    case AnthropicFakeBlock::Kind::kText:
      return Json{{"type", "text"}, {"text", ""}};
    case AnthropicFakeBlock::Kind::kThinking:
      return Json{{"type", "thinking"}, {"thinking", ""}};
    case AnthropicFakeBlock::Kind::kToolUse:
      return Json{{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", InputValue(b.start_input)}};
  }
  return Json();
}

// A tool fragment is sent as a plain string and is not parsed, so the pieces may split the JSON
// anywhere, such as {"a": and then 1}.
Json DeltaOf(const AnthropicFakeBlock& b, const std::string& piece) {
  switch (b.kind) {
    case AnthropicFakeBlock::Kind::kText:
      return Json{{"type", "text_delta"}, {"text", piece}};
    case AnthropicFakeBlock::Kind::kThinking:
      return Json{{"type", "thinking_delta"}, {"thinking", piece}};
    case AnthropicFakeBlock::Kind::kToolUse:
      return Json{{"type", "input_json_delta"}, {"partial_json", piece}};
  }
  return Json();
}

// Wraps the block's deltas, one for each piece in order, between a start and a stop event. All of
// them carry the same index, which is how a client ties a delta to its block.
void AddBlockEvents(std::string& out, size_t index, const AnthropicFakeBlock& b) {
  AddEvent(out, "content_block_start",
           Json{{"type", "content_block_start"}, {"index", index}, {"content_block", StartBlock(b)}});
  for (const auto& piece : b.pieces) {
    AddEvent(out, "content_block_delta",
             Json{{"type", "content_block_delta"}, {"index", index}, {"delta", DeltaOf(b, piece)}});
  }
  // The signature comes after the thinking text and before the stop event, and is sent even when
  // the block has no pieces.
  if (b.kind == AnthropicFakeBlock::Kind::kThinking) {
    AddEvent(out, "content_block_delta",
             Json{{"type", "content_block_delta"},
                  {"index", index},
                  {"delta", Json{{"type", "signature_delta"}, {"signature", "c2lnbmF0dXJl"}}}});
  }
  AddEvent(out, "content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}});
}

// Explicit split points win over single-byte chunks, and without either each chunk ends after an
// event's blank line. The chunks are views into the given bytes, which must outlive them. With 10
// bytes and split points 3, 3 and 20, the second 3 is skipped and 20 is clamped to 10, giving
// chunks of 3 and 7 bytes.
std::vector<std::string_view> Chunks(std::string_view bytes, const AnthropicFakeReply& reply) {
  std::vector<std::string_view> chunks;
  if (!reply.split_at.empty()) {
    size_t from = 0;
    for (size_t at : reply.split_at) {
      at = std::min(at, bytes.size());
      // Zero, repeated or falling offsets would make an empty chunk, and in HTTP chunked encoding
      // a zero-length chunk marks the end of the body.
      if (at <= from) continue;
      chunks.push_back(bytes.substr(from, at - from));
      from = at;
    }
    if (from < bytes.size()) chunks.push_back(bytes.substr(from));
  } else if (reply.byte_chunks) {
    for (size_t i = 0; i < bytes.size(); ++i) chunks.push_back(bytes.substr(i, 1));
  } else {
    size_t from = 0;
    while (from < bytes.size()) {
      size_t end = bytes.find("\n\n", from);
      // A stream cut in the middle of an event has no closing blank line, so the rest goes out as
      // one last chunk.
      end = end == std::string_view::npos ? bytes.size() : end + 2;
      chunks.push_back(bytes.substr(from, end - from));
      from = end;
    }
  }
  return chunks;
}

// ---- request checks ----

bool ValidToolName(const Json& name) {
  if (!name.is_string()) return false;
  const auto& s = name.get_ref<const std::string&>();
  if (s.empty() || s.size() > 64) return false;
  // Spelled out as ASCII ranges, so the result does not depend on the locale and bytes of
  // multibyte characters are refused.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A text member; "" when absent or not a text (request bodies are untrusted here too).
std::string Str(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool NonEmptyString(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Adds to the problem list and mostly carries on, so one request can report several faults at
// once. The position text, such as "messages.0.content.2", starts each problem, and the role
// decides whether a tool_use or a tool_result may appear.
void CheckBlock(const Json& block, const std::string& where, const std::string& role,
                std::vector<std::string>& problems) {
  // Presence is tested before indexing, here and below, because operator[] on a const JSON object
  // must not be given a missing key.
  if (!block.is_object() || !block.contains("type") || !block["type"].is_string()) {
    problems.push_back(where + ": content block without a type");
    return;
  }
  const std::string type = block["type"];
  if (type == "text") {
    if (!block.contains("text") || !block["text"].is_string())
      problems.push_back(where + ".text: Field required");
    else if (block["text"].get_ref<const std::string&>().empty())
      problems.push_back(where + ": text content blocks must be non-empty");
  } else if (type == "image") {
    // A missing source becomes null, which leaves the kind empty and ends in the unknown source
    // problem.
    const Json source = block.value("source", Json());
    const std::string kind = source.is_object() ? Str(source, "type") : "";
    static const std::set<std::string> kMedia = {"image/jpeg", "image/png", "image/gif", "image/webp"};
    if (kind == "base64") {
      if (!NonEmptyString(source, "data")) problems.push_back(where + ".source.data: Field required");
      if (!source.contains("media_type") || !source["media_type"].is_string() ||
          !kMedia.contains(source["media_type"].get<std::string>()))
        problems.push_back(where + ".source.media_type: Input should be 'image/jpeg', 'image/png', 'image/gif' or 'image/webp'");
    } else if (kind == "url") {
      if (!NonEmptyString(source, "url")) problems.push_back(where + ".source.url: Field required");
    } else {
      problems.push_back(where + ".source: unknown image source");
    }
  } else if (type == "tool_use") {
    if (role != "assistant") problems.push_back(where + ": tool_use blocks are only allowed in assistant messages");
    if (!NonEmptyString(block, "id")) problems.push_back(where + ".id: Field required");
    if (!NonEmptyString(block, "name")) problems.push_back(where + ".name: Field required");
    if (!block.contains("input") || !block["input"].is_object())
      problems.push_back(where + ".input: Input should be a valid dictionary");
  } else if (type == "tool_result") {
    if (role != "user") problems.push_back(where + ": tool_result blocks are only allowed in user messages");
    if (!NonEmptyString(block, "tool_use_id")) problems.push_back(where + ".tool_use_id: Field required");
    // Content is optional in a tool result. When present only its outer type is checked, and the
    // items of a list are not looked at.
    if (block.contains("content") && !block["content"].is_string() && !block["content"].is_array())
      problems.push_back(where + ".content: Input should be a valid string or list");
  } else {
    problems.push_back(where + ": unexpected content block type " + type);
  }
}

// One turn after consecutive messages of the same role are merged, as the API merges them.
struct Turn {
  std::string role;
  // Index into the request's own message list, so a problem names a place the test can find. For
  // user, user, assistant the two turns hold 0 and 2.
  size_t first_message = 0;
  std::vector<Json> blocks;
};

// Compares each turn with the one before it, in both directions. If the assistant asked for a and
// b and the user answers a and c, then c is reported as unexpected and b as unanswered.
void CheckToolPairs(const std::vector<Turn>& turns, std::vector<std::string>& problems) {
  for (size_t t = 0; t < turns.size(); ++t) {
    // Stays empty for the first turn and after a user turn, so a tool result found there is
    // reported as unexpected.
    std::set<std::string> asked;
    if (t > 0 && turns[t - 1].role == "assistant")
      for (const Json& b : turns[t - 1].blocks)
        if (Str(b, "type") == "tool_use") asked.insert(Str(b, "id"));
    std::set<std::string> answered;
    for (const Json& b : turns[t].blocks) {
      if (Str(b, "type") != "tool_result") continue;
      const std::string id = Str(b, "tool_use_id");
      answered.insert(id);
      if (!asked.contains(id))
        problems.push_back("messages." + std::to_string(turns[t].first_message) +
                           ": unexpected `tool_use_id` found in `tool_result` blocks: " + id +
                           ". Each `tool_result` block must have a corresponding `tool_use` block in the previous message.");
    }
    if (t > 0 && turns[t - 1].role == "assistant" && turns[t].role == "user") {
      for (const std::string& id : asked)
        if (!answered.contains(id))
          problems.push_back("messages." + std::to_string(turns[t].first_message) +
                             ": tool_use ids were found without tool_result blocks immediately after: " + id);
    }
  }
}

// Checks each message by itself, then gathers the blocks into merged turns and checks the tool
// pairs over those. A message that is not an object or has an unknown role is reported and left
// out of the turns, so its neighbours may merge.
void CheckMessages(const Json& messages, std::vector<std::string>& problems) {
  if (!messages.is_array() || messages.empty()) {
    problems.push_back("messages: at least one message is required");
    return;
  }
  std::vector<Turn> turns;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    const std::string where = "messages." + std::to_string(i);
    if (!m.is_object()) {
      problems.push_back(where + ": Input should be a valid dictionary");
      continue;
    }
    for (auto it = m.begin(); it != m.end(); ++it)
      if (it.key() != "role" && it.key() != "content") problems.push_back(where + "." + it.key() + ": Extra inputs are not permitted");
    const std::string role = Str(m, "role");
    if (role != "user" && role != "assistant") {
      problems.push_back(where + ".role: Input should be 'user' or 'assistant' (got '" + role + "')");
      continue;
    }
    Json blocks = Json::array();
    const Json content = m.value("content", Json());
    if (content.is_string()) {
      if (content.get_ref<const std::string&>().empty()) problems.push_back(where + ": all messages must have non-empty content");
      // Plain text becomes a single text block, so the pairing check sees only lists of blocks.
      blocks.push_back(Json{{"type", "text"}, {"text", content}});
    } else if (content.is_array() && !content.empty()) {
      for (size_t j = 0; j < content.size(); ++j)
        CheckBlock(content[j], where + ".content." + std::to_string(j), role, problems);
      // Blocks that had problems are kept as well. The pairing check reads them through Str, which
      // gives "" for wrong types.
      blocks = content;
    } else {
      problems.push_back(where + ": all messages must have non-empty content");
    }
    // Only a change of role starts a new turn. Tool results spread over two user messages in a row
    // therefore count together as answers to the assistant turn before them.
    if (turns.empty() || turns.back().role != role) turns.push_back(Turn{role, i, {}});
    for (const Json& b : blocks) turns.back().blocks.push_back(b);
  }
  CheckToolPairs(turns, problems);
}

void CheckTools(const Json& tools, std::vector<std::string>& problems) {
  if (!tools.is_array()) {
    problems.push_back("tools: Input should be a valid list");
    return;
  }
  for (size_t i = 0; i < tools.size(); ++i) {
    const Json& t = tools[i];
    const std::string where = "tools." + std::to_string(i);
    if (!t.is_object()) {
      problems.push_back(where + ": Input should be a valid dictionary");
      continue;
    }
    // A missing name becomes null and is reported as a pattern mismatch, like a name that is too
    // long.
    if (!ValidToolName(t.value("name", Json()))) problems.push_back(where + ".name: String should match pattern '^[a-zA-Z0-9_-]{1,64}$'");
    if (t.contains("description") && !t["description"].is_string()) problems.push_back(where + ".description: Input should be a valid string");
    const Json schema = t.value("input_schema", Json());
    if (!schema.is_object() || Str(schema, "type") != "object")
      problems.push_back(where + ".input_schema: Input should be an object schema");
    for (auto it = t.begin(); it != t.end(); ++it)
      if (it.key() != "name" && it.key() != "description" && it.key() != "input_schema")
        problems.push_back(where + "." + it.key() + ": Extra inputs are not permitted");
  }
}

}  // namespace

// ---- blocks and replies ----

AnthropicFakeBlock AnthropicFakeBlock::Text(std::vector<std::string> pieces) {
  AnthropicFakeBlock b;
  b.kind = Kind::kText;
  b.pieces = std::move(pieces);
  return b;
}

AnthropicFakeBlock AnthropicFakeBlock::Thinking(std::vector<std::string> pieces) {
  AnthropicFakeBlock b;
  b.kind = Kind::kThinking;
  b.pieces = std::move(pieces);
  return b;
}

AnthropicFakeBlock AnthropicFakeBlock::ToolUse(std::string id, std::string name, std::vector<std::string> fragments) {
  AnthropicFakeBlock b;
  b.kind = Kind::kToolUse;
  b.id = std::move(id);
  b.name = std::move(name);
  b.pieces = std::move(fragments);
  return b;
}

// A tool block without pieces falls back to the input of its start event, so the blocking reply
// carries the same input that a streaming client would have seen.
std::string AnthropicFakeBlock::Joined() const {
  if (kind == Kind::kToolUse && pieces.empty()) return start_input;
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

AnthropicFakeReply AnthropicFakeReply::Text(std::string text) {
  return Blocks({AnthropicFakeBlock::Text({std::move(text)})});
}

AnthropicFakeReply AnthropicFakeReply::Blocks(std::vector<AnthropicFakeBlock> blocks, int64_t input_tokens,
                                              int64_t output_tokens) {
  AnthropicFakeReply r;
  r.blocks = std::move(blocks);
  r.input_tokens = input_tokens;
  r.output_tokens = output_tokens;
  return r;
}

AnthropicFakeReply AnthropicFakeReply::HttpError(int status, std::string type, std::string message) {
  AnthropicFakeReply r;
  r.status = status;
  r.error_type = std::move(type);
  r.error_message = std::move(message);
  return r;
}

// ---- server ----

FakeAnthropicServer::FakeAnthropicServer(std::string api_key)
    : api_key_(std::move(api_key)),
      http_([this](const RecordedRequest& req, ResponseWriter& w) { Handle(req, w); }) {}

void FakeAnthropicServer::Push(AnthropicFakeReply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

// Bodies that are not JSON become null and are not dropped, so positions match those of the
// recorded requests.
std::vector<FakeAnthropicServer::Json> FakeAnthropicServer::bodies() const {
  std::vector<Json> out;
  for (const auto& r : http_.requests()) out.push_back(ParseOrNull(r.body));
  return out;
}

std::vector<std::string> FakeAnthropicServer::problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

// Once the queue is empty the last reply is repeated: after pushing A and B, three calls give A, B
// and B. The result is empty only when nothing was pushed before.
std::optional<AnthropicFakeReply> FakeAnthropicServer::NextReply() {
  std::lock_guard lock(mu_);
  if (!replies_.empty()) {
    last_ = std::move(replies_.front());
    replies_.pop_front();
  }
  return last_;
}

std::string FakeAnthropicServer::ErrorJson(std::string_view type, std::string_view message) {
  return Json{{"type", "error"}, {"error", Json{{"type", type}, {"message", message}}}}.dump();
}

// Joins each block's pieces into whole values. Tool fragments {"a": and 1} are joined and parsed
// into an object, while text that does not parse is sent as a JSON string.
std::string FakeAnthropicServer::MessageJson(const AnthropicFakeReply& reply, std::string_view model) {
  Json content = Json::array();
  for (const auto& b : reply.blocks) {
    switch (b.kind) {
      case AnthropicFakeBlock::Kind::kText:
        content.push_back(Json{{"type", "text"}, {"text", b.Joined()}});
        break;
      case AnthropicFakeBlock::Kind::kThinking:
        content.push_back(Json{{"type", "thinking"}, {"thinking", b.Joined()}, {"signature", "c2lnbmF0dXJl"}});
        break;
      case AnthropicFakeBlock::Kind::kToolUse:
        content.push_back(Json{{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", InputValue(b.Joined())}});
        break;
    }
  }
  return Json{{"id", "msg_fake"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", std::move(content)},
              {"stop_reason", StopReason(reply)},
              {"stop_sequence", nullptr},
              {"usage", Json{{"input_tokens", reply.input_tokens}, {"output_tokens", reply.output_tokens}}}}
      .dump();
}

// Builds the whole event stream in memory, so that Handle can cut and split it at exact byte
// positions. The start message has no content and no stop reason yet; the stop reason and the
// scripted output token count follow in message_delta.
std::string FakeAnthropicServer::StreamBytes(const AnthropicFakeReply& reply, std::string_view model) {
  std::string out;
  Json message{{"id", "msg_fake"},
               {"type", "message"},
               {"role", "assistant"},
               {"model", model},
               {"content", Json::array()},
               {"stop_reason", nullptr},
               {"stop_sequence", nullptr},
               {"usage", Json{{"input_tokens", reply.input_tokens}, {"output_tokens", 1}}}};
  AddEvent(out, "message_start", Json{{"type", "message_start"}, {"message", std::move(message)}});
  // Scripted extra events go out unchecked, right after the start message and before the ping and
  // the blocks.
  for (const auto& [name, data] : reply.extra_events) AddRawEvent(out, name, data);
  if (reply.ping) AddEvent(out, "ping", Json{{"type", "ping"}});
  for (size_t i = 0; i < reply.blocks.size(); ++i) {
    // The value counts the blocks sent before the error. With three blocks, 1 sends the first and
    // then the error, 0 sends no block, and 3 or more sends all of them first.
    if (reply.error_event_after && i == *reply.error_event_after) break;
    AddBlockEvents(out, i, reply.blocks[i]);
  }
  if (reply.error_event_after) {
    AddEvent(out, "error", Json{{"type", "error"},
                                {"error", Json{{"type", reply.error_event_type}, {"message", reply.error_event_message}}}});
    // After an error event the stream ends without message_delta and message_stop.
    return out;
  }
  AddEvent(out, "message_delta",
           Json{{"type", "message_delta"},
                {"delta", Json{{"stop_reason", StopReason(reply)}, {"stop_sequence", nullptr}}},
                {"usage", Json{{"output_tokens", reply.output_tokens}}}});
  AddEvent(out, "message_stop", Json{{"type", "message_stop"}});
  return out;
}

// A wrong path, method or key returns at once with a status of its own, in that order. Later
// faults are collected and returned together under 400, and 200 comes with an empty list.
std::pair<int, std::vector<std::string>> FakeAnthropicServer::CheckRequest(const RecordedRequest& req,
                                                                           std::string_view api_key) {
  std::vector<std::string> problems;
  if (req.path != "/v1/messages") return {404, {"unexpected path " + req.path}};
  if (req.method != "POST") return {405, {"unexpected method " + req.method}};
  if (req.Header("x-api-key") != api_key) return {401, {"invalid x-api-key"}};
  if (req.Header("anthropic-version") != "2023-06-01")
    problems.push_back("anthropic-version: header is required and must be 2023-06-01, got '" +
                       req.Header("anthropic-version") + "'");
  // Only the start is compared, so a charset parameter after the type is accepted.
  if (!req.Header("content-type").starts_with("application/json"))
    problems.push_back("content-type must be application/json, got '" + req.Header("content-type") + "'");
  const Json body = ParseOrNull(req.body);
  if (!body.is_object()) {
    problems.push_back("body: not a JSON object");
    return {400, problems};
  }
  static const std::set<std::string> kKnown = {"model",       "messages", "max_tokens",  "system", "tools",
                                               "tool_choice", "stream",   "temperature", "top_p",  "top_k",
                                               "stop_sequences", "metadata", "thinking"};
  for (auto it = body.begin(); it != body.end(); ++it)
    if (!kKnown.contains(it.key())) problems.push_back(it.key() + ": Extra inputs are not permitted");
  if (!NonEmptyString(body, "model")) problems.push_back("model: Field required");
  if (!body.contains("max_tokens") || !body["max_tokens"].is_number_integer() || body["max_tokens"].get<int64_t>() < 1)
    problems.push_back("max_tokens: Field required");
  if (body.contains("system") && !body["system"].is_string() && !body["system"].is_array())
    problems.push_back("system: Input should be a valid string or list");
  if (body.contains("stream") && !body["stream"].is_boolean()) problems.push_back("stream: Input should be a valid boolean");
  // A missing list is passed as null and reported as having no messages.
  CheckMessages(body.value("messages", Json()), problems);
  if (body.contains("tools")) CheckTools(body["tools"], problems);
  return {problems.empty() ? 200 : 400, problems};
}

// A later call replaces the earlier refusal, with both its time and its reply.
void FakeAnthropicServer::RefuseUntil(std::chrono::steady_clock::time_point lift, AnthropicFakeReply refusal) {
  std::lock_guard lock(mu_);
  refuse_.emplace(lift, std::move(refusal));
}

void FakeAnthropicServer::Handle(const RecordedRequest& req, ResponseWriter& w) {
  const HeaderList json_type = {{"Content-Type", "application/json"}};
  auto [status, found] = CheckRequest(req, api_key_);
  // Checked before the refusal window, so a malformed request gets its own error even while
  // refusals are active. The test can read all problems, but the response names only the first.
  if (!found.empty()) {
    {
      std::lock_guard lock(mu_);
      problems_.insert(problems_.end(), found.begin(), found.end());
    }
    const char* type = status == 401 ? "authentication_error" : status == 404 ? "not_found_error" : "invalid_request_error";
    w.Respond(status, ErrorJson(type, found.front()), json_type);
    return;
  }
  std::optional<AnthropicFakeReply> reply;
  {
    std::lock_guard lock(mu_);
    // The queue is not touched while refusing, so the first valid request after the lift time gets
    // the reply that was next in line.
    if (refuse_ && std::chrono::steady_clock::now() < refuse_->first) reply = refuse_->second;
  }
  if (!reply) reply = NextReply();
  if (!reply) {
    {
      std::lock_guard lock(mu_);
      problems_.push_back("request with no scripted reply");
    }
    w.Respond(500, ErrorJson("api_error", "no scripted reply"), json_type);
    return;
  }
  if (reply->status != 200) {
    HeaderList headers = json_type;
    headers.insert(headers.end(), reply->headers.begin(), reply->headers.end());
    w.Respond(reply->status, reply->body.value_or(ErrorJson(reply->error_type, reply->error_message)), headers);
    return;
  }
  const Json body = ParseOrNull(req.body);
  const std::string model = Str(body, "model");
  // Reading the flag this way would throw if it were not a boolean or the body not an object, and
  // CheckRequest has already turned such requests away.
  if (body.value("stream", false) != true) {
    w.Respond(200, reply->body.value_or(MessageJson(*reply, model)),
              reply->content_type ? HeaderList{{"Content-Type", *reply->content_type}} : json_type);
    return;
  }
  const std::string bytes = reply->body.value_or(StreamBytes(*reply, model));
  // A view into the local string, which must stay alive until the last chunk is written.
  std::string_view sent(bytes);
  // Counts bytes of the event text, not events or chunks: 5 sends just "event". A value past the
  // end sends the full text but still takes the cut path below.
  if (reply->cut_after) sent = sent.substr(0, std::min(*reply->cut_after, sent.size()));
  HeaderList headers = {{"Content-Type", reply->content_type.value_or("text/event-stream; charset=utf-8")},
                        {"Cache-Control", "no-cache"}};
  headers.insert(headers.end(), reply->headers.begin(), reply->headers.end());
  if (!w.StartChunked(200, headers)) return;
  for (std::string_view chunk : Chunks(sent, *reply))
    if (!w.WriteChunk(chunk)) return;
  // The closing chunk is left out on purpose, so the client sees a body that broke off and not one
  // that ended normally.
  if (reply->cut_after) {
    if (reply->cut_with_reset) {
      w.Drop();
    } else {
      w.Close();
    }
    return;
  }
  w.EndChunked();
}

}  // namespace kelvanto::testing
