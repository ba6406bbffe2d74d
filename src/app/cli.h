// The program's entry point: the window (in this build: the core alone until interrupted),
// `call <Operation> [JSON argument]...` and `rpc`. Exit status 0 on success, 1 when an operation
// or the input fails, 2 for a usage error.
#pragma once

namespace velto::app {

int Main(int argc, char** argv);

}  // namespace velto::app
