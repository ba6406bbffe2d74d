/*
 * Runs detection, installation, checking and removal of a sealed plug-in bundle on real folders
 * under a temporary root. The fixture points two environment variables into that root, and host()
 * creates an application folder and returns the record that detection gives for it. Tests hand
 * that record to the install and uninstall calls, then compare the resulting file tree and the
 * exact error text. Altered bundles come from passing the embedded archive through editArchive,
 * whose callback uses putEntry, entryText and deleteEntry, and installing the result with an
 * explicit key. The host has to exist before an install, because a record that detection does not
 * find again is refused.
 */
#include "ingest/sources/common/install.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ingest/sources/common/zip.h"
#include "seal/seal.h"

namespace velto::ingest::sources::common {
namespace {

namespace fs = std::filesystem;

// Used both as the prefix that selects application folders and as the product name inside the
// expected error text, so a change here moves both.
constexpr const char* kPremiere = "Adobe Premiere Pro";
// These are archive entry names and start with the bundle folder. The seal's findings name the
// same files relative to the bundle, for example Contents/Linux/velto-transmit.
constexpr const char* kProgram = "veltoTransmit.bundle/Contents/Linux/velto-transmit";
constexpr const char* kLicence = "veltoTransmit.bundle/Contents/Resources/LICENSE.txt";
constexpr const char* kSeal = "veltoTransmit.bundle/Contents/_CodeSignature/CodeResources";

// A file that cannot be opened gives an empty string, so comparing with non-empty text also proves
// that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& p, std::string_view text) {
  // The stream below does not create folders, so the parents come first. The stream is a temporary
  // and closes at the end of its statement, so the bytes can be read back as soon as this returns.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string applicationXml(std::string_view version) {
  // The version goes into the attribute as it stands, which lets callers produce odd values such
  // as "8.0 beta" or an empty one.
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<Application Name="Host">
  <Plugins APIVersion="{}" Folder="MediaCore"/>
</Application>
)",
                     version);
}

// Rewrites an archive with libzip: edit gets the open archive and may add, replace or delete.
std::vector<uint8_t> editArchive(std::span<const uint8_t> original, const fs::path& scratch,
                                 const std::function<void(zip_t*)>& edit) {
  const fs::path file = scratch / "edit.zip";
  // With an empty original no file is written, and ZIP_CREATE below then starts a new archive
  // instead of opening an existing one.
  if (!original.empty())
    writeFile(file, std::string_view(reinterpret_cast<const char*>(original.data()), original.size()));
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE, &err);
  EXPECT_NE(za, nullptr);
  edit(za);
  // Closing is what writes the edits to disk and reads the buffers given to putEntry, so the file
  // can only be read back after this line.
  EXPECT_EQ(zip_close(za), 0) << zip_strerror(za);
  const std::string bytes = readFile(file);
  // The scratch name is the same for each call. A leftover file would make the next call with an
  // empty original start from old entries.
  fs::remove(file);
  return {bytes.begin(), bytes.end()};
}

// Adds (or, with replace, overwrites) a file entry with Unix mode bits.
void putEntry(zip_t* za, const std::string& name, const std::string& content, uint32_t mode) {
  // libzip copies nothing: the bytes must outlive zip_close, so the source owns (and frees) them.
  void* copy = std::malloc(content.size() + 1);
  // The extra byte in the allocation matters for empty content: malloc(0) may return null. It is
  // not part of the entry, whose length is content.size().
  std::memcpy(copy, content.data(), content.size());
  zip_source_t* src = zip_source_buffer(za, copy, content.size(), 1);
  // The lookup returns a negative index when the name is absent, which selects adding over
  // replacing. Replacing keeps the entry's index.
  zip_int64_t index = zip_name_locate(za, name.c_str(), 0);
  if (index >= 0) {
    ASSERT_EQ(zip_file_replace(za, static_cast<zip_uint64_t>(index), src, 0), 0) << zip_strerror(za);
  } else {
    index = zip_file_add(za, name.c_str(), src, 0);
    ASSERT_GE(index, 0) << zip_strerror(za);
  }
  // The Unix mode sits in the upper 16 bits of the external attributes: 0100644 is 0x81A4 and is
  // stored as 0x81A40000. An ASSERT that fails here leaves only this helper, not the calling test.
  ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16), 0);
}

std::string entryText(zip_t* za, const char* name) {
  // The size taken here is the uncompressed one, so a single read can fill the whole string, and
  // the comparison below catches a short read.
  zip_stat_t st;
  EXPECT_EQ(zip_stat(za, name, 0, &st), 0);
  std::string text(st.size, '\0');
  zip_file_t* f = zip_fopen(za, name, 0);
  EXPECT_EQ(zip_fread(f, text.data(), text.size()), static_cast<zip_int64_t>(text.size()));
  zip_fclose(f);
  return text;
}

void deleteEntry(zip_t* za, const char* name) {
  // An absent name gives -1, which turns into a huge index that zip_delete rejects. A mistyped
  // name therefore fails the test instead of leaving the archive unchanged.
  ASSERT_EQ(zip_delete(za, static_cast<zip_uint64_t>(zip_name_locate(za, name, 0))), 0);
}

// A private applications folder and data folder, named by VELTO_APPLICATIONS_DIR and
// XDG_DATA_HOME for the test's lifetime.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string and
    // holds the real folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "velto-install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    apps_ = root_ / "apps";
    data_ = root_ / "data";
    // Only the applications folder is created. The data folder stays absent until an install makes
    // it, which lets a test prove that nothing was written by checking that it does not exist.
    fs::create_directories(apps_);
    ::setenv("VELTO_APPLICATIONS_DIR", apps_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELTO_APPLICATIONS_DIR");
    ::unsetenv("XDG_DATA_HOME");
    // Symbolic links below the root are removed as links, so the folders they point at are not
    // emptied through them.
    fs::remove_all(root_);
  }

  // Creates the application folder and returns its entry from a real detection run, so the paths
  // and version are the ones the install calls will look up again. The name must begin with
  // kPremiere; otherwise detection does not list it, the test is marked failed and an empty record
  // comes back.
  Installation host(const std::string& name, std::string_view version = "8.0") {
    writeFile(apps_ / name / "Contents/Application.xml", applicationXml(version));
    auto found = DetectInstallations(kPremiere);
    EXPECT_TRUE(found.ok());
    for (const auto& inst : *found)
      if (inst.DisplayName == name) return inst;
    ADD_FAILURE() << "not detected: " << name;
    return {};
  }

  // Builds the expected folder independently of the code under test: version "8.0" gives
  // Adobe/Common/Plug-ins/8.0/MediaCore below the data folder.
  fs::path pluginDir(std::string_view version) const {
    return data_ / "Adobe/Common/Plug-ins" / version / "MediaCore";
  }

  // Both other folders lie below root_, as do the scratch archives, so removing root_ clears
  // everything the fixture made.
  fs::path root_, apps_, data_;
};

TEST_F(InstallTest, DetectsHostsByPrefixWithTheirPluginFolders) {
  writeFile(apps_ / "Adobe Premiere Pro 2025/Contents/Application.xml", applicationXml("8.0"));
  // A version with anything besides dotted numbers is not taken: this one ends up as 7.0, while
  // 12.1.3 below is kept whole.
  writeFile(apps_ / "Adobe Premiere Pro Beta/Contents/Application.xml", applicationXml("8.0 beta"));
  writeFile(apps_ / "Adobe Premiere Pro Deep/Contents/Application.xml", applicationXml("12.1.3"));
  // Without an Application.xml the host is still listed, with the fallback version 7.0.
  fs::create_directories(apps_ / "Adobe Premiere Pro Old/Contents");
  writeFile(apps_ / "Adobe Premiere Pro Broken/Contents/Application.xml", "<Application><Plugins APIVersion=");
  // The XML is well formed but its root element is not Application, so its 9.0 must not be used.
  // The next case has the right root, but Plugins is not its direct child, and it falls back the
  // same way.
  writeFile(apps_ / "Adobe Premiere Pro Foreign/Contents/Application.xml",
            R"(<Other><Plugins APIVersion="9.0"/></Other>)");
  writeFile(apps_ / "Adobe Premiere Pro Nested/Contents/Application.xml",
            R"(<Application><Group><Plugins APIVersion="9.0"/></Group></Application>)");
  writeFile(apps_ / "Adobe Premiere Pro Empty/Contents/Application.xml", applicationXml(""));
  writeFile(apps_ / "Adobe Premiere Pro.sh", "#!/bin/sh\n");  // a plain file counts too
  fs::create_directories(apps_ / "adobe premiere pro 2024");   // the prefix is case-sensitive
  fs::create_directories(apps_ / "Adobe After Effects 2025");
  fs::create_directories(apps_ / "Premiere");

  auto found = DetectInstallations(kPremiere);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  // The order is part of the expectation and follows byte values: "2025" comes before "Beta", and
  // "Pro.sh" comes last because a dot sorts after a space.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Adobe Premiere Pro 2025", "8.0"},   {"Adobe Premiere Pro Beta", "7.0"},
      {"Adobe Premiere Pro Broken", "7.0"}, {"Adobe Premiere Pro Deep", "12.1.3"},
      {"Adobe Premiere Pro Empty", "7.0"},  {"Adobe Premiere Pro Foreign", "7.0"},
      {"Adobe Premiere Pro Nested", "7.0"}, {"Adobe Premiere Pro Old", "7.0"},
      {"Adobe Premiere Pro.sh", "7.0"},
  };
  // Stops the test on a size mismatch, since the loop below indexes the result by the positions of
  // the expected list.
  ASSERT_EQ(found->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& [name, version] = want[i];
    EXPECT_EQ((*found)[i], (Installation{name, (apps_ / name).string(), version, pluginDir(version).string()}))
        << name;
  }

  auto effects = DetectInstallations("Adobe After Effects");
  ASSERT_TRUE(effects.ok());
  ASSERT_EQ(effects->size(), 1u);
  EXPECT_EQ(effects->front().PluginDir, pluginDir("7.0").string());
}

TEST_F(InstallTest, PluginFolderFallsBackToHomeAndAppsFolderMustExist) {
  ::unsetenv("XDG_DATA_HOME");
  const char* oldHome = std::getenv("HOME");
  // Copied before HOME is changed, because the pointer from getenv may no longer be valid after
  // setenv.
  const std::string savedHome = oldHome != nullptr ? oldHome : "";
  ::setenv("HOME", root_.c_str(), 1);
  fs::create_directories(apps_ / "Adobe Premiere Pro");
  auto found = DetectInstallations(kPremiere);
  ::setenv("HOME", savedHome.c_str(), 1);
  // HOME is put back before this first ASSERT, which leaves the test on failure and would
  // otherwise let later tests run with HOME naming a deleted folder.
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().PluginDir, (root_ / ".local/share/Adobe/Common/Plug-ins/7.0/MediaCore").string());

  // A missing applications folder is an error that callers can recognise as "not exist", while an
  // existing empty one, tried further down, is a success with an empty list.
  fs::remove_all(apps_);
  auto missing = DetectInstallations(kPremiere);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            fmt::format("read {0}: open {0}: No such file or directory", apps_.string()));
  EXPECT_TRUE(missing.error().IsNotExist());

  fs::create_directories(apps_);
  auto none = DetectInstallations(kPremiere);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(InstallTest, InstallUninstallUninstallAndTheInstalledProgramRuns) {
  const Installation inst = host("Adobe Premiere Pro 2025");
  const fs::path bundle = pluginDir("8.0") / "veltoTransmit.bundle";
  EXPECT_FALSE(IsInstalled(inst, kPremiere));

  // A stale bundle with a file of its own is replaced, not merged into.
  writeFile(bundle / "Contents/stale.txt", "old");
  auto installed = InstallPlugin(inst, kPremiere);
  ASSERT_TRUE(installed.ok()) << installed.error().Message();
  EXPECT_TRUE(IsInstalled(inst, kPremiere));
  EXPECT_FALSE(fs::exists(bundle / "Contents/stale.txt"));
  // Checks the files on disk again with the embedded key, apart from whatever the install verified
  // itself.
  EXPECT_TRUE(seal::Check(bundle.string(), EmbeddedPluginBundle().Key).ok());

  const fs::path program = bundle / "Contents/Linux/velto-transmit";
  // Masking with perms::all leaves the nine permission bits plus nothing else, so 0755 has to
  // match exactly: a lost execute bit or an added write bit both fail.
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(bundle / "Contents/Resources/LICENSE.txt").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_NE(readFile(bundle / "Contents/Resources/LICENSE.txt").find("Copyright"), std::string::npos);

  gchar* out = nullptr;
  gint status = -1;
  // The arguments go straight to the program without a shell, and the list has to end in a null
  // pointer. Running it shows that the extracted file is complete and executable, which its mode
  // alone would not.
  const gchar* argv[] = {program.c_str(), "--help", nullptr};
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                           &out, nullptr, &status, nullptr));
  // Copied into a string so that the GLib buffer can be freed before the checks. The null test
  // covers a program that gave no output buffer.
  const std::string help = out != nullptr ? out : "";
  g_free(out);
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
  EXPECT_TRUE(help.starts_with("Usage:\n  velto-transmit")) << help;

  ASSERT_TRUE(UninstallPlugin(inst, kPremiere).ok());
  EXPECT_FALSE(IsInstalled(inst, kPremiere));
  EXPECT_FALSE(fs::exists(bundle));
  // Uninstall takes away the bundle but leaves the MediaCore folder that held it. Repeating it
  // with no bundle there counts as success, as the next line checks.
  EXPECT_TRUE(fs::is_directory(pluginDir("8.0")));
  EXPECT_TRUE(UninstallPlugin(inst, kPremiere).ok());
}

TEST_F(InstallTest, OnlyDetectedInstallationsAreServedAndTheirOwnFoldersUsed) {
  const Installation inst = host("Adobe Premiere Pro 2025");

  // The window's PluginDir and Version are ignored: the detected folder is used.
  Installation claimed = inst;
  claimed.PluginDir = (root_ / "elsewhere").string();
  claimed.Version = "9.9";
  ASSERT_TRUE(InstallPlugin(claimed, kPremiere).ok());
  EXPECT_TRUE(fs::is_directory(pluginDir("8.0") / "veltoTransmit.bundle"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  ASSERT_TRUE(UninstallPlugin(claimed, kPremiere).ok());
  // Clears what the first half left, so that the existence check on the data folder after the
  // refused install has meaning.
  fs::remove_all(data_);

  Installation foreign = inst;
  // The display name still matches a detected host and only the path differs, so this shows that
  // the path decides whether an installation is served.
  foreign.AppPath = (root_ / "other/Adobe Premiere Pro 2025").string();
  const std::string want = fmt::format("no Adobe Premiere Pro installation at {}", foreign.AppPath);
  auto installed = InstallPlugin(foreign, kPremiere);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().Message(), want);
  EXPECT_FALSE(fs::exists(data_));  // nothing written
  auto removed = UninstallPlugin(foreign, kPremiere);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().Message(), want);
  EXPECT_FALSE(IsInstalled(foreign, kPremiere));

  // The prefix decides: an After Effects installation is not a Premiere Pro one.
  fs::create_directories(apps_ / "Adobe After Effects 2025");
  Installation effects{"Adobe After Effects 2025", (apps_ / "Adobe After Effects 2025").string(), "7.0", ""};
  EXPECT_FALSE(InstallPlugin(effects, kPremiere).ok());
  EXPECT_TRUE(InstallPlugin(effects, "Adobe After Effects").ok());
  EXPECT_TRUE(IsInstalled(effects, "Adobe After Effects"));
}

// Entries the extraction must skip or refuse, in an archive that is otherwise the real bundle.
TEST_F(InstallTest, ExtractionSkipsAppleDoubleFilesAndRefusesEscapes) {
  const Installation inst = host("Adobe Premiere Pro 2025");
  const PluginBundle real = EmbeddedPluginBundle();
  const fs::path dir = pluginDir("8.0");

  // The added entry is not in the sealed list. The install succeeds only because the entry is
  // skipped during extraction; written to disk, it would be reported as an added file.
  const auto withAppleDouble = editArchive(real.Archive, root_, [](zip_t* za) {
    putEntry(za, "veltoTransmit.bundle/Contents/._Info.plist", "resource fork", 0100644);
  });
  auto installed = InstallPlugin(inst, kPremiere, {withAppleDouble, real.Key});
  ASSERT_TRUE(installed.ok()) << installed.error().Message();
  EXPECT_FALSE(fs::exists(dir / "veltoTransmit.bundle/Contents/._Info.plist"));

  struct Case {
    const char* entry;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"veltoTransmit.bundle/../escaped.txt",
       R"(extract veltoTransmit.bundle/../escaped.txt: path segment not allowed: "..")"},
      {"veltoTransmit.bundle/./Contents/x", R"(extract veltoTransmit.bundle/./Contents/x: path segment not allowed: ".")"},
      {"/tmp/velto-absolute.txt", "extract /tmp/velto-absolute.txt: absolute path not allowed: /tmp/velto-absolute.txt"},
  };
  for (const auto& c : cases) {
    const auto hostile = editArchive(real.Archive, root_, [&](zip_t* za) { putEntry(za, c.entry, "x", 0100644); });
    auto result = InstallPlugin(inst, kPremiere, {hostile, real.Key});
    ASSERT_FALSE(result.ok()) << c.entry;
    // The message is the extraction's own, not a seal finding, so the entry is refused before the
    // bundle gets as far as the seal check.
    EXPECT_EQ(result.error().Message(), c.want);
    // Resolved from the plug-in folder, veltoTransmit.bundle/../escaped.txt would land right here,
    // beside the bundle.
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/tmp/velto-absolute.txt"));
  }

  // A link planted below the plug-in folder is never followed by a later entry.
  fs::create_directories(root_ / "outside");
  fs::remove_all(dir / "veltoTransmit.bundle");
  const auto viaLink = editArchive(real.Archive, root_, [](zip_t* za) {
    putEntry(za, "Linked/x.txt", "x", 0100644);
  });
  // Needs the plug-in folder to exist already; the successful install at the top of this test
  // created it. The link lies beside the bundle, so replacing an old bundle does not remove it.
  fs::create_directory_symlink(root_ / "outside", dir / "Linked");
  auto linked = InstallPlugin(inst, kPremiere, {viaLink, real.Key});
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message(), fmt::format("extract Linked/x.txt: path crosses a symlink: {}/Linked", dir.string()));
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

TEST_F(InstallTest, ExtractWritesFoldersFilesAndLinksAsPlainFilesWithTheirModes) {
  const auto archive = editArchive({}, root_, [](zip_t* za) {
    ASSERT_GE(zip_dir_add(za, "top/private/", 0), 0);
    // Index 0 is the folder just added. The entries keep the order in which they are added here,
    // which is also why the link is entry 2 further down.
    ASSERT_EQ(zip_file_set_external_attributes(za, 0, 0, ZIP_OPSYS_UNIX, (S_IFDIR | 0700u) << 16), 0);
    putEntry(za, "top/private/key.txt", "secret", S_IFREG | 0600);
    // In a zip archive a symbolic link is an entry with the link type in its mode and the target
    // as its content. Extraction has to write that content to a regular file instead of creating a
    // link.
    putEntry(za, "top/link", "../elsewhere", S_IFLNK | 0777);
    putEntry(za, "top/deep/below/file.txt", "made with its parents", S_IFREG | 0644);
  });
  auto opened = ZipArchive::Open(archive);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  const fs::path dest = root_ / "dest";
  for (uint64_t i = 0; i < opened->size(); ++i) {
    auto entry = opened->Entry(i);
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE(ExtractZipFile(*entry, dest.string()).ok()) << entry->Name;
  }
  EXPECT_EQ(fs::status(dest / "top/private").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(dest / "top/private/key.txt").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(readFile(dest / "top/private/key.txt"), "secret");
  // symlink_status looks at the path itself. A plain status call would follow a link and hide the
  // difference being tested.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / "top/link")));
  EXPECT_EQ(readFile(dest / "top/link"), "../elsewhere");
  EXPECT_EQ(readFile(dest / "top/deep/below/file.txt"), "made with its parents");

  // An existing link at the file's own place is refused rather than written through.
  fs::remove(dest / "top/link");
  fs::create_symlink(root_ / "target.txt", dest / "top/link");
  auto entry = opened->Entry(2);
  ASSERT_TRUE(entry.ok());
  auto refused = ExtractZipFile(*entry, dest.string());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), fmt::format("path crosses a symlink: {}", (dest / "top/link").string()));
  // The link's target never existed, so a write that followed the link would have created it.
  EXPECT_FALSE(fs::exists(root_ / "target.txt"));

  const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'z', 'i', 'p'};
  EXPECT_FALSE(ZipArchive::Open(junk).ok());
}

// Every regular file below root, relative, with its content.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
  // Folders are left out, so an empty folder does not show in the result. The iterator does not
  // descend into linked folders, and the map's ordering makes two trees directly comparable.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[e.path().lexically_relative(root).string()] = readFile(e.path());
  }
  return out;
}

// A link planted anywhere on the way to the bundle is refused by install and uninstall alike,
// never followed: the folder it points at keeps what it held. A folder of another user on the
// way is refused too (an install run by root must not act where another user can swap things).
TEST_F(InstallTest, LinksOrForeignFoldersOnThePluginPathAreRefused) {
  const Installation inst = host("Adobe Premiere Pro 2025");
  const fs::path documents = root_ / "Documents";
  const std::map<std::string, std::string> mine = {{"veltoTransmit.bundle/thesis.txt", "years of work"},
                                                   {"report.txt", "due monday"}};
  for (const auto& [path, text] : mine) writeFile(documents / path, text);
  const fs::path plugins = data_ / "Adobe/Common/Plug-ins";
  const fs::path bundle = pluginDir("8.0") / "veltoTransmit.bundle";

  struct Case {
    fs::path link;    // made a link to documents (the bundle: to documents' bundle)
    std::string install, uninstall;  // the errors, after "mkdir plugin dir: " and "remove <bundle>: "
  };
  // Matches the common part of the message; the path in it is the link itself, not the deeper path
  // that was being reached.
  const auto crosses = [](const fs::path& p) { return "path crosses a symlink: " + p.string(); };
  const std::vector<Case> cases = {
      {data_ / "Adobe", "mkdir plugin dir: " + crosses(data_ / "Adobe"), crosses(data_ / "Adobe")},
      {plugins / "8.0", "mkdir plugin dir: " + crosses(plugins / "8.0"), crosses(plugins / "8.0")},
      {pluginDir("8.0"), "mkdir plugin dir: " + crosses(pluginDir("8.0")), crosses(pluginDir("8.0"))},
      {bundle, "remove existing: " + crosses(bundle), crosses(bundle)},
  };
  // Each round plants one link at another depth. Links above the bundle stop the install while it
  // makes the plug-in folder; a link in the bundle's own place gets past that and fails at the
  // removal of the existing bundle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.string());
    // Drops the link from the previous round together with the data folder. The documents lie
    // outside it and are not reached through the link.
    fs::remove_all(data_);
    fs::create_directories(c.link.parent_path());
    // The bundle case points at the folder of the same name inside the documents, so following the
    // link would hit thesis.txt directly.
    fs::create_directory_symlink(c.link == bundle ? documents / "veltoTransmit.bundle" : documents, c.link);

    auto installed = InstallPlugin(inst, kPremiere);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().Message(), c.install);
    auto removed = UninstallPlugin(inst, kPremiere);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().Message(), fmt::format("remove {}: {}", bundle.string(), c.uninstall));
    EXPECT_FALSE(IsInstalled(inst, kPremiere));
    EXPECT_EQ(filesBelow(documents), mine);
    EXPECT_TRUE(fs::is_symlink(c.link));
  }

  // Giving a folder to another user needs root, so this part runs only then.
  if (::geteuid() == 0) {
    fs::remove_all(data_);
    fs::create_directories(plugins);
    ASSERT_EQ(::chown((data_ / "Adobe").c_str(), 65534, 65534), 0);
    auto installed = InstallPlugin(inst, kPremiere);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().Message(),
              fmt::format("mkdir plugin dir: {} belongs to another user", (data_ / "Adobe").string()));
    // The refusal at Adobe has to come before any deeper folder is created.
    EXPECT_FALSE(fs::exists(plugins / "8.0"));
  }

  // A data folder named with a trailing slash is the same folder.
  fs::remove_all(data_);
  ::setenv("XDG_DATA_HOME", (data_.string() + "/").c_str(), 1);
  auto installed = InstallPlugin(inst, kPremiere);
  ASSERT_TRUE(installed.ok()) << installed.error().Message();
  EXPECT_TRUE(IsInstalled(inst, kPremiere));
  EXPECT_TRUE(UninstallPlugin(inst, kPremiere).ok());
  EXPECT_FALSE(fs::exists(bundle));
}

// Uninstall removes what the seal says was installed and nothing else: a file the user put in
// the bundle stays (and says so), and a folder without our seal is not touched at all.
TEST_F(InstallTest, UninstallRemovesOnlyWhatTheSealNames) {
  const Installation inst = host("Adobe Premiere Pro 2025");
  const fs::path bundle = pluginDir("8.0") / "veltoTransmit.bundle";
  ASSERT_TRUE(InstallPlugin(inst, kPremiere).ok());
  writeFile(bundle / "Contents/Resources/notes.txt", "mine");

  auto removed = UninstallPlugin(inst, kPremiere);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().Message(),
            fmt::format("remove {}: it also holds files this program did not install; they were left in place",
                        bundle.string()));
  // Only the folders leading to the user's file remain; the sealed files around it are gone.
  EXPECT_EQ(filesBelow(bundle), (std::map<std::string, std::string>{{"Contents/Resources/notes.txt", "mine"}}));
  EXPECT_FALSE(fs::exists(bundle / "Contents/Linux"));
  // The seal is removed too, even though the bundle folder stays. The next uninstall therefore
  // finds nothing to prove ownership and fails with a different message, leaving notes.txt alone.
  EXPECT_FALSE(fs::exists(bundle / "Contents/_CodeSignature"));

  // No seal (or one that does not verify): the folder is not ours, and stays whole.
  auto unsealed = UninstallPlugin(inst, kPremiere);
  ASSERT_FALSE(unsealed.ok());
  EXPECT_EQ(unsealed.error().Message(),
            fmt::format("remove {0}: it holds no plug-in this program installed, so it was left in place: open "
                        "{0}/Contents/_CodeSignature: No such file or directory",
                        bundle.string()));
  // A fresh install replaces the leftover folder, so the bundle is whole and sealed again for the
  // wrong-key attempt.
  ASSERT_TRUE(InstallPlugin(inst, kPremiere).ok());
  auto other = seal::PrivateKey::Generate();
  ASSERT_TRUE(other.ok());
  auto forged = UninstallPlugin(inst, kPremiere, other->Public());
  ASSERT_FALSE(forged.ok());
  EXPECT_TRUE(forged.error().Is(seal::kBroken));
  // Passing the check with the right key shows that the refused uninstall had not removed or
  // changed a single sealed file.
  EXPECT_TRUE(seal::Check(bundle.string(), EmbeddedPluginBundle().Key).ok());

  ASSERT_TRUE(UninstallPlugin(inst, kPremiere).ok());
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_TRUE(UninstallPlugin(inst, kPremiere).ok());
}

// Every way a bundle can differ from what the build sealed fails the install with the checker's
// findings and leaves no bundle behind.
TEST_F(InstallTest, TamperedBundlesFailTheSealCheckAndAreRemoved) {
  const Installation inst = host("Adobe Premiere Pro 2025");
  const PluginBundle real = EmbeddedPluginBundle();
  const fs::path target = pluginDir("8.0") / "veltoTransmit.bundle";
  auto other = seal::PrivateKey::Generate();
  ASSERT_TRUE(other.ok());

  auto flipByte = [](std::string text) {
    // Flipping the lowest bit of the middle byte keeps the length the same, so the change shows
    // only in the content. The text must not be empty.
    text[text.size() / 2] ^= 0x01;
    return text;
  };
  struct Case {
    const char* name;
    std::function<void(zip_t*)> edit;
    // The part of the error between the bundle path and the closing "bundle seal broken".
    std::string finding;
    bool foreignKey = false;
  };
  const std::vector<Case> cases = {
      {"a changed byte in the program",
       [&](zip_t* za) { putEntry(za, kProgram, flipByte(entryText(za, kProgram)), 0100755); },
       "file modified: Contents/Linux/velto-transmit"},
      {"a changed byte in the licence",
       [&](zip_t* za) { putEntry(za, kLicence, flipByte(entryText(za, kLicence)), 0100644); },
       "file modified: Contents/Resources/LICENSE.txt"},
      {"the program no longer executable", [&](zip_t* za) { putEntry(za, kProgram, entryText(za, kProgram), 0100644); },
       "permissions changed: Contents/Linux/velto-transmit"},
      {"a missing file", [](zip_t* za) { deleteEntry(za, kLicence); }, "file missing: Contents/Resources/LICENSE.txt"},
      {"an extra file", [](zip_t* za) { putEntry(za, "veltoTransmit.bundle/Contents/Linux/helper", "#!/bin/sh\n", 0100755); },
       "file added: Contents/Linux/helper"},
      {"an extra folder", [](zip_t* za) { ASSERT_GE(zip_dir_add(za, "veltoTransmit.bundle/Contents/PlugIns/", 0), 0); },
       "folder added: Contents/PlugIns"},
      {"a forged signature",
       [&](zip_t* za) {
         std::string s = entryText(za, kSeal);
         // A '0' becomes '1' and any other character becomes '0', so the text differs whatever
         // stood there.
         s[s.size() - 2] = s[s.size() - 2] == '0' ? '1' : '0';
         putEntry(za, kSeal, s, 0100644);
       },
       "seal signature does not verify"},
      {"a manifest edited to match a changed file",
       [&](zip_t* za) {
         const std::string changed = flipByte(entryText(za, kLicence));
         putEntry(za, kLicence, changed, 0100644);
         // The licence's line is "<digest> 0644 Contents/Resources/LICENSE.txt": change its digest.
         std::string s = entryText(za, kSeal);
         // The search stops at the space before the path. Going back 5 skips " 0644" and 64 more
         // skips the digest: with a digest starting at offset 100 that space is at 169, and 169 -
         // 5 - 64 is 100.
         const size_t line = s.find(" Contents/Resources/LICENSE.txt\n") - 5 - 64;
         // Changing one digit is enough here: the licence differs as well, yet the expected
         // finding names the signature, so an edited manifest is rejected before its digests
         // count.
         s[line] = s[line] == 'a' ? 'b' : 'a';
         putEntry(za, kSeal, s, 0100644);
       },
       "seal signature does not verify"},
      {"a bundle sealed with another key", [](zip_t*) {}, "seal signature does not verify", true},
      {"no seal", [](zip_t* za) { deleteEntry(za, kSeal); },
       "seal missing: Contents/_CodeSignature/CodeResources: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the embedded archive, so changes do not add up from one case to the
    // next.
    const auto archive = editArchive(real.Archive, root_, c.edit);
    // The foreign-key case leaves the archive as it is and swaps only the key, so the signature is
    // the one thing that can fail.
    const seal::PublicKey key = c.foreignKey ? other->Public() : real.Key;
    auto result = InstallPlugin(inst, kPremiere, {archive, key});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(),
              fmt::format("codesign verify failed: {}: {}: bundle seal broken", target.string(), c.finding));
    EXPECT_TRUE(result.error().Is(seal::kBroken));
    // The files were already extracted when the check failed, so their absence shows that the
    // install cleaned up after itself.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(IsInstalled(inst, kPremiere));
  }

  // The untouched archive still installs.
  EXPECT_TRUE(InstallPlugin(inst, kPremiere, real).ok());
}

}  // namespace
}  // namespace velto::ingest::sources::common
