#pragma once
// Looks at a process group through /proc, for ending what a server left behind.
#include <sys/types.h>

#include <vector>

namespace kelvanto::mcp {

// The live members of the group (zombies, which only wait to be reaped, left out) other
// than `except`.
std::vector<pid_t> GroupMembers(pid_t pgid, pid_t except = 0);

}  // namespace kelvanto::mcp
