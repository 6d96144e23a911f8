// A bot folder's "bot.json", read as the system prompt reads it before every turn.
#include <fstream>

#include "base/text.h"
#include "base/time.h"
#include "fuzz_check.h"
#include "workspace/bot_context.h"

namespace kv_fuzz_bot_settings {

namespace base = kelvanto::base;

KV_FUZZ_TARGET(bot_settings) {
  // The folder is made once, on the first input, and reused after that; only the file inside it
  // changes from run to run.
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = kelvanto::fuzz::ScratchDir() / "bot";
    std::filesystem::create_directories(d);
    return d;
  }();
  {
    // The block closes the stream before the loader opens the file, so the bytes are on disk by
    // then. Truncation drops the tail of a longer earlier input.
    std::ofstream out(dir / "bot.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  static const base::ManualClock clock(base::FromUnixMilli(1'777'602'030'000));
  auto ctx = kelvanto::workspace::LoadBotContext(dir.string(), clock);
  // Broken JSON must still give a context, which the checks below dereference.
  KV_FUZZ_CHECK(ctx.has_value());
  KV_FUZZ_CHECK(ctx->AgentType == "code" || ctx->AgentType == "assistant");
  KV_FUZZ_CHECK(ctx->CodeMode == (ctx->AgentType == "code"));
  KV_FUZZ_CHECK(base::TrimSpace(ctx->RepoPath) == ctx->RepoPath);
  KV_FUZZ_CHECK(ctx->AgentType == "code" || ctx->RepoRules.empty());
  return 0;
}

}  // namespace kv_fuzz_bot_settings
