/*
 * Both functions attach the error to one log record and send it; only the level differs.
 */
#include "base/ignore.h"

#include "base/log.h"

namespace kelvanto::base {

void LogIgnoredError(const Error& err, std::string_view why) { log::Warn().Err(err).Msg(why); }

void LogExpectedError(const Error& err, std::string_view why) { log::Debug().Err(err).Msg(why); }

}  // namespace kelvanto::base
