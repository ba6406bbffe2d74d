/*
 * Exercises GStreamer start-up, the removal of URL details from text, and the watch on a
 * pipeline's bus. The bus tests build a small pipeline from a launch line, hand its bus to
 * WatchPipelineBus and then cause an end of stream, an error or a stop request. Callbacks report
 * through promises on which the test thread waits with a time limit. Where the log is checked,
 * Join comes first, so the watch has finished writing by then.
 */
#include "gstreamer/gstreamer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gstreamer/ptr.h"
#include "support/log_capture.h"

namespace velto::gstreamer {
namespace {

using namespace std::chrono_literals;

TEST(EnsureInit, ConcurrentCallersAllReturnInitialised) {
  std::vector<std::jthread> callers;
  callers.reserve(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      EnsureInit();
      if (gst_is_initialized() == TRUE) done.fetch_add(1);
    });
  }
  // Clearing the vector joins the threads, so the count is final when it is compared with 4.
  callers.clear();
  EXPECT_EQ(done.load(), 4);
  EnsureInit();  // a later call is a no-op
  EXPECT_TRUE(gst_is_initialized());
}

TEST(RedactURLs, KeepsOnlySchemeAndHost) {
  struct Case {
    std::string in, want;
  };
  // In the third case user:pw and the path go, port 8080 stays, and the comma after the URL is
  // left alone. A missing host or a port that is no number costs the whole URL, as nothing in it
  // can be kept reliably.
  const std::vector<Case> cases = {
      {"no url here", "no url here"},
      {"GET https://live.example.com/whip/abc?token=secret failed",
       "GET https://live.example.com/<redacted> failed"},
      {"at http://user:pw@10.0.0.1:8080/x, then", "at http://10.0.0.1:8080/<redacted>, then"},
      {"(see https://h.example/a) and 'http://[::1]:9/q'",
       "(see https://h.example/<redacted>) and 'http://[::1]:9/<redacted>'"},
      {"http:///nohost end", "<redacted-url> end"},
      {"https://host:notaport/p", "<redacted-url>"},
      {"\"https://a.example\"", "\"https://a.example/<redacted>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURLs(c.in), c.want) << c.in;
}

struct Pipeline {
  ObjectPtr<GstElement> p;
  explicit Pipeline(const char* launch) {
    EnsureInit();
    GError* err = nullptr;
    GstElement* e = gst_parse_launch(launch, &err);
    GErrorPtr owned(err);
    EXPECT_EQ(err, nullptr) << (err ? err->message : "");
    // A parsed element starts with a floating reference; sinking it gives p a reference of its own
    // to drop.
    p.reset(GST_ELEMENT(gst_object_ref_sink(e)));
  }
  // An element must be in the NULL state before its last reference goes, and this body runs before
  // p is released.
  ~Pipeline() { gst_element_set_state(p.get(), GST_STATE_NULL); }
  ObjectPtr<GstBus> Bus() const { return ObjectPtr<GstBus>(gst_element_get_bus(p.get())); }
};

struct Calls {
  // A promise takes one value, so a callback that ran twice would throw instead of passing
  // unnoticed.
  std::promise<std::string> error;
  std::promise<void> done;
};

TEST(WatchPipelineBus, EndOfStreamReportsPlaybackEnded) {
  testing::LogCapture log;
  Pipeline pl("audiotestsrc num-buffers=3 ! fakesink");
  std::stop_source stop;
  Calls calls;
  auto err = calls.error.get_future();
  auto done = calls.done.get_future();
  auto watch = WatchPipelineBus(
      pl.Bus().get(), stop.get_token(), "capture",
      [&](std::string t) { calls.error.set_value(std::move(t)); }, [&] { calls.done.set_value(); });
  ASSERT_NE(gst_element_set_state(pl.p.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(err.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(err.get(), "Playback ended");
  ASSERT_EQ(done.wait_for(1s), std::future_status::ready);
  watch.Join();
  EXPECT_EQ(log.With("capture pipeline: EOS").size(), 1U);
}

TEST(WatchPipelineBus, ErrorIsLoggedRedactedAndEndsTheWatch) {
  testing::LogCapture log;
  Pipeline pl("fakesrc name=src ! fakesink");
  std::stop_source stop;
  Calls calls;
  auto done = calls.done.get_future();
  // No error callback: the done callback alone must run.
  auto watch =
      WatchPipelineBus(pl.Bus().get(), stop.get_token(), "capture", nullptr, [&] { calls.done.set_value(); });
  ObjectPtr<GstElement> src(gst_bin_get_by_name(GST_BIN(pl.p.get()), "src"));
  GError* gerr = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "read failed");
  // Posting hands the message over to the bus, but the message holds its own copy of gerr, which
  // is why gerr is still freed here.
  gst_element_post_message(src.get(), gst_message_new_error(GST_OBJECT(src.get()), gerr,
                                                            "fetching https://cdn.example/p?sig=abc"));
  g_error_free(gerr);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  watch.Join();
  const auto lines = log.With("capture pipeline:");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "capture pipeline: read failed | src=src | fetching https://cdn.example/<redacted>");
}

TEST(WatchPipelineBus, RealFailureReportsOutputError) {
  testing::LogCapture log;
  Pipeline pl("filesrc name=reader location=/nonexistent/velto ! fakesink");
  std::stop_source stop;
  Calls calls;
  auto err = calls.error.get_future();
  auto done = calls.done.get_future();
  auto watch = WatchPipelineBus(
      pl.Bus().get(), stop.get_token(), "file", [&](std::string t) { calls.error.set_value(std::move(t)); },
      [&] { calls.done.set_value(); });
  // The result is ignored because opening the absent file is meant to fail; the error message on
  // the bus is what counts.
  gst_element_set_state(pl.p.get(), GST_STATE_PLAYING);
  ASSERT_EQ(err.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(err.get(), "Output error");
  ASSERT_EQ(done.wait_for(1s), std::future_status::ready);
  watch.Join();
  const auto lines = log.With("file pipeline: ");
  ASSERT_EQ(lines.size(), 1U);
  // Only the source name is compared, since the texts around it come from GStreamer.
  EXPECT_NE(lines[0].find(" | src=reader | "), std::string::npos) << lines[0];
}

TEST(WatchPipelineBus, StopSignalEndsTheWatchWithoutCallbacks) {
  Pipeline pl("fakesrc ! fakesink");
  std::stop_source stop;
  std::atomic<int> calls{0};
  // The pipeline is never started, so only the stop request can end this watch.
  auto watch = WatchPipelineBus(
      pl.Bus().get(), stop.get_token(), "capture", [&](const std::string&) { calls++; }, [&] { calls++; });
  EXPECT_TRUE(watch.Running());
  stop.request_stop();
  const auto start = std::chrono::steady_clock::now();
  watch.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace velto::gstreamer
