#pragma once

// What the benchmarks read of a process from /proc.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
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

}  // namespace corvel::bench
