// Process tap: records the sound a host application plays through the desktop's sound server
// (PulseAudio, or PipeWire's PulseAudio server) into a private ring with the audio-ring layout, so
// that the audio feeder reads it with the same AudioRing operations as the plug-in's ring.
//
// One tap per process. It records every playback stream (sink input) whose
// application.process.id is the host's pid through a monitor stream of that sink input, mixes them
// to 48 kHz stereo float and follows streams the host opens and closes while it runs; with no host
// stream it writes silence. Start, Stop and the readers belong to one thread (the audio feeder's);
// the sound server's callbacks run on the tap's own mainloop thread and are the ring's only writer.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "ingest/listener/audio_ring.h"

namespace velto::ingest::tap {

inline constexpr uint32_t kTapSampleRate = 48000;
// The recording fragment asked of the server: 5 ms, so sound reaches the ring well within 30 ms.
inline constexpr uint32_t kTapFragmentFrames = 240;

// Result codes of VeltoProcessTapStart; the texts land in VeltoProcessTapLastError.
//   0 running (also when a tap already ran, whatever pid it taps)
//   1 pid 0 or less                                   "no host pid"
//   2 no process has that pid (status: errno)         "host process %lld not known to Core Audio ..."
//   3 the sound server is absent or refuses us        "AudioHardwareCreateProcessTap failed ..."
//     (status: the libpulse error, e.g. 6 connection refused, 1 access denied, 10 timeout)
//   4 the server's stream list or its events cannot be read   "tap UID unreadable (status %d)"
//   5 the tap's mainloop thread or server context cannot be made
//                                                     "AudioHardwareCreateAggregateDevice failed ..."
//   6 the ring cannot be allocated                    "ring allocation failed"
//   7 a recording stream for a host stream cannot be made    "AudioDeviceCreateIOProcIDWithBlock ..."
//   8 the server refuses to record a host stream found at start   "AudioDeviceStart failed ..."
// A failed start leaves nothing running, only the text.
int VeltoProcessTapStart(int64_t pid);
// Stops and releases everything; harmless when nothing runs. AudioRing values over the tap's ring
// must be closed first. Returns 0.
int VeltoProcessTapStop();
// The private ring (1,048,640 bytes, audio-ring layout), or null while no tap runs.
void* VeltoProcessTapRing();
// The recording fragment in frames as the server granted it; 0 while no tap runs.
uint32_t VeltoProcessTapBufferFrames();
// Raw-monotonic µs of the oldest unread frame in the ring: the newest sample's time minus what
// the reader has not consumed yet. 0 before anything was written.
int64_t VeltoProcessTapReadPtsUs();
// The message of the last failed start; empty after a successful one.
std::string VeltoProcessTapLastError();
// The default sink's latency in µs as the running tap's server reports it; 0 when unknown.
int64_t VeltoProcessTapOutputLatencyUs();

// Starts the tap for pid and returns a reader over its ring (descriptor -1: Close only forgets
// it). Errors carry the start's text; "process tap started but exposed no ring" otherwise.
[[nodiscard]] Result<listener::AudioRing> StartProcessTap(int64_t pid);

}  // namespace velto::ingest::tap
