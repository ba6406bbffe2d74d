// The sampler's figures against /proc read by the test itself over the same interval, and against
// a proc folder of the test's own where a reading fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sysstats/sysstats.h"

namespace velto::sysstats {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compares Sampler with independently read figures: first against the live /proc, then against
// files whose numbers are fixed by the test. CPU figures are differences between two readings, so
// the tests set a baseline, let counters advance and sample again, while memory figures come from
// the latest reading alone. The live tests need tolerances because the two sides read at slightly
// different moments; the FakeProc fixture hands its own folder to the sampler, which allows exact
// percentages and missing files.
constexpr double kMiB = 1024.0 * 1024.0;

struct MachineTicks {
  std::uint64_t busy = 0, total = 0;
};
// Reads the aggregate first line, skipping its "cpu" label. Time waiting for I/O counts as idle,
// and the guest columns are left out because Linux already includes them in user and nice.
MachineTicks machineTicks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  std::uint64_t user, nice, system, idle, iowait, irq, softirq, steal;
  in >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  const std::uint64_t total = user + nice + system + idle + iowait + irq + softirq + steal;
  return {total - idle - iowait, total};
}

std::uint64_t ownTicks() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The command name may itself contain spaces and parentheses, so fields are counted from the
  // last ')'. The first one left is the state, field 3 of the line, which makes f[11] and f[12]
  // fields 14 and 15: user and system time.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string x; rest >> x;) f.push_back(x);
  return std::stoull(f[11]) + std::stoull(f[12]);
}

double meminfoKiB(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  for (std::string k; in >> k;) {
    double v = 0;
    in >> v;
    if (k == key + ":") return v;
    // Drops the rest of the line, unit included, so that the next word read is a key again.
    in.ignore(1024, '\n');
  }
  return -1;
}

double ownRssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  }
  return -1;
}

TEST(Sampler, FiguresMatchProcOverTheSameInterval) {
  Sampler sampler;
  (void)sampler.Sample();
  // The test's first readings come after the sampler's baseline and its last ones before the final
  // Sample, so the sampler's interval slightly encloses the one measured here.
  const MachineTicks m0 = machineTicks();
  const std::uint64_t p0 = ownTicks();
  const auto t0 = std::chrono::steady_clock::now();

  // Keep this process busy for 1.5 s, the footer's interval.
  std::atomic<std::uint64_t> sink{0};
  while (std::chrono::steady_clock::now() - t0 < 1500ms) sink.fetch_add(1, std::memory_order_relaxed);

  const MachineTicks m1 = machineTicks();
  const std::uint64_t p1 = ownTicks();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Stats s = sampler.Sample();

  const double machine = 100.0 * static_cast<double>(m1.busy - m0.busy) / static_cast<double>(m1.total - m0.total);
  EXPECT_NEAR(s.CPUPercent, machine, 10.0);
  EXPECT_GT(s.CPUPercent, 0.0);
  EXPECT_LE(s.CPUPercent, 100.0);

  // Ticks become CPU seconds, measured against one core: at 100 ticks a second, 150 ticks in 1.5 s
  // give 100 %. Several busy threads can exceed 100, unlike the machine figure, which is a share
  // of all cores.
  const double app = 100.0 * static_cast<double>(p1 - p0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
  EXPECT_NEAR(s.AppCPUPercent, app, 15.0);
  EXPECT_GT(s.AppCPUPercent, 5.0) << "1.5 s of spinning went unnoticed";

  EXPECT_DOUBLE_EQ(s.MemTotalMB, meminfoKiB("MemTotal") * 1024.0 / kMiB);
  const double used = (meminfoKiB("MemTotal") - meminfoKiB("MemAvailable")) / 1024.0;
  // Available memory moves between the two reads. The margin is 5 % of the total but at least 128:
  // 800 for a total of 16000, 128 for 2000.
  EXPECT_NEAR(s.MemUsedMB, used, std::max(128.0, s.MemTotalMB * 0.05));
  EXPECT_GT(s.MemUsedMB, 0.0);
  EXPECT_LT(s.MemUsedMB, s.MemTotalMB);
  EXPECT_NEAR(s.AppMemMB, ownRssKiB() / 1024.0, 16.0);
  EXPECT_GT(s.AppMemMB, 0.0);
}

TEST(Sampler, AnIdleIntervalReadsAsLittleProcessLoad) {
  Sampler sampler;
  (void)sampler.Sample();
  std::this_thread::sleep_for(1500ms);
  const Stats s = sampler.Sample();
  EXPECT_LT(s.AppCPUPercent, 20.0);
  EXPECT_GE(s.AppCPUPercent, 0.0);
}

TEST(Sampler, OverlappingCallsFromSeveralThreads) {
  Sampler sampler;
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const Stats s = sampler.Sample();
        if (s.CPUPercent < 0 || s.CPUPercent > 100 || s.AppCPUPercent < 0 || s.MemTotalMB <= 0) ++bad;
      }
    });
  }
  // Joins the threads, so that bad is final when it is checked.
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
}

// A proc folder of the test's own: machine counters it controls and this process's stat line.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velto-proc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "self");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name) << text;
  }
  // user nice system idle iowait irq softirq steal guest guest_nice
  void cpu(std::uint64_t busy, std::uint64_t idle) {
    write("stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                      " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 1\n");
  }
  void self(std::uint64_t utime, std::uint64_t rssPages) {
    // The name holds a space and extra parentheses, so a parser that stops at the first ')' reads
    // the wrong fields. utime lands in field 14 and the resident pages in field 24.
    std::string line = "4242 (odd) name)) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(utime) + " 0 0 0 20 0 1 0 100 1000 " +
                       std::to_string(rssPages) + " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
    write("self/stat", line);
  }
  fs::path root_;
};

TEST_F(FakeProc, MissingMemoryReadingLeavesOnlyMemoryAtZero) {
  cpu(1000, 9000);
  self(0, 256);
  // Construction already takes the baseline, so the counters must be written before it and the
  // first Sample below yields a real difference.
  Sampler sampler(root_.string());
  cpu(1300, 9700);  // 300 of 1000 ticks busy
  self(5, 512);
  const Stats s = sampler.Sample();
  EXPECT_DOUBLE_EQ(s.CPUPercent, 30.0);
  EXPECT_GT(s.AppCPUPercent, 0.0);
  EXPECT_DOUBLE_EQ(s.AppMemMB, 512.0 * static_cast<double>(::sysconf(_SC_PAGESIZE)) / kMiB);
  EXPECT_EQ(s.MemUsedMB, 0.0);
  EXPECT_EQ(s.MemTotalMB, 0.0);

  // Memory back, machine counters gone.
  write("meminfo", "MemTotal:       8000000 kB\nMemFree:  1 kB\nMemAvailable:   6000000 kB\n");
  fs::remove(root_ / "stat");
  const Stats t = sampler.Sample();
  EXPECT_EQ(t.CPUPercent, 0.0);
  EXPECT_DOUBLE_EQ(t.MemTotalMB, 8000000.0 / 1024.0);
  EXPECT_DOUBLE_EQ(t.MemUsedMB, 2000000.0 / 1024.0);
  EXPECT_GT(t.AppMemMB, 0.0);

  // The next good reading compares against the last good one.
  cpu(1400, 9800);
  // From 1300 busy and 9700 idle, 100 of 200 ticks are busy. A baseline reset to zero by the
  // failed reading would give 1400 of 11200, or 12.5 %.
  EXPECT_DOUBLE_EQ(sampler.Sample().CPUPercent, 50.0);
}

TEST(Stats, TravelsWithTheKeysOfThePage) {
  const Stats s{.CPUPercent = 1.5, .AppCPUPercent = 120, .AppMemMB = 3, .MemUsedMB = 4, .MemTotalMB = 5};
  // Comparing the dumped text fixes the order of the keys too, and shows that whole values stay
  // floating-point numbers.
  EXPECT_EQ(ToJson(s).dump(),
            R"({"cpuPercent":1.5,"appCpuPercent":120.0,"appMemMB":3.0,"memUsedMB":4.0,"memTotalMB":5.0})");
}

}  // namespace
}  // namespace velto::sysstats
