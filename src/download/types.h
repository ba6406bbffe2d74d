// Records of the share download engine as they travel to and from the platform and the window.
// Plain values; the JSON keys are those of the platform's share API and the window's events.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::download {

struct Item {
  std::string ID;
  std::string Name;
  std::string Path;       // folder within the share, "/"-separated, no leading "/"
  std::int64_t Size = 0;  // 0 or less: unknown
  std::string VersionOf;
  std::string Version;
  int VersionRank = 0;
};

struct Locked {
  std::string ID;
  std::string Path;
};

struct Manifest {
  std::vector<Item> Files;
  std::vector<std::string> EmptyFolders;
  std::vector<Locked> LockedFolders;
  std::string Root;
  std::string NextCursor;
};

// The two tokens of a share link; never serialised.
struct Link {
  std::string Token;
  std::string Invite;
};

struct Progress {
  int Index = 0;
  int Total = 0;
  std::string Name;
  std::int64_t Done = 0;
  std::int64_t Of = 0;
  std::int64_t DoneAll = 0;
  std::int64_t OfAll = 0;
  std::int64_t Speed = 0;
  std::int64_t Eta = 0;
  std::string State;
  std::string Message;
};

nlohmann::ordered_json ToJSON(const Item& v);
nlohmann::ordered_json ToJSON(const Manifest& v);
nlohmann::ordered_json ToJSON(const Progress& v);

// One manifest page from its JSON text, read as a stream (no document tree is built). Lenient
// like the platform's own clients: absent or null members stay empty, unknown members are
// skipped; a member of the wrong type is an error. A size beyond the signed 64-bit range, or a
// fraction, is saturated and truncated. Text that is not valid UTF-8, or holds an unpaired
// surrogate escape, is repaired with U+FFFD so that one bad name affects only its own file;
// control characters in names, folders and version labels (all but NUL, which the safe join
// refuses) become U+FFFD too. repaired (when given) counts the repairs. More than maxFiles files fail with
// "share manifest has more than %d files".
Result<Manifest> ManifestFromText(std::string_view text, std::size_t maxFiles, std::size_t* repaired = nullptr);
// The same for a decoded document (tests and tools).
Result<Manifest> ManifestFromJSON(const nlohmann::json& j);

// The most files one share listing may hold, across all its pages.
inline constexpr std::size_t kMaxManifestFiles = 250000;

}  // namespace velto::download
