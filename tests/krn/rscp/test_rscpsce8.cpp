// EBCDIC conversions: single characters, buffers, in place and in the ring.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "krn/rscp/rscpsca7.h"
#include "krn/rscp/rscpsce8.h"

namespace {

// Each int is cast to char, so values from 128 to 255 and 0x00 stay raw bytes; the expected EBCDIC
// outputs below are built this way, one of them with a trailing 0x00.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Starts at 1 and gives 255 bytes with no NUL, so the whole text passes through the NUL-terminated
// string forms below.
std::string allBytesFrom1() {
  std::string s;
  for (int b = 1; b < 256; b++) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace

TEST(Rscpsce8, SingleCharacters) {
  // Clears the counter so the check at the end of this test sees only what these calls add.
  UcsToA7s_ErrReset();
  EXPECT_EQ(A7ToE8(0xE9), 0x7B);
  EXPECT_EQ(A7ToE8('A'), 0xC1);
  EXPECT_EQ(E8ToA7(0x70), '#');  // EBCDIC 0x70 is native 0xF8
  EXPECT_EQ(E8ToA7(0xC1), 'A');
  EXPECT_EQ(E8ToUc(0x70), 0xF8);
  EXPECT_EQ(E8ToUc(0x04), 0x20);
  EXPECT_EQ(E8ToB8(0x4A), '[');
  EXPECT_EQ(UcToE8(0x85), 0x40);
  EXPECT_EQ(B8ToE8(']'), 0x5A);
  // 0x141 gives the same as 'A' (0x41), because only the low 8 bits are used.
  EXPECT_EQ(UcToE8(0x100 + 'A'), 0xC1) << "only the low 8 bits count";
  EXPECT_EQ(UcsToA7s_ErrCnt(), 0) << "EBCDIC forms never count";
}

TEST(Rscpsce8, InPlaceExampleAndBack) {
  char buf[] = {'A', 'z', '0', '#', '\xE9', '\x80', ' '};
  A7nToE8nInPlace(buf, 7);
  EXPECT_EQ(std::string(buf, 7), bytes({0xC1, 0xA9, 0xF0, 0x7B, 0x7B, 0x7B, 0x40}));
  E8nToA7nInPlace(buf, 7);
  EXPECT_EQ(std::string(buf, 7), "Az0### ");
  A7nToE8nInPlace(buf, 0);
  E8nToA7nInPlace(buf, -3);
  EXPECT_EQ(std::string(buf, 7), "Az0### ");
}

TEST(Rscpsce8, RoundTripsOfEveryByte) {
  std::string all = allBytesFrom1();
  int n = static_cast<int>(all.size());
  // One element more than the text, for the NUL that the string forms write.
  std::vector<char> e(n + 1), back(n + 1);

  // Native -> EBCDIC -> native keeps every byte that has an EBCDIC form.
  EXPECT_EQ(UcsToE8sCheck(e.data(), all.c_str()), 0);
  E8sToUcs(back.data(), e.data());
  // A length of 255 shows that no native byte came back as NUL.
  ASSERT_EQ(strlen(back.data()), all.size());
  for (int i = 0; i < n; i++) {
    unsigned char u = static_cast<unsigned char>(all[i]);
    // These native bytes come back as space: 0x1D to 0x1F, 0x80 to 0x9F, and 0xAD.
    bool noEbcdic = (u >= 0x1D && u <= 0x1F) || (u >= 0x80 && u <= 0x9F) || u == 0xAD;
    EXPECT_EQ(static_cast<unsigned char>(back[i]), noEbcdic ? 0x20 : u) << "byte " << int(u);
  }

  // EBCDIC -> native -> EBCDIC: the counted forms agree with the string forms.
  std::vector<char> u(n), e2(n);
  E8nToUcn(u.data(), all.data(), n);
  UcnToE8n(e2.data(), u.data(), n);
  for (int i = 0; i < n; i++) {
    unsigned char eb = static_cast<unsigned char>(all[i]);
    unsigned char again = static_cast<unsigned char>(e2[i]);
    // Several EBCDIC bytes decode to the native space, and the space always encodes as 0x40. So
    // only the bytes that became ' ' may come back changed.
    EXPECT_TRUE(again == eb || (u[i] == ' ' && again == 0x40)) << "EBCDIC " << int(eb);
  }
  std::vector<char> e3(n), e4(n);
  // The input came from EBCDIC, so the check form counts no errors. It and the substitute form
  // must give exactly the plain form's bytes.
  EXPECT_EQ(UcnToE8nCheck(e3.data(), u.data(), n), 0);
  UcnToE8nSubst(e4.data(), u.data(), n, '?');
  EXPECT_EQ(e3, e2);
  EXPECT_EQ(e4, e2);
}

TEST(Rscpsce8, SubstitutionRules) {
  // To EBCDIC every native byte has a form: the substitute is never written.
  char out[4];
  UcsToE8sSubst(out, "\x85\xE9", '?');
  EXPECT_EQ(std::string(out, 3), bytes({0x40, 0x51, 0x00}));
  // 7-bit forms: bytes with bit 7 set become '#' in the target code page.
  EXPECT_EQ(std::string(A7nToE8nVola("a\xE9", 2), 2), bytes({0x81, 0x7B}));
  // Both 0x70 and 0x51 come out as '#' in the 7-bit target.
  EXPECT_STREQ(E8sToA7sVola("\x81\x70\x51"), "a##");
  EXPECT_EQ(std::string(E8nToA7nVola("\x81\x70", 2), 2), "a#");
  EXPECT_EQ(UcsToE8s_ErrCnt(), 0);
  UcsToE8s_ErrReset();
  EXPECT_EQ(UcsToE8s_ErrCnt(), 0);
}

TEST(Rscpsce8, VolaForms) {
  EXPECT_STREQ(E8sToUcsVola("\xC8\x85\x93\x93\x96"), "Hello");
  // The count of 2 stops after "He", although three bytes are given.
  EXPECT_EQ(std::string(E8nToUcnVola("\xC8\x85\x93", 2), 2), "He");
  EXPECT_EQ(std::string(UcsToE8sVola("[!]")), bytes({0x4A, 0x4F, 0x5A}));
  EXPECT_EQ(std::string(UcnToE8nVola("AB", 1), 1), bytes({0xC1}));
  EXPECT_EQ(std::string(A7sToE8sVola("0\xE9")), bytes({0xF0, 0x7B}));
  // Each string form, given "", must return a non-null pointer to an empty string.
  for (auto *f : {E8sToUcsVola, UcsToE8sVola, E8sToA7sVola, A7sToE8sVola}) {
    const char *r = f("");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], '\0');
  }
}
