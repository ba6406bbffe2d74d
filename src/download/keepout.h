// The folders of the user's own that no file of a share may land in, whatever destination was
// chosen: the configuration, data, cache and state folders (the XDG variables and their
// defaults), the system's autostart folders and every hidden entry of the home folder (~/.ssh,
// ~/.profile, ~/.config/autostart …), where a file written by someone else is trusted or run at
// the next login. Plain values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::download {

class KeepOut {
 public:
  // The folders as the environment names them now, each with its links resolved.
  static KeepOut ForUser();

  // The kept-out folder that path (absolute, its links resolved) is or lies in; nullopt when
  // it is free.
  std::optional<std::string> Holding(std::string_view path) const;

 private:
  std::string home_;                  // resolved; "" when unknown
  std::vector<std::string> folders_;  // resolved
};

// The refusal of a file or folder of a share at path, which lies in a kept-out folder.
Error keptOut(const std::string& path);
// The refusal of a destination that lies in the kept-out folder.
Error keptOutDestination(const std::string& folder);

// The path of an open folder, its links resolved (what the descriptor really is).
Result<std::string> RealPathOf(int dirFd);

}  // namespace velto::download
