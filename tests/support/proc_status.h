// Figures of a process from /proc/PID/status, for tests that check what it holds (threads,
// address space) before and after some work.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace velto::testing {

// The number after "<field>:" in /proc/<pid>/status (kB for the Vm* fields), -1 when absent.
inline int64_t ProcStatus(std::string_view field, pid_t pid = ::getpid()) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size()));
  }
  return -1;
}

inline int64_t ThreadCount(pid_t pid = ::getpid()) {
  return ProcStatus("Threads", pid);
}

}  // namespace velto::testing
