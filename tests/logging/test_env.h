// Test fixtures shared by the logging and settings suites: a private temporary HOME (with the XDG
// folders inside it) that is removed afterwards, and a capture of standard error.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace velto::testing {

// Points HOME and the XDG folders at a fresh temporary directory for the fixture's lifetime.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-home-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    set("HOME", path_);
    set("XDG_CONFIG_HOME", path_ + "/.config");
    set("XDG_DATA_HOME", path_ + "/.local/share");
    set("XDG_CACHE_HOME", path_ + "/.cache");
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Path() const { return path_; }
  std::string VeltoDir() const { return path_ + "/.velto-monitor"; }

  // Sets (or with nullopt unsets) a variable, restoring its first value at the end.
  void set(const std::string& name, const std::optional<std::string>& value) { env_.Set(name, value); }

 private:
  std::string path_;
  ScopedEnv env_;
};

// Redirects file descriptor 2 into a temporary file until Stop() or destruction.
class StderrCapture {
 public:
  StderrCapture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-stderr-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    path_ = tmpl;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    Stop();
    ::unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Stop() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace velto::testing
