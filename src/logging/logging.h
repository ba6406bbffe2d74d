// Process-wide file logger and the application's home folder.
// One JSON configuration file ("velto-monitor.config"), shared with the host plug-in, switches
// diagnostics on for both programs; the application writes "<component>.log", the plug-in
// "transmit.log" in the same directory. Every function here may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "logging/rate_limit.h"

namespace velto::logging {

// Level numbers of a message; a logger's threshold is kDebug or kOff.
inline constexpr int32_t kOff = 0;
inline constexpr int32_t kError = 1;
inline constexpr int32_t kWarn = 2;
inline constexpr int32_t kInfo = 3;
inline constexpr int32_t kDebug = 4;

inline constexpr int64_t kDefaultRotateBytes = 5242880;
inline constexpr int kDefaultRotateGenerations = 3;

// The user's home: $HOME, or the password database when HOME is unset or empty.
Result<std::string> HomeDir();
// "~/.velto-monitor", created with mode 0700 when missing.
Result<std::string> VeltoDir();
// "~/.velto-monitor/logs", created with mode 0700 when missing.
Result<std::string> LogDir();
// "~/.velto-monitor/velto-monitor.config" (creates the application folder).
Result<std::string> ConfigPath();

// The "logging" object of the configuration file.
struct LoggingConfig {
  bool Enabled = true;
  std::string Level = "off";
  std::string Directory;  // blank means LogDir()
  int64_t RotateBytes = kDefaultRotateBytes;
  int RotateGenerations = kDefaultRotateGenerations;

  bool operator==(const LoggingConfig&) const = default;
};

// "debug" (after trimming and lower-casing) gives kDebug, anything else kOff.
int32_t ParseLevel(std::string_view level);

// A configuration together with the error met while loading it: a failed seed write still
// yields the seeded configuration, so callers may go on with it.
struct LoadedConfig {
  LoggingConfig Config;
  Status Err;
};

// Reads the configuration, writing the seeded one on first start; the result is normalised
// (blank directory → LogDir(), non-positive rotation values → defaults).
LoadedConfig LoadOrSeedConfig();
// Replaces the configuration file whole (mode 0600), indented by two spaces: a reader (the plug-in
// included) sees the old or the new document, never a part of one.
Status SaveConfig(const LoggingConfig& config);

// A file logger. Thread-safe: the threshold is an atomic read without the lock, so a suppressed
// line costs one load and formats nothing; the file, its byte count and rotation are guarded by
// a mutex. Every written line goes to standard error too. Logging never reports write failures.
// Repeated lines are rate-limited (rate_limit.h); the lines left out are counted in a report line.
class Logger {
 public:
  // Opens "<component>.log" in config.Directory for appending unless config.Enabled is false.
  static Result<std::shared_ptr<Logger>> New(const LoggingConfig& config, std::string component);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  template <typename... Args>
  void Debug(fmt::format_string<Args...> format, Args&&... args) {
    log(kDebug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    log(kInfo, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) {
    log(kWarn, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) {
    log(kError, format, std::forward<Args>(args)...);
  }

  // True when a message of this level would be written.
  bool Enabled(int32_t level) const noexcept {
    const int32_t threshold = level_.load(std::memory_order_relaxed);
    return level > 0 && threshold > 0 && level <= threshold;
  }
  int32_t Level() const noexcept { return level_.load(std::memory_order_relaxed); }
  void SetLevel(int32_t level) noexcept { level_.store(level, std::memory_order_relaxed); }

  // Empties the current log file and removes its rotations; nothing happens without a file.
  Status ResetFile();
  // Closes the file; later lines go to standard error only.
  Status Close();

  const std::string& Component() const noexcept { return component_; }
  // Full path of the log file ("" when the logger was made without one).
  const std::string& Path() const noexcept { return path_; }

 private:
  Logger(LoggingConfig config, std::string component);

  template <typename... Args>
  void log(int32_t level, fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled(level)) return;
    write(level, fmt::format(format, std::forward<Args>(args)...));
  }
  void write(int32_t level, std::string_view message);
  void writeLocked(int32_t level, std::string_view message, int64_t sec, int64_t nsec);
  void rotateLocked();

  std::mutex mu_;
  const LoggingConfig cfg_;
  std::atomic<int32_t> level_{kOff};
  const std::string component_;
  Fd fd_;                // guarded by mu_
  int64_t written_ = 0;  // guarded by mu_
  RateLimiter limiter_;  // guarded by mu_
  std::string path_;     // set once in New
};

// Loads or seeds the configuration, makes a logger and installs it as the default, closing the
// previous one. On failure the previous default stays and the error is returned.
Result<std::shared_ptr<Logger>> Init(std::string component);
// The default logger, or null. The caller shares ownership of what it gets.
std::shared_ptr<Logger> Default();
// Replaces the default logger (null removes it) and returns the previous one, unclosed.
std::shared_ptr<Logger> SetDefault(std::shared_ptr<Logger> logger);

// The diagnostics switch: stores level "debug" or "off" in the configuration, applies it to
// the default logger, empties its file and removes the plug-in's log with its rotations.
// Concurrent switches, in this process or another, run one after the other
// ("velto-monitor.config.lock" beside the configuration serialises processes).
Status SetDebug(bool on);

// Through the default logger, if any.
template <typename... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
  if (auto l = Default()) l->Debug(format, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  if (auto l = Default()) l->Info(format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) {
  if (auto l = Default()) l->Warn(format, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  if (auto l = Default()) l->Error(format, std::forward<Args>(args)...);
}

// The time as written in log lines: local RFC 3339 with the fraction of the second to nanosecond
// precision, trailing zeros trimmed ("2026-09-14T10:11:12.5+02:00", "…Z" in UTC).
std::string FormatTime(int64_t unix_seconds, int64_t nanoseconds);

}  // namespace velto::logging
