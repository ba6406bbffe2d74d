// How many connections browser mode keeps open and how long it waits for them (see shell/gate.h).
#pragma once

#include <chrono>
#include <cstddef>

namespace velto::shell {

struct ConnectionLimits {
  // From accept to the end of the request's headers; a browser sends them at once.
  std::chrono::milliseconds headers{std::chrono::seconds(5)};
  // From accept to the end of a plain HTTP exchange (one request a connection: nothing idles in
  // keep-alive, and a client that stops reading its answer is dropped).
  std::chrono::milliseconds request{std::chrono::minutes(1)};
  // Open at once; when full, the oldest connection still sending its headers gives way.
  size_t connections = 128;
};

}  // namespace velto::shell
