// The window's size on the screen it opens on.
#include "shell/window.h"

#include <gtest/gtest.h>

namespace velto::shell {
namespace {

TEST(WindowSizeTest, FollowsTheScreenWithinItsBounds) {
  struct Case {
    int screenW, screenH, w, h;
  };
  // At 3840x2160, 45 % of the width and 80 % of the height are both 1728. At 1440x900 both fall
  // below the minimum of 1080x800; 1024x768 caps the size at the screen.
  for (const Case& c : {Case{3840, 2160, 1728, 1728}, Case{1440, 900, 1080, 800}, Case{1024, 768, 1024, 768},
                        Case{1920, 1080, 1080, 864}, Case{0, 0, 1080, 800}}) {
    SCOPED_TRACE(testing::Message() << c.screenW << "x" << c.screenH);
    const WindowSize got = AdaptiveWindowSize(c.screenW, c.screenH);
    EXPECT_EQ(got.width, c.w);
    EXPECT_EQ(got.height, c.h);
  }
}

}  // namespace
}  // namespace velto::shell
