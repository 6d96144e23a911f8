/*
 * Answers every operation through one private template, which records the call and then returns
 * either the shared error or the canned value for that operation. The arguments are only recorded
 * and never acted on: a limit does not shorten a list and an ID selects nothing. A test therefore
 * sets the public fields first, runs the tool, and reads the record back with Calls().
 */
#pragma once
// A LiteratureBackend for tests and fuzzing: records each call's operation and arguments and
// answers with canned values (or one error for every operation). Any thread.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "tools/literature/backend.h"

namespace kelvanto::tools::literature::testing {

// The operation is stored under its method name and the arguments under the names given in each
// override below, so tests compare against those exact strings.
struct RecordedCall {
  std::string op;
  base::Json args;  // the arguments after the context, by name
  // The "probe" value of the call's context, when it carried one.
  std::optional<int> probe;
};

// The mutex guards the record of calls only. The public fields are read without it, so they must
// be set before calls start on other threads and left alone while those run.
class RecordingBackend final : public LiteratureBackend {
 public:
  // When set, every operation fails with it.
  std::optional<std::string> fail;
  std::vector<lit::SearchResult> search;
  std::vector<lit::FileSearchResult> files;
  std::vector<lit::RAGResult> chunks;
  std::vector<lit::TreeSearchResult> nodes;
  std::vector<lit::HybridSearchResult> hybrid;
  lit::QueryAnalysisResult analysis;
  // Left empty, this and paper mean that nothing was found, which is a successful answer and not
  // an error.
  std::optional<lit::DocNode> node;
  std::optional<lit::Paper> paper;
  lit::PaperMarkdownResult markdown;

  // Returns a copy made under the lock, so the caller can go through it while other threads keep
  // recording.
  std::vector<RecordedCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<lit::QueryAnalysisResult> AnalyzeLiteratureQueryForTool(const Context& ctx, std::string_view query,
                                                                  bool use_llm, std::string_view model) const override {
    return Answer(ctx, "AnalyzeLiteratureQueryForTool", {{"query", query}, {"useLLM", use_llm}, {"model", model}},
                  analysis);
  }
  Result<std::vector<lit::FileSearchResult>> FileSearchLiteratureForTool(const Context& ctx, std::string_view query,
                                                                          std::string_view scope,
                                                                          int limit) const override {
    return Answer(ctx, "FileSearchLiteratureForTool", {{"query", query}, {"scope", scope}, {"limit", limit}}, files);
  }
  Result<lit::PaperMarkdownResult> GetLiteratureMarkdownForTool(const Context& ctx, std::string_view doi,
                                                                std::string_view id) const override {
    return Answer(ctx, "GetLiteratureMarkdownForTool", {{"doi", doi}, {"id", id}}, markdown);
  }
  Result<std::optional<lit::DocNode>> GetLiteratureNodeForTool(const Context& ctx,
                                                               std::string_view node_id) const override {
    return Answer(ctx, "GetLiteratureNodeForTool", {{"nodeId", node_id}}, node);
  }
  Result<std::optional<lit::Paper>> GetLiteraturePaperForTool(const Context& ctx,
                                                              std::string_view paper_id) const override {
    return Answer(ctx, "GetLiteraturePaperForTool", {{"id", paper_id}}, paper);
  }
  // The options are spread out into single entries, so a test can compare them like the arguments
  // of the other operations. A field added to the options stays unseen by tests until it is listed
  // here.
  Result<std::vector<lit::HybridSearchResult>> HybridSearchLiteratureForTool(
      const Context& ctx, const lit::HybridSearchOptions& o) const override {
    return Answer(ctx, "HybridSearchLiteratureForTool",
                  {{"query", o.Query}, {"limit", o.Limit}, {"paperId", o.PaperID}, {"nodeKinds", o.NodeKinds},
                   {"useVector", o.UseVector}, {"useTree", o.UseTree}, {"useKeyword", o.UseKeyword},
                   {"useLLM", o.UseLLM}, {"model", o.Model}},
                  hybrid);
  }
  Result<std::vector<lit::RAGResult>> RAGLiteratureForTool(const Context& ctx, std::string_view query,
                                                           int limit) const override {
    return Answer(ctx, "RAGLiteratureForTool", {{"query", query}, {"limit", limit}}, chunks);
  }
  Result<std::vector<lit::SearchResult>> SearchLiteratureForTool(const Context& ctx, std::string_view query,
                                                                 std::string_view scope, int limit) const override {
    return Answer(ctx, "SearchLiteratureForTool", {{"query", query}, {"scope", scope}, {"limit", limit}}, search);
  }
  Result<std::vector<lit::TreeSearchResult>> TreeSearchLiteratureForTool(const Context& ctx, std::string_view query,
                                                                         int limit) const override {
    return Answer(ctx, "TreeSearchLiteratureForTool", {{"query", query}, {"limit", limit}}, nodes);
  }

 private:
  template <class T>
  Result<T> Answer(const Context& ctx, std::string op, base::Json args, const T& value) const {
    RecordedCall call{std::move(op), std::move(args), std::nullopt};
    // Value returns null when the context has no such int, and the probe then stays empty.
    if (const int* p = ctx.Value<int>("probe")) call.probe = *p;
    {
      // The lock covers just the append. The entry is built before it and the answer is copied
      // after it.
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    // Comes after the recording, so a call that fails still shows up in Calls().
    if (fail) return std::unexpected(Error(*fail));
    return value;
  }

  // Both members are mutable because the backend's operations are const, yet each has to add to
  // the record.
  mutable std::mutex mu_;
  mutable std::vector<RecordedCall> calls_;
};

}  // namespace kelvanto::tools::literature::testing
