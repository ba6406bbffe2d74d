#include "download/types.h"

#include <fmt/format.h>

namespace velto::download {
namespace {

template <typename T>
void read(const nlohmann::json& j, const char* key, T& out) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "manifest must be an object", &j);
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

Item itemFrom(const nlohmann::json& j) {
  Item v;
  read(j, "id", v.ID);
  read(j, "name", v.Name);
  read(j, "path", v.Path);
  read(j, "size", v.Size);
  read(j, "versionOf", v.VersionOf);
  read(j, "version", v.Version);
  read(j, "versionRank", v.VersionRank);
  return v;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Item& v) {
  return {{"id", v.ID},
          {"name", v.Name},
          {"path", v.Path},
          {"size", v.Size},
          {"versionOf", v.VersionOf},
          {"version", v.Version},
          {"versionRank", v.VersionRank}};
}

nlohmann::ordered_json ToJSON(const Manifest& v) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : v.Files) files.push_back(ToJSON(f));
  nlohmann::ordered_json locked = nlohmann::ordered_json::array();
  for (const auto& l : v.LockedFolders) locked.push_back({{"id", l.ID}, {"path", l.Path}});
  return {{"files", files},
          {"emptyFolders", v.EmptyFolders},
          {"lockedFolders", locked},
          {"root", v.Root},
          {"nextCursor", v.NextCursor}};
}

nlohmann::ordered_json ToJSON(const Progress& v) {
  return {{"index", v.Index}, {"total", v.Total},     {"name", v.Name},      {"done", v.Done},
          {"of", v.Of},       {"doneAll", v.DoneAll}, {"ofAll", v.OfAll},    {"speed", v.Speed},
          {"eta", v.Eta},     {"state", v.State},     {"message", v.Message}};
}

Result<Manifest> ManifestFromJSON(const nlohmann::json& j) {
  try {
    Manifest m;
    if (j.is_null()) return m;
    if (const auto it = j.find("files"); it != j.end() && !it->is_null()) {
      for (const auto& f : it->get_ref<const nlohmann::json::array_t&>()) m.Files.push_back(itemFrom(f));
    }
    read(j, "emptyFolders", m.EmptyFolders);
    if (const auto it = j.find("lockedFolders"); it != j.end() && !it->is_null()) {
      for (const auto& l : it->get_ref<const nlohmann::json::array_t&>()) {
        Locked v;
        read(l, "id", v.ID);
        read(l, "path", v.Path);
        m.LockedFolders.push_back(std::move(v));
      }
    }
    read(j, "root", m.Root);
    read(j, "nextCursor", m.NextCursor);
    return m;
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("json: {}", e.what()));
  }
}

}  // namespace velto::download
