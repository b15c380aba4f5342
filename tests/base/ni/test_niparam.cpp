// The global NI parameters: round trips, the limits they are held to, the
// values that are refused, and the socket path pattern.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "base/ni/nixx.h"
#include "base/ni/nixxi.h"
#include "tests/base/ni/nitest.h"

namespace {

// Each test runs on the global NI parameters through NiSetParamEx and NiGetParamEx, using the two
// helpers below to build the NI_PARAM_DATA.
class NiParamTest : public nitest::NiStarted {
protected:
  // Set fills only the union member that matches the type it is given. NI_DT_BOOL and NI_DT_RAW
  // share bool_val, and NI_DT_USHORT cuts the value to 16 bits. Every other type goes into
  // uint_val, NI_DT_VOIDPTR included, as one row below uses. The datatype is passed on as given,
  // so that tests can send a wrong type and see it refused.
  static NI_RC Set(unsigned char param, unsigned char type, uint32_t value) {
    NI_PARAM_DATA p = {};
    p.param = param;
    p.datatype = type;
    switch (type) {
    case NI_DT_BOOL:
    case NI_DT_RAW:
      p.value.bool_val = static_cast<unsigned char>(value);
      break;
    case NI_DT_USHORT:
      p.value.ushort_val = static_cast<uint16_t>(value);
      break;
    default:
      p.value.uint_val = value;
    }
    return NiSetParamEx(&p);
  }

  // The value as the type the get gives; -1 when the get fails.
  static int64_t Get(unsigned char param, unsigned char *type = nullptr) {
    NI_PARAM_DATA p = {};
    p.param = param;
    if (NiGetParamEx(&p) != 0)
      return -1;
    if (type != nullptr)
      *type = p.datatype;
    // The value is read from the member named by the datatype that the get wrote back. int64_t
    // holds every uint32_t value and keeps -1 free to mark a failure, so 0x80000000 reads back as
    // 2147483648 and not as a negative number.
    switch (p.datatype) {
    case NI_DT_BOOL:
      return p.value.bool_val;
    case NI_DT_USHORT:
      return p.value.ushort_val;
    default:
      return p.value.uint_val;
    }
  }
};

// The readBack column shows the clamping done on set. NIP_PORTRANGE 7 reads 1, NIP_MINPORT 0 reads
// 1, and NIP_QUEUE_LEN 3 reads 5. NIP_QUEUE_LEN set as NI_DT_VOIDPTR is still stored and read back
// as NI_DT_UINT.
TEST_F(NiParamTest, ValuesComeBackAsSetWithTheDocumentedLimits) {
  const struct {
    unsigned char param;
    unsigned char setType;
    uint32_t value;
    unsigned char getType;
    int64_t readBack;
  } rows[] = {
      {NIP_PORTRANGE, NI_DT_BOOL, 1, NI_DT_BOOL, 1},
      {NIP_PORTRANGE, NI_DT_BOOL, 7, NI_DT_BOOL, 1},
      {NIP_MAXPORT, NI_DT_USHORT, 40000, NI_DT_USHORT, 40000},
      {NIP_MINPORT, NI_DT_USHORT, 2000, NI_DT_USHORT, 2000},
      {NIP_MINPORT, NI_DT_USHORT, 0, NI_DT_USHORT, 1},
      {NIP_FRAGTEST, NI_DT_UINT, 12, NI_DT_UINT, 12},
      {NIP_CONNLOCAL, NI_DT_BOOL, 0, NI_DT_BOOL, 0},
      {NIP_QUEUE_LEN, NI_DT_UINT, 3, NI_DT_UINT, 5},
      {NIP_QUEUE_LEN, NI_DT_UINT, 64, NI_DT_UINT, 64},
      {NIP_QUEUE_LEN, NI_DT_VOIDPTR, 0x80000000u, NI_DT_UINT, 0x80000000u},
      {NIP_TRACE_ALL, NI_DT_BOOL, 1, NI_DT_BOOL, 1},
      {NIP_INC_SERV_NO, NI_DT_BOOL, 1, NI_DT_BOOL, 1},
      {NIP_CONT_IN_RANGE, NI_DT_BOOL, 0, NI_DT_BOOL, 0},
      {NIP_POLL_TRC_LIMIT, NI_DT_UINT, 30, NI_DT_UINT, 30},
      {NIP_SOCK_BUFFER_SIZE, NI_DT_UINT, 0x40010000u, NI_DT_UINT, 0x40010000u},
      {NIP_TRACE_CONNECT_ERRORS, NI_DT_BOOL, 1, NI_DT_BOOL, 1},
      {NIP_DISABLE_UDS_FOR_LISTEN_HANDLES, NI_DT_BOOL, 1, NI_DT_BOOL, 1},
  };
  // Rows run in order on shared global state, so a later row for the same parameter overwrites an
  // earlier one. The read and the type are checked right after each set.
  for (const auto &r : rows) {
    EXPECT_EQ(Set(r.param, r.setType, r.value), 0) << int(r.param);
    unsigned char type = 0;
    EXPECT_EQ(Get(r.param, &type), r.readBack) << int(r.param) << " = " << r.value;
    EXPECT_EQ(type, r.getType) << int(r.param);
  }
}

TEST_F(NiParamTest, AWrongDatatypeIsRefusedAndTheValueStays) {
  ASSERT_EQ(Set(NIP_PORTRANGE, NI_DT_BOOL, 1), 0);
  EXPECT_EQ(Set(NIP_PORTRANGE, NI_DT_UINT, 0), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiSetParamEx: parameter invalid (pParamData->datatype != NI_DT_BOOL)");
  // The refused set leaves the earlier value 1 in place.
  EXPECT_EQ(Get(NIP_PORTRANGE), 1);
  EXPECT_EQ(Set(NIP_MAXPORT, NI_DT_UINT, 5), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiSetParamEx: parameter invalid (pParamData->datatype != NI_DT_USHORT)");
  // NIP_MAXPORT still reads 1023 in this fixture, because the refused set wrote nothing.
  EXPECT_EQ(Get(NIP_MAXPORT), 1023);
  EXPECT_EQ(Set(NIP_LOCAL_ADDR, NI_DT_UINT, 5), NIEINVAL);
  EXPECT_EQ(NiSetParamEx(nullptr), NIEINVAL);
  EXPECT_EQ(NiGetParamEx(nullptr), NIEINVAL);
}

TEST_F(NiParamTest, TheVersionIsReadOnlyAndUnknownNumbersAreRefused) {
  unsigned char type = 0;
  // The version reads 40 as NI_DT_UINT. A set on it is refused, and the detail names it by its
  // number, 6.
  EXPECT_EQ(Get(NIP_NI_VERSION, &type), 40);
  EXPECT_EQ(type, NI_DT_UINT);
  EXPECT_EQ(Set(NIP_NI_VERSION, NI_DT_UINT, 41), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiSetParamEx: param 6");
  for (unsigned char n : {0, 7, 8, 27, 200})
    EXPECT_EQ(Set(n, NI_DT_UINT, 1), NIEINVAL) << int(n);
  // Settable but not readable.
  EXPECT_EQ(Set(NIP_AUTO_RESOLVE_KUV_PORTS, NI_DT_UINT, 0), 0);
  // Get gives -1 for any failed get. Here the failure is that number 24 has no get, although the
  // set above succeeded.
  EXPECT_EQ(Get(NIP_AUTO_RESOLVE_KUV_PORTS), -1);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiGetParamEx: param 24 unknown");
  // NIP_HSBUF_OPCODE takes NI_DT_RAW, and the opcode value 2 is refused as unknown.
  EXPECT_EQ(Set(NIP_HSBUF_OPCODE, NI_DT_RAW, 2), NIEINVAL);
  EXPECT_EQ(Field(ERR_FLD_DETAIL), "NiSetParamEx: opcode 2 unknown");
}

// The value holds a count in bits 8 and up and a probability in the low byte, so 0x0A32 is (10,
// 50), or 10*256+50 = 2610. A count of 0, a probability of 0 or a probability above 100 still
// returns 0 from the set. The trace logs the illegal value and the test is switched off, so the
// read gives 0.
TEST_F(NiParamTest, TheQueueTestNeedsACountAndAProbabilityOfOneToAHundred) {
  const struct {
    uint32_t value;
    int64_t readBack;
    const char *line;
  } rows[] = {
      {0x0A32, 0x0A32, "set NIP_QTEST to (10, 50) ~ 2610"},
      {0x0A00, 0, "illegal value (10, 0) ~ 2560 for NIP_QTEST"},
      {0x0A65, 0, "illegal value (10, 101) ~ 2661 for NIP_QTEST"},
      {0x0032, 0, "illegal value (0, 50) ~ 50 for NIP_QTEST"},
      {0x0164, 0x0164, "set NIP_QTEST to (1, 100) ~ 356"},
      {0, 0, "switch NIP_QTEST off"},
  };
  Level(1);
  for (const auto &r : rows) {
    // Each row starts from the valid (10, 50), so a refused value is seen to switch an active test
    // off rather than just leave an earlier 0.
    ASSERT_EQ(Set(NIP_QTEST, NI_DT_UINT, 0x0A32), 0);
    ClearTrace();
    EXPECT_EQ(Set(NIP_QTEST, NI_DT_UINT, r.value), 0);
    EXPECT_EQ(Get(NIP_QTEST), r.readBack) << r.value;
    EXPECT_NE(Trace().find(r.line), std::string::npos) << Trace();
    if (r.readBack == 0) {
      EXPECT_NE(Trace().find("NiSetParamEx: switch NIP_QTEST off"), std::string::npos);
    }
  }
}

// A pattern is accepted with at most 104 characters and exactly one %d. %s, %x, %n, a second %d,
// the escaped %%d and a pattern with no conversion are all refused. ok104 is 1 + 100 + 3 = 104
// characters.
TEST_F(NiParamTest, TheSocketPathPatternHoldsAtMost104CharactersAndOneNumber) {
  const std::string start = nitest::GetUdsPattern();
  std::string ok104 = "/" + std::string(100, 'a') + "/%d";
  ASSERT_EQ(ok104.size(), 104u);
  const struct {
    std::string pattern;
    bool accepted;
  } rows[] = {
      {ok104, true},
      {"/" + std::string(101, 'a') + "/%d", false},
      {"/var/run/ni%d", true},
      {"/tmp/%d.sock", true},
      {"/tmp/%s", false},
      {"/tmp/%d%d", false},
      {"/tmp/%d-%x", false},
      {"/tmp/100%%d", false},
      {"/tmp/plain", false},
      {"/tmp/%n%d", false},
  };
  for (const auto &r : rows) {
    // The start pattern is restored before each row, so a refused pattern is checked against start
    // and not against the previous accepted row.
    ASSERT_EQ(SetUdsPattern(start), 0);
    EXPECT_EQ(SetUdsPattern(r.pattern), r.accepted ? 0 : NIEINVAL) << r.pattern;
    EXPECT_EQ(nitest::GetUdsPattern(), r.accepted ? r.pattern : start) << r.pattern;
  }
  // NIP_UDS_PATH cannot be set or read through the Ex calls, as NI_DT_UCPTR or as NI_DT_UINT.
  NI_PARAM_DATA p = {};
  p.param = NIP_UDS_PATH;
  p.datatype = NI_DT_UCPTR;
  EXPECT_EQ(NiSetParamEx(&p), NIEINVAL);
  EXPECT_EQ(NiGetParamEx(&p), NIEINVAL);
  p.datatype = NI_DT_UINT;
  EXPECT_EQ(NiGetParamEx(&p), NIEINVAL);
}

TEST_F(NiParamTest, TheLocalAddressIsTheCallingThreadsOwn) {
  NI_PARAM_DATA p = {};
  p.param = NIP_LOCAL_ADDR;
  ASSERT_EQ(NiGetParamEx(&p), 0);
  EXPECT_EQ(p.datatype, NI_DT_NODEADDR);
  EXPECT_EQ(nitest::Hex(p.value.nodeaddr_val), nitest::Hex(NI_ADDR_ANY_I4_INIT));
  p.datatype = NI_DT_NODEADDR;
  p.value.nodeaddr_val = nitest::Addr("::ffff:127.0.0.2");
  Level(2);
  ASSERT_EQ(NiSetParamEx(&p), 0);
  EXPECT_NE(Trace().find("NiSetParamEx: Set NIP_LOCAL_ADDR to 127.0.0.2"), std::string::npos) << Trace();
  // A fresh q makes sure the value read back cannot be left over from p.
  NI_PARAM_DATA q = {};
  q.param = NIP_LOCAL_ADDR;
  ASSERT_EQ(NiGetParamEx(&q), 0);
  EXPECT_EQ(nitest::Hex(q.value.nodeaddr_val), nitest::Hex(nitest::Addr("::ffff:127.0.0.2")));
  EXPECT_EQ(nitest::Hex(NiIGetThrGlob()->localAddr), nitest::Hex(nitest::Addr("::ffff:127.0.0.2")));
}

} // namespace
