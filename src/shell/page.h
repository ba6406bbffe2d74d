// The page's files: the embedded `frontend` folder (compiled into the program as a GResource), the
// shell's page-side runtime beside it, or, for page development, a folder on disk given at start.
// Both the window's custom scheme and browser mode serve through here. Thread-safe after creation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::shell {

// Where the shell's own scripts appear beside the page.
inline constexpr std::string_view kRuntimePath = "/velto/runtime.js";
inline constexpr std::string_view kBindingsPath = "/velto/bindings.js";
// The build's settings the page needs (documentation site, links out), as `window.veltoConfig`.
inline constexpr std::string_view kConfigPath = "/velto/config.js";

inline constexpr ErrorKind kNotFound{"not found"};

struct PageFile {
  std::string bytes;
  std::string contentType;  // e.g. "text/html; charset=utf-8"
};

class PageFiles {
 public:
  // The embedded page.
  PageFiles() = default;
  // The files of folder instead of the embedded page (the shell's runtime stays embedded).
  static PageFiles FromFolder(std::string folder);

  // The file at a URL path ("/" means "/index.html"); the shell's runtime and the build's page
  // settings are always the built-in ones. A path that leaves the folder, names a
  // folder or does not exist fails with kNotFound.
  Result<PageFile> Load(std::string_view urlPath) const;

 private:
  std::string folder_;  // empty: the embedded page
};

// The build's page settings as a script that sets the frozen object `window.veltoConfig`.
std::string ConfigScript();

// The generated glue: `velto.app.<Operation>(...args)` for each name, as a script.
std::string BindingsScript(const std::vector<std::string>& operations);

}  // namespace velto::shell
