/*
 * Opens the existing ring object, checks its owner, mode and size before mapping it, and leaves
 * the caller holding base and descriptor until both go to the unmap call.
 */
#include "ingest/channel/audio_ring_shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace velto::ingest::channel {

std::size_t VeltoAudioRingExpectedBytes() {
  return kRingTotalBytes;
}

int VeltoMapAudioRing(void** base, int* fd, int64_t* size, int* errnum, uint32_t* owner, uint32_t* mode) {
  *base = nullptr;
  *fd = -1;
  *size = -1;
  *errnum = 0;
  Fd d(::shm_open(kAudioRingName, O_RDWR | O_CLOEXEC, 0));
  if (!d) {
    *errnum = errno;
    return 1;
  }
  struct stat st {};
  if (::fstat(d.get(), &st) != 0) {
    *errnum = errno;
    return 2;
  }
  *size = st.st_size;
  if (owner != nullptr) *owner = st.st_uid;
  if (mode != nullptr) *mode = st.st_mode & 07777;
  // Judged on the open descriptor, so the object checked is the one mapped; mode 0640 leaves 040
  // and is refused, 0600 passes.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    *errnum = EACCES;
    return kAudioRingNotPrivate;
  }
  // Touching mapped pages beyond the object's end would raise SIGBUS; a larger object passes,
  // mapped only up to kRingTotalBytes.
  if (st.st_size < static_cast<off_t>(kRingTotalBytes)) return 3;
  void* p = ::mmap(nullptr, kRingTotalBytes, PROT_READ | PROT_WRITE, MAP_SHARED, d.get(), 0);
  if (p == MAP_FAILED) {
    *errnum = errno;
    return 4;
  }
  *base = p;
  *fd = d.release();  // the caller's until VeltoUnmapAudioRing
  return 0;
}

void VeltoUnmapAudioRing(void* base, int fd) {
  const Fd owned(fd);
  if (base != nullptr) ::munmap(base, kRingTotalBytes);
}

}  // namespace velto::ingest::channel
