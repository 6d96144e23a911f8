#pragma once
// The application as the headless host runs it: the same application object, data folders,
// logging and bound methods as the desktop program, without a window. Its events reach the
// host's hub; a quit asked for by the application ends the host like SIGTERM does.
#include <cstdint>
#include <functional>
#include <memory>

#include "rpc/bindings.h"
#include "rpc/events.h"
#include "base/error.h"

namespace kelvanto::bridge {

class HostApp {
 public:
  virtual ~HostApp() = default;
  // The application's shutdown hook; runs once (later calls do nothing). Run it before the
  // server stops: it ends the application's own work, so running calls can return.
  virtual void Shutdown() = 0;
  // The port the host serves the page on: that page may read the preview server's answers.
  virtual void ServingOn(uint16_t port) = 0;
};

// Takes the data folder's lock for the host and holds it until the process ends: one program
// runs per data folder, the host or the desktop window. Refused with the holder's name while
// another process holds it. Call it before RegisterHostBindings.
Status LockHostDataFolder();

// The host's home port on this data folder ("host-port" in the base folder): the port of its
// first start, or the last one given with --port; 0 when none is known. The page keeps drafts
// and messages not sent in the browser's storage of its address, so serving on the same port
// again brings them back.
uint16_t LastHostPort();
// Keeps `port` for the next start; a failure to write it is logged, nothing more.
void RememberHostPort(uint16_t port);

// Builds and starts the application, fills `bindings` with its methods and routes its events
// to `hub`. The bound methods use the returned object: keep it until the server has stopped.
// `on_quit` runs when the application asks to quit (empty: SIGTERM to this process).
Result<std::unique_ptr<HostApp>> RegisterHostBindings(rpc::Bindings& bindings,
                                                      rpc::EventHub& hub,
                                                      std::function<void()> on_quit = {});

}  // namespace kelvanto::bridge
