/*
 * Turns a search query into an intent, search terms and preferred node kinds, by fixed rules first
 * and then, if allowed, by one model call. AnalyzeQuery makes the rule analysis up front, because
 * each path that gets no usable reply returns it. Otherwise the reply runs through ExtractJSON,
 * ReadField and ParseNodeKind inside ParseQueryAnalysisJSON. A readable reply replaces the rule
 * result but borrows its terms and rewritten query where its own are empty. An empty query field
 * in the parsed result is the sign that the reply could not be used.
 */
#include "treeindex/query.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace kelvanto::treeindex {
namespace {

constexpr std::string_view kSystemPrompt =
    "You are a precise document-structure assistant for academic papers, data papers, notes, and reports. "
    "Return compact JSON only when asked.";

// One word found in the query is enough to select the group; its intent and kinds are then taken
// together.
struct RuleGroup {
  std::vector<std::string_view> words;
  std::string_view intent;
  std::vector<std::string_view> kinds;
};

// Order matters, since RuleQueryAnalysis stops at the first hit: "methods and results" contains
// words of two groups and gets the method intent.
const std::vector<RuleGroup>& RuleGroups() {
  static const std::vector<RuleGroup> groups = {
      {{"dataset", "data availability", "download", "data access"},
       "data_access",
       {"dataset", "data_availability", "supplement"}},
      {{"method", "protocol", "experiment"}, "method", {"methods", "dataset"}},
      {{"result", "finding", "performance"}, "result", {"results", "discussion", "table", "figure"}},
      {{"abstract", "summary"}, "summary", {"abstract", "conclusion"}},
      {{"reference", "citation"}, "reference", {"reference"}},
  };
  return groups;
}

// White space, punctuation and symbols separate; letters, digits and combining marks do not. So
// "co-author_name" splits into three fields, while a run of Chinese characters stays whole.
bool IsSeparator(char32_t r) {
  if (base::IsSpaceRune(r)) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO: case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK: case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Keeps the order of first appearance. The scan is linear, which suits the short lists used here.
void AddOnce(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// Trims before comparing, so " soil ", "soil" and "" become the single entry "soil".
std::vector<std::string> CompactStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& s : items) {
    std::string t(base::TrimSpace(s));
    if (!t.empty()) AddOnce(out, std::move(t));
  }
  return out;
}

// Reads an optional field of the reply; a wrong type makes the whole reply unreadable.
template <class T>
bool ReadField(const base::Json& obj, const char* key, T& out) {
  const base::Json* v = base::ExactMember(obj, key);
  // A missing or null field counts as success and leaves out as it was, so the caller's empty
  // default stands.
  if (v == nullptr || v->is_null()) return true;
  try {
    out = v->get<T>();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void to_json(base::Json& j, const QueryAnalysis& a) {
  // The query and usedLLM are written in every case; the other fields are left out when empty, so
  // a reader must accept their absence.
  j = base::Json::object();
  j["query"] = a.query;
  if (!a.rewrittenQuery.empty()) j["rewrittenQuery"] = a.rewrittenQuery;
  if (!a.intent.empty()) j["intent"] = a.intent;
  if (!a.terms.empty()) j["terms"] = a.terms;
  if (!a.preferredNodeKinds.empty()) j["preferredNodeKinds"] = a.preferredNodeKinds;
  if (!a.reason.empty()) j["reason"] = a.reason;
  j["usedLLM"] = a.usedLLM;
}

LLMOptions DefaultLLMOptions() { return LLMOptions{}; }

LLMOptions NormalizeLLMOptions(LLMOptions o) {
  const LLMOptions d = DefaultLLMOptions();
  // Zero stands for "not set", so a caller cannot ask for it; a negative temperature passes
  // through. The switches, the model name and targetNodeKinds are not touched.
  if (o.temperature == 0) o.temperature = d.temperature;
  if (o.maxTokens < 1) o.maxTokens = d.maxTokens;
  if (o.maxInputChars < 1) o.maxInputChars = d.maxInputChars;
  if (o.summaryMaxChars < 1) o.summaryMaxChars = d.summaryMaxChars;
  if (o.maxNodes < 1) o.maxNodes = d.maxNodes;
  if (o.fallbackSearchLimit < 1) o.fallbackSearchLimit = d.fallbackSearchLimit;
  return o;
}

std::vector<std::string> Tokenize(std::string_view text) {
  const std::string lower = base::ToLower(base::TrimSpace(text));
  std::vector<std::string> terms;
  std::string field;
  const auto flush = [&] {
    std::string t(base::TrimSpace(field));
    if (!t.empty()) AddOnce(terms, std::move(t));
    field.clear();
  };
  for (size_t i = 0; i < lower.size();) {
    size_t w = 1;
    const char32_t r = base::DecodeRune(lower, i, &w);
    if (IsSeparator(r)) {
      flush();
    } else {
      // Copies the rune's w bytes as they are, so a multi-byte character is never cut.
      field.append(lower, i, w);
    }
    i += w;
  }
  // The last field has no separator after it and would be lost without this flush.
  flush();
  return terms;
}

QueryAnalysis RuleQueryAnalysis(std::string_view query) {
  QueryAnalysis a{.query = std::string(query), .intent = "general", .terms = Tokenize(query)};
  a.rewrittenQuery = base::Join(a.terms, " ");
  // Words are sought in the whole lowered query rather than in the terms, so "data access" can
  // match across a space and "dataset" matches inside "datasets".
  const std::string lower = base::ToLower(query);
  for (const RuleGroup& g : RuleGroups()) {
    const bool hit = std::any_of(g.words.begin(), g.words.end(),
                                 [&](std::string_view w) { return lower.find(w) != std::string::npos; });
    if (!hit) continue;
    a.intent = std::string(g.intent);
    for (std::string_view k : g.kinds) AddOnce(a.preferredNodeKinds, std::string(k));
    break;
  }
  return a;
}

// The query is quoted with its inner quotes and line breaks escaped, so it stays one line at the
// end. A kind added to this list must also be known to ParseNodeKind, or it is dropped from the
// reply.
std::string QueryAnalysisPrompt(std::string_view query) {
  return "Analyze this retrieval query for a tree-structured literature RAG engine.\n"
         "Return JSON with fields: intent, rewrittenQuery, terms, preferredNodeKinds, reason.\n"
         "Allowed node kinds: abstract, keywords, introduction, methods, dataset, results, discussion, "
         "conclusion, figure, table, reference, supplement, funding, ethics, data_availability, section, "
         "paragraph.\n"
         "\n"
         "Query: " +
         base::Quote(query);
}

std::string ExtractJSON(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return "";
  if (const size_t fence = text.find("```"); fence != std::string_view::npos) {
    std::string_view rest = text.substr(fence + 3);
    // Skips the rest of the opening fence line, such as the "json" label. If no closing fence
    // follows, control falls through to the bracket search on the full text.
    if (const size_t nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(nl);
    if (const size_t close = rest.find("```"); close != std::string_view::npos) {
      return std::string(base::TrimSpace(rest.substr(0, close)));
    }
  }
  const size_t open = text.find_first_of("{[");
  if (open == std::string_view::npos) return std::string(text);
  // The first opener picks the closer, and searching from the end finds the outermost one: in
  // {"a":{"b":2}} the span runs to the second brace.
  const size_t close = text.rfind(text[open] == '{' ? '}' : ']');
  // Covers an opener with no closer, and a closer that stands only before it, as in "} before {".
  if (close == std::string_view::npos || close < open) return std::string(text);
  return std::string(base::TrimSpace(text.substr(open, close - open + 1)));
}

std::optional<std::string> ParseNodeKind(std::string_view text) {
  static const std::vector<std::string_view> kKinds = {
      "abstract", "keywords", "introduction", "methods",    "dataset", "results",
      "discussion", "conclusion", "figure",   "table",      "reference", "supplement",
      "funding",  "ethics",   "data_availability", "section", "paragraph", "equation"};
  std::string k = base::ToLower(base::TrimSpace(text));
  if (std::find(kKinds.begin(), kKinds.end(), k) == kKinds.end()) return std::nullopt;
  return k;
}

QueryAnalysis ParseQueryAnalysisJSON(std::string_view reply, std::string_view query) {
  auto parsed = base::ParseJson(ExtractJSON(reply));
  if (!parsed || !parsed->is_object()) return {};
  std::string intent, rewritten, reason;
  std::vector<std::string> terms, kinds;
  // The fields are read into locals first, so one wrong type gives up the whole reply instead of
  // returning half an analysis.
  if (!ReadField(*parsed, "intent", intent) || !ReadField(*parsed, "rewrittenQuery", rewritten) ||
      !ReadField(*parsed, "terms", terms) || !ReadField(*parsed, "preferredNodeKinds", kinds) ||
      !ReadField(*parsed, "reason", reason)) {
    return {};
  }
  QueryAnalysis a{.query = std::string(query),
                  .rewrittenQuery = std::string(base::TrimSpace(rewritten)),
                  .intent = std::string(base::TrimSpace(intent)),
                  .terms = CompactStrings(terms),
                  .reason = std::string(base::TrimSpace(reason))};
  // Unknown kinds are dropped without failing the reply: Results, figures, methods leaves results
  // and methods.
  for (const std::string& k : kinds) {
    if (auto kind = ParseNodeKind(k)) a.preferredNodeKinds.push_back(*kind);
  }
  // A reason alone does not count as an answer. This test must come before the default intent is
  // set, or it could never be true.
  if (a.intent.empty() && a.rewrittenQuery.empty() && a.terms.empty() && a.preferredNodeKinds.empty()) return {};
  if (a.intent.empty()) a.intent = "general";
  return a;
}

QueryOutcome AnalyzeQuery(const Context& ctx, std::string_view raw_query, LLMClient* client, LLMOptions options) {
  const std::string q(base::TrimSpace(raw_query));
  QueryAnalysis rule = RuleQueryAnalysis(q);
  if (q.empty()) return {std::move(rule), std::nullopt};
  options = NormalizeLLMOptions(std::move(options));
  // Being enabled is not enough: a null client also ends here, so the call below has a client to
  // use.
  if (!options.enabled || client == nullptr) return {std::move(rule), std::nullopt};

  auto reply = client->Generate(ctx, LLMRequest{.systemPrompt = std::string(kSystemPrompt),
                                                .prompt = QueryAnalysisPrompt(q),
                                                .model = options.model,
                                                .temperature = options.temperature,
                                                .maxTokens = options.maxTokens,
                                                .metadata = {{"task", "query_analysis"}}});
  // usedLLM stays false here; the error alone tells the caller that a call was tried.
  if (!reply) return {std::move(rule), reply.error()};
  QueryAnalysis parsed = ParseQueryAnalysisJSON(reply->text, q);
  if (!parsed.query.empty()) {
    parsed.usedLLM = true;
    // Only terms and the rewritten query are borrowed from the rules. Empty preferred kinds stay
    // empty, and a missing intent is already "general".
    if (parsed.terms.empty()) parsed.terms = rule.terms;
    if (parsed.rewrittenQuery.empty()) parsed.rewrittenQuery = rule.rewrittenQuery;
    return {std::move(parsed), std::nullopt};
  }
  // The model answered but not in a usable form: the rule analysis stands, usedLLM records the
  // call and the trimmed reply is kept as the reason.
  rule.usedLLM = true;
  rule.reason = std::string(base::TrimSpace(reply->text));
  return {std::move(rule), std::nullopt};
}

}  // namespace kelvanto::treeindex
