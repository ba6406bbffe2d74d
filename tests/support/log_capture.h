// Installs a debug-level default logger writing into a private folder for the fixture's lifetime,
// so that tests can assert on the exact log lines a user would find in the log file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logging.h"

namespace velto::testing {

class LogCapture {
 public:
  LogCapture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-log-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    logging::LoggingConfig cfg;
    cfg.Level = "debug";
    cfg.Directory = dir_;
    cfg.RotateBytes = int64_t{1} << 40;  // a long test must not rotate lines away
    auto logger = logging::Logger::New(cfg, "test");
    if (!logger) throw std::runtime_error(logger.error().Message());
    logger_ = *logger;
    previous_ = logging::SetDefault(logger_);
  }
  ~LogCapture() {
    logging::SetDefault(previous_);
    (void)logger_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every message written so far, without the time, level and component prefix.
  std::vector<std::string> Messages() const {
    std::ifstream in(logger_->Path());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("] test: ");
      out.push_back(at == std::string::npos ? line : line.substr(at + 8));
    }
    return out;
  }
  // Messages that start with prefix.
  std::vector<std::string> With(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& m : Messages()) {
      if (m.starts_with(prefix)) out.push_back(m);
    }
    return out;
  }
  // Waits up to timeout for a message starting with prefix; returns it or an empty text.
  std::string WaitFor(std::string_view prefix, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto found = With(prefix);
      if (!found.empty()) return found.front();
      if (std::chrono::steady_clock::now() > deadline) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string dir_;
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<logging::Logger> previous_;
};

}  // namespace velto::testing
