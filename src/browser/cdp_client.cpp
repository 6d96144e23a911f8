/*
 * Runs DevTools commands and events over one WebSocket. Callers send under a lock and then wait on
 * a pending entry, while a single reader thread decodes incoming frames, hands replies to those
 * entries by id and passes events to the listeners of the same session. When reading fails or the
 * client is closed, the pending calls are shut with an error.
 */
#include "browser/cdp_client.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "browser/cdp_message.h"
#include "jsonrpc/pending.h"
#include "net/ws_client.h"

namespace kelvanto::browser {

struct CdpClient::Impl {
  std::unique_ptr<net::WsClient> ws;
  jsonrpc::IdSource ids;
  jsonrpc::PendingCalls pending;
  std::mutex send_mu;  // WsClient takes one Send at a time

  std::mutex listeners_mu;
  uint64_t next_handle = 0;
  std::map<uint64_t, std::pair<std::string, Listener>> listeners;

  Context reader_ctx = Context::Background();
  std::function<void()> stop_reader;
  std::atomic<bool> closed{false};
  std::thread reader;

  // Listeners are copied out under the lock and called without it, so one may subscribe or
  // unsubscribe. They run on the reader thread: a listener that waits on Call blocks the loop that
  // would deliver its reply.
  void Dispatch(const CdpEvent& ev) {
    std::vector<Listener> fns;
    {
      std::lock_guard lock(listeners_mu);
      for (auto& [h, entry] : listeners)
        if (entry.first == ev.session_id) fns.push_back(entry.second);
    }
    for (auto& fn : fns) fn(ev);
  }

  void ReadLoop() {
    while (true) {
      auto frame = ws->Read(reader_ctx);
      if (!frame) {
        pending.Shut(Error(fmt::format("websocket: {}", frame.error().text()), ErrorKind::kUnavailable));
        closed = true;
        return;
      }
      auto msg = DecodeCdpMessage(frame->data);
      if (!msg) {
        log::Debug().Err(msg.error()).Msg("browser: undecodable devtools message");
        continue;
      }
      if (msg->rpc.id) {
        pending.Deliver(std::move(msg->rpc));
      } else if (msg->rpc.method) {
        CdpEvent ev{std::move(msg->session_id), std::move(*msg->rpc.method),
                    msg->rpc.params.value_or(Json::object())};
        Dispatch(ev);
      }
    }
  }
};

CdpClient::CdpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<CdpClient>> CdpClient::Connect(const Context& ctx, std::string_view ws_url) {
  net::WsClientOptions opts;
  opts.max_message_bytes = 256u << 20;  // full-page screenshots of long pages are large
  auto impl = std::make_shared<Impl>();
  impl->ws = KV_TRY(net::WsClient::Connect(ctx, ws_url, opts));
  // The reader's context does not derive from the caller's, so a connect deadline cannot later end
  // the read loop.
  auto [rctx, stop] = Context::Background().WithCancel();
  impl->reader_ctx = rctx;
  impl->stop_reader = stop;
  // A raw pointer is enough because the destructor joins the thread before releasing Impl.
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->ReadLoop(); });
  return std::shared_ptr<CdpClient>(new CdpClient(std::move(impl)));
}

CdpClient::~CdpClient() {
  Close();
  if (impl_->reader.joinable()) impl_->reader.join();
}

void CdpClient::Close() {
  if (impl_->closed.exchange(true) && impl_->pending.IsShut()) return;
  impl_->pending.Shut(Error("websocket: connection closed", ErrorKind::kUnavailable));
  if (impl_->stop_reader) impl_->stop_reader();
}

bool CdpClient::Closed() const { return impl_->closed.load(); }

Result<Json> CdpClient::Call(const Context& ctx, std::string_view method, const Json& params,
                             std::string_view session_id) {
  KV_TRY(ctx.Err());
  const int64_t id = impl_->ids.Next();
  // Registered before sending, since the reply can arrive on the reader thread before Send
  // returns.
  auto call = impl_->pending.Add(id);
  {
    std::lock_guard lock(impl_->send_mu);
    // Sent on a context of its own: a command cut in half would end the whole connection.
    if (auto st = impl_->ws->Send(Context::Background().WithTimeout(std::chrono::seconds(10)),
                                  EncodeCdpCommand(id, method, params, session_id));
        !st)
      return std::unexpected(wrap(st.error(), "websocket send"));
  }
  // The send lock is released by now, so other calls can send while this one waits.
  jsonrpc::Message reply = KV_TRY(call->Wait(ctx));
  if (reply.error) return std::unexpected(Error(fmt::format("{} ({})", reply.error->message, reply.error->code)));
  Json result = reply.result.value_or(Json::object());
  if (!result.is_object()) result = Json::object();
  return result;
}

uint64_t CdpClient::Subscribe(std::string session_id, Listener fn) {
  std::lock_guard lock(impl_->listeners_mu);
  // Handles start at 1, so 0 is never handed out.
  const uint64_t h = ++impl_->next_handle;
  impl_->listeners.emplace(h, std::make_pair(std::move(session_id), std::move(fn)));
  return h;
}

void CdpClient::Unsubscribe(uint64_t handle) {
  std::lock_guard lock(impl_->listeners_mu);
  // An unknown handle is ignored. A dispatch that has already copied the listener may still call
  // it after this returns.
  impl_->listeners.erase(handle);
}

}  // namespace kelvanto::browser
