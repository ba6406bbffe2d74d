// The project's test WHIP endpoint (tools/whip-test-endpoint) started in the test's own process
// on loopback. Link the test with velto_whip_test_endpoint.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "whip-test-endpoint/endpoint.h"

namespace velto::testing {

// The running endpoint, or null after recording a test failure with the reason it did not start.
inline std::unique_ptr<whiptest::TestEndpoint> StartTestEndpoint(whiptest::Options options = {}) {
  auto ep = whiptest::TestEndpoint::Start(std::move(options));
  if (!ep.ok()) {
    ADD_FAILURE() << "test endpoint: " << ep.error().Message();
    return nullptr;
  }
  return std::move(*ep);
}

// An endpoint that behaves as b says, on port (0: an ephemeral one).
inline std::unique_ptr<whiptest::TestEndpoint> StartTestEndpoint(whiptest::Behaviour b, int port = 0) {
  whiptest::Options o;
  o.port = port;
  o.behaviour = std::move(b);
  return StartTestEndpoint(std::move(o));
}

}  // namespace velto::testing
