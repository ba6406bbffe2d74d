/*
 * Checks errors, results and text formatting through their public calls, with no fixture and no
 * state shared between tests. Errors are built from an errno, wrapped twice and then asked for
 * text, kind, errno and cause. Results are read on both the value path and the error path. The
 * formatting tests walk tables that pair an input with its exact text.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/error.h"
#include "base/format.h"

namespace velto {
namespace {

inline constexpr ErrorKind kTestKind{"test kind"};
inline constexpr ErrorKind kOtherKind{"other kind"};

TEST(Error, WrapKeepsCauseKindAndErrnoAlongTheChain) {
  Error root = Error::FromErrno("open /x", ENOENT);
  Error mid = Error::Wrap(kTestKind, "read config: ", root);
  Error top = Error::Wrap("load: ", mid);
  EXPECT_EQ(top.Message(), "load: read config: open /x: No such file or directory");
  // The outermost wrap names no kind, so the match has to come from the middle error further down
  // the chain.
  EXPECT_TRUE(top.Is(kTestKind));
  EXPECT_FALSE(top.Is(kOtherKind));
  EXPECT_EQ(top.Errno(), ENOENT);
  EXPECT_TRUE(top.IsNotExist());
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), mid.Message());
  EXPECT_EQ(Error("plain").Errno(), 0);
}

// Doubling the input shows that the value passed through here: 4 comes back as 8, while 0 and
// negative numbers give an error.
Result<int> parsePositive(int v) {
  if (v <= 0) return Error(kTestKind, "not positive");
  return v * 2;
}

TEST(Result, CarriesValueOrError) {
  auto good = parsePositive(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 8);
  auto bad = parsePositive(-1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kTestKind));
  EXPECT_EQ(bad.value_or(7), 7);

  Result<void> fine = Ok();
  EXPECT_TRUE(fine.ok());
  Result<void> failed = Error("boom");
  EXPECT_EQ(failed.error().Message(), "boom");

  Result<std::string> fromLiteral = "text";
  EXPECT_EQ(*fromLiteral, "text");
}

TEST(Format, QuoteFollowsGoEscapes) {
  const struct {
    // The input is a std::string because one case holds a NUL byte, which a plain C string would
    // end at.
    std::string in;
    std::string want;
  } cases[] = {
      {"..", R"("..")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Format, SignedAlwaysWritesTheSign) {
  EXPECT_EQ(Signed(5), "+5");
  EXPECT_EQ(Signed(0), "+0");
  EXPECT_EQ(Signed(-40), "-40");
}

TEST(Format, DurationsReadLikeGo) {
  using namespace std::chrono;
  // 3723500ms is 3600 s, 120 s and 3.5 s, hence 1h2m3.5s.
  const struct {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {5s, "5s"},           {1500ms, "1.5s"},         {120s, "2m0s"},
      {3600s, "1h0m0s"},   {3723500ms, "1h2m3.5s"}, {250ms, "250ms"},     {1500us, "1.5ms"},
      {1500ns, "1.5µs"},   {999ns, "999ns"},     {-30s, "-30s"},           {30s, "30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

TEST(Format, TrimSpaceTakesAsciiWhiteSpaceOffBothEnds) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},       {" \t\r\n\v\f", ""}, {"  a b ", "a b"}, {"\tvalue\r\n", "value"},
      {"x", "x"},     {"\xc2\xa0x", "\xc2\xa0x"},  // a no-break space is not ASCII white space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace velto
