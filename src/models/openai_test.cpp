/*
 * Checks both halves of a chat call without a network: how messages, tools and options turn into a
 * request body, and how an answer turns into a model response. On the way out, toClientMessages,
 * toClientTools and toClientOptions yield the values that BuildChatRequestBody writes as JSON. On
 * the way back, ParseChatResponse reads a whole body and ChatStreamReader reads a stream, both
 * giving a ChatResult that toModelResponse condenses. The reader is driven in a fixed order: Feed,
 * then Finish, then Result, stopping at the first failure. Tests share small builders but no
 * state, and the tables of cases are where new behaviour should be pinned.
 */
#include "models/openai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "models/attachments.h"
#include "models/manager.h"
#include "tests/support/fake_openai_server.h"

namespace kelvanto::models {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Unwraps the parse result without a check, so it suits text already known to be valid JSON. Tests
// of broken input hand the raw string to the function under test instead.
Json J(std::string_view text) { return base::ParseJson(text).value(); }

// Sets nothing but the type and the text, so every other field of the part keeps its default.
MessagePart OpenAITextPart(std::string text) {
  MessagePart p;
  p.Type = "text";
  p.Text = std::move(text);
  return p;
}

// ---- messages ----

TEST(OpenAIMessages, ConvertsEachKindOfMessage) {
  // The media type is two blanks rather than an empty string, so the png default has to come from
  // a check that ignores blanks. A plain emptiness check would put the blanks into the data URL.
  MessagePart image;
  image.Type = "image_base64";
  image.Base64 = "iVBORw0KGgo=";
  image.MediaType = "  ";
  // These two parts yield nothing for different reasons: one has a type the conversion doesn't
  // know, the other a known type with a blank URL. Sent together they leave no usable part, and
  // that is what makes the conversion fall back to the content "hello".
  MessagePart odd;
  odd.Type = "video";
  MessagePart blank_url;
  blank_url.Type = "image_url";
  blank_url.URL = "  ";

  // The expected value is a whole message, so a wrong role, an extra part or a changed order fails
  // the case just as a wrong text does.
  struct Case {
    const char* name;
    Message in;
    ChatMessage want;
  };
  // Message is filled by position: role, content, a further text, parts, tool calls, tool-call ID.
  // The further text "thought" of the first case has no place in the expected message. In that
  // case a call whose parameters are a null Json gets the argument text "null", not "{}". In the
  // loosely mapped case " Assistant " still becomes the AI role, but its tool call is lost because
  // the role isn't spelled exactly.
  const std::vector<Case> cases = {
      {"assistant calls without text: no content part, arguments as JSON text",
       Message{"assistant", "", "thought", {}, {{"c1", "read", J(R"({"path":"a"})")}, {"c2", "list", Json()}}, ""},
       {ChatRole::kAI, {ChatPart::ToolCall("c1", "read", R"({"path":"a"})"), ChatPart::ToolCall("c2", "list", "null")}}},
      {"tool result ignores its parts",
       Message{"tool", "ok", "", {OpenAITextPart("ignored")}, {}, "c1"},
       {ChatRole::kTool, {ChatPart::ToolResponse("c1", "ok")}}},
      {"a tool-call id makes any message a tool result",
       Message{"user", "result", "", {}, {}, "c9"},
       {ChatRole::kTool, {ChatPart::ToolResponse("c9", "result")}}},
      {"text and inline image replace the content; blank media type is png",
       Message{"user", "not sent", "", {OpenAITextPart(" look "), image}, {}, ""},
       {ChatRole::kHuman, {ChatPart::Text(" look "), ChatPart::ImageURL("data:image/png;base64,iVBORw0KGgo=")}}},
      {"only unknown parts: the content is sent",
       Message{"user", "hello", "", {odd, blank_url}, {}, ""},
       {ChatRole::kHuman, {ChatPart::Text("hello")}}},
      {"empty assistant message has no parts", Message{"assistant", "", "", {}, {}, ""}, {ChatRole::kAI, {}}},
      {"empty user message keeps an empty text", Message{"user", "", "", {}, {}, ""},
       {ChatRole::kHuman, {ChatPart::Text("")}}},
      {"role mapped loosely, calls only for the exact role",
       Message{" Assistant ", "hi", "", {}, {{"c1", "f", Json::object()}}, ""},
       {ChatRole::kAI, {ChatPart::Text("hi")}}},
      {"unknown role is human", Message{"critic", "x", "", {}, {}, ""}, {ChatRole::kHuman, {ChatPart::Text("x")}}},
  };
  // A failed expectation doesn't stop the loop, so one run reports each broken case by its name.
  for (const Case& c : cases) {
    EXPECT_EQ(toClientMessage(c.in), c.want) << c.name;
  }
}

// A blank prompt must add no message at all; otherwise the server would get a system message
// without content.
TEST(OpenAIMessages, SystemPromptIsTrimmedAndBlankIsLeftOut) {
  Request req;
  req.SystemPrompt = "  be brief \n";
  req.Messages = {Message{"user", "hi", "", {}, {}, ""}};
  EXPECT_EQ(toClientMessages(req),
            (std::vector<ChatMessage>{{ChatRole::kSystem, {ChatPart::Text("be brief")}},
                                      {ChatRole::kHuman, {ChatPart::Text("hi")}}}));
  // The user message from above is still in the request, so a size of 1 means that just the system
  // message has gone.
  req.SystemPrompt = " \t ";
  EXPECT_EQ(toClientMessages(req).size(), 1u);
}

// Calls toClientParts directly. Its last argument is the content to fall back on, and it must not
// appear here because both parts produce text.
TEST(OpenAIMessages, FilesAndCardsBecomeTheirText) {
  MessagePart file;
  file.Type = "file_base64";
  file.Name = "notes.txt";
  file.MediaType = "text/plain";
  file.Base64 = "aGVsbG8gd29ybGQ=";  // "hello world"
  MessagePart card;
  card.Type = "schedule_card";
  card.Payload = J(R"({"title":"站会"})");
  auto parts = toClientParts(ChatRole::kHuman, {file, card}, "ignored");
  ASSERT_EQ(parts.size(), 2u);
  // Comparing with FilePartPromptText lets the wording around a file change without touching this
  // test. The next check then makes sure that the Base64 data was really decoded into that
  // wording.
  EXPECT_EQ(parts[0].text, base::TrimSpace(FilePartPromptText(file)));
  EXPECT_THAT(parts[0].text, ::testing::HasSubstr("hello world"));
  // The payload holds a title and no action, so "view" in the expected text is the default action.
  EXPECT_EQ(parts[1].text, "[日程卡片]\n操作: view\n标题: 站会");
}

// ---- tools ----

TEST(OpenAITools, ReadsFunctionToolsAndDropsOthers) {
  // Eight elements go in and four come out. An element without a type counts as a function if it
  // has a name, while another type is dropped even with a name. A function without a name, a plain
  // string and an empty object are dropped as well.
  const std::vector<Json> tools = {
      J(R"({"name":"only_name"})"),
      J(R"({"type":"retrieval","name":"other"})"),
      J(R"({"type":"function","function":{"name":" read ","description":" reads ","strict":"yes",
            "parameters":{"type":"object"}}})"),
      J(R"({"type":"function","function":{}, "name":"outer"})"),
      J(R"({"type":"function","function":{"description":"no name"}})"),
      J(R"("not an object")"),
      Json::object(),
      J(R"({"type":" function ","name":"spaced_type","strict":true,"parameters":null})"),
  };
  // Dropped elements leave no gaps and the order is kept, so results 0 to 3 come from the first,
  // third, fourth and last elements.
  const auto got = toClientTools(tools);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, "only_name");
  EXPECT_EQ(got[0].description, "");
  EXPECT_FALSE(got[0].strict);
  // Missing parameters here and a JSON null in the last element both end as no value. That matters
  // later: BuildChatRequestBody then leaves the "parameters" member out, as the tool "now" in the
  // next test shows.
  EXPECT_FALSE(got[0].parameters.has_value());
  EXPECT_EQ(got[1].name, "read");
  EXPECT_EQ(got[1].description, "reads");
  // The input was the string "yes", not a JSON true, so strict is read leniently.
  EXPECT_TRUE(got[1].strict);
  EXPECT_EQ(got[1].parameters, J(R"({"type":"object"})"));
  EXPECT_EQ(got[2].name, "outer") << "an empty function object falls back to the element";
  EXPECT_EQ(got[3].name, "spaced_type") << "the type is trimmed";
  EXPECT_TRUE(got[3].strict);
  EXPECT_FALSE(got[3].parameters.has_value());
}

// ---- request body ----

TEST(OpenAIRequestBody, CarriesTheWireForm) {
  ChatOptions o;
  o.model = "deepseek-chat";
  // Selects the name of the limit in the body: with this flag it is sent as "max_tokens".
  o.legacy_max_tokens = true;
  o.max_tokens = 512;
  o.temperature = 0.7;
  o.tools = {ChatTool{"read", "reads a file", J(R"({"type":"object"})"), true}, ChatTool{"now", "", std::nullopt, false}};
  // No option says "stream"; setting a callback is what turns streaming on. The body of this one
  // is empty because building a request doesn't call it.
  o.on_content = [](std::string_view) {};
  // Each message has a different shape on the wire. A single text becomes a plain string, while
  // text with an image becomes an array of parts. Tool calls without text give a null content, and
  // a message with no parts at all gives an empty string.
  const std::vector<ChatMessage> messages = {
      {ChatRole::kSystem, {ChatPart::Text("sys")}},
      {ChatRole::kHuman, {ChatPart::Text("look"), ChatPart::ImageURL("data:image/png;base64,AA==")}},
      {ChatRole::kAI, {ChatPart::ToolCall("c1", "read", R"({"p":1})")}},
      {ChatRole::kTool, {ChatPart::ToolResponse("c1", "done")}},
      {ChatRole::kAI, {}},
  };
  const Json body = BuildChatRequestBody(messages, o);
  // The whole body is compared, so a member that shouldn't be there fails the test as surely as a
  // missing one. The tool arguments stay JSON text inside a string and are not expanded into an
  // object.
  EXPECT_EQ(body, J(R"({
    "model": "deepseek-chat",
    "messages": [
      {"role": "system", "content": "sys"},
      {"role": "user", "content": [{"type": "text", "text": "look"},
                                   {"type": "image_url", "image_url": {"url": "data:image/png;base64,AA=="}}]},
      {"role": "assistant", "content": null,
       "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "read", "arguments": "{\"p\":1}"}}]},
      {"role": "tool", "tool_call_id": "c1", "content": "done"},
      {"role": "assistant", "content": ""}
    ],
    "temperature": 0.7,
    "max_tokens": 512,
    "stream": true,
    "stream_options": {"include_usage": true},
    "tools": [
      {"type": "function", "function": {"name": "read", "description": "reads a file",
                                        "parameters": {"type": "object"}, "strict": true}},
      {"type": "function", "function": {"name": "now", "description": "", "strict": false}}
    ]})"));

  // The fake server's own checks agree that this is a well-formed request.
  testing::RecordedRequest req;
  // The check looks at a recorded HTTP request rather than at a body alone, so the method and the
  // content type are filled in by hand.
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::DumpJson(body);
  EXPECT_THAT(testing::CheckChatRequest(req), IsEmpty());
}

TEST(OpenAIRequestBody, TemperatureMaximumAndStreamFields) {
  // The table varies the model name, the temperature, the maximum and streaming together, because
  // whether a member appears in the body depends on these.
  struct Case {
    std::string model;
    std::optional<double> temperature;
    int64_t max_tokens;
    bool stream;
    Json want_temperature;  // null: left out
  };
  // The temperature is left out for "o3" and for "o3-mini" but not for "o3x", so sharing the first
  // letters isn't enough to match. "O1-mini" keeps it too, because the comparison respects case.
  // For these models an explicit value such as 0.2 is dropped just like an unset one.
  const std::vector<Case> cases = {
      {"gpt-4o", std::nullopt, 0, false, 0},  // unset still sends 0
      {"gpt-4o", 1.5, 100, true, 1.5},
      {"o1-mini", 0.5, 0, false, nullptr},
      {"o3-mini", std::nullopt, 0, false, nullptr},
      {"o3", 0.2, 0, false, nullptr},
      {"gpt-5-nano", 0.2, 0, false, nullptr},
      {"o3x", 0.2, 0, false, 0.2},
      {"O1-mini", 0.2, 0, false, 0.2},
  };
  for (const Case& c : cases) {
    ChatOptions o;
    o.model = c.model;
    o.temperature = c.temperature;
    o.max_tokens = c.max_tokens;
    o.legacy_max_tokens = true;
    // Here the reasoning callback alone requests the stream; the previous test did the same with
    // the content callback. Either one is enough.
    if (c.stream) o.on_reasoning = [](std::string_view) {};
    const Json body = BuildChatRequestBody({{ChatRole::kHuman, {ChatPart::Text("x")}}}, o);
    SCOPED_TRACE(c.model);
    // Absence is checked on its own, since a "temperature" member holding null would be a
    // different request from one without the member.
    if (c.want_temperature.is_null()) {
      EXPECT_FALSE(body.contains("temperature"));
    } else {
      EXPECT_EQ(body.at("temperature"), c.want_temperature);
    }
    // A maximum of 0 means no limit was asked for, so the member must be missing rather than sent
    // as 0.
    EXPECT_EQ(body.contains("max_tokens"), c.max_tokens > 0);
    EXPECT_FALSE(body.contains("max_completion_tokens"));
    EXPECT_EQ(body.contains("stream"), c.stream);
    EXPECT_EQ(body.contains("stream_options"), c.stream);
    EXPECT_FALSE(body.contains("tools"));
  }
}

// Negative settings mean "not set". A temperature of -1 becomes no value and a maximum of -5
// becomes 0, which are the two forms BuildChatRequestBody knows how to treat. Passing them on
// unchanged would put invalid numbers on the wire.
TEST(OpenAIRequestBody, OptionsFromTheRequest) {
  Request req;
  req.Temperature = -1;
  req.MaxTokens = -5;
  ChatOptions o = toClientOptions(req, "m");
  EXPECT_EQ(o.model, "m");
  EXPECT_TRUE(o.legacy_max_tokens);
  EXPECT_FALSE(o.temperature.has_value());
  EXPECT_EQ(o.max_tokens, 0);
  req.Temperature = 0.3;
  req.MaxTokens = 64;
  o = toClientOptions(req, "m");
  EXPECT_EQ(o.temperature, 0.3);
  EXPECT_EQ(o.max_tokens, 64);
}

// ---- responses ----

ChatResult OneChoice(std::string content, Json info = Json::object()) {
  // Builds the smallest result that toModelResponse accepts: one choice. The default info is an
  // empty object, so looking up any key in it finds nothing instead of meeting a null.
  ChatChoice c;
  c.content = std::move(content);
  c.generation_info = std::move(info);
  return ChatResult{{c}};
}

// A null pointer and a result without choices must give the same error, so callers have one case
// to handle.
TEST(OpenAIResponse, EmptyResultFails) {
  ChatResult none;
  for (const ChatResult* r : std::vector<const ChatResult*>{nullptr, &none}) {
    // The third argument says whether tools were sent with the request, and the last one is
    // reported back as the provider.
    auto got = toModelResponse(r, "m", false, "http://x/v1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "empty response from API");
  }
}

// Counts may arrive under several spellings of their key. The rows fix what happens when a
// spelling is missing, has the wrong type or holds an extreme number.
TEST(OpenAIResponse, TokensReasoningModelAndProvider) {
  struct Case {
    const char* info;
    int64_t in, out, total;
  };
  // A value that isn't a number is passed over and the next spelling is tried: "x" gives way to 7,
  // and true gives way to 3. Fractions are cut, so 2.9 counts as 2. A total sent by the server
  // wins over the sum, hence 40 and not 7 + 2 = 9; without one the sum is used, as in 10 + 5 = 15.
  // Negative counts become 0.
  const std::vector<Case> cases = {
      {R"({"PromptTokens":10,"CompletionTokens":5})", 10, 5, 15},
      {R"({"prompt_tokens":"10"})", 0, 0, 0},
      {R"({"PromptTokens":"x","prompt_tokens":7,"output_tokens":2.9,"TotalTokens":40})", 7, 2, 40},
      {R"({"InputTokens":true,"input_tokens":3})", 3, 0, 3},
      {R"({})", 0, 0, 0},
      // Counts past any real answer are clamped, so the sum cannot overflow.
      {R"({"prompt_tokens":9223372036854775807,"completion_tokens":1})", kMaxTokenCount, 1, kMaxTokenCount + 1},
      {R"({"prompt_tokens":18446744073709551615,"completion_tokens":-3})", 0, 0, 0},
      {R"({"prompt_tokens":-9223372036854775807,"completion_tokens":-9223372036854775807})", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const ChatResult r = OneChoice("a", J(c.info));
    auto got = toModelResponse(&r, "m", false, "http://x/v1");
    ASSERT_TRUE(got) << c.info;
    EXPECT_EQ(got->InputTokens, c.in) << c.info;
    EXPECT_EQ(got->OutputTokens, c.out) << c.info;
    EXPECT_EQ(got->TokensUsed, c.total) << c.info;
  }
  // Reasoning is looked up differently from token counts. An unusable count lets the next spelling
  // speak, but here the blank "thinking_content" ends the search and hides "ReasoningContent".
  ChatResult r = OneChoice("answer", J(R"({"thinking_content":"  ","ReasoningContent":"ignored"})"));
  auto got = toModelResponse(&r, "deepseek-chat", false, "http://x/v1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ReasoningContent, "") << "the first key present decides, even when blank";
  EXPECT_EQ(got->Model, "deepseek-chat");
  EXPECT_EQ(got->Provider, "http://x/v1");
  // An empty answer text is no error as long as there is a choice; the reasoning still comes
  // through, trimmed at both ends.
  r = OneChoice("", J(R"({"reasoning_content":"  想一想  "})"));
  EXPECT_EQ(toModelResponse(&r, "m", false, "u")->ReasoningContent, "想一想");
}

TEST(OpenAIResponse, NativeAndLegacyToolCalls) {
  ChatResult r = OneChoice("text");
  // The fields are ID, type, whether a function part was present, name and argument text. The last
  // two calls have arguments that are no JSON object: an empty text becomes an empty object, and
  // "[1,2]" is kept under "_raw" so that nothing the model sent is lost.
  r.choices[0].tool_calls = {
      ChatToolCall{"c1", "function", true, "read", R"({"p":"a"})"},
      ChatToolCall{"c2", "function", false, "", ""},  // no function part: dropped
      ChatToolCall{"c3", "function", true, "list", ""},
      ChatToolCall{"c4", "function", true, "bad", "[1,2]"},
  };
  // The older single-call field is set as well, but it must be ignored while native calls exist.
  // That is why three calls are expected and none of them is named "legacy".
  r.choices[0].function_call = ChatFunctionCall{"legacy", "{}"};
  auto got = toModelResponse(&r, "m", true, "u");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->ToolCalls.size(), 3u);
  EXPECT_EQ(got->ToolCalls[0].ID, "c1");
  EXPECT_EQ(got->ToolCalls[0].Params, J(R"({"p":"a"})"));
  EXPECT_EQ(got->ToolCalls[1].Params, Json::object());
  EXPECT_EQ(got->ToolCalls[2].Params, J(R"({"_raw":"[1,2]"})"));

  // With no native calls the older field is used. It carries no ID, so one is made up; the test
  // fixes its prefix and that something follows it, not the exact value.
  ChatResult legacy = OneChoice("");
  legacy.choices[0].function_call = ChatFunctionCall{"legacy", R"({"a":1})"};
  got = toModelResponse(&legacy, "m", false, "u");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->ToolCalls.size(), 1u);
  EXPECT_THAT(got->ToolCalls[0].ID, StartsWith("function-"));
  EXPECT_GT(got->ToolCalls[0].ID.size(), std::string("function-").size());
  EXPECT_EQ(got->ToolCalls[0].Name, "legacy");
  EXPECT_EQ(got->ToolCalls[0].Params, J(R"({"a":1})"));
}

TEST(OpenAIResponse, MarkupInTheAnswerText) {
  // Two calls in one block, one with a parameter and one with none, so both the numbering and the
  // empty case are covered.
  const std::string block =
      "<|DSML|function_calls>"
      "<|DSML|invoke name=\"read\"><|DSML|parameter name=\"path\">a.txt</|DSML|parameter></|DSML|invoke>"
      "<|DSML|invoke name=\"list\"></|DSML|invoke>"
      "</|DSML|function_calls>";
  // The blanks on both sides of the block belong to the answer and survive its removal, which
  // explains the two blanks in "Answer:  done".
  const std::string text = "Answer: " + block + " done";

  // Tools sent, no native calls: the calls come from the markup.
  ChatResult r = OneChoice(text);
  auto got = toModelResponse(&r, "m", true, "u");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, "Answer:  done");
  ASSERT_EQ(got->ToolCalls.size(), 2u);
  // Calls read from markup have no ID of their own. Both get a generated one whose last part
  // counts from 1 in the order of the block.
  EXPECT_THAT(got->ToolCalls[0].ID, ::testing::MatchesRegex("dsml-[0-9a-f]+-1"));
  EXPECT_THAT(got->ToolCalls[1].ID, ::testing::MatchesRegex("dsml-[0-9a-f]+-2"));
  EXPECT_EQ(got->ToolCalls[0].Params, J(R"({"path":"a.txt"})"));

  // No tools sent: the block is removed, no call.
  got = toModelResponse(&r, "m", false, "u");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, "Answer:  done");
  EXPECT_THAT(got->ToolCalls, IsEmpty());

  // Native calls and tools sent: the text stays as it is.
  r.choices[0].tool_calls = {ChatToolCall{"n1", "function", true, "read", "{}"}};
  got = toModelResponse(&r, "m", true, "u");
  EXPECT_EQ(got->Content, text);
  ASSERT_EQ(got->ToolCalls.size(), 1u);
  EXPECT_EQ(got->ToolCalls[0].ID, "n1");
  // Native calls, no tools sent: the markup still goes.
  EXPECT_EQ(toModelResponse(&r, "m", false, "u")->Content, "Answer:  done");

  // Tools sent, no calls anywhere: the text stays unchanged, blanks and all.
  ChatResult plain = OneChoice("  just text  ");
  EXPECT_EQ(toModelResponse(&plain, "m", true, "u")->Content, "  just text  ");
}

// ---- small helpers ----

TEST(OpenAIHelpers, ParamsFromJSON) {
  // The result is an object in each case. Blank text counts as no arguments, while anything else
  // that isn't an object, be it valid JSON like 42 or a text cut short, is stored unchanged under
  // "_raw".
  const std::vector<std::pair<std::string, Json>> cases = {
      {"", Json::object()},
      {"  \n", Json::object()},
      {R"({"a":[1,{"b":null}]})", J(R"({"a":[1,{"b":null}]})")},
      {"not json", J(R"({"_raw":"not json"})")},
      {"[1]", J(R"({"_raw":"[1]"})")},
      {"42", J(R"({"_raw":"42"})")},
      {R"({"a":1)", J(R"({"_raw":"{\"a\":1"})")},
  };
  // The loop has no assertion that stops it, so a wrong case doesn't hide the ones after it.
  for (const auto& [text, want] : cases) EXPECT_EQ(paramsFromJSON(text), want) << text;
}

TEST(OpenAIHelpers, BoolFromAny) {
  // These literals are JSON, so the quotes matter: the string "1" is true, while the number 1 in
  // the next list is not. Strings are trimmed and compared without regard to case.
  for (const char* yes : {"true", R"(" YES ")", R"("1")", R"("y")", R"("True")"}) EXPECT_TRUE(boolFromAny(J(yes))) << yes;
  for (const char* no : {"false", R"("no")", "1", R"("")", "null", R"(["true"])", R"("on")"}) {
    EXPECT_FALSE(boolFromAny(J(no))) << no;
  }
}

TEST(OpenAIHelpers, StreamingChunkLooksLikeToolCall) {
  // The shape in which a stream reader hands tool-call fragments to the content callback. Callers
  // use this check to tell such pieces from answer text.
  const std::string call = R"([{"index":0,"id":"c1","type":"function","function":{"name":"f"}}])";
  EXPECT_TRUE(openAIStreamingChunkLooksLikeToolCall(call, true));
  EXPECT_TRUE(openAIStreamingChunkLooksLikeToolCall("  {\"tool_call\": 1}", true));
  // The same text is refused once the second argument is false, so the content alone never
  // decides.
  EXPECT_FALSE(openAIStreamingChunkLooksLikeToolCall(call, false));
  // Containing a telling word isn't enough, nor is being valid JSON: the text must have the
  // structure of a call. An object with just "function_call" doesn't count either.
  EXPECT_FALSE(openAIStreamingChunkLooksLikeToolCall("the \"function\" keyword", true));
  EXPECT_FALSE(openAIStreamingChunkLooksLikeToolCall("[1, 2]", true));
  EXPECT_FALSE(openAIStreamingChunkLooksLikeToolCall(R"({"function_call":{}})", true));
}

TEST(OpenAIHelpers, TrimRunesForLog) {
  // The limit counts characters, not bytes, and applies after trimming: 2 keeps two Chinese
  // characters, which are six bytes in UTF-8. A limit of zero or less gives an empty text.
  EXPECT_EQ(trimRunesForLog("  思考一下  ", 2), "思考");
  EXPECT_EQ(trimRunesForLog("abc", 10), "abc");
  EXPECT_EQ(trimRunesForLog("abc", 0), "");
  EXPECT_EQ(trimRunesForLog("abc", -3), "");
}

TEST(OpenAIHelpers, StatusErrorText) {
  // The error's type is left out of this text, although the stream reader does quote it. A code
  // would stand in parentheses after the status, but this body has none.
  EXPECT_EQ(ChatStatusErrorText(401, R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})"),
            "API returned unexpected status code: 401: Incorrect API key");
  // The key the server quotes is masked before the long message is cut.
  EXPECT_EQ(ChatStatusErrorText(401, R"({"error":{"message":"Incorrect API key provided: sk-live-0123456789"}})",
                                std::vector<std::string>{"sk-live-0123456789"}),
            "API returned unexpected status code: 401: Incorrect API key provided: xxxxx");
  // The server's code travels with the status: a used-up quota and a rate limit share 429.
  EXPECT_EQ(ChatStatusErrorText(429, R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.","type":"insufficient_quota","param":null,"code":"insufficient_quota"}})"),
            "API returned unexpected status code: 429 (insufficient_quota): You exceeded your current quota, please "
            "check your plan and billing details.");
  EXPECT_EQ(ChatStatusErrorText(429, R"({"error":{"message":"Rate limit reached","code":"rate_limit_exceeded"}})"),
            "API returned unexpected status code: 429 (rate_limit_exceeded): Rate limit reached");
  // A code that is no identifier is not quoted; one that is the key is masked.
  EXPECT_EQ(ChatStatusErrorText(400, R"({"error":{"message":"m","code":"two words"}})"),
            "API returned unexpected status code: 400: m");
  EXPECT_EQ(ChatStatusErrorText(400, R"({"error":{"message":"m","code":"sk-live-0123456789"}})",
                                std::vector<std::string>{"sk-live-0123456789"}),
            "API returned unexpected status code: 400 (xxxxx): m");
  // From here on the bodies hold no usable message: not JSON, empty, an empty message, or an error
  // that is a bare text. The status alone must still make a complete sentence without a dangling
  // colon.
  EXPECT_EQ(ChatStatusErrorText(500, "<html>oops</html>"), "API returned unexpected status code: 500");
  EXPECT_EQ(ChatStatusErrorText(502, ""), "API returned unexpected status code: 502");
  EXPECT_EQ(ChatStatusErrorText(400, R"({"error":{"message":""}})"), "API returned unexpected status code: 400");
  EXPECT_EQ(ChatStatusErrorText(400, R"({"error":"plain"})"), "API returned unexpected status code: 400");
  // Servers whose error object is the body itself, or whose words sit beside a bare error
  // text: their own words are shown, masked alike.
  const struct {
    // Each row is the full expected text. In the list of errors the numeric code isn't quoted
    // again behind the status, and a "detail" that is a list rather than a text is not shown.
    int status;
    const char* body;
    const char* want;
  } top_level[] = {
      {429,
       R"({"message":"Tokens per minute limit exceeded - too many tokens processed.","type":"too_many_tokens_error","param":"quota","code":"token_quota_exceeded"})",
       "API returned unexpected status code: 429 (token_quota_exceeded): Tokens per minute limit exceeded - too many "
       "tokens processed."},
      {429, R"({"message":"slow down"})", "API returned unexpected status code: 429: slow down"},
      {429, R"({"error":"Too Many Requests","message":"You have exceeded your usage limits for this account"})",
       "API returned unexpected status code: 429: Too Many Requests: You have exceeded your usage limits for this "
       "account"},
      {401, R"({"message":"Incorrect API key provided: sk-live-0123456789"})",
       "API returned unexpected status code: 401: Incorrect API key provided: xxxxx"},
      // The error object's own message wins over words beside it.
      {400, R"({"error":{"message":"inner"},"message":"outer"})", "API returned unexpected status code: 400: inner"},
      {400, R"({"message":"  "})", "API returned unexpected status code: 400"},
      // A list of errors, read by its first; FastAPI's "detail".
      {429, R"([{"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).","status":"RESOURCE_EXHAUSTED"}}])",
       "API returned unexpected status code: 429: Resource has been exhausted (e.g. check quota)."},
      {429, R"([{"message":"slow down, sk-live-0123456789"}])", "API returned unexpected status code: 429: slow down, xxxxx"},
      {429, R"({"detail":"Concurrency limit exceeded for your account, please retry later"})",
       "API returned unexpected status code: 429: Concurrency limit exceeded for your account, please retry later"},
      {422, R"({"detail":[{"loc":["body"],"msg":"field required"}]})", "API returned unexpected status code: 422"},
      {500, "[]", "API returned unexpected status code: 500"},
  };
  // Each row gets the same text to mask, including rows that don't contain it, so masking must
  // also leave other messages untouched.
  for (const auto& c : top_level) {
    EXPECT_EQ(ChatStatusErrorText(c.status, c.body, std::vector<std::string>{"sk-live-0123456789"}), c.want);
  }
  // A huge message is cut on a character boundary.
  std::string chinese;
  // Each character takes three bytes, so the message is 600000 bytes long. A cut at a byte
  // position that isn't a character boundary would leave a broken sequence at the end, which the
  // ValidUTF8 check below would catch.
  for (int i = 0; i < 200000; ++i) chinese += "错";
  const std::string text = ChatStatusErrorText(429, base::DumpJson(Json{{"error", {{"message", chinese}}}}));
  EXPECT_THAT(text, StartsWith("API returned unexpected status code: 429: 错错"));
  // The 64 extra bytes leave room for what is put before the message: "API returned unexpected
  // status code: 429: " takes 42 of them.
  EXPECT_LE(text.size(), kChatMaxErrorMessageBytes + 64);
  EXPECT_TRUE(base::ValidUTF8(text));
}

// The answer has two layers. The outer one says whether the body could be read, the inner one
// whether it asks a V4 model to think.
TEST(OpenAIHelpers, DeepSeekThinkingInspection) {
  struct Case {
    std::string method;
    std::string body;
    bool want;
  };
  // All conditions must hold together: the method is POST, the model is a V4 one after trimming
  // and ignoring case, and "thinking" is either true or an object whose type is "enabled". The
  // bare string "enabled" doesn't count. An empty body is a plain no rather than an error.
  const std::vector<Case> cases = {
      {"POST", R"({"model":" DeepSeek-V4-Pro ","thinking":{"type":" Enabled "}})", true},
      {"POST", R"({"model":"deepseek-v4-flash","thinking":true})", true},
      {"POST", R"({"model":"deepseek-v4-flash","thinking":{"type":"disabled"}})", false},
      {"POST", R"({"model":"deepseek-v4-flash","thinking":"enabled"})", false},
      {"POST", R"({"model":"deepseek-chat","thinking":true})", false},
      {"GET", R"({"model":"deepseek-v4-pro","thinking":true})", false},
      {"POST", "", false},
  };
  for (const Case& c : cases) {
    auto got = inspectDeepSeekV4ThinkingRequest(c.method, c.body);
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(*got, c.want) << c.body;
  }
  // Text that isn't JSON and JSON that isn't an object are errors, to be kept apart from the false
  // answers above.
  EXPECT_FALSE(inspectDeepSeekV4ThinkingRequest("POST", "{not json"));
  EXPECT_FALSE(inspectDeepSeekV4ThinkingRequest("POST", "[1]"));
}

// ---- streamed answers, without a network ----

struct Collected {
  // Each callback call is kept as its own entry, so tests can compare where the pieces begin and
  // end and not just the joined text.
  std::vector<std::string> content;
  std::vector<std::string> reasoning;
};

// Both callbacks hold a reference to the argument, so it has to outlive the options and the reader
// using them. The views are copied into strings because the text behind them need not last beyond
// the call.
ChatOptions Collecting(Collected& out) {
  ChatOptions o;
  o.on_content = [&out](std::string_view c) { out.content.emplace_back(c); };
  o.on_reasoning = [&out](std::string_view r) { out.reasoning.emplace_back(r); };
  return o;
}

// For comparisons where the text counts and the borders between pieces don't.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s;
  return out;
}

// A stream with reasoning, Chinese content, and two tool calls whose arguments arrive in
// fragments that split a string, an escape and a multi-byte character.
testing::OpenAIReply RichReply() {
  // The two calls are interleaved, so fragments have to be matched by index and not by arrival.
  // Call 0 is put together from three pieces into {"path":"目录/文件.txt","n":2}. Call 1 starts with
  // empty arguments and gets all of them in a later fragment.
  return testing::OpenAIReply()
      .Reasoning("先想")
      .Reasoning("一想。")
      .Content("你好，")
      .Content("世界！")
      .ToolCall(0, "call_a", "read_file", R"({"pa)")
      .ToolCall(1, "call_b", "search", "")
      .ToolArguments(0, R"(th":"目录/文)")
      .ToolArguments(1, R"({"q":"a \"quoted\" \u4e2d"})")
      .ToolArguments(0, R"(件.txt","n":2})")
      .Usage(21, 13);
}

// Feeds the body in one go to get a reference, checks that reference against literal values, then
// repeats the reading with the body cut in two at every byte position. Network reads can end
// anywhere, so the result must not depend on where.
TEST(OpenAIStreamReader, SameAnswerWhateverTheSplit) {
  const std::string body = RichReply().StreamBody("m", true);
  Collected whole_c;
  ChatOptions whole_o = Collecting(whole_c);
  ChatStreamReader whole(whole_o);
  ASSERT_TRUE(whole.Feed(body));
  ASSERT_TRUE(whole.Finish());
  const ChatResult want = whole.Result();
  ASSERT_EQ(want.choices.size(), 1u);
  const ChatChoice& w = want.choices[0];
  EXPECT_EQ(w.content, "你好，世界！");
  EXPECT_EQ(w.generation_info["ReasoningContent"], "先想一想。");
  EXPECT_EQ(w.generation_info["PromptTokens"], 21);
  // The fixture sets just the two counts, 21 and 13; the total is their sum.
  EXPECT_EQ(w.generation_info["TotalTokens"], 34);
  ASSERT_EQ(w.tool_calls.size(), 2u);
  EXPECT_EQ(w.tool_calls[0], (ChatToolCall{"call_a", "function", true, "read_file", R"({"path":"目录/文件.txt","n":2})"}));
  EXPECT_EQ(w.tool_calls[1], (ChatToolCall{"call_b", "function", true, "search", R"({"q":"a \"quoted\" \u4e2d"})"}));
  EXPECT_EQ(paramsFromJSON(w.tool_calls[1].arguments), J(R"({"q":"a \"quoted\" 中"})"));
  EXPECT_EQ(w.finish_reason, "tool_calls");

  // The first and the last position are included, so one of the two feeds is empty at either end.
  // That must be harmless too.
  for (size_t at = 0; at <= body.size(); ++at) {
    Collected c;
    ChatOptions o = Collecting(c);
    ChatStreamReader r(o);
    ASSERT_TRUE(r.Feed(std::string_view(body).substr(0, at)));
    ASSERT_TRUE(r.Feed(std::string_view(body).substr(at)));
    ASSERT_TRUE(r.Finish());
    const ChatResult got = r.Result();
    ASSERT_EQ(got.choices.size(), 1u) << at;
    EXPECT_EQ(got.choices[0].content, w.content) << at;
    EXPECT_EQ(got.choices[0].tool_calls, w.tool_calls) << at;
    EXPECT_EQ(got.choices[0].generation_info, w.generation_info) << at;
    // The callbacks must deliver the very same pieces as well, not just the same joined text: a
    // cut inside an event may neither split nor repeat a piece.
    EXPECT_EQ(c.content, whole_c.content) << at;
    EXPECT_EQ(c.reasoning, whole_c.reasoning) << at;
  }
}

TEST(OpenAIStreamReader, ToolCallFragmentsReachTheContentCallbackAsJSON) {
  Collected c;
  ChatOptions o = Collecting(c);
  ChatStreamReader r(o);
  ASSERT_TRUE(r.Feed(RichReply().StreamBody("m", false)));
  ASSERT_TRUE(r.Finish());
  std::vector<std::string> pieces;
  // Empty pieces are left out of the count, since they carry neither text nor a call.
  for (const auto& s : c.content) {
    if (!s.empty()) pieces.push_back(s);
  }
  // Two content pieces, then one JSON text per tool-call fragment.
  ASSERT_EQ(pieces.size(), 7u);
  EXPECT_EQ(pieces[0], "你好，");
  EXPECT_EQ(pieces[1], "世界！");
  // The check that callers use on a piece must recognize what the reader itself produces, so the
  // two formats have to change together.
  for (size_t i = 2; i < pieces.size(); ++i) EXPECT_TRUE(openAIStreamingChunkLooksLikeToolCall(pieces[i], true)) << pieces[i];
  // The third fragment overall, the first to continue call 0. Its ID and name are empty because
  // the server sent them with the opening fragment; index 0 is what ties it to its call.
  EXPECT_EQ(J(pieces[4]), J(R"([{"index":0,"id":"","type":"function","function":{"name":"","arguments":"th\":\"目录/文"}}])"));
  EXPECT_EQ(Join(c.reasoning), "先想一想。");
}

// At most one of the two error fields is set in a row. When both are null, the stream must count
// as complete and give exactly the text "a".
TEST(OpenAIStreamReader, BadAndCutStreams) {
  struct Case {
    const char* name;
    std::string body;
    const char* feed_error;    // substring of the error from Feed, or null
    const char* finish_error;  // substring of the error from Finish, or null
  };
  // One valid chunk put before or into each case, so failures are tested on a stream that has
  // already delivered content.
  const std::string one = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n\n";
  // Either a finish reason or [DONE] marks an answer as whole; with neither, Finish reports a cut
  // stream. Two rows end without a line break, so the text left over must still count as a line by
  // the time Finish returns. After [DONE] even broken JSON does no harm.
  const std::vector<Case> cases = {
      {"malformed chunk", one + "data: {\"choices\": [\n\n", "invalid stream chunk", nullptr},
      {"chunk that is not an object", one + "data: [1,2]\n\n", "not a JSON object", nullptr},
      {"error object mid-stream", one + "data: {\"error\":{\"message\":\"overloaded\"}}\n\n", "stream error: overloaded",
       nullptr},
      {"ends without [DONE] or finish", one, nullptr, "stream ended before [DONE]"},
      {"finish reason without [DONE] is whole",
       one + "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}", nullptr, nullptr},
      {"[DONE] without a final line end", one + "data: [DONE]", nullptr, nullptr},
      {"CRLF lines, comments and other fields", ": ping\r\nevent: x\r\n" + one + "data: [DONE]\r\n", nullptr, nullptr},
      {"lines after [DONE] are ignored", one + "data: [DONE]\n\ndata: {broken\n\n", nullptr, nullptr},
      {"other choices are ignored", one + "data: {\"choices\":[{\"index\":1,\"delta\":{\"content\":\"b\"}}]}\n\n" +
                                        "data: [DONE]\n\n",
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatOptions o;
    ChatStreamReader r(o);
    Status fed = r.Feed(c.body);
    if (c.feed_error) {
      ASSERT_FALSE(fed);
      EXPECT_THAT(fed.error().text(), ::testing::HasSubstr(c.feed_error));
      // A failed stream is not read further: neither Finish nor Result is called on this reader.
      continue;
    }
    ASSERT_TRUE(fed) << fed.error().text();
    Status done = r.Finish();
    if (c.finish_error) {
      ASSERT_FALSE(done);
      EXPECT_THAT(done.error().text(), ::testing::HasSubstr(c.finish_error));
      continue;
    }
    ASSERT_TRUE(done) << done.error().text();
    // The row with a second choice relies on this: choice 1 with the text "b" must neither add a
    // choice nor mix into the first.
    ASSERT_EQ(r.Result().choices.size(), 1u);
    EXPECT_EQ(r.Result().choices[0].content, "a");
  }
}

// An error chunk keeps the code, type and status its error carries, as a refusal by HTTP
// status does: a relay's per-minute limit is worded like a conversation too long, and is
// known as a rate limit by them alone.
TEST(OpenAIStreamReader, AnErrorChunkKeepsItsCodeTypeAndStatus) {
  struct Case {
    const char* error;  // the chunk's "error" member
    const char* want;
    bool rate_limit;
  };
  // The expected texts follow one pattern: message, type, then the code. A code or status of 429
  // is written as "status code: 429" whether it came as a number or as text, and just once when
  // both say so; 1008 is outside the HTTP range and is left out. The last row uses the R"j( form
  // because its text contains a closing parenthesis followed by a quote, which would end a plain
  // raw string early.
  const Case cases[] = {
      {R"({"message":"This request would exceed the rate limit for your organization of 40,000 input tokens per minute.","type":"tokens","code":"rate_limit_exceeded"})",
       "stream error: This request would exceed the rate limit for your organization of 40,000 input tokens per "
       "minute. (tokens) (rate_limit_exceeded)",
       true},
      {R"({"message":"Number of request tokens has exceeded your per-minute rate limit","code":429})",
       "stream error: Number of request tokens has exceeded your per-minute rate limit (status code: 429)", true},
      {R"({"message":"Too many tokens","status":"429","code":"429"})", "stream error: Too many tokens (status code: 429)",
       true},
      {R"({"message":"upstream failed","code":502,"metadata":{"raw":"x"}})",
       "stream error: upstream failed (status code: 502)", false},
      {R"({"message":"This model's maximum context length is 8192 tokens","type":"invalid_request_error","code":"context_length_exceeded"})",
       "stream error: This model's maximum context length is 8192 tokens (invalid_request_error) (context_length_exceeded)",
       false},
      // No words: the message alone, as before. Texts that are no identifier, and numbers
      // that are no status, are not quoted.
      {R"({"message":"overloaded"})", "stream error: overloaded", false},
      {R"j({"message":"m","code":"not a code (429)","type":null,"status":1008})j", "stream error: m", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ChatOptions o;
    ChatStreamReader r(o);
    // A comment line goes first, so the error has to be found even when it isn't the first thing
    // in the stream.
    Status fed = r.Feed(std::string(": OPENROUTER PROCESSING\n\ndata: {\"error\":") + c.error + "}\n\n");
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().text(), c.want);
    // The classification works on the finished error, so the words added to its text or the data
    // kept with it must be enough to tell a rate limit from an overlong conversation.
    EXPECT_EQ(IsRateLimitRefusal(fed.error()), c.rate_limit);
  }
}

// A refusal inside a stream that is not under an "error" object: the chunk is the error object
// itself, or a bare error text stands beside the server's message. Its own words are shown.
TEST(OpenAIStreamReader, AnErrorOutsideAnErrorObjectShowsTheServersWords) {
  struct Case {
    const char* chunk;
    const char* want;
    bool rate_limit;
  };
  // A bare error text and the message beside it are joined by a colon. In the server's own
  // envelope a status_code other than 0 means refusal, even next to an empty list of choices, and
  // is quoted as a plain code: 1002 is no HTTP status.
  const Case cases[] = {
      {R"({"message":"Tokens per minute limit exceeded - too many tokens processed.","type":"too_many_tokens_error","param":"quota","code":"token_quota_exceeded"})",
       "stream error: Tokens per minute limit exceeded - too many tokens processed. (too_many_tokens_error) "
       "(token_quota_exceeded)",
       true},
      {R"({"object":"error","message":"This model's maximum context length is 4096 tokens.","type":"BadRequestError","param":null,"code":400})",
       "stream error: This model's maximum context length is 4096 tokens. (BadRequestError) (status code: 400)", false},
      {R"({"error":"Too Many Requests","message":"You have exceeded your usage limits for this account"})",
       "stream error: Too Many Requests: You have exceeded your usage limits for this account", true},
      {R"({"message":"Incorrect API key provided: sk-live-0123456789"})",
       "stream error: Incorrect API key provided: xxxxx", false},
      // A refusal in the server's own envelope, inside a 200 stream.
      {R"j({"id":"c","choices":[],"base_resp":{"status_code":1002,"status_msg":"rate limit exceeded(RPM)"}})j",
       "stream error: rate limit exceeded(RPM) (1002)", true},
      {R"({"id":"c","base_resp":{"status_code":1008,"status_msg":"insufficient balance"}})",
       "stream error: insufficient balance (1008)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    ChatOptions o;
    // The second argument lists texts to be masked in errors, just as with ChatStatusErrorText.
    ChatStreamReader r(o, std::vector<std::string>{"sk-live-0123456789"});
    Status fed = r.Feed(std::string(": keep-alive\n\ndata: ") + c.chunk + "\n\n");
    // The test accepts the error from either step. It can't be mistaken for a cut stream, although
    // no [DONE] follows, because the full text is compared below.
    if (fed) fed = r.Finish();
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().text(), c.want);
    EXPECT_EQ(IsRateLimitRefusal(fed.error()), c.rate_limit);
  }
  // Chunks of an answer, with no message of their own, are no error.
  ChatOptions o;
  // The counterpart to the rows above: a usage chunk without choices, a chunk with no choices
  // member and an envelope with status_code 0 all belong to a normal answer and must not stop it.
  ChatStreamReader r(o);
  ASSERT_TRUE(r.Feed("data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n\n"
                     "data: {\"id\":\"c\",\"choices\":[],\"usage\":{\"prompt_tokens\":3}}\n\n"
                     "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\"}\n\n"
                     "data: {\"id\":\"c\",\"choices\":[],\"base_resp\":{\"status_code\":0,\"status_msg\":\"\"}}\n\n"
                     "data: [DONE]\n\n"));
  ASSERT_TRUE(r.Finish());
  EXPECT_EQ(r.Result().choices.at(0).content, "a");
}

// The second fragment has neither index nor ID and continues the latest call, so {"a" and :1} join
// to {"a":1}. The new ID "y" in the third starts another call. The choices have no index either
// and are read as the first choice.
TEST(OpenAIStreamReader, FragmentsWithoutIndexJoinByID) {
  ChatOptions o;
  ChatStreamReader r(o);
  const std::string body =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"x","type":"function","function":{"name":"f","arguments":"{\"a\""}}]}}]})"
      "\n"
      R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":":1}"}}]}}]})"
      "\n"
      R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"y","type":"function","function":{"name":"g","arguments":"{}"}}]}}]})"
      "\n"
      "data: [DONE]\n";
  ASSERT_TRUE(r.Feed(body));
  ASSERT_TRUE(r.Finish());
  const auto calls = r.Result().choices.at(0).tool_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, R"({"a":1})");
  EXPECT_EQ(calls[1].name, "g");
}

// Indexes from 0 to 1000 are accepted. The bound has to hold for an index the reader works out
// itself as well as for one the server sends.
TEST(OpenAIStreamReader, ToolCallIndexOutsideTheRangeFailsTheStream) {
  // Doubled braces are how fmt writes a literal brace; the single pair in the middle takes the
  // fragment.
  auto chunk = [](std::string_view fragment) {
    return fmt::format(R"(data: {{"choices":[{{"index":0,"delta":{{"tool_calls":[{}]}}}}]}})", fragment) + "\n";
  };
  // The tail of a fragment without its opening brace, so that each row can put its own index in
  // front.
  const std::string named = R"("id":"x","function":{"name":"f","arguments":"{}"})";
  struct Case {
    std::string body;
    bool ok;
  };
  // In the last row the first call is within bounds, but the fragment after it has a new ID and no
  // index. It would become call 1001, so the stream fails there.
  const Case cases[] = {
      {chunk(R"({"index":1000,)" + named + "}"), true},
      {chunk(R"({"index":1001,)" + named + "}"), false},
      {chunk(R"({"index":-1,)" + named + "}"), false},
      // A huge index, then a fragment without one that would start the call after it.
      {chunk(R"({"index":9223372036854775807,)" + named + "}") +
           chunk(R"({"id":"y","function":{"name":"g","arguments":"{}"}})"),
       false},
      {chunk(R"({"index":1000,)" + named + "}") + chunk(R"({"id":"y","function":{"name":"g","arguments":"{}"}})"),
       false},
  };
  for (const Case& c : cases) {
    ChatOptions o;
    ChatStreamReader r(o);
    // Ending with [DONE] makes the stream otherwise complete, leaving the index as the one
    // possible cause of a failure.
    Status fed = r.Feed(c.body + "data: [DONE]\n");
    if (c.ok) {
      EXPECT_TRUE(fed) << c.body;
      continue;
    }
    ASSERT_FALSE(fed) << c.body;
    // The kind is checked besides the text, since callers can branch on it without comparing
    // words.
    EXPECT_TRUE(is(fed.error(), ErrorKind::kInvalid));
    EXPECT_THAT(fed.error().text(), ::testing::StartsWith("invalid stream chunk: tool call index "));
  }
}

// The same reply builder as for streams, but sent as one body. The result must have the same form:
// whole argument text, the reasoning under "ReasoningContent", and a total of 3 + 4 = 7.
TEST(OpenAIBlockingAnswer, Decodes) {
  auto r = ParseChatResponse(testing::OpenAIReply()
                                 .Reasoning("想")
                                 .Content("答")
                                 .ToolCall(0, "c1", "f", R"({"a")")
                                 .ToolArguments(0, ":1}")
                                 .Usage(3, 4)
                                 .BlockingBody("m"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->choices.size(), 1u);
  EXPECT_EQ(r->choices[0].content, "答");
  EXPECT_EQ(r->choices[0].tool_calls, (std::vector<ChatToolCall>{{"c1", "function", true, "f", R"({"a":1})"}}));
  EXPECT_EQ(r->choices[0].generation_info, J(R"({"ReasoningContent":"想","PromptTokens":3,"CompletionTokens":4,
                                                  "TotalTokens":7})"));
  // No choices is still a readable body, so parsing succeeds; toModelResponse is where such a
  // result becomes an error. A body that isn't JSON fails right here.
  EXPECT_THAT(ParseChatResponse(R"({"choices":[]})")->choices, IsEmpty());
  EXPECT_FALSE(ParseChatResponse("<html>"));
  // Some answers carry the arguments as an object instead of text. They are written back to JSON
  // text, so later steps such as paramsFromJSON see a single form. The null content likewise
  // becomes an empty string.
  auto args_object = ParseChatResponse(
      R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c","function":{"name":"f","arguments":{"x":1}}}]}}]})");
  ASSERT_TRUE(args_object);
  EXPECT_EQ(args_object->choices[0].tool_calls[0].arguments, R"({"x":1})");
  EXPECT_EQ(args_object->choices[0].content, "");
}

}  // namespace
}  // namespace kelvanto::models
