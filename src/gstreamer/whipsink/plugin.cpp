// Entry point of the loadable plug-in (libgstveltowhip.so) for gst-inspect-1.0 and gst-launch-1.0
// through GST_PLUGIN_PATH; the application registers the same element statically instead.
#include <gst/gst.h>

#include "gstreamer/whipsink/whipsink.h"

namespace {
gboolean pluginInit(GstPlugin* plugin) {
  return velto::gstreamer::whipsink::RegisterInPlugin(plugin) ? TRUE : FALSE;
}
}  // namespace

extern "C" {
GST_PLUGIN_EXPORT const GstPluginDesc* gst_plugin_veltowhip_get_desc(void);

GST_PLUGIN_EXPORT const GstPluginDesc* gst_plugin_veltowhip_get_desc(void) {
  static const GstPluginDesc desc = {
      GST_VERSION_MAJOR, GST_VERSION_MINOR,
      "veltowhip",       "WHIP client sink on webrtcbin",
      pluginInit,        "1.0.3",
      "Proprietary",     "velto-monitor",
      "velto monitor",   "https://velto.io",
      nullptr,           GST_PADDING_INIT,
  };
  return &desc;
}
}
