// Zpc session export and import through the test mechanism: what a block
// keeps, when an export must refuse, and images that must be refused.

#include <string.h>

#include "tests/krn/zpc/zpcpair.h"

using namespace zpctest;

namespace {

// Typed as uint32_t so that EXPECT_EQ compares it with the handle's state without a signedness
// mismatch, as the casts on ZPC_ST_NONE and ZPC_ST_ACCEPTING elsewhere do.
constexpr uint32_t kEstablished = ZPC_ST_ESTABLISHED;
// Every exported block starts with a full copy of the handle descriptor, and the context bytes
// begin right at this offset. A session without context exports just this record plus both name
// keys.
constexpr size_t kRecord = sizeof(ZPC_HDL_DESC);

// Fixture over the initiator and acceptor pair i_ and a_ from ZpcPairTest. The helpers take the
// expected return code so that each test states only what it changes.
class ZpcExportTest : public ZpcPairTest {
 protected:
  // Exports *h in the form where the library returns the block, and copies the block into a
  // string. On a refused export the block pointer stays null and an empty string comes back. fixed
  // is passed through so the caller can check what the export put there: 0 after success, 1 after
  // a TRY_LATER or buffer refusal.
  std::string Export(ZPC_HDL *h, int *fixed, int expect = 0) {
    const void *block = nullptr;
    size_t length = 0;
    EXPECT_EQ(ZpcExportContext(h, &block, &length, fixed), expect);
    return block != nullptr ? Bytes(block, length) : std::string();
  }
  ZPC_HDL Import(const std::string &block, int expect = 0) {
    // Seeded with a non-null value so that a failed import is seen to clear the handle, not merely
    // to leave it alone.
    ZPC_HDL h = reinterpret_cast<ZPC_HDL>(1);
    EXPECT_EQ(ZpcImportContext(block.data(), block.size(), &h), expect);
    if (expect != 0) { EXPECT_EQ(h, nullptr); }
    return h;
  }
  // Reads the fixed record from the front of a block. The block must hold at least kRecord bytes,
  // which every block from a successful export does.
  static ZPC_HDL_DESC Image(const std::string &block) {
    ZPC_HDL_DESC d;
    memcpy(&d, block.data(), sizeof d);
    return d;
  }
};

TEST_F(ZpcExportTest, EstablishedSessionGoesOnAfterImport) {
  // The test mechanism is given a context_time of 500, and the imported handle is later expected
  // to carry a refresh_watermark of 250.
  tm_->Set("context_time", 500);
  Up();
  ASSERT_EQ(ZpcSetQOP(i_, 2, 3, 3), 0);
  Establish();
  for (ZPC_HDL *side : {&i_, &a_}) {
    SCOPED_TRACE(side == &i_ ? "initiator" : "acceptor");
    // Copied before export, because a successful export releases the handle and sets *side to
    // null, so nothing can be read from it afterwards.
    ZPC_HDL_DESC before = **side;
    std::string me((*side)->me.print), peer((*side)->peer.print);
    // Starts at 1 so that the check below proves the export wrote 0 into it.
    int fixed = 1;
    std::string block = Export(side, &fixed);
    EXPECT_EQ(*side, nullptr);
    EXPECT_EQ(fixed, 0);
    ZPC_HDL_DESC image = Image(block);
    // The image records its own record size, while the handle rebuilt from it reports export_size
    // 0.
    EXPECT_EQ(image.export_size, kRecord);
    EXPECT_GT(image.export_ctx_len, 0u);
    // The image carries no address of this process.
    EXPECT_EQ(image.me.aclkey, nullptr);
    EXPECT_EQ(image.peer.aclkey, nullptr);
    EXPECT_EQ(image.frame.data, nullptr);
    EXPECT_EQ(image.err, nullptr);
    *side = Import(block);
    ASSERT_NE(*side, nullptr);
    ZPC_HDL h = *side;
    // Import allocates a fresh handle, which must get back the state, role, all levels and both
    // printable names. The peer name must also come back through the public getter.
    EXPECT_EQ(h->state, kEstablished);
    EXPECT_EQ(h->role, before.role);
    EXPECT_EQ(h->qop_use, before.qop_use);
    EXPECT_EQ(h->qop_min, before.qop_min);
    EXPECT_EQ(h->qop_max, before.qop_max);
    EXPECT_EQ(h->qop_last_recv, before.qop_last_recv);
    EXPECT_EQ(h->refresh_watermark, 250);
    EXPECT_STREQ(h->me.print, me.c_str());
    EXPECT_STREQ(h->peer.print, peer.c_str());
    const char *name = nullptr;
    ASSERT_EQ(ZpcGetPeerName(h, &name), 0);
    EXPECT_STREQ(name, peer.c_str());
    EXPECT_EQ(h->export_size, 0u);
  }
  std::string data;
  // Both ends have now been exported and imported once. Traffic in both directions shows their
  // contexts still match each other.
  ASSERT_EQ(Send(i_, a_, "after import", &data), 0);
  EXPECT_EQ(data, "after import");
  ASSERT_EQ(Send(a_, i_, "and back", &data), 0);
  EXPECT_EQ(data, "and back");
}

TEST_F(ZpcExportTest, EstablishedSessionMovesToAnotherProcess) {
  Up();
  ASSERT_EQ(ZpcSetQOP(i_, 2, 3, 2), 0);
  ASSERT_EQ(ZpcSetQOP(a_, 1, 3, 1), 0);
  Establish();
  std::string to_moved;
  // The acceptor wraps data for the initiator before the initiator moves. The new process must
  // therefore read a frame made against the context as it stood at export.
  ASSERT_EQ(Out(a_, "to the new process", &to_moved), 0);
  int fixed = 1;
  std::string block = Export(&i_, &fixed);
  ASSERT_EQ(fixed, 0);
  std::string from_moved;
  // RunImportPeer imports the block in another process, reads to_moved, sends the given text back
  // through from_moved and returns a text report. The substring checks read the restored role,
  // levels, watermark, peer name and received data from that report.
  std::string report = RunImportPeer(block, to_moved, "from the new process", &from_moved);
  EXPECT_NE(report.find("role=1 use=2 min=2 max=3 watermark=600 "), std::string::npos) << report;
  EXPECT_NE(report.find(" peer=p:acc@ZPCTEST "), std::string::npos) << report;
  EXPECT_NE(report.find(" data=to the new process"), std::string::npos) << report;
  ASSERT_FALSE(from_moved.empty()) << report;
  // The reply made in the other process must be a DATA_MIC frame, and the acceptor here must still
  // be able to read it.
  EXPECT_EQ(FrameType(from_moved), static_cast<unsigned>(ZPC_FR_DATA_MIC));
  std::string data, back;
  ASSERT_EQ(In(a_, from_moved, &data, &back), 0);
  EXPECT_EQ(data, "from the new process");
}

TEST_F(ZpcExportTest, SessionsWithoutContext) {
  Up();
  // A session in state NONE.
  ZPC_HDL h = nullptr;
  // A fresh handle with only its own name set. There is no context yet, so export succeeds without
  // any handshake.
  ASSERT_EQ(ZpcSessionInit(&h), 0);
  ASSERT_EQ(ZpcSetMyName(h, "p:me@ZPCTEST"), 0);
  int fixed = 1;
  std::string block = Export(&h, &fixed);
  EXPECT_EQ(fixed, 0);
  EXPECT_EQ(h, nullptr);
  ZPC_HDL_DESC image = Image(block);
  EXPECT_EQ(image.export_ctx_len, 0u);
  // With no context the block is only the record and the two name keys. The own key is non-empty
  // because a name was set.
  EXPECT_EQ(block.size(), kRecord + image.me.aclkey_len + image.peer.aclkey_len);
  EXPECT_GT(image.me.aclkey_len, 0u);
  h = Import(block);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->state, static_cast<uint32_t>(ZPC_ST_NONE));
  EXPECT_STREQ(h->me.print, "p:me@ZPCTEST");
  ZpcSessionDone(&h);

  // An acceptor waiting for its peer holds nothing yet and moves too.
  block = Export(&a_, &fixed);
  EXPECT_EQ(fixed, 0);
  // Up() leaves a_ before any handshake frame, so like the NONE session it exports with fixed 0.
  // Establish() then completes the handshake on the imported handle.
  a_ = Import(block);
  ASSERT_NE(a_, nullptr);
  Establish();
}

TEST_F(ZpcExportTest, ExportDuringHandshakeIsRefusedAndTheHandshakeGoesOn) {
  // With rounds set to 2 the handshake needs the longer exchange below, so both sides can be
  // caught holding a partial context.
  tm_->Set("rounds", 2);
  Up();
  // Starts at 0 so that the check proves a refused export sets it to 1.
  int fixed = 0;
  Export(&i_, &fixed, ZPCERR_TRY_LATER); // holds credentials
  EXPECT_EQ(fixed, 1);
  ASSERT_NE(i_, nullptr);
  std::string init, data, accept;
  ASSERT_EQ(Out(i_, "x", &init), 0);
  ASSERT_EQ(In(a_, init, &data, &accept), 0);
  ASSERT_EQ(a_->state, static_cast<uint32_t>(ZPC_ST_ACCEPTING));
  // Once the acceptor is in ACCEPTING, each side refuses export with TRY_LATER and keeps both its
  // handle and its ctx.
  for (ZPC_HDL *side : {&i_, &a_}) {
    fixed = 0;
    Export(side, &fixed, ZPCERR_TRY_LATER);
    EXPECT_EQ(fixed, 1);
    ASSERT_NE(*side, nullptr);
    EXPECT_NE((*side)->ctx, nullptr);
  }
  std::string got, none;
  // The rest of the handshake: the initiator answers the accept token, the acceptor answers that,
  // and the initiator takes the last accept token. After that, data flows.
  ASSERT_EQ(In(i_, accept, &data, &init), 0);
  ASSERT_EQ(In(a_, init, &data, &accept), 0);
  ASSERT_EQ(In(i_, accept, &data, &none), 0);
  ASSERT_EQ(Send(i_, a_, "y", &got), 0);
  EXPECT_EQ(got, "y");
  EXPECT_EQ(a_->state, kEstablished);
}

TEST_F(ZpcExportTest, ExportIntoTheCallersBuffer) {
  Up();
  Establish();
  std::vector<unsigned char> buffer(40000, 0xEE);
  size_t length = 1;
  int fixed = 0;
  // 27999 is refused as an argument error, while 28000 passes that check below, so 28000 is the
  // smallest size accepted. length is seeded with 1 so that its clearing to 0 can be seen.
  EXPECT_EQ(ZpcExportContext_r(&i_, buffer.data(), 27999, &length, &fixed), ZPCERR_FUNC_ARGS);
  EXPECT_EQ(fixed, 1);
  ASSERT_NE(i_, nullptr);
  // A block that does not fit: the session stays, its context re-imported.
  tm_->Set("export_pad", 30000);
  // export_pad makes the block larger than 28000 bytes. The call reports BUFFER_TOO_SMALL with
  // length 0, and the session keeps working with its context.
  EXPECT_EQ(ZpcExportContext_r(&i_, buffer.data(), 28000, &length, &fixed), ZPCERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(fixed, 1);
  EXPECT_EQ(length, 0u);
  ASSERT_NE(i_, nullptr);
  EXPECT_EQ(i_->state, kEstablished);
  EXPECT_NE(i_->ctx, nullptr);
  std::string data;
  ASSERT_EQ(Send(i_, a_, "still usable", &data), 0);
  EXPECT_EQ(data, "still usable");
  // One that fits: copied, the rest of the buffer zeroed.
  tm_->Reset();
  // After Reset the block fits and the handle is released. Bytes from length up to 27999 are
  // zeroed and byte 28000 keeps its 0xEE, so nothing is written past the given size.
  ASSERT_EQ(ZpcExportContext_r(&i_, buffer.data(), 28000, &length, &fixed), 0);
  EXPECT_EQ(fixed, 0);
  EXPECT_EQ(i_, nullptr);
  EXPECT_EQ(buffer[length], 0);
  EXPECT_EQ(buffer[27999], 0);
  EXPECT_EQ(buffer[28000], 0xEE);
  i_ = Import(std::string(reinterpret_cast<char *>(buffer.data()), length));
  ASSERT_NE(i_, nullptr);
  ASSERT_EQ(Send(i_, a_, "moved", &data), 0);
  EXPECT_EQ(data, "moved");
  // Arguments.
  const void *block = nullptr;
  EXPECT_EQ(ZpcExportContext(&i_, &block, nullptr, &fixed), ZPCERR_FUNC_ARGS);
  EXPECT_EQ(ZpcExportContext(&i_, nullptr, &length, &fixed), ZPCERR_FUNC_ARGS);
  EXPECT_EQ(ZpcExportContext(&i_, &block, &length, nullptr), ZPCERR_FUNC_ARGS);
  // A null buffer is refused even when the size given is large enough.
  EXPECT_EQ(ZpcExportContext_r(&i_, nullptr, 30000, &length, &fixed), ZPCERR_FUNC_ARGS);
  // An all-zero descriptor is not a handle the library issued, so export rejects it with
  // BAD_ZPC_HDL.
  ZPC_HDL_DESC fake = {};
  ZPC_HDL bad = &fake;
  EXPECT_EQ(ZpcExportContext(&bad, &block, &length, &fixed), ZPCERR_BAD_ZPC_HDL);
}

TEST_F(ZpcExportTest, ForgedImagesAreRefused) {
  Up();
  Establish();
  int fixed = 0;
  std::string good = Export(&i_, &fixed);
  ASSERT_FALSE(good.empty());
  Import(good + "x", ZPCERR_INTERNAL); // one byte longer than its parts
  Import(good.substr(0, good.size() - 1), ZPCERR_INTERNAL);
  // A block shorter than the fixed record is an argument error. A block whose length disagrees
  // with its parts, one byte longer or shorter, fails as INTERNAL.
  Import(good.substr(0, kRecord - 1), ZPCERR_FUNC_ARGS);
  Import("", ZPCERR_FUNC_ARGS);

  using Forge = void (*)(ZPC_HDL_DESC *);
  // Each case changes a single field of a good image, writes it back and must be refused with
  // INTERNAL, leaving the handle null.
  const struct {
    const char *what;
    Forge forge;
  } cases[] = {
      {"state 99", [](ZPC_HDL_DESC *d) { d->state = 99; }},
      {"role 7", [](ZPC_HDL_DESC *d) { d->role = 7; }},
      {"transport 2", [](ZPC_HDL_DESC *d) { d->transport = 2; }},
      {"use 5", [](ZPC_HDL_DESC *d) { d->qop_use = 5; }},
      {"min 5", [](ZPC_HDL_DESC *d) { d->qop_min = 5; }},
      {"max available 4", [](ZPC_HDL_DESC *d) { d->qop_max_avail = 4; }},
      {"last received 9", [](ZPC_HDL_DESC *d) { d->qop_last_recv = 9; }},
      {"peer use 7", [](ZPC_HDL_DESC *d) { d->peer_qop_use = 7; }},
      {"idx 9", [](ZPC_HDL_DESC *d) { d->idx = 9; }},
      {"eye-catcher", [](ZPC_HDL_DESC *d) { d->eyecatcher = 0; }},
      {"export size", [](ZPC_HDL_DESC *d) { d->export_size += 8; }},
      {"own name past the block", [](ZPC_HDL_DESC *d) { d->me.aclkey_len = 60000; }},
      {"peer name past the block", [](ZPC_HDL_DESC *d) { d->peer.aclkey_len += 1; }},
      {"context past the block", [](ZPC_HDL_DESC *d) { d->export_ctx_len = 0xFFFFFFF0u; }},
      {"name offset", [](ZPC_HDL_DESC *d) { d->me.name_offset = 0xFFFF; }},
      {"text offset", [](ZPC_HDL_DESC *d) { d->peer.text_offset = 300; }},
      {"handshake state", [](ZPC_HDL_DESC *d) { d->state = ZPC_ST_INITIATING; }},
      {"established without context", [](ZPC_HDL_DESC *d) { d->export_ctx_len = 0; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string block = good;
    ZPC_HDL_DESC d = Image(block);
    c.forge(&d);
    memcpy(&block[0], &d, sizeof d);
    // With the context length forced to 0, the context bytes are also cut out. The block's size
    // then matches its parts again, so only the rule against an established state without context
    // can refuse it.
    if (strcmp(c.what, "established without context") == 0) block.erase(kRecord, Image(good).export_ctx_len);
    Import(block, ZPCERR_INTERNAL);
  }

  // Garbage in every address: none of it is used.
  std::string block = good;
  // Every pointer field, including both name keys' addresses, is overwritten, and the own
  // printable name is filled with no terminator. Import must not take any of these from the image.
  ZPC_HDL_DESC d = Image(block);
  memset(&d.err, 0xA5, sizeof d.err);
  memset(&d.frame, 0xA5, sizeof d.frame);
  memset(&d.ctx, 0xA5, sizeof d.ctx);
  memset(&d.gss_name, 0xA5, sizeof d.gss_name);
  memset(&d.cred, 0xA5, sizeof d.cred);
  memset(&d.unwrapped, 0xA5, sizeof d.unwrapped);
  memset(&d.me.aclkey, 0xA5, sizeof d.me.aclkey);
  memset(&d.peer.aclkey, 0xA5, sizeof d.peer.aclkey);
  memset(&d.target, 0xA5, sizeof d.target);
  memset(d.me.print, 'x', sizeof d.me.print); // no terminator either
  memcpy(&block[0], &d, sizeof d);
  i_ = Import(block);
  ASSERT_NE(i_, nullptr);
  EXPECT_EQ(i_->err, nullptr);
  EXPECT_EQ(i_->cred, nullptr);
  // The unterminated name comes back cut to one byte less than its field, so it ends with a
  // terminator.
  EXPECT_EQ(strlen(i_->me.print), sizeof d.me.print - 1);
  std::string data;
  ASSERT_EQ(Send(i_, a_, "survived", &data), 0);
  EXPECT_EQ(data, "survived");
  // A context the mechanism refuses leaves nothing behind.
  block = good;
  // Spoiling the first context byte makes the mechanism's own import fail. The call reports
  // ZPCERR_GSSAPI, and Import checks that the handle stays null.
  block[kRecord] = '#';
  Import(block, ZPCERR_GSSAPI);
}

TEST_F(ZpcExportTest, NoDataTokenOrBlockInTheTrace) {
  static const char kMarker[] = "MARKER-5f3e-PLAINTEXT";
  Up();
  // Tracing is set to level 4 before the handshake. ClearTrace then drops the handshake's lines,
  // so only the calls below are searched.
  Level(4);
  Establish();
  ClearTrace();
  std::string data, wrapped;
  ASSERT_EQ(Out(i_, kMarker, &wrapped), 0);
  ASSERT_EQ(In(a_, wrapped, &data, &data), 0);
  ASSERT_EQ(ZpcSetQOP(i_, 2, 2, 2), 0);
  // Makes the next Out go through a failing protection call, so an error path also writes to the
  // trace; the result of that call is ignored.
  tm_->Set("fail_get_mic", 0xD0000);
  Out(i_, kMarker, &wrapped); // a failing protection call
  tm_->Reset();
  int fixed = 0;
  std::string block = Export(&i_, &fixed);
  std::string broken = block;
  broken[kRecord] = '#';
  // A refused import adds the mechanism's failure path to the trace as well.
  Import(broken, ZPCERR_GSSAPI);
  std::string t = Trace();
  EXPECT_NE(t.find("ZpcExportContext"), std::string::npos);
  EXPECT_NE(t.find("ZpcImportContext"), std::string::npos);
  // Neither the marker, a fragment of it, nor its hex form may appear.
  EXPECT_EQ(t.find("MARKER"), std::string::npos) << t;
  EXPECT_EQ(t.find("5f3e"), std::string::npos);
  EXPECT_EQ(t.find("4d41524b4552"), std::string::npos); // the marker in hex
  // The exported context names both parties in the test mechanism's form.
  std::string token = block.substr(kRecord, Image(block).export_ctx_len);
  // The first eight bytes of the exported token must not show up in the trace, and no hex dump may
  // appear at all.
  EXPECT_EQ(t.find(token.substr(0, 8)), std::string::npos);
  EXPECT_EQ(t.find("hexdump"), std::string::npos);
}

} // namespace
