// Browser mode: the page and the bridge served over HTTP and a WebSocket on 127.0.0.1 only, for a
// headless machine and for testing the page in a real browser. Every request must carry the
// random access token (the `token` query parameter, which also sets a cookie for the page's later
// requests), name 127.0.0.1 or localhost with our port as its Host (localhost is sent on to
// 127.0.0.1), and come from no other site's page; it is judged as soon as its headers are in, and
// refused (403, or 413 for any request body) and closed without reading further. Every answer
// forbids framing and limits the page to its own files and server. The WebSocket "/rpc" speaks the
// JSON-RPC 2.0 protocol of the `rpc` mode, with the App's events as notifications, accepts only
// upgrades whose Origin is the page's own, and closes on a message over 128 KiB.
//
// Threads: created on, driven by and destroyed on the thread that owns the thread-default main
// context at Start; calls run on worker threads of each connection's session.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"
#include "base/error.h"
#include "shell/bridge.h"
#include "shell/connection_limits.h"
#include "shell/page.h"

namespace velto::shell {

struct BrowserOptions {
  int port = 0;  // 0: any free port
  PageFiles files;
  // The shell methods the page may call here ("shell.quit" ends browser mode).
  ShellMethods methods;
  ConnectionLimits limits;
};

class BrowserServer {
 public:
  // Listens on 127.0.0.1; events of hub reach every connected page. app and hub outlive the
  // server.
  static Result<std::unique_ptr<BrowserServer>> Start(app::App& app, EventHub& hub, BrowserOptions options);
  ~BrowserServer();
  BrowserServer(const BrowserServer&) = delete;
  BrowserServer& operator=(const BrowserServer&) = delete;

  int Port() const;
  const std::string& Token() const;
  // "http://127.0.0.1:PORT", the only origin whose pages may connect.
  std::string Origin() const;
  // The page's address with its token, the line browser mode prints.
  std::string PageURL() const;

  struct Impl;

 private:
  explicit BrowserServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// 128 random bits as 32 lower-case hex digits, from the system's random source.
std::string NewAccessToken();

}  // namespace velto::shell
