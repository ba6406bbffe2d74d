/*
 * Opens a ZIP archive held in memory and unpacks its entries one at a time below a destination
 * folder. Open wraps the caller's bytes, Entry turns an index into a name and Unix mode, and
 * ExtractZipFile streams that entry to disk through directory descriptors. An entry points back at
 * the archive object it came from, so that object must stay alive and must not be moved before the
 * entry is extracted.
 */
#include "ingest/sources/common/zip.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>

#include "base/fd.h"
#include "safepath/safepath.h"

namespace velto::ingest::sources::common {
namespace {

// Takes the message before zip_error_fini, which releases the memory the text may live in.
Error zipError(zip_error_t* err) {
  Error out(zip_error_strerror(err));
  zip_error_fini(err);
  return out;
}

// A write may take only part of the block: if 40000 of 65536 bytes go out, the next round sends
// the remaining 25536. A signal that interrupts it is simply retried.
Result<void> writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write", errno);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

Result<void> mkdirAll(const std::string& path, int mode) {
  if (g_mkdir_with_parents(path.c_str(), mode) != 0) return Error::FromErrno("mkdir " + path, errno);
  return Ok();
}

// The failed open's errno arrives as an argument because the fstatat here may overwrite it.
// Looking at the name itself gives a link its own message instead of a bare system error.
Error openFailed(int dir, const std::string& name, const std::string& path, int err) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Error("path crosses a symlink: " + path);
  }
  return Error::FromErrno("open " + path, err);
}

}  // namespace

void ZipArchive::Closer::operator()(zip* za) const {
  zip_discard(za);  // read-only: nothing to write back
}

ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::Open(std::span<const uint8_t> bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller: libzip neither copies nor frees it, so the bytes must
  // outlive the archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return zipError(&err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  // The archive takes over the source only when opening succeeds, so on failure it is freed here.
  if (za == nullptr) {
    zip_source_free(src);
    return zipError(&err);
  }
  zip_error_fini(&err);
  return ZipArchive(std::unique_ptr<zip, Closer>(za));
}

uint64_t ZipArchive::size() const {
  return static_cast<uint64_t>(zip_get_num_entries(za_.get(), 0));
}

Result<ZipEntry> ZipArchive::Entry(uint64_t index) const {
  const char* name = zip_get_name(za_.get(), index, ZIP_FL_ENC_GUESS);
  if (name == nullptr) return Error(zip_strerror(za_.get()));
  ZipEntry e{this, index, name, 0};
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  const bool folderName = e.Name.ends_with('/');
  if (zip_file_get_external_attributes(za_.get(), index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
    // Unix archivers keep the file mode in the upper 16 bits: 0x81ED0000 gives 0100755, a regular
    // file with mode 0755.
    e.Mode = attributes >> 16;
  } else {
    e.Mode = folderName ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  }
  // A trailing slash outranks the stored type bits: 0100755 becomes 040755.
  if (folderName) e.Mode = (e.Mode & ~static_cast<uint32_t>(S_IFMT)) | S_IFDIR;
  return e;
}

Result<void> ExtractZipFile(const ZipEntry& entry, std::string_view destination) {
  const std::string dest(destination);
  if (auto made = mkdirAll(dest, 0755); !made) return made;
  // The destination is the caller's: it may be reached through a link, nothing below it may.
  const Fd dir(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Error::FromErrno("open " + dest, errno);
  return ExtractZipFile(entry, dir.get(), destination);
}

Result<void> ExtractZipFile(const ZipEntry& entry, int destFd, std::string_view destination) {
  std::string_view last = entry.Name;
  while (last.ends_with('/')) last.remove_suffix(1);
  if (const size_t slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  // Files named this way are macOS metadata companions and count as done without being written.
  // Only the last component is tested: "a/._b" is skipped, "._a/b" is not.
  if (last.starts_with("._")) return Ok();

  auto path = safepath::Join(destination, entry.Name);
  if (!path) return std::move(path).error();
  // Drops the setuid, setgid and sticky bits; the process umask may narrow the rest further.
  const int perm = static_cast<int>(entry.Mode & 0777);
  // Join answers the cleaned destination, "/" and the entry's own cleaned path.
  const std::string rel = path->substr(safepath::Clean(destination).size() + 1);
  // "a/b/c.txt" splits into folder "a/b" and name "c.txt".
  const size_t slash = rel.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  auto parent = safepath::OpenDir(destFd, destination, folder, /*create=*/true);
  if (!parent) return std::move(parent).error();

  // Only folders branch off here; a symlink entry is written below as a regular file holding its
  // target text.
  if (S_ISDIR(entry.Mode)) {
    if (::mkdirat(parent->get(), name.c_str(), static_cast<mode_t>(perm)) != 0 && errno != EEXIST) {
      return Error::FromErrno("mkdir " + *path, errno);
    }
    // EEXIST was accepted above, so this open confirms that the name is a real folder and not a
    // file or a link.
    const Fd made(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.valid()) return openFailed(parent->get(), name, *path, errno);
    return Ok();
  }

  // Never through a link, and never blocking on a pipe planted at the name.
  Fd out(::openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  perm));
  if (!out.valid()) return openFailed(parent->get(), name, *path, errno);
  // A pipe that already has a reader still opens despite O_NONBLOCK, so the type is checked on the
  // descriptor.
  if (struct stat st {}; ::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error(*path + ": not a regular file");
  }

  // Errors are kept here instead of returned at once, so that both closes below still run and the
  // first error wins.
  Result<void> result = Ok();
  if (zip_file_t* in = zip_fopen_index(entry.Archive->handle(), entry.Index, 0); in == nullptr) {
    result = Error(zip_strerror(entry.Archive->handle()));
  } else {
    std::array<char, 65536> buf{};
    for (;;) {
      // The last read also checks the entry's CRC.
      const zip_int64_t n = zip_fread(in, buf.data(), buf.size());
      if (n < 0) {
        result = Error(zip_file_strerror(in));
        break;
      }
      if (n == 0) break;
      if (auto wrote = writeAll(out.get(), buf.data(), static_cast<size_t>(n)); !wrote) {
        result = std::move(wrote);
        break;
      }
    }
    if (const int closed = zip_fclose(in); closed != 0 && result.ok()) {
      zip_error_t err;
      zip_error_init_with_code(&err, closed);
      result = zipError(&err);
    }
  }
  // release() keeps the Fd destructor from closing the descriptor again, and close may be the
  // first call to report a delayed write error.
  if (::close(out.release()) != 0 && result.ok()) result = Error::FromErrno("close " + *path, errno);
  return result;
}

}  // namespace velto::ingest::sources::common
