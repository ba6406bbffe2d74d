// whip-test-endpoint: the test WHIP endpoint as a program, for tests that need it in another
// network namespace or process, and for trying the sink by hand:
//   whip-test-endpoint --listen 127.0.0.1 --port 0 [--token T] [--fail-status 403 --fail-body TEXT]
//                      [--hang] [--drop-after S] [--omit-location] [--no-twcc] [--reject-audio]
//                      [--redirects N] [--link VALUE]... [--strict-binding] [--tls-cert F --tls-key F]
//                      [--ice-server URI [--ice-username U --ice-credential C]]... [--links-on-post-only]
//                      [--record FILE.mkv] [--still FILE.png]
// --ice-server announces a STUN or TURN server in the 201 answer (and OPTIONS) as RFC 9725 links;
// a username and credential belong to the --ice-server before them.
// --record keeps what arrives (H.264 and Opus as sent) in a playable Matroska file; --still writes
// the last decoded picture as PNG when the program ends.
// Prints "listening <url>" on standard output once ready and runs until SIGINT or SIGTERM, then
// prints its counters as JSON on standard error.
#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "whip-test-endpoint/endpoint.h"

int main(int argc, char** argv) {
  velto::whiptest::Options o;
  struct Server {
    std::string uri, username, credential;
  };
  std::vector<Server> servers;
  auto lastServer = [&](std::string_view flag) -> Server& {
    if (servers.empty()) {
      fmt::print(stderr, "{} needs an --ice-server before it\n", flag);
      std::exit(2);
    }
    return servers.back();
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        fmt::print(stderr, "missing value for {}\n", a);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen")
      o.listenAddress = next();
    else if (a == "--port")
      o.port = std::atoi(next().c_str());
    else if (a == "--token")
      o.behaviour.token = next();
    else if (a == "--fail-status")
      o.behaviour.failStatus = std::atoi(next().c_str());
    else if (a == "--fail-body")
      o.behaviour.failBody = next();
    else if (a == "--hang")
      o.behaviour.hang = true;
    else if (a == "--drop-after")
      o.behaviour.dropAfterSec = std::atof(next().c_str());
    else if (a == "--omit-location")
      o.behaviour.omitLocation = true;
    else if (a == "--no-twcc")
      o.behaviour.twcc = false;
    else if (a == "--reject-audio")
      o.behaviour.rejectAudio = true;
    else if (a == "--redirects")
      o.behaviour.redirects = std::atoi(next().c_str());
    else if (a == "--strict-binding")
      o.behaviour.strictBinding = true;
    else if (a == "--link")
      o.behaviour.links.push_back(next());
    else if (a == "--ice-server")
      servers.push_back({next(), {}, {}});
    else if (a == "--ice-username")
      lastServer(a).username = next();
    else if (a == "--ice-credential")
      lastServer(a).credential = next();
    else if (a == "--links-on-post-only")
      o.behaviour.linksOnOptions = false;
    else if (a == "--tls-cert")
      o.tlsCert = next();
    else if (a == "--tls-key")
      o.tlsKey = next();
    else if (a == "--record")
      o.recordPath = next();
    else if (a == "--still")
      o.stillPath = next();
    else {
      fmt::print(stderr, "unknown argument {}\n", a);
      return 2;
    }
  }
  for (const auto& srv : servers) {
    o.behaviour.links.push_back(velto::whiptest::IceServerLink(srv.uri, srv.username, srv.credential));
  }
  auto ep = velto::whiptest::TestEndpoint::Start(o);
  if (!ep.ok()) {
    fmt::print(stderr, "whip-test-endpoint: {}\n", ep.error().Message());
    return 1;
  }
  fmt::print("listening {}\n", (*ep)->Url());
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto quit = +[](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGINT, quit, loop);
  g_unix_signal_add(SIGTERM, quit, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  if (!o.stillPath.empty()) {
    if (auto still = (*ep)->WriteStill(); !still) fmt::print(stderr, "whip-test-endpoint: still: {}\n", still.error().Message());
  }
  fmt::print(stderr, "whip-test-endpoint: {}\n", (*ep)->StatsJson());
  return 0;
}
