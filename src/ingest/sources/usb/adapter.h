// The USB capture source ("usb"): a capture source streamer on the Video4Linux device chosen in the
// USB input settings (MJPEG decoded, raw formats converted once to the frames the session sends),
// with the device's own sound input by default; the devices and sound inputs for the window's
// dialog; readiness "ready" with at least one capture device, else "no-device" ("check-failed"
// when discovery itself failed). Devices plugged in or out while the program runs are followed:
// the list and the readiness change at once, and the selected device coming back reopens its
// capture; a session whose device is pulled out goes on with black pictures and the status
// kDisconnectedMsg, and continues with the device when it comes back into the same port. Created once at start-up and shared through the registry; every operation may be
// called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ingest/capture/pipeline.h"
#include "ingest/sources/adapter.h"
#include "ingest/sources/common/native_streamer.h"
#include "ingest/sources/common/streamer_source.h"
#include "settings/settings.h"
#include "usb/usb.h"

namespace velto::ingest::sources::usb {

inline constexpr const char* kID = "usb";
inline constexpr const char* kNoSignalMsg =
    "no picture from the capture device. Check its cable and that the source is playing.";
inline constexpr const char* kNoDeviceMsg = "No USB capture device is connected.";
inline constexpr const char* kDeviceGoneMsg = "The chosen capture device is not connected.";
// The status of a session whose device was pulled out: it goes on in black until the device is
// back.
inline constexpr const char* kDisconnectedMsg = "The capture device was disconnected.";

// The launch description of a capture from device in mode, with the sound input of this id ("" for
// none): the device's element named vsrc, the mode's caps, jpegdec for MJPEG, then the branches
// every capture shares; the sound input through pulsesrc named asrc.
std::string Launch(const velto::usb::Device& device, const velto::usb::Mode& mode, const std::string& audioInput);

// The sound input a setting picks for device: "auto" the device's own (the input on the same USB
// device), "none" or an unknown input none, else that input. "" for none.
std::string AudioInputFor(const std::string& setting, const velto::usb::Device& device,
                          const std::vector<velto::usb::AudioInput>& inputs);

class Adapter final : public common::StreamerSource<common::NativeStreamer>,
                      public SelfChecking,
                      public Activatable,
                      public Restartable,
                      public DeviceLister {
 public:
  explicit Adapter(std::string whipURL);
  // Stops following devices first, then closes the capture.
  ~Adapter() override;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // The capture devices now connected; the discovery's start error.
  Result<std::vector<velto::usb::Device>> CaptureDevices();
  // The sound server's inputs now present; empty without a sound server.
  std::vector<velto::usb::AudioInput> AudioInputs();
  // DeviceLister: the capture devices as the window's JSON.
  Result<nlohmann::ordered_json> Devices() override;
  std::string Readiness() override;
  // The capture configuration of the stored USB input settings against the connected devices:
  // the settings' load error, kNoDeviceMsg, kDeviceGoneMsg, or the unknown mode.
  Result<capture::Config> Build();
  // Refusals of settings the window may store ("capture settings: ...").
  velto::Status Validate(const settings::UsbInputSettings& s);

  Result<std::vector<Installation>> Detect() override { return std::vector<Installation>{}; }
  bool RequiresPlugin() const override { return false; }
  Result<void> InstallPlugin(const Installation&) override { return Ok(); }
  bool IsPluginInstalled(const Installation&) override { return true; }
  Result<void> UninstallPlugin(const Installation&) override { return Ok(); }
  Result<void> Activate() override;
  void Deactivate() override;
  Result<void> Restart() override { return streamer_.Restart(); }

  // For diagnostics.
  common::NativeStreamer& Streamer() { return streamer_; }

 private:
  // The running discovery, started on first use.
  Result<velto::usb::Monitor*> monitor();
  // On the discovery's thread: the selected device came back.
  void onDevicesChanged(const velto::usb::Change& change);

  std::mutex mu_;
  std::unique_ptr<velto::usb::Monitor> monitor_;  // guarded by mu_
  // Held while the capture opens or closes for the selection; never taken under mu_.
  std::mutex activeMu_;
  bool active_ = false;  // guarded by activeMu_: the source is the selected one
};

// Start-up: the USB source sending to whipURL.
std::shared_ptr<Adapter> New(std::string whipURL);

}  // namespace velto::ingest::sources::usb
