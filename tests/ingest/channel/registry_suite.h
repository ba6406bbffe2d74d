// A fixture base for suites that start GStreamer (in this process or in the plug-in stand-in): the
// suite shares one private runtime folder and media registry, so the plug-ins are scanned once
// instead of in every test. HOME and XDG_RUNTIME_DIR point at that folder while the suite runs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "ingest/channel/link_fixture.h"

namespace velto::testing {

class SharedRegistrySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suiteRuntime_ = new PrivateRuntime();
    ::setenv("GST_REGISTRY", (suiteRuntime_->Dir() + "/gst-registry.bin").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete suiteRuntime_;
    suiteRuntime_ = nullptr;
  }

 private:
  static inline PrivateRuntime* suiteRuntime_ = nullptr;
};

}  // namespace velto::testing
