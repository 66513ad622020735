#pragma once

// What the benchmarks read of a process from /proc.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace corvel::bench {

// A "<field> <n> kB" line of /proc/<pid>/status in KiB (resident memory by default); 0 when
// the process or the field is not there.
inline long status_kib(pid_t pid, std::string_view field = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return 0;
}

// The parent of a process, from the fields after the command name in /proc/<pid>/stat (the
// name itself may hold spaces and parentheses); -1 when the process is not there.
inline pid_t parent_pid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return -1;
  std::istringstream rest(stat.substr(paren + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace corvel::bench
