// A fake platform on loopback, a Downloader pointed at it, a private HOME and a destination
// folder; everything is removed again when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/endpoint.h"
#include "download/downloader.h"
#include "fake_platform.h"

namespace velto::download::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline nlohmann::json file(const std::string& id, const std::string& name, std::int64_t size,
                           const std::string& path = "") {
  return {{"id", id}, {"name", name}, {"path", path}, {"size", size}};
}

// Collects progress records from the transfer task and lets the test wait for one. The records
// live in a state the callback shares, so a transfer still sending when the test ends touches
// nothing that is gone.
class Recorder {
 public:
  ProgressFunc fn() {
    return [s = s_](const Progress& p) {
      std::function<void(const Progress&)> hook;
      {
        std::lock_guard lock(s->mu);
        s->records.push_back(p);
        hook = s->hook;
        s->cv.notify_all();
      }
      if (hook) hook(p);
    };
  }
  // Called on the transfer's task after each record is stored.
  void hook(std::function<void(const Progress&)> h) {
    std::lock_guard lock(s_->mu);
    s_->hook = std::move(h);
  }
  // Waits for a record with one of the states; returns it (or fails the test).
  Progress waitFor(std::initializer_list<std::string_view> states, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(s_->mu);
    Progress found;
    const bool ok = s_->cv.wait_for(lock, limit, [&] {
      for (std::size_t i = s_->seen; i < s_->records.size(); ++i) {
        for (const auto st : states) {
          if (s_->records[i].State == st) {
            found = s_->records[i];
            s_->seen = i + 1;
            return true;
          }
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no record with the awaited state";
    return found;
  }
  std::vector<Progress> records() {
    std::lock_guard lock(s_->mu);
    return s_->records;
  }
  std::vector<Progress> withState(std::string_view state) {
    std::vector<Progress> out;
    for (auto& p : records()) {
      if (p.State == state) out.push_back(p);
    }
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Progress> records;
    std::size_t seen = 0;
    std::function<void(const Progress&)> hook;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

class PlatformTest : public ::testing::Test {
 protected:
  void start(bool tls = false) {
    auto s = fake::Server::Start({.tls = tls});
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    setenv("VELTO_API_URL", server->BaseURL().c_str(), 1);
    api::Init();
    dl = std::make_unique<Downloader>(http::ClientOptions{.caFile = server->CAFile()});
  }
  void SetUp() override {
    char tmpl[] = "/tmp/velto-download-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    home = tmp / "home";
    dest = tmp / "dest";
    fs::create_directories(home);
    fs::create_directories(dest);
    setenv("HOME", home.c_str(), 1);
    start();
  }
  void TearDown() override {
    if (dl) dl->Shutdown();
    dl.reset();
    server.reset();
    unsetenv("VELTO_API_URL");
    api::Init();
    fs::remove_all(tmp);
  }

  // A share "tok" made of one page with the given files.
  void share(std::vector<nlohmann::json> files, const std::string& root = "",
             std::vector<std::string> empty = {}) {
    nlohmann::json page{{"files", files}, {"root", root}, {"emptyFolders", empty}};
    server->AddShare("tok", {.pages = {page}});
  }
  void blob(const std::string& id, std::int64_t size, const std::string& etag = "\"v1\"") {
    server->AddBlob(id, {.size = size, .seed = seedOf(id), .etag = etag});
  }
  static std::uint64_t seedOf(const std::string& id) { return std::hash<std::string>{}(id); }
  void open() {
    auto m = dl->Manifest({"tok", ""});
    ASSERT_TRUE(m) << m.error().Message();
  }
  // True when the file at path holds exactly the first size bytes of blob id.
  static bool holds(const fs::path& path, const std::string& id, std::int64_t size) {
    auto h = fake::FileSHA256(path);
    return h && *h == fake::ContentSHA256(seedOf(id), size);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  // Every regular file below root, relative.
  static std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_directory() || e.is_symlink()) out.push_back(e.path().lexically_relative(root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path tmp, home, dest;
  std::unique_ptr<fake::Server> server;
  std::unique_ptr<Downloader> dl;
};

}  // namespace velto::download::testing
