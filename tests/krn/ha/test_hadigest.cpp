// Message digests: known answers, pieces against one call, the context's
// codes, algorithm names and ids, the reference interfaces, OpenSSL as oracle
// over many lengths, and the exported names.
#include "krn/ha/haxx.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <string.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/krn/ha/hatest.h"
#include "tests/support/exports.h"

namespace {

using hatest::Bytes;
using hatest::bytesOf;

// The five digest ids used by the piece test; CRC-32 is left out here and checked through the
// context further down.
const int kDigests[] = {HA_ALG_MD5, HA_ALG_SHA1, HA_ALG_SHA256, HA_ALG_SHA384, HA_ALG_SHA512};

// One known-answer row: the message, the algorithm id and the expected digest in upper-case hex.
struct Vector {
  const char *message; // nullptr: one million "a"
  int id;
  const char *hex;
};

// 56 bytes, so with the 0x80 byte and the 8-byte length the padding no longer fits and spills into
// a second 64-byte block.
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, the same spill for the 128-byte blocks of SHA-384 and SHA-512 with their 16-byte
// length field.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// Each digest gets "abc" and the empty message, the one-million-"a" rows use a null message, and
// the two long strings cover the block spill.
const Vector kVectors[] = {
    {"abc", HA_ALG_MD5, "900150983CD24FB0D6963F7D28E17F72"},
    {"abc", HA_ALG_SHA1, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {"abc", HA_ALG_SHA256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    {"abc", HA_ALG_SHA384,
     "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAECA134C825A7"},
    {"abc", HA_ALG_SHA512,
     "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD454D44236"
     "43CE80E2A9AC94FA54CA49F"},
    {"", HA_ALG_MD5, "D41D8CD98F00B204E9800998ECF8427E"},
    {"", HA_ALG_SHA1, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {"", HA_ALG_SHA256, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
    {"", HA_ALG_SHA384,
     "38B060A751AC96384CD9327EB1B1E36A21FDB71114BE07434C0CC7BF63F6E1DA274EDEBFE76F65FBD51AD2F14898B95B"},
    {"", HA_ALG_SHA512,
     "CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE47D0D13C5D85F2B0FF8318D2877EEC2F63B931BD4"
     "7417A81A538327AF927DA3E"},
    {kTwoBlocks.c_str(), HA_ALG_SHA1, "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    {kTwoBlocks.c_str(), HA_ALG_SHA256, "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
    {k896.c_str(), HA_ALG_SHA384,
     "09330C33F71147E83D192FC782CD1B4753111B173B3B05D22FA08086E3B0F712FCC7C71A557E2DB966C3E9FA91746039"},
    {k896.c_str(), HA_ALG_SHA512,
     "8E959B75DAE313DA8CF4F72814FC143F8F7779C6EB9F7FA17299AEADB6889018501D289E4900F7E4331B99DEC4B5433AC7D329EEB"
     "6DD26545E96E55B874BE909"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", HA_ALG_MD5,
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
    {nullptr, HA_ALG_MD5, "7707D6AE4E027C70EEA2A935C2296F21"},
    {nullptr, HA_ALG_SHA1, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    {nullptr, HA_ALG_SHA256, "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
    {nullptr, HA_ALG_SHA384,
     "9D0E1809716474CB086E834E310A4A1CED149E9C00F248527972CEC5704C2A5B07B8B3DC38ECC4EBAE97DDD87F3D8985"},
    {nullptr, HA_ALG_SHA512,
     "E718483D0CE769644E2E42C7BC15B4638E1F98B13B2044285632A803AFA973EBDE0FF244877EA60A4CB0432CE577C31BEB009C5C2"
     "C49AA2E4EADB217AD8CC09B"},
};

// Builds the one million "a" text for null rows on every call; the other rows point into string
// literals or the constants above.
std::string messageOf(const Vector &v) { return v.message ? v.message : std::string(1000000, 'a'); }

TEST(HaDigest, KnownAnswersInUpperCaseHex) {
  for (const Vector &v : kVectors) {
    std::string m = messageOf(v);
    HA_CTX ctx;
    // The last two arguments ask for the hex and the Base64 rendering, as the Base64 test shows;
    // here hex only.
    ASSERT_EQ(haHashAll(&ctx, reinterpret_cast<const unsigned char *>(m.data()), unsigned(m.size()), v.id, 1, 0), 0);
    EXPECT_STREQ(ctx.hexDigest, v.hex) << haGetAlgorithmName(v.id) << " of " << m.substr(0, 16);
    // Two hex digits per byte, for example 40 for the 20 bytes of SHA-1.
    EXPECT_EQ(ctx.hexLength, 2 * ctx.digestLength);
    EXPECT_EQ(ctx.algorithm, v.id);
  }
}

TEST(HaDigest, PiecesGiveTheOneCallDigest) {
  // A fixed seed, so every run hashes the same 3000 bytes.
  std::mt19937 rng(7);
  Bytes data(3000);
  for (auto &b : data) b = uint8_t(rng());
  for (int id : kDigests) {
    HA_CTX whole, pieces;
    ASSERT_EQ(haHashAll(&whole, data.data(), unsigned(data.size()), id, 0, 0), 0);
    // Piece sizes around the block boundaries, 0 included.
    ASSERT_EQ(haInit(&pieces, id), 0);
    size_t pos = 0;
    // The step runs 0, 5, 40, 23, 35, 119, 52 and so on, always below 131, so the pieces end at
    // changing offsets inside the 64- and 128-byte blocks; the first piece is empty and the last
    // is clipped to what remains.
    for (size_t step = 0; pos < data.size(); step = (step * 7 + 5) % 131) {
      size_t n = std::min(step, data.size() - pos);
      ASSERT_EQ(haUpdate(&pieces, data.data() + pos, unsigned(n)), 0);
      pos += n;
    }
    ASSERT_EQ(haFinal(&pieces), 0);
    // Only digestLength bytes of the digest buffer are compared.
    EXPECT_EQ(memcmp(whole.digest, pieces.digest, size_t(whole.digestLength)), 0) << haGetAlgorithmName(id);
  }
}

// Every length from 0 to 300 (all padding cases of both block sizes) and a
// few long ones, against OpenSSL.
TEST(HaDigest, AgreesWithOpenSslOverLengths) {
  // Pairs each id with the OpenSSL function that yields the same algorithm.
  const struct {
    int id;
    const EVP_MD *(*md)();
  } kPairs[] = {{HA_ALG_MD5, EVP_md5},       {HA_ALG_SHA1, EVP_sha1},     {HA_ALG_SHA256, EVP_sha256},
                {HA_ALG_SHA384, EVP_sha384}, {HA_ALG_SHA512, EVP_sha512}};
  std::mt19937 rng(11);
  Bytes data(70000);
  for (auto &b : data) b = uint8_t(rng());
  std::vector<size_t> lengths;
  // Lengths 0 to 300 take every remainder modulo 64 and 128, including the limits where the length
  // field no longer fits in the last block.
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // Long lengths, with 65535 and 70000 going past what fits in 16 bits.
  for (size_t n : {1000u, 4096u, 65535u, 70000u}) lengths.push_back(n);
  for (const auto &p : kPairs) {
    for (size_t n : lengths) {
      HA_CTX ctx;
      ASSERT_EQ(haHashAll(&ctx, data.data(), unsigned(n), p.id, 0, 0), 0);
      unsigned char ref[EVP_MAX_MD_SIZE];
      unsigned int refLength = 0;
      // EVP_Digest returns 1 on success and stores the digest length in refLength.
      ASSERT_EQ(EVP_Digest(data.data(), n, ref, &refLength, p.md(), nullptr), 1);
      // The lengths must agree before the bytes are compared.
      ASSERT_EQ(int(refLength), ctx.digestLength);
      ASSERT_EQ(memcmp(ref, ctx.digest, refLength), 0) << haGetAlgorithmName(p.id) << " length " << n;
    }
  }
}

TEST(HaDigest, Base64RenderingOfTheDigest) {
  HA_CTX ctx;
  // 20 bytes of SHA-1 become 28 Base64 characters: seven groups of three bytes, the last short by
  // one and padded with one "=".
  ASSERT_EQ(haHashAll(&ctx, reinterpret_cast<const unsigned char *>("abc"), 3, HA_ALG_SHA1, 1, 1), 0);
  EXPECT_STREQ(ctx.base64Digest, "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  EXPECT_EQ(ctx.base64Length, 28);
  ASSERT_EQ(haHashAll(&ctx, reinterpret_cast<const unsigned char *>("abc"), 3, HA_ALG_SHA512, 0, 1), 0);
  // 64 bytes are 22 groups of three, the last short, so 22 times 4 gives 88 characters.
  EXPECT_EQ(ctx.base64Length, 88);
  EXPECT_EQ(strlen(ctx.base64Digest), 88u);
  // The context held a hex digest from the call before, so haHashAll clears hexLength when hex is
  // not asked for.
  EXPECT_EQ(ctx.hexLength, 0) << "hex was not asked for";
}

TEST(HaDigest, ContextCodes) {
  HA_CTX ctx;
  // An empty update is accepted before the context is looked at; with data, a null context gives
  // 1.
  EXPECT_EQ(haUpdate(nullptr, nullptr, 0), 0);
  EXPECT_EQ(haUpdate(nullptr, reinterpret_cast<const unsigned char *>("x"), 1), 1);
  EXPECT_EQ(haInit(nullptr, HA_ALG_SHA1), 1);
  EXPECT_EQ(haFinal(nullptr), 1);
  EXPECT_EQ(haHexEncodeDigest(nullptr), 1);
  EXPECT_EQ(haBase64EncodeDigest(nullptr), 1);

  // Filling the context with 0x5A shows that a failed haInit still sets algorithm and digestLength
  // to 0.
  memset(&ctx, 0x5A, sizeof(ctx));
  // An unknown id gives 4 and leaves the context without an algorithm, so every later call on it
  // also gives 4.
  EXPECT_EQ(haInit(&ctx, 0xA506), 4);
  EXPECT_EQ(ctx.algorithm, 0);
  EXPECT_EQ(ctx.digestLength, 0);
  EXPECT_EQ(haUpdate(&ctx, reinterpret_cast<const unsigned char *>("x"), 1), 4);
  EXPECT_EQ(haFinal(&ctx), 4);
  EXPECT_EQ(haHexEncodeDigest(&ctx), 4);
  // Id 0 passed to haHashAll is rejected with 4 in the same way.
  EXPECT_EQ(haHashAll(&ctx, reinterpret_cast<const unsigned char *>("x"), 1, 0, 1, 1), 4);

  // A SHA state stays computed and answers the same digest again; input
  // after the result marks it.
  ASSERT_EQ(haInit(&ctx, HA_ALG_SHA256), 0);
  ASSERT_EQ(haUpdate(&ctx, reinterpret_cast<const unsigned char *>("abc"), 3), 0);
  ASSERT_EQ(haFinal(&ctx), 0);
  unsigned char first[32];
  memcpy(first, ctx.digest, 32);
  // A second result without new input leaves the digest as it was.
  ASSERT_EQ(haFinal(&ctx), 0);
  EXPECT_EQ(memcmp(first, ctx.digest, 32), 0);
  // After the result, input gives 3, and from then on so do result and input.
  EXPECT_EQ(haUpdate(&ctx, reinterpret_cast<const unsigned char *>("d"), 1), 3);
  EXPECT_EQ(haFinal(&ctx), 3);
  EXPECT_EQ(haUpdate(&ctx, reinterpret_cast<const unsigned char *>("d"), 1), 3);
}

TEST(HaDigest, ReferenceInterfaces) {
  // SHA-1: input after the result gives 3, and so does the next result.
  HA_SHA1_CTX s;
  unsigned char d[20];
  EXPECT_EQ(haSHA1Reset(nullptr), 1);
  ASSERT_EQ(haSHA1Reset(&s), 0);
  // A null pointer is accepted only with length 0; with length 1 it gives 1.
  EXPECT_EQ(haSHA1Input(&s, nullptr, 0), 0);
  EXPECT_EQ(haSHA1Input(&s, nullptr, 1), 1);
  EXPECT_EQ(haSHA1Input(nullptr, reinterpret_cast<const unsigned char *>("a"), 1), 1);
  ASSERT_EQ(haSHA1Input(&s, reinterpret_cast<const unsigned char *>("abc"), 3), 0);
  // A null output gives 1 and does not finish the state: the next call still yields the "abc"
  // digest.
  EXPECT_EQ(haSHA1Result(&s, nullptr), 1);
  ASSERT_EQ(haSHA1Result(&s, d), 0);
  EXPECT_EQ(hatest::toHex(d, 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(haSHA1Input(&s, reinterpret_cast<const unsigned char *>("d"), 1), 3);
  EXPECT_EQ(haSHA1Result(&s, d), 3);
  // Reset clears the mark left by the late input, and the result on no input is the SHA-1 of the
  // empty message.
  ASSERT_EQ(haSHA1Reset(&s), 0);
  ASSERT_EQ(haSHA1Result(&s, d), 0);
  EXPECT_EQ(hatest::toHex(d, 20), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");

  // SHA-384 and SHA-512 share a state type but not their values.
  HA_SHA512_CTX s5;
  unsigned char d5[64];
  ASSERT_EQ(haSHA384Reset(&s5), 0);
  ASSERT_EQ(haSHA384Input(&s5, reinterpret_cast<const unsigned char *>("abc"), 3), 0);
  ASSERT_EQ(haSHA384Result(&s5, d5), 0);
  // The first 16 hex digits must match the SHA-384 known answer, so Reset loaded SHA-384 values
  // into the shared state type.
  EXPECT_EQ(hatest::toHex(d5, 48).substr(0, 16), "CB00753F45A35E8B");

  // MD5: missing pointers do nothing; final wipes the state.
  HA_MD5_CTX m;
  unsigned char md[16];
  // The MD5 calls return nothing; these null calls must change nothing, which the "abc" digest
  // below confirms.
  haMD5Init(nullptr);
  haMD5Init(&m);
  haMD5Update(&m, nullptr, 5);
  haMD5Update(nullptr, reinterpret_cast<const unsigned char *>("a"), 1);
  haMD5Update(&m, reinterpret_cast<const unsigned char *>("abc"), 3);
  haMD5Final(nullptr, &m);
  haMD5Final(md, &m);
  EXPECT_EQ(hatest::toHex(md, 16), "900150983CD24FB0D6963F7D28E17F72");
  HA_MD5_CTX zero{};
  // After the final call every byte of the state is zero.
  EXPECT_EQ(memcmp(&m, &zero, sizeof(m)), 0);
}

TEST(HaDigest, AlgorithmNamesAndIds) {
  // The length passed may differ from strlen: "sha-256" with 6 reads only "sha-25", and "SHA1"
  // with 5 takes in the terminator; both give 0.
  const struct {
    const char *name;
    unsigned int length;
    int id;
  } kCases[] = {
      {"sha-256", 7, HA_ALG_SHA256}, {"sha-256", 6, 0}, {"SHA--1", 6, 0},        {"md5", 3, HA_ALG_MD5},
      {"MD-5", 4, HA_ALG_MD5},       {"CRC-32", 6, HA_ALG_CRC32}, {"crc32", 5, HA_ALG_CRC32},
      {"SHA", 3, 0},                 {"SHA1", 4, HA_ALG_SHA1},    {"Sha-1", 5, HA_ALG_SHA1},
      {"SHA384", 6, HA_ALG_SHA384},  {"sha-512", 7, HA_ALG_SHA512}, {"SHA-2561", 8, 0},
      {"S-HA1", 5, 0},               {"SHA1-", 5, 0},             {"SHA_1", 5, 0},
      {"SHA1", 5, 0},                {"", 0, 0},                  {"MD", 2, 0},
      {"SHA 256", 7, 0},
  };
  // Case does not matter and one hyphen between letters and digits is allowed; a doubled or
  // misplaced hyphen, "_" or a space gives 0.
  for (const auto &c : kCases) EXPECT_EQ(haGetAlgorithm(c.name, c.length), c.id) << c.name << "/" << c.length;
  EXPECT_EQ(haGetAlgorithm(nullptr, 4), 0);

  for (int id : {HA_ALG_MD5, HA_ALG_SHA1, HA_ALG_SHA256, HA_ALG_SHA384, HA_ALG_SHA512, HA_ALG_CRC32}) {
    const char *name = haGetAlgorithmName(id);
    ASSERT_NE(name, nullptr);
    // Each name that haGetAlgorithmName returns maps back to its id.
    EXPECT_EQ(haGetAlgorithm(name, unsigned(strlen(name))), id);
  }
  EXPECT_STREQ(haGetAlgorithmName(HA_ALG_SHA512), "SHA512");
  // Id 0 has no name, and a null pointer comes back.
  EXPECT_EQ(haGetAlgorithmName(0), nullptr);
}

TEST(HaDigest, HexBlobGroups) {
  const unsigned char data[5] = {0x01, 0xAB, 0xCD, 0xEF, 0x10};
  char out[32];
  memset(out, '#', sizeof(out));
  // Group size 2 puts a space after every two bytes: 4 + 1 + 4 + 1 + 2 gives 12 characters for 5
  // bytes; the count returned is the characters written.
  ASSERT_EQ(haHexEncodeBlob(data, 5, out, 2), 12u);
  EXPECT_EQ(std::string(out, 12), "01AB CDEF 10");
  EXPECT_EQ(out[12], '#') << "no terminator";
  // With 4 bytes the space after the last full group is still written, so 10 characters.
  ASSERT_EQ(haHexEncodeBlob(data, 4, out, 2), 10u);
  EXPECT_EQ(std::string(out, 10), "01AB CDEF ");
  // Group size 0 writes the digits with no spaces.
  ASSERT_EQ(haHexEncodeBlob(data, 5, out, 0), 10u);
  EXPECT_EQ(std::string(out, 10), "01ABCDEF10");
}

TEST(HaDigest, CrcThroughTheContext) {
  HA_CTX ctx;
  // "123456789" is the usual CRC-32 check input, and CBF43926 its check value.
  ASSERT_EQ(haHashAll(&ctx, reinterpret_cast<const unsigned char *>("123456789"), 9, HA_ALG_CRC32, 1, 0), 0);
  EXPECT_STREQ(ctx.hexDigest, "CBF43926");
  EXPECT_EQ(ctx.blockLength, 4);
}

TEST(HaDigest, ExportedNames) {
  kuvtest::ExpectExports({"haMD5Init", "haMD5Update", "haMD5Final", "haSHA1Reset", "haSHA1Input", "haSHA1Result",
                           "haCRC32Init", "haCRC32Update", "haCRC32Final"},
                         {"haInit", "haHashAll", "haSHA256Input", "haHMACAll", "haPBKDF2", "haEncBase64UC"});
}

} // namespace
