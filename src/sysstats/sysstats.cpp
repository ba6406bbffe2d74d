/*
 * Turns text read from the proc file system into one set of CPU and memory figures. Memory values
 * come straight from a single reading, while both CPU percentages need two: the constructor stores
 * a first pair of counters, and Sample reads new ones, divides the differences and keeps the new
 * pair for the next call. The stored pair is shared between calls and touched under the mutex once
 * construction is over. A reading that fails is marked as such and leaves its value at 0.
 */
#include "sysstats/sysstats.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/json_fields.h"

namespace velto::sysstats {
namespace {

constexpr double kBytesToMiB = 1.0 / (1024.0 * 1024.0);

struct MemInfo {
  std::uint64_t totalKiB = 0, availableKiB = 0;
  bool haveTotal = false, haveAvailable = false;
};

bool readMemInfo(const std::string& path, MemInfo& out) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib = 0;
    if (!(fields >> key >> kib)) continue;
    if (key == "MemTotal:") {
      out.totalKiB = kib;
      out.haveTotal = true;
    } else if (key == "MemAvailable:") {
      out.availableKiB = kib;
      out.haveAvailable = true;
    }
  }
  // Available may not exceed total, because Sample subtracts the two as unsigned numbers.
  return out.haveTotal && out.haveAvailable && out.availableKiB <= out.totalKiB;
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and
// parentheses: the first is the state (field 3).
std::vector<std::string> statFields(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  // The last parenthesis ends the name even when the name holds some itself, as in "7 (a) b) S 1".
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

bool toU64(const std::string& s, std::uint64_t& out) {
  try {
    size_t used = 0;
    out = std::stoull(s, &used);
    // Trailing characters make it fail: "12x" stops after 2 of 3.
    return used == s.size();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

nlohmann::ordered_json ToJson(const Stats& s) {
  static constexpr json::Fields kFields{
      json::Field{"cpuPercent", &Stats::CPUPercent}, json::Field{"appCpuPercent", &Stats::AppCPUPercent},
      json::Field{"appMemMB", &Stats::AppMemMB},     json::Field{"memUsedMB", &Stats::MemUsedMB},
      json::Field{"memTotalMB", &Stats::MemTotalMB},
  };
  return kFields.Write(s);
}

Sampler::Sampler(std::string procRoot) : root_(std::move(procRoot)) {
  lastMachine_ = readMachineCPU();
  lastProcess_ = readProcessCPU();
}

Sampler::CPUTimes Sampler::readMachineCPU() const {
  std::ifstream in(root_ + "/stat");
  std::string label;
  if (!in || !(in >> label) || label != "cpu") return {};
  // user nice system idle iowait irq softirq steal; guest time is already counted in user.
  std::uint64_t v[8] = {};
  for (auto& x : v) {
    if (!(in >> x)) return {};
  }
  CPUTimes t{.ok = true};
  for (auto x : v) t.total += x;
  // Idle and iowait count as not busy: with a total of 1000, idle 800 and iowait 50, busy is 150.
  t.busy = t.total - v[3] - v[4];
  return t;
}

Sampler::ProcTimes Sampler::readProcessCPU() const {
  // The list starts at field 3, so field n sits at index n - 3: field 14 at 11, field 24 at 21.
  const auto f = statFields(root_ + "/self/stat");
  ProcTimes t{.at = std::chrono::steady_clock::now()};
  std::uint64_t utime = 0, stime = 0;
  // utime and stime are fields 14 and 15, the resident set (in pages) field 24.
  if (f.size() > 12 && toU64(f[11], utime) && toU64(f[12], stime)) {
    t.ok = true;
    t.ticks = utime + stime;
  }
  t.rssOk = f.size() > 21 && toU64(f[21], t.rssPages);
  return t;
}

Stats Sampler::Sample() {
  Stats s;
  const CPUTimes machine = readMachineCPU();
  const ProcTimes process = readProcessCPU();
  {
    std::lock_guard lock(mu_);
    // A growing total rules out division by zero, and the busy check keeps the unsigned difference
    // from wrapping. From 150 of 1000 to 200 of 1200 gives 100 * 50 / 200 = 25.
    if (machine.ok && lastMachine_.ok && machine.total > lastMachine_.total && machine.busy >= lastMachine_.busy) {
      s.CPUPercent = 100.0 * static_cast<double>(machine.busy - lastMachine_.busy) /
                     static_cast<double>(machine.total - lastMachine_.total);
    }
    // A failed reading keeps the older baseline, so the next percentage spans the longer time.
    if (machine.ok) lastMachine_ = machine;
    if (process.ok && lastProcess_.ok && process.ticks >= lastProcess_.ticks) {
      const double seconds = std::chrono::duration<double>(process.at - lastProcess_.at).count();
      static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
      if (seconds > 0 && ticksPerSecond > 0) {
        // 50 ticks at 100 per second over 0.25 s give 200, two full cores.
        s.AppCPUPercent = 100.0 * static_cast<double>(process.ticks - lastProcess_.ticks) /
                          static_cast<double>(ticksPerSecond) / seconds;
      }
    }
    if (process.ok) lastProcess_ = process;
  }

  if (MemInfo mem; readMemInfo(root_ + "/meminfo", mem)) {
    s.MemTotalMB = static_cast<double>(mem.totalKiB * 1024) * kBytesToMiB;
    s.MemUsedMB = static_cast<double>((mem.totalKiB - mem.availableKiB) * 1024) * kBytesToMiB;
  }
  if (process.rssOk) {
    s.AppMemMB =
        static_cast<double>(process.rssPages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) * kBytesToMiB;
  }
  return s;
}

}  // namespace velto::sysstats
