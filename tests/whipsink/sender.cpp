/*
 * Feeds stamped video frames, and a tone on request, into a GStreamer pipeline around
 * whipclientsink and records what the sink does with them. The constructor builds the pipeline
 * from text and hooks the sink's signals, Start sets it playing and starts one pushing thread, and
 * Stop ends that thread before the pipeline goes to NULL. Signal handlers and pad probes run with
 * a raw pointer to the Sender, so it has to outlive the running pipeline. They write the kept
 * encoder, the webrtcbin and the factory names under mu, because tests read them from other
 * threads.
 */
#include "whipsink/sender.h"

#include <fmt/format.h>
#include <gst/app/gstappsrc.h>

#include <cmath>
#include <ctime>
#include <vector>

#include "gstreamer/whipsink/whipsink.h"
#include "whip-test-endpoint/frame_stamp.h"

namespace velto::whipsink_test {
namespace {

// Widens the seconds before multiplying: 2 s and 3500 ns give 2000003.
int64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

// The static's initializer runs once even when several threads call this together, so each Sender
// can call it freely.
void InitGst() {
  static bool done = [] {
    gst_init(nullptr, nullptr);
    return velto::gstreamer::whipsink::RegisterStatic();
  }();
  (void)done;
}

// Polls on the caller's thread every 20 ms, so a slow pred can overrun the timeout. The last call
// after the deadline means pred runs at least once, even with a zero timeout, and catches a change
// during the final sleep.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

std::string Sender::LaunchDescription(const SenderOptions& o) {
  // The application's description, written the same way.
  long long max = o.videoKbps * 1000LL;
  // The sink's bitrates are in bit/s while the options are in kbit/s and percent. With videoKbps
  // 4000 and minPct 10 this is 4000 * 10 * 1000 / 100 = 400000.
  long long min = o.videoKbps * static_cast<long long>(o.minPct) * 1000 / 100;
  long long start = o.videoKbps * static_cast<long long>(o.startPct) * 1000 / 100;
  std::string d = fmt::format(
      "whipclientsink name=ws congestion-control={} max-bitrate={} min-bitrate={} start-bitrate={} "
      "video-caps=video/x-h264 ",
      o.cc, max, min, start);
  // do-timestamp=false because pushLoop sets each PTS itself. With the byte and time limits off,
  // the queue is bounded by 4 frames alone and drops the oldest when full, so a slow encoder loses
  // frames instead of adding delay.
  d += fmt::format(
      "appsrc name=vsrc is-live=true do-timestamp=false format=time block=false caps=\""
      "video/x-raw,format=BGRA,width={},height={},framerate={}/{}\""
      " ! queue max-size-buffers=4 max-size-bytes=0 max-size-time=0 leaky=downstream ! ws. ",
      o.width, o.height, o.fpsNum, o.fpsDen);
  if (o.audio) {
    // The live silent source keeps the mixer supplied when no tone is pushed into asrc.
    d += fmt::format(
        "audiomixer name=amix ! ws. audiotestsrc is-live=true wave=silence ! audioconvert ! amix. "
        "appsrc name=asrc is-live=true do-timestamp=true format=time block=false caps=\""
        "audio/x-raw,format=F32LE,rate=48000,channels={},layout=interleaved\""
        " ! queue max-size-buffers=8 leaky=downstream ! audioconvert ! audioresample ! amix.",
        2);
  }
  return d;
}

// If parsing fails, pipeline_ and the element pointers stay null; Start then returns false, and
// Stop and the destructor skip them.
Sender::Sender(SenderOptions o) : o_(std::move(o)) {
  InitGst();
  GError* err = nullptr;
  pipeline_ = gst_parse_launch(LaunchDescription(o_).c_str(), &err);
  if (pipeline_ == nullptr) {
    fmt::print(stderr, "parse: {}\n", err ? err->message : "?");
    g_clear_error(&err);
    return;
  }
  // Takes over the floating reference, so the Sender owns the pipeline. The named lookups below
  // return references of their own; asrc_ is null when the description has no audio.
  gst_object_ref_sink(pipeline_);
  ws_ = gst_bin_get_by_name(GST_BIN(pipeline_), "ws");
  vsrc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "vsrc");
  asrc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "asrc");
  gst_child_proxy_set(GST_CHILD_PROXY(ws_), "signaller::whip-endpoint", o_.url.c_str(),
                      "signaller::auth-token", o_.token.c_str(), nullptr);
  for (auto& [k, v] : o_.signallerProps) {
    GObject* target = nullptr;
    GParamSpec* spec = nullptr;
    std::string path = "signaller::" + k;
    // Goes through the property spec so that a string value is converted to the property's own
    // type. The lookup returns a reference on target, to be dropped here.
    if (gst_child_proxy_lookup(GST_CHILD_PROXY(ws_), path.c_str(), &target, &spec)) {
      gst_util_set_object_arg(target, spec->name, v.c_str());
      g_object_unref(target);
    }
  }
  // Keeps the newest consumer: its id and webrtcbin change together under mu, and the previous
  // bin's reference is released first.
  g_signal_connect(ws_, "consumer-added",
                   G_CALLBACK(+[](GstElement*, const char* id, GstElement* wb, gpointer ud) {
                     auto* s = static_cast<Sender*>(ud);
                     std::lock_guard lock(s->mu);
                     s->consumerId = id;
                     if (s->webrtcbin) gst_object_unref(s->webrtcbin);
                     s->webrtcbin = GST_ELEMENT(gst_object_ref(wb));
                     ++s->consumersAdded;
                   }),
                   this);
  g_signal_connect(ws_, "consumer-removed",
                   G_CALLBACK(+[](GstElement*, const char*, GstElement*, gpointer ud) {
                     ++static_cast<Sender*>(ud)->consumersRemoved;
                   }),
                   this);
  g_signal_connect(
      ws_, "encoder-setup",
      G_CALLBACK(+[](GstElement*, const char* consumer, const char* pad, GstElement* enc,
                     gpointer ud) -> gboolean {
        auto* s = static_cast<Sender*>(ud);
        GstElementFactory* f = gst_element_get_factory(enc);
        std::string name = f ? GST_OBJECT_NAME(f) : "unknown";
        {
          std::lock_guard lock(s->mu);
          s->encoderFactories.push_back(name);
          // Keeps the first x264 encoder and ignores later ones, so the pointer VideoEncoder hands
          // out does not change once set.
          if (name == "x264enc" && s->x264_ == nullptr) s->x264_ = GST_ELEMENT(gst_object_ref(enc));
        }
        if (name == "x264enc") {
          GstPad* src = gst_element_get_static_pad(enc, "src");
          // Key frame requests travel upstream, so they reach the encoder through its source pad.
          // The probes go on each x264enc, so both counters add up over all of them.
          gst_pad_add_probe(
              src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
              [](GstPad*, GstPadProbeInfo* info, gpointer u) -> GstPadProbeReturn {
                GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
                if (gst_event_has_name(ev, "GstForceKeyUnit")) ++static_cast<Sender*>(u)->forceKeyUnits;
                return GST_PAD_PROBE_OK;
              },
              s, nullptr);
          gst_pad_add_probe(
              src, GST_PAD_PROBE_TYPE_BUFFER,
              [](GstPad*, GstPadProbeInfo*, gpointer u) -> GstPadProbeReturn {
                ++static_cast<Sender*>(u)->encodedFrames;
                return GST_PAD_PROBE_OK;
              },
              s, nullptr);
          gst_object_unref(src);
        }
        // A test's own setup replaces the defaults below, but the records and probes above are in
        // place either way.
        if (s->o_.encoderSetup) return s->o_.encoderSetup(consumer, pad, enc) ? TRUE : FALSE;
        // What the application does: x264 fully configured, Opus bitrate only.
        if (name == "opusenc") {
          g_object_set(enc, "bitrate", 64000, nullptr);
          return FALSE;
        }
        if (name == "x264enc") {
          g_object_set(enc, "bitrate", static_cast<guint>(s->o_.videoKbps * s->o_.startPct / 100), nullptr);
          gst_util_set_object_arg(G_OBJECT(enc), "tune", "zerolatency");
          gst_util_set_object_arg(G_OBJECT(enc), "speed-preset", s->o_.preset.c_str());
          // key-int-max is two seconds of frames: 60 at 30/1.
          g_object_set(enc, "threads", 0u, "key-int-max", static_cast<guint>(2 * s->o_.fpsNum / s->o_.fpsDen),
                       "b-adapt", FALSE, "vbv-buf-capacity", 120u, nullptr);
          return TRUE;
        }
        return FALSE;
      }),
      this);
  g_signal_connect(
      ws_, "payloader-setup",
      G_CALLBACK(+[](GstElement*, const char*, const char*, GstElement* pay, gpointer ud) -> gboolean {
        auto* s = static_cast<Sender*>(ud);
        GstElementFactory* f = gst_element_get_factory(pay);
        std::string name = f ? GST_OBJECT_NAME(f) : "unknown";
        {
          std::lock_guard lock(s->mu);
          s->payloaderFactories.push_back(name);
        }
        if (name == "rtph264pay") {
          // -1 sends SPS and PPS with every IDR frame, so a receiver can start decoding at any of
          // them.
          g_object_set(pay, "config-interval", -1, nullptr);
          return TRUE;
        }
        return FALSE;
      }),
      this);
}

// Stop comes first: it brings the pipeline to NULL while the fields that handlers and probes use
// still exist.
Sender::~Sender() {
  Stop();
  if (x264_) gst_object_unref(x264_);
  if (webrtcbin) gst_object_unref(webrtcbin);
  if (vsrc_) gst_object_unref(vsrc_);
  if (asrc_) gst_object_unref(asrc_);
  if (ws_) gst_object_unref(ws_);
  if (pipeline_) gst_object_unref(pipeline_);
}

bool Sender::Start() {
  if (pipeline_ == nullptr) return false;
  // An asynchronous state change counts as success here; a later failure arrives on the bus, where
  // WaitError reads it.
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
  pusher_ = std::jthread([this](std::stop_token st) { pushLoop(st); });
  return true;
}

// The flag makes the destructor's call after an explicit Stop do nothing. The pusher is joined
// before the state change, so no buffer is pushed into a pipeline that is shutting down.
void Sender::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (pusher_.joinable()) {
    pusher_.request_stop();
    pusher_.join();
  }
  if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
}

void Sender::pushLoop(std::stop_token st) {
  const int w = o_.width;
  const int h = o_.height;
  // Multiplies before dividing to keep precision: 30000/1001 fps gives 33366666 ns.
  const auto period = std::chrono::nanoseconds(1000000000LL * o_.fpsDen / o_.fpsNum);
  std::vector<uint8_t> wedge(static_cast<std::size_t>(w) * h * 4);
  velto::whiptest::FillWedge(wedge.data(), w, h);
  auto next = std::chrono::steady_clock::now();
  uint16_t counter = 0;
  GstClockTime lastPts = GST_CLOCK_TIME_NONE;
  double phase = 0;
  while (!st.stop_requested()) {
    std::this_thread::sleep_until(next);
    // Advances from the planned time, not from the wake-up, so lateness does not add up; after a
    // stall the loop catches up without sleeping.
    next += period;
    GstClock* clock = gst_element_get_clock(vsrc_);
    if (clock == nullptr) continue;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(vsrc_);
    if (now <= base) continue;
    // The PTS is the running time, clock minus base time. Ticks without a clock, before the base
    // time or not later than the last PTS are skipped, and counter stays put, so the stamped
    // numbers have no gaps.
    GstClockTime pts = now - base;
    if (lastPts != GST_CLOCK_TIME_NONE && pts <= lastPts) continue;
    lastPts = pts;
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, wedge.size(), nullptr);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    std::memcpy(map.data, wedge.data(), wedge.size());
    velto::whiptest::StampCounter(map.data, w, h, counter);
    if (o_.motion) {
      // xorshift noise over the lower third: incompressible, so the rate follows the target.
      auto* p = reinterpret_cast<uint32_t*>(map.data + static_cast<std::size_t>(w) * 4 * (h * 2 / 3));
      // At 640x360 the noise starts at row 240 and covers 120 rows, 76800 pixels.
      std::size_t n = static_cast<std::size_t>(w) * (h - h * 2 / 3);
      for (std::size_t i = 0; i < n; ++i) {
        noise_ ^= noise_ << 13;
        noise_ ^= noise_ >> 17;
        noise_ ^= noise_ << 5;
        // Sets the top byte, which is alpha in little-endian BGRA, to opaque without touching the
        // generator's state.
        p[i] = noise_ | 0xff000000u;
      }
    }
    gst_buffer_unmap(buf, &map);
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(period.count());
    // Called before the push, so the recorded time cannot be later than the frame's entry into the
    // pipeline. It runs on the pusher thread.
    if (o_.onPush) o_.onPush(counter, monotonicUs());
    // The push takes ownership of the buffer, so there is no unref here.
    gst_app_src_push_buffer(GST_APP_SRC(vsrc_), buf);
    ++counter;
    if (o_.audioTone && asrc_ != nullptr) {
      // One frame period of a 440 Hz tone, stereo float.
      int samples = 48000 * o_.fpsDen / o_.fpsNum;
      GstBuffer* ab =
          gst_buffer_new_allocate(nullptr, static_cast<gsize>(samples) * 2 * sizeof(float), nullptr);
      GstMapInfo am;
      gst_buffer_map(ab, &am, GST_MAP_WRITE);
      auto* f = reinterpret_cast<float*>(am.data);
      for (int i = 0; i < samples; ++i) {
        float v = static_cast<float>(0.3 * std::sin(phase));
        phase += 2 * M_PI * 440 / 48000;
        f[2 * i] = f[2 * i + 1] = v;
      }
      gst_buffer_unmap(ab, &am);
      gst_app_src_push_buffer(GST_APP_SRC(asrc_), ab);
    }
  }
}

// Returns the first error found within the timeout. The filtered pop discards the other messages
// it passes, so they cannot be read from the bus afterwards.
std::optional<BusError> Sender::WaitError(std::chrono::milliseconds timeout) {
  GstBus* bus = gst_element_get_bus(pipeline_);
  auto end = std::chrono::steady_clock::now() + timeout;
  std::optional<BusError> out;
  while (!out) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    GstMessage* msg =
        gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(left.count()), GST_MESSAGE_ERROR);
    if (msg == nullptr) break;
    GError* err = nullptr;
    gchar* dbg = nullptr;
    gst_message_parse_error(msg, &err, &dbg);
    out = BusError{err ? err->message : "", dbg ? dbg : ""};
    g_clear_error(&err);
    g_free(dbg);
    gst_message_unref(msg);
  }
  gst_object_unref(bus);
  return out;
}

// The pointer is borrowed: the Sender keeps the reference until it is destroyed. Null until the
// sink has set up an x264enc.
GstElement* Sender::VideoEncoder() {
  std::lock_guard lock(mu);
  return x264_;
}

// Reading the property yields a structure the caller owns, freed here after printing; without one
// the text is empty.
std::string Sender::StatsText() {
  GstStructure* s = nullptr;
  g_object_get(ws_, "stats", &s, nullptr);
  if (s == nullptr) return {};
  gchar* text = gst_structure_to_string(s);
  std::string out = text;
  g_free(text);
  gst_structure_free(s);
  return out;
}

}  // namespace velto::whipsink_test
