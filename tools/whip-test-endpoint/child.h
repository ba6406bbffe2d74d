// A child process for tests: started with its standard output on a pipe, read line by line,
// and always ended (SIGTERM, then SIGKILL) and reaped by the destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velto::whipsink_test {

class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0; }
  // The next line of standard output, or nullopt at end of output or time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // SIGTERM, up to 5 s to exit, then SIGKILL; returns the exit status.
  int Stop();
  void Signal(int sig);
  // The exit status once the child has exited (it is then reaped), or nullopt after timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// GET url; the body, or nullopt on any failure.
std::optional<std::string> HttpGet(const std::string& url);

}  // namespace velto::whipsink_test
