/*
 * Tries to load the driver library with dlopen and keeps the outcome as an optional error text,
 * which stays unset when the library loads.
 */
#include "ingest/capture/driver.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>

#include "logging/logging.h"

namespace velto::ingest::capture {
namespace {

// The library Blackmagic's Desktop Video driver installs; the GStreamer elements dlopen it too.
constexpr const char* kDriverLibrary = "libDeckLinkAPI.so";

}  // namespace

Status DeckLinkDriver() {
  static std::once_flag once;
  static std::optional<std::string> missing;
  // Concurrent callers wait here until the probe is done, so missing can be read below without a
  // lock. A driver installed later goes unnoticed until the process restarts.
  std::call_once(once, [] {
    void* lib = ::dlopen(kDriverLibrary, RTLD_LAZY | RTLD_LOCAL);
    if (lib != nullptr) {
      ::dlclose(lib);
      return;
    }
    const char* why = ::dlerror();
    missing = fmt::format("DeckLink driver not installed ({})",
                          why != nullptr ? std::string(why) : std::string(kDriverLibrary) + " not found");
    logging::Error("capture: {}; install Blackmagic Desktop Video to capture from a DeckLink card", *missing);
  });
  if (missing) return Error(kNoDriver, *missing);
  return Ok();
}

}  // namespace velto::ingest::capture
