// Prepares the media runtime's environment as the application's start-up does, starts GStreamer
// and prints, as one JSON object, the variables it started with and the elements it can make.
#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"

int main(int argc, char** argv) {
  velto::runtime::ConfigureGStreamerEnv();
  gst_init(&argc, &argv);
  nlohmann::json out;
  for (const char* name : {"GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH",
                           "GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SCANNER", "GST_PLUGIN_SCANNER_1_0",
                           "GST_REGISTRY", "GST_REGISTRY_1_0", "GIO_EXTRA_MODULES", "GIO_MODULE_DIR"}) {
    const char* v = std::getenv(name);
    out["env"][name] = v != nullptr ? nlohmann::json(v) : nlohmann::json();
  }
  for (const char* factory : {"videotestsrc", "audiotestsrc"}) {
    GstElementFactory* f = gst_element_factory_find(factory);
    out["elements"][factory] = f != nullptr;
    if (f != nullptr) gst_object_unref(f);
  }
  const std::string line = out.dump() + "\n";
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  gst_deinit();
  return 0;
}
