// A private desktop for screen-cast tests: its own session bus, a PipeWire daemon with its session
// manager (WirePlumber), the compositor's side of a cast (tools/pipewire-test-cast: a node of one
// colour), and the fake ScreenCast portal (tools/fake-screencast-portal) handing that node out. Everything lives in a temporary folder and is stopped and removed with
// the owner. Programs under test reach it through Env(); one owner, one thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/child.h"

namespace velto::testing {

class ScreenCastDesk {
 public:
  struct Options {
    std::string portalBin;              // the fake-screencast-portal program
    std::string castBin;                // the pipewire-test-cast program
    uint32_t argb = 0xff20c040;          // the stream's colour
    std::vector<std::string> portalArgs;  // more arguments for the portal (--cursor-modes 1, ...)
  };

  // The running desktop, or null after recording a test failure saying what did not start.
  static std::unique_ptr<ScreenCastDesk> Start(const Options& options) {
    std::unique_ptr<ScreenCastDesk> d(new ScreenCastDesk());
    return d->start(options) ? std::move(d) : nullptr;
  }

  ~ScreenCastDesk() {
    // The portal first (it closes its sessions), the bus last; then the folder. The daemons keep
    // nothing outside the folder, so they are killed rather than given seconds to wind down.
    portal_.reset();
    stream_.reset();
    manager_.reset();
    pipewire_.reset();
    bus_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScreenCastDesk(const ScreenCastDesk&) = delete;
  ScreenCastDesk& operator=(const ScreenCastDesk&) = delete;

  const std::string& BusAddress() const { return busAddress_; }
  std::string RuntimeDir() const { return (dir_ / "run").string(); }
  // The environment of a program on this desktop: its session bus and runtime folder, and no
  // display of the machine's.
  std::vector<std::string> Env() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "XDG_RUNTIME_DIR=" + RuntimeDir(), "DISPLAY=",
            "WAYLAND_DISPLAY="};
  }
  // The PipeWire node of the test stream, which the portal's picker chooses.
  uint32_t Node() const { return node_; }

  // Sends a command line to the portal ("picker cancel", "close").
  void Command(const std::string& line) { ASSERT_TRUE(portal_->Write(line + "\n")) << line; }
  // The next record of the portal that starts with prefix (earlier ones are skipped), or nullopt.
  std::optional<std::string> Record(const std::string& prefix,
                                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = portal_->Line(left);
      if (!line) return std::nullopt;
      if (line->starts_with(prefix)) return line;
    }
  }
  // Skips every record that came before this call.
  void SkipRecords() {
    const std::string mark = fmt::format("mark-{}", ++marks_);
    Command("mark " + mark);
    EXPECT_TRUE(Record(mark)) << "the portal did not answer";
  }
  // Every record that came so far without waiting, for checks that something did not happen.
  std::vector<std::string> RecordsSoFar() {
    std::vector<std::string> lines;
    while (auto line = portal_->Line(std::chrono::milliseconds(300))) lines.push_back(*line);
    return lines;
  }

 private:
  ScreenCastDesk() = default;

  bool start(const Options& o) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-desk-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail("no temporary folder");
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ / "state");
    std::filesystem::create_directory(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);

    const std::string busPath = (dir_ / "run/bus").string();
    bus_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nosyslog",
                                                            "--print-address=1", "--address=unix:path=" + busPath},
                                   std::vector<std::string>{}, SpawnOptions{.err = Output::kDiscard});
    auto address = bus_->Line(std::chrono::seconds(10));
    if (!address) return fail("dbus-daemon did not start");
    busAddress_ = *address;
    const auto env = Env();

    pipewire_ = std::make_unique<Child>(std::vector<std::string>{"pipewire"}, env, quiet());
    if (!waitFor([&] { return std::filesystem::exists(dir_ / "run/pipewire-0"); })) return fail("pipewire did not start");
    auto managerEnv = env;
    managerEnv.push_back("XDG_STATE_HOME=" + (dir_ / "state").string());  // where it remembers defaults
    manager_ = std::make_unique<Child>(std::vector<std::string>{"wireplumber"}, managerEnv, quiet());

    stream_ = std::make_unique<Child>(
        std::vector<std::string>{o.castBin, "--argb", fmt::format("{:#x}", o.argb)}, env,
        SpawnOptions{.err = Output::kInherit});
    const auto announced = stream_->Line(std::chrono::seconds(10));
    if (!announced || std::sscanf(announced->c_str(), "node %u", &node_) != 1) return fail("the test stream did not appear");

    std::vector<std::string> argv = {o.portalBin, "--pipewire-socket", (dir_ / "run/pipewire-0").string(), "--node",
                                     std::to_string(node_)};
    argv.insert(argv.end(), o.portalArgs.begin(), o.portalArgs.end());
    portal_ = std::make_unique<Child>(argv, env, SpawnOptions{.err = Output::kInherit, .stopGrace = std::chrono::seconds(5)});
    if (!Record("ready", std::chrono::seconds(10))) return fail("the portal did not start");
    return true;
  }

  static SpawnOptions quiet() { return SpawnOptions{.out = Output::kDiscard, .err = Output::kDiscard}; }

  template <typename Pred>
  static bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  bool fail(const std::string& why) {
    ADD_FAILURE() << "screen-cast desktop: " << why;
    return false;
  }

  std::filesystem::path dir_;
  std::string busAddress_;
  uint32_t node_ = 0;
  int marks_ = 0;
  std::unique_ptr<Child> bus_, pipewire_, manager_, stream_, portal_;
};

}  // namespace velto::testing
