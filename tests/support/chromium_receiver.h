// Headless Chromium as a second, independent WHIP receiver: the receiver page of
// tests/whipsink/chromium, whose script that folder's run.sh (the test's wrapper) names in
// VELTO_CHROMIUM_RECEIVER. It accepts one bearer token and reports what it decoded on GET /stats.
// Link the test with velto_whip_test_sender (HttpGet).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/child.h"
#include "whip-test-endpoint/http_get.h"

namespace velto::testing {

class ChromiumReceiver {
 public:
  // The receiver's script, or null when the test does not run inside the wrapper.
  static const char* Script() {
    return std::getenv("VELTO_CHROMIUM_RECEIVER");  // NOLINT(concurrency-mt-unsafe): read before any thread
  }

  // Starts it, accepting token. Chromium stays off the test's session bus: nothing it would start
  // there outlives it.
  ChromiumReceiver(const char* script, const std::string& token)
      : child_({"/usr/bin/env", "node", script}, {"TOKEN=" + token, "DBUS_SESSION_BUS_ADDRESS=disabled:"}) {}

  // Waits until it listens: its WHIP URL, or empty after recording a failure with its error output.
  std::string Listen(std::chrono::seconds timeout = std::chrono::seconds(90)) {
    const auto line = child_.Line(timeout);
    const std::string prefix = "listening ";
    if (!line || !line->starts_with(prefix)) {
      ADD_FAILURE() << "the receiver did not start: " << child_.Err();
      return "";
    }
    const std::string whipURL = line->substr(prefix.size());
    statsURL_ = whipURL.substr(0, whipURL.rfind("/whip")) + "/stats";
    return whipURL;
  }

  // What it reports now; an empty object while it does not answer.
  nlohmann::json Stats() const {
    const auto body = whipsink_test::HttpGet(statsURL_);
    auto j = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json::object();
    return j.is_object() ? j : nlohmann::json::object();
  }

  // Waits until a session is active and it decoded more than 30 pictures, some sound and the
  // picture's bars; stats holds the last report either way.
  bool WaitDecoding(std::chrono::seconds timeout, nlohmann::json& stats) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      stats = Stats();
      if (stats.value("active", false) && stats.contains("video") && stats["video"].value("framesDecoded", 0) > 30 &&
          stats.contains("audio") && stats["audio"].value("totalAudioEnergy", 0.0) > 0 && stats.contains("bars"))
        return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Ends it with SIGTERM: its exit status (0 when it shut down cleanly).
  int Stop() {
    child_.Signal(SIGTERM);
    return child_.Wait();
  }
  std::string Err() { return child_.Err(); }

 private:
  Child child_;
  std::string statsURL_;
};

// Every bar the receiver sampled from the picture is the stand-ins' blue.
inline void ExpectBlueBars(const nlohmann::json& stats) {
  ASSERT_TRUE(stats.contains("bars")) << stats.dump();
  for (const auto& rgb : stats["bars"]) {
    EXPECT_LT(rgb[0].get<int>(), 40) << stats["bars"].dump();
    EXPECT_LT(rgb[1].get<int>(), 40) << stats["bars"].dump();
    EXPECT_GT(rgb[2].get<int>(), 200) << stats["bars"].dump();
  }
}

}  // namespace velto::testing
