#include "ingest/capture/pipeline.h"

#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "ingest/capture/driver.h"
#include "logging/logging.h"

namespace velto::ingest::capture {
namespace {

using gstreamer::ObjectPtr;
using namespace std::chrono_literals;

// A capture whose card sent nothing for this long is not live.
constexpr auto kLiveWindow = 2s;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Width, height and frame rate of a video caps structure; 0 for a missing size, 25/1 for a
// missing or unusable rate.
struct VideoCaps {
  int64_t Width = 0, Height = 0, FpsNum = 25, FpsDen = 1;
};
VideoCaps readVideoCaps(const GstStructure* s) {
  VideoCaps v;
  int w = 0, h = 0, n = 0, d = 0;
  if (gst_structure_get_int(s, "width", &w)) v.Width = w;
  if (gst_structure_get_int(s, "height", &h)) v.Height = h;
  if (gst_structure_get_fraction(s, "framerate", &n, &d) && d > 0) {
    v.FpsNum = n;
    v.FpsDen = d;
  }
  return v;
}

int64_t ptsUs(const GstBuffer* buf) {
  const GstClockTime pts = GST_BUFFER_PTS(buf);
  return GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<int64_t>(pts / 1000) : 0;
}

}  // namespace

Pipeline::Pipeline(Private, Config cfg) : cfg_(std::move(cfg)) {}

Pipeline::~Pipeline() {
  Stop();
  watch_.Join();
}

capture::Format Pipeline::Format() const {
  std::shared_lock lock(mu_);
  return format_;
}

bool Pipeline::Live() const {
  const int64_t at = lastAt_.load(std::memory_order_relaxed);
  return at != 0 && steadyNs() - at < std::chrono::nanoseconds(kLiveWindow).count();
}

std::shared_ptr<const std::vector<uint8_t>> Pipeline::PreviewJPEG() const {
  std::shared_lock lock(mu_);
  return preview_;
}

std::string Pipeline::LastError() const {
  std::shared_lock lock(mu_);
  return lastErr_;
}

ObjectPtr<GstElement> Pipeline::Element(const char* name) const {
  std::shared_lock lock(mu_);
  if (!pipeline_) return {};
  return ObjectPtr<GstElement>(gst_bin_get_by_name(GST_BIN(pipeline_.get()), name));
}

void Pipeline::Stop() {
  ObjectPtr<GstElement> p;
  {
    std::unique_lock lock(mu_);
    p = std::move(pipeline_);
  }
  if (!p) return;
  stop_.request_stop();
  // The sources first, so that the card is released before the rest winds down.
  if (vsrc_) gst_element_set_state(vsrc_.get(), GST_STATE_NULL);
  if (asrc_) gst_element_set_state(asrc_.get(), GST_STATE_NULL);
  gst_element_set_state(p.get(), GST_STATE_NULL);
  logging::Info("capture: stopped");
}

bool Pipeline::readsCard() const {
  for (const auto& e : {vsrc_.get(), asrc_.get()}) {
    GstElementFactory* f = e != nullptr ? gst_element_get_factory(e) : nullptr;
    if (f != nullptr && std::string_view(GST_OBJECT_NAME(f)).starts_with("decklink")) return true;
  }
  return false;
}

void Pipeline::touch() {
  lastAt_.store(steadyNs(), std::memory_order_relaxed);
}

void Pipeline::noteCaps(const GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return;
  const VideoCaps v = readVideoCaps(gst_caps_get_structure(caps, 0));
  if (v.Width <= 0 || v.Height <= 0) return;
  touch();
  if (v.Width == seen_.Width && v.Height == seen_.Height && v.FpsNum == seen_.FpsNum && v.FpsDen == seen_.FpsDen)
    return;
  // The denominator alone changing is not news worth a line.
  const bool changed = v.Width != seen_.Width || v.Height != seen_.Height || v.FpsNum != seen_.FpsNum;
  seen_.Width = v.Width;
  seen_.Height = v.Height;
  seen_.FpsNum = v.FpsNum;
  seen_.FpsDen = v.FpsDen;
  {
    std::unique_lock lock(mu_);
    format_.Width = v.Width;
    format_.Height = v.Height;
    format_.FpsNum = v.FpsNum;
    format_.FpsDen = v.FpsDen;
  }
  if (changed) logging::Info("capture: source format {}x{} @ {}/{}", v.Width, v.Height, v.FpsNum, v.FpsDen);
}

void Pipeline::noteSourceCaps(const GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return;
  const VideoCaps v = readVideoCaps(gst_caps_get_structure(caps, 0));
  if (v.Width <= 0 || v.Height <= 0) return;
  std::unique_lock lock(mu_);
  format_.SrcWidth = v.Width;
  format_.SrcHeight = v.Height;
}

GstPadProbeReturn Pipeline::onSourceEvent(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer self) {
  if (!static_cast<Pipeline*>(self)->armed_.load(std::memory_order_acquire)) return GST_PAD_PROBE_OK;
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (ev != nullptr && GST_EVENT_TYPE(ev) == GST_EVENT_CAPS) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(ev, &caps);
    static_cast<Pipeline*>(self)->noteSourceCaps(caps);
  }
  return GST_PAD_PROBE_OK;
}

void Pipeline::onVideoSample(GstSample* sample) {
  GstBuffer* buf = gst_sample_get_buffer(sample);
  noteCaps(gst_sample_get_caps(sample));
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
  if (cfg_.OnVideo) cfg_.OnVideo(std::span<const uint8_t>(map.data, map.size), ptsUs(buf));
  gst_buffer_unmap(buf, &map);
}

void Pipeline::onAudioSample(GstSample* sample) {
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
  // Copied into a block this streaming thread reuses: the mapped bytes need not be aligned for
  // floats, and the branch's thread may change over the capture's life.
  thread_local std::vector<float> block;
  block.resize(map.size / sizeof(float));
  std::memcpy(block.data(), map.data, block.size() * sizeof(float));
  const int64_t pts = ptsUs(buf);
  gst_buffer_unmap(buf, &map);
  if (cfg_.OnAudio) cfg_.OnAudio(block, pts);
}

void Pipeline::onPreviewSample(GstSample* sample) {
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
  auto jpeg = std::make_shared<const std::vector<uint8_t>>(map.data, map.data + map.size);
  gst_buffer_unmap(buf, &map);
  {
    std::unique_lock lock(mu_);
    // The preview branch can deliver before the stream's own branch has read its caps. A picture
    // is shown only once the format is known, so that a start seen beside a preview finds the
    // signal instead of failing for the want of one.
    if (format_.Width <= 0) return;
    preview_.swap(jpeg);
  }
  touch();
}

GstFlowReturn Pipeline::pullSample(GstElement* sink, Pipeline* self, void (Pipeline::*handler)(GstSample*)) {
  gstreamer::SamplePtr sample(gst_app_sink_pull_sample(GST_APP_SINK(sink)));
  if (!sample) return GST_FLOW_EOS;
  if (!self->armed_.load(std::memory_order_acquire)) return GST_FLOW_OK;
  if (gst_sample_get_buffer(sample.get()) == nullptr) return GST_FLOW_OK;
  (self->*handler)(sample.get());
  return GST_FLOW_OK;
}

Status Pipeline::wire() {
  struct Branch {
    const char* name;
    GstFlowReturn (*onSample)(GstAppSink*, gpointer);
  };
  const Branch branches[] = {
      {"vsink", [](GstAppSink* s, gpointer self) {
         return pullSample(GST_ELEMENT(s), static_cast<Pipeline*>(self), &Pipeline::onVideoSample);
       }},
      {"psink", [](GstAppSink* s, gpointer self) {
         return pullSample(GST_ELEMENT(s), static_cast<Pipeline*>(self), &Pipeline::onPreviewSample);
       }},
      {"asink", [](GstAppSink* s, gpointer self) {
         return pullSample(GST_ELEMENT(s), static_cast<Pipeline*>(self), &Pipeline::onAudioSample);
       }},
  };
  for (const Branch& b : branches) {
    ObjectPtr<GstElement> sink = Element(b.name);
    if (!sink || !GST_IS_APP_SINK(sink.get())) {
      // Only the video branch is required: the audio branch is absent without channels.
      if (std::strcmp(b.name, "vsink") == 0) return Error(fmt::format("capture pipeline has no {}", b.name));
      continue;
    }
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = b.onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, this, nullptr);
  }
  return Ok();
}

Result<std::shared_ptr<Pipeline>> Start(Config cfg) {
  gstreamer::EnsureInit();
  GError* raw = nullptr;
  ObjectPtr<GstElement> parsed(
      gst_parse_launch_full(cfg.Launch.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &raw));
  const gstreamer::GErrorPtr err(raw);
  // The parser hands out a floating reference: made ours so that dropping it is a plain unref.
  if (parsed) gst_object_ref_sink(parsed.get());
  if (!parsed || err) {
    return Error::Wrap("capture pipeline: ", Error(err ? err->message : "the launch description does not parse"));
  }
  // A description of one element parses to that element; every branch needs a bin around it.
  if (!GST_IS_BIN(parsed.get())) return Error("capture pipeline has no vsink");

  auto p = std::make_shared<Pipeline>(Pipeline::Private{}, std::move(cfg));
  p->pipeline_ = std::move(parsed);
  if (Status wired = p->wire(); !wired) {
    p->Stop();
    return std::move(wired).error();
  }
  p->vsrc_ = p->Element("vsrc");
  p->asrc_ = p->Element("asrc");

  ObjectPtr<GstBus> bus(gst_element_get_bus(p->pipeline_.get()));
  Pipeline* raw_p = p.get();
  p->watch_ = gstreamer::WatchPipelineBus(
      bus.get(), p->stop_.get_token(), "capture",
      [raw_p](std::string text) {
        {
          std::unique_lock lock(raw_p->mu_);
          raw_p->lastErr_ = text;
        }
        if (raw_p->cfg_.OnError) raw_p->cfg_.OnError(text);
      },
      [raw_p] { raw_p->Stop(); });

  if (p->vsrc_) {
    if (ObjectPtr<GstPad> pad(gst_element_get_static_pad(p->vsrc_.get(), "src")); pad) {
      gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &Pipeline::onSourceEvent, raw_p, nullptr);
    }
  }

  if (p->cfg_.OnReady) p->cfg_.OnReady(p->pipeline_.get());
  p->armed_.store(true, std::memory_order_release);
  if (gst_element_set_state(p->pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    p->Stop();
    // The card's elements say no more than "Failed to acquire input" when its driver is missing.
    if (p->readsCard()) {
      if (Status driver = DeckLinkDriver(); !driver) return Error::Wrap("capture start: ", std::move(driver).error());
    }
    return Error::Wrap("capture start: ", Error("the pipeline refused to play"));
  }
  logging::Info("capture: pipeline running");
  return p;
}

}  // namespace velto::ingest::capture
