// A raw TCP client for the shell's tests, for what a well-behaved HTTP client never does: requests
// cut off after their headers or in the middle of them, bodies announced but not sent, answers
// left unread, WebSocket messages in hand-made frames. Blocking sockets with deadlines; one thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace velto::shell::raw {

// A connection to 127.0.0.1:port; invalid when it could not be made within the deadline (a full
// listen backlog leaves a connect waiting). rcvbuf > 0 shrinks the receive buffer first, so that an
// unread answer soon fills it.
inline Fd Dial(int port, int rcvbuf = 0, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  if (rcvbuf > 0) (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {  // NOLINT
    if (errno != EINPROGRESS) return Fd();
    pollfd p{fd.get(), POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1 ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return Fd();
    }
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// False once the peer is gone (never raises SIGPIPE).
inline bool Send(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Received {
  std::string bytes;
  bool closed = false;  // the peer ended the connection (end of stream or reset)
};

// Reads until the peer closes, until `enough` says the bytes so far suffice, or until the deadline.
template <typename Enough>
Received ReadUntil(int fd, std::chrono::milliseconds deadline, Enough enough) {
  Received r;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!enough(r.bytes)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
  return r;
}

inline Received ReadToEnd(int fd, std::chrono::milliseconds deadline) {
  return ReadUntil(fd, deadline, [](const std::string&) { return false; });
}

// One HTTP answer as it came over the wire.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed = false;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline Answer Parse(const Received& r) {
  Answer a;
  a.closed = r.closed;
  const size_t end = r.bytes.find("\r\n\r\n");
  if (end == std::string::npos || !r.bytes.starts_with("HTTP/1.")) return a;
  a.status = std::stoi(r.bytes.substr(9, 3));
  size_t pos = r.bytes.find("\r\n") + 2;
  while (pos < end) {
    const size_t eol = r.bytes.find("\r\n", pos);
    const std::string line = r.bytes.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = eol + 2;
  }
  a.body = r.bytes.substr(end + 4);
  return a;
}

// Sends request on a new connection and reads the answer until the server closes it.
inline Answer Exchange(int port, std::string_view request,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const Fd fd = Dial(port);
  if (!fd || !Send(fd.get(), request)) return {};
  return Parse(ReadToEnd(fd.get(), deadline));
}

// A client's WebSocket frame: masked, as every frame from a client must be.
inline std::string Frame(bool fin, uint8_t opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xffff) {
    f += static_cast<char>(0x80 | 126);
    for (int shift : {8, 0}) f += static_cast<char>((payload.size() >> shift) & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((uint64_t{payload.size()} >> shift) & 0xff);
  }
  const char mask[4] = {0x15, 0x2a, 0x3f, 0x54};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// One frame from the server (never masked), taken off the front of bytes; nullopt while incomplete.
struct ServerFrame {
  bool fin = false;
  uint8_t opcode = 0;
  std::string payload;
};
inline std::optional<ServerFrame> TakeFrame(std::string& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  size_t at = 2;
  uint64_t len = b(1) & 0x7f;
  if (len == 126) {
    if (bytes.size() < 4) return std::nullopt;
    len = (uint64_t{b(2)} << 8) | b(3);
    at = 4;
  } else if (len == 127) {
    if (bytes.size() < 10) return std::nullopt;
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
    at = 10;
  }
  if (bytes.size() < at + len) return std::nullopt;
  ServerFrame f{(b(0) & 0x80) != 0, static_cast<uint8_t>(b(0) & 0x0f), bytes.substr(at, len)};
  bytes.erase(0, at + len);
  return f;
}

}  // namespace velto::shell::raw
