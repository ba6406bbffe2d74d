// The sound of one process for the screen capture: the process tap recording it into its ring,
// and a thread of this feed's own moving the ring into the capture's appsrc "asrc" every 5 ms.
// The tap is one per process: a newer feed takes it over from an older one (which then stays
// silent), and a feed releases it only while it is still the owner. The feed's thread alone
// starts, reads and stops the tap. Construct and destroy on any one thread.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

#include "gstreamer/ptr.h"

namespace velto::ingest::sources::screen {

class TapFeed {
 public:
  explicit TapFeed(int64_t pid) : pid_(pid) {}
  // Ends the thread and releases the tap if it is still this feed's.
  ~TapFeed();
  TapFeed(const TapFeed&) = delete;
  TapFeed& operator=(const TapFeed&) = delete;

  // Finds the appsrc "asrc" in the capture pipeline and starts feeding it; without one nothing
  // runs. Once.
  void Attach(GstElement* pipeline);

 private:
  void run(const std::stop_token& st);

  const int64_t pid_;
  gstreamer::ObjectPtr<GstElement> appsrc_;
  std::jthread thread_;  // last: joined while the rest lives
};

}  // namespace velto::ingest::sources::screen
