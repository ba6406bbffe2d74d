// The earlier name of the tests' child process, for tests still written against it: a program
// whose standard output is kept (Output() once Wait returned) and that is asked to stop with
// SIGTERM before being killed. New tests use velto::testing::Child (support/child.h) directly.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/child.h"

namespace velto::testing {

class ChildProcess : public Child {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) : Child(argv, {}, kServerProcess) {}
  const std::string& Output() const { return Out(); }
};

}  // namespace velto::testing
