// One DevTools message from the browser (or whatever answers on its address): what decodes
// routes a reply by id or an event by session, the page listener records what it carries
// within its bounds, and a script exception always reads as text.
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "browser/cdp_message.h"
#include "fuzz_check.h"
#include "tools/browser/tool_impl.h"

namespace kv_fuzz_cdp_message {

namespace browser = kelvanto::browser;
namespace tools = kelvanto::tools;
using kelvanto::base::Json;

KV_FUZZ_TARGET(cdp_message) {
  const std::string_view text = kelvanto::fuzz::AsText(data, size);
  auto m = browser::DecodeCdpMessage(text);
  if (!m) return 0;

  if (m->rpc.id) {
    // A command written for the same session decodes back to the same routing.
    const std::string again = browser::EncodeCdpCommand(*m->rpc.id, m->rpc.method.value_or("X.y"),
                                                        m->rpc.params.value_or(Json::object()), m->session_id);
    auto back = browser::DecodeCdpMessage(again);
    KV_FUZZ_CHECK(back.has_value());
    KV_FUZZ_CHECK(back->rpc.id == m->rpc.id);
    KV_FUZZ_CHECK(back->session_id == m->session_id);
    return 0;
  }
  if (!m->rpc.method) return 0;

  // The same event many times over: the logs stay within their bound.
  tools::ListenerState state;
  const browser::CdpEvent ev{m->session_id, *m->rpc.method, m->rpc.params.value_or(Json::object())};
  for (int i = 0; i < 205; ++i) state.OnEvent(ev);
  KV_FUZZ_CHECK(state.console.size() <= tools::kMaxLogRecords);
  KV_FUZZ_CHECK(state.net.size() <= tools::kMaxLogRecords);
  for (const auto& e : state.console) KV_FUZZ_CHECK(kelvanto::base::ValidUTF8(e.message));

  // Whatever the exception details hold, the text starts the same way.
  const Json& params = ev.params;
  const Json details = params.is_object() && params.contains("exceptionDetails") ? params["exceptionDetails"] : params;
  const std::string exc = browser::ExceptionText(details);
  KV_FUZZ_CHECK(exc.starts_with("exception \""));
  KV_FUZZ_CHECK(kelvanto::base::ValidUTF8(exc));
  return 0;
}

}  // namespace kv_fuzz_cdp_message
