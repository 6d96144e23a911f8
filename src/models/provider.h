#pragma once
// A model back-end. The request's Model holds the bare model name (possibly empty: the
// back-end's default model answers).
#include <memory>
#include <string>

#include "base/context.h"
#include "models/message.h"

namespace kelvanto::models {

class Provider {
 public:
  virtual ~Provider() = default;
  // One blocking call.
  virtual Result<Response> Call(const Context& ctx, const Request& req) = 0;
  // One streaming call: deltas through the callback (may be empty), then the whole response.
  virtual Result<Response> CallStream(const Context& ctx, const Request& req,
                                      const StreamCallback& on_delta) = 0;
  // "anthropic" or "openai".
  virtual std::string Name() const = 0;
};

using ProviderPtr = std::shared_ptr<Provider>;

}  // namespace kelvanto::models
