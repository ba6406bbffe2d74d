// The registry of ingest sources: looks sources up by id, lists them in registration order and
// marks exactly one of them active. Sources are registered once at start-up; lookups come from
// any thread. One process-wide instance (Default()); tests construct their own.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/atomic_shared.h"
#include "ingest/sources/adapter.h"

namespace velto::ingest::sources {

// Readiness values of the source list.
inline constexpr const char* kReady = "ready";
inline constexpr const char* kNotInstalled = "not-installed";
inline constexpr const char* kAppNotFound = "app-not-found";
inline constexpr const char* kNoDevice = "no-device";
inline constexpr const char* kCheckFailed = "check-failed";

// Thread-safe. The map and order sit under a reader/writer lock; the active id is an immutable
// string replaced whole through an atomically swapped pointer, so Active() never waits for the
// registry's lock. The
// registry calls no source operation under its lock.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process-wide registry.
  static Registry& Default();

  // Adds a source; a second source with an id already present is ignored silently (the first
  // registration wins). The first source registered becomes active.
  void Register(std::shared_ptr<SourceAdapter> source);
  // A fresh list in registration order; later registrations do not change it.
  std::vector<std::shared_ptr<SourceAdapter>> List() const;
  // The source, or the error "unknown source: <id>".
  Result<std::shared_ptr<SourceAdapter>> Get(std::string_view id) const;
  // The active source, or null.
  std::shared_ptr<SourceAdapter> Active() const;
  // The active id, empty when none.
  std::string ActiveID() const;
  // Makes id active; an unknown id fails as Get does and changes nothing. Not persisted.
  Result<void> SetActive(std::string_view id);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<SourceAdapter>> byId_;  // guarded by mu_
  std::vector<std::string> order_;                                        // guarded by mu_
  AtomicSharedPtr<const std::string> active_;
};

// The readiness of a source for the window's list: its own answer when it checks itself, else
// "app-not-found", "ready", "not-installed" or "check-failed" from probing its host installations
// (a failed probe is logged). May block on the file system; call it off real-time paths.
std::string ReadinessOf(SourceAdapter& source);

}  // namespace velto::ingest::sources
