/*
 * Fetches a JSON manifest over https, compares its version with the running one and picks the
 * download for the given architecture label. Check drives the path: it refuses a host without
 * https, streams the body into a capped string, decodes it and lets Newer judge the versions. A
 * failed step returns early with an error, but a malformed version is no error and just makes
 * nothing available. Each call builds its own client and context.
 */
#include "update/update.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "http/client.h"
#include "http/context.h"

namespace velto::update {
namespace {

// Only the beginning of the body is read: a manifest is a few hundred bytes.
constexpr size_t kManifestLimit = 65536;

std::optional<std::vector<std::uint64_t>> parseVersion(std::string_view v) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    const size_t dot = v.find('.');
    const std::string_view part = v.substr(0, dot);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops at the first non-digit without an error, so "3-rc" would pass as 3 if end
    // were not checked too.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(n);
    if (parts.size() > 3) return std::nullopt;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) return std::nullopt;
  return parts;
}

// The nlohmann text without its "[json.exception.parse_error.101] " tag.
std::string jsonText(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (const size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

velto::Result<Manifest> decodeManifest(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return Error("manifest: " + jsonText(e));
  }
  if (!j.is_object()) return Error("manifest: not a JSON object");
  Manifest m;
  for (auto [key, field] : {std::pair{"version", &m.Version}, std::pair{"released", &m.Released},
                            std::pair{"arm64", &m.ARM64}, std::pair{"x86_64", &m.X8664}}) {
    auto it = j.find(key);
    // A missing or null key leaves its field empty, so the manifest still decodes; an empty
    // version later makes Newer answer false.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Error(fmt::format("manifest: {} is not a string", key));
    *field = it->get<std::string>();
  }
  return m;
}

std::string trimSlash(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

nlohmann::ordered_json ToJson(const Result& r) {
  static constexpr json::Fields kFields{
      json::Field{"current", &Result::Current},     json::Field{"latest", &Result::Latest},
      json::Field{"released", &Result::Released},   json::Field{"available", &Result::Available},
      json::Field{"url", &Result::URL},
  };
  return kFields.Write(r);
}

bool Newer(std::string_view a, std::string_view b) {
  const auto va = parseVersion(a);
  const auto vb = parseVersion(b);
  if (!va || !vb) return false;
  // The first differing part decides, compared as a number: 1.10.0 is newer than 1.9.5, though
  // "10" sorts before "9" as text.
  for (size_t i = 0; i < 3; ++i) {
    if ((*va)[i] != (*vb)[i]) return (*va)[i] > (*vb)[i];
  }
  return false;
}

velto::Result<Result> Check(const Options& opts, std::string_view current, std::string_view arch) {
  const std::string host = trimSlash(opts.host);
  if (!host.starts_with("https://")) return Error(fmt::format("update host {} does not use https", host));
  const std::string prefix = host + "/app/";

  const http::Client client({.caFile = opts.caFile});
  const auto ctx = http::Context::WithTimeout(http::Context(), opts.timeout);
  int status = 0;
  std::string body;
  auto head = client.Do(
      ctx, {.method = "GET", .url = prefix + "latest.json", .headers = {}, .body = std::nullopt},
      [&](const http::Head& h) -> Status {
        status = h.status;
        return Ok();
      },
      [&](std::string_view chunk) -> velto::Result<bool> {
        if (status != 200) return false;
        // Cuts the last chunk to the room left: with 65000 bytes held, at most 536 more are taken.
        // The body thus never exceeds the limit, and the subtraction cannot wrap.
        body.append(chunk.substr(0, kManifestLimit - body.size()));
        return body.size() < kManifestLimit;
      });
  if (!head) return std::move(head).error();
  if (status != 200) return Error(fmt::format("manifest: http {}", status));
  auto manifest = decodeManifest(body);
  if (!manifest) return std::move(manifest).error();

  Result r{.Current = std::string(current),
           .Latest = manifest->Version,
           .Released = manifest->Released,
           .Available = Newer(manifest->Version, current),
           .URL = arch == kIntelLabel ? manifest->X8664 : manifest->ARM64};
  // Only a download of our own host reaches the page as a link.
  if (!r.URL.starts_with(prefix)) r.URL.clear();
  // The address is empty here when the manifest had none or when it lay outside the prefix; Latest
  // and Released are still reported.
  if (r.URL.empty()) r.Available = false;
  return r;
}

}  // namespace velto::update
