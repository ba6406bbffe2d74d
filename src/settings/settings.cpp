#include "settings/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "logging/files.h"
#include "logging/logging.h"
#include "settings/credentials.h"

namespace velto::settings {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Decodes the fields of one JSON object in the record's field order and stops at the first
// value of the wrong type, so that fields decoded before it keep their new values.
class fieldReader {
 public:
  explicit fieldReader(const json& obj) : obj_(obj) {}

  fieldReader& Int(const char* key, int64_t& out) {
    if (const json* v = next(key)) {
      if (v->is_number_integer() && (v->is_number_unsigned() ? v->get<uint64_t>() <= INT64_MAX : true)) {
        out = v->get<int64_t>();
      } else {
        fail(key, *v, "integer");
      }
    }
    return *this;
  }
  fieldReader& Float(const char* key, double& out) {
    if (const json* v = next(key)) {
      if (v->is_number()) {
        out = v->get<double>();
      } else {
        fail(key, *v, "number");
      }
    }
    return *this;
  }
  fieldReader& Bool(const char* key, bool& out) {
    if (const json* v = next(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        fail(key, *v, "boolean");
      }
    }
    return *this;
  }
  fieldReader& String(const char* key, std::string& out) {
    if (const json* v = next(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        fail(key, *v, "string");
      }
    }
    return *this;
  }
  fieldReader& IntMap(const char* key, std::map<std::string, int64_t>& out) {
    const json* v = next(key);
    if (v == nullptr) return *this;
    if (!v->is_object()) {
      fail(key, *v, "object");
      return *this;
    }
    for (const auto& [k, item] : v->items()) {
      if (!item.is_number_integer() || (item.is_number_unsigned() && item.get<uint64_t>() > INT64_MAX)) {
        fail(fmt::format("{}.{}", key, k), item, "integer");
        return *this;
      }
      out[k] = item.get<int64_t>();
    }
    return *this;
  }

  Status Done() { return std::move(status_); }

 private:
  // The value under key, or null when absent, JSON null or decoding has already failed.
  const json* next(const char* key) {
    if (!status_) return nullptr;
    const auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(std::string_view key, const json& v, const char* want) {
    status_ =
        velto::Error(fmt::format("cannot decode {} into field {} of type {}", v.type_name(), key, want));
  }

  const json& obj_;
  Status status_;
};

// Null decodes to nothing; anything but an object is an error before any field changes.
Result<const json*> objectOf(const json& j) {
  if (j.is_null()) return static_cast<const json*>(nullptr);
  if (!j.is_object())
    return velto::Error(fmt::format("cannot decode {} into a settings object", j.type_name()));
  return &j;
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parseMessage(const json::exception& e) {
  std::string_view msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    if (const auto end = msg.find("] "); end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  return std::string(msg);
}

Result<std::string> resolve(std::string_view file) {
  auto dir = logging::VeltoDir();
  if (!dir) return std::move(dir).error();
  return fmt::format("{}/{}", *dir, file);
}

template <typename T>
Status readRecord(std::string_view file, T& rec) {
  auto path = resolve(file);
  if (!path) return std::move(path).error();
  auto text = logging::ReadFile(*path);
  if (!text) {
    if (text.error().IsNotExist()) return Ok();
    return std::move(text).error();
  }
  try {
    return FromJson(json::parse(*text), rec);
  } catch (const json::exception& e) {
    return velto::Error(parseMessage(e));
  }
}

template <typename T>
Status writeRecord(std::string_view file, const T& rec) {
  auto path = resolve(file);
  if (!path) return std::move(path).error();
  // Invalid UTF-8 in a text field is written as U+FFFD rather than failing the whole save.
  return logging::ReplaceFile(*path, ToJson(rec).dump(2, ' ', false, json::error_handler_t::replace), 0600);
}

void warnCredentialsOnce(const velto::Error& err) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    logging::Warn("settings: credential store unavailable, keeping the stream key in the settings file: {}",
                  err.Message());
  }
}

std::mutex appMu;
std::mutex ingestMu;

bool knownPreset(const std::string& p) {
  return p == "ultrafast" || p == "superfast" || p == "veryfast";
}

}  // namespace

int64_t IngestSettings::VideoOffsetFor(std::string_view id) const {
  if (const auto it = VideoOffsetMs.find(std::string(id)); it != VideoOffsetMs.end()) {
    return std::clamp<int64_t>(it->second, 0, 350);
  }
  return id == "resolve" ? 250 : 0;
}

ordered_json ToJson(const AppSettings& s) {
  ordered_json j;
  j["autoStopHours"] = s.AutoStopHours;
  j["autoStopSourceGoneMin"] = s.AutoStopSourceGoneMin;
  return j;
}

ordered_json ToJson(const IngestSettings& s) {
  ordered_json j;
  j["streamKey"] = s.StreamKey;
  if (s.VideoKbps != 0) j["videoKbps"] = s.VideoKbps;
  if (s.AudioKbps != 0) j["audioKbps"] = s.AudioKbps;
  j["audioEnabled"] = s.AudioEnabled;
  if (!s.VideoOffsetMs.empty()) {
    ordered_json m = ordered_json::object();
    for (const auto& [id, ms] : s.VideoOffsetMs) m[id] = ms;
    j["videoOffsetMs"] = std::move(m);
  }
  return j;
}

ordered_json ToJson(const PerformanceSettings& s) {
  ordered_json j;
  j["congestionControl"] = s.CongestionControl;
  j["minBitratePct"] = s.MinBitratePct;
  j["startBitratePct"] = s.StartBitratePct;
  j["encoderPreset"] = s.EncoderPreset;
  return j;
}

ordered_json ToJson(const ColorSettings& s) {
  ordered_json j;
  j["sourceRange"] = s.SourceRange;
  j["lift"] = s.Lift;
  j["gamma"] = s.Gamma;
  j["gain"] = s.Gain;
  j["bypass"] = s.Bypass;
  return j;
}

ordered_json ToJson(const DeckLinkInputSettings& s) {
  ordered_json j;
  j["deviceNumber"] = s.DeviceNumber;
  j["connection"] = s.Connection;
  j["audioConnection"] = s.AudioConnection;
  j["mode"] = s.Mode;
  j["pixelFormat"] = s.PixelFormat;
  j["colorSpace"] = s.ColorSpace;
  j["channels"] = s.Channels;
  j["scaleToHd"] = s.ScaleToHD;
  return j;
}

Status FromJson(const json& j, AppSettings& s) {
  auto obj = objectOf(j);
  if (!obj) return std::move(obj).error();
  if (*obj == nullptr) return Ok();
  return fieldReader(**obj)
      .Int("autoStopHours", s.AutoStopHours)
      .Int("autoStopSourceGoneMin", s.AutoStopSourceGoneMin)
      .Done();
}

Status FromJson(const json& j, IngestSettings& s) {
  auto obj = objectOf(j);
  if (!obj) return std::move(obj).error();
  if (*obj == nullptr) return Ok();
  return fieldReader(**obj)
      .String("streamKey", s.StreamKey)
      .Int("videoKbps", s.VideoKbps)
      .Int("audioKbps", s.AudioKbps)
      .Bool("audioEnabled", s.AudioEnabled)
      .IntMap("videoOffsetMs", s.VideoOffsetMs)
      .Done();
}

Status FromJson(const json& j, PerformanceSettings& s) {
  auto obj = objectOf(j);
  if (!obj) return std::move(obj).error();
  if (*obj == nullptr) return Ok();
  return fieldReader(**obj)
      .String("congestionControl", s.CongestionControl)
      .Int("minBitratePct", s.MinBitratePct)
      .Int("startBitratePct", s.StartBitratePct)
      .String("encoderPreset", s.EncoderPreset)
      .Done();
}

Status FromJson(const json& j, ColorSettings& s) {
  auto obj = objectOf(j);
  if (!obj) return std::move(obj).error();
  if (*obj == nullptr) return Ok();
  return fieldReader(**obj)
      .String("sourceRange", s.SourceRange)
      .Float("lift", s.Lift)
      .Float("gamma", s.Gamma)
      .Float("gain", s.Gain)
      .Bool("bypass", s.Bypass)
      .Done();
}

Status FromJson(const json& j, DeckLinkInputSettings& s) {
  auto obj = objectOf(j);
  if (!obj) return std::move(obj).error();
  if (*obj == nullptr) return Ok();
  return fieldReader(**obj)
      .Int("deviceNumber", s.DeviceNumber)
      .String("connection", s.Connection)
      .String("audioConnection", s.AudioConnection)
      .String("mode", s.Mode)
      .String("pixelFormat", s.PixelFormat)
      .String("colorSpace", s.ColorSpace)
      .Int("channels", s.Channels)
      .Bool("scaleToHd", s.ScaleToHD)
      .Done();
}

Status readStore(std::string_view file, AppSettings& rec) {
  return readRecord(file, rec);
}
Status readStore(std::string_view file, PerformanceSettings& rec) {
  return readRecord(file, rec);
}
Status readStore(std::string_view file, ColorSettings& rec) {
  return readRecord(file, rec);
}
Status readStore(std::string_view file, DeckLinkInputSettings& rec) {
  return readRecord(file, rec);
}

namespace {

// keyUnknown tells the caller that the credential store could not be asked, so an empty key in
// the record means "not known" rather than "no key".
Status readIngest(std::string_view file, IngestSettings& rec, bool& keyUnknown) {
  keyUnknown = false;
  Status st = readRecord(file, rec);
  // A key still in the file is newer than the stored item: every write that reached the
  // credential store blanked the file's copy.
  if (!rec.StreamKey.empty()) return st;
  auto stored = lookupStreamKey();
  if (!stored) {
    keyUnknown = true;
    warnCredentialsOnce(stored.error());
  } else if (stored->has_value()) {
    rec.StreamKey = **stored;
  }
  return st;
}

}  // namespace

Status readStore(std::string_view file, IngestSettings& rec) {
  bool keyUnknown = false;
  return readIngest(file, rec, keyUnknown);
}

Status writeStore(std::string_view file, const AppSettings& rec) {
  return writeRecord(file, rec);
}
Status writeStore(std::string_view file, const PerformanceSettings& rec) {
  return writeRecord(file, rec);
}
Status writeStore(std::string_view file, const ColorSettings& rec) {
  return writeRecord(file, rec);
}
Status writeStore(std::string_view file, const DeckLinkInputSettings& rec) {
  return writeRecord(file, rec);
}

Status writeStore(std::string_view file, const IngestSettings& rec) {
  IngestSettings onDisk = rec;
  if (auto st = storeStreamKey(rec.StreamKey); st) {
    onDisk.StreamKey.clear();
  } else {
    warnCredentialsOnce(st.error());
  }
  return writeRecord(file, onDisk);
}

Loaded<AppSettings> LoadApp() {
  Loaded<AppSettings> out{DefaultApp(), {}};
  out.Err = readStore(kAppFile, out.Value);
  return out;
}

Loaded<IngestSettings> LoadIngest() {
  Loaded<IngestSettings> out{DefaultIngest(), {}};
  out.Err = readStore(kIngestFile, out.Value);
  return out;
}

Loaded<PerformanceSettings> LoadPerformance() {
  Loaded<PerformanceSettings> out{DefaultPerformance(), {}};
  out.Err = readStore(kPerformanceFile, out.Value);
  if (!knownPreset(out.Value.EncoderPreset)) out.Value.EncoderPreset = "veryfast";
  return out;
}

Loaded<ColorSettings> LoadColor() {
  Loaded<ColorSettings> out{DefaultColor(), {}};
  out.Err = readStore(kColorFile, out.Value);
  return out;
}

Loaded<DeckLinkInputSettings> LoadDeckLinkInput() {
  Loaded<DeckLinkInputSettings> out{DefaultDeckLinkInput(), {}};
  out.Err = readStore(kDeckLinkInputFile, out.Value);
  return out;
}

Status SaveApp(const AppSettings& s) {
  return writeStore(kAppFile, s);
}
Status SaveIngest(const IngestSettings& s) {
  return writeStore(kIngestFile, s);
}
Status SavePerformance(const PerformanceSettings& s) {
  return writeStore(kPerformanceFile, s);
}
Status SaveColor(const ColorSettings& s) {
  return writeStore(kColorFile, s);
}
Status SaveDeckLinkInput(const DeckLinkInputSettings& s) {
  return writeStore(kDeckLinkInputFile, s);
}

Status UpdateApp(const std::function<void(AppSettings&)>& change) {
  std::lock_guard lock(appMu);
  AppSettings rec = DefaultApp();
  if (auto st = readStore(kAppFile, rec); !st) return st;
  change(rec);
  return writeStore(kAppFile, rec);
}

Status UpdateIngest(const std::function<void(IngestSettings&)>& change) {
  std::lock_guard lock(ingestMu);
  IngestSettings rec = DefaultIngest();
  bool keyUnknown = false;
  if (auto st = readIngest(kIngestFile, rec, keyUnknown); !st) return st;
  change(rec);
  // The store did not answer the read: an empty key here was never seen, and writing it would
  // remove the stored item the moment the store answers again.
  if (keyUnknown && rec.StreamKey.empty()) return writeRecord(kIngestFile, rec);
  return writeStore(kIngestFile, rec);
}

}  // namespace velto::settings
