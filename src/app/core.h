// Process start-up and shut-down of the core, without the window: the media runtime, the log, the
// stored colour correction, the frame listener, the sources, the App with its operations, and the
// reverse path when the process ends. main() owns the one Core; the shell, `call` and `rpc` run
// on top of it.
#pragma once

#include <memory>
#include <thread>

#include "app/app.h"

namespace velto::app {

enum class RunMode {
  Shell,  // the window (or, in this build, the core alone until interrupted)
  Call,   // one operation, then exit: background services that only serve a running session are skipped
  Rpc,    // JSON-RPC over standard input and output until it closes
};

class Core {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Only through Start.
  Core(Key key, RunMode mode);

  // Runs the start-up in order; never fails: every failing step is logged (the log itself on
  // standard error) and start-up goes on. Call once per process: the sources live in the
  // process-wide registry.
  static std::unique_ptr<Core> Start(RunMode mode);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  App& app() { return *app_; }
  RunMode mode() const { return mode_; }

  // The shell has returned: the window's close hooks (stop the active ingest, stop the frame
  // listener), then the relaunch and closing the log. Idempotent; the destructor calls it.
  void Stop();

 private:
  RunMode mode_;
  std::unique_ptr<App> app_;
  std::jthread mediaInit_;
  bool stopped_ = false;
};

}  // namespace velto::app
