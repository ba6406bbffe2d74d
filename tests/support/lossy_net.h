// Packet loss for tests and benchmarks that run in a network namespace of their own (the Chromium
// wrapper tests/whipsink/chromium/run.sh, `unshare -n`): an nftables table that drops UDP on the
// input hook, at random (numgen) or all of it during a burst. On the input hook the sender's
// sendmsg still succeeds, as on a real path; on the output hook a drop makes it fail and a WebRTC
// stack resends at once, which hides the loss. TCP (signalling, statistics) passes untouched.
// Refuses to work in a namespace that has more than loopback. One owner thread; bursts run on a thread of its
// own.
#pragma once

#include <fmt/format.h>
#include <net/if.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace velto::testing {

class LossyNet {
 public:
  LossyNet() : table_(fmt::format("velto_loss_{}", ::getpid())) {
    // Only where loopback is the sole interface: rules anywhere else would hit traffic that is
    // not the test's.
    if (!loopbackOnly()) {
      why_ = "the network namespace has more than loopback";
      return;
    }
    ok_ =
        nft(fmt::format("add table inet {0}; "
                        "add chain inet {0} input {{ type filter hook input priority -10; policy accept; }}; "
                        "add chain inet {0} burst; add chain inet {0} dropsome; "
                        "add rule inet {0} input jump burst; add rule inet {0} input jump dropsome",
                        table_));
    if (!ok_) why_ = "nft cannot create a table (nftables missing or no permission)";
  }
  ~LossyNet() {
    StopBursts();
    if (ok_) nft(fmt::format("delete table inet {}", table_));
  }
  LossyNet(const LossyNet&) = delete;
  LossyNet& operator=(const LossyNet&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // Drops each UDP packet with probability permille / 1000 (0 stops dropping).
  bool SetLoss(int permille) {
    std::string cmd = fmt::format("flush chain inet {} dropsome", table_);
    if (permille > 0) {
      cmd += fmt::format("; add rule inet {} dropsome meta l4proto udp numgen random mod 1000 < {} drop",
                         table_, permille);
    }
    return nft(cmd);
  }

  // Drops every UDP packet while on.
  bool SetBlackout(bool on) {
    std::lock_guard lock(mu_);
    std::string cmd = fmt::format("flush chain inet {} burst", table_);
    if (on) cmd += fmt::format("; add rule inet {} burst meta l4proto udp drop", table_);
    return nft(cmd);
  }

  // Blackouts of minLen..maxLen, one about every period (±30 %), until StopBursts.
  void StartBursts(std::chrono::milliseconds minLen, std::chrono::milliseconds maxLen,
                   std::chrono::milliseconds period) {
    StopBursts();
    bursts_ = std::jthread([this, minLen, maxLen, period](std::stop_token st) {
      std::mt19937 rng(12345);
      std::uniform_int_distribution<long> len(minLen.count(), maxLen.count());
      std::uniform_int_distribution<long> gap(period.count() * 7 / 10, period.count() * 13 / 10);
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      while (!st.stop_requested()) {
        if (cv.wait_for(lock, st, std::chrono::milliseconds(gap(rng)), [] { return false; })) break;
        if (st.stop_requested()) break;
        SetBlackout(true);
        cv.wait_for(lock, st, std::chrono::milliseconds(len(rng)), [] { return false; });
        SetBlackout(false);
        ++burstCount_;
      }
    });
  }
  void StopBursts() {
    if (bursts_.joinable()) {
      bursts_.request_stop();
      bursts_.join();
    }
    if (ok_) SetBlackout(false);
  }
  int Bursts() const { return burstCount_; }

 private:
  static bool loopbackOnly() {
    struct if_nameindex* all = if_nameindex();
    if (all == nullptr) return false;
    bool only = true;
    for (struct if_nameindex* i = all; i->if_index != 0; ++i) only = only && std::string(i->if_name) == "lo";
    if_freenameindex(all);
    return only;
  }
  static bool nft(const std::string& script) {
    return std::system(fmt::format("nft '{}' >/dev/null 2>&1", script).c_str()) == 0;
  }

  std::string table_;
  bool ok_ = false;
  std::string why_;
  std::mutex mu_;
  std::jthread bursts_;
  std::atomic<int> burstCount_{0};
};

}  // namespace velto::testing
