// Host plug-in installation on Linux: finds the hosts in the applications folder by their name
// prefix, works out each one's plug-in folder below the user's data folder, and installs, checks
// and removes the plug-in bundle the application carries (veltoTransmit.bundle.zip, sealed by the
// build). No state survives a call: every operation detects the installations again. The
// operations take no lock and may be called from any thread; two installs into one folder at
// once are not guarded against.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ingest/sources/adapter.h"
#include "seal/seal.h"

namespace velto::ingest::sources::common {

// The bundle's folder name inside a plug-in folder (and the archive's top folder).
inline constexpr std::string_view kBundleName = "veltoTransmit.bundle";

// Where third-party applications live: $VELTO_APPLICATIONS_DIR when set and not empty, else "/opt".
std::string ApplicationsDir();

// The plug-in interface version of the host at appPath, from Contents/Application.xml
// (<Application><Plugins APIVersion="8.0"/>); "7.0" when the file is missing, unreadable or not
// that document, or the version is empty or not dot-separated decimal numbers (the last logged).
std::string ReadPluginAPIVersion(const std::string& appPath);

// The hosts in ApplicationsDir() whose name begins with prefix (case-sensitive), in name order,
// with their plug-in folders ($XDG_DATA_HOME, else ~/.local/share, + "Adobe/Common/Plug-ins" +
// version + "MediaCore"). None found is an empty list; the error is "read <folder>: %w".
Result<std::vector<Installation>> DetectInstallations(std::string_view prefix);

// The plug-in folder of the detected installation whose AppPath equals installation's; its own
// PluginDir and Version are never trusted. "no <prefix> installation at <AppPath>" otherwise.
Result<std::string> PluginDirFor(const Installation& installation, std::string_view prefix);

// A plug-in bundle archive and the key its seal must verify with.
struct PluginBundle {
  std::span<const uint8_t> Archive;
  seal::PublicKey Key{};
};

// The archive compiled into this program and the build's public key. The bytes live as long as
// the program.
PluginBundle EmbeddedPluginBundle();

// Replaces the bundle in the installation's plug-in folder with a fresh one from bundle
// (EmbeddedPluginBundle() by default) and checks its seal; a bundle that does not verify is
// removed again ("codesign verify failed: <the checker's findings>: %w"). An extraction failure
// may leave a partial bundle, which the next install removes first. Failures are logged.
Result<void> InstallPlugin(const Installation& installation, std::string_view prefix);
Result<void> InstallPlugin(const Installation& installation, std::string_view prefix, const PluginBundle& bundle);

// Removes what the bundle's seal (verified with key, the embedded bundle's by default) says was
// installed, then the bundle folder when nothing else is left in it; a bundle that is not there
// is success. A bundle without a valid seal is left whole, and files that are not ours stay
// (both fail with a message saying so).
Result<void> UninstallPlugin(const Installation& installation, std::string_view prefix);
Result<void> UninstallPlugin(const Installation& installation, std::string_view prefix,
                             const seal::PublicKey& key);

// Every operation reaches the plug-in folder from the user's data folder one folder at a time,
// through descriptors: a symbolic link anywhere below the data folder, or a folder owned by
// another user, fails it ("path crosses a symlink: %s", "%s belongs to another user").

// True exactly when the installation is detected and its bundle folder exists.
bool IsInstalled(const Installation& installation, std::string_view prefix);

}  // namespace velto::ingest::sources::common
