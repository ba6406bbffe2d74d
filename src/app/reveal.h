// Showing a file or folder in the user's file manager: the freedesktop FileManager1 service on
// the session bus, or `xdg-open` on the folder when no file manager answers there. Blocks until
// the file manager has taken the request or xdg-open has ended; any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace velto::app {

// Selects the file in its folder (ShowItems) or, for a folder, opens it (ShowFolders).
// Without the service: runs `xdg-open` on the folder and returns its failure.
Status RevealInFileManager(const std::string& path, bool isFolder);

}  // namespace velto::app
