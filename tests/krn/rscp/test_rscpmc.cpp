// The conversion cache as the Java layer brings it up: sizes and parameters,
// the code page directory and character map read from the compiled-in data,
// the life cycle, and the small services on the block.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "krn/rscp/kuvlcp2.h"
#include "krn/rscp/rscpdl.h"
#include "krn/rscp/rscpf5.h"
#include "krn/rscp/rscpll.h"
#include "krn/rscp/rscpmc2.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/rscp/rscpstat.h"
#include "krn/rscp/rscpu86r.h"
#include "tests/krn/rscp/rscpmc_testutil.h"

using namespace rscpmc_test;

namespace {

class Cache : public CacheTest {};

// With no parameters the block is 6000000 bytes long with a long-character area (cache07) of
// 600000. The t2 region therefore starts and ends at 6000000 - 600000 = 5400000 while empty. The
// t7 area grows downward from the block's end, so first_t7 and end_t7 both equal the length.
TEST_F(Cache, DefaultBlockAfterInit) {
  ASSERT_EQ(rscpi_init(-1), 0);
  EXPECT_EQ(rscpgs__get_h_ccc_state(), RSCPMC_INITIALIZED);
  rscpCCC_t *h = H();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->mark, 77);
  EXPECT_EQ(h->layout_version, 201509141u);
  EXPECT_EQ(field(h->eyecatcher, 12), ">>RSCPCCC<< ");
  EXPECT_EQ(field(h->kind_of_memory, 12), "malloc      ");
  EXPECT_EQ(h->length, 6000000u);
  EXPECT_EQ(h->cache07, 600000u);
  EXPECT_EQ(h->first_t2, 5400000u);
  EXPECT_EQ(h->end_t2, 5400000u);
  EXPECT_EQ(h->first_t7, 6000000u);
  EXPECT_EQ(h->end_t7, 6000000u);
  EXPECT_EQ(h->max_uchar, 1200000u);
  // The artificial last row raises the maximum but neither the map nor its end.
  EXPECT_EQ(h->max_kuvcode, 65278u);
  EXPECT_EQ(h->tcp01_mappings, 4990);
  EXPECT_EQ(h->noof_cp, 396);
  // The code page directory follows a 6384-byte header at 172 bytes per code page: 6384 + 172 *
  // 396.
  EXPECT_EQ(h->tcp01_map_pos, 6384u + 172u * 396u);
  // The character map takes 3 bytes per mapping plus 3 more. The t1 region then starts at the
  // first multiple of 1032 at or after the map's end, so it lies less than 1032 bytes past it and
  // is empty (end_t1 == first_t1).
  uint32_t map_end = h->tcp01_map_pos + 3u * 4990u + 3u;
  EXPECT_EQ(h->first_t1 % 1032u, 0u);
  EXPECT_GE(h->first_t1, map_end);
  EXPECT_LT(h->first_t1, map_end + 1032u);
  EXPECT_EQ(h->end_t1, h->first_t1);
  EXPECT_EQ(h->reorg_done, 1);
  EXPECT_EQ(h->attaches, 1);
  EXPECT_EQ(h->mbc_copy, 2);
  EXPECT_EQ(h->protect, 1u);
  // One attach so far, and the first recorded attach address is the block itself.
  EXPECT_EQ(h->attach_addr[0], reinterpret_cast<uintptr_t>(h));
  EXPECT_EQ(field(h->def_country, 3), "   ");
  EXPECT_EQ(field(h->legacy_cp, 4), "    ");
  // No conversion tables are loaded yet.
  EXPECT_EQ(h->noof_t1 + h->noof_t2 + h->noof_t3, 0);
  EXPECT_EQ(h_ccc_init_nice, 1);
  EXPECT_EQ(field(h_ccc_init_func, 30), std::string(30, ' '));
  // Exactly one initialisation was written to the system log.
  ASSERT_EQ(syslogCount("E10"), 1);
  for (const auto &e : g_syslog)
    if (e.key == "E10") {
      EXPECT_EQ(e.kind, 'i');
      // The E10 text is "RSCPCCC", three spaces and the length, padded with 47 spaces to 64
      // characters.
      EXPECT_EQ(e.text, "RSCPCCC   6000000" + std::string(47, ' '));
    }
  // The state history keeps the newest state at index 0 and the previous one at index 1.
  EXPECT_EQ(h_ccc_state_history[0].state, RSCPMC_INITIALIZED);
  EXPECT_EQ(h_ccc_state_history[1].state, RSCPMC_INIT_STARTED);
}

// F5_TCP01contents is a list of 5-byte records ending at a zero character number. The first two
// bytes give the number n big-endian (e[0]*256 + e[1]), and the next three must appear in the map
// at offset 3*n.
TEST_F(Cache, CharacterMapHoldsEveryCompiledInNumber) {
  ASSERT_EQ(rscpi_init(-1), 0);
  const unsigned char *map = reinterpret_cast<unsigned char *>(H()) + H()->tcp01_map_pos;
  int entries = 0;
  for (const unsigned char *e = F5_TCP01contents; e[0] != 0 || e[1] != 0; e += 5, ++entries) {
    int n = e[0] * 256 + e[1];
    ASSERT_EQ(memcmp(map + 3 * n, e + 2, 3), 0) << "character number " << n;
  }
  EXPECT_EQ(entries, 4911);
}

// The thread's pending table-read counter is taken before init, so its growth can be measured: one
// read for each of the 396 code pages. The directory must be strictly ascending by the 4-byte code
// page under memcmp.
TEST_F(Cache, DirectoryIsSortedAndDescribesEachCodePage) {
  uint64_t reads = rscpgtm__get_thread_mem()->pending_table_reads[0];
  ASSERT_EQ(rscpi_init(-1), 0);
  for (int i = 1; i < H()->noof_cp; ++i)
    ASSERT_LT(memcmp(rscpdir__entry(i - 1)->cp, rscpdir__entry(i)->cp, 4), 0) << i;

  // Expected directory fields for one code page. flags is compared only under mask 0x1C00, that is
  // bits 10 to 12.
  struct Row {
    const char *cp;
    int bits, family, major;
    std::string space;
    int stacking;
    int flags;  // bits 10 to 12
  };
  for (const Row &r : std::vector<Row>{
           {"4103", 16, 0, 16, std::string("\x20\x00", 2), 1, 1 << 10},
           {"0120", 8, 1, 0, "\x40", 0, 1 << 10},
           {"1100", 8, 4, 0, " ", 0, 1 << 10},
           {"1101", 7, 4, 0, " ", 0, 1 << 12},
           {"4110", 8, 4, 12, " ", 1, 0},
           {"4000", 16, 0, 19, std::string("\x00\x20", 2), 0, 0},
       }) {
    SCOPED_TRACE(r.cp);
    rscpCCCDir_t *e = rscpfd__find_dir(r.cp);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->bits, r.bits);
    EXPECT_EQ(e->family, r.family);
    EXPECT_EQ(e->major, r.major);
    EXPECT_EQ(e->space_len, static_cast<int>(r.space.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(e->space), r.space.size()), r.space);
    EXPECT_EQ(e->stacking, r.stacking);
    EXPECT_EQ(e->flags & 0x1C00, r.flags);
    EXPECT_EQ(e->origin, '2');
    EXPECT_EQ(e->source, '2');
    // The build field of 4000 is not compared.
    if (strcmp(r.cp, "4000") != 0) { EXPECT_EQ(field(e->build, 4), r.cp); }
    EXPECT_EQ(e->in[0].t1, 0);
    EXPECT_EQ(e->out[0].t2, 0u);
  }
  EXPECT_EQ(rscpfd__find_dir("1160")->flags & (1 << 11), 1 << 11);
  EXPECT_EQ(rscpfd__find_dir("4000")->lang_dependent, 1);
  EXPECT_EQ(rscpfd__find_dir("1100")->lang_dependent, 0);
  EXPECT_EQ(field(rscpfd__find_dir("0110")->build, 5), "     ");
  // An unknown code page gives a null directory entry.
  EXPECT_EQ(rscpfd__find_dir("9999"), nullptr);
  EXPECT_EQ(H()->table_reads[0], 0u);  // folded in only under write permission
  EXPECT_EQ(rscpgtm__get_thread_mem()->pending_table_reads[0] - reads, 396u);
}

// A catalogue row with a major the data no longer carries is corrected and
// the correction written to the system log.
TEST_F(Cache, StoredRowCorrectsTheMajorOfBlendedPages) {
  // Bytes 81 and 82 of the decompressed 6200 row hold the major. The row is given 34, storing it
  // yields 39 and writes one E16 entry whose text is padded to 53 characters, then "rscpll081" and
  // two spaces, 64 in all. The new entry lands at index noof_cp, right after the compiled-in
  // pages.
  ASSERT_EQ(rscpi_init(-1), 0);
  char row[RSCPF5_CP_ROW];
  rscpf5d00__decompress_tcp00(row, rscpf5gir_get_f5_codepage_raw("6200"));
  memcpy(row + 81, "34", 2);
  g_syslog.clear();
  int n = H()->noof_cp;
  ASSERT_EQ(rscps00__store_TCP00(row, 24, '2'), 0);
  EXPECT_EQ(rscpdir__entry(n)->major, 39);
  ASSERT_EQ(g_syslog.size(), 1u);
  EXPECT_EQ(g_syslog[0].kind, ' ');
  EXPECT_EQ(g_syslog[0].key, "E16");
  std::string text = "code page 6200&set major to 39&";
  EXPECT_EQ(g_syslog[0].text, text + std::string(53 - text.size(), ' ') + "rscpll081" + "  ");
  // Fewer columns: no major, no minor; the stacking digit follows the code page.
  memcpy(row, "4110", 4);
  // Only 10 columns: the row now starts with "4110", major stays 0, the stacking digit is read and
  // build is left blank.
  ASSERT_EQ(rscps00__store_TCP00(row, 10, '2'), 0);
  EXPECT_EQ(rscpdir__entry(n + 1)->major, 0);
  EXPECT_EQ(rscpdir__entry(n + 1)->stacking, 1);
  EXPECT_EQ(field(rscpdir__entry(n + 1)->build, 5), "     ");
}

// The expected lengths and cache07 values bear out two rules. Lengths round up to a multiple of
// 16, e.g. 170001 becomes 170016. An unset or empty cache07 becomes a tenth of the length rounded
// up to a multiple of 16, e.g. 170000/10 = 17000 becomes 17008. An oversized cachesize is cut to
// 16776192 with a CQH warning and still succeeds, while every F24 case fails with rc 1.
TEST_F(Cache, CacheSizeParameters) {
  struct Case {
    const char *size, *cache07;
    int rc;
    uint32_t length, c07;
    const char *text, *key;
  };
  for (const Case &c : std::vector<Case>{
           {"169999", nullptr, 1, 0, 0, "KUVPARAM(rsts/ccc/cachesize) too small", "F24"},
           {"170000", nullptr, 0, 170000, 17008, nullptr, nullptr},
           {"170001", "", 0, 170016, 17008, nullptr, nullptr},
           {"20000000", nullptr, 0, 16776192, 1677632, "KUVPARAM(rsts/ccc/cachesize) too large", "CQH"},
           {nullptr, "199", 1, 0, 0, "KUVPARAM(rsts/ccc/cache07) too small", "F24"},
           {nullptr, "200", 0, 6000000, 208, nullptr, nullptr},
           {nullptr, "3000001", 1, 0, 0, "KUVPARAM(rsts/ccc/cache07) too large", "F24"},
       }) {
    SCOPED_TRACE(std::string(c.size ? c.size : "-") + "/" + (c.cache07 ? c.cache07 : "-"));
    g_params.clear();
    if (c.size) g_params["rsts/ccc/cachesize"] = c.size;
    if (c.cache07) g_params["rsts/ccc/cache07"] = c.cache07;
    h_ccc_init_nice = 0;
    EXPECT_EQ(rscpi_init(-1), c.rc);
    if (c.text != nullptr) {
      LastError e = lastError();
      EXPECT_EQ(e.text, c.text);
      EXPECT_EQ(e.key, c.key);
    }
    // A refused parameter leaves the cache FRESH: no block and init_nice unchanged, so the next
    // rscpi_init can try again.
    if (c.rc != 0) {
      // Back to fresh: nothing allocated, and the next try may succeed.
      EXPECT_EQ(rscpgs__get_h_ccc_state(), RSCPMC_FRESH);
      EXPECT_EQ(rscpmpGet(), nullptr);
      EXPECT_EQ(h_ccc_init_nice, 0);
      continue;
    }
    EXPECT_EQ(H()->length, c.length);
    EXPECT_EQ(H()->cache07, c.c07);
    EXPECT_EQ(H()->first_t2, c.length - c.c07);
    // Finishing between cases makes each rscpi_init start from FRESH.
    EXPECT_EQ(rscpf_finish(-1), 0);
  }
  g_params.clear();
  g_params["rsts/ccc/cachesize"] = "169999";
  EXPECT_EQ(rscpi_init(-1), 1);
  // param1 carries the parameter name, the given value and the minimum.
  EXPECT_EQ(lastError().param1, "cachesize&169999&170000&");
  g_params["rsts/ccc/cachesize"] = "6000000";
  EXPECT_EQ(rscpi_init(-1), 0);
  EXPECT_EQ(H()->length, 6000000u);
}

// Repeated rscpi_init and rscpi_init_just_in_case calls on an initialised cache change no byte up
// to first_t1 and write no second E10 entry.
TEST_F(Cache, SecondInitLeavesTheBlockAlone) {
  ASSERT_EQ(rscpi_init(-1), 0);
  std::string before(rscpmpGet(), H()->first_t1);
  ASSERT_EQ(rscpi_init(-1), 0);
  ASSERT_EQ(rscpi_init_just_in_case("other"), 0);
  EXPECT_TRUE(before == std::string(rscpmpGet(), H()->first_t1));
  EXPECT_EQ(syslogCount("E10"), 1);
  EXPECT_EQ(h_ccc_init_nice, 1);
}

// finish without a block returns 0. After a real finish the block is gone, the state is FRESH and
// the destroyed flag is set. The next init builds a zeroed block with a higher reorg version and
// clears the flag.
TEST_F(Cache, FinishAndInitGiveAFreshBlockOfANewGeneration) {
  EXPECT_EQ(rscpf_finish(-1), 0);  // nothing to release
  ASSERT_EQ(rscpi_init(-1), 0);
  int32_t first = rscpgrv__get_reorg_version();
  H()->noof_t1 = 7;  // a mark the fresh block must not carry
  EXPECT_EQ(rscpf_finish(-1), 0);
  EXPECT_EQ(rscpmpGet(), nullptr);
  EXPECT_EQ(rscpgs__get_h_ccc_state(), RSCPMC_FRESH);
  EXPECT_EQ(h_CCCC_destroyed, 1);
  ASSERT_EQ(rscpi_init(-1), 0);
  EXPECT_GT(rscpgrv__get_reorg_version(), first);
  EXPECT_EQ(H()->noof_t1, 0);
  EXPECT_EQ(h_CCCC_destroyed, 0);
  EXPECT_EQ(syslogCount("E10"), 2);
}

// Init routes errors from the Unicode primitives into the thread's error record, with source 'O'.
// It also makes the cache the source of database code pages, so the profile value is refused with
// a note on stderr and GetDBCodePages reports only 1100.
TEST_F(Cache, InitWiresErrorHookAndDatabaseCodePages) {
  ASSERT_EQ(rscpi_init(-1), 0);
  // A Unicode primitive's failure now lands in the thread's record.
  rscpce_clear_error();
  const unsigned char bad[] = {'A', 0x80};
  const unsigned char *src = bad;
  uint16_t out[4];
  uint16_t *dst = out;
  EXPECT_EQ(Utf8nToUtf16nSubst(&src, bad + 2, &dst, out + 4, nullptr, nullptr), RSCPENOCONV);
  LastError e = lastError();
  EXPECT_EQ(e.rc, RSCPENOCONV);
  EXPECT_EQ(e.source, 'O');
  // The database code pages now come from the cache: the profile is refused.
  testing::internal::CaptureStderr();
  EXPECT_EQ(SetDBCodePageFromProfile("4103"), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("kuvlcp3: Profile ignored."),
            std::string::npos);
  KUV_UC cps[4][4];
  int count = 0;
  ASSERT_EQ(GetDBCodePages(cps, 4, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(std::string(cps[0], 4), "1100");
}

// An impromptu init leaves init_nice at 0 and stores the caller's name padded to 30. It writes a
// trace line, and later error records carry the name in impromptu_by. A following rscpi_init finds
// the cache up and keeps this note.
TEST_F(Cache, ImpromptuInitNamesItsCaller) {
  ASSERT_EQ(rscpi_init_just_in_case("myCaller"), 0);
  EXPECT_EQ(h_ccc_init_nice, 0);
  EXPECT_EQ(field(h_ccc_init_func, 30), "myCaller" + std::string(22, ' '));
  ASSERT_FALSE(g_trace1.empty());
  EXPECT_EQ(g_trace1[0], "Impromptu CCC initialization by 'myCaller'.");
  rscpce_clear_error();
  rscpe__error(RSCPEINVAL, 'C', -1, "@(#) $Id: //krn/rscp/x.cpp#1 $", 1, 2, "t", "ABC", nullptr, 0,
               nullptr, 0);
  EXPECT_EQ(field(rscple_last_error()->impromptu_by, 30), "myCaller" + std::string(22, ' '));
  // A later rscpi_init finds the cache up and keeps the note.
  EXPECT_EQ(rscpi_init(-1), 0);
  EXPECT_EQ(h_ccc_init_nice, 0);
}

// An allocation that fails leaves nothing behind; the next call succeeds.
static int g_alloc_calls = 0;
// Allocation hook: the first call returns a null block and records F33. Every later call hands on
// to rscph_AllocateCCCC. g_alloc_calls counts both.
static int failOnce(void **block, unsigned char *spare, unsigned char *attached, const char **kind,
                    size_t size, int location, int a, int b) {
  if (g_alloc_calls++ == 0) {
    *block = nullptr;
    return rscpe__error(RSCPEINTERN, 'C', -1, "@(#) $Id: //krn/rscp/t.cpp#1 $", location, 1,
                        "cannot malloc for char code convert cache", "F33", nullptr, 0, nullptr, 0);
  }
  return rscph_AllocateCCCC(block, spare, attached, kind, size, location, a, b);
}

// The failed first allocation returns rscpi_init to FRESH with no block, and the second attempt
// succeeds after exactly two hook calls.
TEST_F(Cache, FailedAllocationReturnsToFresh) {
  g_alloc_calls = 0;
  rscpSetHook_AllocateCCCC(failOnce);
  EXPECT_EQ(rscpi_init(-1), RSCPEINTERN);
  EXPECT_EQ(rscpgs__get_h_ccc_state(), RSCPMC_FRESH);
  EXPECT_EQ(rscpmpGet(), nullptr);
  EXPECT_EQ(lastError().key, "F33");
  EXPECT_EQ(rscpi_init(-1), 0);
  EXPECT_EQ(rscpgs__get_h_ccc_state(), RSCPMC_INITIALIZED);
  EXPECT_EQ(g_alloc_calls, 2);
}

// An allocation hook that comes back into the initialisation is an init loop,
// not a deadlock.
static int reenter(void **block, unsigned char *spare, unsigned char *attached, const char **kind,
                   size_t size, int location, int a, int b) {
  // Called from inside the allocation hook, both init entry points see an initialisation in
  // progress and return RSCPEINTERN with key F6P, without blocking. The hook then allocates
  // normally, so the outer init completes.
  EXPECT_EQ(rscpi_init(-1), RSCPEINTERN);
  EXPECT_EQ(lastError().key, "F6P");
  EXPECT_EQ(rscpi_init_just_in_case("again"), RSCPEINTERN);
  return rscph_AllocateCCCC(block, spare, attached, kind, size, location, a, b);
}

TEST_F(Cache, ReentryFromAHookIsAnInitLoop) {
  rscpSetHook_AllocateCCCC(reenter);
  EXPECT_EQ(rscpi_init(-1), 0);
  EXPECT_EQ(rscpgs__get_h_ccc_state(), RSCPMC_INITIALIZED);
}

// Each private-use parameter must be four hex digits within E000..F8FF, in either case. Anything
// else keeps the default (icon2intro F8FD, frame1intro F8FC, DBC_replacement F8FE,
// printcontrol5intro F8FF) and logs one E16 entry padded to 64 characters.
TEST_F(Cache, PrivateUseParameters) {
  struct Case {
    const char *name, *value;
    uint32_t *var;
    uint32_t expect;
    const char *log;  // E16 text, or null
  };
  for (const Case &c : std::vector<Case>{
           {"rscp/pua/icon2intro", "F8FD0", &rscpIcon2Intro, 0xF8FD,
            "rscp/pua/icon2intro&length != 4&"},
           {"rscp/pua/frame1intro", "DFFF", &rscpFrame1Intro, 0xF8FC,
            "rscp/pua/frame1intro&range:E000..F8FF&"},
           {"rscp/pua/DBC_replacement", "F900", &rscpDBC_replacement, 0xF8FE,
            "rscp/pua/DBC_replacement&range:E000..F8FF&"},
           {"rscp/pua/printcontrol5intro", "E00x", &rscpPrtCtrl5Intro, 0xF8FF,
            "rscp/pua/printcontrol5intro&range:E000..F8FF&"},
           {"rscp/pua/icon2intro", "e123", &rscpIcon2Intro, 0xE123, nullptr},
       }) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    g_params.clear();
    g_syslog.clear();
    g_params[c.name] = c.value;
    ASSERT_EQ(rscpi_init(-1), 0);
    EXPECT_EQ(*c.var, c.expect);
    if (c.log != nullptr) {
      ASSERT_EQ(syslogCount("E16"), 1);
      for (const auto &e : g_syslog)
        if (e.key == "E16") {
          EXPECT_EQ(e.kind, 'i');
          EXPECT_EQ(e.text, c.log + std::string(64 - strlen(c.log), ' '));
        }
    } else {
      EXPECT_EQ(syslogCount("E16"), 0);
    }
    ASSERT_EQ(rscpf_finish(-1), 0);
  }
  // The derived byte forms follow the value.
  EXPECT_EQ(rscpIcon2IntroB1, 0xE1);
  EXPECT_EQ(rscpIcon2IntroB2, 0x23);
  EXPECT_EQ(rscpIcon2IntroU8_1, 0xEE);
  EXPECT_EQ(rscpIcon2IntroU8_2, 0x84);
  EXPECT_EQ(rscpIcon2IntroU8_3, 0xA3);
  g_params.clear();
  g_params["rscp/pua/icon2intro"] = "F8FD";
  ASSERT_EQ(rscpi_init(-1), 0);
  EXPECT_EQ(rscpIcon2IntroU8_1, 0xEF);
  EXPECT_EQ(rscpIcon2IntroU8_2, 0xA3);
  EXPECT_EQ(rscpIcon2IntroU8_3, 0xBD);
}

TEST_F(Cache, ProfileSwitchesOfTheBlock) {
  // "1x" is taken as 1, and max_intern_code 100 leaves max_kuvcode at 65278.
  g_params["rscp/mbc_in_sbcs"] = "1x";
  g_params["rscp/mbc_copy"] = "5";
  g_params["rscp/ccc/protect"] = "0";
  g_params["zcsa/system_language"] = "D";
  g_params["rscp/ccc/max_intern_code"] = "100";
  ASSERT_EQ(rscpi_init(-1), 0);
  EXPECT_EQ(H()->mbc_in_sbcs, 1);
  EXPECT_EQ(h_expect_dbc, 1);
  EXPECT_EQ(H()->mbc_copy, 5);
  EXPECT_EQ(H()->protect, 0u);
  EXPECT_EQ(field(H()->def_country, 3), "   ");
  EXPECT_EQ(H()->def_language, 'D');
  EXPECT_EQ(H()->max_kuvcode, 65278u);
  // These process-wide switches are set back so later tests start with protection on and no
  // double-byte expectation.
  h_rscp_protect_mem = 1;
  h_expect_dbc = 0;
}

// Two TCP0D rows claiming a default country leave the later one, AT, in force and warn CP2 with
// count 2. A row "3CNZ" is read as country CN and language Z, and a warning names the '3CN' form.
TEST_F(Cache, TCP0DWarnings) {
  ASSERT_EQ(rscpi_init(-1), 0);
  rscpv0D__start_store_TCP0D();
  rscps0D__store_TCP0D("DE D");
  rscps0D__store_TCP0D("AT E");
  rscpz0D__fini_store_TCP0D();
  EXPECT_EQ(field(H()->def_country, 3), "AT ");
  EXPECT_EQ(lastError().text, "TCP0D: multiple default countries");
  EXPECT_EQ(lastError().key, "CP2");
  EXPECT_EQ(lastError().param2, "2&");
  rscpv0D__start_store_TCP0D();
  rscps0D__store_TCP0D("3CNZ");
  rscpz0D__fini_store_TCP0D();
  EXPECT_EQ(field(H()->def_country, 3), "CN ");
  EXPECT_EQ(H()->def_language, 'Z');
  EXPECT_EQ(lastError().text, "TCP0D contains '3CN': use RSCPINST to change to 'CN '.");
}

// A TCP0I row: name, active flag, value.
static std::string tcp0i(const std::string &name, char active, const std::string &value) {
  // A TCP0I row is RSCPLL_CP0I_ROW spaces, with the name at offset 0, the active flag at 20 and
  // the value from offset 35.
  std::string row(RSCPLL_CP0I_ROW, ' ');
  row.replace(0, name.size(), name);
  row[20] = active;
  row.replace(35, value.size(), value);
  return row;
}

TEST_F(Cache, TCP0ISwitchesAndLanguageLists) {
  ASSERT_EQ(rscpi_init(-1), 0);
  rscpCCC_t *h = H();
  EXPECT_EQ(h->utf8gui, 0);
  struct Case {
    const char *name, *value;
    int32_t *field;
    int32_t expect;
    const char *error;
  };
  // An invalid value leaves the field as it was, e.g. utf8gui stays 4 after "x", and records a CP9
  // error. A valid value records nothing.
  for (const Case &c : std::vector<Case>{
           {"utf8gui", "u", &h->utf8gui, 1, nullptr},
           {"utf8gui", "Automatic", &h->utf8gui, 4, nullptr},
           {"utf8gui", "x", &h->utf8gui, 4, "TCP0I(utf8gui) not valid"},
           {"utf8gui", "", &h->utf8gui, 4, "TCP0I(utf8gui) not valid"},
           {"rtlinltr", "E", &h->rtlinltr, 1, nullptr},
           {"rtlinltr", "q", &h->rtlinltr, 1, "TCP0I(rtlinltr) not valid"},
           {"bidi_ctrl_filter", "e", &h->bidi_ctrl_filter, 1, nullptr},
           {"print_indic_digits", "E", &h->print_indic_digits, 1, nullptr},
           {"normalize_input", "e", &h->normalize_input, 1, nullptr},
           {"normalize_input", "D", &h->normalize_input, 0, nullptr},
           {"cfont_cache_version", "42", &h->cfont_cache_version, 42, nullptr},
           {"cfont_cache_version", "-1", &h->cfont_cache_version, 42,
            "TCP0I(cfont_cache_version) not valid"},
       }) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    rscpce_clear_error();
    EXPECT_EQ(rscps0I__store_TCP0I(tcp0i(c.name, 'X', c.value).c_str()), 0);
    EXPECT_EQ(*c.field, c.expect);
    if (c.error != nullptr) {
      EXPECT_EQ(lastError().text, c.error);
      EXPECT_EQ(lastError().key, "CP9");
    } else {
      EXPECT_EQ(rscple_last_error()->count, 0);
    }
  }
  // param1 comes from the last refused row, the negative cfont_cache_version.
  EXPECT_EQ(lastError().param1, "TCP0I&cfont_cache_version&'-1'&not&>=0&&");
  // Inactive rows and other names change nothing.
  rscps0I__store_TCP0I(tcp0i("utf8gui", ' ', "n").c_str());
  rscps0I__store_TCP0I(tcp0i("utf8guiX", 'X', "n").c_str());
  EXPECT_EQ(h->utf8gui, 4);

  uint32_t top = h->first_t7;
  ASSERT_EQ(rscps0I__store_TCP0I(tcp0i("processed_languages", 'X', "DEF").c_str()), 0);
  EXPECT_EQ(h->sys_langs.state, 2);
  EXPECT_EQ(h->sys_langs.len, 3);
  // Language lists go into the long-character area just below first_t7, aligned down to 4: (top -
  // 3) & ~3 for the three bytes "DEF". The logon list then sits 4 bytes lower.
  EXPECT_EQ(h->sys_langs.pos, (top - 3) & ~3u);
  EXPECT_EQ(std::string(rscpmpGet() + h->sys_langs.pos, 3), "DEF");
  ASSERT_EQ(rscps0I__store_TCP0I(tcp0i("logon_languages", 'X', "E").c_str()), 0);
  EXPECT_EQ(h->logon_langs.state, 2);
  EXPECT_EQ(h->logon_langs.pos, h->sys_langs.pos - 4);
  // legacy_cp takes only the first four characters of the value.
  ASSERT_EQ(rscps0I__store_TCP0I(tcp0i("legacy_cp", 'X', "1160xyz").c_str()), 0);
  EXPECT_EQ(field(h->legacy_cp, 4), "1160");
  // No room left in the long-character area.
  h->first_t7 = h->end_t2 + 2;
  EXPECT_EQ(rscps0I__store_TCP0I(tcp0i("logon_languages", 'X', "DEFG").c_str()), RSCPETOOLONG);
  EXPECT_EQ(lastError().text, "KUVPARAM(rsts/ccc/cache07) small");
}

TEST_F(Cache, LongCharacterStoreAndShiftPairs) {
  ASSERT_EQ(rscpi_init(-1), 0);
  rscpCCC_t *h = H();
  uint32_t pos = 0;
  char *ptr = nullptr;
  ASSERT_EQ(rscpsc7__store_in_cache_7("abcde", 5, &pos, &ptr), 0);
  // Five bytes are placed at (6000000 - 5) & ~3 = 6000000 - 8, and first_t7 moves down to that
  // position.
  EXPECT_EQ(pos, 6000000u - 8u);
  EXPECT_EQ(h->first_t7, pos);
  EXPECT_EQ(ptr, rscpmpGet() + pos);
  EXPECT_EQ(std::string(ptr, 5), "abcde");
  // One byte more than the gap between end_t2 and first_t7 is refused. pos and ptr come back as 0
  // and null, and first_t7 does not move.
  std::string big(h->first_t7 - h->end_t2 + 1, 'x');
  EXPECT_EQ(rscpsc7__store_in_cache_7(big.data(), static_cast<int>(big.size()), &pos, &ptr),
            RSCPETOOLONG);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(ptr, nullptr);
  EXPECT_EQ(lastError().param1, "cache07&600000&?&");
  EXPECT_EQ(h->first_t7, 6000000u - 8u);

  // The same start/back pair added ten times takes all ten slots, so the eleventh add is refused.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(add2022(3, "\x1b$B", 3, "\x1b(B"), 0) << i;
  EXPECT_EQ(add2022(1, "\x0e", 1, "\x0f"), RSCPETOOLONG);
  EXPECT_EQ(lastError().text, "Too many distinct Shift-Out or Shift-In sequences");
  EXPECT_EQ(lastError().param1, "More than 10 distinct STRT/BACK sequences");
  EXPECT_EQ(h->noof_2022, 10);
  EXPECT_EQ(h->pairs_2022[9].strt_len, 3);
  EXPECT_EQ(std::string(h->pairs_2022[9].back, 3), "\x1b(B");
  h->noof_2022 = 0;
  // A start sequence of 11 bytes, or a negative length, is rejected with RSCPEINTERN, and the
  // count of pairs stays 0.
  EXPECT_EQ(add2022(11, "12345678901", 1, "x"), RSCPEINTERN);
  EXPECT_EQ(lastError().text, "Shift-Out or Shift-In too long");
  EXPECT_EQ(lastError().param1, "TCPSRULE&CPATTR*&?&11/1");
  EXPECT_EQ(add2022(-1, "", 1, "x"), RSCPEINTERN);
  EXPECT_EQ(h->noof_2022, 0);

  uint64_t id = 0;
  // Object IDs start at 1, so the second call gives 2.
  ASSERT_EQ(rscpGetNewICUObjectID(&id), 0);
  ASSERT_EQ(rscpGetNewICUObjectID(&id), 0);
  EXPECT_EQ(id, 2u);
}

// Counters gathered in thread memory move into the block when write permission is taken and
// released, and the thread's pending values are zeroed.
TEST_F(Cache, ThreadCountersFoldInUnderWritePermission) {
  ASSERT_EQ(rscpi_init(-1), 0);
  rscpThreadMem_t *t = rscpgtm__get_thread_mem();
  t->pending_bytes_in = 10;
  t->pending_bytes_out = 20;
  t->pending_lookups = 3;
  t->pending_objects = 4;
  t->pending_clones[17] = 5;
  uint64_t reads0 = t->pending_table_reads[0];
  ASSERT_EQ(rscpRequestSemaAndWritePermission(1), 0);
  ASSERT_EQ(rscpReleaseWritePermissionAndSema(2), 0);
  rscpCCC_t *h = H();
  EXPECT_EQ(h->bytes_in, 10u);
  EXPECT_EQ(h->bytes_out, 20u);
  EXPECT_EQ(h->lookups, 3u);
  EXPECT_EQ(h->create_objects, 4u);
  EXPECT_EQ(h->clones[17], 5u);
  EXPECT_EQ(h->table_reads[0], reads0);
  EXPECT_EQ(t->pending_bytes_in + t->pending_lookups + t->pending_clones[17], 0u);
  EXPECT_EQ(t->pending_table_reads[0], 0u);
}

TEST_F(Cache, AttachAddressAndTestAids) {
  ASSERT_EQ(rscpi_init(-1), 0);
  rscpCCC_t *h = H();
  int out = 0;
  // The block's own address is already the first.
  EXPECT_EQ(rscpuaa__update_attach_address(2, 1, &out), 0);
  EXPECT_EQ(out, 0);
  h->attach_addr[0] = 1;
  EXPECT_EQ(rscpuaa__update_attach_address(1, 0, &out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(rscpuaa__update_attach_address(2, 0, &out), 0);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(h->attach_addr[1], reinterpret_cast<uintptr_t>(h));
  // The fill stays inside the block.
  rscpmd_memory_destroy(static_cast<int>(h->length) - 4, 100, 0xAB);
  EXPECT_EQ(static_cast<unsigned char>(rscpmpGet()[h->length - 1]), 0xAB);
  testing::internal::CaptureStderr();
  // Only the first 3 bytes are written, followed by CR LF.
  write_stderr("abcdef", 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "abc\r\n");
}

// Limits as the checks show them: cachesize from 170000 to 16776192, cache07 from 200, kuvcode
// maximum at least 2442 and uchar maximum at least 1200000. find_uchar_max keeps 1200000 when
// given 5, while find_kuvcode_max takes 3000.
TEST_F(Cache, ParameterValidity) {
  EXPECT_TRUE(validate_cachesizes(170000, 200));
  EXPECT_FALSE(validate_cachesizes(169999, 200));
  EXPECT_FALSE(validate_cachesizes(16776193, 200));
  EXPECT_FALSE(validate_cachesizes(1000000, 199));
  EXPECT_FALSE(validate_cachesizes(1000000, 500001));
  EXPECT_TRUE(validate_kuvcode_max(2442));
  EXPECT_FALSE(validate_kuvcode_max(2441));
  EXPECT_TRUE(validate_uchar_max(1200000));
  EXPECT_FALSE(validate_uchar_max(1199999));
  int v = 0;
  g_params["rscp/ccc/max_intern_uchar"] = "5";
  find_uchar_max(&v);
  EXPECT_EQ(v, 1200000);
  g_params["rscp/ccc/max_intern_code"] = "3000";
  find_kuvcode_max(&v);
  EXPECT_EQ(v, 3000);
}

} // namespace

namespace {

// Trace hooks record each traced call's name and, on return, "rc=" with its result, in the order
// they happen.
std::vector<std::string> g_calls;
void calledFn(const char *func, int, const void *, int, void *) { g_calls.push_back(func); }
void returnFn(int rc, const void *, int, void *) { g_calls.push_back("rc=" + std::to_string(rc)); }

// With the runtime trace switch on, public calls report entry and result.
TEST_F(Cache, CallTraceReportsPublicCalls) {
  // Byte 1 of the switch array turns the runtime trace on. Nested internal calls such as the
  // allocation and the quality check appear between their caller's entry and its final result.
  unsigned char switches[19] = {0, 1};
  rscpSetHook_rstrswbptr(switches);
  rscpSetHook_rstrwcf__(calledFn);
  rscpSetHook_rstrwrf__(returnFn);
  g_calls.clear();
  EXPECT_EQ(rscpi_init(-1), 0);
  uint32_t v;
  rscpgo_get_option(4, &v);
  rscpf_finish(-1);
  // The hooks are removed so later tests run untraced.
  rscpSetHook_rstrswbptr(nullptr);
  rscpSetHook_rstrwcf__(nullptr);
  rscpSetHook_rstrwrf__(nullptr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"rscpi_init", "rscpli__load_init", "rc=0",
                                               "rscph_AllocateCCCC", "rc=0",
                                               "rscpqc_quality_check", "rc=0", "rc=0",
                                               "rscpgo_get_option", "rc=0", "rscpf_finish",
                                               "rscph_ReleaseCCCC", "rc=0", "rc=0"}));
}

} // namespace
