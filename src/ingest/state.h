// The state of a live session as the window shows it. Plain values, safe from any thread.
#pragma once

#include <string_view>

namespace velto::ingest {

enum class State {
  Streaming,     // sending, or about to
  Reconnecting,  // the reconnect loop waits or rebuilds the pipeline
  Error,         // the reconnect loop gave up; only the owner can start a new session
  Idle,          // stopped
};

// "streaming", "reconnecting", "error" or "idle": the text the status reports.
constexpr std::string_view StateName(State s) {
  switch (s) {
    case State::Streaming:
      return "streaming";
    case State::Reconnecting:
      return "reconnecting";
    case State::Error:
      return "error";
    case State::Idle:
      return "idle";
  }
  return "idle";
}

}  // namespace velto::ingest
