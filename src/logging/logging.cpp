/*
 * Writes timestamped log lines to standard error and to a size-rotated file, and keeps the
 * settings that steer this in a JSON file in a private folder under the user's home. Start-up
 * loads that file, or seeds it when it is missing, builds a logger from the result and installs it
 * as the process-wide default. A message passes the rate limiter and then goes to both outputs
 * under the logger's mutex, which also covers rotation, reset and closing. Switching debug on or
 * off rewrites the settings first and only then changes the running logger and clears old logs.
 * The descriptor doubles as state: without one, a logger writes to standard error only.
 */
#include "logging/logging.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <vector>

#include "base/format.h"
#include "base/json_fields.h"
#include "logging/files.h"

namespace velto::logging {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr const char* kAppFolder = ".velto-monitor";
constexpr const char* kConfigName = "velto-monitor.config";
constexpr const char* kPluginLog = "transmit.log";

// Shared for reading the default logger, exclusive for replacing it. Readers copy the shared_ptr
// under the lock, so a logger replaced meanwhile stays alive until its last user lets go.
std::shared_mutex defaultMu;
std::shared_ptr<Logger> defaultLogger;  // guarded by defaultMu

std::mutex switchMu;  // serialises SetDebug within the process

// Creates dir (not its parents) with mode; an existing directory is left as it is.
Status mkdirOne(const std::string& dir, mode_t mode) {
  // Creating first and checking afterwards lets two processes race here: the loser gets EEXIST,
  // finds a directory and succeeds too.
  if (::mkdir(dir.c_str(), mode) == 0) return Ok();
  // Saved at once, because the stat below may overwrite errno.
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  // EEXIST gets here only if the path is not a directory or cannot be examined; ENOTDIR then says
  // more than "file exists".
  return velto::Error::FromErrno(fmt::format("mkdir {}", dir), err == EEXIST ? ENOTDIR : err);
}

// Creates dir and any missing parents with mode; an existing directory is left as it is.
Status mkdirAll(const std::string& dir, mode_t mode) {
  if (g_mkdir_with_parents(dir.c_str(), static_cast<gint>(mode)) == 0) return Ok();
  return velto::Error::FromErrno(fmt::format("mkdir {}", dir), errno);
}

// With O_APPEND each write lands at the current end of the file, also after a truncation. The mode
// counts only when the file is created. On failure the result is -1 and errno is left for the
// caller to report.
int openAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

const char* levelName(int32_t level) {
  switch (level) {
    case kError:
      return "ERROR";
    case kWarn:
      return "WARN";
    case kInfo:
      return "INFO";
    case kDebug:
      return "DEBUG";
    default:
      return "OFF";
  }
}

// Zero or negative rotation values mean "use the default", not "do not rotate". The directory
// stays empty if defaultDir is empty too, which New allows for a disabled logger.
void normalise(LoggingConfig& cfg, const std::string& defaultDir) {
  cfg.Directory = std::string(TrimSpace(cfg.Directory));
  if (cfg.Directory.empty()) cfg.Directory = defaultDir;
  if (cfg.RotateBytes <= 0) cfg.RotateBytes = kDefaultRotateBytes;
  if (cfg.RotateGenerations <= 0) cfg.RotateGenerations = kDefaultRotateGenerations;
}

// The "logging" object of the configuration file, in the order it is written and read.
constexpr json::Fields kConfigFields{
    json::Field{"enabled", &LoggingConfig::Enabled},
    json::Field{"level", &LoggingConfig::Level},
    json::Field{"directory", &LoggingConfig::Directory},
    json::Field{"rotateBytes", &LoggingConfig::RotateBytes},
    json::Field{"rotateGenerations", &LoggingConfig::RotateGenerations},
};

// Decodes the file's "logging" object over cfg: present keys replace, absent keys keep their
// value, a key of the wrong type is an error.
Status decodeConfig(const std::string& text, LoggingConfig& cfg) {
  try {
    const auto doc = nlohmann::json::parse(text);
    if (!doc.is_object())
      return velto::Error("cannot decode " + std::string(doc.type_name()) + " into a config object");
    const auto it = doc.find("logging");
    // A missing or null "logging" object is no error: cfg keeps the values it came with.
    if (it == doc.end() || it->is_null()) return Ok();
    const auto& l = *it;
    if (!l.is_object())
      return velto::Error("logging: cannot decode " + std::string(l.type_name()) + " into an object");
    return kConfigFields.Read(l, cfg);
  } catch (const nlohmann::json::exception& e) {
    // Covers text that is not valid JSON, since parse throws; the exception ends here and becomes
    // an ordinary Status.
    return velto::Error(e.what());
  }
}

std::string encodeConfig(const LoggingConfig& cfg) {
  ordered_json doc;
  doc["logging"] = kConfigFields.Write(cfg);
  return doc.dump(2) + "\n";
}

// Deletes path.1 up to path.N for N generations; higher numbers, left from a larger setting, stay.
// Missing files are normal, so results are ignored.
void removeRotations(const std::string& path, int generations) {
  for (int n = 1; n <= generations; ++n) ::unlink(fmt::format("{}.{}", path, n).c_str());
}

}  // namespace

// A non-empty HOME wins over the password database, which is asked only as a fallback.
Result<std::string> HomeDir() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process changes HOME after start-up
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, so a fixed size stands in.
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // A user without an entry yields rc 0 with found still null, so both need checking.
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return velto::Error("user home directory unknown: $HOME is not defined");
  }
  // pw_dir points into buf, so the text must be copied before buf goes away.
  return std::string(found->pw_dir);
}

Result<std::string> VeltoDir() {
  auto home = HomeDir();
  if (!home) return std::move(home).error();
  // The home itself is never created: a missing one is the caller's error to see.
  std::string dir = *home + "/" + kAppFolder;
  if (auto st = mkdirOne(dir, 0700); !st) return std::move(st).error();
  return dir;
}

Result<std::string> LogDir() {
  auto base = VeltoDir();
  if (!base) return std::move(base).error();
  std::string dir = *base + "/logs";
  if (auto st = mkdirOne(dir, 0700); !st) return std::move(st).error();
  return dir;
}

Result<std::string> ConfigPath() {
  auto base = VeltoDir();
  if (!base) return std::move(base).error();
  return *base + "/" + kConfigName;
}

// Only "debug" turns logging on, ignoring case and surrounding blanks: " Debug " gives kDebug,
// while "info", "error" and an empty text all give kOff.
int32_t ParseLevel(std::string_view level) {
  std::string l(TrimSpace(level));
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l == "debug" ? kDebug : kOff;
}

// Failures are reported in Err beside the Config, so callers must check Err before using Config.
LoadedConfig LoadOrSeedConfig() {
  LoadedConfig out;
  auto path = ConfigPath();
  if (!path) {
    out.Err = std::move(path).error();
    return out;
  }
  auto text = ReadFile(*path);
  // Only a missing file is seeded. Any other read failure is returned further down, so a file that
  // exists but cannot be read is not overwritten with defaults.
  if (!text && text.error().IsNotExist()) {
    auto dir = LogDir();
    if (!dir) {
      out.Err = velto::Error::Wrap("seed default config: ", std::move(dir).error());
      return out;
    }
    out.Config.Directory = *dir;
    if (auto st = SaveConfig(out.Config); !st)
      out.Err = velto::Error::Wrap("seed default config: ", std::move(st).error());
    return out;
  }
  if (!text) {
    out.Err = velto::Error::Wrap("read config: ", std::move(text).error());
    return out;
  }
  if (auto st = decodeConfig(*text, out.Config); !st) {
    out.Err = velto::Error::Wrap("parse config: ", std::move(st).error());
    return out;
  }
  std::string defaultDir;
  // LogDir creates the folder it names, so it is called only when the configuration gives no
  // directory of its own.
  if (TrimSpace(out.Config.Directory).empty()) {
    auto dir = LogDir();
    if (!dir) {
      out.Err = std::move(dir).error();
      return out;
    }
    defaultDir = *dir;
  }
  normalise(out.Config, defaultDir);
  return out;
}

Status SaveConfig(const LoggingConfig& config) {
  auto path = ConfigPath();
  if (!path) return std::move(path).error();
  // Replaced whole by a rename: the plug-in reads this file at any moment and must never see it
  // empty or half-written.
  return ReplaceFile(*path, encodeConfig(config), 0600);
}

Logger::Logger(LoggingConfig config, std::string component)
    : cfg_(std::move(config)), component_(std::move(component)) {}

Logger::~Logger() = default;

// A disabled logger comes back early with no path, no descriptor and its level untouched;
// ResetFile and Close then do nothing and return Ok.
Result<std::shared_ptr<Logger>> Logger::New(const LoggingConfig& config, std::string component) {
  LoggingConfig cfg = config;
  std::string defaultDir;
  if (cfg.Enabled && TrimSpace(cfg.Directory).empty()) {
    auto dir = LogDir();
    if (!dir) return velto::Error::Wrap("mkdir log dir: ", std::move(dir).error());
    defaultDir = *dir;
  }
  normalise(cfg, defaultDir);
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Logger> logger(
      new Logger(cfg, std::move(component)));  // NOLINT(cppcoreguidelines-owning-memory)
  if (!cfg.Enabled) return logger;

  if (auto st = mkdirAll(cfg.Directory, 0700); !st)
    return velto::Error::Wrap("mkdir log dir: ", std::move(st).error());
  logger->path_ = cfg.Directory + "/" + logger->component_ + ".log";
  logger->fd_.reset(openAppend(logger->path_));
  if (!logger->fd_) {
    return velto::Error::Wrap("open log file: ",
                              velto::Error::FromErrno(fmt::format("open {}", logger->path_), errno));
  }
  struct stat st {};
  // Counting starts at the size left by earlier runs, because the file is appended to; starting at
  // zero would let it outgrow RotateBytes.
  if (::fstat(logger->fd_.get(), &st) == 0) logger->written_ = st.st_size;
  logger->level_.store(ParseLevel(cfg.Level));
  return logger;
}

void Logger::write(int32_t level, std::string_view message) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The rate limiter measures intervals, so it gets the monotonic clock, which adjustments of the
  // wall clock do not move; the wall clock only stamps the lines.
  timespec mono{};
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  const int64_t monoNs = int64_t{mono.tv_sec} * 1000000000 + mono.tv_nsec;

  std::lock_guard lock(mu_);
  // Summaries the limiter has due are written before the new message is judged, so they come out
  // even if that message is then held back.
  for (const auto& quiet : limiter_.TakeQuiet(monoNs)) {
    writeLocked(quiet.Level, LeftOutMessage(quiet), now.tv_sec, now.tv_nsec);
  }
  RateLimiter::LeftOut before;
  if (!limiter_.Admit(level, message, monoNs, &before)) return;
  // Lines left out before this one are accounted for first, which keeps the log in order.
  if (before.Count > 0) writeLocked(before.Level, LeftOutMessage(before), now.tv_sec, now.tv_nsec);
  writeLocked(level, message, now.tv_sec, now.tv_nsec);
}

// Needs mu_ held. Standard error comes first and does not depend on the file, so a line still
// shows there when the file is closed or could not be reopened. For example, with RotateBytes 1000
// and 950 bytes written, a 50-byte line still fits, while a 60-byte line rotates first.
void Logger::writeLocked(int32_t level, std::string_view message, int64_t sec, int64_t nsec) {
  const std::string line =
      fmt::format("{} [{}] {}: {}\n", FormatTime(sec, nsec), levelName(level), component_, message);
  (void)WriteAll(STDERR_FILENO, line, "write standard error");
  if (!fd_) return;
  const auto size = static_cast<int64_t>(line.size());
  // A file still empty is not rotated: that would only push a real generation out for nothing.
  if (cfg_.RotateBytes > 0 && written_ > 0 && written_ + size > cfg_.RotateBytes) rotateLocked();
  // Checked again because rotation may have failed to reopen the file.
  if (!fd_) return;
  const ssize_t n = ::write(fd_.get(), line.data(), line.size());
  // Counts what really reached the file, so failed or short writes do not bring rotation forward.
  if (n > 0) written_ += n;
}

// Renames run from the oldest down, so none overwrites a generation not yet moved. With three
// generations, .2 becomes .3, .1 becomes .2 and the live file becomes .1. If reopening fails, the
// descriptor stays empty and later lines go to standard error only.
void Logger::rotateLocked() {
  fd_.reset();
  // Missing generations are normal; the oldest one is overwritten.
  for (int n = cfg_.RotateGenerations - 1; n >= 1; --n) {
    (void)::rename(fmt::format("{}.{}", path_, n).c_str(), fmt::format("{}.{}", path_, n + 1).c_str());
  }
  (void)::rename(path_.c_str(), (path_ + ".1").c_str());
  fd_.reset(openAppend(path_));
  if (fd_) written_ = 0;
}

Status Logger::ResetFile() {
  std::lock_guard lock(mu_);
  if (!fd_) return Ok();
  if (::ftruncate(fd_.get(), 0) != 0) return velto::Error::FromErrno(fmt::format("truncate {}", path_), errno);
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return velto::Error::FromErrno(fmt::format("seek {}", path_), errno);
  written_ = 0;
  removeRotations(path_, cfg_.RotateGenerations);
  // A fresh file starts with fresh allowances: a flood before the reset holds nothing back now.
  limiter_.Reset();
  return Ok();
}

Status Logger::Close() {
  std::lock_guard lock(mu_);
  if (!fd_) return Ok();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Pending summaries must go out before the descriptor closes, or the file would end without
  // them.
  for (const auto& pending : limiter_.TakeQuiet(0, true)) {
    writeLocked(pending.Level, LeftOutMessage(pending), now.tv_sec, now.tv_nsec);
  }
  const int rc = fd_.close();
  if (rc != 0) return velto::Error::FromErrno(fmt::format("close {}", path_), errno);
  return Ok();
}

// The new logger is complete before the default is touched, so a failure leaves the previous one
// in place and open.
Result<std::shared_ptr<Logger>> Init(std::string component) {
  auto loaded = LoadOrSeedConfig();
  if (!loaded.Err) return std::move(loaded.Err).error();
  auto logger = Logger::New(loaded.Config, std::move(component));
  if (!logger) return logger;
  std::shared_ptr<Logger> old;
  {
    std::unique_lock lock(defaultMu);
    old = std::exchange(defaultLogger, *logger);
    // Anyone still holding the old logger may go on using it; its lines then reach standard error
    // only.
    if (old) (void)old->Close();
  }
  return logger;
}

std::shared_ptr<Logger> Default() {
  std::shared_lock lock(defaultMu);
  return defaultLogger;
}

// Unlike Init, this does not close the previous logger but hands it to the caller.
std::shared_ptr<Logger> SetDefault(std::shared_ptr<Logger> logger) {
  std::unique_lock lock(defaultMu);
  return std::exchange(defaultLogger, std::move(logger));
}

Status SetDebug(bool on) {
  // The read-modify-write of the configuration is serialised within the process and, through a
  // lock file beside it, with other instances, so concurrent switches never lose the other
  // fields and the last switch decides both the file and the logger.
  std::lock_guard processLock(switchMu);
  auto path = ConfigPath();
  if (!path) return std::move(path).error();
  // The lock sits on a separate file because saving renames a new file over the configuration; a
  // lock on the configuration itself would stay with the replaced file and not stop the next
  // process.
  auto fileLock = FileLock::Acquire(*path + ".lock");
  if (!fileLock) return std::move(fileLock).error();

  auto loaded = LoadOrSeedConfig();
  if (!loaded.Err) return std::move(loaded.Err).error();
  LoggingConfig cfg = std::move(loaded.Config);
  cfg.Level = on ? "debug" : "off";
  // Saved before the logger changes, so a failed save leaves the running level as it was.
  if (auto st = SaveConfig(cfg); !st) return st;
  if (auto logger = Default()) {
    logger->SetLevel(on ? kDebug : kOff);
    if (auto st = logger->ResetFile(); !st) return st;
  }
  const std::string pluginLog = cfg.Directory + "/" + kPluginLog;
  ::unlink(pluginLog.c_str());
  removeRotations(pluginLog, cfg.RotateGenerations);
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return velto::Error::FromErrno(fmt::format("open {}", path), errno);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal before any data arrived is no failure; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return velto::Error::FromErrno(fmt::format("read {}", path), errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return velto::Error::FromErrno(what, errno);
    // A write may take only part: if 60 of 100 bytes go out, the loop continues with the remaining
    // 40.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string FormatTime(int64_t unix_seconds, int64_t nanoseconds) {
  const auto t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Trailing zeros are dropped: 120000000 ns becomes ".12". A value above zero has a non-zero
  // digit, so the loop stops before the text is empty; zero gets no fraction at all.
  if (nanoseconds > 0) {
    std::string frac = fmt::format("{:09}", nanoseconds);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is taken off first so that division and remainder work on a positive number: -12600
    // seconds gives 3 hours and 1800 / 60 = 30 minutes, written "-03:30".
    const long abs = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
  }
  return out;
}

}  // namespace velto::logging
