// Standard Base64 (RFC 4648 alphabet, with "=" padding). Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velto::app {

std::string Base64Encode(std::span<const uint8_t> bytes);

}  // namespace velto::app
