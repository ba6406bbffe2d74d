/*
 * Keeps one token bucket per message shape, so that lines differing only in their numbers share an
 * allowance. Admit finds the bucket, refills it for the time passed, then either spends a token or
 * adds the line to the bucket's pending report. That report leaves once, with the next admitted
 * line or through TakeQuiet. Time comes only from the caller's nowNs, and nothing here locks.
 */
#include "logging/rate_limit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/format.h"

namespace velto::logging {
namespace {

constexpr int64_t kSecondNs = 1000000000;
// The sample in a report is cut, so that a report never costs more than the lines it replaces.
constexpr std::size_t kSampleBytes = 160;

}  // namespace

// Writes '#' for the first digit of a run and skips the rest: "took 15 ms, try 3" becomes "took #
// ms, try #".
std::string RateLimiter::Shape(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  bool inDigits = false;
  for (const char c : message) {
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (!digit) {
      out.push_back(c);
    } else if (!inDigits) {
      out.push_back('#');
    }
    inDigits = digit;
  }
  return out;
}

// Half a second at 10 per second adds 5 tokens, capped at Burst. A clock that steps back changes
// nothing, so it takes no tokens away.
void RateLimiter::refill(Entry& e, int64_t nowNs) const {
  if (nowNs > e.refilledNs) {
    const double add = static_cast<double>(nowNs - e.refilledNs) / kSecondNs * policy_.PerSecond;
    e.tokens = std::min(policy_.Burst, e.tokens + add);
    e.refilledNs = nowNs;
  }
}

RateLimiter::Entry& RateLimiter::entryFor(std::string_view message, int64_t nowNs) {
  std::string shape = Shape(message);
  if (auto it = entries_.find(shape); it != entries_.end()) return it->second;
  if (entries_.size() >= policy_.Shapes) {
    // Shapes at their full allowance with nothing to report hold no state worth keeping.
    for (auto& [key, e] : entries_) refill(e, nowNs);
    std::erase_if(entries_, [&](const auto& kv) {
      return kv.second.tokens >= policy_.Burst && kv.second.leftOut.Count == 0;
    });
  }
  // Still full after the purge: new shapes share one bucket, filled to Burst only on its first
  // use, since filling it for each shape would let a flood of distinct lines through.
  if (entries_.size() >= policy_.Shapes) {
    if (!overflowStarted_) {
      overflow_.tokens = policy_.Burst;
      overflow_.refilledNs = nowNs;
      overflowStarted_ = true;
    }
    return overflow_;
  }
  Entry& e = entries_[std::move(shape)];
  e.tokens = policy_.Burst;
  e.refilledNs = nowNs;
  return e;
}

bool RateLimiter::Admit(int32_t level, std::string_view message, int64_t nowNs, LeftOut* before) {
  Entry& e = entryFor(message, nowNs);
  refill(e, nowNs);
  if (e.tokens < 1) {
    ++e.leftOut.Count;
    // The most severe level among them (ERROR is 1).
    e.leftOut.Level = e.leftOut.Count == 1 ? level : std::min(e.leftOut.Level, level);
    e.leftOut.Sample.assign(message.substr(0, kSampleBytes));
    e.lastLeftOutNs = nowNs;
    return false;
  }
  e.tokens -= 1;
  // Without a before pointer the report stays pending for a later call.
  if (e.leftOut.Count > 0 && before != nullptr) *before = std::exchange(e.leftOut, LeftOut{});
  return true;
}

void RateLimiter::Reset() {
  entries_.clear();
  overflow_ = Entry{};
  overflowStarted_ = false;
}

std::vector<RateLimiter::LeftOut> RateLimiter::TakeQuiet(int64_t nowNs, bool all) {
  std::vector<LeftOut> out;
  // all skips both this wait and the quiet second asked of each entry.
  if (!all && nowNs - lastSweepNs_ < kSecondNs) return out;
  lastSweepNs_ = nowNs;
  auto take = [&](Entry& e) {
    if (e.leftOut.Count > 0 && (all || nowNs - e.lastLeftOutNs >= kSecondNs)) {
      out.push_back(std::exchange(e.leftOut, {}));
    }
  };
  for (auto& [shape, e] : entries_) take(e);
  take(overflow_);
  return out;
}

std::string LeftOutMessage(const RateLimiter::LeftOut& leftOut) {
  return fmt::format("logging: repeated lines left out (count={}, last={})", leftOut.Count, Quote(leftOut.Sample));
}

}  // namespace velto::logging
