/*
 * Stops the managed processes at shutdown, logging the step before waiting.
 */
#include "app/process_service.h"

#include "base/log.h"

namespace kelvanto::app {

void ProcessService::Stop(const Context&) {
  log::Info().Msg("shutdown: stopping managed processes");
  StopAll();
}

}  // namespace kelvanto::app
