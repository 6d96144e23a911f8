/*
 * Maps a turn event to its event name and its JSON body. Both go by the type the variant holds:
 * the name through a set of lambdas, the body through conversion to Json, which uses the to_json
 * overloads below.
 */
#include "models/turn_event.h"

#include "base/json.h"

namespace kelvanto::models {

using base::Json;

namespace {

// Merges lambdas into one visitor; a variant type that none of them accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 (the fuzz build) does not deduce template arguments for aggregates.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view TurnEventName(const TurnEvent& event) {
  return std::visit(Overloaded{[](const TurnDelta&) { return std::string_view("chat:delta"); },
                               [](const MessageStep&) { return std::string_view("chat:step"); },
                               [](const TurnDone&) { return std::string_view("chat:done"); }},
                    event);
}

void to_json(Json& j, const TurnDelta& d) {
  j = Json::object();
  if (d.clear) {
    j["content"] = d.content;
    j["clear"] = true;
    return;
  }
  // With both texts empty, content is still written as "", so the object always has a key; with
  // reasoning alone, content is left out.
  const bool content = !d.content.empty() || d.reasoningContentDelta.empty();
  const bool reasoning = !d.reasoningContentDelta.empty();
  if (reasoning && d.reasoningFirst) j["reasoningContentDelta"] = d.reasoningContentDelta;
  if (content) j["content"] = d.content;
  if (reasoning && !d.reasoningFirst) j["reasoningContentDelta"] = d.reasoningContentDelta;
}

void to_json(Json& j, const TurnDone& d) {
  j = Json::object();
  j["content"] = d.content;
  // Unset leaves the key out; set but empty still writes it.
  if (d.reasoningContent) j["reasoningContent"] = *d.reasoningContent;
  j["model"] = d.model;
  j["modelCalls"] = d.modelCalls;
  j["tokensUsed"] = d.tokensUsed;
  j["inputTokens"] = d.inputTokens;
  j["outputTokens"] = d.outputTokens;
}

Json TurnEventJson(const TurnEvent& event) {
  return std::visit([](const auto& e) { return Json(e); }, event);
}

}  // namespace kelvanto::models
