// The plug-in bundle archive and the public half of the key that sealed it, both made by the build
// (see this folder's CMakeLists.txt) and linked into the program.
#include <cstdint>

#include "bundle_public_key.h"
#include "ingest/sources/common/install.h"

extern "C" {
extern const uint8_t velto_plugin_bundle_begin[];
extern const uint8_t velto_plugin_bundle_end[];
}

namespace velto::ingest::sources::common {

PluginBundle EmbeddedPluginBundle() {
  return {std::span<const uint8_t>(velto_plugin_bundle_begin, velto_plugin_bundle_end), seal::build::kBundlePublicKey};
}

}  // namespace velto::ingest::sources::common
