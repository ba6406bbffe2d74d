// Share links the user pastes (https://host/share/TOKEN?invite=…) and deep links of the
// application's own scheme (velto:…?url=SHARELINK). Pure functions except resolveShareLink,
// which selects the platform server (api::UseEndpointFor); all are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "download/types.h"

namespace velto::download {

// The host (without port, as written) of an http or https link.
std::optional<std::string> linkHost(std::string_view text);

// Token (verbatim, up to "?") and invitation (decoded) after the first marker in text.
std::optional<Link> parseInput(std::string_view text, std::string_view marker);

// Checks a pasted link and makes its server the current one:
// "that is not a link", "that is not a share link. Paste the full link you were sent", or
// "%s is not a velto meeting server".
Result<Link> resolveShareLink(std::string_view text);

// True for a link of the application's scheme (velto:…, any letter case).
bool IsDeepLink(std::string_view text);

// The share link a deep link carries in its first "url" parameter, without a fragment.
std::optional<std::string> shareFromDeepLink(std::string_view url);

}  // namespace velto::download
