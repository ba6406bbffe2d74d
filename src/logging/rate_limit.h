// Rate limit of repeated log lines: a flood of lines of one shape (a sender reconnecting in a loop,
// a fault reported per packet) must not rotate the whole history out of the log. Lines of one shape
// (the message with every run of digits taken as one) pass freely up to a burst, then at a steady
// rate; the ones left out are counted and reported in one line when the shape passes again or
// has been quiet for a second. Not thread-safe: the logger calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto::logging {

struct RatePolicy {
  double Burst = 100;     // lines of one shape that pass back to back
  double PerSecond = 10;  // lines of one shape that pass each second after the burst
  std::size_t Shapes = 256;  // shapes tracked; beyond them the rest share one allowance
};

class RateLimiter {
 public:
  explicit RateLimiter(RatePolicy policy = {}) : policy_(policy) {}

  // A report of lines left out: how many, the level and the last message of them.
  struct LeftOut {
    uint64_t Count = 0;
    int32_t Level = 0;
    std::string Sample;
  };

  // Whether a line of this level and message is written now. When it is and lines of its shape
  // were left out before it, *before gets their report.
  bool Admit(int32_t level, std::string_view message, int64_t nowNs, LeftOut* before);

  // Reports of shapes whose left-out lines have had no successor for a second (each reported
  // once); looks at most once a second. With all, every pending report at once (closing).
  std::vector<LeftOut> TakeQuiet(int64_t nowNs, bool all = false);

  // Forgets every shape and what was left out (the file those lines belonged to was emptied).
  void Reset();

  // The shape of a message: every run of decimal digits becomes one '#'.
  static std::string Shape(std::string_view message);

 private:
  struct Entry {
    double tokens = 0;
    int64_t refilledNs = 0;
    int64_t lastLeftOutNs = 0;
    LeftOut leftOut;
  };
  Entry& entryFor(std::string_view message, int64_t nowNs);
  void refill(Entry& e, int64_t nowNs) const;

  RatePolicy policy_;
  std::unordered_map<std::string, Entry> entries_;
  Entry overflow_;
  bool overflowStarted_ = false;
  int64_t lastSweepNs_ = 0;
};

// The line that reports left-out lines.
std::string LeftOutMessage(const RateLimiter::LeftOut& leftOut);

}  // namespace velto::logging
