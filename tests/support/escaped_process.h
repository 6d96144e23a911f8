#pragma once
// A descendant that leaves every trace of the command that started it: a session of its own
// (setsid -f), a cleared environment, descriptors only to /dev/null, and a parent that is
// gone. Nothing in /proc links it to the command any more, so only a sweep that does not rely
// on the command's session, marker or pipes ends it.
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"

namespace kelvanto::testing {

// Shell text that starts `sleep 300` that way, writes its pid to `file` and returns once
// setsid's own process, its parent, is gone. `file` must need no quoting.
inline std::string EscapedSleep(const std::filesystem::path& file) {
  const std::string f = file.string();
  return "setsid -f sh -c 'echo $$ > " + f + "; exec env -i sleep 300' </dev/null >/dev/null 2>&1; "
         "while [ ! -s " + f + " ]; do :; done; p=$(cat " + f + "); "
         "while grep -qx setsid /proc/$(cut -d' ' -f4 /proc/$p/stat)/comm 2>/dev/null; do :; done";
}

// The pid such a command wrote, or 0.
inline pid_t EscapedPid(const std::filesystem::path& file) {
  auto text = base::ReadFile(file);
  return text ? static_cast<pid_t>(std::atoi(text->c_str())) : 0;
}

}  // namespace kelvanto::testing
