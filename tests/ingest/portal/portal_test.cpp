// The ScreenCast portal client against the fake portal on a private desktop (session bus,
// PipeWire, WirePlumber, a solid-colour test stream): the cast's node, descriptor and restore
// token, frames read through pipewiresrc, the restore token skipping the picker, the picker's
// refusals, a cancelled wait, the desktop ending the cast, and a desktop without a portal.
#include <fcntl.h>
#include <sys/stat.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "gstreamer/gstreamer.h"
#include "gstreamer/ptr.h"
#include "ingest/portal/screencast.h"
#include "support/scoped_env.h"
#include "support/screencast_desk.h"

namespace velto::ingest::portal {
namespace {

using namespace std::chrono_literals;
using gstreamer::ObjectPtr;
using testing::ScopedEnv;
using testing::ScreenCastDesk;

constexpr uint32_t kColour = 0xff20c040;  // ARGB of the test stream

class ScreenCastPortal : public ::testing::Test {
 protected:
  // One desktop for the suite: starting PipeWire and its session manager is the slow part.
  static void SetUpTestSuite() {
    gstreamer::EnsureInit();
    desk_ = ScreenCastDesk::Start({.portalBin = FAKE_PORTAL_BIN, .castBin = TEST_CAST_BIN, .argb = kColour, .portalArgs = {}}).release();
  }
  static void TearDownTestSuite() {
    delete desk_;  // NOLINT(cppcoreguidelines-owning-memory): the suite's one desktop
    desk_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(desk_, nullptr);
    for (const auto& var : desk_->Env()) {
      const auto eq = var.find('=');
      env_.Set(var.substr(0, eq), var.substr(eq + 1));
    }
    desk_->Command("picker accept");
    desk_->SkipRecords();
  }

  static ScreenCastDesk* desk_;
  ScopedEnv env_;
};
ScreenCastDesk* ScreenCastPortal::desk_ = nullptr;

// Waits for a text handed to a Cast's ClosedFn on the portal thread.
class ClosedText {
 public:
  Cast::ClosedFn Fn() {
    return [this](const std::string& text) {
      const std::lock_guard lock(mu_);
      text_ = text;
      cv_.notify_all();
    };
  }
  std::optional<std::string> Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return text_.has_value(); });
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> text_;
};

struct Rgb {
  int r, g, b;
};

// The centre pixel of a frame read from the cast through pipewiresrc, or nullopt when none came.
std::optional<Rgb> readPixel(const Cast& cast) {
  const std::string launch = cast.SourceLaunch("vsrc", 30) +
                             "! videoconvert ! video/x-raw,format=RGB ! appsink name=out sync=false max-buffers=1 drop=true";
  GError* raw = nullptr;
  ObjectPtr<GstElement> pipeline(gst_parse_launch(launch.c_str(), &raw));
  gstreamer::GErrorPtr err(raw);
  if (!pipeline) {
    ADD_FAILURE() << launch << ": " << (err ? err->message : "");
    return std::nullopt;
  }
  ObjectPtr<GstElement> sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  std::optional<Rgb> px;
  gstreamer::SamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 20 * GST_SECOND));
  if (sample) {
    GstBuffer* buf = gst_sample_get_buffer(sample.get());
    const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample.get()), 0);
    int w = 0, h = 0;
    gst_structure_get_int(s, "width", &w);
    gst_structure_get_int(s, "height", &h);
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      const int stride = (w * 3 + 3) / 4 * 4;
      const auto* p = map.data + static_cast<ptrdiff_t>(h / 2) * stride + static_cast<ptrdiff_t>(w / 2) * 3;
      px = Rgb{p[0], p[1], p[2]};
      gst_buffer_unmap(buf, &map);
    }
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return px;
}

TEST_F(ScreenCastPortal, ProbeReadsWhatTheDesktopOffers) {
  auto caps = Probe();
  ASSERT_TRUE(caps.ok()) << caps.error().Message();
  EXPECT_EQ(caps->Version, 4U);
  EXPECT_EQ(caps->SourceTypes, kMonitor | kWindow);
  EXPECT_EQ(caps->CursorModes, kCursorHidden | kCursorEmbedded);
}

TEST_F(ScreenCastPortal, ADesktopWithoutPortalOrBusIsNotReady) {
  const std::string dir = desk_->RuntimeDir();
  struct Case {
    const char* what;
    std::optional<std::string> bus, runtime;
    const char* message;
  };
  const std::vector<Case> cases = {
      // The folder holds the desktop's own bus, found through XDG_RUNTIME_DIR alone: it has a
      // portal, so a bus without one is a second bus of its own below.
      {"no bus at all", std::nullopt, "/nonexistent", "no session bus"},
      {"a bus that is gone", "unix:path=" + dir + "/no-such-bus", std::nullopt, "no session bus: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env;
    env.Set("DBUS_SESSION_BUS_ADDRESS", c.bus);
    env.Set("XDG_RUNTIME_DIR", c.runtime);
    auto caps = Probe(2s);
    ASSERT_FALSE(caps.ok());
    EXPECT_TRUE(caps.error().Is(kNoPortal));
    EXPECT_TRUE(caps.error().Message().starts_with(c.message)) << caps.error().Message();
  }
  // A session bus that runs but has no portal on it.
  testing::Child other({"dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=1",
                        "--address=unix:tmpdir=" + dir},
                       {}, {.err = testing::Output::kDiscard});
  const auto address = other.Line(10s);
  ASSERT_TRUE(address);
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address->c_str());
  auto caps = Probe(2s);
  ASSERT_FALSE(caps.ok());
  EXPECT_TRUE(caps.error().Is(kNoPortal));
  EXPECT_TRUE(caps.error().Message().starts_with("screen cast portal: ")) << caps.error().Message();
  auto cast = Start({}, {});
  ASSERT_FALSE(cast.ok());
  EXPECT_TRUE(cast.error().Is(kNoPortal));
}

TEST_F(ScreenCastPortal, StartsTheCastAndPipeWireSrcReadsItsPicture) {
  auto cast = Start({.Types = kWindow | kMonitor, .Pointer = true, .RestoreToken = ""}, {});
  ASSERT_TRUE(cast.ok()) << cast.error().Message();
  EXPECT_EQ(desk_->Record("select"), "select types=3 cursor=2 persist=2 restore=-");
  EXPECT_TRUE(desk_->Record("picker shown"));
  const auto started = desk_->Record("start");
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, fmt::format("start node={} token={}", desk_->Node(), (*cast)->RestoreToken()));
  EXPECT_FALSE((*cast)->RestoreToken().empty());
  EXPECT_EQ((*cast)->Stream().NodeId, desk_->Node());
  EXPECT_EQ((*cast)->Stream().SourceType, kWindow);
  EXPECT_EQ((*cast)->Stream().Width, 320);
  EXPECT_FALSE((*cast)->Closed());

  const int fd = (*cast)->PipeWireFd();
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  struct stat before{}, after{};
  ASSERT_EQ(::fstat(fd, &before), 0);
  const auto px = readPixel(**cast);
  ASSERT_TRUE(px) << "no frame through pipewiresrc";
  EXPECT_NEAR(px->r, 0x20, 6);
  EXPECT_NEAR(px->g, 0xc0, 6);
  EXPECT_NEAR(px->b, 0x40, 6);
  // pipewiresrc worked on a duplicate: the cast's own descriptor is still open and still the
  // same socket.
  ASSERT_EQ(::fstat(fd, &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // A second reader of the same cast (a restarted capture) gets frames too.
  EXPECT_TRUE(readPixel(**cast));

  cast->reset();
  EXPECT_TRUE(desk_->Record("session closed by client"));
}

TEST_F(ScreenCastPortal, TheRestoreTokenSkipsThePickerOnceAndIsRenewed) {
  std::string token;
  {
    auto first = Start({.Types = kMonitor, .Pointer = false, .RestoreToken = ""}, {});
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(desk_->Record("select"), "select types=1 cursor=1 persist=2 restore=-");
    EXPECT_TRUE(desk_->Record("picker shown"));
    token = (*first)->RestoreToken();
    ASSERT_FALSE(token.empty());
  }
  // A restart: a new process would pass the stored token the same way.
  auto second = Start({.Types = kMonitor, .Pointer = false, .RestoreToken = token}, {});
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(desk_->Record("select"), "select types=1 cursor=1 persist=2 restore=" + token);
  EXPECT_TRUE(desk_->Record("picker restored"));
  const std::string renewed = (*second)->RestoreToken();
  EXPECT_FALSE(renewed.empty());
  EXPECT_NE(renewed, token);
  EXPECT_EQ((*second)->Stream().NodeId, desk_->Node());
  EXPECT_TRUE(readPixel(**second));
  second->reset();

  // The old token was spent: the user is asked again.
  auto third = Start({.Types = kMonitor, .Pointer = false, .RestoreToken = token}, {});
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_TRUE(desk_->Record("picker shown"));
}

TEST_F(ScreenCastPortal, ThePickersRefusalsGiveTheirTextsAndEndTheSession) {
  struct Case {
    const char* picker;
    const ErrorKind* kind;
    const char* text;
  };
  for (const Case& c : {Case{"cancel", &kCancelled, kCancelledText}, Case{"fail", &kRefused, kRefusedText}}) {
    SCOPED_TRACE(c.picker);
    desk_->Command(std::string("picker ") + c.picker);
    auto cast = Start({}, {});
    ASSERT_FALSE(cast.ok());
    EXPECT_TRUE(cast.error().Is(*c.kind));
    EXPECT_EQ(cast.error().Message(), c.text);
    EXPECT_TRUE(desk_->Record("session closed by client"));
  }
}

TEST_F(ScreenCastPortal, StoppingTheWaitDismissesThePicker) {
  desk_->Command("picker hold");
  std::stop_source stop;
  std::optional<Error> failure;
  bool started = false;
  std::jthread starter([&] {
    auto cast = Start({}, {}, stop.get_token());
    started = cast.ok();
    if (!cast) failure = cast.error();
  });
  ASSERT_TRUE(desk_->Record("picker shown"));
  stop.request_stop();
  starter.join();
  EXPECT_FALSE(started);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->Is(kCancelled)) << failure->Message();
  EXPECT_TRUE(desk_->Record("request closed"));
  EXPECT_TRUE(desk_->Record("session closed by client"));
}

TEST_F(ScreenCastPortal, TheDesktopEndingTheCastIsReportedOnce) {
  ClosedText closed;
  auto cast = Start({}, closed.Fn());
  ASSERT_TRUE(cast.ok()) << cast.error().Message();
  desk_->Command("close");
  EXPECT_EQ(closed.Wait(20s), std::string(kClosedText));
  EXPECT_TRUE((*cast)->Closed());
  cast->reset();
  // The session was the desktop's to close: the client did not close it again.
  for (const auto& line : desk_->RecordsSoFar()) EXPECT_NE(line, "session closed by client");
}

TEST_F(ScreenCastPortal, OnlyWhatThePortalsVersionAndModesAllowIsAskedFor) {
  // Asking for a cursor mode the portal does not list closes the session (the fake does as the
  // real one), and before version 4 there is no persistence.
  desk_->Command("caps 3 1 1");
  auto cast = Start({.Types = kWindow | kMonitor, .Pointer = true, .RestoreToken = "stale"}, {});
  desk_->Command("caps 4 3 3");
  ASSERT_TRUE(cast.ok()) << cast.error().Message();
  EXPECT_EQ(desk_->Record("select"), "select types=1 cursor=- persist=0 restore=-");
  EXPECT_EQ((*cast)->Stream().SourceType, kMonitor);
  EXPECT_TRUE((*cast)->RestoreToken().empty());
}

}  // namespace
}  // namespace velto::ingest::portal
