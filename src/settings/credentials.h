// The stream key's item in the desktop credential store (Secret Service, through libsecret).
// Every call is bounded in time and answers an error instead of hanging when no session bus or
// no Secret Service is reachable. Any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"

namespace velto::settings {

inline constexpr ErrorKind kCredentialStoreUnavailable{"credential store unavailable"};

// Item schema: a password with the attribute service="velto monitor".
inline constexpr const char* kStreamKeySchema = "io.velto.monitor.StreamKey";
inline constexpr const char* kStreamKeyService = "velto monitor";
inline constexpr const char* kStreamKeyLabel = "velto monitor stream key";

// Long enough for a user to answer an unlock prompt of the keyring, short enough for a
// settings save not to look frozen for good.
inline constexpr std::chrono::seconds kCredentialTimeout{20};

// The stored key, or nullopt when there is no item.
Result<std::optional<std::string>> lookupStreamKey();
// Stores the key, replacing the previous one; an empty key removes the item.
Status storeStreamKey(const std::string& key);

}  // namespace velto::settings
