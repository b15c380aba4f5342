// ZPCFRAME frames: the bytes a frame is made of, reading frames from outside
// input, the error notice, frame buffers and the character form of texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/krn/zpc/zpctest.h"
#include "tests/support/bytes.h"

namespace {

using zpctest::Bytes;
using zpctest::Session;
using zpctest::ZpcTest;

using kuvtest::Be16;
using kuvtest::Be32;

// A frame written byte by byte, lengths as given.
std::string Raw(unsigned type, unsigned version, unsigned header_len, uint32_t token_len, uint32_t data_len,
                unsigned flags, const std::string &ext = "", const std::string &body = "") {
  // The header as written here is the 8-byte eye-catcher, one byte each for type and version, then
  // header length at offset 10, token length at 12, data length at 16, a fixed 2 at 20 and flags
  // at 22: 24 bytes before ext and body. Nothing ties the lengths to the bytes, so malformed
  // frames can be built.
  return "ZPCFRAME" + std::string(1, static_cast<char>(type)) + std::string(1, static_cast<char>(version)) +
         Be16(header_len) + Be32(token_len) + Be32(data_len) + Be16(2) + Be16(flags) + ext + body;
}

// A frame that obeys its own length fields.
std::string Frame(unsigned type, const std::string &token, const std::string &data, unsigned flags = 0,
                  const std::string &ext = "", unsigned version = 6) {
  // header_len is 24 plus the extension size, the token and data lengths are the real sizes, and
  // version defaults to 6.
  return Raw(type, version, 24 + static_cast<unsigned>(ext.size()), static_cast<uint32_t>(token.size()),
             static_cast<uint32_t>(data.size()), flags, ext, token + data);
}

int Read(const std::string &bytes, ZPC_FRAME *f, ZPC_HDL session = nullptr) {
  // An exact copy on the heap: a read past the end is caught by the sanitizers.
  std::vector<unsigned char> copy(bytes.begin(), bytes.end());
  // Passing session lets a test count frames_taken on it; nullptr reads without one.
  int rc = ZpcPUnFrame(session, copy.data(), copy.size(), f);
  // Pointers into the copy would dangle: keep only what the tests compare.
  f->token = nullptr;
  f->data = nullptr;
  // Present extension entries get the pointer value 1 and absent ones stay null. Tests can then
  // still tell them apart without touching the freed copy.
  for (auto &e : f->ext) e.data = e.data != nullptr ? reinterpret_cast<const unsigned char *>(1) : nullptr;
  return rc;
}

// Wraps a C string as a GSS buffer without copying it, so the string must outlive the buffer.
gss_buffer_desc Buf(const char *s) { return {strlen(s), const_cast<char *>(s)}; }

TEST_F(ZpcTest, DataOpenFrameBytes) {
  Session s;
  s.d.mech_id = 2;
  s.d.qop_min = s.d.qop_max = s.d.qop_use = 3;
  gss_buffer_desc data = Buf("hello");
  // An open data frame without a token is the 24-byte header plus the 5 bytes of hello, 29 in all.
  // The header length reads 0x18, the data length 5, and mech_id 2 sits in the word at offset 20.
  ASSERT_EQ(ZpcPMakeFrame(s.h(), nullptr, &data, ZPC_FR_DATA_OPEN, 0, nullptr, &s.d.frame), 0);
  std::string expected("ZPCFRAME\x07\x06\x00\x18\x00\x00\x00\x00\x00\x00\x00\x05\x00\x02\x00\x00hello", 29);
  EXPECT_EQ(Bytes(s.d.frame.data, s.d.frame.length), expected);
  EXPECT_EQ(s.d.frames_made, 1u);

  // The session's frame flags go into every frame; levels only into the
  // frames that announce them.
  s.d.frame_flags = ZPC_FRF_REFRESH;
  ASSERT_EQ(ZpcPMakeFrame(s.h(), nullptr, &data, ZPC_FR_DATA_OPEN, ZPC_FRF_APP_REFRESH, nullptr, &s.d.frame), 0);
  // Offset 22 is the flags word; the session flag and the flag passed to this call together give
  // 0x0101.
  EXPECT_EQ(Bytes(s.d.frame.data + 22, 2), Be16(0x0101));
  s.d.qop_min = 2;
  ASSERT_EQ(ZpcPMakeFrame(s.h(), nullptr, nullptr, ZPC_FR_INIT_REQ, 0, nullptr, &s.d.frame), 0);
  // With neither token nor data, the frame is the bare 24-byte header.
  EXPECT_EQ(s.d.frame.length, 24u);
  // With qop_min lowered to 2, the INIT_REQ carries the level bits 0x007C, which AnnouncedLevels
  // reads as min 2, max 3, use 3. Together with 0x0001 that gives 0x007D.
  EXPECT_EQ(Bytes(s.d.frame.data + 22, 2), Be16(0x0001 | 0x18 | 0x04 | 0x60));
}

TEST_F(ZpcTest, InitFrameWithExtensionReadsBack) {
  Session s;
  s.d.mech_id = 2;
  s.d.qop_min = 2;
  s.d.qop_max = 3;
  s.d.qop_use = 3;
  const std::string key("\x00\x02\x04\x01target", 10);
  ZPC_EXT_ENTRY ext[ZPC_FRAME_EXT_ENTRIES] = {};
  ext[0] = {static_cast<uint16_t>(key.size()), reinterpret_cast<const unsigned char *>(key.data())};
  gss_buffer_desc token = Buf("TOKEN"), data = Buf("ident");
  ASSERT_EQ(ZpcPMakeFrame(s.h(), &token, &data, ZPC_FR_INIT, 0, ext, &s.d.frame), 0);
  const unsigned char *p = s.d.frame.data;
  // The extension is a 4-byte flags word, then entry 0's 2-byte length and its 10 key bytes. So
  // header_len is 24 + 4 + 2 + 10 = 40, and the frame is 40 + 5 token + 5 data = 50 bytes.
  unsigned header_len = 24 + 4 + 2 + static_cast<unsigned>(key.size());
  EXPECT_EQ(Bytes(p + 10, 2), Be16(header_len));
  // A flags word of 1 marks entry 0 as the only one present.
  EXPECT_EQ(Bytes(p + 24, 4), Be32(1));
  EXPECT_EQ(Bytes(p + 28, 2), Be16(static_cast<unsigned>(key.size())));
  EXPECT_EQ(Bytes(p + 30, key.size()), key);
  EXPECT_EQ(s.d.frame.length, header_len + 5 + 5);

  Session peer;
  ZPC_FRAME f;
  // The peer session reads the same bytes back. Its levels come from the flags word, and
  // frames_taken counts the successful read.
  ASSERT_EQ(ZpcPUnFrame(peer.h(), s.d.frame.data, s.d.frame.length, &f), 0);
  EXPECT_EQ(f.type, ZPC_FR_INIT);
  EXPECT_EQ(f.version, 6);
  EXPECT_EQ(f.mech_id, 2);
  EXPECT_EQ(f.used, s.d.frame.length);
  EXPECT_EQ(f.ext_flags, 1u);
  EXPECT_EQ(Bytes(f.ext[0].data, f.ext[0].length), key);
  EXPECT_EQ(Bytes(f.token, f.token_len), "TOKEN");
  EXPECT_EQ(Bytes(f.data, f.data_len), "ident");
  EXPECT_EQ(f.peer_qop_min, 2u);
  EXPECT_EQ(f.peer_qop_max, 3u);
  EXPECT_EQ(f.peer_qop_use, 3u);
  EXPECT_EQ(peer.d.frames_taken, 1u);
}

// Every type with lengths its rule allows reads back as it was made.
TEST_F(ZpcTest, EveryTypeRoundTrips) {
  Session s;
  s.d.mech_id = 0x1234;
  for (unsigned type = 0; type < ZPC_FR_COUNT; ++type) {
    for (int with_token = 0; with_token < 2; ++with_token) {
      for (int with_data = 0; with_data < 2; ++with_data) {
        SCOPED_TRACE(testing::Message() << ZpcIFrameName(type) << " token " << with_token << " data " << with_data);
        gss_buffer_desc token = Buf(with_token ? "tk" : ""), data = Buf(with_data ? "dat" : "");
        // ZpcPCheckFrame gives the length rule for each type. Making an illegal combination fails
        // with ZPCERR_INTERNAL; reading one fails with ZPCERR_INVALID_FRAME.
        bool legal = ZpcPCheckFrame(type, with_token ? 2 : 0, with_data ? 3 : 0);
        int rc = ZpcPMakeFrame(s.h(), &token, &data, type, 0, nullptr, &s.d.frame);
        if (!legal) {
          EXPECT_EQ(rc, ZPCERR_INTERNAL);
          // Nor is such a frame accepted from a peer.
          ZPC_FRAME f;
          EXPECT_EQ(Read(Frame(type, with_token ? "tk" : "", with_data ? "dat" : ""), &f), ZPCERR_INVALID_FRAME);
          continue;
        }
        ASSERT_EQ(rc, 0);
        ZPC_FRAME f;
        ASSERT_EQ(ZpcPUnFrame(nullptr, s.d.frame.data, s.d.frame.length, &f), 0);
        EXPECT_EQ(f.type, type);
        EXPECT_EQ(f.mech_id, 0x1234);
        EXPECT_EQ(f.used, s.d.frame.length);
        EXPECT_EQ(Bytes(f.token, f.token_len), with_token ? "tk" : "");
        EXPECT_EQ(Bytes(f.data, f.data_len), with_data ? "dat" : "");
      }
    }
  }
  // The rules of the frames that matter most.
  EXPECT_FALSE(ZpcPCheckFrame(ZPC_FR_DATA_WRAP, 10, 1));
  // DATA_WRAP may not carry data, DATA_MIC needs a token, INIT_REQ takes no data, and type 14 is
  // rejected even when empty.
  EXPECT_FALSE(ZpcPCheckFrame(ZPC_FR_DATA_MIC, 0, 10));
  EXPECT_TRUE(ZpcPCheckFrame(ZPC_FR_DATA_MIC, 16, 10));
  EXPECT_FALSE(ZpcPCheckFrame(ZPC_FR_INIT_REQ, 0, 1));
  EXPECT_FALSE(ZpcPCheckFrame(14, 0, 0));
  gss_buffer_desc data = Buf("x");
  EXPECT_EQ(ZpcPMakeFrame(s.h(), nullptr, &data, 14, 0, nullptr, &s.d.frame), ZPCERR_INTERNAL);
  // Lengths without bytes, and an extension larger than a header can say.
  gss_buffer_desc hollow = {4, nullptr};
  // A length of 4 with a null pointer is refused.
  EXPECT_EQ(ZpcPMakeFrame(s.h(), nullptr, &hollow, ZPC_FR_DATA_OPEN, 0, nullptr, &s.d.frame), ZPCERR_INTERNAL);
  static const unsigned char big[0xFFF0] = {};
  ZPC_EXT_ENTRY ext[ZPC_FRAME_EXT_ENTRIES] = {};
  // Entries of 0xFFF0 and 0x0100 bytes together push the header past what the 16-bit header length
  // can hold, so the frame is refused.
  ext[0] = {0xFFF0, big};
  ext[1] = {0x0100, big};
  EXPECT_EQ(ZpcPMakeFrame(s.h(), nullptr, nullptr, ZPC_FR_INIT_REQ, 0, ext, &s.d.frame), ZPCERR_INTERNAL);
  ext[1] = {};
  // 24 + 4 for flags + 2 for the length + (0xFFFF - 30) comes to exactly 0xFFFF. One byte more no
  // longer fits the field and is refused.
  ext[0].length = 0xFFFF - 30; // the largest header there is
  ASSERT_EQ(ZpcPMakeFrame(s.h(), nullptr, nullptr, ZPC_FR_INIT_REQ, 0, ext, &s.d.frame), 0);
  ZPC_FRAME f;
  ASSERT_EQ(ZpcPUnFrame(nullptr, s.d.frame.data, s.d.frame.length, &f), 0);
  EXPECT_EQ(f.header_len, 0xFFFF);
  EXPECT_EQ(f.ext[0].length, 0xFFFF - 30);
  ext[0].length = 0xFFFF - 29;
  EXPECT_EQ(ZpcPMakeFrame(s.h(), nullptr, nullptr, ZPC_FR_INIT_REQ, 0, ext, &s.d.frame), ZPCERR_INTERNAL);
}

TEST_F(ZpcTest, ReadingOutsideInput) {
  struct Case {
    const char *what;
    std::string bytes;
    int rc;
  };
  // Each present entry is a 2-byte length followed by that many bytes, in entry order.
  const std::string ext_ok = Be32(0x5) + Be16(1) + "a" + Be16(2) + "bc"; // entries 0 and 2
  // Every refusal returns -12. A header length of 30 promises 6 extension bytes where only 4
  // follow; 27 leaves 3, fewer than the flags word. 0xFFFFFFFF + 2 and 0x80000000 + 0x80000000
  // wrap to 1 and 0 in 32 bits, so the sum must be checked without overflow. Flags 3 want entry 1
  // after entry 0, but only one byte is left for its length. Types 20 and 255 pass with any
  // lengths.
  const Case cases[] = {
      {"24-byte INIT_REQ", Frame(ZPC_FR_INIT_REQ, "", ""), 0},
      {"23 bytes", Frame(ZPC_FR_INIT_REQ, "", "").substr(0, 23), -12},
      {"empty", "", -12},
      {"foreign eye-catcher", "ZPCFRAMX" + Frame(ZPC_FR_INIT_REQ, "", "").substr(8), -12},
      {"header length below 24", Raw(ZPC_FR_INIT_REQ, 6, 23, 0, 0, 0), -12},
      {"header length 0", Raw(ZPC_FR_INIT_REQ, 6, 0, 0, 0, 0), -12},
      {"header longer than input", Raw(ZPC_FR_INIT_REQ, 6, 30, 0, 0, 0, "abcd"), -12},
      {"token past the input", Raw(ZPC_FR_DATA_WRAP, 6, 24, 5, 0, 0, "", "abcd"), -12},
      {"data past the input", Raw(ZPC_FR_DATA_OPEN, 6, 24, 0, 5, 0, "", "abcd"), -12},
      {"lengths that wrap around", Raw(ZPC_FR_DATA_MIC, 6, 24, 0xFFFFFFFF, 2, 0, "", "ab"), -12},
      {"both lengths huge", Raw(ZPC_FR_DATA_MIC, 6, 24, 0x80000000, 0x80000000, 0, "", "ab"), -12},
      {"DATA_WRAP with data", Frame(ZPC_FR_DATA_WRAP, "tok", "d"), -12},
      {"DATA_MIC without token", Frame(ZPC_FR_DATA_MIC, "", "data"), -12},
      {"INIT without token", Frame(ZPC_FR_INIT, "", "x"), -12},
      {"type 20 with anything", Frame(20, "t", "d"), 0},
      {"type 255 empty", Frame(255, "", ""), 0},
      {"short extension", Raw(ZPC_FR_INIT_REQ, 6, 27, 0, 0, 0, "abc"), -12},
      {"entry past the extension", Frame(ZPC_FR_INIT_REQ, "", "", 0, Be32(1) + Be16(5) + "abc"), -12},
      {"entry length cut", Frame(ZPC_FR_INIT_REQ, "", "", 0, Be32(3) + Be16(1) + "a" + std::string(1, '\0')), -12},
      {"flags word alone", Frame(ZPC_FR_INIT_REQ, "", "", 0, Be32(0)), 0},
      {"two entries", Frame(ZPC_FR_INIT_REQ, "", "", 0, ext_ok), 0},
      {"bytes left after the entries", Frame(ZPC_FR_INIT_REQ, "", "", 0, ext_ok + "zz"), 0},
      {"version 2: extension ignored", Frame(ZPC_FR_INIT_REQ, "", "", 0, Be32(1) + Be16(99), 2), 0},
  };
  // Level 3 traces why frames are refused or trimmed. The checks after the loop find the lines for
  // an entry of length 5 in a 3-byte room, an extension shorter than its flags word, a version 2
  // frame, and 2 stray bytes after the entries.
  Level(3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ZPC_FRAME f;
    Session s;
    EXPECT_EQ(Read(c.bytes, &f, s.h()), c.rc);
    // frames_taken rises only for a frame that was accepted.
    EXPECT_EQ(s.d.frames_taken, c.rc == 0 ? 1u : 0u);
    if (c.rc == 0) {
      // An accepted frame must consume exactly the bytes it was given.
      EXPECT_EQ(f.used, c.bytes.size());
    }
  }
  std::string trace = Trace();
  EXPECT_NE(trace.find("UnFrame: ext_header field too large (5)"), std::string::npos) << trace;
  EXPECT_NE(trace.find("UnFrame: short header extension length"), std::string::npos);
  EXPECT_NE(trace.find("ignoring header extensionsin Protocol V2 !"), std::string::npos);
  EXPECT_NE(trace.find("UnFrame(): unparsed header ext. left (len=2)--ignored."), std::string::npos);

  ZPC_FRAME f;
  // Absent entry 1 keeps a null pointer while entries 0 and 2 carry their lengths. A version 2
  // frame reports no extensions at all.
  ASSERT_EQ(Read(Frame(ZPC_FR_INIT_REQ, "", "", 0, ext_ok), &f), 0);
  EXPECT_EQ(f.ext_flags, 5u);
  EXPECT_EQ(f.ext[0].length, 1);
  EXPECT_EQ(f.ext[2].length, 2);
  EXPECT_EQ(f.ext[1].data, nullptr);
  ASSERT_EQ(Read(Frame(ZPC_FR_INIT_REQ, "", "", 0, Be32(1) + Be16(99), 2), &f), 0);
  EXPECT_EQ(f.ext_flags, 0u);
  EXPECT_EQ(f.ext[0].data, nullptr);
}

TEST_F(ZpcTest, AnnouncedLevels) {
  struct Case {
    unsigned flags, min, max, use;
  };
  // The flags word is kept as sent. Combinations where min exceeds use or use exceeds max read
  // back as all-zero levels, like a frame announcing none.
  const Case cases[] = {
      {0x0046, 0, 0, 0},                     // min 3, max 0, use 2
      {0x007C, 2, 3, 3},                     // min 2, max 3, use 3
      {0x0002 | 0x0008 | 0x0020, 1, 1, 1},   // all open
      {0x0006 | 0x0010 | 0x0040, 0, 0, 0},   // min 3 above use 2
      {0x0002 | 0x0010 | 0x0060, 0, 0, 0},   // use 3 above max 2
      {0x0001, 0, 0, 0},                     // none announced
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    ZPC_FRAME f;
    ASSERT_EQ(Read(Frame(ZPC_FR_INIT_REQ, "", "", c.flags), &f), 0);
    EXPECT_EQ(f.flags, c.flags);
    EXPECT_EQ(f.peer_qop_min, c.min);
    EXPECT_EQ(f.peer_qop_max, c.max);
    EXPECT_EQ(f.peer_qop_use, c.use);
  }
}

TEST_F(ZpcTest, FramesFollowOneAnother) {
  // Two frames back to back: the first is 24 + 5 = 29 bytes, and f.used shows where the second
  // begins.
  std::string two = Frame(ZPC_FR_DATA_OPEN, "", "first") + Frame(ZPC_FR_DATA_MIC, "mic", "second");
  std::vector<unsigned char> buf(two.begin(), two.end());
  ZPC_FRAME f;
  ASSERT_EQ(ZpcPUnFrame(nullptr, buf.data(), buf.size(), &f), 0);
  EXPECT_EQ(f.type, ZPC_FR_DATA_OPEN);
  EXPECT_EQ(Bytes(f.data, f.data_len), "first");
  ASSERT_EQ(f.used, 29u);
  ASSERT_EQ(ZpcPUnFrame(nullptr, buf.data() + f.used, buf.size() - f.used, &f), 0);
  EXPECT_EQ(f.type, ZPC_FR_DATA_MIC);
  EXPECT_EQ(Bytes(f.token, f.token_len), "mic");
  EXPECT_EQ(Bytes(f.data, f.data_len), "second");
  EXPECT_EQ(f.used, buf.size() - 29);
  // ZpcDetectFrame needs the whole eye-catcher, so seven bytes fail, as do eight bytes with the
  // wrong last letter.
  EXPECT_TRUE(ZpcDetectFrame(buf.data(), buf.size()));
  EXPECT_FALSE(ZpcDetectFrame(buf.data(), 7));
  EXPECT_FALSE(ZpcDetectFrame("ZPCFRAMX", 8));
}

TEST_F(ZpcTest, ErrorNotice) {
  Session s;
  s.d.mech_id = 2;
  const unsigned char key[] = {0x00, 0x02, 0x04, 0x01, 's', 'r', 'v'};
  // The own name key goes into entry 0. The printable name holds 0xE9, which the frame carries as
  // '?'.
  ASSERT_EQ(ZpcPSetNameAclKey(&s.d.me, key, sizeof key), 0);
  snprintf(s.d.me.print, sizeof s.d.me.print, "p:CN=srv\xe9");
  // AUTH_MISMATCH is refused as a code to send, while WRONG_TARGET is accepted.
  EXPECT_EQ(ZpcPMakeErrorFrame(s.h(), ZPCERR_AUTH_MISMATCH, 0, &s.d.frame), ZPCERR_INTERNAL);
  ASSERT_EQ(ZpcPMakeErrorFrame(s.h(), ZPCERR_WRONG_TARGET, 0, &s.d.frame), 0);

  ZPC_FRAME f;
  // The notice has no token and one zero data byte. Flags 0x0D mark entries 0, 2 and 3: the name
  // key, the printable name and the 2-byte code.
  ASSERT_EQ(ZpcPUnFrame(nullptr, s.d.frame.data, s.d.frame.length, &f), 0);
  EXPECT_EQ(f.type, ZPC_FR_ERROR);
  EXPECT_EQ(f.token_len, 0u);
  ASSERT_EQ(f.data_len, 1u);
  EXPECT_EQ(f.data[0], 0);
  EXPECT_EQ(f.ext_flags, 0x0Du);
  EXPECT_EQ(Bytes(f.ext[0].data, f.ext[0].length), Bytes(key, sizeof key));
  EXPECT_EQ(Bytes(f.ext[2].data, f.ext[2].length), "p:CN=srv?");
  EXPECT_EQ(Bytes(f.ext[3].data, f.ext[3].length), std::string("\x00\x28", 2));

  // Received: the failure is the initiator's, and the name is whom it reached.
  Session ini;
  // An initiating session takes the sender's name key as its peer key and enters ERROR. The
  // error's parameter names whom it reached, and the RC field records -40.
  ini.d.state = ZPC_ST_INITIATING;
  EXPECT_EQ(ZpcPReceiveErrorFrame(ini.h(), &f), ZPCERR_WRONG_TARGET);
  EXPECT_EQ(ini.d.state, static_cast<uint32_t>(ZPC_ST_ERROR));
  ASSERT_NE(ini.d.peer.aclkey, nullptr);
  EXPECT_EQ(Bytes(ini.d.peer.aclkey, ini.d.peer.aclkey_len), Bytes(key, sizeof key));
  ASSERT_NE(ini.d.err, nullptr);
  EXPECT_EQ(ini.d.err->code, ZPCERR_WRONG_TARGET);
  EXPECT_STREQ(static_cast<const char *>(ini.d.err->param), "answer from=\"p:CN=srv?\"");
  EXPECT_EQ(Field(ERR_FLD_RC), "-40");

  // Without a printable name the entry is left out.
  Session anon;
  // Flags 0x09 leave entries 0 and 3, and entry 0 has length 0.
  ASSERT_EQ(ZpcPMakeErrorFrame(anon.h(), ZPCERR_WRONG_TARGET, 0, &anon.d.frame), 0);
  ASSERT_EQ(ZpcPUnFrame(nullptr, anon.d.frame.data, anon.d.frame.length, &f), 0);
  EXPECT_EQ(f.ext_flags, 0x09u);
  EXPECT_EQ(f.ext[0].length, 0);
}

TEST_F(ZpcTest, ErrorNoticesFromPeers) {
  struct Case {
    const char *what;
    std::string ext;
    int rc;
    const char *message;
  };
  // Flags 0x8 mark entry 3, the code, and 0x18 adds entry 4, a text. A missing, one-byte or zero
  // code gives -10. Code 12 is returned as -12 with a trace line. The text stops at its control
  // byte, leaving "gone".
  const Case cases[] = {
      {"no code", Be32(0x1) + Be16(0), -10, nullptr},
      {"code of one byte", Be32(0x8) + Be16(1) + "\x28", -10, nullptr},
      {"code 0", Be32(0x8) + Be16(2) + std::string(2, '\0'), -10, nullptr},
      {"another code", Be32(0x8) + Be16(2) + std::string("\x00\x0c", 2), -12, nullptr},
      {"with a text", Be32(0x18) + Be16(2) + std::string("\x00\x28", 2) + Be16(6) + "gone\x01x", -40, "gone"},
  };
  Level(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> buf;
    std::string bytes = Frame(ZPC_FR_ERROR, "", std::string(1, '\0'), 0, c.ext);
    buf.assign(bytes.begin(), bytes.end());
    ZPC_FRAME f;
    ASSERT_EQ(ZpcPUnFrame(nullptr, buf.data(), buf.size(), &f), 0);
    Session s;
    EXPECT_EQ(ZpcPReceiveErrorFrame(s.h(), &f), c.rc);
    // Every notice leaves the session in ERROR, and none of these frames sets a peer name key.
    EXPECT_EQ(s.d.state, static_cast<uint32_t>(ZPC_ST_ERROR));
    EXPECT_EQ(s.d.peer.aclkey, nullptr);
    if (c.message != nullptr) {
      ASSERT_NE(s.d.err, nullptr);
      EXPECT_STREQ(s.d.err->message, c.message);
    }
  }
  std::string trace = Trace();
  EXPECT_NE(trace.find("ZpcPReceiveErrorFrame(): Error code missing in ERROR-Frame!"), std::string::npos) << trace;
  EXPECT_NE(trace.find("ZpcPReceiveErrorFrame(): Unexpected Error -12 from remote"), std::string::npos) << trace;
}

TEST_F(ZpcTest, FrameBuffers) {
  ZPC_BUFFER b = {};
  ASSERT_EQ(ZpcPAllocBuffer(&b, 100, 0), 0);
  // 100 + 2143 = 2243 rounded down to a multiple of 2048 is 2048, minus 40 gives 2008. 56 bytes
  // are held back, leaving 1952 usable.
  EXPECT_EQ(b.capacity, 2008u);
  EXPECT_EQ(b.usable, 2008u - 56);
  unsigned char *first = b.data;
  // A request that already fits keeps the same memory.
  EXPECT_EQ(ZpcPAllocBuffer(&b, 2008 - 56, 0), 0);
  EXPECT_EQ(b.data, first) << "large enough: kept";
  memcpy(b.data, "abc", 3);
  b.length = 3;
  zpc_max_wrap_overhead = 100;
  // With the last argument 1, the global overhead of 100 is added: (1952 + 100 + 2143) & ~2047 is
  // 4096, minus 40 gives 4056, and 3900 stay usable. The 3 bytes already stored are carried over.
  ASSERT_EQ(ZpcPAllocBuffer(&b, 2008 - 56, 1), 0);
  EXPECT_EQ(b.capacity, ((2008u - 56 + 100 + 2143) & ~2047u) - 40);
  EXPECT_EQ(b.usable, b.capacity - 100 - 56);
  EXPECT_EQ(b.length, 3u);
  EXPECT_EQ(Bytes(b.data, 3), "abc");
  // An all-ones request fails with NO_RESOURCE. The global is set back to 0 so that later tests
  // run without the overhead.
  EXPECT_EQ(ZpcPAllocBuffer(&b, ~0ull, 0), ZPCERR_NO_RESOURCE);
  zpc_max_wrap_overhead = 0;
  // Freeing clears both the pointer and the capacity.
  ZpcPFreeBuffer(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.capacity, 0u);
}

TEST_F(ZpcTest, NetworkCharacters) {
  Level(2);
  unsigned char net[16];
  memset(net, 0xAA, sizeof net);
  // Characters with no network form, here 0x01 and 0xE9, become '?' with a trace line. 7 bytes are
  // written and the rest of the 16 are zeroed.
  EXPECT_EQ(ZpcPStringToNet("ab~\x01\xe9?z", 7, net, sizeof net), 7u);
  EXPECT_EQ(Bytes(net, 8), std::string("ab~???z\0", 8));
  EXPECT_EQ(net[15], 0) << "the rest is zeroed";
  EXPECT_NE(Trace().find("ZpcPStringToNet(): unrecognized char code 1 in \"local\" string:"), std::string::npos);
  // With room for 4, only 3 characters fit before the terminator.
  EXPECT_EQ(ZpcPStringToNet("abcdef", 6, net, 4), 3u);
  EXPECT_EQ(Bytes(net, 4), std::string("abc\0", 4));

  char text[16];
  const unsigned char in[] = {'a', 0xE9, 'b', 0x7E, 0x0A, 'c'};
  // 0xE9 becomes '?', the line feed stops the copy, and 4 characters are returned.
  EXPECT_EQ(ZpcPNetToString(in, sizeof in, text, sizeof text), 4u);
  EXPECT_STREQ(text, "a?b~") << "a control character ends the text";
  EXPECT_NE(Trace().find("ZpcPNetToString(): unrecognized char code 233 in \"network\" string:"), std::string::npos);
  const unsigned char del[] = {'x', 0x7F, 'y'};
  // DEL also ends the text, after one character.
  EXPECT_EQ(ZpcPNetToString(del, sizeof del, text, sizeof text), 1u);

  size_t n = 99;
  // An empty input yields null with n set to 0. The third argument caps the output, so a cap of 5
  // keeps only p:CN= and never reaches the 0xFF.
  EXPECT_EQ(ZpcPExternalizeString("", 0, 256, &n), nullptr);
  EXPECT_EQ(n, 0u);
  unsigned char *ext = ZpcPExternalizeString("p:CN=x\xff", 7, 5, &n);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(Bytes(ext, n), "p:CN=");
  free(ext);
  // A zero length gives null, and a cap of 2 keeps 'a' and the '?' made from 0xE9. The caller
  // releases each result with free().
  EXPECT_EQ(ZpcPLocalizeString(in, 0, 256), nullptr);
  char *loc = ZpcPLocalizeString(in, sizeof in, 2);
  ASSERT_NE(loc, nullptr);
  EXPECT_STREQ(loc, "a?");
  free(loc);
}

} // namespace
