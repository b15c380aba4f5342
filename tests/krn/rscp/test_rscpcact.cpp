// Converter activation: the method each pair gets, the sides bound to the
// loaded tables, the flat-table choice, the failures with their texts, and
// the retry after a table overflow.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "flat/rscpf1.h"
#include "krn/rscp/rscpcact.h"
#include "krn/rscp/rscpmm.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

class Activation : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_EQ(rscpi_init(-1), 0);
  }
  // Activates a fresh object with control codes on; the result.
  static int activate(rscpCObj_t *o, const char *in, const char *out, int ctrl = 1, int filter = 0) {
    rscpCInit(o, in, out, 1, 0, 0);
    rscpCSetCtrlCodeCv(o, ctrl);
    rscpCSetKUVOwnChCv(o, 0);
    rscpCSetFilter(o, static_cast<unsigned char>(filter));
    return rscpCActivate(o);
  }
};

TEST_F(Activation, MethodsOfPairs) {
  struct {
    const char *in, *out;
    int ctrl, filter, method;
  } cases[] = {
      {"4110", "4103", 1, 0, 23},  // UTF-8 to UTF-16 in this host's order
      {"4102", "4110", 1, 0, 22},
      {"1101", "4103", 1, 0, 48},  // 7-bit with control codes: straight to UTF-16
      {"1101", "4103", 0, 0, 4},
      {"4110", "4110", 1, 1, 4},   // filter: through the tables
      {"4103", "4102", 1, 1, 4},
      {"4103", "4102", 1, 0, 25},
      {"4101", "4110", 1, 0, 13},
      {"4105", "4110", 1, 0, 17},
      {"4110", "4105", 1, 0, 19},
      {"1100", "4110", 1, 0, 4},
      {"4110", "1100", 1, 0, 4},
      {"0100", "1100", 1, 0, 4},
      {"4103", "1100", 1, 0, 35},  // the get methods for UTF-16 input
      {"4103", "1100", 0, 0, 37},
      {"4102", "1100", 1, 0, 33},
      {"8000", "4110", 1, 0, 4},
      {"8200", "4110", 1, 0, 41},  // JIS input goes through its ISO-2022 groups
      {"8402", "4110", 1, 0, 4},
      {"1100", "1100", 1, 0, 2},
  };
  for (const auto &k : cases) {
    rscpCObj_t o;
    ASSERT_EQ(activate(&o, k.in, k.out, k.ctrl, k.filter), 0) << k.in << "->" << k.out;
    EXPECT_EQ(o.method, k.method) << k.in << "->" << k.out << " ctrl " << k.ctrl << " filter " << k.filter;
  }
}

TEST_F(Activation, SidesAreBoundToTheLoadedSlots) {
  rscpCObj_t o;
  ASSERT_EQ(activate(&o, "8000", "4110"), 0);
  rscpCCCDir_t *in = rscpfd__find_dir("8000"), *out = rscpfd__find_dir("4110");
  EXPECT_EQ(o.in_no, in->in[1].t1);  // control codes, no own characters
  EXPECT_EQ(o.out_no, out->out[1].t2);
  EXPECT_NE(o.in_no, 0u);
  EXPECT_EQ(in->in[2].t1, 0);  // only the slot asked for, and slot 0 it derives from
  EXPECT_EQ(o.in_major, 3u);
  EXPECT_EQ(o.out_major, 12u);
  EXPECT_EQ(o.active_major, 3u);
  EXPECT_EQ(o.in_maxln, 2);
  EXPECT_EQ(o.out_maxln, 127);
  EXPECT_EQ(o.in_set, 1);
  EXPECT_EQ(o.out_set, 1);
  EXPECT_EQ(o.ccci_langu, 'E');  // the user-language hook's default
  EXPECT_EQ(o.timestamp, static_cast<uint32_t>(rscpgrv__get_reorg_version()));
  EXPECT_EQ(o.in_space_len, 1);
  // Own characters take the slot with them.
  rscpCSetKUVOwnChCv(&o, 1);
  ASSERT_EQ(rscpCActivate(&o), 0);
  EXPECT_EQ(o.in_no, in->in[3].t1);
  EXPECT_EQ(o.out_no, out->out[3].t2);
  // One side only keeps the method.
  o.method = 4;
  ASSERT_EQ(lookup_convert_tables(&o, 0, 0, 1, -1), 0);
  EXPECT_EQ(o.out_no, out->out[3].t2);
  EXPECT_EQ(o.in_no, in->in[3].t1);
}

TEST_F(Activation, Failures) {
  rscpCObj_t o;
  EXPECT_EQ(lookup_convert_tables(nullptr, 1, 1, 1, -1), RSCPEINVAL);
  EXPECT_EQ(lastError().text, "missing converter object address");
  EXPECT_EQ(lastError().key, "F38");
  rscpCInit(&o, "1100", "4110", 1, 0, 0);
  EXPECT_EQ(lookup_convert_tables(&o, 1, 0, 0, -1), RSCPEINVAL);
  EXPECT_EQ(lastError().key, "CP9");

  EXPECT_EQ(activate(&o, "9999", "4110"), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "in character code \"9999\" unknown");
  EXPECT_EQ(lastError().key, "F43");
  EXPECT_EQ(lastError().param1, "9999");
  EXPECT_EQ(activate(&o, "4110", "9999"), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "out character code \"9999\" unknown");

  // ISO-2022 input cannot go through the tunnel.
  EXPECT_EQ(activate(&o, "8200", "1100"), RSCPENOCONV);
  // The text is cut to the record's 68 characters.
  EXPECT_EQ(lastError().text, std::string("'8200'->'1100': NLS_JIS->NLS_not cannot combine tab_mbtunnel with ISO-2022")
                                  .substr(0, RSCPE_TEXT_LEN));
  EXPECT_EQ(lastError().param1, "8200&1100&NLS_JIS&NLS_not&");

  // A shifted side cannot be bound again.
  ASSERT_EQ(activate(&o, "8200", "4110"), 0);
  o.iso2022 |= 1u << RSCPC_IN_2022_LAST_SHIFT;
  EXPECT_EQ(lookup_convert_tables(&o, 0, 1, 0, -1), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "Cannot re-org during shifted ISO-2022 input state");
  EXPECT_EQ(lastError().param1, "Cannot re-org '8200' for input during shifted ISO-2022 state");

  // Equal code pages need no cache; others do. (rscpCInit would bring the
  // cache up: the objects are copies of the empty one.)
  rscpf_finish(-1);
  rscpCObj_t p = rscpeci_empty_ccc_info_s;
  memcpy(p.incode, "1100", 4);
  memcpy(p.outcode, "1100", 4);
  EXPECT_EQ(rscpCActivate(&p), 0);
  EXPECT_EQ(p.method, 2);
  EXPECT_EQ(rscpgs__get_h_ccc_state(), RSCPMC_FRESH);
  p = rscpeci_empty_ccc_info_s;
  memcpy(p.incode, "1100", 4);
  memcpy(p.outcode, "4110", 4);
  EXPECT_EQ(rscpCActivate(&p), RSCPENOCONV);
  EXPECT_EQ(lastError().text, "CCC not proper initialized");
}

TEST_F(Activation, SubstituteAndCopyKeepsCopying) {
  rscpCObj_t o;
  rscpCInit(&o, "1100", "4110", RSCPC_MISS_TRY, 0, 0);
  rscpce_clear_error();
  EXPECT_EQ(rscpCActivate(&o), 0);
  EXPECT_EQ(o.use_c_subst, 0);
  EXPECT_EQ(o.use_1_copy, 1);
  EXPECT_EQ(rscple_last_error()->count, 1);
  EXPECT_EQ(lastError().text, "Either subst or 1_copy");
  EXPECT_EQ(lastError().key, "F1B");
  // A substitution number of 0 becomes '#'.
  rscpCInit(&o, "1100", "4110", RSCPC_MISS_SUBST, 0, 0);
  o.subst_code = 0;
  ASSERT_EQ(rscpCActivate(&o), 0);
  EXPECT_EQ(o.subst_code, 35);
}

TEST_F(Activation, ErrorMaskOtherThanAllWritesOneLine) {
  rscpCObj_t o;
  rscpCInit(&o, "1100", "4110", 1, 0, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(lookup_convert_tables(&o, 1, 1, 1, 0xFFFF), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "rscpc(1207): p_errmask = ffff / h_errmask = ffffffffffffffff ?\n");
  EXPECT_EQ(o.method, 4);
}

TEST_F(Activation, FlatTables) {
  rscpCObj_t o;
  rscpCInit(&o, "0100", "1100", 1, 0, 0);
  rscpCSetUseF1(&o, 2);
  ASSERT_EQ(rscpCActivate(&o), 0);
  EXPECT_EQ(o.method, 12);
  ASSERT_NE(o.ccci_f1_in_7, 0u);
  EXPECT_EQ(memcmp(rscpmpGet() + o.ccci_f1_in_7, rscpf1_table("t_0100_to_1100"), 256), 0);
  // A second activation finds the table in the list.
  uint32_t count = H()->loaded_f1_count;
  uint32_t at = o.ccci_f1_in_7;
  ASSERT_EQ(rscpCActivate(&o), 0);
  EXPECT_EQ(o.ccci_f1_in_7, at);
  EXPECT_EQ(H()->loaded_f1_count, count);
  EXPECT_EQ(H()->f1_tables[0].name_key, 0xC0100B1100u);

  rscpCInit(&o, "1100", "4110", 1, 0, 0);
  rscpCSetUseF1(&o, 2);
  EXPECT_EQ(rscpCActivate(&o), RSCPEINVAL);
  EXPECT_EQ(lastError().text, "F1 cannot handle pair");
  EXPECT_EQ(lastError().key, "CPR");
  EXPECT_EQ(lastError().param1, "1100&4110&F1&F1&");
  rscpCSetUseF1(&o, 3);
  ASSERT_EQ(rscpCActivate(&o), 0);
  EXPECT_EQ(o.method, 4);
}

TEST_F(Activation, ShortcutModeNeedsNoTables) {
  g_params["rscp/shortcut_many_converters"] = "1";
  struct {
    const char *in, *out;
    int method;
  } cases[] = {{"1100", "4110", 2}, {"1100", "4102", 29}, {"4110", "4103", 30},
               {"4104", "1100", 31}, {"4101", "1100", 32}, {"4100", "4103", 25}};
  for (const auto &k : cases) {
    rscpCObj_t o;
    rscpCInit(&o, k.in, k.out, 1, 0, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rscpCActivate(&o), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.method, k.method) << k.in << "->" << k.out;
    std::string head = std::string("rscpc: ") + k.in + "->" + k.out + ": KUVCCM_";
    EXPECT_EQ(err.compare(0, head.size(), head), 0) << err;
    EXPECT_EQ(o.in_no, 0u);
  }
}

TEST_F(Activation, OverflowIsRetriedOnceAfterAReorganisation) {
  g_params["rsts/ccc/cachesize"] = "350000";
  rscpf_finish(-1);
  ASSERT_EQ(rscpi_init(-1), 0);
  rscpCObj_t a, b;
  ASSERT_EQ(activate(&a, "8000", "1100"), 0);
  int32_t generation = rscpgrv__get_reorg_version();
  // The second double-byte page does not fit beside the first: the tables
  // are dropped and loaded again into the emptied cache.
  ASSERT_EQ(activate(&b, "8400", "1100"), 0);
  EXPECT_NE(rscpgrv__get_reorg_version(), generation);
  EXPECT_EQ(b.timestamp, static_cast<uint32_t>(rscpgrv__get_reorg_version()));
  EXPECT_EQ(H()->overflow, 0);
  EXPECT_EQ(rscpfd__find_dir("8000")->in[1].t1, 0);
  // A page that does not fit even into an empty cache ends with 32, and the
  // cache can still be used afterwards.
  g_params["rsts/ccc/cachesize"] = "170000";
  rscpf_finish(-1);
  ASSERT_EQ(rscpi_init(-1), 0);
  EXPECT_EQ(activate(&b, "8400", "1100"), RSCPETOOLONG);
  EXPECT_EQ(H()->overflow, 1);
  // (Both sides of a pair do not fit into so small a cache; one does.)
  rscpCInit(&a, "1100", "0100", 1, 0, 0);
  rscpCSetKUVOwnChCv(&a, 0);
  EXPECT_EQ(lookup_convert_tables(&a, 1, 1, 0, -1), 0) << lastError().text;
  EXPECT_EQ(H()->overflow, 0);
  EXPECT_EQ(a.in_set, 1);
}

TEST(ActivationTable, PureFunctionOverTheClasses) {
  struct {
    int in, out;
    int method;  // 0: no method
  } cases[] = {
      {0, 0, 4},   {0, 1, 4},   {0, 20, 4},  {0, 12, 4},  {0, 29, 4},  {1, 0, 10},  {2, 0, 10},
      {1, 1, 6},   {2, 3, 6},   {2, 4, 4},   {1, 3, 4},   {2, 39, 6},  {1, 12, 4},  {2, 12, 5},
      {20, 12, 0}, {21, 12, 0}, {12, 20, 0}, {12, 21, 0}, {1, 19, 11}, {1, 13, 5},  {3, 0, 4},
      {3, 1, 6},   {3, 19, 11}, {3, 12, 4},  {3, 39, 4},  {29, 12, 4}, {8, 0, 4},   {10, 12, 14},
      {14, 12, 13}, {11, 12, 18}, {15, 12, 17}, {12, 10, 16}, {12, 14, 15}, {12, 11, 20}, {12, 15, 19},
      {12, 13, 24}, {12, 16, 23}, {12, 0, 4},  {12, 3, 4},  {12, 39, 5},  {13, 16, 25}, {16, 13, 25},
      {13, 12, 22}, {16, 12, 21}, {13, 1, 4},  {13, 0, 33}, {16, 0, 35},  {16, 20, 35}, {13, 20, 33},
      {13, 29, 4},  {16, 8, 35},  {19, 0, 4},  {19, 3, 6},  {19, 12, 27}, {19, 19, 2},  {19, 13, 4},
      {39, 0, 10},  {39, 1, 7},   {39, 3, 6},  {39, 7, 7},  {39, 12, 5},  {39, 19, 11}, {9, 0, 0},
      {0, 17, 0},   {40, 0, 0},
  };
  for (const auto &k : cases) {
    rscpMethodCase_t c{k.in, k.out, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    rscpMethodChoice_t r;
    EXPECT_EQ(rscpcmt__method_table(&c, &r), k.method != 0) << k.in << "->" << k.out;
    EXPECT_EQ(r.method, k.method) << k.in << "->" << k.out;
  }
  // Minors, filter, host order and the blended sides.
  rscpMethodCase_t c{12, 13, 0, 1, 0, 1, 0, 0, 0, 0, 0};
  rscpMethodChoice_t r;
  rscpcmt__method_table(&c, &r);
  EXPECT_EQ(r.method, 4);  // different minors: no algorithm
  c = {12, 13, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  rscpcmt__method_table(&c, &r);
  EXPECT_EQ(r.method, 23);  // big-endian host
  c = {0, 12, 0, 0, 0, 1, 0, 1, 0, 0, 0};
  rscpcmt__method_table(&c, &r);
  EXPECT_EQ(r.method, 5);
  EXPECT_EQ(r.blend_in, 1);
  EXPECT_EQ(r.out_fixed, 1);
  c = {13, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0};
  rscpcmt__method_table(&c, &r);
  EXPECT_EQ(r.method, 40);
  EXPECT_EQ(r.blend_out, 1);
  c = {13, 0, 2, 0, 0, 1, 0, 0, 0, 0, 0};
  rscpcmt__method_table(&c, &r);
  EXPECT_EQ(r.method, 8);
  c = {0, 16, 0, 0, 0, 1, 0, 0, 0, 1, 0};
  rscpcmt__method_table(&c, &r);
  EXPECT_EQ(r.method, 48);
  c = {0, 13, 0, 0, 0, 1, 0, 0, 0, 1, 0};
  rscpcmt__method_table(&c, &r);
  EXPECT_EQ(r.method, 49);
}

}  // namespace
