/*
 * Imitates an OpenAI-style chat server whose answers are scripted by the test. A request passes
 * the key check, then CheckChatRequest, and only a request without problems takes a reply, from
 * the responder if one is set and otherwise from the queue. OpenAIReply keeps its pieces in order
 * and renders them as an event stream or as one JSON body, and WriteBody sends the bytes with the
 * cuts, pauses and stalls the script asks for. The scripts, recorded bodies, problems and
 * in-flight counts are shared between server threads and the test under mu_, with cv_ announcing
 * changes to the counts and the hold.
 */
#include "tests/support/fake_openai_server.h"

#include <algorithm>
#include <map>
#include <set>

namespace kelvanto::testing {

namespace {

using Json = nlohmann::ordered_json;

constexpr int64_t kCreated = 1700000000;

// Scripts and request paths may hold bytes that are not valid UTF-8. The default error handler
// would throw on them; this one writes the replacement character.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A blank line ends a server-sent event. The compact dump escapes line breaks inside strings, so
// one data line is enough for any chunk.
std::string Data(const Json& chunk) { return "data: " + Dump(chunk) + "\n\n"; }

Json Chunk(const std::string& model, Json choices) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", kCreated},
          {"model", model},
          {"choices", std::move(choices)}};
}

// The default finish of null marks a chunk as not the last one for its choice.
Json DeltaChunk(const std::string& model, Json delta, Json finish = nullptr) {
  return Chunk(model, Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}}));
}

Json ErrorBody(std::string_view message, std::string_view type, Json code = nullptr) {
  return {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", std::move(code)}}}};
}

// Accepts a null pointer so that the result of Get can be passed straight in.
bool NonEmptyString(const Json* j) { return j && j->is_string() && !j->get_ref<const std::string&>().empty(); }

// The pointer refers into the given object, so it is good only while that object lives unchanged.
// A value that is not an object has no members to find and gives null.
const Json* Get(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool ValidToolName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// may_be_null lets the content be absent as well as null, which is allowed for an assistant
// message that carries tool calls. An empty string passes in either case.
void CheckContent(const Json& m, const std::string& where, bool may_be_null, std::vector<std::string>& out) {
  const Json* content = Get(m, "content");
  if (!content) {
    if (!may_be_null) out.push_back(where + ": no content");
    return;
  }
  if (content->is_string()) return;
  if (content->is_null()) {
    if (!may_be_null) out.push_back(where + ": content is null");
    return;
  }
  if (!content->is_array() || content->empty()) {
    out.push_back(where + ": content is neither text nor a list of parts");
    return;
  }
  for (const Json& part : *content) {
    const Json* type = part.is_object() ? Get(part, "type") : nullptr;
    // A well-formed part moves on to the next one; whatever falls through to the end of the loop
    // is reported.
    if (type && *type == "text" && Get(part, "text") && Get(part, "text")->is_string()) continue;
    if (type && *type == "image_url") {
      const Json* image = Get(part, "image_url");
      if (image && image->is_object() && NonEmptyString(Get(*image, "url"))) continue;
    }
    out.push_back(where + ": bad content part " + Dump(part));
  }
}

void CheckMessages(const Json& messages, std::vector<std::string>& out) {
  if (!messages.is_array() || messages.empty()) {
    out.push_back("messages: not a non-empty list");
    return;
  }
  // Each tool message strikes one id off. After calls a and b, answers may come as b then a, but a
  // second answer to a is reported because its id is already gone.
  std::set<std::string> open_calls;  // calls of the last assistant message not yet answered
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    const std::string where = "messages[" + std::to_string(i) + "]";
    if (!m.is_object()) {
      out.push_back(where + ": not an object");
      continue;
    }
    const Json* role = Get(m, "role");
    const std::string r = role && role->is_string() ? role->get<std::string>() : "";
    for (const auto& [key, value] : m.items()) {
      static const std::set<std::string> known = {"role", "content", "name", "tool_calls", "tool_call_id"};
      if (!known.contains(key)) out.push_back(where + ": unknown field " + key);
    }
    if (r == "tool") {
      const Json* id = Get(m, "tool_call_id");
      if (!NonEmptyString(id)) {
        out.push_back(where + ": tool message without tool_call_id");
      } else if (!open_calls.erase(id->get<std::string>())) {
        out.push_back(where + ": tool message answers no preceding tool call: " + id->get<std::string>());
      }
      CheckContent(m, where, false, out);
      continue;
    }
    // A message of another role ends the time for answers, so a tool message after a user message
    // is reported. This comes before the assistant branch adds its own ids.
    open_calls.clear();
    if (r == "assistant") {
      const Json* calls = Get(m, "tool_calls");
      if (calls) {
        if (!calls->is_array() || calls->empty()) out.push_back(where + ": tool_calls is not a non-empty list");
        // The conditional yields a temporary copy, which the range-for keeps alive for the whole
        // loop. A value that is not a list gives an empty loop, so its problem is reported once.
        for (const Json& c : calls->is_array() ? *calls : Json::array()) {
          const Json* fn = c.is_object() ? Get(c, "function") : nullptr;
          // The order of the tests matters, since each pointer must be known to be set before it
          // is followed. An entry that is not an object has a null fn and is caught here too.
          if (!NonEmptyString(Get(c, "id")) || !Get(c, "type") || *Get(c, "type") != "function" || !fn ||
              !fn->is_object() || !NonEmptyString(Get(*fn, "name")) || !Get(*fn, "arguments") ||
              !Get(*fn, "arguments")->is_string()) {
            out.push_back(where + ": bad tool call " + Dump(c));
            continue;
          }
          // Only well-formed calls can be answered; a tool message for a malformed one is reported
          // as well.
          open_calls.insert(Get(c, "id")->get<std::string>());
        }
      }
      // The mere presence of tool_calls relaxes the content rule, even if the list itself was
      // found bad.
      CheckContent(m, where, calls != nullptr, out);
    } else if (r == "system" || r == "user" || r == "function") {
      if (Get(m, "tool_calls") || Get(m, "tool_call_id")) out.push_back(where + ": tool fields on a " + r + " message");
      CheckContent(m, where, false, out);
    } else {
      out.push_back(where + ": bad role " + (role ? Dump(*role) : "(none)"));
    }
  }
}

void CheckTools(const Json& tools, std::vector<std::string>& out) {
  if (!tools.is_array() || tools.empty()) {
    out.push_back("tools: not a non-empty list");
    return;
  }
  for (const Json& t : tools) {
    const Json* fn = t.is_object() ? Get(t, "function") : nullptr;
    if (!t.is_object() || !Get(t, "type") || *Get(t, "type") != "function" || !fn || !fn->is_object()) {
      out.push_back("tools: bad tool " + Dump(t));
      // The remaining checks read members of fn, so a tool without a usable function object is
      // left after one problem.
      continue;
    }
    const Json* name = Get(*fn, "name");
    if (!name || !name->is_string() || !ValidToolName(name->get<std::string>())) out.push_back("tools: bad name " + Dump(t));
    // The optional members may be absent, but if present they must have the right type; an
    // explicit null is reported.
    if (const Json* d = Get(*fn, "description"); d && !d->is_string()) out.push_back("tools: bad description");
    if (const Json* p = Get(*fn, "parameters"); p && !p->is_object()) out.push_back("tools: parameters not an object");
    if (const Json* s = Get(*fn, "strict"); s && !s->is_boolean()) out.push_back("tools: strict not a flag");
  }
}

}  // namespace

// ---- OpenAIReply ----

OpenAIReply& OpenAIReply::Content(std::string text) {
  // All kinds of piece share one text member: here the content, for tool pieces the arguments, for
  // raw data the payload.
  pieces_.push_back({Piece::Kind::kContent, 0, {}, {}, std::move(text)});
  return *this;
}
OpenAIReply& OpenAIReply::Reasoning(std::string text) {
  pieces_.push_back({Piece::Kind::kReasoning, 0, {}, {}, std::move(text)});
  return *this;
}
// The index ties later ToolArguments pieces to this call, so a script can interleave the arguments
// of several calls.
OpenAIReply& OpenAIReply::ToolCall(int index, std::string id, std::string name, std::string arguments) {
  pieces_.push_back({Piece::Kind::kToolCall, index, std::move(id), std::move(name), std::move(arguments)});
  return *this;
}
OpenAIReply& OpenAIReply::ToolArguments(int index, std::string arguments) {
  pieces_.push_back({Piece::Kind::kToolArguments, index, {}, {}, std::move(arguments)});
  return *this;
}
OpenAIReply& OpenAIReply::RawData(std::string payload) {
  pieces_.push_back({Piece::Kind::kRaw, 0, {}, {}, std::move(payload)});
  return *this;
}
OpenAIReply& OpenAIReply::Finish(std::string reason) {
  finish_ = std::move(reason);
  return *this;
}
OpenAIReply& OpenAIReply::Usage(int64_t prompt_tokens, int64_t completion_tokens) {
  prompt_tokens_ = prompt_tokens;
  completion_tokens_ = completion_tokens;
  return *this;
}
// Affects only the stream's contents: it stops after the scripted pieces, but the HTTP body still
// ends in order. DropAfter breaks off the transfer itself.
OpenAIReply& OpenAIReply::Truncated() {
  truncated_ = true;
  return *this;
}
// Counted in bytes of the rendered body, without the HTTP head.
OpenAIReply& OpenAIReply::DropAfter(size_t bytes) {
  drop_after_ = bytes;
  return *this;
}
OpenAIReply& OpenAIReply::SplitAt(size_t offset) {
  split_at_ = offset;
  return *this;
}
OpenAIReply& OpenAIReply::PieceSize(size_t bytes) {
  piece_size_ = bytes;
  return *this;
}
OpenAIReply& OpenAIReply::PauseBetweenPieces(std::chrono::milliseconds pause) {
  pause_ = pause;
  return *this;
}
OpenAIReply& OpenAIReply::StallAfterHead() {
  stall_after_head_ = true;
  return *this;
}
OpenAIReply& OpenAIReply::StallBeforeHead() {
  stall_before_head_ = true;
  return *this;
}

// Once a status is set, HandleChat sends this body as it stands, and scripted pieces, cuts and
// pauses play no part.
OpenAIReply OpenAIReply::Status(int status, std::string body, HeaderList headers) {
  OpenAIReply r;
  r.status_ = status;
  r.status_body_ = std::move(body);
  r.status_headers_ = std::move(headers);
  return r;
}

OpenAIReply OpenAIReply::ErrorObject(int status, std::string message, std::string type, HeaderList headers) {
  return Status(status, Dump(ErrorBody(message, type)), std::move(headers));
}

std::string OpenAIReply::StreamBody(const std::string& model, bool include_usage) const {
  // The stream opens with a chunk that names the role and has empty content, so the first scripted
  // piece is the second event.
  std::string out = Data(DeltaChunk(model, {{"role", "assistant"}, {"content", ""}}));
  bool calls = false;
  for (const Piece& p : pieces_) {
    switch (p.kind) {
      case Piece::Kind::kContent:
        out += Data(DeltaChunk(model, {{"content", p.text}}));
        break;
      case Piece::Kind::kReasoning:
        out += Data(DeltaChunk(model, {{"content", nullptr}, {"reasoning_content", p.text}}));
        break;
      case Piece::Kind::kToolCall:
        // Remembered for the finish reason below. Only this kind of piece counts; argument
        // fragments and raw data do not.
        calls = true;
        out += Data(DeltaChunk(
            model, {{"tool_calls", Json::array({{{"index", p.index},
                                                 {"id", p.id},
                                                 {"type", "function"},
                                                 {"function", {{"name", p.name}, {"arguments", p.text}}}}})}}));
        break;
      case Piece::Kind::kToolArguments:
        // A continuation has neither id nor name, so the client has to join it to its call by the
        // index.
        out += Data(DeltaChunk(
            model, {{"tool_calls", Json::array({{{"index", p.index}, {"function", {{"arguments", p.text}}}}})}}));
        break;
      case Piece::Kind::kRaw:
        // The payload is inserted unparsed and unescaped, which lets a script send malformed JSON
        // or an error object in mid-stream.
        out += "data: " + p.text + "\n\n";
        break;
    }
  }
  // Leaves out the finish reason, the usage and the [DONE] mark, so the client sees a stream that
  // just ends.
  if (truncated_) return out;
  // A reason set through Finish wins; otherwise it follows from whether a call was scripted.
  out += Data(DeltaChunk(model, Json::object(), finish_.value_or(calls ? "tool_calls" : "stop")));
  if (include_usage) {
    Json usage = {{"prompt_tokens", prompt_tokens_},
                  {"completion_tokens", completion_tokens_},
                  {"total_tokens", prompt_tokens_ + completion_tokens_}};
    // The usage chunk has an empty choices list, so a client that reads the first choice without
    // looking would fail here.
    Json chunk = Chunk(model, Json::array());
    chunk["usage"] = std::move(usage);
    out += Data(chunk);
  }
  out += "data: [DONE]\n\n";
  return out;
}

std::string OpenAIReply::BlockingBody(const std::string& model) const {
  std::string content;
  std::string reasoning;
  Json calls = Json::array();
  std::map<int, size_t> position;  // tool-call index -> place in calls
  for (const Piece& p : pieces_) {
    switch (p.kind) {
      case Piece::Kind::kContent:
        content += p.text;
        break;
      case Piece::Kind::kReasoning:
        reasoning += p.text;
        break;
      case Piece::Kind::kToolCall:
        // If a script opens the same index twice, both calls are kept and later fragments go to
        // the newer one.
        position[p.index] = calls.size();
        calls.push_back({{"id", p.id}, {"type", "function"}, {"function", {{"name", p.name}, {"arguments", p.text}}}});
        break;
      case Piece::Kind::kToolArguments:
        // Fragments are joined to the call they continue: {"a": followed by 1} gives {"a":1}. A
        // fragment whose index no earlier call opened is left out.
        if (auto it = position.find(p.index); it != position.end()) {
          Json& args = calls[it->second]["function"]["arguments"];
          args = args.get<std::string>() + p.text;
        }
        break;
      // Raw event data has no counterpart in a single JSON body.
      case Piece::Kind::kRaw:
        break;
    }
  }
  // Content is null only when there are calls and no text; a reply with neither gets an empty
  // string.
  Json message = {{"role", "assistant"}, {"content", content.empty() && !calls.empty() ? Json(nullptr) : Json(content)}};
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  if (!calls.empty()) message["tool_calls"] = calls;
  Json body = {{"id", "chatcmpl-fake"},
               {"object", "chat.completion"},
               {"created", kCreated},
               {"model", model},
               {"choices", Json::array({{{"index", 0},
                                         {"message", std::move(message)},
                                         {"finish_reason", finish_.value_or(calls.empty() ? "stop" : "tool_calls")}}})},
               {"usage",
                {{"prompt_tokens", prompt_tokens_},
                 {"completion_tokens", completion_tokens_},
                 {"total_tokens", prompt_tokens_ + completion_tokens_}}}};
  return Dump(body);
}

// ---- request checks ----

std::vector<std::string> CheckChatRequest(const RecordedRequest& req) {
  // Problems are collected so that one request shows all its mistakes together; an empty list
  // means the request is accepted. Only a body that is not a JSON object ends the check early, as
  // there are no members to look at.
  std::vector<std::string> out;
  if (req.method != "POST") out.push_back("method " + req.method + ", want POST");
  if (!req.Header("Content-Type").starts_with("application/json")) {
    out.push_back("Content-Type " + req.Header("Content-Type") + ", want application/json");
  }
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value.
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    out.push_back("body is not a JSON object");
    return out;
  }
  static const std::set<std::string> known = {"model", "messages", "temperature", "max_tokens", "stream",
                                              "stream_options", "tools", "tool_choice", "top_p", "stop",
                                              "n", "presence_penalty", "frequency_penalty", "seed", "user"};
  for (const auto& [key, value] : body.items()) {
    if (!known.contains(key)) out.push_back("unknown field " + key);
  }
  if (!NonEmptyString(Get(body, "model"))) out.push_back("model: missing or empty");
  if (const Json* m = Get(body, "messages")) {
    CheckMessages(*m, out);
  } else {
    out.push_back("messages: missing");
  }
  const Json* stream = Get(body, "stream");
  if (stream && !stream->is_boolean()) out.push_back("stream: not a flag");
  // A stream value of the wrong type counts as not streaming, so stream_options beside it is
  // reported as well.
  const bool streaming = stream && stream->is_boolean() && stream->get<bool>();
  const Json* options = Get(body, "stream_options");
  // The comparison is with the whole object, so an extra member or a false value is refused too.
  if (streaming && (!options || *options != Json{{"include_usage", true}})) {
    out.push_back("stream_options: want {\"include_usage\":true} on a streamed request");
  }
  if (!streaming && options) out.push_back("stream_options without stream");
  // The integer test comes first: 10.0 is refused as a floating-point number, and get is reached
  // only for integers.
  if (const Json* max = Get(body, "max_tokens"); max && (!max->is_number_integer() || max->get<int64_t>() <= 0)) {
    out.push_back("max_tokens: not a positive integer");
  }
  // Both ends of the range, 0 and 2, are allowed.
  if (const Json* t = Get(body, "temperature"); t && (!t->is_number() || t->get<double>() < 0 || t->get<double>() > 2)) {
    out.push_back("temperature: not a number from 0 to 2");
  }
  if (const Json* tools = Get(body, "tools")) CheckTools(*tools, out);
  return out;
}

// ---- FakeOpenAIServer ----

FakeOpenAIServer::FakeOpenAIServer(std::string api_key)
    : api_key_(std::move(api_key)),
      http_([this](const RecordedRequest& req, ResponseWriter& w) { Handle(req, w); }) {}

FakeOpenAIServer::~FakeOpenAIServer() {
  {
    std::lock_guard lock(mu_);
    // Ends the waits in HandleChat and WaitInFlight even if the test never called Release. It is
    // set under mu_ so that a thread about to sleep cannot miss the change.
    stopping_ = true;
  }
  cv_.notify_all();
}

void FakeOpenAIServer::SetResponder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

// Affects requests that have passed the checks and got a reply; the others are answered at once.
void FakeOpenAIServer::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeOpenAIServer::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void FakeOpenAIServer::WaitInFlight(int n) {
  std::unique_lock lock(mu_);
  // There is no time limit: too few requests leave the caller waiting until the server is
  // destroyed. Shutdown also ends the wait, so a return alone does not prove that n requests
  // arrived.
  cv_.wait(lock, [&] { return inFlight_ >= n || stopping_; });
}

int FakeOpenAIServer::InFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

int FakeOpenAIServer::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return maxInFlight_;
}

std::string FakeOpenAIServer::BaseURL() const { return http_.URL("/v1"); }

void FakeOpenAIServer::Enqueue(OpenAIReply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

void FakeOpenAIServer::SetModels(std::vector<std::string> ids) {
  std::lock_guard lock(mu_);
  models_ = std::move(ids);
}

std::vector<Json> FakeOpenAIServer::ChatBodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

std::vector<std::string> FakeOpenAIServer::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

void FakeOpenAIServer::Handle(const RecordedRequest& req, ResponseWriter& w) {
  const HeaderList json = {{"Content-Type", "application/json"}};
  // Checked ahead of the path, so an unknown URL with a wrong key gets 401 and not 404. Such a
  // request is not added to the recorded bodies or problems.
  if (req.Header("Authorization") != "Bearer " + api_key_) {
    w.Respond(401, Dump(ErrorBody("Incorrect API key provided.", "invalid_request_error", "invalid_api_key")), json);
    return;
  }
  if (req.path == "/v1/models" && req.method == "GET") {
    Json data = Json::array();
    {
      std::lock_guard lock(mu_);
      for (const std::string& id : models_) {
        data.push_back({{"id", id}, {"object", "model"}, {"created", kCreated}, {"owned_by", "fake"}});
      }
    }
    w.Respond(200, Dump({{"object", "list"}, {"data", std::move(data)}}), json);
    return;
  }
  if (req.path == "/v1/chat/completions") {
    HandleChat(req, w);
    return;
  }
  w.Respond(404, Dump(ErrorBody("Unknown request URL: " + req.method + " " + req.path, "invalid_request_error")), json);
}

void FakeOpenAIServer::HandleChat(const RecordedRequest& req, ResponseWriter& w) {
  const HeaderList json = {{"Content-Type", "application/json"}};
  std::vector<std::string> problems = CheckChatRequest(req);
  // Parsed a second time because the check returns only its findings.
  Json body = Json::parse(req.body, nullptr, false);
  std::optional<OpenAIReply> reply;
  {
    std::lock_guard lock(mu_);
    // Recorded before the verdict, so ChatBodies() also shows refused requests as long as they are
    // valid JSON.
    if (!body.is_discarded()) bodies_.push_back(body);
    problems_.insert(problems_.end(), problems.begin(), problems.end());
    if (problems.empty() && responder_) {
      // The responder runs with mu_ held, so it must not call methods of this server that take the
      // lock. While it is set, queued replies stay untouched.
      reply = responder_(body);
    } else if (problems.empty()) {
      if (replies_.empty()) {
        // Kept for Problems() as well as answered with a 500, so a test can see the surplus
        // request even if the client hides the error.
        problems_.push_back("chat request with no scripted reply left");
      } else {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
  }
  if (!problems.empty()) {
    std::string message;
    // All findings go into one message, separated by semicolons, so the client's error text says
    // what was wrong.
    for (const std::string& p : problems) message += (message.empty() ? "" : "; ") + p;
    w.Respond(400, Dump(ErrorBody(message, "invalid_request_error")), json);
    return;
  }
  if (!reply) {
    w.Respond(500, Dump(ErrorBody("fake server: no scripted reply", "server_error")), json);
    return;
  }
  {
    // In flight from arrival until the reply starts: the client can only send its next
    // request after this one is answered, so the count never runs ahead of the client.
    std::unique_lock lock(mu_);
    ++inFlight_;
    // Keeps the peak. If two requests wait together and then a third comes alone, it stays at 2.
    maxInFlight_ = std::max(maxInFlight_, inFlight_);
    // Tells WaitInFlight about the new count before this thread goes to sleep itself.
    cv_.notify_all();
    // The wait gives up mu_, so more requests can arrive and be counted while this one is held.
    cv_.wait(lock, [&] { return !held_ || stopping_; });
    --inFlight_;
  }
  // The request has already left the in-flight count, so a stalled reply does not show up in
  // InFlight().
  if (reply->stall_before_head_) {
    w.WaitClientClose();
    return;
  }
  if (reply->status_) {
    HeaderList headers = reply->status_headers_;
    const bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
      return h.first == "Content-Type";
    });
    // JSON is assumed only if the script named no type, which lets a test send an HTML error page,
    // for example.
    if (!typed) headers.emplace_back("Content-Type", "application/json");
    w.Respond(*reply->status_, reply->status_body_, headers);
    return;
  }
  // value throws if a member has the wrong type. The checks passed above, so model is a string and
  // stream, if present, a flag.
  const std::string model = body.value("model", "");
  const bool streaming = body.value("stream", false);
  if (!streaming) {
    WriteBody(*reply, reply->BlockingBody(model), false, w);
    return;
  }
  const bool usage = body.contains("stream_options") && body["stream_options"].value("include_usage", false);
  WriteBody(*reply, reply->StreamBody(model, usage), true, w);
}

void FakeOpenAIServer::WriteBody(const OpenAIReply& reply, const std::string& body, bool sse_body,
                                 ResponseWriter& w) {
  SseWriter sse(w);
  // The announced length is that of the full body, even if drop_after_ cuts it later, so the
  // client can tell that bytes are missing.
  const bool started = sse_body ? sse.Start()
                                : w.WriteHead(200, {{"Content-Type", "application/json"},
                                                    {"Content-Length", std::to_string(body.size())}});
  if (!started) return;
  // The head has gone out, so this tests a client's wait for the body as opposed to its wait for a
  // response.
  if (reply.stall_after_head_) {
    w.WaitClientClose();
    return;
  }
  std::string_view rest = body;
  // Cut before the pieces are formed, so a split or piece size applies only to the bytes that will
  // be sent. A limit beyond the end sends the whole body.
  if (reply.drop_after_) rest = rest.substr(0, std::min(*reply.drop_after_, rest.size()));
  std::vector<std::string_view> pieces;
  if (reply.split_at_) {
    const size_t at = std::min(*reply.split_at_, rest.size());
    // A split point takes precedence over a piece size. Offset 5 in 12 bytes gives pieces of 5 and
    // 7; an offset of 0 or past the end leaves one piece empty.
    pieces = {rest.substr(0, at), rest.substr(at)};
  } else if (reply.piece_size_ > 0) {
    // The last piece takes the rest: 10 bytes in steps of 4 go out as 4, 4 and 2.
    for (size_t i = 0; i < rest.size(); i += reply.piece_size_) pieces.push_back(rest.substr(i, reply.piece_size_));
  } else {
    // One event per piece, as real servers send them.
    size_t start = 0;
    while (start < rest.size()) {
      size_t end = rest.find("\n\n", start);
      // The blank line stays with the event it ends. A compact JSON body contains none, so it goes
      // out as one piece.
      end = end == std::string_view::npos ? rest.size() : end + 2;
      pieces.push_back(rest.substr(start, end - start));
      start = end;
    }
  }
  bool first = true;
  for (std::string_view piece : pieces) {
    // The pause falls between pieces and not before the first. A false result means the client has
    // left, and the rest is given up.
    if (!first && reply.pause_.count() > 0 && !w.Pause(reply.pause_)) return;
    first = false;
    // The empty half of a split is skipped, though the pause before it still takes place.
    if (!piece.empty() && !(sse_body ? sse.Raw(piece) : w.Write(piece))) return;
  }
  if (reply.drop_after_) {
    // The stream is broken off without sse.End(), since a regular end would make the cut body look
    // complete.
    w.Drop();
    return;
  }
  // A JSON body needs no end mark, because its length was given in the head.
  if (sse_body) sse.End();
}

}  // namespace kelvanto::testing
