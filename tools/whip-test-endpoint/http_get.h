// A plain GET for tests and benchmarks that read a test endpoint's (or a receiver's) counters.
#pragma once

#include <optional>
#include <string>

namespace velto::whipsink_test {

// GET url within 10 s; the body of a 200 answer, or nullopt on any failure.
std::optional<std::string> HttpGet(const std::string& url);

}  // namespace velto::whipsink_test
