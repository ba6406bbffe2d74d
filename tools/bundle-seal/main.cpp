// velto-bundle-seal: the build's side of the plug-in bundle's seal.
//   velto-bundle-seal keygen PRIVATE.pem PUBLIC.h
//     loads the build's signing key, making it (mode 0600) on first use, and writes the public
//     half as a C++ header for the application.
//   velto-bundle-seal pack PRIVATE.pem OUT.zip ROOT PATH=SOURCE:MODE...
//     writes the zip of the folder ROOT holding each SOURCE file at ROOT/PATH with the octal
//     permission bits MODE, every folder on the way as its own entry, and the seal of them all.
// Entries carry Unix permissions and a fixed time stamp, so the same inputs give the same archive.
#include <sys/stat.h>
#include <zip.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "glib/options.h"
#include "seal/seal.h"

namespace {

using velto::seal::Entry;
using velto::seal::PrivateKey;

// 2026-01-01 00:00:00 UTC: a fixed time keeps the archive the same from build to build.
constexpr time_t kEntryTime = 1767225600;

int fail(std::string_view message) {
  fmt::print(stderr, "velto-bundle-seal: {}\n", message);
  return 1;
}

velto::Result<PrivateKey> loadOrMakeKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return PrivateKey::Load(path);
  auto key = PrivateKey::Generate();
  if (!key) return key;
  if (auto saved = key->Save(path); !saved) return std::move(saved).error();
  return key;
}

int keygen(const std::string& privatePath, const std::string& headerPath) {
  auto key = loadOrMakeKey(privatePath);
  if (!key) return fail(key.error().Message());
  std::string bytes;
  for (uint8_t b : key->Public()) bytes += fmt::format("0x{:02x}, ", b);
  const std::string header = fmt::format(
      "// Made by velto-bundle-seal from this build's signing key; never committed.\n"
      "#pragma once\n#include <array>\n#include <cstdint>\n"
      "namespace velto::seal::build {{\n"
      "inline constexpr std::array<uint8_t, 32> kBundlePublicKey{{{}}};\n"
      "}}\n",
      bytes);
  std::ofstream out(headerPath, std::ios::trunc);
  out << header;
  return out.good() ? 0 : fail("cannot write " + headerPath);
}

struct Input {
  std::string path;  // below the root
  std::string source;
  uint32_t mode = 0;
  std::string content;
};

int pack(const std::string& privatePath, const std::string& outPath, const std::string& root,
         const std::vector<std::string>& specs) {
  auto key = PrivateKey::Load(privatePath);
  if (!key) return fail(key.error().Message());

  std::vector<Input> inputs;
  std::vector<Entry> entries;
  for (const auto& spec : specs) {
    const size_t eq = spec.find('='), colon = spec.rfind(':');
    if (eq == std::string::npos || colon == std::string::npos || colon < eq) return fail("bad file spec " + spec);
    Input in{spec.substr(0, eq), spec.substr(eq + 1, colon - eq - 1), 0, {}};
    const std::string_view mode = std::string_view(spec).substr(colon + 1);
    if (std::from_chars(mode.data(), mode.data() + mode.size(), in.mode, 8).ec != std::errc())
      return fail("bad mode in " + spec);
    std::ifstream f(in.source, std::ios::binary);
    if (!f) return fail("cannot read " + in.source);
    in.content.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    const auto* data = reinterpret_cast<const uint8_t*>(in.content.data());
    entries.push_back({in.path, in.mode, velto::seal::Sha256({data, in.content.size()})});
    inputs.push_back(std::move(in));
  }
  auto seal = velto::seal::Sign(*key, entries);
  if (!seal) return fail(seal.error().Message());
  inputs.push_back({std::string(velto::seal::kSealPath), "", 0644, std::move(*seal)});

  // Every folder on the way to a file gets its own entry; sorting puts each before what it holds.
  std::set<std::string> names{root + "/"};
  for (const auto& in : inputs) {
    for (size_t slash = in.path.find('/'); slash != std::string::npos; slash = in.path.find('/', slash + 1))
      names.insert(root + "/" + in.path.substr(0, slash + 1));
    names.insert(root + "/" + in.path);
  }

  const std::string tmp = outPath + ".tmp";
  int err = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return fail("cannot create " + tmp);
  for (const auto& name : names) {
    zip_int64_t index = -1;
    uint32_t mode = 0;
    if (name.ends_with('/')) {
      index = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
      mode = S_IFDIR | 0755;
    } else {
      const std::string rel = name.substr(root.size() + 1);
      const Input* in = nullptr;
      for (const auto& candidate : inputs)
        if (candidate.path == rel) in = &candidate;
      zip_source_t* src = zip_source_buffer(za, in->content.data(), in->content.size(), 0);
      if (src != nullptr) index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(src);
      mode = S_IFREG | in->mode;
    }
    if (index < 0 ||
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
        zip_file_set_mtime(za, static_cast<zip_uint64_t>(index), kEntryTime, 0) != 0) {
      const std::string why = zip_strerror(za);
      zip_discard(za);
      return fail("cannot add " + name + ": " + why);
    }
  }
  // The buffers above must live until the archive is written here.
  if (zip_close(za) != 0) {
    const std::string why = zip_strerror(za);
    zip_discard(za);
    return fail("cannot write " + tmp + ": " + why);
  }
  if (std::rename(tmp.c_str(), outPath.c_str()) != 0) return fail("cannot rename " + tmp);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const velto::glib::OptionContextPtr ctx(
      g_option_context_new("keygen PRIVATE.pem PUBLIC.h | pack PRIVATE.pem OUT.zip ROOT PATH=SOURCE:MODE..."));
  g_option_context_set_summary(ctx.get(),
                               "keygen loads the build's signing key, making it on first use, and writes its public "
                               "half as a C++ header.\npack writes the sealed zip of the folder ROOT holding each "
                               "SOURCE file at ROOT/PATH with the octal permission bits MODE.");
  if (!velto::glib::ParseCommandLine(ctx.get(), argc, argv, G_MAXINT)) return velto::glib::kUsageExit;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "keygen") return keygen(args[1], args[2]);
  if (args.size() >= 4 && args[0] == "pack")
    return pack(args[1], args[2], args[3], std::vector<std::string>(args.begin() + 4, args.end()));
  return velto::glib::UsageError(args.empty() ? "keygen or pack?" : "wrong arguments for " + args[0]);
}
