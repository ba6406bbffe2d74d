// Command-line handling shared by the benchmark programs. `--velto_smoke` asks for the short form
// that the test command runs (tiny sizes, a few rounds, only proving the machinery works); it is
// ours, so it is taken out before Google Benchmark sees the arguments and rejects it.
#pragma once

#include <string_view>
#include <vector>

namespace velto::bench {

struct Args {
  std::vector<char*> argv;  // the arguments for benchmark::Initialize, without --velto_smoke
  int argc = 0;
  bool smoke = false;
};

inline Args TakeArgs(int argc, char** argv) {
  Args out;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--velto_smoke") {
      out.smoke = true;
    } else {
      out.argv.push_back(argv[i]);
    }
  }
  out.argc = static_cast<int>(out.argv.size());
  out.argv.push_back(nullptr);  // argv[argc] is null, as in main
  return out;
}

}  // namespace velto::bench
