/*
 * Checks the JSON forms of the message records, the plain-text rendering of parts and the
 * conversion of JSON values to text. Small builders assemble parts, tables pair an input with its
 * expected text, and the table loops label a failure with the case name or its input. Comparing
 * whole strings pins key order, spacing and number spelling, so a change to any of these in the
 * encoders or renderers shows up here. The tests share no mutable state and do not depend on their
 * order.
 */
#include "models/message.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvanto::models {
namespace {

using base::DumpJson;

// A text that does not parse records a failure naming it but does not stop the test: the caller
// goes on with a null value, so later failures in the same test may only be a consequence.
Json Parse(std::string_view text) {
  auto j = base::ParseJson(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(Json());
}

MessagePart TextPart(std::string text) {
  MessagePart p;
  p.Type = "text";
  p.Text = std::move(text);
  return p;
}

MessagePart TypedPart(std::string type) {
  MessagePart p;
  p.Type = std::move(type);
  return p;
}

// The data and media type are fixed because they matter to the JSON round trip alone; the
// plain-text rendering of a file part reads just its name.
MessagePart FilePart(std::string name) {
  MessagePart p = TypedPart("file_base64");
  p.Name = std::move(name);
  p.Base64 = "JVBERi0=";
  p.MediaType = "application/pdf";
  return p;
}

// An empty payload string leaves Payload at its default, which stands for a missing payload.
// Passing "{}" is a different case: an object that is there but has no members.
MessagePart Card(std::string action, std::string_view payload) {
  MessagePart p = TypedPart("schedule_card");
  p.Action = std::move(action);
  if (!payload.empty()) p.Payload = Parse(payload);
  return p;
}

// The items text may hold something other than a list, which lets a test feed a group whose Items
// is an object. An empty string leaves Items at its default.
MessagePart Group(std::string action, std::string_view items) {
  MessagePart p = TypedPart("schedule_card_group");
  p.Action = std::move(action);
  if (!items.empty()) p.Items = Parse(items);
  return p;
}

// ---- JSON forms ----

TEST(MessageJsonTest, ZeroValuesKeepOnlyTheAlwaysPresentKeys) {
  struct Case {
    const char* name;
    Json value;
    const char* want;
  };
  // Converting a default-constructed record shows which keys are written even at their zero value.
  // A tool call without arguments still writes params as null, while a model call leaves out its
  // three token counts.
  const Case cases[] = {
      {"message", Json(Message{}), R"({"role":"","content":""})"},
      {"part", Json(MessagePart{}), R"({"type":""})"},
      {"tool call without arguments", Json(ToolCall{}), R"({"id":"","name":"","params":null})"},
      {"model call", Json(ModelCall{}), R"({"provider":"","model":"","ref":"","fallback":false,"success":false})"},
      {"response", Json(Response{}),
       R"({"content":"","tokensUsed":0,"inputTokens":0,"outputTokens":0,"model":"","provider":""})"},
      {"request", Json(Request{}), R"({"systemPrompt":"","messages":[]})"},
      {"model config", Json(ModelConfig{}), R"({"primary":"","fallbacks":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(DumpJson(c.value), c.want) << c.name;
}

TEST(MessageJsonTest, FilledRecordsWriteEveryKeyInTableOrder) {
  MessagePart part;
  // Each field gets its own value, so a swapped, dropped or misplaced key changes the compared
  // text.
  part.Type = "image_base64";
  part.Text = "t";
  part.URL = "u";
  part.Base64 = "b";
  part.MediaType = "image/png";
  part.Name = "图.png";
  part.SourcePath = "/tmp/图.png";
  part.Action = "view";
  part.Payload = Json::object();  // an empty object is a value, not "absent"
  part.Meta = Parse(R"({"readOnly":true})");
  part.Items = Json::array();
  EXPECT_EQ(DumpJson(Json(part)),
            R"({"type":"image_base64","text":"t","url":"u","base64":"b","mediaType":"image/png","name":"图.png",)"
            R"("sourcePath":"/tmp/图.png","action":"view","payload":{},"meta":{"readOnly":true},"items":[]})");

  Message m;
  m.Role = "assistant";
  m.Content = "好的";
  m.ReasoningContent = "想一想";
  m.Parts = {TextPart("好的")};
  m.ToolCalls = {ToolCall{"c1", "read_file", Parse(R"({"path":"a.txt"})")}};
  m.ToolCallID = "c0";
  EXPECT_EQ(DumpJson(Json(m)),
            R"({"role":"assistant","content":"好的","reasoningContent":"想一想","parts":[{"type":"text","text":"好的"}],)"
            R"("toolCalls":[{"id":"c1","name":"read_file","params":{"path":"a.txt"}}],"toolCallId":"c0"})");

  Response r;
  r.Content = "x";
  r.ReasoningContent = "r";
  r.ToolCalls = {ToolCall{"c1", "t", Json::object()}};
  r.TokensUsed = 30;
  r.InputTokens = 10;
  r.OutputTokens = 20;
  r.Model = "openai/gpt";
  r.Provider = "https://api.example.com/v1";
  // The initializer is positional, so 10, 20 and 30 land in the input, output and total token
  // counts, as the expected text shows. A member inserted in the middle of the struct would shift
  // the values after it.
  r.ModelCalls = {ModelCall{"openai", "gpt", "openai/gpt", true, true, 10, 20, 30}};
  EXPECT_EQ(DumpJson(Json(r)),
            R"({"content":"x","reasoningContent":"r","toolCalls":[{"id":"c1","name":"t","params":{}}],)"
            R"("tokensUsed":30,"inputTokens":10,"outputTokens":20,"model":"openai/gpt",)"
            R"("provider":"https://api.example.com/v1","modelCalls":[{"provider":"openai","model":"gpt",)"
            R"("ref":"openai/gpt","fallback":true,"success":true,"inputTokens":10,"outputTokens":20,"tokensUsed":30}]})");

  Request req;
  req.SystemPrompt = "sys";
  // Message values are also built by position, here and in the tests below: role, content,
  // reasoning content, parts, tool calls, tool call id. Swapping two string members would still
  // compile but change what these tests check.
  req.Messages = {Message{"user", "hi", "", {}, {}, ""}};
  req.Tools = {Parse(R"({"type":"function","function":{"name":"f"}})")};
  req.Model = "deepseek/chat";
  req.Stream = true;
  req.Temperature = 0.5;
  req.MaxTokens = 4096;
  EXPECT_EQ(DumpJson(Json(req)),
            R"({"systemPrompt":"sys","messages":[{"role":"user","content":"hi"}],)"
            R"("tools":[{"type":"function","function":{"name":"f"}}],"model":"deepseek/chat","stream":true,)"
            R"("temperature":0.5,"maxTokens":4096})");

  // A whole-number temperature stays an integer in the text, as the other layers write numbers.
  req.Temperature = 1;
  // The comma belongs to the searched text: without it, 1.0 or 10 would match as well.
  EXPECT_NE(DumpJson(Json(req)).find(R"("temperature":1,)"), std::string::npos);

  EXPECT_EQ(DumpJson(Json(ModelConfig{"a/b", {"c", "d/e"}})), R"({"primary":"a/b","fallbacks":["c","d/e"]})");
}

// Each record is encoded, parsed, decoded and encoded again, and the two texts must agree. That
// comparison cannot notice a field the encoder itself leaves out, so some fields are also compared
// directly with the source record.
TEST(MessageJsonTest, RoundTripKeepsEveryField) {
  Message m;
  m.Role = "user";
  m.Content = "  明天下午三点开会  ";
  // The parts cover outer blanks in a text and a file name, integer and fractional numbers in a
  // card, and a group list mixing an object, a text and a null. None of these may be trimmed,
  // converted or dropped on the way.
  m.Parts = {TextPart("  明天下午三点开会  "),
             Card("create", R"({"title":"开会","date":"2026-01-02","priority":2,"version":1.5})"),
             Group("", R"([{"payload":{"title":"甲"}},"x",null])"), FilePart(" 报告.pdf ")};
  m.Parts[1].Meta = Parse(R"({"source":"tool","style":{"compact":true}})");
  m.ToolCalls = {ToolCall{"id-1", "schedule", Parse(R"({"n":1,"nested":{"a":[1,"二"]}})")},
                 ToolCall{"id-2", "noargs", Json()}};
  m.ToolCallID = "tc";

  std::string text = DumpJson(Json(m));
  Message back;
  ASSERT_TRUE(DecodeJson(Parse(text), back, ""));
  EXPECT_EQ(DumpJson(Json(back)), text);
  EXPECT_EQ(back.Content, m.Content);
  ASSERT_EQ(back.Parts.size(), 4u);
  EXPECT_EQ(back.Parts[1].Payload, m.Parts[1].Payload);
  EXPECT_TRUE(back.ToolCalls[1].Params.is_null());

  Response r;
  r.Content = "答";
  r.TokensUsed = 7;
  // The first entry has zero token counts, whose keys are not written, so decoding has to leave
  // the defaults in place. The second has all three counts filled and takes the other path.
  r.ModelCalls = {ModelCall{"p", "", "p", false, false, 0, 0, 0}, ModelCall{"q", "m", "q/m", true, true, 3, 4, 7}};
  std::string rtext = DumpJson(Json(r));
  Response rback;
  ASSERT_TRUE(DecodeJson(Parse(rtext), rback, ""));
  EXPECT_EQ(DumpJson(Json(rback)), rtext);

  Request req;
  req.SystemPrompt = "s";
  req.Messages = {m};
  req.Tools = {Parse(R"({"type":"function"})")};
  req.Temperature = 0.25;
  req.MaxTokens = 9;
  std::string qtext = DumpJson(Json(req));
  Request qback;
  ASSERT_TRUE(DecodeJson(Parse(qtext), qback, ""));
  EXPECT_EQ(DumpJson(Json(qback)), qtext);

  ModelConfig mc{"a", {"b"}};
  ModelConfig mcback;
  ASSERT_TRUE(DecodeJson(Json(mc), mcback, ""));
  EXPECT_EQ(mcback.Primary, "a");
  EXPECT_EQ(mcback.Fallbacks, std::vector<std::string>{"b"});
}

TEST(MessageJsonTest, DecodeReadsStoredHistoryLeniently) {
  // Unknown keys, other letter case, nulls and missing keys as stored by older writers.
  Message m;
  ASSERT_TRUE(DecodeJson(Parse(R"({"Role":"assistant","CONTENT":"hi","extra":{"x":1},"parts":null,)"
                               R"("toolCalls":[{"id":"1","name":"n","params":null,"unknown":true}],)"
                               R"("toolCallId":null})"),
                         m, ""));
  EXPECT_EQ(m.Role, "assistant");
  EXPECT_EQ(m.Content, "hi");
  EXPECT_TRUE(m.Parts.empty());
  ASSERT_EQ(m.ToolCalls.size(), 1u);
  EXPECT_TRUE(m.ToolCalls[0].Params.is_null());
  EXPECT_EQ(m.ToolCallID, "");

  Message empty;
  ASSERT_TRUE(DecodeJson(Parse(R"({"role":"user"})"), empty, ""));
  EXPECT_EQ(empty.Content, "");

  // The capital letter in "Payload" does not keep the field from being filled, and a null meta is
  // accepted and stays null.
  MessagePart p;
  ASSERT_TRUE(DecodeJson(Parse(R"({"type":"schedule_card","Payload":{"title":"t"},"meta":null})"), p, ""));
  EXPECT_EQ(p.Payload, Parse(R"({"title":"t"})"));
  EXPECT_TRUE(p.Meta.is_null());
}

TEST(MessageJsonTest, DecodeRefusesWrongTypesWithTheFieldPath) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The path starts with the caller's prefix and names fields without list positions: a bad params
  // in the first tool call reads msg.toolCalls.params. When the top-level value itself has the
  // wrong type, the prefix alone is the path.
  const Case cases[] = {
      {R"({"content":5})", "cannot unmarshal number into field msg.content of type string"},
      {R"({"parts":{"type":"text"}})", "cannot unmarshal object into field msg.parts of type array"},
      {R"({"toolCalls":[{"params":"x"}]})", "cannot unmarshal string into field msg.toolCalls.params of type object"},
      {R"("text")", "cannot unmarshal string into field msg of type object"},
  };
  for (const Case& c : cases) {
    // A new record for each case keeps anything a refused decode has already filled from reaching
    // the next one.
    Message m;
    Status s = DecodeJson(Parse(c.json), m, "msg");
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().text(), c.want) << c.json;
  }
  // With an empty prefix the field name stands alone, with no leading dot.
  Request r;
  Status s = DecodeJson(Parse(R"({"tools":{}})"), r, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "cannot unmarshal object into field tools of type array");
  Response resp;
  // Token counts are whole numbers, so 1.5 is refused and not cut down to 1.
  EXPECT_FALSE(DecodeJson(Parse(R"({"tokensUsed":1.5})"), resp, ""));
}

// ---- normalisation and plain text ----

TEST(NormalizeMessageTest, MakesPartsAndContentConsistent) {
  // Content without parts gains one text part that holds the same text, blanks included.
  Message plain{"user", "  你好 ", "", {}, {}, ""};
  Message n = NormalizeMessage(plain);
  EXPECT_EQ(n.Content, "  你好 ");
  ASSERT_EQ(n.Parts.size(), 1u);
  EXPECT_EQ(n.Parts[0].Type, "text");
  EXPECT_EQ(n.Parts[0].Text, "  你好 ");  // untrimmed

  // Content of blanks alone counts as missing, so it is replaced by the text rendered from the
  // parts.
  Message image{"user", " \n", "", {TypedPart("image_base64")}, {}, ""};
  n = NormalizeMessage(image);
  EXPECT_EQ(n.Content, "[图片]");
  EXPECT_EQ(n.Parts.size(), 1u);

  // With blank content and no parts there is nothing to derive either side from, so both stay as
  // they are.
  Message blank{"user", " \t ", "", {}, {}, ""};
  n = NormalizeMessage(blank);
  EXPECT_EQ(n.Content, " \t ");
  EXPECT_TRUE(n.Parts.empty());

  // Content that is already there wins over the parts; other fields are carried over.
  Message both{"assistant", "text", "why", {TypedPart("image_url")}, {ToolCall{"1", "t", Json()}}, "x"};
  n = NormalizeMessage(both);
  EXPECT_EQ(n.Content, "text");
  EXPECT_EQ(n.ReasoningContent, "why");
  EXPECT_EQ(n.ToolCalls.size(), 1u);
  EXPECT_EQ(n.ToolCallID, "x");

  // The list form keeps the count and the order, so a result can be matched to its input by index.
  std::vector<Message> list = NormalizeMessages({plain, image});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Parts.size(), 1u);
  EXPECT_EQ(list[1].Content, "[图片]");
  EXPECT_TRUE(NormalizeMessages({}).empty());
}

TEST(PartsToPlainTextTest, RendersOneLinePerContributingPart) {
  struct Case {
    const char* name;
    std::vector<MessagePart> parts;
    std::string want;
  };
  // Its text is filled in to show that the type decides: a part of an unrecognised type adds no
  // line, whatever it carries.
  MessagePart unknown = TypedPart("audio");
  unknown.Text = "ignored";
  // Lines are joined first and trimmed once at the end. "  a  " and " b " join to "  a  \n b ",
  // and the trim takes only the outer blanks, leaving "a  \n b". The group case loses its two
  // trailing spaces, left by the empty date and time, in the same trim; the group test below calls
  // the inner function and still sees them.
  const Case cases[] = {
      {"empty", {}, ""},
      {"text, file with blanks, blank text",
       {TextPart("第一行"), FilePart("  报告.pdf \t"), TextPart("   ")},
       "第一行\n[附件:报告.pdf]"},
      {"images whatever their data", {TypedPart("image_url"), TypedPart("image_base64")}, "[图片]\n[图片]"},
      {"unnamed file", {FilePart(" ")}, "[附件:未命名附件]"},
      {"inner text untrimmed, outer trimmed", {TextPart("  a  "), TextPart(" b ")}, "a  \n b"},
      {"unknown types ignored", {unknown, TextPart("x")}, "x"},
      {"card", {Card("", R"({"title":"开会"})")}, "[日程卡片]\n操作: view\n标题: 开会"},
      {"group trailing blanks dropped by the final trim", {Group("view", R"([{"payload":{}}])")},
       "[日程卡片组]\n操作: view\n1. (未命名)"},
  };
  for (const Case& c : cases) EXPECT_EQ(PartsToPlainText(c.parts), c.want) << c.name;
}

TEST(SchedulePartPromptTextTest, CardText) {
  struct Case {
    const char* name;
    MessagePart part;
    std::string want;
  };
  // Lines follow the fixed field order and not the payload's: the case whose payload begins with
  // updated_at still prints the ID first. A missing payload, one that is not an object and one
  // with only blank or unknown fields all end up as the same two lines.
  const Case cases[] = {
      {"blank action, title, date and a numeric priority",
       Card("  ", R"({"title":"周会","date":"2026-03-04","priority":2})"),
       "[日程卡片]\n操作: view\n标题: 周会\n日期: 2026-03-04\n优先级: 2"},
      {"empty payload gives the short form", Card("delete", "{}"), "[日程卡片]\n操作: delete"},
      {"missing payload", Card(" update ", ""), "[日程卡片]\n操作: update"},
      {"payload that is not an object", Card("view", R"(["title"])"), "[日程卡片]\n操作: view"},
      {"every field in the fixed order, blanks skipped",
       Card("update", R"({"updated_at":"2026-01-01T10:00:00Z","version":3,"note":" 带伞 ","status":"done",)"
                      R"("priority":"high","time":"09:30","date":"2026-01-02","title":"晨跑","schedule_id":"s-1",)"
                      R"("extra":"x","location":"   "})"),
       "[日程卡片]\n操作: update\nID: s-1\n标题: 晨跑\n日期: 2026-01-02\n时间: 09:30\n优先级: high\n状态: done\n"
       "备注: 带伞\n版本: 3\n更新时间: 2026-01-01T10:00:00Z"},
      {"only unknown or blank fields", Card("view", R"({"title":"  ","other":1})"), "[日程卡片]\n操作: view"},
      {"non-text values in their default form",
       Card("view", R"({"title":true,"note":{"b":[1,2],"a":null},"version":1.5})"),
       "[日程卡片]\n操作: view\n标题: true\n备注: map[a:<nil> b:[1 2]]\n版本: 1.5"},
      {"other part types have no card text", TextPart("x"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SchedulePartPromptText(c.part), c.want) << c.name;
}

TEST(SchedulePartPromptTextTest, GroupText) {
  struct Case {
    const char* name;
    MessagePart part;
    std::string want;
  };
  // The number is the item's position in the list, so skipping the text in second place gives 1
  // and then 3. A missing date keeps its separator: title 甲 with time 8:00 prints as "2. 甲  8:00",
  // with two spaces.
  const Case cases[] = {
      {"numbers every item, non-objects keep their number",
       Group("", R"([{"payload":{"title":"开会","date":"2026-01-02","time":"15:00"}},"text",{"payload":{}}])"),
       "[日程卡片组]\n操作: view\n1. 开会 2026-01-02 15:00\n3. (未命名)  "},
      {"no items", Group("create", ""), "[日程卡片组]\n操作: create"},
      {"items that are not a list", Group("view", R"({"payload":{"title":"x"}})"), "[日程卡片组]\n操作: view"},
      {"payload that is not an object, missing date",
       Group("view", R"([{"payload":"x"},{"payload":{"title":" 甲 ","time":"8:00"}},{"title":"not in payload"}])"),
       "[日程卡片组]\n操作: view\n1. (未命名)  \n2. 甲  8:00\n3. (未命名)  "},
  };
  for (const Case& c : cases) EXPECT_EQ(SchedulePartPromptText(c.part), c.want) << c.name;
}

TEST(StripNonTextPartsTest, KeepsNonBlankTextPartsAndRewritesContent) {
  // The first message shows that the new content is rendered from the parts as they were before
  // removal: the image part goes, but its "[图片]" line stays. The second has no parts and keeps its
  // content. The third ends with no parts at all, yet its content still mentions the file and the
  // card.
  std::vector<Message> in = {
      Message{"user", "old content", "", {TypedPart("image_url"), TextPart("看这张图")}, {}, ""},
      Message{"user", "no parts stays", "", {}, {}, ""},
      Message{"user", "", "", {TextPart(" "), FilePart("a.pdf"), Card("view", "{}")}, {}, ""},
  };
  std::vector<Message> out = StripNonTextParts(in);
  ASSERT_EQ(out.size(), 3u);
  ASSERT_EQ(out[0].Parts.size(), 1u);
  EXPECT_EQ(out[0].Parts[0].Text, "看这张图");
  EXPECT_EQ(out[0].Content, "[图片]\n看这张图");
  EXPECT_EQ(out[1].Content, "no parts stays");
  EXPECT_TRUE(out[2].Parts.empty());
  EXPECT_EQ(out[2].Content, "[附件:a.pdf]\n[日程卡片]\n操作: view");
  // The input is left alone.
  EXPECT_EQ(in[0].Parts.size(), 2u);
  EXPECT_EQ(in[0].Content, "old content");
}

// ---- JSON values as lists and texts ----

TEST(ToAnySliceTest, OnlyListsGiveElements) {
  // A string that merely looks like a list, "[1,2]", is not parsed again and gives no elements.
  // Inside a real list, null is an element like the others and keeps its place.
  EXPECT_TRUE(toAnySlice(Json()).empty());
  EXPECT_TRUE(toAnySlice(Parse(R"({"a":1})")).empty());
  EXPECT_TRUE(toAnySlice(Parse(R"("[1,2]")")).empty());
  EXPECT_TRUE(toAnySlice(Parse("[]")).empty());
  std::vector<Json> items = toAnySlice(Parse(R"([{"a":1},2,"x",null])"));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], Parse(R"({"a":1})"));
  EXPECT_EQ(items[2], "x");
  EXPECT_TRUE(items[3].is_null());
}

TEST(StringFromAnyTest, DefaultTextForms) {
  struct Case {
    const char* json;  // nullptr: a missing value
    const char* want;
  };
  // The float cases sit on both sides of the switch to exponent form: 123456.7 has decimal
  // exponent 5 and stays plain, 1e6 has 6 and switches; 0.0001 has -4 and stays plain, 0.00001 has
  // -5 and switches. Integers never switch, so 18446744073709551615, the largest unsigned 64-bit
  // value, prints in full. Object keys sort by byte value, which puts "B" before "a".
  const Case cases[] = {
      {nullptr, ""},
      {R"("  原样 ")", "  原样 "},
      {"true", "true"},
      {"false", "false"},
      {"2", "2"},
      {"-7", "-7"},
      {"20250101123", "20250101123"},
      {"18446744073709551615", "18446744073709551615"},
      {"2.0", "2"},
      {"1.5", "1.5"},
      {"-0.25", "-0.25"},
      {"0.1", "0.1"},
      {"123456.7", "123456.7"},
      {"1e6", "1e+06"},
      {"1234567.5", "1.2345675e+06"},
      {"1e21", "1e+21"},
      {"1.8446744073709552e19", "1.8446744073709552e+19"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1.5e-300", "1.5e-300"},
      {"[]", "[]"},
      {R"([1,"a b",null,2.5])", "[1 a b <nil> 2.5]"},
      {"{}", "map[]"},
      {R"({"b":"x","a":1,"B":[true,{"z":null,"y":{}}]})", "map[B:[true map[y:map[] z:<nil>]] a:1 b:x]"},
  };
  for (const Case& c : cases) {
    // A null pointer in the table becomes a null value. At the top level that gives an empty text,
    // while a null inside a list or an object prints as "<nil>".
    Json v = c.json ? Parse(c.json) : Json();
    EXPECT_EQ(stringFromAny(v), c.want) << (c.json ? c.json : "missing");
  }
}

}  // namespace
}  // namespace kelvanto::models
