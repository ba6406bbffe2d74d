// Bundle seals: the manifest of every file in a folder tree (its path, permission bits and SHA-256)
// signed with Ed25519, kept in the tree as "Contents/_CodeSignature/CodeResources". The build seals
// the plug-in bundle with a key pair it makes itself (tools/bundle-seal); the application checks
// an installed bundle against the public half compiled into it. Every function works only on its
// arguments and is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::seal {

// Where the seal lies, relative to the sealed folder. The seal does not list itself.
inline constexpr std::string_view kSealPath = "Contents/_CodeSignature/CodeResources";

// A bundle whose tree does not match its seal, or whose seal is missing or forged.
inline constexpr ErrorKind kBroken{"bundle seal broken"};

using PublicKey = std::array<uint8_t, 32>;

// One sealed file: its path relative to the sealed folder ("/"-separated, no "." or ".."
// segments), its permission bits and the SHA-256 of its content.
struct Entry {
  std::string Path;
  uint32_t Mode = 0;
  std::array<uint8_t, 32> Digest{};
};

// The SHA-256 of bytes.
std::array<uint8_t, 32> Sha256(std::span<const uint8_t> bytes);

// An Ed25519 private key. Move-only; the key material is freed with it.
class PrivateKey {
 public:
  static Result<PrivateKey> Generate();
  // PKCS#8 PEM, as Save writes it.
  static Result<PrivateKey> Load(const std::string& path);
  // Written with mode 0600 through a temporary file that replaces path.
  Result<void> Save(const std::string& path) const;
  PublicKey Public() const;

  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

 private:
  struct Impl;
  explicit PrivateKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Result<std::string> Sign(const PrivateKey&, std::vector<Entry>);
};

// The seal's text for entries (sorted by path here): a header line, one line per file and the
// signature line over everything before it. Fails on a path the checker would refuse.
Result<std::string> Sign(const PrivateKey& key, std::vector<Entry> entries);

// The files a seal's text names, once its signature verifies with key; otherwise an error of kind
// kBroken ("seal malformed", "seal signature does not verify").
Result<std::vector<Entry>> Entries(std::string_view sealText, const PublicKey& key);

// Checks the tree below bundleDir against its seal and key. On failure the error (kind kBroken)
// carries the checker's findings, "<bundleDir>: " followed by each problem ("file modified: P",
// "file added: P", "file missing: P", "permissions changed: P", "not a regular file: P",
// "folder added: P", "seal signature does not verify", "seal missing: ..."), separated by "; ".
// Symbolic links are never followed. Reads every file once.
Result<void> Check(const std::string& bundleDir, const PublicKey& key);

}  // namespace velto::seal
