// Settings store: the user's choices as small JSON files in ~/.velto-monitor, one file per record.
// It owns the file names, the records with their defaults and JSON keys, the atomic write (a
// temporary sibling of a name unique to the write, renamed over the file), the tolerant read and
// the two locked read-modify-writes.
// The stream key lives in the desktop's credential store (Secret Service), not in the file.
// Every function may be called from any thread; plain reads and writes take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::settings {

inline constexpr const char* kAppFile = "app-settings.json";
inline constexpr const char* kIngestFile = "ingest-settings.json";
inline constexpr const char* kPerformanceFile = "performance-settings.json";
inline constexpr const char* kColorFile = "color-settings.json";
inline constexpr const char* kDeckLinkInputFile = "sdi-input-settings.json";
inline constexpr const char* kScreenInputFile = "screen-input-settings.json";
inline constexpr const char* kUsbInputFile = "usb-input-settings.json";

// Safety limits of a session; 0 or less switches each off.
struct AppSettings {
  int64_t AutoStopHours = 0;
  int64_t AutoStopSourceGoneMin = 0;

  bool operator==(const AppSettings&) const = default;
};

struct IngestSettings {
  std::string StreamKey;
  int64_t VideoKbps = 0;  // 0: derived from the source format
  int64_t AudioKbps = 0;  // 0: the default Opus bitrate
  bool AudioEnabled = true;
  std::map<std::string, int64_t> VideoOffsetMs;  // per source id

  // The A/V offset for a source: the stored value clamped to 0–350 ms, else 250 for "resolve"
  // and 0 for every other id.
  int64_t VideoOffsetFor(std::string_view id) const;

  bool operator==(const IngestSettings&) const = default;
};

struct PerformanceSettings {
  std::string CongestionControl = "gcc";
  int64_t MinBitratePct = 20;
  int64_t StartBitratePct = 100;
  std::string EncoderPreset = "veryfast";

  bool operator==(const PerformanceSettings&) const = default;
};

struct ColorSettings {
  std::string SourceRange = "full";
  double Lift = 0;
  double Gamma = 1;
  double Gain = 1;
  bool Bypass = false;

  bool operator==(const ColorSettings&) const = default;
};

// The SDI input; validated by the capture configuration, only kept here.
struct DeckLinkInputSettings {
  int64_t DeviceNumber = 0;
  std::string Connection = "auto";
  std::string AudioConnection = "auto";
  std::string Mode = "auto";
  std::string PixelFormat = "auto";
  std::string ColorSpace = "default";
  int64_t Channels = 2;
  bool ScaleToHD = false;

  bool operator==(const DeckLinkInputSettings&) const = default;
};

// The screen source's choice: what it captures and with which sound; validated by the source,
// only kept here.
struct ScreenInputSettings {
  std::string Target;        // "window:0x…", "monitor:<output>", "portal"; "" until one is picked
  std::string Sound = "app";  // "app", "system" or "none"
  int64_t SoundPid = 0;      // the process whose sound "app" sends; 0: the window's own process
  bool Pointer = true;
  int64_t Fps = 30;
  // The desktop portal's token that restores the user's last pick without its dialog; the source
  // keeps it, "" until the portal gave one.
  std::string PortalToken;

  bool operator==(const ScreenInputSettings&) const = default;
};

// The USB capture input; checked against the connected devices by the "usb" source, only kept
// here. Blank device and mode pick the first device and its best mode.
struct UsbInputSettings {
  std::string Device;          // the device's id (its bus path)
  std::string Mode;            // a mode key of that device
  std::string Audio = "auto";  // "auto": the device's own sound input; "none"; or an input's id

  bool operator==(const UsbInputSettings&) const = default;
};

// The defaults every reader starts from (a default-constructed record is the same).
inline AppSettings DefaultApp() {
  return {};
}
inline IngestSettings DefaultIngest() {
  return {};
}
inline PerformanceSettings DefaultPerformance() {
  return {};
}
inline ColorSettings DefaultColor() {
  return {};
}
inline DeckLinkInputSettings DefaultDeckLinkInput() {
  return {};
}
inline ScreenInputSettings DefaultScreenInput() {
  return {};
}
inline UsbInputSettings DefaultUsbInput() {
  return {};
}

// A record read over its defaults together with the read's error: on a damaged file Value holds
// the defaults merged with the fields decoded before the error. A missing file is no error.
template <typename T>
struct Loaded {
  T Value;
  Status Err;
};

Loaded<AppSettings> LoadApp();
// Fills StreamKey from the credential store unless the file itself still holds a key.
Loaded<IngestSettings> LoadIngest();
// EncoderPreset other than "ultrafast", "superfast", "veryfast" (exactly) reads as "veryfast",
// whatever the read's outcome.
Loaded<PerformanceSettings> LoadPerformance();
Loaded<ColorSettings> LoadColor();
Loaded<DeckLinkInputSettings> LoadDeckLinkInput();
Loaded<ScreenInputSettings> LoadScreenInput();
Loaded<UsbInputSettings> LoadUsbInput();

// Atomic writes of a whole record (the last of two concurrent writers wins).
Status SaveApp(const AppSettings& s);
// Moves the stream key into the credential store and writes "streamKey": "" to the file; when
// no credential store is reachable the key stays in the file (mode 0600) and a warning is logged
// once per process.
Status SaveIngest(const IngestSettings& s);
// "" while the stream key is kept in the credential store; otherwise the user's sentence that it
// lies in the settings file (no credential store reachable now, or a key saved while there was
// none), for the page's settings notice.
std::string StreamKeyNotice();
Status SavePerformance(const PerformanceSettings& s);
Status SaveColor(const ColorSettings& s);
Status SaveDeckLinkInput(const DeckLinkInputSettings& s);
Status SaveScreenInput(const ScreenInputSettings& s);
Status SaveUsbInput(const UsbInputSettings& s);

// Locked read-modify-writes (one process-wide mutex each): read the file over the defaults,
// refuse with the read's error (a damaged file is never overwritten), let change alter the
// record, write it. change runs under the lock and must not call back into these two.
Status UpdateApp(const std::function<void(AppSettings&)>& change);
Status UpdateIngest(const std::function<void(IngestSettings&)>& change);
Status UpdateScreenInput(const std::function<void(ScreenInputSettings&)>& change);

// The records' JSON objects, keys in field order ("videoKbps"/"audioKbps" left out when 0,
// "videoOffsetMs" when empty). The same objects travel to the window.
nlohmann::ordered_json ToJson(const AppSettings& s);
nlohmann::ordered_json ToJson(const IngestSettings& s);
nlohmann::ordered_json ToJson(const PerformanceSettings& s);
nlohmann::ordered_json ToJson(const ColorSettings& s);
nlohmann::ordered_json ToJson(const DeckLinkInputSettings& s);
nlohmann::ordered_json ToJson(const ScreenInputSettings& s);
nlohmann::ordered_json ToJson(const UsbInputSettings& s);

// Decodes a JSON value over s: keys present replace, absent keep, unknown are ignored; a value
// of the wrong type stops decoding with an error, leaving the fields decoded before it changed.
// A null document changes nothing.
Status FromJson(const nlohmann::json& j, AppSettings& s);
Status FromJson(const nlohmann::json& j, IngestSettings& s);
Status FromJson(const nlohmann::json& j, PerformanceSettings& s);
Status FromJson(const nlohmann::json& j, ColorSettings& s);
Status FromJson(const nlohmann::json& j, DeckLinkInputSettings& s);
Status FromJson(const nlohmann::json& j, ScreenInputSettings& s);
Status FromJson(const nlohmann::json& j, UsbInputSettings& s);

// The store's two primitives, for any record: read the named file over rec (missing file: rec
// untouched, success), and write rec to it atomically with mode 0600.
Status readStore(std::string_view file, AppSettings& rec);
Status readStore(std::string_view file, IngestSettings& rec);
Status readStore(std::string_view file, PerformanceSettings& rec);
Status readStore(std::string_view file, ColorSettings& rec);
Status readStore(std::string_view file, DeckLinkInputSettings& rec);
Status readStore(std::string_view file, ScreenInputSettings& rec);
Status readStore(std::string_view file, UsbInputSettings& rec);
Status writeStore(std::string_view file, const AppSettings& rec);
Status writeStore(std::string_view file, const IngestSettings& rec);
Status writeStore(std::string_view file, const PerformanceSettings& rec);
Status writeStore(std::string_view file, const ColorSettings& rec);
Status writeStore(std::string_view file, const DeckLinkInputSettings& rec);
Status writeStore(std::string_view file, const ScreenInputSettings& rec);
Status writeStore(std::string_view file, const UsbInputSettings& rec);

}  // namespace velto::settings
