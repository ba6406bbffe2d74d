// The shared-memory audio ring "/velto.transmit.audio": byte layout and the application's mapping
// of it. The layout is shared with the plug-in byte for byte. The application never creates,
// resizes, counts or removes the object; the plug-in side (tools/velto-transmit) does.
// Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velto::ingest::channel {

inline constexpr const char* kAudioRingName = "/velto.transmit.audio";

inline constexpr std::size_t kRingWritePosOffset = 0;     // u64, total bytes ever written (writer)
inline constexpr std::size_t kRingReadPosOffset = 8;      // u64, total bytes ever consumed (reader)
inline constexpr std::size_t kRingSampleRateOffset = 16;  // u32 (creator)
inline constexpr std::size_t kRingChannelsOffset = 20;    // u32 (creator)
inline constexpr std::size_t kRingFrameBytesOffset = 24;  // u32 (creator)
inline constexpr std::size_t kRingAttachOffset = 28;      // u32, plug-in instances attached
inline constexpr std::size_t kRingDataOffset = 32;
inline constexpr std::size_t kRingDataBytes = 0x100000;
inline constexpr std::size_t kRingTotalBytes = 0x100040;

// 1,048,640.
std::size_t VeltoAudioRingExpectedBytes();

// Result code of a ring that another user could reach: not owned by this process's user, or open
// to group or others. /dev/shm is shared by every user, so such an object may have been planted to
// read or inject the host's sound.
inline constexpr int kAudioRingNotPrivate = 5;

// Maps the existing object read-write and shared. 0 on success (base and descriptor set; the
// descriptor stays open until unmapped); 1 open failed, 2 fstat failed, 3 object smaller than
// expected (size set to what was found), 4 mmap failed, 5 (kAudioRingNotPrivate) refused; errnum
// carries the system error. owner and mode, when given, receive the object's owner uid and
// permission bits once its status was read.
int VeltoMapAudioRing(void** base, int* fd, int64_t* size, int* errnum, uint32_t* owner = nullptr,
                      uint32_t* mode = nullptr);

// Unmaps the expected size when base is set; closes fd when it is 0 or more.
void VeltoUnmapAudioRing(void* base, int fd);

}  // namespace velto::ingest::channel
