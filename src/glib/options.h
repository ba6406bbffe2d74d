// Command lines of the project's tools on GOptionContext, so that every tool answers alike:
// `--help` prints the options and exits 0 (GLib's own behaviour), and a usage error (an unknown
// option, a missing or malformed value, an argument the tool does not take) prints
// "<program>: <why>" and a hint to `--help` on standard error and exits with status 2.
// For a program's main thread, before it starts any other.
#pragma once

#include <glib.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "glib/ptr.h"

namespace velto::glib {

inline constexpr int kUsageExit = 2;

// Prints a usage error for the running program; returns the exit status to end with.
inline int UsageError(std::string_view why) {
  const char* program = g_get_prgname() != nullptr ? g_get_prgname() : "program";
  std::fprintf(stderr, "%s: %.*s\nTry '%s --help' for the options.\n", program, static_cast<int>(why.size()),
               why.data(), program);
  return kUsageExit;
}

// Parses argc/argv with ctx; what GLib understood is removed, the positional arguments stay in
// argv[1..argc). More than maxPositional of them is a usage error. False after a usage error
// has been printed (end main with kUsageExit).
[[nodiscard]] inline bool ParseCommandLine(GOptionContext* ctx, int& argc, char**& argv, int maxPositional = 0) {
  GError* raw = nullptr;
  const bool parsed = g_option_context_parse(ctx, &argc, &argv, &raw) != FALSE;
  const GErrorPtr error(raw);
  if (!parsed) {
    UsageError(error != nullptr ? error->message : "bad arguments");
    return false;
  }
  if (argc - 1 > maxPositional) {
    UsageError(std::string("unexpected argument ") + argv[maxPositional + 1]);
    return false;
  }
  return true;
}

}  // namespace velto::glib
