// Safe path joining: builds paths below a folder the user picked from names the server sent,
// refusing anything that could land outside it (absolute parts, "." and "..", NUL bytes, existing
// symbolic links on the way down). Pure functions, safe from any thread; nothing is created.
#pragma once

#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::safepath {

// The path of parts below base. base is trusted; every part is untrusted and may hold "/".
// Empty parts are skipped. On error no path is returned.
Result<std::string> Join(std::string_view base, std::span<const std::string> parts);

template <typename... Parts>
requires(std::convertible_to<const Parts&, std::string_view>&&...) Result<std::string> Join(
    std::string_view base, const Parts&... parts) {
  const std::vector<std::string> all{std::string(std::string_view(parts))...};
  return Join(base, std::span<const std::string>(all));
}

// Fails when a component between base (exclusive) and target (inclusive) exists and is a symbolic
// link. Stops at the first component that does not exist yet.
Result<void> noSymlinks(std::string_view base, std::string_view target);

// Lexical clean: repeated separators collapsed, "." removed, ".." resolved textually, no trailing
// separator; "" becomes ".". Never touches the file system.
std::string Clean(std::string_view path);

// target relative to base, both cleaned lexically; fails when one is absolute and the other not,
// or when base holds ".." segments that cannot be undone.
Result<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace velto::safepath
