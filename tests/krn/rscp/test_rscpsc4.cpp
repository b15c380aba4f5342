// Fixed-field copies: blank-padded, never terminated.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "krn/rscp/rscpsc4.h"

namespace {

// Runs the copy on a field of '?' guarded on both sides; returns the field
// and checks that nothing outside `width` was touched.
template <typename F>
std::string field(int width, F copy) {
  char buf[32];
  memset(buf, '?', sizeof buf);
  // The destination starts 8 bytes in, so the guard bytes on both sides show any write outside the
  // field.
  copy(buf + 8);
  // A negative width means nothing may be written at all.
  int w = width > 0 ? width : 0;
  for (int i = 0; i < 8; i++) EXPECT_EQ(buf[i], '?');
  for (int i = 8 + w; i < 32; i++) EXPECT_EQ(buf[i], '?') << i;
  return std::string(buf + 8, static_cast<size_t>(w));
}

}  // namespace

TEST(Rscpsc4, Strfcpy) {
  struct Case {
    const char *src;
    int width;
    const char *field;
  } cases[] = {{"abc", 6, "abc   "}, {"abcdef", 4, "abcd"}, {nullptr, 5, "     "},
               {"abc", 0, ""},        {"abc", -1, ""},      {"", 3, "   "}, {"abc", 3, "abc"}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << (c.src ? c.src : "(null)") << " width " << c.width);
    EXPECT_EQ(field(c.width, [&](char *d) { rscpuc_strfcpy(d, c.src, c.width); }), c.field);
  }
}

TEST(Rscpsc4, StrfcpyReadsNoFurtherThanTheWidth) {
  const char unterminated[4] = {'w', 'x', 'y', 'z'};
  // The source has no NUL, so reading stops at the width; reading one byte further would run past
  // the array.
  EXPECT_EQ(field(4, [&](char *d) { rscpuc_strfcpy(d, unterminated, 4); }), "wxyz");
}

TEST(Rscpsc4, Strffcpy) {
  static const char withNul[] = {'a', 'b', '\0', 'c', 'd'};  // a field, not a string
  struct Case {
    int width;
    const char *src;
    int length;
    int written;  // -1: nothing
    const char *field;
  } cases[] = {{6, "abc", 3, 6, "abc   "},  {6, "abc", 0, 6, "      "},   {6, nullptr, 0, -1, ""},
               {4, nullptr, 2, 4, "    "},  {3, "abcdef", 6, 3, "abc"},    {0, "abc", 3, -1, ""},
               {4, "abc", -2, 4, "    "},   {5, withNul, 5, 5, withNul}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " length " << c.length);
    std::string got = field(c.written < 0 ? 0 : c.width,
                            [&](char *d) { rscpuc_strffcpy(d, c.width, c.src, c.length); });
    EXPECT_EQ(got, std::string(c.field, c.written < 0 ? 0 : c.written));
  }
}
