/*
 * Keeps each settings record in a JSON file of its own below the folder that logging::VeltoDir
 * returns. A load starts from the defaults and lays the file's fields over them, using a field
 * table per record that also drives writing. The ingest record differs: its stream key goes to the
 * credential store, and stays in the file only when the store does not take it. The update
 * functions run read, change and write under one mutex per record, so concurrent updates in this
 * process do not overwrite each other.
 */
#include "settings/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "logging/files.h"
#include "logging/logging.h"
#include "settings/credentials.h"

namespace velto::settings {

namespace {

using ordered_json = nlohmann::ordered_json;

// The files' keys of each record, in the order they are written and read.
constexpr json::Fields kAppFields{
    json::Field{"autoStopHours", &AppSettings::AutoStopHours},
    json::Field{"autoStopSourceGoneMin", &AppSettings::AutoStopSourceGoneMin},
};
// A member missing from this table is neither saved nor loaded, as ToJson and FromJson both go
// through it. The stream key stays listed although the credential store normally holds it, because
// writeStore falls back to the file.
constexpr json::Fields kIngestFields{
    json::Field{"streamKey", &IngestSettings::StreamKey},
    json::Field{"videoKbps", &IngestSettings::VideoKbps, json::Omit::kWhenEmpty},
    json::Field{"audioKbps", &IngestSettings::AudioKbps, json::Omit::kWhenEmpty},
    json::Field{"audioEnabled", &IngestSettings::AudioEnabled},
    json::Field{"videoOffsetMs", &IngestSettings::VideoOffsetMs, json::Omit::kWhenEmpty},
};
constexpr json::Fields kPerformanceFields{
    json::Field{"congestionControl", &PerformanceSettings::CongestionControl},
    json::Field{"minBitratePct", &PerformanceSettings::MinBitratePct},
    json::Field{"startBitratePct", &PerformanceSettings::StartBitratePct},
    json::Field{"encoderPreset", &PerformanceSettings::EncoderPreset},
};
constexpr json::Fields kColorFields{
    json::Field{"sourceRange", &ColorSettings::SourceRange}, json::Field{"lift", &ColorSettings::Lift},
    json::Field{"gamma", &ColorSettings::Gamma},             json::Field{"gain", &ColorSettings::Gain},
    json::Field{"bypass", &ColorSettings::Bypass},
};
// The strings are the file format and the member pointers are not: a member can be renamed freely,
// but a changed string no longer matches files already saved.
constexpr json::Fields kDeckLinkFields{
    json::Field{"deviceNumber", &DeckLinkInputSettings::DeviceNumber},
    json::Field{"connection", &DeckLinkInputSettings::Connection},
    json::Field{"audioConnection", &DeckLinkInputSettings::AudioConnection},
    json::Field{"mode", &DeckLinkInputSettings::Mode},
    json::Field{"pixelFormat", &DeckLinkInputSettings::PixelFormat},
    json::Field{"colorSpace", &DeckLinkInputSettings::ColorSpace},
    json::Field{"channels", &DeckLinkInputSettings::Channels},
    json::Field{"scaleToHd", &DeckLinkInputSettings::ScaleToHD},
};
constexpr json::Fields kScreenFields{
    json::Field{"target", &ScreenInputSettings::Target},     json::Field{"sound", &ScreenInputSettings::Sound},
    json::Field{"soundPid", &ScreenInputSettings::SoundPid}, json::Field{"pointer", &ScreenInputSettings::Pointer},
    json::Field{"fps", &ScreenInputSettings::Fps},
    json::Field{"portalToken", &ScreenInputSettings::PortalToken, json::Omit::kWhenEmpty},
};
constexpr json::Fields kUsbFields{
    json::Field{"device", &UsbInputSettings::Device},
    json::Field{"mode", &UsbInputSettings::Mode},
    json::Field{"audio", &UsbInputSettings::Audio},
};

// Null decodes to nothing; anything but an object is an error before any field changes.
template <typename Rec, typename Table>
Status readObject(const nlohmann::json& j, Rec& rec, const Table& fields) {
  // The record keeps what it held before, so a file containing just null loads as the defaults. A
  // file containing [1] fails below with "cannot decode array into a settings object".
  if (j.is_null()) return Ok();
  if (!j.is_object()) return velto::Error(fmt::format("cannot decode {} into a settings object", j.type_name()));
  return fields.Read(j, rec);
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parseMessage(const nlohmann::json::exception& e) {
  std::string_view msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    // The offset of 2 skips the bracket and the space. A message without the closing "] " is
    // returned whole.
    if (const auto end = msg.find("] "); end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  return std::string(msg);
}

// Builds the full path on each call and passes on the error when the folder cannot be determined.
// The file argument is a bare name.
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
    // A file that does not exist yet is not an error: rec keeps the values the caller put in,
    // which is how a first start gets the defaults. Other read errors are reported.
    if (text.error().IsNotExist()) return Ok();
    return std::move(text).error();
  }
  try {
    // An empty file is a parse error, unlike a missing one. Parsing finishes before FromJson
    // touches rec, so malformed text leaves the record unchanged.
    return FromJson(nlohmann::json::parse(*text), rec);
  } catch (const nlohmann::json::exception& e) {
    return velto::Error(parseMessage(e));
  }
}

template <typename T>
Status writeRecord(std::string_view file, const T& rec) {
  auto path = resolve(file);
  if (!path) return std::move(path).error();
  // Invalid UTF-8 in a text field is written as U+FFFD rather than failing the whole save.
  return logging::ReplaceFile(*path, ToJson(rec).dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

void warnCredentialsOnce(const velto::Error& err) {
  static std::atomic<bool> warned{false};
  // The exchange lets exactly one caller through, even when several threads fail at once. Later
  // failures in the same process are not logged, whatever their reason.
  if (!warned.exchange(true)) {
    logging::Warn("settings: credential store unavailable, keeping the stream key in the settings file: {}",
                  err.Message());
  }
}

// One mutex for each record that has an update function. They are separate so that a slow ingest
// update does not hold up the others.
std::mutex appMu;
std::mutex ingestMu;
std::mutex screenMu;

bool knownPreset(const std::string& p) {
  return p == "ultrafast" || p == "superfast" || p == "veryfast";
}

}  // namespace

// A stored offset wins and is limited to 0 to 350: 500 gives 350 and -20 gives 0. Without an entry
// "resolve" gets 250 and any other id gets 0. A stored 0 counts as an entry, so it switches off
// the 250 for "resolve".
int64_t IngestSettings::VideoOffsetFor(std::string_view id) const {
  if (const auto it = VideoOffsetMs.find(std::string(id)); it != VideoOffsetMs.end()) {
    return std::clamp<int64_t>(it->second, 0, 350);
  }
  return id == "resolve" ? 250 : 0;
}

// The ordered JSON type keeps the keys in table order; plain nlohmann::json would sort them by
// name.
ordered_json ToJson(const AppSettings& s) {
  return kAppFields.Write(s);
}
ordered_json ToJson(const IngestSettings& s) {
  return kIngestFields.Write(s);
}
ordered_json ToJson(const PerformanceSettings& s) {
  return kPerformanceFields.Write(s);
}
ordered_json ToJson(const ColorSettings& s) {
  return kColorFields.Write(s);
}
ordered_json ToJson(const DeckLinkInputSettings& s) {
  return kDeckLinkFields.Write(s);
}
ordered_json ToJson(const ScreenInputSettings& s) {
  return kScreenFields.Write(s);
}
ordered_json ToJson(const UsbInputSettings& s) {
  return kUsbFields.Write(s);
}

// Lays the values from j over s, so the caller must fill s with defaults first.
Status FromJson(const nlohmann::json& j, AppSettings& s) {
  return readObject(j, s, kAppFields);
}
Status FromJson(const nlohmann::json& j, IngestSettings& s) {
  return readObject(j, s, kIngestFields);
}
Status FromJson(const nlohmann::json& j, PerformanceSettings& s) {
  return readObject(j, s, kPerformanceFields);
}
Status FromJson(const nlohmann::json& j, ColorSettings& s) {
  return readObject(j, s, kColorFields);
}
Status FromJson(const nlohmann::json& j, DeckLinkInputSettings& s) {
  return readObject(j, s, kDeckLinkFields);
}
Status FromJson(const nlohmann::json& j, ScreenInputSettings& s) {
  return readObject(j, s, kScreenFields);
}
Status FromJson(const nlohmann::json& j, UsbInputSettings& s) {
  return readObject(j, s, kUsbFields);
}

// These overloads go straight to the file. The one for IngestSettings further down also asks the
// credential store, so an ingest record read with readRecord alone may lack its key.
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
Status readStore(std::string_view file, ScreenInputSettings& rec) {
  return readRecord(file, rec);
}
Status readStore(std::string_view file, UsbInputSettings& rec) {
  return readRecord(file, rec);
}

namespace {

// keyUnknown tells the caller that the credential store could not be asked, so an empty key in
// the record means "not known" rather than "no key".
Status readIngest(std::string_view file, IngestSettings& rec, bool& keyUnknown) {
  keyUnknown = false;
  // The status is kept and not returned at once, so the key is still looked up when the file is
  // malformed. The caller then gets the error together with the defaults and the stored key.
  Status st = readRecord(file, rec);
  // A key still in the file is newer than the stored item: every write that reached the
  // credential store blanked the file's copy.
  if (!rec.StreamKey.empty()) return st;
  // May block for up to kCredentialTimeout, 20 seconds, for example while an unlock prompt is
  // open. A key found in the file avoids this call.
  auto stored = lookupStreamKey();
  if (!stored) {
    keyUnknown = true;
    // A lookup that succeeds without finding an item falls through both branches: the key stays
    // empty and keyUnknown stays false, meaning there is no key.
    warnCredentialsOnce(stored.error());
  } else if (stored->has_value()) {
    rec.StreamKey = **stored;
  }
  return st;
}

}  // namespace

// Drops the keyUnknown flag, so callers cannot tell a missing key from a store that did not
// answer. UpdateIngest needs that difference and calls readIngest directly.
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
Status writeStore(std::string_view file, const ScreenInputSettings& rec) {
  return writeRecord(file, rec);
}
Status writeStore(std::string_view file, const UsbInputSettings& rec) {
  return writeRecord(file, rec);
}

Status writeStore(std::string_view file, const IngestSettings& rec) {
  // Works on a copy because the caller's record must keep its key when the one for the file is
  // blanked.
  IngestSettings onDisk = rec;
  // The store is tried before the file is written. In the other order, a blanked file followed by
  // a failing store would leave the new key in neither place. An empty key asks the store to
  // remove its item.
  if (auto st = storeStreamKey(rec.StreamKey); st) {
    onDisk.StreamKey.clear();
  } else {
    warnCredentialsOnce(st.error());
  }
  return writeRecord(file, onDisk);
}

// Value is filled even when Err is set, starting from the defaults, so a caller can report the
// error and carry on with the record. The other load functions work the same way.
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
  // A preset outside the known three, such as "medium", is replaced after reading and does not set
  // Err. The file keeps the old text until the next save.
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

Loaded<ScreenInputSettings> LoadScreenInput() {
  Loaded<ScreenInputSettings> out{DefaultScreenInput(), {}};
  out.Err = readStore(kScreenInputFile, out.Value);
  return out;
}

Loaded<UsbInputSettings> LoadUsbInput() {
  Loaded<UsbInputSettings> out{DefaultUsbInput(), {}};
  out.Err = readStore(kUsbInputFile, out.Value);
  return out;
}

Status SaveApp(const AppSettings& s) {
  return writeStore(kAppFile, s);
}
// An empty StreamKey here removes the stored item, whereas UpdateIngest leaves the item alone when
// the key could not be read.
Status SaveIngest(const IngestSettings& s) {
  return writeStore(kIngestFile, s);
}
// Returns an empty string when there is nothing to tell the user, which includes the case where
// the settings folder cannot be determined.
std::string StreamKeyNotice() {
  auto path = resolve(kIngestFile);
  if (!path) return "";
  // The file alone: a key in it is one the credential store did not take.
  IngestSettings onDisk = DefaultIngest();
  // An unreadable or malformed file counts as holding no key, and the store is asked instead.
  bool inFile = readRecord(kIngestFile, onDisk).ok() && !onDisk.StreamKey.empty();
  if (!inFile) {
    auto stored = lookupStreamKey();
    if (!stored) warnCredentialsOnce(stored.error());
    // A store that cannot answer is treated like a key in the file. One that answers, with or
    // without an item, gives no notice.
    inFile = !stored.ok();
  }
  if (!inFile) return "";
  return fmt::format("No keyring is available, so the stream key is kept in {} (readable only by you).", *path);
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
Status SaveScreenInput(const ScreenInputSettings& s) {
  return writeStore(kScreenInputFile, s);
}
Status SaveUsbInput(const UsbInputSettings& s) {
  return writeStore(kUsbInputFile, s);
}

Status UpdateApp(const std::function<void(AppSettings&)>& change) {
  // Held while change runs, so the callback must not call UpdateApp again: the mutex is not
  // recursive and the thread would block on itself.
  std::lock_guard lock(appMu);
  AppSettings rec = DefaultApp();
  // Returning here keeps a malformed file from being overwritten with defaults plus one change. A
  // missing file reads as success, so the first update creates it.
  if (auto st = readStore(kAppFile, rec); !st) return st;
  change(rec);
  return writeStore(kAppFile, rec);
}

Status UpdateIngest(const std::function<void(IngestSettings&)>& change) {
  // Covers the credential calls as well: the read and the write can each wait up to 20 seconds,
  // and other ingest updates queue behind them.
  std::lock_guard lock(ingestMu);
  IngestSettings rec = DefaultIngest();
  bool keyUnknown = false;
  if (auto st = readIngest(kIngestFile, rec, keyUnknown); !st) return st;
  change(rec);
  // The store did not answer the read: an empty key here was never seen, and writing it would
  // remove the stored item the moment the store answers again.
  if (keyUnknown && rec.StreamKey.empty()) return writeRecord(kIngestFile, rec);
  // Reached when the key is known or change has set one. If the store failed during the read and
  // change sets "abc", the store is tried again here, and the key goes into the file if that fails
  // too.
  return writeStore(kIngestFile, rec);
}

Status UpdateScreenInput(const std::function<void(ScreenInputSettings&)>& change) {
  std::lock_guard lock(screenMu);
  ScreenInputSettings rec = DefaultScreenInput();
  if (auto st = readStore(kScreenInputFile, rec); !st) return st;
  // If change throws, nothing is written and the lock is released as the exception leaves the
  // function.
  change(rec);
  return writeStore(kScreenInputFile, rec);
}

}  // namespace velto::settings
