// System statistics: machine CPU and memory use and this process's CPU and resident memory, read
// from /proc. A Sampler compares against its previous sample, so its percentages describe the
// time between two successive calls. Sample may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace velto::sysstats {

struct Stats {
  double CPUPercent = 0;     // "cpuPercent": whole machine, 0–100, since the previous sample
  double AppCPUPercent = 0;  // "appCpuPercent": this process in percent of one core (may pass 100)
  double AppMemMB = 0;       // "appMemMB": this process's resident memory in MiB
  double MemUsedMB = 0;      // "memUsedMB": used physical memory (total minus available) in MiB
  double MemTotalMB = 0;     // "memTotalMB": total physical memory in MiB
};
nlohmann::ordered_json ToJson(const Stats& s);

class Sampler {
 public:
  // Takes the first reading, against which the first Sample compares. procRoot is where the
  // proc file system is mounted (tests give a folder of their own).
  explicit Sampler(std::string procRoot = "/proc");

  // One reading of each value, without waiting. A value whose reading fails stays 0.
  Stats Sample();

 private:
  struct CPUTimes {
    bool ok = false;
    std::uint64_t busy = 0, total = 0;  // machine, in clock ticks
  };
  struct ProcTimes {
    bool ok = false;
    std::uint64_t ticks = 0;  // this process's user + system time
    bool rssOk = false;
    std::uint64_t rssPages = 0;
    std::chrono::steady_clock::time_point at;
  };
  CPUTimes readMachineCPU() const;
  ProcTimes readProcessCPU() const;

  const std::string root_;
  std::mutex mu_;
  CPUTimes lastMachine_;  // guarded by mu_
  ProcTimes lastProcess_;  // guarded by mu_
};

}  // namespace velto::sysstats
