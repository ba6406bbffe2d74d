// The capture configuration's checks and launch descriptions, read back from the parsed pipeline's
// elements, and running captures of the card stand-in: frames, sound, previews, format, liveness,
// the end of stream and errors, and the start failures.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gstreamer/gstreamer.h"
#include "gstreamer/ptr.h"
#include "ingest/capture/card_stand_in.h"
#include "ingest/capture/config.h"
#include "ingest/capture/driver.h"
#include "ingest/capture/pipeline.h"

namespace velto::ingest::capture {
namespace {

using namespace std::chrono_literals;
using gstreamer::ObjectPtr;

// Checks how capture settings become GStreamer launch texts, and how captures started from such
// texts behave. The configuration tests start nothing: they run Validate on altered settings, or
// parse a launch text into a Parsed and read its elements back. The running tests replace the card
// sources through CardStandIn, start the result with a Config whose callbacks fill a Recorder, and
// poll with eventually until the recorder or the pipeline shows the expected state. Callbacks and
// test share the recorder, so its fields are read under its mutex, and it must outlive the
// capture.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the clock is read, so one that already holds passes with any
  // timeout. Predicates that read a Recorder lock it themselves, so no caller may hold its mutex
  // while waiting here.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Config launchOnly(std::string launch) {
  Config cfg;
  cfg.Launch = std::move(launch);
  return cfg;
}

// The settings the tests start from before changing the fields they are about. They pass Validate
// as they stand, which the first row of the validation table confirms.
DeckLinkConfig valid() {
  return {.DeviceNumber = 0, .Connection = "sdi", .AudioConnection = "embedded", .Mode = "1080p25",
          .PixelFormat = "8bit-yuv", .ColorSpace = "bt709", .Channels = 2, .ScaleToHD = false};
}

// Rows change accepted settings and name the exact message. The row with both mode auto and device
// number -2 proves the order: the device number is checked first, so its message wins over the one
// about the mode.
TEST(CaptureConfig, ValidationRefusesEachFieldsBadFormsInOrder) {
  struct Case {
    std::function<void(DeckLinkConfig&)> change;
    const char* want;  // "" for valid
  };
  // Must live as long as the table: rows keep the pointer from its c_str() and not a copy.
  const std::string pickMode =
      "capture settings: pick the source resolution - the card's automatic detection does not reach the encoder";
  // The limits show in neighbouring rows: a connection of 20 characters passes and one of 21 is
  // refused, a blank connection is accepted, and upper case is refused. Of the channel counts, 0
  // and 16 pass while 1, 4 and -2 do not. The newline in a mode must come back escaped in the
  // message.
  const std::vector<Case> cases = {
      {[](DeckLinkConfig&) {}, ""},
      {[](DeckLinkConfig& c) { c.DeviceNumber = -1; }, "capture settings: device number -1"},
      {[](DeckLinkConfig& c) { c.DeviceNumber = 3; }, ""},
      {[](DeckLinkConfig& c) { c.Connection = ""; }, ""},
      {[](DeckLinkConfig& c) { c.Connection = "  "; }, ""},
      {[](DeckLinkConfig& c) { c.Connection = "optical-sdi"; }, ""},
      {[](DeckLinkConfig& c) { c.Connection = "abcdefghij0123456789x"; },
       R"(capture settings: unusable connection "abcdefghij0123456789x")"},
      {[](DeckLinkConfig& c) { c.Connection = "abcdefghij0123456789"; }, ""},
      {[](DeckLinkConfig& c) { c.Connection = "SDI"; }, R"(capture settings: unusable connection "SDI")"},
      {[](DeckLinkConfig& c) { c.Connection = "optical_sdi"; },
       R"(capture settings: unusable connection "optical_sdi")"},
      {[](DeckLinkConfig& c) { c.AudioConnection = "aes ebu"; },
       R"(capture settings: unusable audio connection "aes ebu")"},
      {[](DeckLinkConfig& c) { c.AudioConnection = ""; }, ""},
      {[](DeckLinkConfig& c) { c.Mode = "auto"; }, pickMode.c_str()},
      {[](DeckLinkConfig& c) { c.Mode = ""; }, pickMode.c_str()},
      {[](DeckLinkConfig& c) { c.Mode = "auto", c.DeviceNumber = -2; }, "capture settings: device number -2"},
      {[](DeckLinkConfig& c) { c.Mode = "AUTO"; }, R"(capture settings: unusable mode "AUTO")"},
      {[](DeckLinkConfig& c) { c.Mode = "1080P25"; }, R"(capture settings: unusable mode "1080P25")"},
      {[](DeckLinkConfig& c) { c.Mode = "1080p25\n"; }, R"(capture settings: unusable mode "1080p25\n")"},
      {[](DeckLinkConfig& c) { c.PixelFormat = "8bit yuv"; }, R"(capture settings: unusable pixel format "8bit yuv")"},
      {[](DeckLinkConfig& c) { c.PixelFormat = ""; }, ""},
      {[](DeckLinkConfig& c) { c.ColorSpace = "BT709"; }, R"(capture settings: unknown colour space "BT709")"},
      {[](DeckLinkConfig& c) { c.ColorSpace = "rec709"; }, R"(capture settings: unknown colour space "rec709")"},
      {[](DeckLinkConfig& c) { c.ColorSpace = ""; }, ""},
      {[](DeckLinkConfig& c) { c.ColorSpace = "default"; }, ""},
      {[](DeckLinkConfig& c) { c.ColorSpace = "bt2020"; }, ""},
      {[](DeckLinkConfig& c) { c.Channels = 1; }, "capture settings: 1 audio channels"},
      {[](DeckLinkConfig& c) { c.Channels = 4; }, "capture settings: 4 audio channels"},
      {[](DeckLinkConfig& c) { c.Channels = -2; }, "capture settings: -2 audio channels"},
      {[](DeckLinkConfig& c) { c.Channels = 0; }, ""},
      {[](DeckLinkConfig& c) { c.Channels = 16; }, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    DeckLinkConfig c = valid();
    cases[i].change(c);
    const Status st = c.Validate();
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), cases[i].want) << "case " << i;
  }
  // The stored defaults (mode "auto") never open a capture.
  const Status defaults = ValidateCaptureInput(settings::DefaultDeckLinkInput());
  ASSERT_FALSE(defaults.ok());
  EXPECT_EQ(defaults.error().Message(), pickMode);
}

// The parsed launch description: the elements of the given names with their properties.
class Parsed {
 public:
  // EnsureInit has to come before the parser is used. With the fatal-errors flag the parser
  // returns no bin for a faulty description, where it could otherwise hand back a partly built
  // one.
  explicit Parsed(const std::string& launch) {
    gstreamer::EnsureInit();
    GError* err = nullptr;
    bin_.reset(gst_parse_launch_full(launch.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &err));
    // The parser returns a floating reference; sinking it makes it a full one, which bin_ gives up
    // when it is destroyed.
    if (bin_) gst_object_ref_sink(bin_.get());
    error_ = err != nullptr ? err->message : "";
    if (err != nullptr) g_error_free(err);
  }
  bool ok() const { return bin_ != nullptr && error_.empty(); }
  const std::string& error() const { return error_; }
  // The lookup returns a reference of its own, which the ObjectPtr releases, or null when no
  // element has the name. bin_ must be set, so tests assert ok() first.
  ObjectPtr<GstElement> get(const char* name) const {
    return ObjectPtr<GstElement>(gst_bin_get_by_name(GST_BIN(bin_.get()), name));
  }
  bool has(const char* name) const { return get(name) != nullptr; }
  // An enum or plain property in its text form (enum nick, number, boolean).
  std::string prop(const char* element, const char* property) const {
    auto e = get(element);
    // A missing element or property yields a bracketed text instead of a failure here, so the
    // caller's comparison fails and prints which of the two it was.
    if (!e) return "<no " + std::string(element) + ">";
    GValue v = G_VALUE_INIT;
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(e.get()), property);
    if (spec == nullptr) return "<no property>";
    g_value_init(&v, spec->value_type);
    g_object_get_property(G_OBJECT(e.get()), property, &v);
    std::string out;
    if (G_VALUE_HOLDS_ENUM(&v)) {
      // The nick is the form a launch description uses, such as sdi or auto. Peeking takes no
      // reference on the enum class, which is already loaded because the element has a property of
      // that type.
      GEnumValue* ev = g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(spec->value_type)), g_value_get_enum(&v));
      out = ev != nullptr ? ev->value_nick : "?";
    } else {
      gchar* s = gst_value_serialize(&v);
      out = s != nullptr ? s : "";
      g_free(s);
    }
    g_value_unset(&v);
    return out;
  }
  // The caps of the capsfilter right before the element of this name.
  std::string capsBefore(const char* name) const {
    auto e = get(name);
    if (!e) return "";
    ObjectPtr<GstPad> sink(gst_element_get_static_pad(e.get(), "sink"));
    // Follows the link upstream from the sink pad. An unlinked pad has no peer, and the answer is
    // then empty, as it is for a missing element or a neighbour without a caps property, such as a
    // queue.
    ObjectPtr<GstPad> peer(gst_pad_get_peer(sink.get()));
    if (!peer) return "";
    GstElement* filter = gst_pad_get_parent_element(peer.get());
    std::string out;
    // Looks for the property and not for the element's type, so a capssetter answers as well as a
    // capsfilter; the check on vt below relies on that.
    if (filter != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(filter), "caps") != nullptr) {
      GstCaps* caps = nullptr;
      g_object_get(filter, "caps", &caps, nullptr);
      gchar* s = gst_caps_to_string(caps);
      out = s;
      g_free(s);
      gst_caps_unref(caps);
    }
    if (filter != nullptr) gst_object_unref(filter);
    return out;
  }

 private:
  ObjectPtr<GstElement> bin_;
  std::string error_;
};

TEST(CaptureConfig, LaunchDescriptionsBuildTheCardsElementsWithTheSettings) {
  DeckLinkConfig c = valid();
  c.DeviceNumber = 1;
  c.Connection = "";
  c.PixelFormat = " ";
  c.ColorSpace = "bt601";
  c.Mode = "ntsc";
  c.Channels = 8;
  c.ScaleToHD = true;
  const Parsed p(DeckLinkLaunch(c));
  ASSERT_TRUE(p.ok()) << p.error() << "\n" << DeckLinkLaunch(c);
  EXPECT_EQ(p.prop("vsrc", "device-number"), "1");
  EXPECT_EQ(p.prop("vsrc", "connection"), "auto") << "a blank connection is automatic";
  EXPECT_EQ(p.prop("vsrc", "mode"), "ntsc");
  EXPECT_EQ(p.prop("vsrc", "video-format"), "auto");
  EXPECT_EQ(p.prop("asrc", "device-number"), "1");
  EXPECT_EQ(p.prop("asrc", "connection"), "embedded");
  EXPECT_EQ(p.prop("asrc", "channels"), "8");
  EXPECT_EQ(p.capsBefore("asink"), "");  // a queue sits between
  EXPECT_EQ(p.prop("asink", "sync"), "false");
  EXPECT_EQ(p.prop("vsink", "max-buffers"), "2");
  EXPECT_EQ(p.prop("vsink", "drop"), "true");
  EXPECT_EQ(p.prop("vsink", "emit-signals"), "false");
  EXPECT_EQ(p.prop("psink", "max-buffers"), "1");
  // The scaled size is a range, not a fixed value: even widths up to 1920 and even heights up to
  // 1080 pass, with square pixels, so these caps do not force a smaller source up to full HD.
  EXPECT_EQ(p.capsBefore("vsink"),
            "video/x-raw, format=(string)BGRA, width=(int)[ 2, 1920, 2 ], height=(int)[ 2, 1080, 2 ], "
            "pixel-aspect-ratio=(fraction)1/1");
  // bt601 on an NTSC mode: SMPTE 170M primaries.
  std::string launch = DeckLinkLaunch(c);
  EXPECT_NE(launch.find("capssetter caps=\"video/x-raw,colorimetry=2:4:16:4\""), std::string::npos) << launch;

  struct Case {
    const char* colorSpace;
    const char* mode;
    const char* colorimetry;
  };
  // The bt601 rows differ only in the last number, 3 for pal and 4 for ntsc2398, so the mode takes
  // part in the choice. A default or empty colour space gives an empty colorimetry, and then no
  // capssetter is expected.
  for (const Case& k : {Case{"bt601", "pal", "2:4:16:3"}, Case{"bt601", "ntsc2398", "2:4:16:4"},
                        Case{"bt709", "1080p25", "2:3:5:1"}, Case{"bt2020", "2160p50", "2:6:13:7"},
                        Case{"default", "1080p25", ""}, Case{"", "1080p25", ""}}) {
    DeckLinkConfig d = valid();
    d.ColorSpace = k.colorSpace;
    d.Mode = k.mode;
    d.Channels = 0;
    EXPECT_EQ(d.Colorimetry(), k.colorimetry) << k.colorSpace << " " << k.mode;
    const Parsed q(DeckLinkLaunch(d));
    ASSERT_TRUE(q.ok()) << q.error();
    EXPECT_EQ(q.prop("vsrc", "mode"), k.mode);
    EXPECT_EQ(q.prop("vsrc", "connection"), "sdi");
    EXPECT_EQ(q.prop("vsrc", "video-format"), "8bit-yuv");
    EXPECT_FALSE(q.has("asrc")) << "no channels, no audio branch";
    EXPECT_FALSE(q.has("asink"));
    EXPECT_EQ(q.capsBefore("vsink"), "video/x-raw, format=(string)BGRA");
    // The capssetter, when there is one, feeds the tee.
    const std::string before = q.capsBefore("vt");
    if (*k.colorimetry == 0) {
      EXPECT_EQ(before, "") << "no capssetter";
    } else {
      EXPECT_EQ(before, std::string("video/x-raw, colorimetry=(string)") + k.colorimetry);
    }
  }
}

// A running capture of the card stand-in, recording what its callbacks receive.
struct Recorder {
  // Guards the fields below, which the callbacks fill while the test reads. It is not recursive,
  // so frames() must not be called by code that holds it.
  std::mutex mu;
  std::vector<size_t> frameBytes;
  std::vector<int64_t> framePts;
  size_t audioSamples = 0;
  std::vector<std::string> errors;

  // The callbacks keep a pointer to this recorder. Tests therefore declare the recorder before the
  // capture, so that the capture is destroyed first.
  Config config(const std::string& launch) {
    Config cfg;
    cfg.Launch = launch;
    cfg.OnVideo = [this](std::span<const uint8_t> f, int64_t pts) {
      std::lock_guard lock(mu);
      frameBytes.push_back(f.size());
      framePts.push_back(pts);
    };
    cfg.OnAudio = [this](std::span<const float> s, int64_t) {
      std::lock_guard lock(mu);
      audioSamples += s.size();
    };
    cfg.OnError = [this](const std::string& text) {
      std::lock_guard lock(mu);
      errors.push_back(text);
    };
    return cfg;
  }
  size_t frames() {
    std::lock_guard lock(mu);
    return frameBytes.size();
  }
};

TEST(CapturePipeline, DeliversFramesSoundAndPreviewsOfTheCardsFormat) {
  DeckLinkConfig c = valid();
  c.Mode = "ntsc-p";
  c.ColorSpace = "default";
  Recorder rec;
  auto started = Start(rec.config(testing::CardStandIn(DeckLinkLaunch(c))));
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& p = **started;
  EXPECT_FALSE(p.Live()) << "nothing arrived yet";
  ASSERT_TRUE(eventually([&] { return rec.frames() >= 10 && p.PreviewJPEG() != nullptr; }));
  EXPECT_TRUE(p.Live());
  const Format f = p.Format();
  EXPECT_EQ(f, (Format{720, 486, 30000, 1001, 720, 486}));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.frameBytes.front(), 720U * 486U * 4U) << "BGRA rows tightly packed";
    EXPECT_GT(rec.framePts.back(), rec.framePts.front());
    EXPECT_TRUE(rec.errors.empty());
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rec.mu);
    return rec.audioSamples >= 48000;
  }));

  // The preview: a 480x270 JPEG.
  auto jpeg = p.PreviewJPEG();
  ASSERT_GE(jpeg->size(), 4U);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  ObjectPtr<GstElement> psink = p.Element("psink");
  ASSERT_TRUE(psink);
  ObjectPtr<GstPad> pad(gst_element_get_static_pad(psink.get(), "sink"));
  gstreamer::CapsPtr caps(gst_pad_get_current_caps(pad.get()));
  ASSERT_TRUE(caps);
  int w = 0, h = 0;
  gst_structure_get_int(gst_caps_get_structure(caps.get(), 0), "width", &w);
  gst_structure_get_int(gst_caps_get_structure(caps.get(), 0), "height", &h);
  EXPECT_EQ(w, 480);
  EXPECT_EQ(h, 270);

  p.Stop();
  EXPECT_FALSE(p.Element("vsrc")) << "stopped";
  p.Stop();
  const size_t after = rec.frames();
  // 200 ms would hold about six frames at 29.97 per second, enough for a late one to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.frames(), after) << "no frame after Stop";
  EXPECT_EQ(p.Format(), f) << "the format stays readable";
  EXPECT_NE(p.PreviewJPEG(), nullptr);
  // Live goes by the age of the last sample and not by Stop, so it turns false only with time; 5 s
  // leaves room beyond the 2 s.
  EXPECT_TRUE(eventually([&] { return !p.Live(); }, 5s)) << "not live 2 s after the last sample";
}

// The preview branch can run ahead of the stream's own: no picture is offered before the format a
// start needs is known. The stream's branch is held shut here by a valve.
TEST(CapturePipeline, NoPreviewBeforeTheStreamsFormatIsKnown) {
  DeckLinkConfig c = valid();
  std::string launch = testing::CardStandIn(DeckLinkLaunch(c));
  const std::string_view sink = "appsink name=vsink";
  const size_t at = launch.find(sink);
  ASSERT_NE(at, std::string::npos);
  // The held sink must not keep the pipeline from playing while it waits for its first buffer.
  launch.replace(at, sink.size(), "valve name=hold drop=true ! appsink name=vsink async=false");
  Recorder rec;
  auto started = Start(rec.config(launch));
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& p = **started;
  ObjectPtr<GstElement> psink = p.Element("psink");
  ASSERT_TRUE(psink);
  // Reads the sink's own last sample, so it tells that the branch produced a picture even while
  // PreviewJPEG offers none. The property returns a reference, which has to be given back.
  const auto previewed = [&] {
    GstSample* last = nullptr;
    g_object_get(psink.get(), "last-sample", &last, nullptr);
    const bool any = last != nullptr;
    if (last != nullptr) gst_sample_unref(last);
    return any;
  };
  ASSERT_TRUE(eventually(previewed)) << "the preview branch encodes pictures";
  std::this_thread::sleep_for(600ms);  // a few more at its 5 per second, each handed over
  // Width 0 stands for a format not yet known. At 5 pictures a second about three came through
  // during the sleep, and none of them may be offered.
  EXPECT_EQ(p.Format().Width, 0);
  EXPECT_EQ(p.PreviewJPEG(), nullptr);

  g_object_set(p.Element("hold").get(), "drop", FALSE, nullptr);
  ASSERT_TRUE(eventually([&] { return p.PreviewJPEG() != nullptr; }));
  EXPECT_EQ(p.Format().Width, 1920);
  EXPECT_GT(rec.frames(), 0U);
  p.Stop();
}

TEST(CapturePipeline, ScalingToHDKeepsTheSourceSizeApart) {
  for (const bool scale : {false, true}) {
    DeckLinkConfig c = valid();
    c.Mode = "2160p25";
    c.Channels = 0;
    c.ScaleToHD = scale;
    Recorder rec;
    auto started = Start(rec.config(testing::CardStandIn(DeckLinkLaunch(c), {.pattern = "solid-color", .extra = ""})));
    ASSERT_TRUE(started.ok()) << started.error().Message();
    ASSERT_TRUE(eventually([&] { return rec.frames() >= 2; }, 60s));
    const Format f = (*started)->Format();
    EXPECT_EQ(f.SrcWidth, 3840);
    EXPECT_EQ(f.SrcHeight, 2160);
    EXPECT_EQ(f.Width, scale ? 1920 : 3840);
    EXPECT_EQ(f.Height, scale ? 1080 : 2160);
    // Declared after the capture, so the mutex is free again before the capture is destroyed and a
    // callback waiting for it can finish.
    std::lock_guard lock(rec.mu);
    // The frame follows the output size: 3840 * 2160 * 4 is 33177600 bytes unscaled, and 1920 *
    // 1080 * 4 is 8294400 scaled.
    EXPECT_EQ(rec.frameBytes.front(), static_cast<size_t>(f.Width * f.Height * 4));
    EXPECT_EQ(rec.audioSamples, 0U) << "no channels, no sound";
  }
}

TEST(CapturePipeline, EndOfStreamAndErrorsAreReportedOnceAndStopTheCapture) {
  DeckLinkConfig c = valid();
  c.Mode = "pal-p";
  c.Channels = 0;
  {
    Recorder rec;
    // The source ends its stream after five buffers. With no channels there is no audio branch
    // that would keep the pipeline from reaching its end.
    auto started = Start(rec.config(testing::CardStandIn(DeckLinkLaunch(c), {.pattern = "smpte", .extra = "num-buffers=5"})));
    ASSERT_TRUE(started.ok()) << started.error().Message();
    ASSERT_TRUE(eventually([&] { return (*started)->LastError() == "Playback ended"; }));
    EXPECT_TRUE(eventually([&] { return !(*started)->Element("vsrc"); })) << "the capture stopped itself";
    (*started)->Stop();
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.errors, std::vector<std::string>{"Playback ended"});
  }
  {
    Recorder rec;
    auto started = Start(rec.config(testing::CardStandIn(DeckLinkLaunch(c))));
    ASSERT_TRUE(started.ok()) << started.error().Message();
    ASSERT_TRUE(eventually([&] { return rec.frames() > 0; }));
    auto vsrc = (*started)->Element("vsrc");
    GError* err = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "signal lost");
    // Posts an error as if the source had raised it. The element takes over the message, which
    // holds its own copy of the error, so err can be freed next. Neither the error's text nor the
    // debug details may turn up in LastError or OnError, which both give only the general text.
    gst_element_post_message(vsrc.get(), gst_message_new_error(GST_OBJECT(vsrc.get()), err,
                                                               "see https://user:pw@card.example/x?key=1"));
    g_error_free(err);
    ASSERT_TRUE(eventually([&] { return (*started)->LastError() == "Output error"; }));
    EXPECT_TRUE(eventually([&] { return !(*started)->Element("vsrc"); }));
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.errors, std::vector<std::string>{"Output error"});
  }
}

TEST(CapturePipeline, StartFailuresSayWhatIsMissing) {
  // A mode nick the card's element does not know.
  DeckLinkConfig c = valid();
  c.Mode = "1440x1080p50";
  auto unknownMode = Start(launchOnly(DeckLinkLaunch(c)));
  ASSERT_FALSE(unknownMode.ok());
  EXPECT_TRUE(unknownMode.error().Message().starts_with("capture pipeline: ")) << unknownMode.error().Message();

  // An element called vsink exists here, but it is a fakesink, and the start is expected to say
  // that there is no vsink.
  auto noSink = Start(launchOnly("videotestsrc name=vsrc is-live=true ! fakesink name=vsink"));
  ASSERT_FALSE(noSink.ok());
  EXPECT_EQ(noSink.error().Message(), "capture pipeline has no vsink");

  // The card itself, on a machine without its driver.
  if (DeckLinkDriver().ok()) GTEST_SKIP() << "this machine has the DeckLink driver";
  c.Mode = "1080p25";
  // Timed because a start without a card must give up by itself. The kind kNoDriver lets a caller
  // tell this failure from others without reading the text.
  const auto t0 = std::chrono::steady_clock::now();
  auto noCard = Start(launchOnly(DeckLinkLaunch(c)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "no hang";
  ASSERT_FALSE(noCard.ok());
  EXPECT_TRUE(noCard.error().Is(kNoDriver)) << noCard.error().Message();
  EXPECT_TRUE(noCard.error().Message().starts_with("capture start: DeckLink driver not installed (libDeckLinkAPI.so"))
      << noCard.error().Message();
}

}  // namespace
}  // namespace velto::ingest::capture
