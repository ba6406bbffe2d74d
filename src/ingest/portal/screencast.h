// The desktop's ScreenCast portal (org.freedesktop.portal.ScreenCast on the session bus): whether
// this desktop offers one, and one screen cast from the system's picker to a PipeWire node and the
// descriptor of the PipeWire remote that carries it, read with pipewiresrc.
//
// Threads: Probe and Start block their caller (Start waits for the user in the picker until its
// stop token says otherwise) and may be called from any thread. Each Cast runs its D-Bus exchange
// on a thread of its own ("portal"), where OnClosed is called; its accessors may be called from
// any thread. Nothing here belongs on a frame path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/fd.h"

namespace velto::ingest::portal {

// Kinds of the errors Probe and Start return, so that callers react without reading texts.
inline constexpr ErrorKind kNoPortal{"no screen cast portal"};
inline constexpr ErrorKind kCancelled{"screen cast cancelled"};
inline constexpr ErrorKind kRefused{"screen cast refused"};

// The portal's bit masks (AvailableSourceTypes, AvailableCursorModes).
inline constexpr uint32_t kMonitor = 1;
inline constexpr uint32_t kWindow = 2;
inline constexpr uint32_t kCursorHidden = 1;
inline constexpr uint32_t kCursorEmbedded = 2;

// What the desktop's portal offers.
struct Capabilities {
  uint32_t Version = 0;
  uint32_t SourceTypes = 0;
  uint32_t CursorModes = 0;
};

// Asks the session bus for the portal's ScreenCast interface (starting the portal if the bus
// activates it). Errors are of kind kNoPortal: "no session bus", or "screen cast portal: %w" with
// the bus's answer as the cause.
[[nodiscard]] Result<Capabilities> Probe(std::chrono::milliseconds timeout = std::chrono::seconds(5));

struct Options {
  uint32_t Types = kMonitor | kWindow;  // what the picker offers, narrowed to what the portal has
  bool Pointer = true;                  // the pointer drawn into the picture
  std::string RestoreToken;             // from the last cast; empty asks the user in the picker
};

// The stream the user picked.
struct Stream {
  uint32_t NodeId = 0;
  uint32_t SourceType = 0;       // kMonitor or kWindow; 0 when the portal does not say
  int64_t Width = 0, Height = 0;  // as the compositor lays it out; 0 when not given
};

// The texts the user sees when a cast does not start or ends.
inline constexpr const char* kCancelledText =
    "Screen sharing was cancelled. Press Start and pick a window or a screen to share.";
inline constexpr const char* kRefusedText =
    "The desktop did not share a window or a screen. Press Start to try again.";
inline constexpr const char* kClosedText =
    "The desktop ended the screen sharing. Press Start to pick a window or a screen again.";

// One running screen cast. Destroying it closes the portal's session (the desktop stops the
// stream) and the PipeWire descriptor, so stop every pipeline reading it first: pipewiresrc works
// on a duplicate of the descriptor but keeps its connection under this descriptor's number, and a
// later cast given the same number would otherwise be handed the old connection.
class Cast {
 public:
  // Called once, on the portal thread, when the desktop closes the session (the user stopped the
  // sharing, the window went away, the permission was revoked). Must not destroy the Cast.
  using ClosedFn = std::function<void(const std::string& text)>;

  ~Cast();
  Cast(const Cast&) = delete;
  Cast& operator=(const Cast&) = delete;

  const portal::Stream& Stream() const { return stream_; }
  // The PipeWire remote's descriptor, owned by the Cast and open for as long as it lives.
  int PipeWireFd() const { return fd_.get(); }
  // The token that restores this choice without the picker next time; empty when the portal
  // gave none (it does not persist, or the user did not allow it). Each token works once.
  const std::string& RestoreToken() const { return token_; }
  // What the portal thread and the owner share (defined with the exchange).
  struct Shared;

  // The head of a launch description reading this cast at fps frames a second, its first element
  // named `name`: "pipewiresrc name=%s fd=%d path=%u ... ! videorate ! video/x-raw,framerate=%d/1".
  std::string SourceLaunch(const std::string& name, int64_t fps) const;
  // The desktop has closed the session.
  bool Closed() const;

 private:
  Cast() = default;
  friend Result<std::unique_ptr<Cast>> Start(const Options& options, ClosedFn onClosed, std::stop_token cancel);

  portal::Stream stream_;
  Fd fd_;
  std::string token_;
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;  // the D-Bus exchange; ends (closing the session) when asked to stop
};

// Runs CreateSession, SelectSources (persisting until revoked), Start (the picker, unless the token
// restores an earlier choice) and OpenPipeWireRemote. Errors: those of Probe; kCancelled with
// kCancelledText when the user cancelled the picker or `cancel` was requested meanwhile;
// kRefused with kRefusedText when the portal failed otherwise (its detail in the cause);
// "screen cast portal: %w" when the bus failed.
[[nodiscard]] Result<std::unique_ptr<Cast>> Start(const Options& options, Cast::ClosedFn onClosed,
                                                  std::stop_token cancel = {});

}  // namespace velto::ingest::portal
