// A forward proxy for tests: answers CONNECT on a loopback port with "200 Connection
// established" and relays the tunnel's bytes both ways, as the HTTPS proxies of offices do. Only
// loopback targets are served (anything else gets 403); other methods get 405. The destructor
// closes every tunnel and joins its threads.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace velto::fake {

class ConnectProxy {
 public:
  static Result<std::unique_ptr<ConnectProxy>> Start();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string URL() const;  // http://127.0.0.1:port
  int Tunnels() const;      // tunnels opened so far

  struct Impl;

 private:
  explicit ConnectProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::fake
