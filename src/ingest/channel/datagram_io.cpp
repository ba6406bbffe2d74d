/*
 * Sends bytes with a single sendmsg call, with any descriptors packed into one SCM_RIGHTS control
 * block.
 */
#include "ingest/channel/datagram_io.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace velto::ingest::channel {

ssize_t SendDatagram(int socket, std::span<const uint8_t> bytes, std::span<const int> fds, int flags) {
  struct iovec iov {
    const_cast<uint8_t*>(bytes.data()), bytes.size()
  };
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // On the stack: the plug-in sends a frame with this, and the frame path does not allocate.
  alignas(struct cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMaxSendDescriptors)> control;
  if (fds.size() > kMaxSendDescriptors) {
    errno = EINVAL;
    return -1;
  }
  if (!fds.empty()) {
    msg.msg_control = control.data();
    // Set before CMSG_FIRSTHDR, which yields null when the length cannot hold a header. CMSG_SPACE
    // includes the padding after the descriptors and CMSG_LEN below does not: one descriptor gives
    // 24 and 20 on 64-bit Linux.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  return ::sendmsg(socket, &msg, flags);
}

}  // namespace velto::ingest::channel
