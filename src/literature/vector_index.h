#pragma once
// The library's port to the vector index of chunk embeddings. Nothing implements it yet: the
// library runs without one, and each step that would use it is skipped. Points are keyed by
// chunk identifier. Implementations serialise their own work (any thread may call).
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvanto::literature {

struct VectorHit {
  std::string ID;
  double Score = 0;
  std::map<std::string, std::string> Metadata;
};

class VectorIndex {
 public:
  virtual ~VectorIndex() = default;
  virtual Result<std::vector<VectorHit>> Search(const Context& ctx, std::string_view query, int limit,
                                                const std::map<std::string, std::string>& filter) = 0;
};

// Capabilities an index may offer besides Search; the library asks for them at run time.
class DeletableVectorIndex {
 public:
  virtual ~DeletableVectorIndex() = default;
  // Deleting an identifier that is not stored succeeds.
  virtual Status Delete(const Context& ctx, std::string_view point_id) = 0;
};

class ClosableVectorIndex {
 public:
  virtual ~ClosableVectorIndex() = default;
  virtual Status Close() = 0;
};

}  // namespace kelvanto::literature
