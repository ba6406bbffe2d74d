// The share side of the Downloader: JSON calls, rate limits, manifest paging, unlock, forget and
// file addresses.
#include <fmt/format.h>

#include <charconv>
#include <set>

#include "api/endpoint.h"
#include "api/url.h"
#include "download/downloader.h"

namespace velto::download {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxBody = std::size_t{8} * 1024 * 1024;
constexpr std::size_t kMaxErrorBody = 4096;
constexpr int kMaxPages = 200;

}  // namespace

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
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  }
  return std::nullopt;
}

std::chrono::nanoseconds rateLimitWait(std::chrono::system_clock::time_point until) {
  const auto d =
      std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::system_clock::now());
  // A reset already past, or further than a minute away, is not trusted: retry soon instead.
  return d >= 1ns && d <= 60s ? d : std::chrono::nanoseconds(2s);
}

bool waitOut(const api::Context& ctx, const Error& err) {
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

std::shared_ptr<api::Client> Downloader::client() {
  std::lock_guard lock(mu_);
  return cl_;
}

Status Downloader::doJSON(const api::Context& ctx, std::string_view method, const std::string& url,
                          nlohmann::json* out, const nlohmann::json* body) {
  const api::Context bounded = api::Context::WithTimeout(ctx, 10s);
  api::Request req;
  req.method = std::string(method);
  req.url = url;
  if (body != nullptr) {
    req.body = body->dump();
    req.headers.emplace_back("Content-Type", "application/json");
  }
  std::string buf;
  std::size_t cap = kMaxErrorBody;
  const auto onHead = [&](const api::Head& h) -> Status {
    cap = h.status == 200 ? kMaxBody : kMaxErrorBody;
    return Ok();
  };
  // Reading stops at the cap; what was read is decoded as it is, so an oversized answer fails
  // to decode rather than filling memory.
  const auto onBody = [&](std::string_view chunk) -> Result<bool> {
    buf.append(chunk.substr(0, cap - buf.size()));
    return buf.size() < cap;
  };
  auto head = client()->Do(bounded, req, onHead, onBody);
  if (!head) return std::move(head).error();

  if (head->status == 200) {
    if (out == nullptr) return Ok();
    try {
      *out = nlohmann::json::parse(buf);
    } catch (const nlohmann::json::exception& e) {
      return Error(fmt::format("json: {}", e.what()));
    }
    return Ok();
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
    if (const auto t = parsed.find("reset"); t != parsed.end() && t->is_number_integer())
      reset = t->get<std::int64_t>();
  }
  if (head->status == 429)
    return rateLimited(std::chrono::system_clock::time_point(std::chrono::milliseconds(reset)));
  if (!reason.empty()) return Error(reason);
  if (!error.empty()) return Error(error);
  return Error(fmt::format("api: {}", head->statusLine));
}

Result<download::Manifest> Downloader::fetchManifest(const std::string& base, const std::string& token,
                                                     const std::string& invite) {
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    gen = gen_;
  }
  download::Manifest merged;
  std::set<std::string> seen;
  std::string cursor;
  const api::Context never;  // only the per-call limit applies
  for (int n = 0; n < kMaxPages; ++n) {
    std::string url = fmt::format("{}/api/share/manifest?share={}", base, api::QueryEscape(token));
    if (!invite.empty()) url += "&invite=" + api::QueryEscape(invite);
    if (!cursor.empty()) url += "&cursor=" + api::QueryEscape(cursor);
    nlohmann::json j;
    auto st = doJSON(never, "GET", url, &j, nullptr);
    if (!st && waitOut(never, st.error())) st = doJSON(never, "GET", url, &j, nullptr);
    if (!st) return std::move(st).error();
    auto page = ManifestFromJSON(j);
    if (!page) return std::move(page).error();

    for (auto& f : page->Files) {
      if (seen.insert(f.ID).second) merged.Files.push_back(std::move(f));
    }
    if (n == 0) {
      merged.EmptyFolders = std::move(page->EmptyFolders);
      merged.LockedFolders = std::move(page->LockedFolders);
      merged.Root = rootFolder(page->Root);
    }
    if (page->NextCursor.empty()) {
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
  if (auto st = doJSON(api::Context{}, "POST", base + "/api/share/access", nullptr, &plain); !st) {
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
  cl_ = std::make_shared<api::Client>(opts_);
  ++gen_;
  return Ok();
}

Result<std::string> Downloader::presign(const api::Context& ctx, const std::string& base,
                                        const std::string& token, const std::string& id) {
  const std::string url = fmt::format("{}/api/files/{}?quality=original&share={}", base, api::PathEscape(id),
                                      api::QueryEscape(token));
  nlohmann::json j;
  if (auto st = doJSON(ctx, "GET", url, &j, nullptr); !st) return std::move(st).error();
  if (!j.is_object()) return std::string();
  const auto it = j.find("url");
  if (it == j.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

}  // namespace velto::download
