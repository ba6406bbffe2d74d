// fake-platform: the stand-in platform server as a program, for tests written in other languages
// (the page's browser tests) and for trying the download side by hand:
//   fake-platform [--tls]
// Prints {"url": BASE, "caFile": PEM} as its first line on standard output, then reads one JSON
// command per line on standard input and answers each with one line, {"ok": true} or
// {"error": TEXT}:
//   {"share": TOKEN, "pages": [MANIFEST...], "password": P, "denial": {...}, "accessDenial": {...},
//    "wrongPassword": {...}}                                 adds or replaces a share
//   {"blob": ID, "size": N, "seed": S, "etag": "\"E\""}       adds or replaces a file body
//   {"faults": {"bytesPerSecond": N, "stallAfter": [N...], "cutAfter": [N...], "headDelayMs": N,
//               "headDelayPrefix": PATH}}                     changes the named fault switches
//   {"latest": MANIFEST}                                     the update manifest (an object, or text sent as is)
//   {"count": PREFIX}                                        answers {"ok": true, "count": N} requests so far
//   {"sha256": {"seed": S, "size": N}}                        answers {"ok": true, "sha256": HEX} of that body
// Ends when its standard input closes.
#include <glib.h>

#include <cstdio>
#include <deque>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_platform.h"
#include "glib/options.h"

namespace {

using Json = nlohmann::json;

Json runCommand(velto::fake::Server& server, const Json& cmd) {
  if (!cmd.is_object()) return {{"error", "a command is a JSON object"}};
  if (cmd.contains("share")) {
    velto::fake::Share share;
    for (const auto& page : cmd.value("pages", Json::array())) share.pages.push_back(page);
    share.password = cmd.value("password", "");
    share.denial = cmd.value("denial", Json());
    share.accessDenial = cmd.value("accessDenial", Json());
    share.wrongPassword = cmd.value("wrongPassword", Json());
    server.AddShare(cmd["share"].get<std::string>(), std::move(share));
  } else if (cmd.contains("blob")) {
    server.AddBlob(cmd["blob"].get<std::string>(), {.size = cmd.value("size", std::int64_t{0}),
                                                    .seed = cmd.value("seed", std::uint64_t{1}),
                                                    .etag = cmd.value("etag", "")});
  } else if (cmd.contains("faults")) {
    const Json& f = cmd["faults"];
    server.WithFaults([&](velto::fake::Faults& faults) {
      if (f.contains("bytesPerSecond")) faults.bytesPerSecond = f["bytesPerSecond"].get<std::int64_t>();
      if (f.contains("stallAfter")) faults.stallAfter = f["stallAfter"].get<std::deque<std::int64_t>>();
      if (f.contains("cutAfter")) faults.cutAfter = f["cutAfter"].get<std::deque<std::int64_t>>();
      if (f.contains("headDelayMs")) faults.headDelay = std::chrono::milliseconds(f["headDelayMs"].get<int>());
      if (f.contains("headDelayPrefix")) faults.headDelayPrefix = f["headDelayPrefix"].get<std::string>();
    });
  } else if (cmd.contains("latest")) {
    server.SetLatest(cmd["latest"].is_string() ? cmd["latest"].get<std::string>() : cmd["latest"].dump());
  } else if (cmd.contains("sha256")) {
    const Json& b = cmd["sha256"];
    return {{"ok", true},
            {"sha256", velto::fake::ContentSHA256(b.value("seed", std::uint64_t{1}), b.value("size", std::int64_t{0}))}};
  } else if (cmd.contains("count")) {
    return {{"ok", true}, {"count", server.Count(cmd["count"].get<std::string>())}};
  } else {
    return {{"error", "unknown command"}};
  }
  return {{"ok", true}};
}

}  // namespace

int main(int argc, char** argv) {
  gboolean tls = FALSE;
  const GOptionEntry entries[] = {
      {"tls", 0, 0, G_OPTION_ARG_NONE, &tls, "Serve HTTPS with a certificate made at start", nullptr},
      {}};
  const velto::glib::OptionContextPtr ctx(g_option_context_new(nullptr));
  g_option_context_set_summary(ctx.get(), "The stand-in platform server, driven by JSON commands on standard input.");
  g_option_context_add_main_entries(ctx.get(), entries, nullptr);
  if (!velto::glib::ParseCommandLine(ctx.get(), argc, argv)) return velto::glib::kUsageExit;

  auto server = velto::fake::Server::Start({.tls = tls != FALSE});
  if (!server) {
    std::fprintf(stderr, "fake-platform: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::cout << Json{{"url", (*server)->BaseURL()}, {"caFile", (*server)->CAFile()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    Json answer;
    try {
      answer = runCommand(**server, Json::parse(line));
    } catch (const Json::exception& e) {
      answer = {{"error", e.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
