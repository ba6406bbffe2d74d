// Test sender: the WHIP pipeline's launch description around our whipclientsink, fed with a
// test wedge (and a frame counter) from a pusher thread. Owns its pipeline and thread; Stop()
// (or the destructor) ends both.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gstreamer/ptr.h"

namespace velto::whipsink_test {

// Registers our element (once) and initialises GStreamer.
void InitGst();

// Polls pred every 20 ms until it holds or timeout passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

struct SenderOptions {
  std::string url;
  std::string token;
  int width = 320;
  int height = 240;
  int fpsNum = 30;
  int fpsDen = 1;
  bool audio = true;
  bool audioTone = false;  // push a 440 Hz tone into the application audio source
  bool motion = false;     // fill a band of every frame with fresh noise so the encoder needs bits
  // Baseline for benchmarks: the same encoders and payloaders on a bare webrtcbin, signalled by
  // this class instead of by whipclientsink.
  bool plainWebrtcbin = false;
  bool plainNack = false;  // the bare webrtcbin retransmits video (do-nack on its transceiver)
  std::string cc = "gcc";
  int videoKbps = 1000;
  int minPct = 20;
  int startPct = 100;
  std::string preset = "ultrafast";
  // Called for each frame before the push with its counter; returns the push time (µs, monotonic).
  std::function<void(uint16_t counter, int64_t pushUs)> onPush;
  // When set, replaces the default encoder-setup handler (which mirrors the application's).
  std::function<bool(const std::string& consumer, const std::string& pad, GstElement* enc)> encoderSetup;
  std::vector<std::pair<std::string, std::string>> signallerProps;  // extra child properties
};

struct BusError {
  std::string message;
  std::string debug;
  GQuark domain = 0;
  int code = 0;
  int httpStatus = -1;  // the details' "http-status" of a signalling error; -1 when absent
};

class Sender {
 public:
  explicit Sender(SenderOptions o);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  static std::string LaunchDescription(const SenderOptions& o);

  bool Start();
  void Stop();
  std::optional<BusError> WaitError(std::chrono::milliseconds timeout);

  GstElement* pipeline() const { return pipeline_.get(); }
  GstElement* sink() const { return ws_.get(); }
  // The x264 encoder the sink created (null before); reference owned by the Sender.
  GstElement* VideoEncoder();
  std::string StatsText();  // the sink's stats structure serialised, for failure messages
  // Per key, the largest value in the sink's stats structure at any depth (a field counts when it
  // is named the key or ends in "-" and the key), read with gst_structure_get_*; absent keys are 0.
  std::map<std::string, long long> RtpCounters(const std::vector<std::string>& keys);

  std::atomic<int> consumersAdded{0};
  std::atomic<int> consumersRemoved{0};
  std::atomic<int> forceKeyUnits{0};
  std::atomic<int64_t> encodedFrames{0};
  std::mutex mu;
  std::vector<std::string> encoderFactories;
  std::vector<std::string> payloaderFactories;
  std::string consumerId;
  gstreamer::ObjectPtr<GstElement> webrtcbin;  // set once consumer-added fired

 private:
  void pushLoop(std::stop_token st);
  void setUpPlain();
  void postPlainOffer();

  SenderOptions o_;
  gstreamer::ObjectPtr<GstElement> pipeline_;
  gstreamer::ObjectPtr<GstElement> ws_;
  gstreamer::ObjectPtr<GstElement> vsrc_;
  gstreamer::ObjectPtr<GstElement> asrc_;
  gstreamer::ObjectPtr<GstElement> x264_;
  uint32_t noise_ = 2463534242u;
  std::jthread pusher_;
  std::jthread signalling_;  // plain mode: the HTTP exchange
  std::string resource_;     // plain mode: the session to delete
  bool stopped_ = false;
};

}  // namespace velto::whipsink_test
