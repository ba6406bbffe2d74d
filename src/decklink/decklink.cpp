/*
 * Lists the capture devices of one GStreamer element factory together with the video modes each
 * can offer. Detect runs a device monitor, keeps the devices whose element comes from the wanted
 * factory and turns their caps into labelled, sorted modes by matching the caps' text form.
 * Results are cached per factory for a short time, and one mutex covers both the cache and the
 * scan, so scans never overlap.
 */
#include "decklink/decklink.h"

#include <gst/gst.h>

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>

#include "base/format.h"
#include "gstreamer/gstreamer.h"
#include "gstreamer/ptr.h"
#include "logging/logging.h"

namespace velto::decklink {
namespace {

using gstreamer::ObjectPtr;
using namespace std::chrono_literals;

constexpr auto kCacheFor = 2s;

// The time is taken before the scan starts, so a slow scan uses up part of the entry's lifetime.
struct cacheEntry {
  std::chrono::steady_clock::time_point at;
  Devices devs;
};

std::mutex detectMu;
std::map<std::string, cacheEntry, std::less<>> cache;  // guarded by detectMu

// Applied to the text form of each caps structure.
const std::regex& sizeRe() {
  // Relies on width coming before height in the text; the lazy gap takes the nearest height after
  // it.
  static const std::regex re(R"(width=\(int\)(\d+).*?height=\(int\)(\d+))");
  return re;
}
const std::regex& rateRe() {
  static const std::regex re(R"(framerate=\(fraction\)(\d+)/(\d+))");
  return re;
}
const std::regex& interlacedRe() {
  // Only the listed values count as interlaced, so a structure that is progressive or names no
  // interlace mode passes.
  static const std::regex re(R"(interlace-mode=\(string\)(interleaved|mixed|fields|alternate))");
  return re;
}

// "23.98", "29.97", "59.94" for the NTSC rates; every other rate by its numerator alone.
std::string rateLabel(const std::string& num, const std::string& den) {
  if (den == "1001") {
    if (num == "24000") return "23.98";
    if (num == "30000") return "29.97";
    if (num == "60000") return "59.94";
  }
  return num;
}

// Builds the mode's short name from the exact size and the rate label without its point: 1920x1080
// at 29.97 gives 1080p2997, 2048x1080 at 25 gives 2kdcip25. A size not listed gives nullopt, and
// the caller logs it instead of offering it.
std::optional<std::string> modeNick(int w, int h, const std::string& rateLabel) {
  std::string rate = rateLabel;
  std::erase(rate, '.');
  const auto is = [&](int ww, int hh) { return w == ww && h == hh; };
  if (is(2048, 1080)) return "2kdcip" + rate;
  if (is(4096, 2160)) return "4kdcip" + rate;
  if (is(8192, 4320)) return "8kdcip" + rate;
  if (is(2048, 1556)) return "1556p" + rate;
  if (is(1280, 720) || is(1920, 1080) || is(3840, 2160)) return fmt::format("{}p{}", h, rate);
  if (is(7680, 4320)) return "8kp" + rate;
  for (const auto& [ww, hh] : {std::pair{1440, 1080}, {1440, 900}, {1600, 1200}, {1920, 1200}, {1920, 1440},
                               {2560, 1440}, {2560, 1600}, {640, 480}, {800, 600}}) {
    if (is(ww, hh)) return fmt::format("{}x{}p{}", w, h, rate);
  }
  return std::nullopt;
}

std::string sizeLabel(int w, int h) {
  // Tested by both sides because 2048x1556 shares this width and must fall through to the plain
  // size label.
  if (w == 2048 && h == 1080) return "2K DCI";
  switch (w) {
    case 1280:
    case 1920:
      return fmt::format("{}p", h);
    case 3840:
      return "UHD";
    case 4096:
      return "4K DCI";
    case 7680:
      return "8K";
    case 8192:
      return "8K DCI";
    default:
      return fmt::format("{}x{}", w, h);
  }
}

// Sort group of a mode, read from the start of its short name, so the prefixes must match what
// modeNick writes. The 720p modes and the WxH names such as 1440x1080p30 all share group 1.
int rank(const std::string& nick) {
  if (nick.starts_with("8k")) return 6;
  if (nick.starts_with("4kdcip")) return 5;
  if (nick.starts_with("2160p")) return 4;
  if (nick.starts_with("2kdcip") || nick.starts_with("1556p")) return 3;
  if (nick.starts_with("1080p")) return 2;
  return 1;
}

// The number after the label's last blank; 0 without one.
double labelRate(const std::string& label) {
  // The last blank is the right one because size labels can contain blanks too: "2K DCI 24" gives
  // 24.
  const auto blankAt = label.rfind(' ');
  if (blankAt == std::string::npos) return 0;
  return std::strtod(label.c_str() + blankAt + 1, nullptr);
}

// The modes of one device's caps, in display order.
std::vector<types::DeckLinkMode> modesOf(const std::string& name, const GstCaps* caps) {
  std::vector<types::DeckLinkMode> modes;
  std::vector<std::string> unmapped;
  std::set<std::tuple<int, int, std::string>> seen;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const gstreamer::GCharPtr text(gst_structure_to_string(gst_caps_get_structure(caps, i)));
    const std::string s = text.get();
    std::smatch size, rate;
    if (!std::regex_search(s, size, sizeRe()) || !std::regex_search(s, rate, rateRe()) ||
        std::regex_search(s, interlacedRe())) {
      continue;  // interlaced formats are never offered
    }
    const int w = std::atoi(size[1].str().c_str());
    const int h = std::atoi(size[2].str().c_str());
    const std::string label = rateLabel(rate[1], rate[2]);
    // Caps can repeat a size and rate, so only the first is kept. The key uses the rate label,
    // which keeps 30 and 29.97 apart.
    if (!seen.emplace(w, h, label).second) continue;
    if (auto nick = modeNick(w, h, label)) {
      modes.push_back({fmt::format("{} {}", sizeLabel(w, h), label), std::move(*nick)});
    } else {
      unmapped.push_back(fmt::format("{}x{}@{}", w, h, label));
    }
  }
  // Sorts by size group, then by rate; the stable sort leaves modes that tie on both in the order
  // of the caps.
  std::stable_sort(modes.begin(), modes.end(), [](const types::DeckLinkMode& a, const types::DeckLinkMode& b) {
    return std::pair(rank(a.Mode), labelRate(a.Label)) < std::pair(rank(b.Mode), labelRate(b.Label));
  });
  logging::Info("decklink: {} → {} mode(s) offered", Quote(name), modes.size());
  if (!unmapped.empty()) {
    logging::Info("decklink: {} → {} format(s) not mapped to a mode enum: {}", Quote(name), unmapped.size(),
                  fmt::join(unmapped, ", "));
  }
  return modes;
}

// Deleter for a monitor that has been started: it has to be stopped before the last reference is
// dropped.
struct MonitorStop {
  void operator()(GstDeviceMonitor* m) const {
    gst_device_monitor_stop(m);
    gst_object_unref(m);
  }
};

}  // namespace

Result<Devices> Detect(std::string_view deviceClass, std::string_view factory) {
  // Held during the whole scan. The clock is read after the lock is taken, so a caller that waited
  // for another's scan can use its fresh result.
  std::lock_guard lock(detectMu);
  const auto now = std::chrono::steady_clock::now();
  if (auto it = cache.find(factory); it != cache.end() && now - it->second.at < kCacheFor) return it->second.devs;

  gstreamer::EnsureInit();
  ObjectPtr<GstDeviceMonitor> monitor(gst_device_monitor_new());
  gst_device_monitor_add_filter(monitor.get(), std::string(deviceClass).c_str(), nullptr);
  // A failed start returns before anything is cached, so the next call tries again.
  if (!gst_device_monitor_start(monitor.get())) return Error("device monitor failed to start");
  // Ownership changes hands only after a successful start, so MonitorStop never stops a monitor
  // that is not running.
  const std::unique_ptr<GstDeviceMonitor, MonitorStop> running(monitor.release());

  GList* found = gst_device_monitor_get_devices(running.get());
  logging::Info("decklink: device monitor returned {} device(s)", g_list_length(found));
  auto devs = std::make_shared<std::vector<types::DeckLinkDevice>>();
  for (GList* l = found; l != nullptr; l = l->next) {
    GstDevice* device = GST_DEVICE(l->data);
    const gstreamer::GCharPtr display(gst_device_get_display_name(device));
    const std::string name = display ? display.get() : "";
    ObjectPtr<GstElement> element(gst_device_create_element(device, nullptr));
    if (!element) {
      logging::Info("decklink: {} creates no element, skipped", Quote(name));
      continue;
    }
    // A new element carries a floating reference; sinking it makes the reference a real one, which
    // the ObjectPtr then drops.
    gst_object_ref_sink(element.get());
    GstElementFactory* f = gst_element_get_factory(element.get());
    // Other video sources (cameras) end here.
    if (f == nullptr || std::string_view(GST_OBJECT_NAME(f)) != factory) continue;
    gstreamer::CapsPtr caps(gst_device_get_caps(device));
    if (!caps) {
      logging::Info("decklink: {} reports no caps, skipped", Quote(name));
      continue;
    }
    // The index is the position among the devices kept, so skipped ones leave no gaps in the
    // numbering.
    devs->push_back({static_cast<int>(devs->size()), name, modesOf(name, caps.get())});
  }
  // The list owns a reference to each device, so both are released together, after the loop has
  // finished with them.
  g_list_free_full(found, gst_object_unref);

  Devices shared = std::move(devs);
  cache.insert_or_assign(std::string(factory), cacheEntry{now, shared});
  return shared;
}

}  // namespace velto::decklink
