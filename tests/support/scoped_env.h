// Environment variables changed for as long as the owner lives: each gets back the value it had
// before its first change (or is unset again) when the owner goes away. setenv is not thread-safe:
// change variables before starting threads that read them.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace velto::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable set to value, or unset when value is null.
  ScopedEnv(const char* name, const char* value) {
    Set(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) put(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets the variable, or unsets it with nullopt.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    put(name, value);
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velto::testing
