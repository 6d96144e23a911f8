#include "mcp/process_group.h"

#include "executil/process_tree.h"

namespace kelvanto::mcp {

std::vector<pid_t> GroupMembers(pid_t pgid, pid_t except) {
  // executil's reader: a process that ends while it is read is simply not listed.
  std::vector<pid_t> out;
  for (const executil::ProcStat& st : executil::ListProcesses())
    if (st.pid != except && st.pgrp == pgid && st.state != 'Z' && st.state != 'X') out.push_back(st.pid);
  return out;
}

}  // namespace kelvanto::mcp
