/*
 * Turns pasted text and deep links into share links by splitting strings. resolveShareLink runs
 * linkHost, then parseInput, and switches the server last, so text that fails either check leaves
 * the current server alone. shareFromDeepLink only extracts the inner link and does not check that
 * it names a share.
 */
#include "download/links.h"

#include <cctype>

#include "api/endpoint.h"
#include "base/format.h"
#include "http/url.h"

namespace velto::download {
std::optional<std::string> linkHost(std::string_view text) {
  auto u = http::ParseURL(TrimSpace(text));
  if (!u || (u->Scheme != "http" && u->Scheme != "https")) return std::nullopt;
  std::string host = u->Hostname();
  if (host.empty()) return std::nullopt;
  return host;
}

std::optional<Link> parseInput(std::string_view text, std::string_view marker) {
  text = TrimSpace(text);
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  Link link;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    link.Token = std::string(rest.substr(0, q));
    std::string_view query = rest.substr(q + 1);
    while (true) {
      const auto amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      if (piece.size() >= 7 && piece.starts_with("invite=")) {
        // The first "invite=" decides, even when it cannot be decoded: Invite then stays empty and
        // the link is still accepted.
        if (auto v = http::QueryUnescape(piece.substr(7)); v) link.Invite = std::move(*v);
        break;
      }
      if (amp == std::string_view::npos) break;
      query = query.substr(amp + 1);
    }
  } else {
    link.Token = std::string(rest);
  }
  if (link.Token.empty()) return std::nullopt;
  return link;
}

Result<Link> resolveShareLink(std::string_view text) {
  const auto host = linkHost(text);
  if (!host) return Error("that is not a link");
  auto link = parseInput(text, "/share/");
  if (!link) return Error("that is not a share link. Paste the full link you were sent");
  if (auto st = api::UseEndpointFor(*host); !st) return std::move(st).error();
  return std::move(*link);
}

bool IsDeepLink(std::string_view text) {
  constexpr std::string_view kScheme = "velto:";
  if (text.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    // tolower is undefined for negative char values, hence the cast for non-ASCII bytes.
    if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i]) return false;
  }
  return true;
}

std::optional<std::string> shareFromDeepLink(std::string_view url) {
  auto u = http::ParseURL(url);
  if (!u || u->Scheme != "velto") return std::nullopt;
  auto share = http::QueryGet(u->RawQuery, "url");
  if (!share || share->empty()) return std::nullopt;
  auto inner = http::ParseURL(*share);
  // An inner link that does not parse is handed back unchanged.
  if (!inner || !inner->HasFragment) return share;
  return share->substr(0, share->find('#'));
}

}  // namespace velto::download
