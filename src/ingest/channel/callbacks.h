// The frame listener's entry points, called by the channel's receive thread one at a time with the
// listener token first. The listener defines the VeltoGoOn* functions (ingest/listener.cpp) and
// installs them with SetEntryPoints before it starts the channel; a test or fuzz target that links
// the channel alone installs its own. Installing them at run time, rather than naming them at
// link time, keeps the channel's library free of references into the listener's.
// Texts are zero-terminated, valid for the call only.
#pragma once

#include <cstdint>

#include "ingest/frames/surface.h"

namespace velto::ingest::channel {

void VeltoGoOnPluginConnected(uint64_t handle, const char* version, const char* sourceId, int64_t pid);
// The surface's one reference now belongs to the callee.
void VeltoGoOnVideoFrame(uint64_t handle, frames::Surface surface, uint32_t width, uint32_t height,
                         uint32_t fourcc, uint32_t fpsNum, uint32_t fpsDen, int32_t playMode, int64_t ptsUs,
                         int64_t timelineUs, const char* sourceId);
void VeltoGoOnAudioBatch(uint64_t handle, int64_t frames, uint32_t channels, int64_t ptsUs,
                         const char* sourceId);
void VeltoGoOnControl(uint64_t handle, const char* sourceId, uint32_t flags);
void VeltoGoOnPluginDisconnected(uint64_t handle, const char* sourceId);
// Logged at error level as it is.
void VeltoGoLogError(const char* message);

struct EntryPoints {
  decltype(&VeltoGoOnPluginConnected) pluginConnected;
  decltype(&VeltoGoOnVideoFrame) videoFrame;
  decltype(&VeltoGoOnAudioBatch) audioBatch;
  decltype(&VeltoGoOnControl) control;
  decltype(&VeltoGoOnPluginDisconnected) pluginDisconnected;
  decltype(&VeltoGoLogError) logError;
};

// The table the receive thread calls, kept by address (it must outlive every call). Until one is
// installed, messages are dropped and their surfaces released. Any thread.
void SetEntryPoints(const EntryPoints* entryPoints);
const EntryPoints* CurrentEntryPoints();

// The table of the VeltoGoOn* functions above, for whoever defines them.
inline const EntryPoints* VeltoGoEntryPoints() {
  static const EntryPoints table{&VeltoGoOnPluginConnected,    &VeltoGoOnVideoFrame,
                                 &VeltoGoOnAudioBatch,         &VeltoGoOnControl,
                                 &VeltoGoOnPluginDisconnected, &VeltoGoLogError};
  return &table;
}

}  // namespace velto::ingest::channel
