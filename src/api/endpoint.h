// Which platform server share API calls go to: the build-time default, an optional override from
// VELTO_API_URL (https, or http on loopback), and the switch a share link makes between the two.
// The current base URL is one value replaced whole; every function is safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::api {

// The host of a URL without port, lower case; empty when the URL does not parse.
std::string hostOf(std::string_view url);

// The accepted VELTO_API_URL without trailing "/", or empty (unset, or rejected with a line on
// standard error).
std::string initEnvBaseURL();

// Start-up: reads VELTO_API_URL and makes the current base URL the override when accepted, else
// the default. Calling it again re-reads the environment (tests do).
void Init();

// Makes the server whose host is host (any case, no port) the current one, or fails with
// "%s is not a velto meeting server" and leaves the current one as it was.
Status UseEndpointFor(std::string_view host);

// The WHIP endpoint live sessions send to: VELTO_WHIP_URL when it is an https URL or an http URL on
// a loopback host, else builtIn (a rejected value is reported on standard error). Reads the
// environment on every call; the application asks once at start-up.
std::string WhipURL(std::string_view builtIn);

// The update host the update check asks: VELTO_UPDATE_HOST when it is an https URL with a host
// (the check and its download prefix are https only), else builtIn (a rejected value is reported
// on standard error). Reads the environment on every call; the application asks once at start-up.
std::string UpdateHost(std::string_view builtIn);

// The base URL share API calls use now.
std::string BaseURL();
std::string DefaultBaseURL();

}  // namespace velto::api
