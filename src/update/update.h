// The update check: fetches the small JSON manifest /app/latest.json from the update host and
// tells whether a newer build exists and where its download for this machine lies. Check blocks
// for at most its time limit and may run on any thread, concurrently with others.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velto::update {

// The manifest as the update host publishes it.
struct Manifest {
  std::string Version;   // "version": three dot-separated numbers
  std::string Released;  // "released": the date as shown to the user
  std::string ARM64;     // "arm64": the download for arm64 machines
  std::string X8664;     // "x86_64": the download for x86-64 machines
};

// What the About dialog shows.
struct Result {
  std::string Current;     // "current": this build's version
  std::string Latest;      // "latest": the manifest's version
  std::string Released;    // "released": the manifest's release date
  bool Available = false;  // "available": newer, with a usable download address
  std::string URL;         // "url": the download for this build's architecture label, or ""
};
nlohmann::ordered_json ToJson(const Result& r);

// Whether version a is newer than version b. Both must be exactly three dot-separated
// non-negative decimal numbers (leading zeros allowed); otherwise the answer is false.
bool Newer(std::string_view a, std::string_view b);

// The label "INTEL" picks the manifest's x86_64 download, any other label its arm64 one.
inline constexpr std::string_view kIntelLabel = "INTEL";

struct Options {
  std::string host{};                      // https://host[:port], the build's update host
  std::string caFile{};                    // trust anchors in place of the system's (tests only)
  std::chrono::seconds timeout{10};        // for the whole request
};

// Fetches https://<host>/app/latest.json. A transport failure is returned as it comes; a status
// other than 200 is "manifest: http %d"; the first 64 KiB of the body must decode as the manifest.
// A download address outside https://<host>/app/ is dropped, and without one nothing is available.
velto::Result<Result> Check(const Options& opts, std::string_view current, std::string_view arch);

}  // namespace velto::update
