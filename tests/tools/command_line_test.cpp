// The tools answer alike on their command lines: --help lists their options (and GStreamer's,
// where they use GStreamer) and exits 0; an unknown option, a bad value or a stray argument is
// refused on standard error with exit status 2, before the tool does anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.h"

namespace {

using velto::testing::Child;

struct Tool {
  const char* path;
  const char* option;  // one of its own options, as --help lists it
  bool gstreamer;
  std::vector<std::vector<std::string>> refused;  // argument lists that are usage errors
};

const std::vector<Tool>& tools() {
  static const std::vector<Tool> kTools{
      {VELTO_TRANSMIT,
       "--script=STEPS",
       true,
       {{"--no-such-option"}, {"--size", "12"}, {"--fps", "0"}, {"--pool", "-1"}, {"--script", "play:2,fly:3"},
        {"--frames"}, {"stray"}}},
      {WHIP_PUSH, "--local", true, {{"--no-such-option"}, {"--local", "--size", "10"}, {"--seconds", "x"}, {}}},
      {WHIP_TEST_ENDPOINT,
       "--ice-server=URI",
       true,
       {{"--no-such-option"}, {"--ice-username", "u"}, {"--port", "abc"}, {"stray"}}},
      {BUNDLE_SEAL, "keygen PRIVATE.pem", false, {{"--no-such-option"}, {}, {"keygen", "one"}, {"frobnicate"}}},
  };
  return kTools;
}

TEST(ToolsCommandLine, HelpListsTheOptionsAndExitsZero) {
  for (const Tool& t : tools()) {
    SCOPED_TRACE(t.path);
    Child help({t.path, "--help-all"});
    ASSERT_EQ(help.Wait(), 0) << help.Err();
    EXPECT_TRUE(help.Out().starts_with("Usage:")) << help.Out();
    EXPECT_NE(help.Out().find(t.option), std::string::npos) << help.Out();
    EXPECT_EQ(help.Out().find("--gst-debug") != std::string::npos, t.gstreamer) << help.Out();
  }
}

TEST(ToolsCommandLine, UsageErrorsExitTwoWithTheReason) {
  for (const Tool& t : tools()) {
    for (const auto& args : t.refused) {
      std::vector<std::string> argv{t.path};
      argv.insert(argv.end(), args.begin(), args.end());
      SCOPED_TRACE(testing::PrintToString(argv));
      Child run(argv);
      ASSERT_EQ(run.Wait(), 2) << run.Err();
      EXPECT_EQ(run.Out(), "");
      EXPECT_NE(run.Err().find("--help"), std::string::npos) << run.Err();
      if (!args.empty() && args[0].starts_with("--no-such")) {
        EXPECT_NE(run.Err().find("--no-such-option"), std::string::npos) << run.Err();
      }
    }
  }
}

}  // namespace
