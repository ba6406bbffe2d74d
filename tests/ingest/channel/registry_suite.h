// A fixture base for suites that start GStreamer (in this process or in the plug-in stand-in): the
// suite shares one private runtime folder and media registry, so the plug-ins are scanned once
// instead of in every test. HOME and XDG_RUNTIME_DIR point at that folder while the suite runs.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "ingest/channel/link_fixture.h"
#include "support/scoped_env.h"

namespace velto::testing {

class SharedRegistrySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suiteRuntime_.emplace();
    registry_.emplace("GST_REGISTRY", (suiteRuntime_->Dir() + "/gst-registry.bin").c_str());
  }
  static void TearDownTestSuite() {
    registry_.reset();
    suiteRuntime_.reset();
  }

 private:
  static inline std::optional<PrivateRuntime> suiteRuntime_;
  static inline std::optional<ScopedEnv> registry_;
};

}  // namespace velto::testing
