/*
 * Turns the stored USB settings and the devices now connected into a GStreamer launch description,
 * and reopens the capture when a device arrives. Device and sound input queries go through
 * monitor(), which starts the discovery on first use. The streamer gets Build as a callback; Build
 * picks device, mode and sound input and passes them to Launch. mu_ guards the discovery and
 * activeMu_ the selection; opening a capture can reach mu_ through Build, so activeMu_ comes
 * first.
 */
#include "ingest/sources/usb/adapter.h"

#include <fmt/format.h>

#include <utility>

#include "ingest/capture/config.h"
#include "ingest/sources/registry.h"
#include "logging/logging.h"

namespace velto::ingest::sources::usb {
namespace {

using velto::usb::AudioInput;
using velto::usb::Device;
using velto::usb::Mode;

// A value for the launch parser, quoted so that a blank or a "!" in it stays part of it.
std::string quoted(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    // Without the backslash a quote in the value would end the string early: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string Launch(const Device& device, const Mode& mode, const std::string& audioInput) {
  std::string launch = fmt::format("{} name=vsrc device={} ", device.Factory, quoted(device.Path));
  // The rate stays a fraction, so 30000/1001 reaches the caps exactly instead of as a rounded
  // 29.97.
  const std::string size =
      fmt::format("width={},height={},framerate={}/{}", mode.Width, mode.Height, mode.FpsNum, mode.FpsDen);
  if (mode.Raw()) {
    launch += fmt::format("! video/x-raw,format={},{} ", mode.Format, size);
  } else {
    launch += fmt::format("! image/jpeg,{} ! jpegdec ", size);
  }
  launch += capture::CaptureBranches(false);
  if (!audioInput.empty()) {
    // A second chain in the same description, appended directly, so the text before it has to end
    // in a separator.
    launch += fmt::format("pulsesrc name=asrc device={} ", quoted(audioInput));
    launch += capture::AudioBranch();
  }
  return launch;
}

// An empty setting counts as "auto". The first match in list order wins, and no match yields "",
// which Launch takes as no sound.
std::string AudioInputFor(const std::string& setting, const Device& device, const std::vector<AudioInput>& inputs) {
  if (setting == "none") return "";
  for (const AudioInput& in : inputs) {
    if (setting == "auto" || setting.empty()) {
      if (velto::usb::SameDevice(in.BusPath, device.BusPath)) return in.ID;
    } else if (in.ID == setting) {
      return in.ID;
    }
  }
  return "";
}

Adapter::Adapter(std::string whipURL)
    : StreamerSource(
          common::NativeStreamerConfig{
              .ID = kID,
              .DisplayName = "USB Capture",
              .Vendor = "Video4Linux",
              .NoSignalMsg = kNoSignalMsg,
              .Build = [this] { return Build(); },
              // A device pulled out mid-session: the session goes on in black and picks the
              // device up again when it comes back.
              .OnCaptureLoss = common::CaptureLoss::Hold,
              .LossPicture = HoldPicture::Black,
              .LossText = [](const std::string&) { return std::string(kDisconnectedMsg); },
          },
          std::move(whipURL)) {}

Adapter::~Adapter() {
  std::unique_ptr<velto::usb::Monitor> monitor;
  {
    std::lock_guard lock(mu_);
    monitor = std::move(monitor_);
  }
  // A change callback that rebuilds the capture gets to mu_ through Build, CaptureDevices and
  // monitor(), so joining under the lock could deadlock.
  monitor.reset();  // joins its thread, which may be waiting for mu_
  streamer_.Deactivate();
}

// Holding mu_ across the start keeps two first callers from starting two discoveries. A failed
// start leaves monitor_ null, so the next call tries again. The returned pointer is used after the
// lock is released; it holds because only the destructor takes monitor_ away.
Result<velto::usb::Monitor*> Adapter::monitor() {
  std::lock_guard lock(mu_);
  if (!monitor_) {
    auto started = velto::usb::Monitor::Start([this](const velto::usb::Change& c) { onDevicesChanged(c); });
    if (!started) return std::move(started).error();
    monitor_ = std::move(*started);
  }
  return monitor_.get();
}

Result<std::vector<Device>> Adapter::CaptureDevices() {
  auto m = monitor();
  if (!m) return std::move(m).error();
  return (*m)->Devices();
}

std::vector<AudioInput> Adapter::AudioInputs() {
  auto m = monitor();
  // A discovery that fails to start reads as no sound inputs, so sound alone never turns into an
  // error here.
  return m ? (*m)->AudioInputs() : std::vector<AudioInput>{};
}

Result<nlohmann::ordered_json> Adapter::Devices() {
  auto devices = CaptureDevices();
  if (!devices) return std::move(devices).error();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Device& d : *devices) out.push_back(velto::usb::ToJson(d));
  return out;
}

std::string Adapter::Readiness() {
  auto devices = CaptureDevices();
  if (!devices) {
    logging::Error("readiness probe for usb failed: {}", devices.error().Message());
    return kCheckFailed;
  }
  return devices->empty() ? kNoDevice : kReady;
}

// Settings and device list are read afresh on each call, so a reopened capture follows what is
// stored and connected at that moment.
Result<capture::Config> Adapter::Build() {
  auto loaded = settings::LoadUsbInput();
  if (!loaded.Err) return std::move(loaded.Err).error();
  const settings::UsbInputSettings& s = loaded.Value;
  auto devices = CaptureDevices();
  if (!devices) return std::move(devices).error();
  if (devices->empty()) return Error(kNoDeviceMsg);
  // Points into the local list, which must outlive device and mode. With no device stored, the
  // first one listed is used.
  const Device* device = s.Device.empty() ? &devices->front() : velto::usb::Find(*devices, s.Device);
  if (device == nullptr) return Error(kDeviceGoneMsg);
  const Mode* mode = velto::usb::FindMode(*device, s.Mode);
  if (mode == nullptr) {
    // A device that changed its modes (new firmware, another input signal) falls back to its best.
    mode = velto::usb::FindMode(*device, "");
    if (mode == nullptr) return Error(fmt::format("capture settings: {} offers no mode to capture", device->Name));
    logging::Warn("usb: mode {} no longer offered by \"{}\", using {}", s.Mode, device->Name, mode->Key);
  }
  // A stored sound input that has since gone does not fail the build: the capture runs without
  // sound, whereas Validate refuses such a setting.
  const std::string audio = AudioInputFor(s.Audio, *device, AudioInputs());
  logging::Info("usb: capture \"{}\" node={} bus={} mode={} ({} {}) audio={}", device->Name, device->Path,
                device->BusPath, mode->Key, mode->Label, mode->Format, audio.empty() ? "none" : audio);
  capture::Config cfg;
  cfg.Launch = Launch(*device, *mode, audio);
  return cfg;
}

velto::Status Adapter::Validate(const settings::UsbInputSettings& s) {
  auto devices = CaptureDevices();
  if (!devices) return std::move(devices).error();
  const Device* device = nullptr;
  if (s.Device.empty()) {
    if (!devices->empty()) device = &devices->front();
  } else {
    device = velto::usb::Find(*devices, s.Device);
    if (device == nullptr) return Error(fmt::format("capture settings: no capture device \"{}\" is connected", s.Device));
  }
  // With nothing connected and no device named, an empty mode passes but a named one is refused,
  // as there is no device to check it against.
  if (!s.Mode.empty() && (device == nullptr || velto::usb::FindMode(*device, s.Mode) == nullptr)) {
    return Error(fmt::format("capture settings: the device does not offer the mode \"{}\"", s.Mode));
  }
  if (s.Audio != "auto" && s.Audio != "none" && !s.Audio.empty()) {
    bool known = false;
    for (const AudioInput& in : AudioInputs()) known = known || in.ID == s.Audio;
    if (!known) return Error(fmt::format("capture settings: no sound input \"{}\"", s.Audio));
  }
  return Ok();
}

Result<void> Adapter::Activate() {
  std::lock_guard lock(activeMu_);
  // Set before opening and kept when opening fails, so that a device plugged in later still
  // triggers onDevicesChanged to open it.
  active_ = true;
  return streamer_.Activate();
}

void Adapter::Deactivate() {
  std::lock_guard lock(activeMu_);
  active_ = false;
  streamer_.Deactivate();
}

void Adapter::onDevicesChanged(const velto::usb::Change& change) {
  // Held throughout, so that a switch away cannot slip between the check and the reopening.
  std::lock_guard lock(activeMu_);
  // Removals alone need nothing here, and a running capture is left untouched when some other
  // device is plugged in.
  if (!active_ || change.Added.empty() || streamer_.Capture() != nullptr) return;
  // A lost capture is reopened now rather than at the next try; a source that found no device
  // when it was selected opens the one plugged in now if the settings pick it.
  streamer_.Reopen();
  if (streamer_.Capture() != nullptr) return;
  auto opened = streamer_.Activate();
  // Only logged, since no caller waits for the result; active_ stays set, so the next added device
  // brings another try.
  if (!opened) logging::Info("usb: capture not reopened: {}", opened.error().Message());
}

std::shared_ptr<Adapter> New(std::string whipURL) {
  return std::make_shared<Adapter>(std::move(whipURL));
}

}  // namespace velto::ingest::sources::usb
