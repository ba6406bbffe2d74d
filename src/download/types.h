// Records of the share download engine as they travel to and from the platform and the window.
// Plain values; the JSON keys are those of the platform's share API and the window's events.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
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

// Lenient like the platform's own clients: absent or null members stay empty; a member of the
// wrong type is an error.
Result<Manifest> ManifestFromJSON(const nlohmann::json& j);

}  // namespace velto::download
