/*
 * Offers the literature library to a model as a set of tools, each with a description, a JSON
 * schema and a `Run` that forwards to one backend operation. `Execute` refuses the call when there
 * is no backend and otherwise passes it to `Run`, which reads the arguments leniently, checks the
 * required ones and calls the backend with the turn's context. The backend's result is then
 * encoded as JSON and, for all tools but the Markdown one, cut to a bound. Backend errors are
 * passed on as they are.
 */
#include "tools/literature/literature_tools.h"

#include "base/json.h"
#include "tools/literature/literature_args.h"
#include "tools/literature/result_bound.h"

namespace kelvanto::tools::literature {

using base::Json;

namespace {

Json StringProp(std::string_view description) { return Json{{"type", "string"}, {"description", description}}; }

// The empty string is among the allowed values, so a model that fills in every property can still
// leave the scope open. The enum only informs the model; the `Run` methods pass on the text they
// read.
Json ScopeProp(std::string_view description) {
  return Json{{"type", "string"}, {"enum", Json::array({"", "local", "online"})}, {"description", description}};
}

// `maximum` is the constant that `Run` also gives to `literatureLimitParam`, so what the model is
// told and what is applied stay the same. Change the constant, not one of its uses.
Json LimitProp(int maximum) { return Json{{"type", "integer"}, {"minimum", 1}, {"maximum", maximum}}; }

Json ObjectSchema(Json properties, std::vector<std::string> required) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // Tools without mandatory arguments pass an empty list, and their schema then has no `required`
  // member at all.
  if (!required.empty()) schema["required"] = required;
  return schema;
}

// The backend's value as the model sees it: lists as arrays (empty ones too), none as null.
template <class T>
Result<Json> Encode(Result<T> r) {
  // The error is moved into a result of the other type, so its content reaches the caller
  // unchanged.
  if (!r) return std::unexpected(std::move(r).error());
  return Json(*r);
}
// Being the more specialized template, this overload is picked for optional results. It keeps "not
// found" apart from failure: an empty optional becomes JSON null in a successful result.
template <class T>
Result<Json> Encode(Result<std::optional<T>> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return *r ? Json(**r) : Json();
}

// The value as the model gets it: long texts cut, the whole under a bound.
template <class T>
Result<Json> ForModel(Result<T> r) {
  // Overload resolution on `T` happens here, so lists, single records and optional records can all
  // go through this one function.
  Result<Json> j = Encode(std::move(r));
  // Only values are bounded; an error leaves before the cut.
  if (!j) return j;
  return BoundLiteratureResult(std::move(*j));
}

// Defaults and the schemas' maxima; a larger limit asked for is held at the maximum.
constexpr int kSearchLimit = 8, kSearchMax = 20;
// In each pair the first number applies when the model gives no usable limit, and the second caps
// what it asks for. Keep the first within the second, since the fallback is capped too.
constexpr int kFileSearchLimit = 10, kFileSearchMax = 50;
constexpr int kChunkLimit = 8, kChunkMax = 20;
constexpr int kTreeLimit = 8, kTreeMax = 20;
constexpr int kHybridLimit = 8, kHybridMax = 30;

}  // namespace

Result<Json> LiteratureTool::Execute(const Context& ctx, const Json& args) const {
  // Checked before any argument is read, so without a backend even a call with bad arguments gets
  // this error. `Run` takes a reference and need not check again.
  if (!Backend) return Err(kBackendNotReady);
  return Run(ctx, args, *Backend);
}

// ---- literature_search ----

std::string LiteratureSearchTool::Description() const {
  return "Search the local literature library by title, author, DOI, abstract, or full text.";
}

// `query` is marked as required for the model, but `Run` checks it as well, because nothing in
// this path validates the arguments against the schema.
Json LiteratureSearchTool::Schema() const {
  return ObjectSchema({{"query", StringProp("Search keywords.")},
                       {"scope", ScopeProp("Optional library scope.")},
                       {"limit", LimitProp(kSearchMax)}},
                      {"query"});
}

Result<Json> LiteratureSearchTool::Run(const Context& ctx, const Json& args, const LiteratureBackend& b) const {
  const std::string query = literatureStringParam(args, "query");
  const std::string scope = literatureStringParam(args, "scope");
  // A missing limit gives 8, and a limit of 100 is held at 20.
  const int limit = literatureLimitParam(args, "limit", kSearchLimit, kSearchMax);
  // The text is already trimmed, so a query made only of blanks is refused like a missing one,
  // before the library is touched.
  if (query.empty()) return Err("query is required");
  return ForModel(b.SearchLiteratureForTool(ctx, query, scope, limit));
}

// ---- literature_file_search ----

std::string LiteratureFileSearchTool::Description() const {
  return "Search local literature files and parsed paper records. Returns file path/name/hash, paper metadata, and a "
         "short match snippet for other assistants.";
}

// Nothing is required: an empty query is a valid request here, as the text for `query` tells the
// model.
Json LiteratureFileSearchTool::Schema() const {
  return ObjectSchema(
      {{"query", StringProp("File or paper search keywords. Can be a title, author, DOI, filename, category, abstract "
                            "term, or full-text term. Empty query lists recent local files.")},
       {"scope", ScopeProp("Optional library scope. Use local for files stored in the local literature library.")},
       {"limit", LimitProp(kFileSearchMax)}},
      {});
}

// There is deliberately no check on `query`; adding the one the other searches have would break
// the listing of recent files.
Result<Json> LiteratureFileSearchTool::Run(const Context& ctx, const Json& args, const LiteratureBackend& b) const {
  const std::string query = literatureStringParam(args, "query");
  std::string scope = literatureStringParam(args, "scope");
  // An unset scope is replaced by `local` here, whereas `literature_search` passes the empty scope
  // on to the backend.
  if (scope.empty()) scope = "local";
  const int limit = literatureLimitParam(args, "limit", kFileSearchLimit, kFileSearchMax);
  return ForModel(b.FileSearchLiteratureForTool(ctx, query, scope, limit));
}

// ---- literature_rag ----

std::string LiteratureRAGTool::Description() const {
  return "Retrieve the most relevant local literature chunks for RAG answering.";
}

Json LiteratureRAGTool::Schema() const {
  return ObjectSchema({{"query", StringProp("Question or retrieval query.")}, {"limit", LimitProp(kChunkMax)}},
                      {"query"});
}

// Takes no scope, so the query and the limit are all that the model can steer. As in the other
// searches, `query` must have text left after trimming.
Result<Json> LiteratureRAGTool::Run(const Context& ctx, const Json& args, const LiteratureBackend& b) const {
  const std::string query = literatureStringParam(args, "query");
  const int limit = literatureLimitParam(args, "limit", kChunkLimit, kChunkMax);
  if (query.empty()) return Err("query is required");
  return ForModel(b.RAGLiteratureForTool(ctx, query, limit));
}

// ---- literature_tree_search ----

std::string LiteratureTreeSearchTool::Description() const {
  return "Search the local Tree index document structure nodes for source-grounded literature navigation.";
}

Json LiteratureTreeSearchTool::Schema() const {
  return ObjectSchema({{"query", StringProp("Question or structural search query.")}, {"limit", LimitProp(kTreeMax)}},
                      {"query"});
}

Result<Json> LiteratureTreeSearchTool::Run(const Context& ctx, const Json& args, const LiteratureBackend& b) const {
  const std::string query = literatureStringParam(args, "query");
  // The tree search has its own pair of constants, so its limits can change without touching the
  // chunk search, although both pairs are 8 and 20 now.
  const int limit = literatureLimitParam(args, "limit", kTreeLimit, kTreeMax);
  if (query.empty()) return Err("query is required");
  return ForModel(b.TreeSearchLiteratureForTool(ctx, query, limit));
}

// ---- literature_hybrid_search ----

std::string LiteratureHybridSearchTool::Description() const {
  return "Run hybrid literature retrieval across Tree index nodes, keyword chunks, and optional vector results.";
}

// The schema does not state the defaults of the flags; they are set in `Run`. A model that should
// know them has to be told in a description here.
Json LiteratureHybridSearchTool::Schema() const {
  return ObjectSchema(
      {{"query", StringProp("Question or retrieval query.")},
       {"limit", LimitProp(kHybridMax)},
       {"paperId", StringProp("Optional paper ID filter.")},
       {"nodeKinds", Json{{"type", "array"}, {"items", Json{{"type", "string"}}}}},
       {"useTree", Json{{"type", "boolean"}}},
       {"useKeyword", Json{{"type", "boolean"}}},
       {"useVector", Json{{"type", "boolean"}}},
       {"useLLM", Json{{"type", "boolean"}, {"description", "Use optional configured LLM query analysis before hybrid retrieval."}}},
       {"model", StringProp("Optional model override.")}},
      {"query"});
}

Result<Json> LiteratureHybridSearchTool::Run(const Context& ctx, const Json& args, const LiteratureBackend& b) const {
  // Designated initializers must follow the order in which `HybridSearchOptions` declares its
  // members, so a new option goes in at its declared place. Without flags the search uses the tree
  // and keywords, but neither vectors nor the LLM. A flag sent as the text "true" is not a JSON
  // boolean and leaves its default in force.
  lit::HybridSearchOptions opts{
      .Query = literatureStringParam(args, "query"),
      .Limit = literatureLimitParam(args, "limit", kHybridLimit, kHybridMax),
      .PaperID = literatureStringParam(args, "paperId"),
      .NodeKinds = literatureStringSliceParam(args, "nodeKinds"),
      .UseVector = literatureBoolParam(args, "useVector", false),
      .UseTree = literatureBoolParam(args, "useTree", true),
      .UseKeyword = literatureBoolParam(args, "useKeyword", true),
      .UseLLM = literatureBoolParam(args, "useLLM", false),
      .Model = literatureStringParam(args, "model"),
  };
  // Checked after the options are built, since the query is read straight into them; reading the
  // arguments has no side effects, so the order does no harm.
  if (opts.Query.empty()) return Err("query is required");
  return ForModel(b.HybridSearchLiteratureForTool(ctx, opts));
}

// ---- literature_query_analysis ----

std::string LiteratureQueryAnalysisTool::Description() const {
  return "Analyze a literature retrieval query into intent, rewritten terms, and preferred Tree index node kinds.";
}

Json LiteratureQueryAnalysisTool::Schema() const {
  return ObjectSchema({{"query", StringProp("Question or retrieval query.")},
                       {"useLLM", Json{{"type", "boolean"}, {"description", "Use optional configured LLM analysis."}}},
                       {"model", StringProp("Optional model override.")}},
                      {"query"});
}

Result<Json> LiteratureQueryAnalysisTool::Run(const Context& ctx, const Json& args, const LiteratureBackend& b) const {
  const std::string query = literatureStringParam(args, "query");
  const bool use_llm = literatureBoolParam(args, "useLLM", false);
  // Passed on even when `use_llm` is false; this method does not tie the two together. An empty
  // text means that the model named no override.
  const std::string model = literatureStringParam(args, "model");
  if (query.empty()) return Err("query is required");
  return ForModel(b.AnalyzeLiteratureQueryForTool(ctx, query, use_llm, model));
}

// ---- literature_get_node ----

std::string LiteratureGetNodeTool::Description() const {
  return "Read one Tree index literature structure node by node ID.";
}

Json LiteratureGetNodeTool::Schema() const {
  return ObjectSchema({{"nodeId", StringProp("Tree node ID.")}}, {"nodeId"});
}

// An unknown node is not an error: the backend returns an empty optional and the model receives
// null. Only a missing or blank `nodeId` is refused here.
Result<Json> LiteratureGetNodeTool::Run(const Context& ctx, const Json& args, const LiteratureBackend& b) const {
  const std::string id = literatureStringParam(args, "nodeId");
  if (id.empty()) return Err("nodeId is required");
  return ForModel(b.GetLiteratureNodeForTool(ctx, id));
}

// ---- literature_get_paper ----

std::string LiteratureGetPaperTool::Description() const {
  return "Read one paper record from the local literature library, including parsed text and metadata.";
}

Json LiteratureGetPaperTool::Schema() const { return ObjectSchema({{"id", StringProp("Local paper ID.")}}, {"id"}); }

Result<Json> LiteratureGetPaperTool::Run(const Context& ctx, const Json& args, const LiteratureBackend& b) const {
  // An ID sent as a number is accepted too: 42 is read as the text `42`. A paper that is not found
  // comes back as null, as with nodes.
  const std::string id = literatureStringParam(args, "id");
  if (id.empty()) return Err("id is required");
  return ForModel(b.GetLiteraturePaperForTool(ctx, id));
}

// ---- literature_get_markdown ----

std::string LiteratureGetMarkdownTool::Description() const {
  return "Get the original parsed Markdown body for one local literature paper by DOI or paper/file ID.";
}

// The schema cannot express "one of the two" with a plain `required` list, so both are optional
// here and `Run` enforces the rule.
Json LiteratureGetMarkdownTool::Schema() const {
  return ObjectSchema(
      {{"doi", StringProp("Paper DOI, either bare (10.xxxx/...) or as a DOI resolver URL (https://doi.org/10.xxxx/...).")},
       {"id", StringProp("Paper ID, remote ID, file hash, file name, or file path.")}},
      {});
}

Result<Json> LiteratureGetMarkdownTool::Run(const Context& ctx, const Json& args, const LiteratureBackend& b) const {
  const std::string doi = literatureStringParam(args, "doi");
  const std::string id = literatureStringParam(args, "id");
  // One of them is enough. When both are given, both go to the backend, and this method sets no
  // precedence between them.
  if (doi.empty() && id.empty()) return Err("doi or id is required");
  // Uses `Encode` directly instead of `ForModel`, so the Markdown body is not shortened here.
  // Routing it through `ForModel` would apply the cut for long texts to the very text this tool
  // exists to deliver.
  return Encode(b.GetLiteratureMarkdownForTool(ctx, doi, id));
}

// All the tools are given the same shared backend, so it lives at least as long as any holder of
// that pointer. A new tool has to be added to this list to be offered with the others.
std::vector<std::shared_ptr<Tool>> NewLiteratureTools(std::shared_ptr<const LiteratureBackend> backend) {
  return {std::make_shared<LiteratureFileSearchTool>(backend),    std::make_shared<LiteratureSearchTool>(backend),
          std::make_shared<LiteratureRAGTool>(backend),           std::make_shared<LiteratureTreeSearchTool>(backend),
          std::make_shared<LiteratureHybridSearchTool>(backend),  std::make_shared<LiteratureQueryAnalysisTool>(backend),
          std::make_shared<LiteratureGetNodeTool>(backend),       std::make_shared<LiteratureGetPaperTool>(backend),
          std::make_shared<LiteratureGetMarkdownTool>(backend)};
}

}  // namespace kelvanto::tools::literature
