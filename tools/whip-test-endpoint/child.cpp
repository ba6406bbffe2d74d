/*
 * Runs a program with its standard output on a pipe, and offers reading by line, signals and timed
 * waits, plus a simple HTTP GET. ReadLine gathers output in buffer_ and hands it out line by line.
 * Stop and WaitExit both collect the exit status and then set pid_ to -1, so whichever gets it
 * first leaves nothing for the other.
 */
#include "whip-test-endpoint/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "http/client.h"

extern char** environ;

namespace velto::whipsink_test {

Child::Child(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy made by dup2 stays open across exec, while both pipe descriptors close.
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  // With the write end still open here, ReadLine would not see end of file when the program exits.
  close(fds[1]);
  out_ = fds[0];
}

Child::~Child() {
  Stop();
  if (out_ >= 0) close(out_);
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read may bring several lines or part of one: from "a\nb" this returns "a" and keeps "b"
    // for later.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

int Child::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  // Gives the program about 5 seconds (100 times 50 ms) to end after SIGTERM, then kills it.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

void Child::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

std::optional<int> Child::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once collected, the process number may be reused, so no later signal may go to it.
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::string> HttpGet(const std::string& url) {
  const http::Client client;
  const auto ctx = http::Context::WithTimeout(http::Context(), std::chrono::seconds(10));
  int status = 0;
  std::string body;
  auto head = client.Do(
      ctx, {.method = "GET", .url = url, .headers = {}, .body = std::nullopt},
      [&](const http::Head& h) -> Status {
        status = h.status;
        return Ok();
      },
      [&](std::string_view chunk) -> Result<bool> {
        body.append(chunk);
        return true;
      });
  if (!head || status != 200) return std::nullopt;
  return body;
}

}  // namespace velto::whipsink_test
