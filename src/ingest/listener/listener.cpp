/*
 * Turns plug-in channel events into state that other threads can query. The handlers filter events
 * by source, then update atomics, the published format, the latest preview surface and the video
 * and audio queues. Accessors ending in For answer as if nothing were there when a different
 * source is current. A new source, host process or control state pushes a notice into ctl_.
 * StartListener registers the sources before it starts the channel, since events of unknown ones
 * are ignored; Stop ends the channel before it empties and closes the queues.
 */
#include "ingest/listener/listener.h"

#include <array>

#include "base/format.h"
#include "ingest/channel/channel.h"
#include "ingest/channel/wire.h"
#include "ingest/frames/jpeg.h"
#include "logging/logging.h"

namespace velto::ingest::listener {
namespace {

// Stands for "no frame": an age of zero would look like a fresh one.
constexpr std::chrono::nanoseconds kNoFrameAge = std::chrono::hours(1);
constexpr int64_t kDefaultFallbackWidth = 1920;
constexpr int64_t kDefaultFallbackHeight = 1080;
// The fastest frame rate a plug-in may announce; the slowest is one frame a second.
constexpr uint64_t kMaxFps = 1000;

int64_t wallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The highest byte comes first, so 0x42475241 reads "BGRA"; a code of 0 is shown the same way.
std::string fourccText(uint32_t code) {
  if (code == 0) return "BGRA";
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i)
    s[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
  return s;
}

}  // namespace

Listener::Listener(std::size_t videoCapacity, std::size_t audioCapacity)
    : video_(videoCapacity), audio_(audioCapacity) {}

Listener::~Listener() {
  Stop();
}

void Listener::Stop() {
  // Lets an explicit Stop and the destructor both run this; a second caller waits until the first
  // has finished.
  std::call_once(stopOnce_, [this] {
    // Joins the receive thread: no event reaches this listener afterwards.
    if (channel_) channel_->Stop();
    // Entries can still be popped after a close, so the queued surfaces are released here, once no
    // handler can push new ones.
    DrainVideo();
    video_.Close();
    audio_.Close();
    // Moved out under the lock but released outside it, so unmapping does not hold up others on
    // the same mutex.
    frames::Surface preview;
    {
      std::lock_guard lock(previewMu_);
      preview = std::move(previewSurf_);
    }
    frames::Surface black;
    {
      std::lock_guard lock(blackMu_);
      black = std::move(blackSurf_);
    }
  });
}

void Listener::DrainVideo() {
  // Each popped entry is destroyed at once, which drops its surface reference.
  while (video_.TryPop()) {
  }
}

void Listener::SetStreaming(bool on) {
  // Reset before the flag goes up, so drops of the new stream are not wiped.
  if (on) framesDropped_.store(0);
  streaming_.store(on);
}

void Listener::RegisterSource(std::string_view id) {
  if (id.empty()) return;
  std::lock_guard lock(knownMu_);
  known_.emplace(id);
}

bool Listener::KnownSource(std::string_view id) const {
  if (id.empty()) return false;
  std::lock_guard lock(knownMu_);
  return known_.contains(id);
}

void Listener::SetSelectedSource(std::string_view id) {
  // Used by accepts(), where an empty selection admits every registered source; the channel is
  // told as well if it is running.
  selected_.Store(id);
  const std::string copy(id);
  if (channel_) channel_->SetSelectedSource(copy);
}

bool Listener::currentIsOther(std::string_view id) const {
  const std::string current = currentSource_.Load();
  // With no current source yet nothing counts as other, so the For accessors then answer for any
  // id.
  return !current.empty() && current != id;
}

bool Listener::PluginConnectedFor(std::string_view id) const {
  if (currentIsOther(id)) return false;
  return connected_.load();
}

std::chrono::nanoseconds Listener::LastFrameAge() const {
  const int64_t at = lastFrameAt_.load();
  // Zero means no frame so far or a disconnect since, which resets the time.
  if (at == 0) return kNoFrameAge;
  return std::chrono::nanoseconds(wallNowNs() - at);
}

std::chrono::nanoseconds Listener::LastFrameAgeFor(std::string_view id) const {
  if (currentIsOther(id)) return kNoFrameAge;
  return LastFrameAge();
}

ingest::SourceFormat Listener::SourceFormat() const {
  ingest::SourceFormat out;
  if (auto f = detected()) out = *f;
  // The rate is kept apart from the published format and merged here, so a new rate needs no new
  // format object.
  const int64_t num = srcFpsNum_.load();
  const int64_t den = srcFpsDen_.load();
  if (num > 0 && den > 0) {
    out.FpsNum = num;
    out.FpsDen = den;
  }
  return out;
}

ingest::SourceFormat Listener::SourceFormatFor(std::string_view id) const {
  if (currentIsOther(id)) return {};
  return SourceFormat();
}

std::optional<std::vector<uint8_t>> Listener::LatestPreviewJpeg(int32_t longestEdge, int32_t quality) const {
  if (lastFrameAt_.load() == 0) return std::nullopt;
  frames::Surface surface;
  {
    // Encoding runs without the lock, which OnVideoFrame needs for each accepted frame. The extra
    // reference keeps these pixels mapped even if that handler replaces the preview meanwhile.
    std::lock_guard lock(previewMu_);
    surface = previewSurf_.Retain();
  }
  if (!surface) return std::nullopt;
  uint8_t* buf = nullptr;
  std::size_t len = 0;
  if (frames::VeltoEncodeIOSurfaceToJpeg(surface.get(), longestEdge, quality, &buf, &len) !=
      frames::kJpegOk) {
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> out;
  // The bytes are copied before the encoder's buffer is given back; an empty result stays nullopt.
  if (buf != nullptr && len > 0) out.emplace(buf, buf + len);
  frames::VeltoFreeBuffer(buf);
  return out;
}

std::optional<std::vector<uint8_t>> Listener::LatestPreviewJpegFor(std::string_view id, int32_t longestEdge,
                                                                   int32_t quality) const {
  if (currentIsOther(id)) return std::nullopt;
  return LatestPreviewJpeg(longestEdge, quality);
}

bool Listener::AudioTapWanted() const {
  // Bit 0 is the request: flags 0x3 pass, 0x2 do not. It counts as long as its source is current
  // or no source is.
  if ((ctlFlags_.load() & 1U) == 0) return false;
  const std::string source = ctlSource_.Load();
  if (source.empty()) return false;
  return !currentIsOther(source);
}

uint64_t Listener::HostPID() const {
  // Follows the source of the last accepted control event; 0 when no connect was recorded for it.
  const std::string source = ctlSource_.Load();
  std::lock_guard lock(pidsMu_);
  auto it = hostPIDs_.find(source);
  return it == hostPIDs_.end() ? 0 : it->second;
}

frames::Surface Listener::FallbackSurface(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) {
    width = kDefaultFallbackWidth;
    height = kDefaultFallbackHeight;
  }
  // The detected size beats the requested one: asked for 1280 x 720 with a 3840 x 2160 source, the
  // black frame is 3840 x 2160. A preview surface, when there is one, is returned before black is
  // considered.
  if (auto f = detected(); f && f->Width > 0 && f->Height > 0) {
    width = f->Width;
    height = f->Height;
  }
  {
    std::lock_guard lock(previewMu_);
    if (previewSurf_) return previewSurf_.Retain();
  }
  frames::Surface old;  // released after the lock
  std::lock_guard lock(blackMu_);
  // One size is cached, so repeated calls cost just a retain. If creation fails, blackSurf_ stays
  // empty, the caller gets an empty handle and the next call tries again.
  if (!blackSurf_ || blackW_ != width || blackH_ != height) {
    old = std::move(blackSurf_);
    blackSurf_ = frames::Surface::Adopt(
        frames::VeltoCreateBlackIOSurface(static_cast<int32_t>(width), static_cast<int32_t>(height)));
    blackW_ = width;
    blackH_ = height;
  }
  return blackSurf_.Retain();
}

bool Listener::accepts(std::string_view source) const {
  if (!KnownSource(source)) return false;
  const std::string selected = selected_.Load();
  return selected.empty() || selected == source;
}

void Listener::setCurrentSource(std::string_view id) {
  if (id.empty()) return;
  // Runs for each accepted frame; without this exit a steady source would push a notice every
  // time.
  if (currentSource_.Equals(id)) return;
  currentSource_.Store(id);
  wake();
}

void Listener::wake() {
  (void)ctl_.TryPush(ControlNotice{});
}

void Listener::publish(ingest::SourceFormat format) {
  // A published format is not modified again but replaced whole, so a reader holding the old
  // pointer keeps matching values.
  auto next = std::make_shared<const ingest::SourceFormat>(format);
  std::lock_guard lock(sourceMu_);
  source_ = std::move(next);
}

std::shared_ptr<const ingest::SourceFormat> Listener::detected() const {
  std::lock_guard lock(sourceMu_);
  return source_;
}

void Listener::OnPluginConnected(std::string_view version, std::string_view source, int64_t pid) {
  if (!KnownSource(source)) {
    logging::Info("plugin connected for source {}, which this build does not serve - ignored", Quote(source));
    return;
  }
  const std::string selected = selected_.Load();
  if (selected.empty() || selected == source) {
    connected_.store(true);
    setCurrentSource(source);
  }
  bool changed = false;
  {
    std::lock_guard lock(pidsMu_);
    // Recorded for any registered source, selected or not. The first pid is stored without a
    // notice: 400, 400, 412 wakes once, at 412.
    auto [it, inserted] = hostPIDs_.try_emplace(std::string(source), static_cast<uint64_t>(pid));
    if (!inserted) {
      changed = it->second != static_cast<uint64_t>(pid);
      it->second = static_cast<uint64_t>(pid);
    }
  }
  if (changed) wake();
  logging::Info("plugin connected (version={}, source={}, pid={})", version, source, pid);
}

void Listener::OnVideoFrame(frames::Surface surface, const channel::VideoFrameMeta& meta,
                            std::string_view source) {
  if (!accepts(source)) return;  // the handle releases the surface
  const auto [width, height, fourcc, fpsNum, fpsDen, playMode, ptsUs, timelineUs] = meta;
  setCurrentSource(source);
  if (fpsNum != 0 && fpsDen != 0) {
    // Frame durations, grid slots and bitrates are derived from this rate: outside 1–1000 fps
    // they would be zero or overflow, so such a rate is refused and the last good one stays.
    const uint64_t num = fpsNum;
    const uint64_t den = fpsDen;
    // Compares by multiplying, so nothing is rounded: 30000/1001 passes, as 30000 lies between
    // 1001 and 1,001,000, while 1/2 and 2000/1 fail.
    if (num >= den && num <= kMaxFps * den) {
      srcFpsNum_.store(fpsNum);
      srcFpsDen_.store(fpsDen);
    } else if (const uint64_t key = num << 32 | den; refusedFps_.exchange(key) != key) {
      // refusedFps_ holds the last refused pair, so a bad rate repeated on every frame is logged
      // once until a different bad one arrives.
      logging::Warn("plugin frame rate {}/{} outside 1-{} fps - ignored (source={})", fpsNum, fpsDen, kMaxFps,
                    source);
    }
  }
  playMode_.store(playMode);
  connected_.store(true);
  lastFrameAt_.store(wallNowNs());

  const auto previous = detected();
  if (!previous || previous->Width != width || previous->Height != height) {
    logging::Info("first/changed video frame: {}x{} fourcc={} pts={} source={}", width, height,
                  fourccText(fourcc), ptsUs, source);
    ingest::SourceFormat next;
    next.Width = width;
    next.Height = height;
    // Carried over because audio may have set it before the size changed.
    next.AudioChannels = previous ? previous->AudioChannels : 0;
    publish(next);
  }

  frames::Surface replaced;  // released after leaving the lock
  {
    // Taken before surface is moved into the queue entry below, so preview and queue own separate
    // references and losing one leaves the other intact.
    frames::Surface preview = surface.Retain();
    std::lock_guard lock(previewMu_);
    replaced = std::exchange(previewSurf_, std::move(preview));
  }

  if (streaming_.load()) {
    VideoFrameRef ref{std::move(surface), ptsUs, timelineUs};
    // On a full queue the new frame is the one dropped: ref keeps its surface and releases it
    // here, and the receive thread does not wait.
    if (!video_.TryPush(std::move(ref))) framesDropped_.fetch_add(1);
  }
}

void Listener::OnAudioBatch(int64_t frames, uint32_t channels, int64_t ptsUs, std::string_view source) {
  if (!accepts(source)) return;
  const auto previous = detected();
  if (!previous) {
    ingest::SourceFormat next;
    next.AudioChannels = channels;
    publish(next);
  } else if (previous->AudioChannels != channels) {
    // Starts from the previous format so that the size survives a channel change.
    ingest::SourceFormat next = *previous;
    next.AudioChannels = channels;
    publish(next);
  }
  (void)audio_.TryPush(AudioBatch{frames, ptsUs});
}

void Listener::OnControl(std::string_view source, uint32_t flags) {
  if (!accepts(source)) return;
  // Exchange stores the new value and returns the old one, so a repeated identical event can be
  // recognised and wakes nobody.
  const std::string oldSource = ctlSource_.Exchange(source);
  const uint32_t oldFlags = ctlFlags_.exchange(flags);
  if (oldFlags == flags && oldSource == source) return;
  logging::Info("plugin control (source={}, flags=0x{:x})", source, flags);
  wake();
}

void Listener::OnPluginDisconnected(std::string_view source) {
  if (!KnownSource(source)) {
    logging::Info("plugin disconnected for source {}, which this build does not serve - ignored",
                  Quote(source));
    return;
  }
  // Otherwise the end of one source would clear the preview and connection state of the one in
  // use.
  if (currentIsOther(source)) {
    logging::Info("plugin disconnected (source={}) — ignored, not current", source);
    return;
  }
  connected_.store(false);
  lastFrameAt_.store(0);
  frames::Surface preview;
  {
    std::lock_guard lock(previewMu_);
    preview = std::move(previewSurf_);
  }
  // Raised after the state is cleared, so a reader that sees the new number does not find the old
  // preview.
  disconnectGen_.fetch_add(1);
  logging::Info("plugin disconnected (source={})", source);
}

std::shared_ptr<Listener> StartListener(std::size_t videoCapacity, std::size_t audioCapacity,
                                        const std::vector<std::string>& sources) {
  auto listener = std::make_shared<Listener>(videoCapacity, audioCapacity);
  for (const std::string& id : sources) listener->RegisterSource(id);
  auto service = channel::Service::Start(*listener);
  if (service) {
    listener->channel_ = std::move(*service);
    logging::Info("Mach listener started on bootstrap-name {}", channel::kServiceName);
  } else {
    // The listener is returned all the same: channel_ stays null, which Stop and SetSelectedSource
    // check, and no events arrive.
    logging::Error("another process owns {} - no plugin can reach this app", channel::kServiceName);
  }
  return listener;
}

}  // namespace velto::ingest::listener
