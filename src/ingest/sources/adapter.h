// The contract every ingest source fulfils, the optional capabilities a source may add, and the
// records a source reports to the window (with their JSON forms).
// Sources are shared (std::shared_ptr) between the registry and callers; every operation may be
// called from any thread at any time, so each source guards its own state. ID() must not block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velto::ingest::sources {

// A detected host installation.
struct Installation {
  std::string DisplayName;
  std::string AppPath;
  std::string Version;
  std::string PluginDir;

  bool operator==(const Installation&) const = default;
};

// The ingest status shown to the window. A default-constructed Status is the idle status.
// While State is "idle" every field except SourceConnected and EndedReason stays zero or empty.
struct Status {
  std::string State = "idle";  // "idle", "streaming", "reconnecting", "error"
  bool SourceConnected = false;
  int Width = 0;
  int Height = 0;
  bool Scaled = false;
  std::string FpsLabel;
  int VideoKbps = 0;
  int AudioKbps = 0;
  int64_t FramesDropped = 0;
  float AudioPeakL = 0;
  float AudioPeakR = 0;
  std::string LastError;    // JSON key left out when empty
  std::string EndedReason;  // JSON key left out when empty

  bool operator==(const Status&) const = default;
};

// The picture format a source detected; all zero while unknown.
struct SourceFormat {
  int Width = 0;
  int Height = 0;
  std::string FpsLabel;

  bool operator==(const SourceFormat&) const = default;
};

// One row of the window's source list.
struct SourceListItem {
  std::string ID;
  std::string DisplayName;
  std::string Vendor;
  bool Active = false;
  bool RequiresPlugin = false;
  std::string PluginGroup;
  std::string Readiness;

  bool operator==(const SourceListItem&) const = default;
};

// JSON with the window's keys, in field order. Decoding keeps the current value of an absent key
// and throws nlohmann::json::exception on a value of the wrong type (callers catch it).
void to_json(nlohmann::ordered_json& j, const Installation& v);
void from_json(const nlohmann::ordered_json& j, Installation& v);
void to_json(nlohmann::ordered_json& j, const Status& v);
void from_json(const nlohmann::ordered_json& j, Status& v);
void to_json(nlohmann::ordered_json& j, const SourceFormat& v);
void from_json(const nlohmann::ordered_json& j, SourceFormat& v);
void to_json(nlohmann::ordered_json& j, const SourceListItem& v);
void from_json(const nlohmann::ordered_json& j, SourceListItem& v);

// Operations every source provides.
class SourceAdapter {
 public:
  virtual ~SourceAdapter() = default;

  // Host installations on this machine; none found is an empty list, an error means the probe
  // itself failed. A capture source answers an empty list.
  virtual Result<std::vector<Installation>> Detect() = 0;
  virtual std::string DisplayName() const = 0;
  // Stable unique id ("premiere", "aftereffects", "sdi"); must not block.
  virtual std::string ID() const = 0;
  virtual sources::Status IngestStatus() = 0;
  virtual Result<void> InstallPlugin(const Installation& installation) = 0;
  virtual bool IsPluginInstalled(const Installation& installation) = 0;
  // The newest preview as JPEG bytes (longer side at most maxSide), empty when there is none.
  virtual std::vector<uint8_t> LatestPreviewJpeg(int maxSide, int quality) = 0;
  virtual bool RequiresPlugin() const = 0;
  virtual sources::SourceFormat SourceFormat() = 0;
  virtual Result<void> StartIngest() = 0;
  // A source without a session answers success.
  virtual Result<void> StopIngest() = 0;
  virtual Result<void> UninstallPlugin(const Installation& installation) = 0;
  virtual std::string Vendor() const = 0;
};

// Optional capabilities. A source offers one by also deriving from it; callers discover it at run
// time with Capability<T>(source) and use it only when present.

// A source that checks its own readiness instead of the generic plug-in probe.
class SelfChecking {
 public:
  virtual ~SelfChecking() = default;
  virtual std::string Readiness() = 0;
};

class TestPatternArmer {
 public:
  virtual ~TestPatternArmer() = default;
  // Arms a grey wedge of this many steps (0 = off); answers the armed step count.
  virtual int SetTestPattern(int steps) = 0;
};

// Sources that share one plug-in file answer the same group.
class PluginGrouped {
 public:
  virtual ~PluginGrouped() = default;
  virtual std::string PluginGroup() const = 0;
};

// A source that holds hardware open while it is the selected one.
class Activatable {
 public:
  virtual ~Activatable() = default;
  virtual Result<void> Activate() = 0;
  virtual void Deactivate() = 0;
};

// Applies a new A/V offset to a running session at once.
class VideoOffsetSettable {
 public:
  virtual ~VideoOffsetSettable() = default;
  virtual void SetVideoOffsetMs(int ms) = 0;
};

// Reopens the capture with the stored settings.
class Restartable {
 public:
  virtual ~Restartable() = default;
  virtual Result<void> Restart() = 0;
};

// Lists capture devices. The answer is the JSON array of device records the window receives, so
// this contract does not depend on the device discovery module that defines those records.
class DeviceLister {
 public:
  virtual ~DeviceLister() = default;
  virtual Result<nlohmann::ordered_json> Devices() = 0;
};

// The capability T of source, or null when it does not offer it. The pointer lives as long as
// the caller's reference to the source.
template <typename T>
T* Capability(SourceAdapter& source) {
  return dynamic_cast<T*>(&source);
}

}  // namespace velto::ingest::sources
