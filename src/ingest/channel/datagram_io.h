// Sending one datagram with descriptors attached (SCM_RIGHTS), as the plug-in side, the tests and
// the benchmarks do. Any thread; the caller owns the socket and keeps its own descriptors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace velto::ingest::channel {

// More than the receiver's control buffer holds, so tests can overflow it.
inline constexpr std::size_t kMaxSendDescriptors = 64;

// sendmsg of bytes with fds attached (none when empty); flags as for sendmsg. Its result; -1 with EINVAL
// beyond kMaxSendDescriptors.
ssize_t SendDatagram(int socket, std::span<const uint8_t> bytes, std::span<const int> fds, int flags);

}  // namespace velto::ingest::channel
