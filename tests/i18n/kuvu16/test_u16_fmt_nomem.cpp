// Formatting and scanning when memory runs out: this program replaces malloc
// so that a chosen allocation fails.
#include <errno.h>
#include <stddef.h>

#include <gtest/gtest.h>

#include "i18n/kuvu16/u16_printf.h"
#include "i18n/kuvu16/u16_scanf.h"
#include "i18n/kuvu16/u16_trc.h"
#include "tests/i18n/kuvu16/u16test.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define U16_OWN_MALLOC 0
#else
#define U16_OWN_MALLOC 1
#endif

#if U16_OWN_MALLOC
extern "C" void *__libc_malloc(size_t);
namespace {
int failAfter = -1;  // allocations still allowed before one fails; -1: none fails
}
extern "C" void *malloc(size_t n) {
  if (failAfter == 0) {
    failAfter = -1;
    return nullptr;
  }
  if (failAfter > 0) --failAfter;
  return __libc_malloc(n);
}
#endif

namespace {

using u16test::U;

#if U16_OWN_MALLOC
void quiet(const char *, int) {}
#endif

TEST(U16FmtNoMemory, ConversionNeedingTheHeapFailsTheCall) {
#if !U16_OWN_MALLOC
  GTEST_SKIP() << "the sanitizer owns malloc";
#else
  u16_set_trace(quiet, 0);
  static KUV_UTF16 out[4096];
  for (const char16_t *format : {u"ab%.2000d", u"ab%.1500f", u"ab%.400e"}) {
    u16test::Units f = U(format);
    errno = 0;
    failAfter = 0;
    EXPECT_EQ(sprintf_sU16(out, 4096, f.c_str(), 5, 1.0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[2], 0);
    failAfter = -1;
    EXPECT_GT(sprintf_sU16(out, 4096, f.c_str(), 5, 1.0), 400);
  }
  // A number text that cannot grow fails that conversion only.
  int v = 0;
  u16test::Units text = U(u"12 x"), format = U(u"%d");
  failAfter = 0;
  EXPECT_EQ(sscanfU16(text.c_str(), format.c_str(), &v), 0);
  failAfter = -1;
  EXPECT_EQ(sscanfU16(UZ(u"12"), UZ(u"%d"), &v), 1);
  EXPECT_EQ(v, 12);
#endif
}

}  // namespace
