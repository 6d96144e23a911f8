/*
 * Finds DSML tool-call tags in answer text, turns them into ToolCall values and takes them out of
 * the text. The public functions look for the bare word "DSML" first and use the regular
 * expressions only when it is there. Stripping and parsing share the block pattern, but only
 * stripping cuts off an unfinished block. Parsing collects its calls as a side effect of replacing
 * each complete block with nothing.
 */
#include "models/markup.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "models/markup_html.h"

namespace kelvanto::models {

namespace {

struct DsmlPatterns {
  // Ends at a word boundary instead of ">", so a tag whose end has not arrived yet already
  // matches.
  base::Regex open = base::Regex::MustCompile(R"re((?s)<[|｜]{1,2}DSML[|｜]{1,2}(?:function_calls|tool_calls)\b)re");
  base::Regex block = base::Regex::MustCompile(
      R"re((?s)<[|｜]{1,2}DSML[|｜]{1,2}(?:function_calls|tool_calls)>(.*?)</[|｜]{1,2}DSML[|｜]{1,2}(?:function_calls|tool_calls)>)re");
  base::Regex invoke = base::Regex::MustCompile(
      R"re((?s)<[|｜]{1,2}DSML[|｜]{1,2}invoke\s+name="([^"]+)">(.*?)</[|｜]{1,2}DSML[|｜]{1,2}invoke>)re");
  base::Regex parameter = base::Regex::MustCompile(
      R"re((?s)<[|｜]{1,2}DSML[|｜]{1,2}parameter\s+name="([^"]+)"[^>]*>(.*?)</[|｜]{1,2}DSML[|｜]{1,2}parameter>)re");
};

const DsmlPatterns& Patterns() {
  static const DsmlPatterns patterns;
  return patterns;
}

bool MentionsDsml(std::string_view text) { return text.find("DSML") != std::string_view::npos; }


}  // namespace

bool ContainsDsmlMarkup(std::string_view text) {
  return MentionsDsml(text) && Patterns().open.Match(text);
}

std::string stripDsmlBlocks(std::string_view text) {
  if (!MentionsDsml(text)) return std::string(text);
  std::string rest = Patterns().block.ReplaceAllLiteral(text, "");
  std::vector<std::pair<size_t, size_t>> open = Patterns().open.FindAllIndex(rest);
  // Complete blocks are gone by now, so the first match belongs to none: "ab <|DSML|tool_calls> c"
  // is cut to "ab " and then trimmed to "ab".
  if (!open.empty()) rest.resize(open.front().first);
  return base::TrimmedString(rest);
}

DsmlCalls parseDeepSeekCalls(std::string_view text) { return parseDeepSeekCalls(text, base::SystemClock()); }

DsmlCalls parseDeepSeekCalls(std::string_view text, const base::Clock& clock) {
  DsmlCalls out;
  if (!MentionsDsml(text)) {
    out.text = std::string(text);
    return out;
  }
  const DsmlPatterns& p = Patterns();
  int ordinal = 0;
  std::string rest = p.block.ReplaceAllFunc(text, [&](const std::vector<std::string>& block) {
    for (const std::vector<std::string>& invoke : p.invoke.FindAllSubmatch(block[1])) {
      Json args = Json::object();
      for (const std::vector<std::string>& param : p.parameter.FindAllSubmatch(invoke[2])) {
        // The key stays as written; a repeated name keeps the last value.
        args[param[1]] = base::TrimmedString(UnescapeHTML(param[2]));
      }
      // Counted outside the callback, so the number runs on across blocks and keeps IDs apart even
      // when two clock readings are equal.
      ++ordinal;
      ToolCall call;
      call.ID = fmt::format("dsml-{:x}-{}", base::UnixNano(clock.Now()), ordinal);
      call.Name = base::TrimmedString(UnescapeHTML(invoke[1]));
      call.Params = std::move(args);
      out.calls.push_back(std::move(call));
    }
    return std::string();
  });
  out.text = base::TrimmedString(rest);
  return out;
}

}  // namespace kelvanto::models
