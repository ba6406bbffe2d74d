/*
 * Builds and runs the GStreamer pipeline that sends one stream over WHIP. NewWhipPipeline parses
 * the launch text, configures the sink and connects the handlers; Start plays it and watches the
 * bus, and Stop ends it for good. In between, video goes through pushFrame, which takes a time
 * from the output grid, copies the picture into a pooled buffer and hands it to vsrc. The sink
 * calls back to set up its encoders, and probes on them count the output in atomics that telemetry
 * reads. mu_ guards the pipeline, bus watch and last error; handles_.mu guards pads and probes.
 */
#include "ingest/whip_pipeline.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "gstreamer/gstreamer.h"
#include "gstreamer/whipsink/encoder_settings.h"
#include "gstreamer/whipsink/whipsink.h"
#include "ingest/frames/color.h"
#include "ingest/frames/monotonic.h"
#include "logging/logging.h"

namespace velto::ingest {

namespace {

using gstreamer::BufferPtr;
using gstreamer::CapsPtr;
using gstreamer::GCharPtr;
using gstreamer::GErrorPtr;
using gstreamer::GObjectPtr;
using gstreamer::MessagePtr;
using gstreamer::ObjectPtr;
using gstreamer::Value;

// The platform encoders must never be picked automatically: the encoder-setup handler configures
// x264 only. A rank the user set in the environment is left alone. This runs when the streaming
// engine is loaded, before the media runtime can read the variable.
const bool kEncoderRanksSet = [] {
  const char* v = std::getenv("GST_PLUGIN_FEATURE_RANK");  // NOLINT(concurrency-mt-unsafe): before main
  // An empty variable counts as unset, which is why setenv is told to overwrite.
  if (v == nullptr || *v == '\0') {
    ::setenv("GST_PLUGIN_FEATURE_RANK", "vtenc_h264_hw:0,vtenc_h264:0", 1);  // NOLINT(concurrency-mt-unsafe)
  }
  return true;
}();

// Starts at 1 because PipelineCounters uses 0 for no pipeline.
std::atomic<uint64_t> nextPipelineId{1};

std::string factoryName(GstElement* element) {
  GstElementFactory* f = element != nullptr ? gst_element_get_factory(element) : nullptr;
  if (f == nullptr) return "unknown";
  return gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f));
}

// A value in its plain textual form: "true", "42", an enum's nick, flags' nicks joined by "+".
std::string valueText(const GValue* v) {
  if (G_VALUE_HOLDS_BOOLEAN(v)) return g_value_get_boolean(v) != FALSE ? "true" : "false";
  if (G_VALUE_HOLDS_ENUM(v)) {
    const GEnumValue* e =
        g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(G_VALUE_TYPE(v))), g_value_get_enum(v));
    if (e != nullptr) return e->value_nick;
  }
  if (G_VALUE_HOLDS_FLAGS(v)) {
    auto* fc = G_FLAGS_CLASS(g_type_class_peek(G_VALUE_TYPE(v)));
    guint bits = g_value_get_flags(v);
    std::string out;
    // Peels off one named flag per round: the value 5 with flags a=1 and b=4 gives "a+b". An
    // unnamed or zero-valued flag would clear no bits and loop forever, so the loop stops there
    // and the generic serializer below takes the whole value.
    while (bits != 0) {
      const GFlagsValue* f = g_flags_get_first_value(fc, bits);
      if (f == nullptr || f->value == 0) break;
      if (!out.empty()) out += '+';
      out += f->value_nick;
      bits &= ~f->value;
    }
    if (bits == 0) return out.empty() ? "0" : out;
  }
  const GCharPtr text(gst_value_serialize(v));
  return text ? text.get() : "<nil>";
}

// A property value in its plain textual form.
std::string propertyText(GObject* obj, const char* name) {
  GParamSpec* ps = g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name);
  if (ps == nullptr) return "<nil>";
  Value v(ps->value_type);
  g_object_get_property(obj, name, v.get());
  return valueText(v.get());
}

// Sets a property from any value GLib can convert, clamped into the property's range. A property
// the element lacks is skipped: the configuration then stays the element's default.
void setProperty(GObject* obj, const char* name, const GValue* from) {
  GParamSpec* ps = g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name);
  if (ps == nullptr) return;
  Value v(ps->value_type);
  if (!g_value_transform(from, v.get())) return;
  // Clamping comes after the conversion because the range belongs to the property's own type:
  // 1000000 for a range of 4000 to 650000 is set as 650000.
  g_param_value_validate(ps, v.get());
  g_object_set_property(obj, name, v.get());
}

void setInt(GObject* obj, const char* name, int64_t value) {
  Value v(G_TYPE_INT64);
  g_value_set_int64(v.get(), value);
  setProperty(obj, name, v.get());
}

// Sets a property named "child::property". The lookup yields the child, whose reference owned
// releases, and the spec with the bare name. Unlike in setProperty, a missing name is an error,
// since the stream cannot be published without its endpoint. The error texts carry names and types
// but leave out the value, which may be the stream key.
Status setSignallerValue(GstElement* ws, const char* name, const GValue* from) {
  GObject* target = nullptr;
  GParamSpec* ps = nullptr;
  if (gst_child_proxy_lookup(GST_CHILD_PROXY(ws), name, &target, &ps) == FALSE) {
    return Error(fmt::format("signaller property {} not found", name));
  }
  const GObjectPtr<GObject> owned(target);
  Value v(ps->value_type);
  if (!g_value_transform(from, v.get())) {
    return Error::Wrap(fmt::format("value for {}: ", name),
                       Error(fmt::format("cannot convert a {} to {}", g_type_name(G_VALUE_TYPE(from)),
                                         g_type_name(ps->value_type))));
  }
  g_object_set_property(target, ps->name, v.get());
  return Ok();
}

Status setSignallerProperty(GstElement* ws, const char* name, const std::string& value) {
  Value text(G_TYPE_STRING);
  g_value_set_string(text.get(), value.c_str());
  return setSignallerValue(ws, name, text.get());
}

Status setSignallerFlag(GstElement* ws, const char* name, bool value) {
  Value flag(G_TYPE_BOOLEAN);
  g_value_set_boolean(flag.get(), value ? TRUE : FALSE);
  return setSignallerValue(ws, name, flag.get());
}

Status connectSignal(GstElement* ws, const char* name, GCallback handler, gpointer self) {
  const std::string prefix = fmt::format("{} connect: ", name);
  // g_signal_connect answers an unknown name with just a warning and id 0; the lookup gives an
  // error that names the element type.
  if (g_signal_lookup(name, G_OBJECT_TYPE(ws)) == 0) {
    return Error::Wrap(prefix, Error(fmt::format("{} has no signal {}", G_OBJECT_TYPE_NAME(ws), name)));
  }
  if (g_signal_connect(ws, name, handler, self) == 0) return Error::Wrap(prefix, Error("handler id 0"));
  return Ok();
}

Result<ObjectPtr<GstElement>> elementByName(GstElement* pipeline, const char* name) {
  ObjectPtr<GstElement> e(gst_bin_get_by_name(GST_BIN(pipeline), name));
  if (!e) return Error(fmt::format("no element named {} in the pipeline", name));
  return e;
}

}  // namespace

// A BGRA pixel takes four bytes, so 1920x1080 needs 8294400. vsize_ and grid_ are computed from
// cfg_, which must therefore stay declared before them.
WhipPipeline::WhipPipeline(Private /*unused*/, WhipConfig cfg)
    : cfg_(std::move(cfg)),
      id_(nextPipelineId.fetch_add(1)),
      vsize_(cfg_.Width * cfg_.Height * 4),
      grid_(cfg_.FrameDurNs) {}

Result<std::shared_ptr<WhipPipeline>> NewWhipPipeline(const StreamMeta& meta) {
  (void)kEncoderRanksSet;
  gstreamer::EnsureInit();
  WhipConfig cfg = MakeWhipConfig(meta);
  logging::Info("whip encoder config: cc={} max={} kbps min={}% start={}% preset={}", cfg.CongestionControl,
                meta.VideoKbps, cfg.MinBitratePct, cfg.StartBitratePct, cfg.EncoderPreset);
  const std::string desc = WhipLaunchDescription(cfg);
  logging::Debug("whip pipeline: {}", desc);

  GError* raw_err = nullptr;
  GstElement* raw = gst_parse_launch(desc.c_str(), &raw_err);
  const GErrorPtr err(raw_err);
  // gst_parse_launch returns a floating reference, and ref_sink makes it ours. It can return a
  // partly built pipeline together with an error, so both are tested.
  ObjectPtr<GstElement> pipeline(raw != nullptr ? GST_ELEMENT(gst_object_ref_sink(raw)) : nullptr);
  if (err || !pipeline) {
    return Error::Wrap("gst pipeline: ", Error(err ? err->message : "no pipeline"));
  }

  auto p = std::make_shared<WhipPipeline>(WhipPipeline::Private{}, std::move(cfg));
  auto vsrc = elementByName(pipeline.get(), "vsrc");
  if (!vsrc) return Error::Wrap("vsrc not found: ", std::move(vsrc).error());
  auto ws = elementByName(pipeline.get(), "ws");
  if (!ws) return Error::Wrap("ws not found: ", std::move(ws).error());
  if (!GST_IS_CHILD_PROXY(ws->get())) return Error("whipclientsink does not expose a child proxy");
  // Endpoint and key are set as properties and kept out of the launch text, which is logged above
  // and would need them quoted.
  if (auto st = setSignallerProperty(ws->get(), "signaller::whip-endpoint", meta.URL); !st) return st.error();
  if (auto st = setSignallerProperty(ws->get(), "signaller::auth-token", meta.StreamKey); !st)
    return st.error();
  // The platform's STUN and TURN servers come as Link headers; a publisher behind a NAT that
  // blocks direct UDP reaches the media service only through its relay.
  if (auto st = setSignallerFlag(ws->get(), "signaller::use-link-headers", true); !st) return st.error();

  // Handed over before the handlers are connected: if a later step fails, the destructor of p
  // finds the sink through ws_ and disconnects them.
  p->vsrc_ = std::move(*vsrc);
  p->ws_ = std::move(*ws);
  p->pipeline_ = std::move(pipeline);

  GstElement* sink = p->ws_.get();
  // The far end's health comes from the sink's own peer-lost messages on the bus (onBusMessage).
  for (const auto& [name, handler] :
       {std::pair{"encoder-setup", G_CALLBACK(WhipPipeline::onEncoderSetup)},
        std::pair{"payloader-setup", G_CALLBACK(WhipPipeline::onPayloaderSetup)}}) {
    if (auto st = connectSignal(sink, name, handler, p.get()); !st) return st.error();
  }

  if (p->cfg_.AudioEnabled) {
    auto asrc = elementByName(p->pipeline_.get(), "asrc");
    if (!asrc) return Error::Wrap("asrc not found: ", std::move(asrc).error());
    p->asrc_ = std::move(*asrc);
  }

  // Frame buffers come from a pool: a fresh multi-megabyte allocation per frame would fault in its
  // pages every time. Buffers return to it as soon as the encoder lets go of them.
  if (p->vsize_ > 0) {
    p->pool_.reset(gst_buffer_pool_new());
    GstStructure* config = gst_buffer_pool_get_config(p->pool_.get());
    // With a minimum and maximum of 0 nothing is allocated ahead and the pool grows on demand, so
    // acquiring does not wait for the encoder. The set_config call below takes ownership of
    // config.
    gst_buffer_pool_config_set_params(config, nullptr, static_cast<guint>(p->vsize_), 0, 0);
    if (gst_buffer_pool_set_config(p->pool_.get(), config) == FALSE ||
        gst_buffer_pool_set_active(p->pool_.get(), TRUE) == FALSE) {
      p->pool_.reset();  // every push then counts a copy failure
    }
  }
  return p;
}

// Handlers and probes hold a bare pointer to this object. Stop therefore comes first, to end the
// streaming threads, and then the signals and probes are removed.
WhipPipeline::~WhipPipeline() {
  (void)Stop();
  if (ws_) g_signal_handlers_disconnect_by_data(ws_.get(), this);
  std::lock_guard lock(handles_.mu);
  for (auto& [pad, id] : handles_.probes) gst_pad_remove_probe(pad.get(), id);
  if (pool_) gst_buffer_pool_set_active(pool_.get(), FALSE);
}

Status WhipPipeline::Start() {
  ObjectPtr<GstElement> pipeline;
  {
    std::lock_guard lock(mu_);
    if (!pipeline_) return Error("the pipeline was stopped");
    // A reference of its own keeps the pipeline alive during the state change, which runs outside
    // mu_ so that LastError and onBusMessage are not held up.
    pipeline.reset(GST_ELEMENT(gst_object_ref(pipeline_.get())));
  }
  // A failure leaves pipeline_ in place, so Stop or the destructor still has to bring it down to
  // NULL.
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The element that failed says why on the bus.
    const ObjectPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
    const MessagePtr msg(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    if (msg) {
      GError* raw_err = nullptr;
      gst_message_parse_error(msg.get(), &raw_err, nullptr);
      const GErrorPtr err(raw_err);
      return Error(fmt::format("state change to PLAYING failed: {}", err ? err->message : "unknown error"));
    }
    return Error("state change to PLAYING failed");
  }
  const ObjectPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
  // Begins after the state change has been accepted; messages posted meanwhile wait on the bus.
  // The callback uses this object, which is why Stop joins the watch.
  gstreamer::BusWatch watch =
      gstreamer::WatchBus(bus.get(),
                          static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_ELEMENT), {},
                          [this](GstMessage* msg) { return onBusMessage(msg); });
  std::lock_guard lock(mu_);
  bus_watcher_ = std::move(watch);
  return Ok();
}

// Blocks until the pipeline has reached NULL and the watch has ended. pipeline_ is not rebuilt, so
// a later Start returns an error.
Status WhipPipeline::Stop() {
  gstreamer::BusWatch watcher;
  {
    std::lock_guard lock(mu_);
    if (pipeline_) {
      // Waiting for the streaming threads under mu_ works because the setup handlers and probes
      // take handles_.mu at most. One that took mu_ would deadlock here.
      gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
      gst_element_get_state(pipeline_.get(), nullptr, nullptr, GST_CLOCK_TIME_NONE);
      pipeline_.reset();
    }
    watcher = std::move(bus_watcher_);
  }
  // Outside mu_: the watcher may be waiting for it to record an error.
  watcher.Join();
  return Ok();
}

bool WhipPipeline::onBusMessage(GstMessage* msg) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) return false;
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ELEMENT) {
    if (const auto lost = gstreamer::whipsink::ParsePeerLost(msg)) {
      const char* reason = gstreamer::whipsink::PeerLostReasonName(lost->Reason);
      if (lost->Final) {
        // A final loss is remembered for LastError; a temporary one is just logged and left to the
        // sink.
        peer_lost_.store(true);
        logging::Error("whip: the far end ended session {}: reason={}", lost->Consumer, reason);
      } else {
        logging::Info("whip: the far end of session {} is unreachable, the sink waits for it: reason={}",
                      lost->Consumer, reason);
      }
    }
    return true;
  }
  GError* raw_err = nullptr;
  gchar* raw_debug = nullptr;
  gst_message_parse_error(msg, &raw_err, &raw_debug);
  const GErrorPtr err(raw_err);
  const GCharPtr debug(raw_debug);
  const StreamErrorText friendly = FriendlyStreamError(StreamErrorCauseOf(msg));
  {
    std::lock_guard lock(mu_);
    // A final error sticks: when a connection error follows a disabled ingest, text and flag stay
    // those of the disabled ingest. Until then the latest error wins.
    if (!last_err_final_) {
      last_err_ = friendly.Text;
      last_err_final_ = friendly.Final;
    }
  }
  logging::Error("WHIP pipeline error: {} | debug: {}", err ? err->message : "", debug ? debug.get() : "");
  return true;
}

std::string WhipPipeline::LastError() const {
  std::lock_guard lock(mu_);
  // A recorded error takes precedence over the closed connection. Peer loss does not touch
  // last_err_final_, so it does not by itself make LastErrorFinal true.
  if (last_err_.empty() && peer_lost_.load()) return std::string(kTextPeerClosed);
  return last_err_;
}

bool WhipPipeline::LastErrorFinal() const {
  std::lock_guard lock(mu_);
  return last_err_final_;
}

// Gives the time since the pipeline's base time, above zero whenever it returns true. It returns
// false and leaves out_ns alone while no clock has been chosen. GST_CLOCK_TIME_NONE is the largest
// 64-bit value and would pass the comparison with base, so it is tested by itself.
bool WhipPipeline::runningTime(int64_t& out_ns) const {
  const ObjectPtr<GstClock> clock(gst_element_get_clock(vsrc_.get()));
  if (!clock) return false;
  const GstClockTime now = gst_clock_get_time(clock.get());
  const GstClockTime base = gst_element_get_base_time(vsrc_.get());
  if (now == GST_CLOCK_TIME_NONE || now <= base) return false;
  out_ns = static_cast<int64_t>(now - base);
  return true;
}

// Counts changes from one picture to the next: with A on record, the run A, B, B, A adds two.
// Comparing and storing the hash are separate steps without a lock, so video pushes must not
// overlap.
void WhipPipeline::noteContent(const uint8_t* data) {
  const uint64_t h = ContentHash(data, static_cast<size_t>(vsize_));
  if (h != content_last_hash_) {
    content_last_hash_ = h;
    content_unique_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Shared path of the video pushes. fill must write the whole frame, because a reused buffer still
// holds an old picture, and return false if it could not. The grid is asked before the copy, so a
// frame without a slot costs no copying, but a copy that fails afterwards has used up its slot.
// Returns for a zero frame size or a missing clock are not counted.
template <typename Fill>
bool WhipPipeline::pushFrame(int64_t capture_us, int slots, Fill&& fill, BufferPtr* keep) {
  if (vsize_ == 0) return false;
  // PushRepeat passes 0, so a repeated picture leaves the last measured latency in place.
  if (capture_us > 0)
    v_latency_us_.store(frames::velto_monotonic_us() - capture_us, std::memory_order_relaxed);
  int64_t now = 0;
  if (!runningTime(now)) return false;
  const OutputGrid::Slot slot = grid_.Next(now, slots);
  if (slot.Skipped > 0) grid_skip_.fetch_add(slot.Skipped, std::memory_order_relaxed);
  if (!slot.Pts) {
    (slot.Ahead ? grid_ahead_ : grid_drop_).fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  GstBuffer* raw = nullptr;
  if (!pool_ || gst_buffer_pool_acquire_buffer(pool_.get(), &raw, nullptr) != GST_FLOW_OK) {
    copy_fail_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  BufferPtr buf(raw);
  GstMapInfo map{};
  if (gst_buffer_map(buf.get(), &map, GST_MAP_WRITE) == FALSE) {
    copy_fail_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // The size test stands before fill so that it cannot write past the mapping. The hash is taken
  // while the memory is still mapped.
  const bool filled = map.size >= static_cast<size_t>(vsize_) && fill(map.data, map.size);
  if (filled) noteContent(map.data);
  gst_buffer_unmap(buf.get(), &map);
  if (!filled) {
    copy_fail_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  // Written before keep takes a second reference, since a buffer with two holders no longer counts
  // as writable.
  GST_BUFFER_PTS(buf.get()) = static_cast<GstClockTime>(*slot.Pts);
  GST_BUFFER_DURATION(buf.get()) = static_cast<GstClockTime>(cfg_.FrameDurNs);
  // The source takes our reference: nothing of the frame stays on this side after the push, unless
  // the caller keeps the picture for repeating (a reference that only reads it).
  if (keep != nullptr) keep->reset(gst_buffer_ref(buf.get()));
  // The push takes over the reference even when it fails, so release fits both outcomes. keep
  // holds its picture in either case.
  if (gst_app_src_push_buffer(GST_APP_SRC(vsrc_.get()), buf.release()) != GST_FLOW_OK) {
    push_fail_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

bool WhipPipeline::PushVideo(frames::VeltoSurface* surface, int64_t capture_us, int slots) {
  return pushFrame(capture_us, slots, [&](uint8_t* dst, size_t capacity) {
    return frames::VeltoCopyIOSurfaceBGRA(surface, dst, capacity) == static_cast<size_t>(vsize_);
  });
}

bool WhipPipeline::PushVideoPacked(std::span<const uint8_t> frame, int64_t capture_us, BufferPtr* keep) {
  // Checked ahead of pushFrame, so a frame of the wrong size uses no grid slot.
  if (frame.size() != static_cast<size_t>(vsize_)) {
    copy_fail_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return pushFrame(
      capture_us, 1,
      [&](uint8_t* dst, size_t /*capacity*/) {
        std::memcpy(dst, frame.data(), frame.size());
        // Applied to the copy, as the caller's frame is read-only. A picture handed out through
        // keep already includes it, so PushRepeat copies without applying it again.
        frames::VeltoColorApplyPacked(dst, static_cast<int32_t>(cfg_.Width), static_cast<int32_t>(cfg_.Height));
        return true;
      },
      keep);
}

// Copies the kept picture into a new buffer because each push needs its own time stamp. A null,
// unmappable or wrong-sized picture becomes a black frame, so this fill does not fail.
bool WhipPipeline::PushRepeat(GstBuffer* picture) {
  return pushFrame(0, 1, [&](uint8_t* dst, size_t capacity) {
    GstMapInfo map{};
    if (picture != nullptr && gst_buffer_map(picture, &map, GST_MAP_READ) != FALSE) {
      const bool fits = map.size == capacity;
      if (fits) std::memcpy(dst, map.data, map.size);
      gst_buffer_unmap(picture, &map);
      if (fits) return true;
    }
    // Black, opaque.
    for (size_t i = 0; i + 4 <= capacity; i += 4) {
      dst[i] = dst[i + 1] = dst[i + 2] = 0;
      dst[i + 3] = 255;
    }
    return true;
  });
}

bool WhipPipeline::PushAudio(std::span<const float> samples, int64_t capture_us) {
  if (!asrc_ || samples.empty()) return false;
  // The samples are copied, so the caller may reuse its memory at once. A failed push shows in the
  // return value and in no counter.
  BufferPtr buf(gst_buffer_new_memdup(samples.data(), samples.size_bytes()));
  if (capture_us > 0)
    a_latency_us_.store(frames::velto_monotonic_us() - capture_us, std::memory_order_relaxed);
  return gst_app_src_push_buffer(GST_APP_SRC(asrc_.get()), buf.release()) == GST_FLOW_OK;
}

// A negative value is ignored and the previous offset stays. The offset is stored before the pad
// is read, while onEncoderSetup stores the pad before it reads the offset, so whichever runs
// second applies it.
void WhipPipeline::SetVideoOffsetMs(int32_t ms) {
  if (ms < 0) return;
  video_offset_ms_.store(ms);
  applyVideoOffset();
}

void WhipPipeline::applyVideoOffset() {
  GstPad* pad = enc_src_pad_.load();
  if (pad == nullptr) return;
  // Milliseconds to nanoseconds, 40 becoming 40000000. Widened first, because 2148 ms would
  // already overflow 32 bits.
  gst_pad_set_offset(pad, int64_t{video_offset_ms_.load()} * 1'000'000);
}

DeliveryCounters WhipPipeline::DeliveryStats() const {
  constexpr auto r = std::memory_order_relaxed;
  // Filled by position, so the order must match the fields of DeliveryCounters. The loads are
  // separate, and a frame may be counted between two of them.
  return {copy_fail_.load(r),  push_fail_.load(r), grid_drop_.load(r), grid_skip_.load(r),
          enc_frames_.load(r), enc_bytes_.load(r), enc_idr_.load(r),   enc_fku_.load(r),
          grid_ahead_.load(r)};
}

AVLatencyMs WhipPipeline::AVLatency() const {
  const int64_t v = v_latency_us_.load(std::memory_order_relaxed);
  const int64_t a = a_latency_us_.load(std::memory_order_relaxed);
  // Skew is computed in microseconds and then cut, so it can be one off the difference of the
  // other two: 42100 and 1900 give 42, 1 and 40.
  return {v / 1000, a / 1000, (v - a) / 1000};
}

std::string WhipPipeline::RTPStats() const {
  if (!ws_) return "no sink";
  // Looked up first because the value must be initialised with the property's type before it is
  // read. Each obstacle comes back as text, so the telemetry log shows why there are no figures.
  GParamSpec* ps = g_object_class_find_property(G_OBJECT_GET_CLASS(ws_.get()), "stats");
  if (ps == nullptr) return "stats unreadable: no property stats";
  Value v(ps->value_type);
  g_object_get_property(G_OBJECT(ws_.get()), "stats", v.get());
  if (!GST_VALUE_HOLDS_STRUCTURE(v.get())) return fmt::format("stats type {}", G_VALUE_TYPE_NAME(v.get()));
  return RTPStatsOf(gst_value_get_structure(v.get()));
}

// ---- handlers on GStreamer's threads ----

gboolean WhipPipeline::onEncoderSetup(GstElement* /*ws*/, const gchar* consumer_c, const gchar* pad_c,
                                      GstElement* enc, gpointer self) {
  auto* p = static_cast<WhipPipeline*>(self);
  const std::string consumer = consumer_c != nullptr ? consumer_c : "";
  const std::string pad_name = pad_c != nullptr ? pad_c : "";
  const std::string factory = factoryName(enc);
  logging::Info("whip encoder negotiated: {} (consumer={} pad={})", factory, consumer, pad_name);
  GObject* obj = G_OBJECT(enc);

  // Opus gets just its bitrate; FALSE hands the encoder on for the rest of its setup.
  if (factory == "opusenc") {
    setInt(obj, "bitrate", p->cfg_.OpusBitrate);
    logging::Info("whip encoder opus: bitrate={} (consumer={} pad={})", propertyText(obj, "bitrate"),
                  consumer, pad_name);
    return FALSE;
  }
  if (factory != "x264enc") return FALSE;

  // The sink's settings for a real-time x264, with this stream's bitrate, preset and interval.
  gstreamer::whipsink::ApplyProperties(
      enc, gstreamer::whipsink::X264Properties(
               {.bitrateKbps = p->cfg_.X264Kbps, .speedPreset = p->cfg_.EncoderPreset, .keyIntMax = p->cfg_.KeyIntMax}));
  logging::Info("whip encoder x264: bframes={} b-adapt={} tune={} key-int-max={}",
                propertyText(obj, "bframes"), propertyText(obj, "b-adapt"), propertyText(obj, "tune"),
                propertyText(obj, "key-int-max"));

  ObjectPtr<GstPad> src(gst_element_get_static_pad(enc, "src"));
  // enc_src_pad_ is a bare pointer. The reference added to pads keeps the pad valid until this
  // object is destroyed, even after a newer encoder has taken its place.
  if (src) {
    std::lock_guard lock(p->handles_.mu);
    p->enc_src_pad_.store(src.get());
    p->handles_.pads.emplace_back(GST_PAD(gst_object_ref(src.get())));
  }
  p->applyVideoOffset();
  // The discovery encoder gets the same settings but no probes, which keeps its frames out of the
  // counters.
  if (!src || consumer == "discovery") return TRUE;

  const gulong ev =
      gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onEncoderEvent, self, nullptr);
  const gulong bu = gst_pad_add_probe(
      src.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      onEncoderBuffer, self, nullptr);
  // Removing a probe takes both its pad and its id, so they are stored together for the
  // destructor. With several consumers, the probes of their encoders add to the same counters.
  std::lock_guard lock(p->handles_.mu);
  if (ev != 0) p->handles_.probes.emplace_back(GST_PAD(gst_object_ref(src.get())), ev);
  if (bu != 0) p->handles_.probes.emplace_back(GST_PAD(gst_object_ref(src.get())), bu);
  return TRUE;
}

gboolean WhipPipeline::onPayloaderSetup(GstElement* /*ws*/, const gchar* consumer, const gchar* pad,
                                        GstElement* pay, gpointer /*self*/) {
  if (factoryName(pay) != "rtph264pay") return FALSE;
  const std::string old = propertyText(G_OBJECT(pay), "config-interval");
  // The sink's payloader settings, whose config-interval of -1 sends SPS and PPS with every key
  // frame, beside its 1200-byte MTU and zero-latency aggregation.
  gstreamer::whipsink::ApplyProperties(pay, gstreamer::whipsink::PayloaderProperties(true));
  logging::Info("whip payloader: rtph264pay config-interval {} → {} (consumer={} pad={})", old,
                propertyText(G_OBJECT(pay), "config-interval"), consumer != nullptr ? consumer : "",
                pad != nullptr ? pad : "");
  return TRUE;
}

GstPadProbeReturn WhipPipeline::onEncoderEvent(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer self) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure* s = ev != nullptr ? gst_event_get_structure(ev) : nullptr;
  // Other upstream events pass uncounted. The request itself also travels on to the encoder, as
  // the probe just watches.
  if (s == nullptr || !gst_structure_has_name(s, "GstForceKeyUnit")) return GST_PAD_PROBE_OK;
  auto* p = static_cast<WhipPipeline*>(self);
  const int64_t n = p->enc_fku_.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto field = [s](const char* name) {
    const GValue* v = gst_structure_get_value(s, name);
    return v != nullptr ? valueText(v) : std::string("<nil>");
  };
  logging::Info("whip keyframe request #{}: running-time={} all-headers={}", n, field("running-time"),
                field("all-headers"));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn WhipPipeline::onEncoderBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
  auto* p = static_cast<WhipPipeline*>(self);
  constexpr auto r = std::memory_order_relaxed;
  const auto count = [p](GstBuffer* b) {
    p->enc_frames_.fetch_add(1, r);
    p->enc_bytes_.fetch_add(static_cast<int64_t>(gst_buffer_get_size(b)), r);
    // A buffer without the DELTA_UNIT flag does not depend on earlier ones, so it counts as a key
    // frame.
    if (!GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)) p->enc_idr_.fetch_add(1, r);
  };
  // Has to run before the counting below: it logs the caps as long as no frame has been counted.
  if (p->enc_frames_.load(r) == 0) {
    const CapsPtr caps(gst_pad_get_current_caps(pad));
    const GCharPtr text(caps ? gst_caps_to_string(caps.get()) : nullptr);
    logging::Info("whip encoder caps: {}", text ? text.get() : "<nil>");
  }
  // The probe is registered for single buffers and for lists, and the type tells which of them
  // info carries. Each buffer of a list counts as one frame.
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) count(gst_buffer_list_get(list, i));
  } else if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info); b != nullptr) {
    count(b);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace velto::ingest
