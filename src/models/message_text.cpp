// The pure functions over messages: normalisation, the plain-text rendering of parts (with
// the text of schedule cards) and the removal of non-text parts for text-only models.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "models/message.h"

namespace kelvanto::models {

namespace {

// A float written the way the default verb of a Go-style formatter writes it: the shortest
// digits that read back the same, in exponent form when the decimal exponent is below -4 or
// at least 6 ("1.5", "2", "1e+06", "1e-05", "1.8446744073709552e+19").
std::string FormatFloat(double v) {
  // These values have no exponent part, so they must be answered before the code below searches
  // for the 'e'.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest scientific form of a double takes at most 24 characters, so the conversion cannot
  // run out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-1.2345e+06"
  bool negative = sci.starts_with('-');
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exp = 0;
  // from_chars reads a minus sign but refuses a plus, so a '+' is stepped over first.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // With the point removed, the value is the first digit, a point and the remaining digits, times
  // ten to exp. For 1234567.5 that is "12345675" with exp 6.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int abs_exp = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, so 6 is written as "06".
    if (abs_exp < 10) out += '0';
    out += std::to_string(abs_exp);
    return out;
  }
  if (exp < 0) {
    // For 0.0001 exp is -4, which puts three zeros between the point and the digit "1".
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // A number with exponent exp has exp + 1 digits before the point: 123456.7 has exp 5, so the
  // first six digits of "1234567" are the whole part.
  size_t int_len = static_cast<size_t>(exp) + 1;
  // All digits fit before the point, so zeros fill the rest: 200 has the single digit "2" and
  // int_len 3. Zero comes through here as "0".
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    return out;
  }
  out.append(digits, 0, int_len);
  out += '.';
  out.append(digits, int_len);
  return out;
}

// The default text form of a JSON value: texts bare, objects as "map[k:v ...]" with sorted
// keys, lists as "[a b]", null inside a container as "<nil>".
void AppendDefaultForm(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "<nil>";
      return;
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out += FormatFloat(v.get<double>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ' ';
        first = false;
        AppendDefaultForm(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // The pointers refer to keys inside v, which stays unchanged here, and the comparison looks
      // at the strings and not the addresses.
      std::vector<const std::string*> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out += "map[";
      bool first = true;
      for (const std::string* key : keys) {
        if (!first) out += ' ';
        first = false;
        out += *key;
        out += ':';
        AppendDefaultForm(out, v.at(*key));
      }
      out += ']';
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return;
  }
}

struct CardField {
  const char* key;
  const char* label;
};

// Table order is line order on the card, and a payload key without an entry here is not shown.
constexpr CardField kCardFields[] = {
    {"schedule_id", "ID: "}, {"title", "标题: "},    {"date", "日期: "},
    {"time", "时间: "},      {"priority", "优先级: "}, {"status", "状态: "},
    {"note", "备注: "},      {"version", "版本: "},   {"updated_at", "更新时间: "},
};

std::string CardText(const MessagePart& part, const std::string& action) {
  if (!part.Payload.is_object() || part.Payload.empty()) return "[日程卡片]\n操作: " + action;
  std::vector<std::string> lines = {"[日程卡片]", "操作: " + action};
  for (const CardField& field : kCardFields) {
    // A missing, null or blank field comes back empty, so all three drop the line.
    std::string value = MemberText(part.Payload, field.key);
    if (!value.empty()) lines.push_back(field.label + value);
  }
  return base::Join(lines, "\n");
}

std::string GroupText(const MessagePart& part, const std::string& action) {
  std::vector<std::string> lines = {"[日程卡片组]", "操作: " + action};
  std::vector<Json> items = toAnySlice(part.Items);
  // The position is kept even for skipped items, so the numbers can have gaps.
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) continue;
    // An item without a usable payload reads from this shared empty object, so it follows the same
    // path and still gets a line, with the placeholder title.
    static const Json kEmpty = Json::object();
    const Json* payload = base::ExactMember(items[i], "payload");
    const Json& fields = payload && payload->is_object() ? *payload : kEmpty;
    std::string title = MemberText(fields, "title");
    if (title.empty()) title = "(未命名)";
    lines.push_back(
        fmt::format("{}. {} {} {}", i + 1, title, MemberText(fields, "date"), MemberText(fields, "time")));
  }
  return base::Join(lines, "\n");
}

}  // namespace

std::vector<Message> NormalizeMessages(const std::vector<Message>& messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const Message& m : messages) out.push_back(NormalizeMessage(m));
  return out;
}

// At most one of the two steps runs, since the first needs content that is not blank and the
// second needs blank content. If the second finds only parts that render to nothing, the content
// becomes empty and loses even its blanks.
Message NormalizeMessage(const Message& message) {
  Message out = message;
  if (out.Parts.empty() && !base::IsBlank(out.Content)) {
    MessagePart text;
    text.Type = "text";
    text.Text = out.Content;
    out.Parts.push_back(std::move(text));
  }
  if (base::IsBlank(out.Content) && !out.Parts.empty()) out.Content = PartsToPlainText(out.Parts);
  return out;
}

std::string PartsToPlainText(const std::vector<MessagePart>& parts) {
  std::vector<std::string> lines;
  for (const MessagePart& part : parts) {
    if (part.Type == "text") {
      if (!base::IsBlank(part.Text)) lines.push_back(part.Text);
    } else if (part.Type == "image_url" || part.Type == "image_base64") {
      lines.push_back("[图片]");
    } else if (part.Type == "file_base64") {
      std::string name = base::TrimmedString(part.Name);
      lines.push_back("[附件:" + (name.empty() ? std::string("未命名附件") : name) + "]");
    } else if (part.Type == "schedule_card" || part.Type == "schedule_card_group") {
      std::string text = base::TrimmedString(SchedulePartPromptText(part));
      if (!text.empty()) lines.push_back(std::move(text));
    }
  }
  return base::TrimmedString(base::Join(lines, "\n"));
}

// The action is trimmed and defaulted here, once for both kinds, so the card and group functions
// print it as they get it.
std::string SchedulePartPromptText(const MessagePart& part) {
  std::string action = base::TrimmedString(part.Action);
  if (action.empty()) action = "view";
  if (part.Type == "schedule_card") return CardText(part, action);
  if (part.Type == "schedule_card_group") return GroupText(part, action);
  return "";
}

std::vector<Message> StripNonTextParts(const std::vector<Message>& messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const Message& m : messages) {
    Message copy = m;
    // A message without parts keeps its content; rendering an empty list would erase it.
    if (!m.Parts.empty()) {
      copy.Parts.clear();
      for (const MessagePart& part : m.Parts) {
        if (part.Type == "text" && !base::IsBlank(part.Text)) copy.Parts.push_back(part);
      }
      // Rendered from the source parts and not from the filtered copy, so images, files and cards
      // survive as text.
      copy.Content = PartsToPlainText(m.Parts);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<Json> toAnySlice(const Json& value) {
  // Only a JSON list reads as a list; every other value (an object, a text, null) gives none.
  if (!value.is_array()) return {};
  return std::vector<Json>(value.begin(), value.end());
}

// Trimming comes after the conversion to text, so numbers and nested values pass through the same
// way as strings.
std::string MemberText(const Json& object, std::string_view key) {
  const Json* m = base::ExactMember(object, key);
  return m ? base::TrimmedString(stringFromAny(*m)) : std::string();
}

std::string stringFromAny(const Json& value) {
  // Handled here because the recursive form would print "<nil>" for a top-level null as well.
  if (value.is_null()) return "";
  std::string out;
  AppendDefaultForm(out, value);
  return out;
}

}  // namespace kelvanto::models
