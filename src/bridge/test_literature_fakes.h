#pragma once
// The library section the host literature tests save: every service it calls points at a
// loopback fake, and each key carries the test's tag so a fake can tell its caller apart.
#include <string>
#include <vector>

#include "base/json.h"
#include "bridge/test_bridge_client.h"
#include "config/literature.h"

namespace kelvanto::testing {

// Where the fakes listen. Translation is required by the settings but no test here reaches it.
struct LibraryFakes {
  std::string embeddings;  // base URL, with its /v1
  std::string ocr;         // the upload URL
  std::string markdown;    // base URL; the tree index shares it
  std::string translation = "http://127.0.0.1:9/v1";
};

// Keys "ek-<tag>", "ot-<tag>", "mk-<tag>" (Markdown and tree index), "tk-<tag>".
inline config::LiteratureConfig LibraryOnFakes(const LibraryFakes& at, const std::string& tag) {
  config::LiteratureConfig c = config::DefaultLiteratureConfig();
  c.vector.enabled = true;
  c.vector.embeddingBaseUrl = at.embeddings;
  c.vector.embeddingApiKey = "ek-" + tag;
  c.vector.embeddingModel = "embed";
  c.pipeline.ocrUrl = at.ocr;
  c.pipeline.ocrToken = "ot-" + tag;
  c.pipeline.markdownBaseUrl = at.markdown;
  c.pipeline.markdownApiKey = "mk-" + tag;
  c.pipeline.markdownModel = "md-model";
  c.treeIndex.llmBaseUrl = at.markdown;  // the three go together
  c.treeIndex.llmApiKey = "mk-" + tag;
  c.treeIndex.llmModel = "tree-model";
  c.translation.baseUrl = at.translation;
  c.translation.apiKey = "tk-" + tag;
  c.translation.model = "tr-model";
  return c;
}

// Saves the section over the bridge; the call's result (an object when it was accepted).
inline base::Json SaveLibrary(BridgeClient& client, const config::LiteratureConfig& c,
                              std::vector<base::Json>* events = nullptr) {
  return client.Result("SaveLiteratureIndexSettings", base::Json::array({base::Json(c)}), events);
}

}  // namespace kelvanto::testing
