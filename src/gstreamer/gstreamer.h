// Media runtime start and pipeline bus watching, shared by every module that builds pipelines.
// EnsureInit may be called from any thread; WatchBus and WatchPipelineBus run their callbacks on a
// thread of their own that the returned BusWatch owns. That thread sleeps in a private GLib main
// context until a message arrives or a stop is asked for: no polling.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace velto::gstreamer {

// Initialises GStreamer once per process and registers the project's own elements. Later calls,
// and calls made while the first is still running, wait for it and return. MT safe.
void EnsureInit();

// The bus watch task of one pipeline. Destroying it asks the task to end and joins it, so it must
// not be destroyed from one of its own callbacks.
class BusWatch {
 public:
  BusWatch() = default;
  BusWatch(BusWatch&&) noexcept = default;
  BusWatch& operator=(BusWatch&&) noexcept = default;
  BusWatch(const BusWatch&) = delete;
  BusWatch& operator=(const BusWatch&) = delete;
  ~BusWatch() = default;  // jthread requests stop and joins

  // True while the task has not been joined.
  bool Running() const noexcept { return thread_.joinable(); }
  // Asks the task to end and waits for it (it wakes at once). Not from a callback.
  void Join() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  friend BusWatch WatchBus(GstBus*, GstMessageType, std::stop_token, std::function<bool(GstMessage*)>);
  std::jthread thread_;
};

// Calls on_message for every message of the given types posted on bus (a reference is taken)
// until it returns false, stop is requested or the BusWatch goes away. Other messages are dropped.
// The bus must have no other watch (GStreamer allows one per bus).
[[nodiscard]] BusWatch WatchBus(GstBus* bus, GstMessageType types, std::stop_token stop,
                                std::function<bool(GstMessage*)> on_message);

// Watches bus (a reference is taken; the caller keeps its own) until stop is requested or the
// returned BusWatch goes away. End of stream logs "<name> pipeline: EOS", reports "Playback
// ended" to on_error (when given) and calls on_done; an error message is logged with every URL
// redacted, reported as "Output error" and calls on_done. Either ends the watch. Other messages
// are ignored. Callbacks run on the watch thread.
[[nodiscard]] BusWatch WatchPipelineBus(GstBus* bus, std::stop_token stop, std::string name,
                                        std::function<void(std::string)> on_error,
                                        std::function<void()> on_done);

// Replaces each http(s) URL in text by "<scheme>://<host>/<redacted>", or by "<redacted-url>"
// when it has no usable host, so that paths, queries and credentials never reach the log.
std::string RedactURLs(std::string_view text);

}  // namespace velto::gstreamer
