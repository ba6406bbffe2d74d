/*
 * Turns a list of file entries into a signed text manifest and later compares a folder tree with
 * such a manifest. Signing sorts the entries, writes one line for each under a fixed header, and
 * appends a signature line covering all the bytes before it. Reading goes the other way: the
 * signature line is split off and verified first, and only then are the entry lines interpreted.
 * The check compares the tree with the parsed entries in both directions, so extra files and
 * absent ones both turn up. Writer and parser share the path rules and the line layout, so they
 * must change together.
 */
#include "seal/seal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "base/fd.h"
#include "base/format.h"

namespace velto::seal {
namespace {

namespace fs = std::filesystem;

// These 13 bytes must open every seal, and they are part of the signed message. Changing them
// makes seals already written count as malformed.
constexpr std::string_view kHeader = "velto-seal 1\n";
constexpr std::string_view kSignaturePrefix = "ed25519 ";
// A seal larger than this is not one of ours; refusing it bounds what a forged one can cost.
constexpr size_t kMaxSealBytes = size_t{1} << 20;

// Ties each OpenSSL handle to its own free function, so the many early returns below release it
// without cleanup code.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Lower-case, two digits per byte: 0x0a becomes "0a". The zero padding matters because unhex and
// the fixed columns in parseSeal count characters.
std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Succeeds only when text is exactly two hex digits per output byte; upper case is accepted too.
// On failure out may already be partly overwritten, so callers must discard it.
template <size_t N>
bool unhex(std::string_view text, std::array<uint8_t, N>& out) {
  if (text.size() != N * 2) return false;
  for (size_t i = 0; i < N; ++i) {
    const char* first = text.data() + i * 2;
    if (!std::isxdigit(static_cast<unsigned char>(first[0])) || !std::isxdigit(static_cast<unsigned char>(first[1])))
      return false;
    auto [end, ec] = std::from_chars(first, first + 2, out[i], 16);
    if (ec != std::errc() || end != first + 2) return false;
  }
  return true;
}

// A path the seal may name: relative, "/"-separated, with no empty, "." or ".." segment and no
// byte that would break the line format.
bool validPath(std::string_view path) {
  // The explicit length of 3 keeps the NUL in the search set; without it the literal would end
  // there and only the line breaks would be refused.
  if (path.empty() || path.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  size_t start = 0;
  // The bound is <= so that the empty segment after a trailing slash is still examined. For "a/"
  // the second round starts at 2, equal to the size, finds an empty segment and refuses the path.
  // A leading or doubled slash fails in the same way.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so the
// mode always fits the four octal columns: 0100644 is written as "0644".
std::string entryLine(const Entry& e) {
  return fmt::format("{} {:04o} {}\n", hex(e.Digest), e.Mode & 07777, e.Path);
}

// Hashes from the descriptor's current position to the end of the file, in 64 KiB pieces, so
// memory use does not grow with the file. The caller keeps ownership of fd.
Result<std::array<uint8_t, 32>> digestFile(int fd) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error("sha256 unavailable");
  std::array<uint8_t, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

// The seal's bytes, read without following a link and only from a regular file.
Result<std::string> readSeal(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path turns out to be a FIFO; the
  // type check below then refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(std::string(kSealPath), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(std::string(kSealPath), errno);
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{}: not a regular file", kSealPath));
  // Checked before the buffer is allocated, since the size comes from a file that has not been
  // verified yet.
  if (static_cast<size_t>(st.st_size) > kMaxSealBytes) return Error(fmt::format("{}: too large", kSealPath));
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(std::string(kSealPath), errno);
    // The file became shorter after fstat. The resize below drops the unread tail, so no padding
    // zeros reach the parser.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

bool verifySignature(std::string_view message, const std::array<uint8_t, 64>& signature, const PublicKey& key) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Ed25519 takes the whole message in one call, which is also why no digest is named above. Only
  // a result of 1 means a match; zero and negative values both count as failure.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The sealed entries by path, or the reason the seal is not acceptable.
Result<std::map<std::string, Entry>> parseSeal(std::string_view text, const PublicKey& key) {
  // The search runs from the end because a sealed path may itself contain the prefix text, while
  // the hex digits after the real one cannot. The prefix must also start a line.
  const size_t sigAt = text.rfind(kSignaturePrefix);
  if (!text.starts_with(kHeader) || sigAt == std::string_view::npos || (sigAt > 0 && text[sigAt - 1] != '\n'))
    return Error("seal malformed");
  std::string_view sigLine = text.substr(sigAt + kSignaturePrefix.size());
  if (sigLine.ends_with('\n')) sigLine.remove_suffix(1);
  std::array<uint8_t, 64> signature{};
  if (!unhex(sigLine, signature)) return Error("seal malformed");
  // Exactly the bytes Sign put its signature on: header and entry lines, including the last
  // newline. Nothing in the entries is interpreted until this has verified.
  const std::string_view body = text.substr(0, sigAt);
  if (!verifySignature(body, signature, key)) return Error("seal signature does not verify");

  std::map<std::string, Entry> entries;
  std::string_view rest = body.substr(kHeader.size());
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // "<64 hex digest> <4 octal digits> <path>"
    Entry e;
    // Fixed columns: digest at 0 to 63, a space at 64, mode at 65 to 68, a space at 69, path from
    // 70. The shortest valid line is therefore 71 characters, with a one-character path. The
    // length test comes first because the index accesses rely on it.
    if (line.size() < 64 + 1 + 4 + 1 + 1 || line[64] != ' ' || line[69] != ' ' ||
        !unhex(line.substr(0, 64), e.Digest))
      return Error("seal malformed");
    const std::string_view mode = line.substr(65, 4);
    auto [end, ec] = std::from_chars(mode.data(), mode.data() + mode.size(), e.Mode, 8);
    // The number must use up all four characters, so "0755" gives 493 while "75x5" is refused for
    // stopping early.
    if (ec != std::errc() || end != mode.data() + mode.size()) return Error("seal malformed");
    e.Path = std::string(line.substr(70));
    // The same path rules as in Sign, applied again here. A duplicate is refused because the map
    // could hold only one of the two digests.
    if (!validPath(e.Path) || e.Path == kSealPath || entries.contains(e.Path)) return Error("seal malformed");
    // The key is copied from e.Path before the entry is moved, since a pair builds its first
    // member before its second.
    entries.emplace(e.Path, std::move(e));
  }
  return entries;
}

}  // namespace

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

struct PrivateKey::Impl {
  Pkey key;
};

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here because unique_ptr needs the complete
// Impl to delete it, and the header only declares that type.
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

Result<PrivateKey> PrivateKey::Generate() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Error("ed25519 key generation failed");
  return PrivateKey(std::make_unique<Impl>(Impl{std::move(key)}));
}

Result<PrivateKey> PrivateKey::Load(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!f) return Error::FromErrno("open " + path, errno);
  Pkey key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  // A PEM file can hold other key types, such as RSA, that would load without error; they are
  // refused here rather than at signing time.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Error(path + ": not an Ed25519 private key");
  return PrivateKey(std::make_unique<Impl>(Impl{std::move(key)}));
}

Result<void> PrivateKey::Save(const std::string& path) const {
  const std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::FromErrno("create " + tmp, errno);
  // Ownership of the descriptor passes to the stream, whose fclose closes it.
  std::unique_ptr<FILE, int (*)(FILE*)> f(::fdopen(fd.release(), "w"), &std::fclose);
  if (!f) return Error::FromErrno("fdopen " + tmp, errno);
  const bool written = PEM_write_PrivateKey(f.get(), impl_->key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The stream is closed by hand because buffered bytes may fail to reach the disk only at this
  // point. It comes first in the condition so that it runs even after a failed write, and release
  // keeps the deleter from closing it again.
  if (std::fclose(f.release()) != 0 || !written) {
    ::unlink(tmp.c_str());
    return Error("write " + tmp + " failed");
  }
  // The previous key file stays in place until this step replaces it, so a failed write leaves it
  // untouched.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Error::FromErrno("rename " + tmp, errno);
  return Ok();
}

// Derived from the private key on each call. The object must not have been moved from, as impl_
// would then be null.
PublicKey PrivateKey::Public() const {
  PublicKey out{};
  size_t len = out.size();
  EVP_PKEY_get_raw_public_key(impl_->key.get(), out.data(), &len);
  return out;
}

Result<std::string> Sign(const PrivateKey& key, std::vector<Entry> entries) {
  // The order makes the signed text independent of the order the caller used, and puts equal paths
  // next to each other, which the duplicate test below relies on.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.Path < b.Path; });
  std::string body(kHeader);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (!validPath(e.Path) || e.Path == kSealPath || (i > 0 && entries[i - 1].Path == e.Path))
      return Error("cannot seal the path " + Quote(e.Path));
    body += entryLine(e);
  }
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<uint8_t, 64> signature{};
  size_t len = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.impl_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, reinterpret_cast<const unsigned char*>(body.data()),
                     body.size()) != 1)
    return Error("ed25519 signing failed");
  // The signature line is 8 + 128 + 1 = 137 bytes. A seal for one file named "a" is thus 13 + 72 +
  // 137 = 222 bytes long.
  return body + std::string(kSignaturePrefix) + hex(signature) + "\n";
}

// The result is in path order, as it is moved out of the parsed map. Parser errors are wrapped so
// that callers see the kind kBroken.
Result<std::vector<Entry>> Entries(std::string_view sealText, const PublicKey& key) {
  auto sealed = parseSeal(sealText, key);
  if (!sealed) return Error(kBroken, sealed.error().Message());
  std::vector<Entry> out;
  out.reserve(sealed->size());
  for (auto& [path, entry] : *sealed) out.push_back(std::move(entry));
  return out;
}

Result<void> Check(const std::string& bundleDir, const PublicKey& key) {
  auto fail = [&](const std::vector<std::string>& findings) {
    return Error(kBroken, fmt::format("{}: {}", bundleDir, fmt::join(findings, "; ")));
  };
  auto text = readSeal(bundleDir + "/" + std::string(kSealPath));
  if (!text) return fail({"seal missing: " + text.error().Message()});
  auto sealed = parseSeal(*text, key);
  if (!sealed) return fail({sealed.error().Message()});

  std::vector<std::string> findings;
  std::set<std::string> seen;
  std::set<std::string> folders;
  std::error_code ec;
  // With no options set, the walk does not descend into folders reached through symbolic links.
  fs::recursive_directory_iterator it(bundleDir, fs::directory_options::none, ec), end;
  if (ec) return fail({"cannot read the bundle: " + ec.message()});
  for (; it != end; it.increment(ec)) {
    if (ec) return fail({"cannot read the bundle: " + ec.message()});
    const std::string rel = fs::path(it->path()).lexically_relative(bundleDir).generic_string();
    // Describes the entry itself and not a link's target, so a link is reported below as not a
    // regular file. If it stands at a sealed path, that path is reported missing as well.
    const auto status = it->symlink_status(ec);
    if (ec) return fail({"cannot read the bundle: " + ec.message()});
    if (fs::is_directory(status)) {
      folders.insert(rel);
      continue;
    }
    if (rel == kSealPath) continue;
    if (!fs::is_regular_file(status)) {
      findings.push_back("not a regular file: " + rel);
      continue;
    }
    const auto found = sealed->find(rel);
    if (found == sealed->end()) {
      findings.push_back("file added: " + rel);
      continue;
    }
    // Recorded before the file is opened, so one that cannot be read yields a single finding and
    // is not also listed as missing.
    seen.insert(rel);
    // The file is opened once, and its type, mode and content are all taken from this descriptor,
    // so they describe the same file even if the path is replaced after the status call above.
    Fd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      findings.push_back("file unreadable: " + rel);
      continue;
    }
    auto digest = digestFile(fd.get());
    // Content is compared before the mode; a file that differs in both is reported only as
    // modified.
    if (!digest || *digest != found->second.Digest) {
      findings.push_back("file modified: " + rel);
    } else if ((st.st_mode & 07777) != found->second.Mode) {
      findings.push_back("permissions changed: " + rel);
    }
  }
  for (const auto& [path, entry] : *sealed) {
    if (!seen.contains(path)) findings.push_back("file missing: " + path);
  }
  // A folder is accounted for when a sealed file, or the seal itself, lies below it.
  for (const auto& folder : folders) {
    // The trailing slash stops a folder from matching a sibling with a longer name:
    // "Contents/Mac/" is no prefix of "Contents/MacOS/x".
    const std::string prefix = folder + "/";
    const auto first = sealed->lower_bound(prefix);  // paths below the folder sort together from here
    // If any sealed path starts with the prefix, the first one not less than it does, so a single
    // lookup is enough. The first test covers the folders that hold the seal, which has no entry
    // of its own.
    const bool holdsSealed = std::string_view(kSealPath).starts_with(prefix) ||
                             (first != sealed->end() && first->first.starts_with(prefix));
    if (!holdsSealed) findings.push_back("folder added: " + folder);
  }
  if (!findings.empty()) {
    // Directory order is unspecified; sorting gives the same message for the same set of problems.
    std::sort(findings.begin(), findings.end());
    return fail(findings);
  }
  return Ok();
}

}  // namespace velto::seal
