// Test sources: they answer what the test sets and count what was asked of them. The product's
// real sources arrive with their own modules; these stand in for them in registry and core tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ingest/sources/adapter.h"

namespace velto::ingest::sources::testing {

// Keeps canned answers behind one mutex: a test stores them through the Set methods, and the
// adapter overrides read or change them under the same lock, so a test thread and the code under
// test can share one object. The identity fields are const and need no lock, and the public
// counters are atomics that tests read directly. The derived classes add optional capability
// interfaces by multiple inheritance, so a run-time lookup finds different capabilities on each.
class FakeSource : public SourceAdapter {
 public:
  explicit FakeSource(std::string id, std::string name = "Fake", bool requiresPlugin = true)
      : id_(std::move(id)), name_(std::move(name)), requiresPlugin_(requiresPlugin) {}

  Result<std::vector<Installation>> Detect() override {
    std::lock_guard lock(mu_);
    // Empty text means success, so a failure needs a non-empty message. The error wins even when
    // installations were stored with it.
    if (!detectError_.empty()) return Error(detectError_);
    return installations_;
  }
  std::string DisplayName() const override { return name_; }
  std::string ID() const override { return id_; }
  sources::Status IngestStatus() override {
    std::lock_guard lock(mu_);
    sources::Status s;
    // The other fields keep their defaults, even after StartIngest has set the state to streaming.
    s.State = state_;
    return s;
  }
  Result<void> InstallPlugin(const Installation&) override { return Ok(); }
  bool IsPluginInstalled(const Installation& at) override {
    std::lock_guard lock(mu_);
    // Exact text comparison. installedIn_ starts empty, so before SetInstalledIn an installation
    // with an empty PluginDir counts as installed.
    return at.PluginDir == installedIn_;
  }
  std::vector<uint8_t> LatestPreviewJpeg(int maxSide, int quality) override {
    std::lock_guard lock(mu_);
    // Keeps the latest request alone; {0, 0} means that no preview was asked for yet.
    previewAsked_ = {maxSide, quality};
    return preview_;
  }
  bool RequiresPlugin() const override { return requiresPlugin_; }
  sources::SourceFormat SourceFormat() override { return {1920, 1080, "25"}; }
  Result<void> StartIngest() override {
    std::lock_guard lock(mu_);
    state_ = "streaming";
    return Ok();
  }
  Result<void> StopIngest() override {
    std::lock_guard lock(mu_);
    state_ = "idle";
    // Counts calls, not transitions: stopping an idle source adds one too.
    ++stops;
    return Ok();
  }
  Result<void> UninstallPlugin(const Installation&) override { return Ok(); }
  std::string Vendor() const override { return "Maker"; }

  // Test controls.
  void SetState(std::string state) {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  // Replaces both answers together, so leaving out the error clears an earlier failure.
  void SetDetect(std::vector<Installation> found, std::string error = "") {
    std::lock_guard lock(mu_);
    installations_ = std::move(found);
    detectError_ = std::move(error);
  }
  void SetInstalledIn(std::string pluginDir) {
    std::lock_guard lock(mu_);
    installedIn_ = std::move(pluginDir);
  }
  void SetPreview(std::vector<uint8_t> jpeg) {
    std::lock_guard lock(mu_);
    preview_ = std::move(jpeg);
  }
  std::pair<int, int> PreviewAsked() {
    std::lock_guard lock(mu_);
    return previewAsked_;
  }

  std::atomic<int> stops{0};

 private:
  const std::string id_;
  const std::string name_;
  const bool requiresPlugin_;
  std::mutex mu_;
  std::string state_ = "idle";
  std::vector<Installation> installations_;
  std::string detectError_;
  std::string installedIn_;
  std::vector<uint8_t> preview_;
  std::pair<int, int> previewAsked_{0, 0};
};

// Shaped like a host plug-in source: a plug-in group, its own test pattern and a live offset.
class PluginSource : public FakeSource,
                     public PluginGrouped,
                     public TestPatternArmer,
                     public VideoOffsetSettable {
 public:
  using FakeSource::FakeSource;
  std::string PluginGroup() const override { return "shared-plugin"; }
  // Stores the value and returns it: 5 steps leave armed at 5 and answer 5.
  int SetTestPattern(int steps) override { return armed = steps; }
  void SetVideoOffsetMs(int ms) override { offsetMs = ms; }

  std::atomic<int> armed{0};
  // Starts at -1 so that a test can tell an offset of 0 that was set from one never set.
  std::atomic<int> offsetMs{-1};
};

// Shaped like a capture source: checks itself, holds hardware while selected, restarts, lists
// devices.
class CaptureSource : public FakeSource,
                      public SelfChecking,
                      public Activatable,
                      public Restartable,
                      public DeviceLister,
                      public VideoOffsetSettable {
 public:
  explicit CaptureSource(std::string id) : FakeSource(std::move(id), "Capture", false) {}
  std::string Readiness() override { return "no-device"; }
  Result<void> Activate() override {
    // Counted before the error check, so failed attempts show up in the count as well.
    ++activations;
    if (!activateError.empty()) return Error(activateError);
    return Ok();
  }
  void Deactivate() override { ++deactivations; }
  Result<void> Restart() override {
    ++restarts;
    if (!restartError.empty()) return Error(restartError);
    return Ok();
  }
  Result<nlohmann::ordered_json> Devices() override {
    // The braces nest as array, object, key-value pair, giving one device: index 0, name Card 1.
    return nlohmann::ordered_json::array({{{"index", 0}, {"name", "Card 1"}}});
  }
  void SetVideoOffsetMs(int ms) override { offsetMs = ms; }

  std::atomic<int> activations{0};
  std::atomic<int> deactivations{0};
  std::atomic<int> restarts{0};
  std::atomic<int> offsetMs{-1};
  // Not covered by mu_, unlike the base class's answers: writing it while another thread is in
  // Activate would be a data race.
  std::string activateError;  // set before use
  std::string restartError;   // set before use
};

}  // namespace velto::ingest::sources::testing
