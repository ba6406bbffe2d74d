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
#include <gst/gst.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "glib/options.h"
#include "whip-test-endpoint/endpoint.h"

namespace {

// What the command line says; the STUN/TURN servers keep their order, each with the username and
// credential given after it.
struct CommandLine {
  struct Server {
    std::string uri, username, credential;
  };
  std::vector<Server> servers;
};

gboolean addServer(const gchar* /*name*/, const gchar* value, gpointer data, GError** /*error*/) {
  static_cast<CommandLine*>(data)->servers.push_back({value, {}, {}});
  return TRUE;
}

gboolean setServerField(const gchar* name, const gchar* value, gpointer data, GError** error) {
  auto* cl = static_cast<CommandLine*>(data);
  if (cl->servers.empty()) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s needs an --ice-server before it", name);
    return FALSE;
  }
  (std::string_view(name) == "--ice-username" ? cl->servers.back().username : cl->servers.back().credential) =
      value;
  return TRUE;
}

std::string take(gchar* value, std::string fallback) {
  const velto::glib::GCharPtr owned(value);
  return owned ? std::string(owned.get()) : std::move(fallback);
}

}  // namespace

int main(int argc, char** argv) {
  velto::whiptest::Options o;
  CommandLine cl;
  gchar* listen = nullptr;
  gchar* token = nullptr;
  gchar* failBody = nullptr;
  gchar* tlsCert = nullptr;
  gchar* tlsKey = nullptr;
  gchar* record = nullptr;
  gchar* still = nullptr;
  gchar** links = nullptr;
  gint port = o.port;
  gint failStatus = o.behaviour.failStatus;
  gint redirects = o.behaviour.redirects;
  gdouble dropAfter = o.behaviour.dropAfterSec;
  gboolean hang = FALSE;
  gboolean omitLocation = FALSE;
  gboolean noTwcc = FALSE;
  gboolean rejectAudio = FALSE;
  gboolean strictBinding = FALSE;
  gboolean linksOnPostOnly = FALSE;
  const GOptionEntry entries[] = {
      {"listen", 0, 0, G_OPTION_ARG_STRING, &listen, "Address to listen on (default 127.0.0.1)", "ADDR"},
      {"port", 0, 0, G_OPTION_ARG_INT, &port, "Port to listen on, 0 for any free one (default 0)", "N"},
      {"token", 0, 0, G_OPTION_ARG_STRING, &token, "Bearer token the endpoint requires", "T"},
      {"fail-status", 0, 0, G_OPTION_ARG_INT, &failStatus, "Answer every offer with this HTTP status", "N"},
      {"fail-body", 0, 0, G_OPTION_ARG_STRING, &failBody, "Body of the --fail-status answer", "TEXT"},
      {"hang", 0, 0, G_OPTION_ARG_NONE, &hang, "Never answer an offer", nullptr},
      {"drop-after", 0, 0, G_OPTION_ARG_DOUBLE, &dropAfter, "End each session after S seconds", "S"},
      {"omit-location", 0, 0, G_OPTION_ARG_NONE, &omitLocation, "Answer without a Location header", nullptr},
      {"no-twcc", 0, 0, G_OPTION_ARG_NONE, &noTwcc, "Take no transport-wide congestion control feedback",
       nullptr},
      {"reject-audio", 0, 0, G_OPTION_ARG_NONE, &rejectAudio, "Reject the audio section of the offer", nullptr},
      {"redirects", 0, 0, G_OPTION_ARG_INT, &redirects, "Redirect N times before answering", "N"},
      {"strict-binding", 0, 0, G_OPTION_ARG_NONE, &strictBinding,
       "Accept RTP only from SSRCs the offer announced, tagged with the MID of a section carrying its payload "
       "type",
       nullptr},
      {"link", 0, 0, G_OPTION_ARG_STRING_ARRAY, &links, "A Link header of the answer (repeatable)", "VALUE"},
      {"ice-server", 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(&addServer),
       "Announce a STUN or TURN server in the answer (and OPTIONS) as a Link (repeatable)", "URI"},
      {"ice-username", 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(&setServerField),
       "Username of the --ice-server before it", "U"},
      {"ice-credential", 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(&setServerField),
       "Credential of the --ice-server before it", "C"},
      {"links-on-post-only", 0, 0, G_OPTION_ARG_NONE, &linksOnPostOnly,
       "Announce the servers in the POST answer only, not in OPTIONS", nullptr},
      {"tls-cert", 0, 0, G_OPTION_ARG_FILENAME, &tlsCert, "Serve HTTPS with this certificate (PEM)", "FILE"},
      {"tls-key", 0, 0, G_OPTION_ARG_FILENAME, &tlsKey, "Private key of --tls-cert (PEM)", "FILE"},
      {"record", 0, 0, G_OPTION_ARG_FILENAME, &record,
       "Keep what arrives (H.264 and Opus as sent) in a playable Matroska file", "FILE.mkv"},
      {"still", 0, 0, G_OPTION_ARG_FILENAME, &still, "Write the last decoded picture as PNG at the end",
       "FILE.png"},
      {}};
  const velto::glib::OptionContextPtr ctx(g_option_context_new(nullptr));
  g_option_context_set_summary(ctx.get(),
                               "The test WHIP endpoint: a webrtcbin receiver with misbehaviour switches.\n"
                               "Prints \"listening <url>\" once ready and runs until SIGINT or SIGTERM, then its "
                               "counters as JSON on standard error.");
  GOptionGroup* main = g_option_group_new(nullptr, nullptr, nullptr, &cl, nullptr);
  g_option_group_add_entries(main, entries);
  g_option_context_set_main_group(ctx.get(), main);
  g_option_context_add_group(ctx.get(), gst_init_get_option_group());
  if (!velto::glib::ParseCommandLine(ctx.get(), argc, argv)) return velto::glib::kUsageExit;

  o.listenAddress = take(listen, o.listenAddress);
  o.behaviour.token = take(token, o.behaviour.token);
  o.behaviour.failBody = take(failBody, o.behaviour.failBody);
  o.tlsCert = take(tlsCert, o.tlsCert);
  o.tlsKey = take(tlsKey, o.tlsKey);
  o.recordPath = take(record, o.recordPath);
  o.stillPath = take(still, o.stillPath);
  const velto::glib::StrvPtr linkValues(links);
  for (gchar** l = linkValues.get(); l != nullptr && *l != nullptr; ++l) o.behaviour.links.emplace_back(*l);
  o.port = port;
  o.behaviour.failStatus = failStatus;
  o.behaviour.redirects = redirects;
  o.behaviour.dropAfterSec = dropAfter;
  o.behaviour.hang = hang != FALSE;
  o.behaviour.omitLocation = omitLocation != FALSE;
  if (noTwcc != FALSE) o.behaviour.twcc = false;
  o.behaviour.rejectAudio = rejectAudio != FALSE;
  o.behaviour.strictBinding = strictBinding != FALSE;
  if (linksOnPostOnly != FALSE) o.behaviour.linksOnOptions = false;
  for (const auto& srv : cl.servers) {
    o.behaviour.links.push_back(velto::whiptest::IceServerLink(srv.uri, srv.username, srv.credential));
  }
  auto ep = velto::whiptest::TestEndpoint::Start(o);
  if (!ep.ok()) {
    fmt::print(stderr, "whip-test-endpoint: {}\n", ep.error().Message());
    return 1;
  }
  fmt::print("listening {}\n", (*ep)->Url());
  std::fflush(stdout);
  const velto::glib::LoopPtr loop(g_main_loop_new(nullptr, FALSE));
  auto quit = +[](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGINT, quit, loop.get());
  g_unix_signal_add(SIGTERM, quit, loop.get());
  g_main_loop_run(loop.get());
  if (!o.stillPath.empty()) {
    if (auto stillWritten = (*ep)->WriteStill(); !stillWritten) {
      fmt::print(stderr, "whip-test-endpoint: still: {}\n", stillWritten.error().Message());
    }
  }
  fmt::print(stderr, "whip-test-endpoint: {}\n", (*ep)->StatsJson());
  return 0;
}
