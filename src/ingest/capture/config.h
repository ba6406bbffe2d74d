// Capture configuration: the SDI input settings checked as a DeckLink capture configuration and
// turned into the launch description of the capture pipeline. Plain values and pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "settings/settings.h"

namespace velto::ingest::capture {

// The eight fields of the SDI input settings, unchanged and in the same order.
struct DeckLinkConfig {
  int64_t DeviceNumber = 0;
  std::string Connection;       // driver nick ("sdi", "hdmi"); blank: automatic
  std::string AudioConnection;  // driver nick ("embedded", "aes"); blank: automatic
  std::string Mode;             // the capture element's mode nick; "auto" is refused
  std::string PixelFormat;      // driver nick ("8bit-yuv"); blank: automatic
  std::string ColorSpace;       // "", "default", "bt601", "bt709", "bt2020"
  int64_t Channels = 0;         // 0 (no audio), 2, 8 or 16
  bool ScaleToHD = false;       // scale the delivered video down to fit 1920x1080

  // Field for field.
  static DeckLinkConfig From(const settings::DeckLinkInputSettings& s);

  // The first problem, as a complete text ("capture settings: ..."); no side effects.
  Status Validate() const;
  // "2:<matrix>:<transfer>:<primaries>" to stamp on the captured video, or "" to keep the card's.
  std::string Colorimetry() const;
};

// What every capture's launch description puts after its video source: the tee "vt", the main
// branch into vsink (BGRA at the source's size, or at most 1920x1080 with scaleToHD) and the
// 480x270 JPEG preview branch into psink, five pictures a second.
std::string CaptureBranches(bool scaleToHD);
// What follows an audio source: 48 kHz float stereo into asink.
std::string AudioBranch();

// The launch description of a validated configuration (not validated again here). Its elements
// vsrc, asrc (only with Channels above 0), vsink, psink and asink are what Start looks for.
std::string DeckLinkLaunch(const DeckLinkConfig& c);

// The SDI input settings as a capture configuration, validated: what the window may store.
Status ValidateCaptureInput(const settings::DeckLinkInputSettings& s);

}  // namespace velto::ingest::capture
