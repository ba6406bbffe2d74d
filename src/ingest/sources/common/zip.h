// Zip archives read with libzip, and the extraction of one entry below a folder through the safe
// path join. An archive and its entries are used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

struct zip;

namespace velto::ingest::sources::common {

class ZipArchive;

// One entry of an open archive; valid while the archive lives.
struct ZipEntry {
  const ZipArchive* Archive = nullptr;
  uint64_t Index = 0;
  std::string Name;
  // st_mode bits: the Unix mode the entry carries, S_IFDIR for a name ending in "/", and 0755 or
  // 0644 for entries made without Unix attributes.
  uint32_t Mode = 0;
};

// An archive opened over bytes the caller keeps alive as long as the archive. Move-only.
class ZipArchive {
 public:
  static Result<ZipArchive> Open(std::span<const uint8_t> bytes);
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  uint64_t size() const;
  // The entry at index, in the archive's order.
  Result<ZipEntry> Entry(uint64_t index) const;
  zip* handle() const { return za_.get(); }

 private:
  struct Closer {
    void operator()(zip* za) const;
  };
  explicit ZipArchive(std::unique_ptr<zip, Closer> za) : za_(std::move(za)) {}
  std::unique_ptr<zip, Closer> za_;
};

// Writes entry below destination. An entry whose last name element begins with "._" is skipped.
// The path comes from safepath::Join (its refusal returned unchanged). A folder is made with its
// parents (0755) and the entry's permission bits; a file's parents get 0755 and the file the entry's
// permission bits (less the umask), created or truncated without following a link. Anything but
// a folder, a symbolic link included, is written as a plain file with the entry's content; owner,
// group and time stamps are not restored.
Result<void> ExtractZipFile(const ZipEntry& entry, std::string_view destination);
// The same below the open folder destFd, whose path destination only names things in errors and
// checks: every folder on the way is walked (and made) through descriptors, so a link swapped in
// meanwhile is refused rather than followed.
Result<void> ExtractZipFile(const ZipEntry& entry, int destFd, std::string_view destination);

}  // namespace velto::ingest::sources::common
