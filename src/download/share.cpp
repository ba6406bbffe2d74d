// The share side of the Downloader: JSON calls, rate limits, manifest paging, unlock, forget and
// file addresses.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

#include "api/endpoint.h"
#include "http/url.h"
#include "base/format.h"
#include "download/downloader.h"
#include "logging/logging.h"

namespace velto::download {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxBody = std::size_t{8} * 1024 * 1024;
constexpr std::size_t kMaxErrorBody = 4096;
constexpr int kMaxPages = 200;
// All pages of one listing together; with the file limit this bounds what a listing may cost.
constexpr std::size_t kMaxListingBytes = std::size_t{64} * 1024 * 1024;
// "reset" is trusted only within what a time point holds: 1970 to about 2262.
constexpr std::int64_t kMaxResetMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::max()).count();

std::int64_t clampReset(std::int64_t ms) {
  return std::clamp<std::int64_t>(ms, 0, kMaxResetMs);
}

// "reset" of an error body in milliseconds since the epoch; 0 when absent or not a number.
std::int64_t resetOf(const nlohmann::json& j) {
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(kMaxResetMs) ? kMaxResetMs : clampReset(static_cast<std::int64_t>(v));
  }
  if (j.is_number_integer()) return clampReset(j.get<std::int64_t>());
  if (j.is_number_float()) {
    const double d = j.get<double>();
    if (!(d > 0)) return 0;
    return d >= static_cast<double>(kMaxResetMs) ? kMaxResetMs : static_cast<std::int64_t>(d);
  }
  return 0;
}

// One share API call: the body of a 200 answer, or the call's error (the server's reason text,
// a rate limit). Bounded to 10 seconds, the success body to 8 MiB, an error body to 4096 bytes.
Result<std::string> call(const http::Client& client, const http::Context& ctx, std::string_view method,
                         const std::string& url, const nlohmann::json* body) {
  const http::Context bounded = http::Context::WithTimeout(ctx, 10s);
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  if (body != nullptr) {
    req.body = body->dump();
    req.headers.emplace_back("Content-Type", "application/json");
  }
  std::string buf;
  std::size_t cap = kMaxErrorBody;
  bool tooLarge = false;
  const auto onHead = [&](const http::Head& h) -> Status {
    cap = h.status == 200 ? kMaxBody : kMaxErrorBody;
    return Ok();
  };
  // Reading stops at the cap. An error body is decoded as far as it was read; a success body
  // that goes on past it is refused as a whole.
  const auto onBody = [&](std::string_view chunk) -> Result<bool> {
    const std::size_t room = cap - buf.size();
    if (chunk.size() > room && cap == kMaxBody) {
      tooLarge = true;
      return false;
    }
    buf.append(chunk.substr(0, room));
    return buf.size() < cap;
  };
  auto head = client.Do(bounded, req, onHead, onBody);
  if (!head) return std::move(head).error();

  if (head->status == 200) {
    if (tooLarge) return Error(fmt::format("api: response too large (over {} bytes)", kMaxBody));
    return buf;
  }

  std::string reason;
  std::string error;
  std::int64_t reset = 0;
  const auto parsed = nlohmann::json::parse(buf, nullptr, false);
  if (parsed.is_object()) {
    if (const auto r = parsed.find("reason"); r != parsed.end() && r->is_string())
      reason = r->get<std::string>();
    if (const auto e = parsed.find("error"); e != parsed.end() && e->is_string())
      error = e->get<std::string>();
    if (const auto t = parsed.find("reset"); t != parsed.end()) reset = resetOf(*t);
  }
  if (head->status == 429)
    return rateLimited(std::chrono::system_clock::time_point(std::chrono::milliseconds(reset)));
  if (!reason.empty()) return Error(reason);
  if (!error.empty()) return Error(error);
  return Error(fmt::format("api: {}", head->statusLine));
}

}  // namespace

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

Error rateLimited(std::chrono::system_clock::time_point until) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until.time_since_epoch()).count();
  // The cause carries the end of the limit so that waitOut can read it back through any wrapping.
  return Error::WrapWith("rate limit reached", Error(kRateLimited, std::to_string(ms)));
}

std::optional<std::chrono::system_clock::time_point> rateLimitUntil(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() != &kRateLimited) continue;
    const std::string& m = e->Message();
    std::int64_t ms = 0;
    std::from_chars(m.data(), m.data() + m.size(), ms);
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(clampReset(ms)));
  }
  return std::nullopt;
}

std::chrono::nanoseconds rateLimitWait(std::chrono::system_clock::time_point until) {
  const auto d =
      std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::system_clock::now());
  // A reset already past, or further than a minute away, is not trusted: retry soon instead.
  return d >= 1ns && d <= 60s ? d : std::chrono::nanoseconds(2s);
}

bool waitOut(const http::Context& ctx, const Error& err) {
  const auto until = rateLimitUntil(err);
  if (!until) return false;
  return ctx.Sleep(rateLimitWait(*until));
}

std::string rootFolder(std::string_view root) {
  if (root.empty()) return "";
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  std::string_view last = root;
  if (root != "/") {
    if (const auto slash = root.rfind('/'); slash != std::string_view::npos) last = root.substr(slash + 1);
  }
  if (last == "." || last == ".." || last == "/") return "";
  return std::string(last);
}

std::shared_ptr<http::Client> Downloader::client() {
  std::lock_guard lock(mu_);
  return cl_;
}

Status Downloader::doJSON(const http::Context& ctx, std::string_view method, const std::string& url,
                          nlohmann::json* out, const nlohmann::json* body) {
  auto text = call(*client(), ctx, method, url, body);
  if (!text) return std::move(text).error();
  if (out == nullptr) return Ok();
  try {
    *out = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("json: {}", e.what()));
  }
  return Ok();
}

Result<download::Manifest> Downloader::fetchManifest(const std::string& base, const std::string& token,
                                                     const std::string& invite) {
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    gen = gen_;
  }
  download::Manifest merged;
  // Positions in merged.Files, looked up by ID: no second copy of every identifier.
  const auto idHash = [&](std::size_t i) { return std::hash<std::string>{}(merged.Files[i].ID); };
  const auto idEqual = [&](std::size_t a, std::size_t b) { return merged.Files[a].ID == merged.Files[b].ID; };
  std::unordered_set<std::size_t, decltype(idHash), decltype(idEqual)> seen(0, idHash, idEqual);
  std::string cursor;
  const http::Context never;  // only the per-call limit applies
  std::size_t listed = 0;     // bytes of all pages so far
  std::size_t repaired = 0;
  for (int n = 0; n < kMaxPages; ++n) {
    std::string url = fmt::format("{}/api/share/manifest?share={}", base, http::QueryEscape(token));
    if (!invite.empty()) url += "&invite=" + http::QueryEscape(invite);
    if (!cursor.empty()) url += "&cursor=" + http::QueryEscape(cursor);
    auto text = call(*client(), never, "GET", url, nullptr);
    if (!text && waitOut(never, text.error())) text = call(*client(), never, "GET", url, nullptr);
    if (!text) return std::move(text).error();
    listed += text->size();
    if (listed > kMaxListingBytes) {
      return Error(fmt::format("share manifest is larger than {} bytes", kMaxListingBytes));
    }
    std::size_t pageRepairs = 0;
    auto page = ManifestFromText(*text, kMaxManifestFiles, &pageRepairs);
    std::string().swap(*text);
    if (!page) return std::move(page).error();
    repaired += pageRepairs;

    for (auto& f : page->Files) {
      merged.Files.push_back(std::move(f));
      if (!seen.insert(merged.Files.size() - 1).second) merged.Files.pop_back();  // the first one wins
    }
    if (merged.Files.size() > kMaxManifestFiles) {
      return Error(fmt::format("share manifest has more than {} files", kMaxManifestFiles));
    }
    if (n == 0) {
      merged.EmptyFolders = std::move(page->EmptyFolders);
      merged.LockedFolders = std::move(page->LockedFolders);
      merged.Root = rootFolder(page->Root);
    }
    if (page->NextCursor.empty()) {
      if (repaired > 0) {
        logging::Warn("download: manifest texts repaired count={} (bad UTF-8, lone surrogate or control character)",
                      repaired);
      }
      std::lock_guard lock(mu_);
      // A share forgotten while this fetch ran stays forgotten.
      if (gen_ == gen) {
        link_ = Link{token, invite};
        base_ = base;
        root_ = merged.Root;
        empty_ = merged.EmptyFolders;
        items_.clear();
        for (const auto& f : merged.Files) items_.emplace(f.ID, f);
      }
      return merged;
    }
    cursor = std::move(page->NextCursor);
  }
  return Error(fmt::format("share manifest has more than {} pages", kMaxPages));
}

Result<download::Manifest> Downloader::Manifest(const Link& link) {
  return fetchManifest(api::BaseURL(), link.Token, link.Invite);
}

Result<download::Manifest> Downloader::Reload() {
  Link link;
  std::string base;
  {
    std::lock_guard lock(mu_);
    link = link_;
    base = base_;
  }
  if (link.Token.empty()) return Error("open a share link first");
  return fetchManifest(base, link.Token, link.Invite);
}

Result<download::Manifest> Downloader::Unlock(const Link& link, std::string_view password) {
  const std::string base = api::BaseURL();
  nlohmann::ordered_json body{{"share", link.Token}};
  if (!link.Invite.empty()) body["invite"] = link.Invite;
  body["password"] = std::string(password);
  const nlohmann::json plain = body;
  if (auto st = doJSON(http::Context{}, "POST", base + "/api/share/access", nullptr, &plain); !st) {
    return std::move(st).error();
  }
  // The access the server granted travels in the client's cookies.
  return fetchManifest(base, link.Token, link.Invite);
}

Status Downloader::Forget() {
  std::lock_guard lock(mu_);
  if (running_ || paused_) return Error("cancel the transfer first");
  link_ = Link{};
  base_.clear();
  root_.clear();
  items_.clear();
  empty_.clear();
  cl_ = std::make_shared<http::Client>(opts_);
  ++gen_;
  return Ok();
}

Result<std::vector<Item>> Downloader::queueOf(const std::vector<std::string>& ids) {
  std::vector<Item> queue;
  queue.reserve(ids.size());
  std::vector<std::string_view> unknown;
  for (const auto& id : ids) {
    if (const auto it = items_.find(id); it != items_.end()) {
      queue.push_back(it->second);
    } else if (std::find(unknown.begin(), unknown.end(), id) == unknown.end()) {
      unknown.push_back(id);
    }
  }
  if (unknown.empty()) return queue;
  // A window that lists stale files must not report an empty transfer as finished.
  constexpr std::size_t kNamed = 10;
  std::string names;
  for (std::size_t i = 0; i < unknown.size() && i < kNamed; ++i) {
    if (i > 0) names += ", ";
    names += Quote(unknown[i]);
  }
  if (unknown.size() > kNamed) names += fmt::format(" and {} more", unknown.size() - kNamed);
  return Error(fmt::format("not in the open share: {}", names));
}

Result<std::string> Downloader::presign(const http::Context& ctx, const std::string& base,
                                        const std::string& token, const std::string& id) {
  const std::string url = fmt::format("{}/api/files/{}?quality=original&share={}", base, http::PathEscape(id),
                                      http::QueryEscape(token));
  nlohmann::json j;
  if (auto st = doJSON(ctx, "GET", url, &j, nullptr); !st) return std::move(st).error();
  if (!j.is_object()) return std::string();
  const auto it = j.find("url");
  if (it == j.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

}  // namespace velto::download
