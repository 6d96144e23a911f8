#pragma once
// Test helper: records the deltas of a streaming call and renders them as a compact trace.
#include <string>
#include <vector>

#include "models/message.h"

namespace kelvanto::models::testutil {

struct DeltaRecorder {
  std::vector<StreamDelta> deltas;
  StreamCallback callback() {
    return [this](const StreamDelta& d) { deltas.push_back(d); };
  }
  // "C:<text>" content, "R:<text>" reasoning, "T" the tool-call notice, "D:<calls>" the end.
  std::vector<std::string> trace() const {
    std::vector<std::string> out;
    for (const auto& d : deltas) {
      if (d.Done) {
        out.push_back("D:" + std::to_string(d.ToolCalls.size()));
      } else if (d.ToolCallStarted) {
        out.push_back("T");
      } else if (!d.ReasoningContent.empty()) {
        out.push_back("R:" + d.ReasoningContent);
      } else {
        out.push_back("C:" + d.Content);
      }
    }
    return out;
  }
  bool done() const { return !deltas.empty() && deltas.back().Done; }
};

}  // namespace kelvanto::models::testutil
