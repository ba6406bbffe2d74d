// The "whipclientsink" GStreamer element: a WHIP client (RFC 9725) on webrtcbin that takes raw
// video and audio on request pads, encodes them per consumer (x264enc + rtph264pay, opusenc +
// rtpopuspay), signals over HTTP on a worker thread and adapts the video bitrate to the path.
// The element owns its consumer (one WHIP session), its worker thread and its HTTP client.
#pragma once

#include <gst/gst.h>

namespace velto::gstreamer::whipsink {

// The GType of the element (registered on first call; thread-safe).
GType WhipClientSinkGetType();

// Registers the element as "whipclientsink" with the running GStreamer unless the registry
// already holds an element of that name (a runtime that ships the original keeps it).
// Call after gst_init, from any thread. Returns true when the registered factory is ours.
bool RegisterStatic();

// Registers the element into plugin (the loadable plug-in's entry point).
bool RegisterInPlugin(GstPlugin* plugin);

}  // namespace velto::gstreamer::whipsink
