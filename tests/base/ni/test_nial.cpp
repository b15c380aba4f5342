// The accept list's set-up, classification and listing, and the table of
// peers traced in full, without remote peers: loopback peers are never
// counted. The namespace tests show both at work on remote connections.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "tests/base/ni/nitest.h"

namespace {

class NiAlTest : public nitest::NiStarted {
protected:
  void TearDown() override {
    NiAlRelease();
    nitest::NiStarted::TearDown();
  }
};

// Each rejected set of limits fails only the check named in its case, and the cases follow the
// order of the checks. For example, {10, 1, 5, 2} passes the size check and every "< 1" check, so
// the detail names only "maxSuspiciousConns > maxUnknownConns".
TEST_F(NiAlTest, LimitsAreCheckedInOrder) {
  struct Case {
    unsigned size;
    uint16_t unk, fri, sus;
    const char *test; // null: accepted
  } cases[] = {
      {9, 3, 5, 1, "addrListSize < 10"},
      {10, 0, 5, 1, "maxUnknownConns < 1"},
      {10, 3, 0, 1, "maxFriendlyConns < 1"},
      {10, 3, 5, 0, "maxSuspiciousConns < 1"},
      {10, 1, 5, 2, "maxSuspiciousConns > maxUnknownConns"},
      {10, 2, 1, 1, "maxUnknownConns > maxFriendlyConns"},
      {10, 3, 5, 1, nullptr},
  };
  // Each case clears the error record first, so the detail compared afterwards belongs to this
  // call alone.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    ErrClear();
    if (c.test == nullptr) {
      EXPECT_EQ(NiAlInit(c.size, c.unk, c.fri, c.sus), 0);
    } else {
      EXPECT_EQ(NiAlInit(c.size, c.unk, c.fri, c.sus), NIEINVAL);
      EXPECT_EQ(Field(ERR_FLD_DETAIL), std::string("NiAlInit: parameter invalid (") + c.test + ")");
    }
  }
  // After the accepted last case the list exists, so a second NiAlInit gives NIECALL rather than
  // NIEINVAL.
  EXPECT_EQ(NiAlInit(10, 3, 5, 1), NIECALL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiAlInit: accept list already initialized");
  EXPECT_EQ(NiAlRelease(), 0);
  // A second release gives NIECALL, so NiAlRelease keeps no count and is not idempotent.
  EXPECT_EQ(NiAlRelease(), NIECALL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiAlRelease: accept list not initialized");
  // Equal limits are allowed.
  EXPECT_EQ(NiAlInit(10, 1, 1, 1), 0);
}

// The list keeps peers in the order their entries were made; a later change of type leaves the
// entry where it is. Counts stay zero because no connection from these peers exists.
TEST_F(NiAlTest, PeersClassifiedByAddressAndListed) {
  NI_NODEADDR *addrs = nullptr;
  unsigned char *types = nullptr;
  uint16_t *counts = nullptr;
  // The value 99 proves that the call writes zero itself rather than leaving n as it was.
  unsigned n = 99;
  const NI_NODEADDR a = nitest::Addr("::ffff:192.0.2.1");
  const NI_NODEADDR b = nitest::Addr("2001:db8::2");
  // Before NiAlInit both calls refuse with NIECALL.
  EXPECT_EQ(NiAlChangeType2(&a, NI_AL_TYPE_FRIENDLY, 1), NIECALL);
  EXPECT_EQ(NiAlGetList(&addrs, &types, &counts, &n), NIECALL);

  ASSERT_EQ(NiAlInit(10, 3, 5, 1), 0);
  EXPECT_EQ(NiAlChangeType2(&a, NI_AL_TYPE_INVADER, 0), 0); // no entry made
  // Counts may be passed as null when only addresses and types are wanted.
  ASSERT_EQ(NiAlGetList(&addrs, &types, nullptr, &n), 0);
  EXPECT_EQ(n, 0u);
  // The arrays handed back belong to the caller, who releases them with free.
  free(addrs);
  free(types);
  EXPECT_EQ(NiAlChangeType2(&a, NI_AL_TYPE_INVADER, 1), 0);
  EXPECT_EQ(NiAlChangeType2(&b, NI_AL_TYPE_SUSPICIOUS, 1), 0);
  EXPECT_EQ(NiAlChangeType2(&a, NI_AL_TYPE_FRIENDLY, 1), 0); // changes its type only
  ASSERT_EQ(NiAlGetList(&addrs, &types, &counts, &n), 0);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(nitest::Hex(addrs[0]), nitest::Hex(a));
  EXPECT_EQ(types[0], NI_AL_TYPE_FRIENDLY);
  EXPECT_EQ(nitest::Hex(addrs[1]), nitest::Hex(b));
  EXPECT_EQ(types[1], NI_AL_TYPE_SUSPICIOUS);
  // Both counts are zero because no connection from either peer was ever made.
  EXPECT_EQ(counts[0] + counts[1], 0);
  free(addrs);
  free(types);
  free(counts);

  // Wrong arguments, in the order they are checked.
  const NI_NODEADDR lo = nitest::Addr("::ffff:127.0.0.1");
  // These are checked in this order: a null address, then a loopback address, then any type other
  // than friendly, suspicious or invader. Both unknown and the unlisted value 5 fail that last
  // check.
  struct Case {
    const NI_NODEADDR *addr;
    unsigned char type;
    const char *test;
  } cases[] = {
      {nullptr, NI_AL_TYPE_FRIENDLY, "pPeerAddr == NULL"},
      {&lo, NI_AL_TYPE_FRIENDLY, "NiILocalCheck(pPeerAddr, &tf) == TRUE"},
      {&a, NI_AL_TYPE_UNKNOWN, "newEntryType != NI_AL_TYPE_FRIENDLY && newEntryType != NI_AL_TYPE_SUSPICIOUS && "
                               "newEntryType != NI_AL_TYPE_INVADER"},
      {&a, 5, "newEntryType != NI_AL_TYPE_FRIENDLY && newEntryType != NI_AL_TYPE_SUSPICIOUS && "
              "newEntryType != NI_AL_TYPE_INVADER"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.test);
    ErrClear();
    EXPECT_EQ(NiAlChangeType2(c.addr, c.type, 1), NIEINVAL);
    EXPECT_EQ(Field(ERR_FLD_DETAIL), std::string("NiAlChangeType: parameter invalid (") + c.test + ")");
  }
  // A null address array, type array or count pointer each gives NIEINVAL; only the counts pointer
  // may be null.
  EXPECT_EQ(NiAlGetList(nullptr, &types, nullptr, &n), NIEINVAL);
  EXPECT_EQ(NiAlGetList(&addrs, nullptr, nullptr, &n), NIEINVAL);
  EXPECT_EQ(NiAlGetList(&addrs, &types, nullptr, nullptr), NIEINVAL);
}

// Loopback connections are never counted, so a list of one connection per
// peer refuses none of them; classifying them changes nothing.
TEST_F(NiAlTest, LoopbackPeersAreNeverCounted) {
  // With every limit at 1, a counted second connection from the same peer would exceed the unknown
  // limit.
  ASSERT_EQ(NiAlInit(10, 1, 1, 1), 0);
  // A free port is requested; the chosen port is written back into port, which the connects below
  // use.
  uint16_t port = NI_FIND_FREE_PORT;
  NI_HDL lis = -1;
  ASSERT_EQ(NiServerHandleEx(nullptr, &port, NI_PROTO_FAM_IPv4, 0, &lis), 0);
  const NI_NODEADDR lo = nitest::Addr("::ffff:127.0.0.1");
  NI_HDL con[3];
  NI_HDL acc[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(NiRawHandleForAddr(&lo, port, 2000, &con[i]), 0);
    ASSERT_EQ(NiAcceptEx(lis, 2000, &acc[i], nullptr, nullptr), 0) << i;
  }
  // Classifying a loopback connection returns success but makes no entry, as the empty list below
  // shows.
  EXPECT_EQ(NiAlChangeType(acc[0], NI_AL_TYPE_INVADER), 0);
  NI_NODEADDR *addrs = nullptr;
  unsigned char *types = nullptr;
  unsigned n = 99;
  ASSERT_EQ(NiAlGetList(&addrs, &types, nullptr, &n), 0);
  EXPECT_EQ(n, 0u);
  free(addrs);
  free(types);

  // Handle checks of the classification.
  ErrClear();
  // A listen handle, the type unknown and a handle number that was never opened are each refused
  // with NIEINVAL.
  EXPECT_EQ(NiAlChangeType(lis, NI_AL_TYPE_FRIENDLY), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiAlChangeType: parameter invalid (pHdl->mType == NI_LISTEN)");
  EXPECT_EQ(NiAlChangeType(acc[1], NI_AL_TYPE_UNKNOWN), NIEINVAL);
  EXPECT_EQ(NiAlChangeType(12345, NI_AL_TYPE_FRIENDLY), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiAlChangeType: invalid hdl 12345");
  // Both ends of each connection are closed before the listener.
  for (int i = 0; i < 3; ++i) {
    NiCloseHandle(acc[i]);
    NiCloseHandle(con[i]);
  }
  NiCloseHandle(lis);
}

// NiExit is called until the start count reaches zero, so NI really ends. NIECALL from the release
// afterwards shows that the end also dropped the list.
TEST_F(NiAlTest, NiExitReleasesTheList) {
  ASSERT_EQ(NiAlInit(10, 3, 5, 1), 0);
  while (niIsInitialized > 0)
    NiExit();
  ASSERT_EQ(NiInit(), 0);
  EXPECT_EQ(NiAlRelease(), NIECALL);
  EXPECT_EQ(NiAlInit(10, 3, 5, 1), 0);
}

// ---- peers traced in full ------------------------------------------------------------

class NiTrcPeerTest : public nitest::NiStarted {
protected:
  // An empty table makes the clear return NIEINVAL; that result is ignored here because any
  // outcome leaves the table empty.
  void TearDown() override {
    // The table outlives NI: empty it for the next test.
    const NI_NODEADDR any = {};
    NiClearTraceForPeer(&any, &any);
    nitest::NiStarted::TearDown();
  }

  // The table is read into arrays of NI_TRC_PEER_MAX entries and each entry is formatted as
  // address/prefix text. The loop is bounded by both found and the capacity, because found may
  // report more entries than were copied.
  static std::vector<std::string> Entries() {
    NI_NODEADDR addrs[NI_TRC_PEER_MAX];
    NI_NODEADDR masks[NI_TRC_PEER_MAX];
    unsigned found = 0;
    EXPECT_EQ(NiGetTraceForPeerList(addrs, masks, NI_TRC_PEER_MAX, &found), 0);
    std::vector<std::string> out;
    for (unsigned i = 0; i < found && i < NI_TRC_PEER_MAX; ++i) {
      char text[100];
      EXPECT_EQ(NiAddrMaskToStr(&addrs[i], &masks[i], text, sizeof text), 0);
      out.push_back(text);
    }
    return out;
  }
};

// An IPv4 range's mask: the mapped prefix and the IPv4 bits.
NI_NODEADDR V4Mask(int bits) { return nitest::Prefix(96 + bits); }

TEST_F(NiTrcPeerTest, FiveRangesAtMost) {
  Level(2);
  const NI_NODEADDR net = nitest::Addr("::ffff:10.1.2.77");
  const NI_NODEADDR m24 = V4Mask(24);
  for (int i = 0; i < NI_TRC_PEER_MAX; ++i)
    ASSERT_EQ(NiSetTraceForPeer(&net, &m24), 0) << i; // the same range twice makes two entries
  ErrClear();
  EXPECT_EQ(NiSetTraceForPeer(&net, &m24), NIETOO_SMALL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiSetTraceForPeer: no more free slots (5)");
  EXPECT_EQ(Entries(), std::vector<std::string>(5, "10.1.2.0/24"));
  const std::string t = Trace();
  EXPECT_NE(t.find("NiSetTraceForPeer: new address 10.1.2.0/24"), std::string::npos) << t;
}

TEST_F(NiTrcPeerTest, ClearingRemovesTheRangesWithinTheGivenOne) {
  const NI_NODEADDR net = nitest::Addr("::ffff:10.1.2.0");
  const NI_NODEADDR m24 = V4Mask(24);
  const NI_NODEADDR inside = nitest::Addr("::ffff:10.1.2.9");
  const NI_NODEADDR outside = nitest::Addr("::ffff:10.1.3.9");
  const NI_NODEADDR six = nitest::Addr("fd00:9::2");
  ASSERT_EQ(NiSetTraceForPeer(&net, &m24), 0);
  // A null mask stores a single host, which is listed as /32 for an IPv4 address and /128 for an
  // IPv6 address.
  ASSERT_EQ(NiSetTraceForPeer(&outside, nullptr), 0);
  ASSERT_EQ(NiSetTraceForPeer(&inside, nullptr), 0);
  ASSERT_EQ(NiSetTraceForPeer(&six, nullptr), 0);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"10.1.2.0/24", "10.1.3.9/32", "10.1.2.9/32", "fd00:9::2/128"}));

  // The single address 10.1.2.0 is narrower than the /24: nothing goes.
  Level(2);
  EXPECT_EQ(NiClearTraceForPeer(&net, nullptr), 0);
  EXPECT_EQ(Entries().size(), 4u);
  // The /24 takes itself and the address inside it, and keeps the order of the rest.
  EXPECT_EQ(NiClearTraceForPeer(&net, &m24), 0);
  // The two entries that remain keep the order they were set in.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"10.1.3.9/32", "fd00:9::2/128"}));
  const std::string t = Trace();
  EXPECT_NE(t.find("NiClearTraceForPeer: remove address(es) 10.1.2.0/24"), std::string::npos) << t;
  EXPECT_NE(t.find("    10.1.2.9/32 removed"), std::string::npos) << t;

  // A copy into a short list tells how many there are.
  NI_NODEADDR addrs[1];
  NI_NODEADDR masks[1];
  unsigned found = 0;
  // With room for one entry, only the first is copied, but found still reports both.
  EXPECT_EQ(NiGetTraceForPeerList(addrs, masks, 1, &found), 0);
  EXPECT_EQ(found, 2u);
  EXPECT_EQ(nitest::Hex(addrs[0]), nitest::Hex(outside));
  EXPECT_EQ(NiGetTraceForPeerList(nullptr, masks, 1, &found), NIEINVAL);
  EXPECT_EQ(NiGetTraceForPeerList(addrs, nullptr, 1, &found), NIEINVAL);
  EXPECT_EQ(NiGetTraceForPeerList(addrs, masks, 1, nullptr), NIEINVAL);

  // An all-zero mask takes everything; then there is nothing to clear.
  const NI_NODEADDR zero = {};
  EXPECT_EQ(NiClearTraceForPeer(&six, &zero), 0);
  EXPECT_TRUE(Entries().empty());
  ErrClear();
  EXPECT_EQ(NiClearTraceForPeer(&six, &zero), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiClearTraceForPeer: no occupied slots");
  // A null address is refused by both clear and set.
  EXPECT_EQ(NiClearTraceForPeer(nullptr, nullptr), NIEINVAL);
  EXPECT_EQ(NiSetTraceForPeer(nullptr, nullptr), NIEINVAL);
}

// Four entries are set but only two are copied; addrs[2] stays zeroed, so nothing is written
// beyond the given count. A host set with a null mask reads back with the full /128 mask.
TEST_F(NiTrcPeerTest, TheListGetsFourAndCopiesTwo) {
  for (const char *a : {"::ffff:10.0.0.1", "::ffff:10.0.0.2", "::ffff:10.0.0.3", "::ffff:10.0.0.4"}) {
    const NI_NODEADDR x = nitest::Addr(a);
    ASSERT_EQ(NiSetTraceForPeer(&x, nullptr), 0);
  }
  NI_NODEADDR addrs[3] = {};
  NI_NODEADDR masks[3] = {};
  unsigned found = 0;
  EXPECT_EQ(NiGetTraceForPeerList(addrs, masks, 2, &found), 0);
  EXPECT_EQ(found, 4u);
  EXPECT_EQ(nitest::Hex(addrs[1]), nitest::Hex(nitest::Addr("::ffff:10.0.0.2")));
  EXPECT_EQ(nitest::Hex(addrs[2]), nitest::Hex(NI_NODEADDR{})); // untouched
  EXPECT_EQ(nitest::Hex(masks[0]), nitest::Hex(nitest::Prefix(128)));
}

// The table lives for the process: NI's end leaves it.
TEST_F(NiTrcPeerTest, TheTableOutlivesNiExit) {
  // NiExit runs until the start count reaches zero and NI is then started again; the entry set
  // before that is still listed afterwards.
  const NI_NODEADDR x = nitest::Addr("::ffff:10.0.0.1");
  ASSERT_EQ(NiSetTraceForPeer(&x, nullptr), 0);
  while (niIsInitialized > 0)
    NiExit();
  ASSERT_EQ(NiInit(), 0);
  EXPECT_EQ(Entries(), std::vector<std::string>{"10.0.0.1/32"});
}

} // namespace
