// Fixtures for the WHIP pipeline suites: the project's test WHIP endpoint on loopback, stream
// parameters for it, synthetic frames and a look inside a WhipPipeline for the few facts that
// have no public read-out (the encoder's pad offset, a bus message to inject).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gstreamer/gstreamer.h"
#include "gstreamer/whipsink/whipsink.h"
#include "ingest/frames/monotonic.h"
#include "ingest/whip_pipeline.h"
#include "support/whip_endpoint.h"
#include "whip-test-endpoint/endpoint.h"

namespace velto::ingest {

// The one place that reaches into a pipeline's private parts.
struct WhipPipelineTestAccess {
  static GstPad* EncoderPad(WhipPipeline& p) { return p.enc_src_pad_.load(); }
  // The whipclientsink; the pipeline keeps the reference.
  static GstElement* Sink(WhipPipeline& p) { return p.ws_.get(); }
  // Whether the running pipeline holds an element of this name.
  static bool HasElement(WhipPipeline& p, const char* name) {
    std::lock_guard lock(p.mu_);
    if (!p.pipeline_) return false;
    GstElement* e = gst_bin_get_by_name(GST_BIN(p.pipeline_.get()), name);
    if (e != nullptr) gst_object_unref(e);
    return e != nullptr;
  }
  // The element of this name in the pipeline, or null.
  static gstreamer::ObjectPtr<GstElement> ByName(WhipPipeline& p, const char* name) {
    std::lock_guard lock(p.mu_);
    if (!p.pipeline_) return {};
    return gstreamer::ObjectPtr<GstElement>(gst_bin_get_by_name(GST_BIN(p.pipeline_.get()), name));
  }
  // The first element made by this factory anywhere inside the running pipeline (the sink's own
  // children included), or null.
  static gstreamer::ObjectPtr<GstElement> ByFactory(WhipPipeline& p, const char* factory) {
    std::lock_guard lock(p.mu_);
    if (!p.pipeline_) return {};
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(p.pipeline_.get()));
    GValue item = G_VALUE_INIT;
    gstreamer::ObjectPtr<GstElement> found;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* e = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* f = gst_element_get_factory(e);
      if (f != nullptr && g_str_equal(GST_OBJECT_NAME(f), factory)) found.reset(GST_ELEMENT(gst_object_ref(e)));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
  }
  // Posts an error message on the pipeline's bus as an element of it would.
  static void PostError(WhipPipeline& p, const char* message, const char* debug) {
    GError* err = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, message);
    gst_element_post_message(p.ws_.get(), gst_message_new_error(GST_OBJECT(p.ws_.get()), err, debug));
    g_error_free(err);
  }
  // Posts a signalling failure the way the sink does: its domain and code, the status in details.
  static void PostSignallerError(WhipPipeline& p, gstreamer::whipsink::SignallerError code, int status,
                                 const char* debug) {
    GError* err = g_error_new_literal(gstreamer::whipsink::SignallerErrorQuark(), static_cast<int>(code),
                                      "WHIP signalling failed");
    GstStructure* details = gst_structure_new(gstreamer::whipsink::kSignallerErrorDetails,
                                              gstreamer::whipsink::kSignallerErrorStatus, G_TYPE_INT, status, nullptr);
    gst_element_post_message(p.ws_.get(),
                             gst_message_new_error_with_details(GST_OBJECT(p.ws_.get()), err, debug, details));
    g_error_free(err);
  }
};

namespace testing {

// The mean luma and size of every picture the endpoint decoded, in order.
class DecodedPictures {
 public:
  void Add(const whiptest::DecodedFrame& f) {
    int64_t sum = 0, count = 0;
    for (int y = 0; y < f.height; y += 4) {
      for (int x = 0; x < f.width; x += 4) {
        sum += f.y[y * f.yStride + x];
        ++count;
      }
    }
    std::lock_guard lock(mu_);
    seen_.push_back({count > 0 ? static_cast<int>(sum / count) : 0, f.width, f.height});
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  // Whether every picture from index `from` on has this size, and whether one has a mean luma in
  // [lo, hi].
  bool AllSized(std::size_t from, int w, int h) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = from; i < seen_.size(); ++i) {
      if (seen_[i].w != w || seen_[i].h != h) return false;
    }
    return true;
  }
  bool Any(std::size_t from, int lo, int hi) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = from; i < seen_.size(); ++i) {
      if (seen_[i].mean >= lo && seen_[i].mean <= hi) return true;
    }
    return false;
  }

 private:
  struct Seen {
    int mean, w, h;
  };
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};


using namespace std::chrono_literals;

inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A small session so that several encoders and decoders fit on a shared two-core machine.
inline StreamMeta SmallMeta(const std::string& url, bool audio = true) {
  StreamMeta m;
  m.URL = url;
  m.StreamKey = "test-key";
  m.Source = {320, 240, 30, 1, 2};
  m.VideoKbps = 800;
  m.AudioKbps = 64;
  m.AudioEnabled = audio;
  m.CongestionControl = "disabled";
  m.EncoderPreset = "ultrafast";
  return m;
}

// A packed BGRA frame whose picture differs for every n: a bright column moving across grey.
inline std::vector<uint8_t> Frame(int64_t w, int64_t h, int n) {
  std::vector<uint8_t> f(static_cast<size_t>(w * h * 4), 0x40);
  const int64_t x0 = (n * 7) % w;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = x0; x < std::min(w, x0 + 8); ++x) {
      uint8_t* px = &f[static_cast<size_t>((y * w + x) * 4)];
      px[0] = px[1] = px[2] = 0xF0;
    }
  }
  for (int64_t i = 3; i < w * h * 4; i += 4) f[static_cast<size_t>(i)] = 0xFF;
  // Make the sampled bytes differ too, so that every frame counts as a new picture.
  for (size_t i = 0; i < f.size(); i += 65536) f[i] = static_cast<uint8_t>(n);
  return f;
}

inline int64_t NowUs() {
  return frames::velto_monotonic_us();
}

}  // namespace testing
}  // namespace velto::ingest
