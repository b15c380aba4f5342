// Loading GSS-API libraries into the adapter slots: MIT krb5's library as a
// plain library, and the test mechanism in its builds for what a real
// library cannot show on demand.
#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <string>

#include "krn/dl/dlux.h"
#include "krn/zpc/zpcxxiad.h"
#include "tests/krn/zpc/zpctest.h"

namespace {

using zpctest::TestMech;

// Builds an OID descriptor over a literal's bytes without copying them. The macro drops the
// literal's terminator from the length.
gss_OID_desc Oid(const char *bytes, size_t n) { return {static_cast<OM_uint32>(n), const_cast<char *>(bytes)}; }
#define OID(b) Oid(b, sizeof b - 1)

// Every unresolved function slot gets this placeholder, so comparing a slot with it tells whether
// the name was found.
const ZPC_FUNC kDummy = reinterpret_cast<ZPC_FUNC>(ZpcIDummy_no_func);

class ZpcDlTest : public zpctest::ZpcTest {
 protected:
  void SetUp() override {
    ZpcTest::SetUp();
    // Resets the scripted settings and call counts of all four test libraries, so each test starts
    // from their defaults.
    for (auto *m : {&plain_, &v1_, &noexp_, &ext_}) (*m)->Reset();
  }

  // One control per test library build: plain, v1 names, without context export and import, and
  // external adapter.
  std::unique_ptr<TestMech> plain_ = std::make_unique<TestMech>(ZPCTM_LIB_PLAIN);
  std::unique_ptr<TestMech> v1_ = std::make_unique<TestMech>(ZPCTM_LIB_V1);
  std::unique_ptr<TestMech> noexp_ = std::make_unique<TestMech>(ZPCTM_LIB_NOEXP);
  std::unique_ptr<TestMech> ext_ = std::make_unique<TestMech>(ZPCTM_LIB_EXT);
};

// RTLD_NOLOAD only finds a library already loaded, so the check never loads a second copy. dlclose
// then drops just the extra reference taken here.
void *Sym(const char *path, const char *name) {
  void *lib = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  if (lib == nullptr) return nullptr;
  void *p = dlsym(lib, name);
  dlclose(lib);
  return p;
}

TEST_F(ZpcDlTest, MitLoadsAsKerberosRfc1964) {
  Level(2);
  // The last argument 1 requires the context export and import functions, which MIT krb5's library
  // has.
  ASSERT_EQ(ZpcPDLInit(0, zpctest::kMit, 1), 0) << Field(ERR_FLD_ERROR) << Trace();
  ASSERT_EQ(zpc_ads_count, 1);
  ZPC_ADAPTER *ad = zpc_ads[0];
  ASSERT_NE(ad, nullptr);
  EXPECT_NE(zpc_dl_hdl[0], -1);
  EXPECT_EQ(ad->desc.mech_id, 2u);
  EXPECT_STREQ(ad->mech_name, "krb5");
  EXPECT_EQ(ad->internal, 1);
  EXPECT_EQ(ad->v1, 0);
  EXPECT_STREQ(ad->ident, "Internal ZPC-Adapter (Rev 1.0) to Kerberos 5/GSS-API v2");
  gss_OID_desc krb5 = OID(ZPC_OID_KRB5), principal = OID(ZPC_OID_KRB5_PRINCIPAL);
  EXPECT_TRUE(ZpcPCompareOID(ad->mech, &krb5));
  EXPECT_TRUE(ZpcPOIDinOIDset(&krb5, ad->mechs));
  EXPECT_EQ(ad->qop_max, 3u);
  EXPECT_EQ(ad->desc.reserved_cap, 1);
  EXPECT_EQ(ad->desc.exportable, 1);
  EXPECT_EQ(ad->desc.wrap_overhead, 100u);
  EXPECT_EQ(zpc_max_wrap_overhead, 100u);
  // Slots 5 and 6 both hold the Kerberos principal name type, and slot 7 stays null.
  EXPECT_TRUE(ZpcPCompareOID(ad->name_types[5], &principal));
  EXPECT_TRUE(ZpcPCompareOID(ad->name_types[6], &principal));
  EXPECT_EQ(ad->name_types[7], nullptr);
  gss_OID_desc hostbased = OID(ZPC_OID_NT_HOSTBASED);
  EXPECT_TRUE(ZpcPCompareOID(ad->name_types[4], &hostbased));
  // Every function slot from 1 on was resolved to something other than the placeholder.
  for (int slot = 1; slot < ZPC_F_COUNT; ++slot) EXPECT_NE(ad->fn[slot], kDummy) << "slot " << slot;
  // The wrap slot holds the library's own gss_wrap entry point.
  EXPECT_EQ(reinterpret_cast<void *>(ad->fn[ZPC_F_WRAP]), Sym(zpctest::kMit, "gss_wrap"));

  std::string trace = Trace();
  EXPECT_NE(trace.find("  File \"libgssapi_krb5.so.2\" dynamically loaded as GSS-API v2 library.\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("Kerberos5 GSS-API v2 (RFC1964)"), std::string::npos) << trace;
  EXPECT_NE(trace.find("  The internal Adapter for the loaded GSS-API mechanism identifies as:\n"
                       "  Internal ZPC-Adapter (Rev 1.0) to Kerberos 5/GSS-API v2\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("wrap overhead 100 bytes"), std::string::npos) << trace;

  // Unloaded, the slot is empty again.
  ZpcIDone();
  // Unloading empties every slot, closes the handle and resets the shared maximum wrap overhead to
  // 0.
  EXPECT_EQ(zpc_ads_count, 0);
  EXPECT_EQ(zpc_ads[0], nullptr);
  EXPECT_EQ(zpc_dl_hdl[0], -1);
  EXPECT_EQ(zpc_max_wrap_overhead, 0u);
}

TEST(ZpcMech, Prefixes) {
  // Known ids get their quoted name padded to one width. Others get mid, four decimal digits and
  // the hex value, and 10007 shows as 0007 in both.
  const std::pair<unsigned, const char *> cases[] = {
      {2, "\"krb5\"    (0x0002)"},   {4, "\"kuvntlm\" (0x0004)"}, {3, "\"kuvsso\"  (0x0003)"},
      {26, "\"gis\"     (0x001a)"}, {7, "mid0007 (0x0007)"},     {13, "mid0013 (0x000d)"},
      {10007, "mid0007 (0x0007)"},  {0, "mid0000 (0x0000)"},
  };
  for (const auto &[id, text] : cases) {
    char buf[ZPC_MECH_PREFIX_LEN];
    EXPECT_STREQ(ZpcPMechPrefix(id, buf, sizeof buf), text) << id;
  }
  // A 6-byte buffer holds five characters and the terminator, so the prefix is cut, not overrun.
  char small[6];
  EXPECT_STREQ(ZpcPMechPrefix(2, small, sizeof small), "\"krb5");
}

TEST_F(ZpcDlTest, VersionOneLibrary) {
  Level(1);
  ASSERT_EQ(ZpcPDLInit(0, ZPCTM_LIB_V1, 0), 0) << Trace();
  ZPC_ADAPTER *ad = zpc_ads[0];
  EXPECT_EQ(ad->v1, 1);
  // A v1 library fills the wrap, unwrap, MIC and verify slots from the older names gss_seal,
  // gss_unseal, gss_sign and gss_verify.
  EXPECT_EQ(reinterpret_cast<void *>(ad->fn[ZPC_F_WRAP]), Sym(ZPCTM_LIB_V1, "gss_seal"));
  EXPECT_EQ(reinterpret_cast<void *>(ad->fn[ZPC_F_UNWRAP]), Sym(ZPCTM_LIB_V1, "gss_unseal"));
  EXPECT_EQ(reinterpret_cast<void *>(ad->fn[ZPC_F_GET_MIC]), Sym(ZPCTM_LIB_V1, "gss_sign"));
  EXPECT_EQ(reinterpret_cast<void *>(ad->fn[ZPC_F_VERIFY_MIC]), Sym(ZPCTM_LIB_V1, "gss_verify"));
  EXPECT_NE(Trace().find("\" dynamically loaded as GSS-API v1 library.\n"), std::string::npos) << Trace();
}

TEST_F(ZpcDlTest, ExportFunctionsRequiredOnlyWhenAsked) {
  // Without the export flag, the missing export and import functions leave placeholder slots and
  // the load still succeeds.
  ASSERT_EQ(ZpcPDLInit(0, ZPCTM_LIB_NOEXP, 0), 0);
  EXPECT_EQ(zpc_ads[0]->fn[ZPC_F_EXPORT_SEC_CONTEXT], kDummy);
  EXPECT_EQ(zpc_ads[0]->fn[ZPC_F_IMPORT_SEC_CONTEXT], kDummy);
  // A call through an empty slot fails like any GSS-API failure.
  OM_uint32 minor = 0;
  // A call through a placeholder slot returns GSS_S_FAILURE like a failing library call.
  EXPECT_EQ(ZPC_GSS(zpc_ads[0], ZPC_F_EXPORT_SEC_CONTEXT, gss_export_sec_context_f)(&minor, nullptr, nullptr),
            GSS_S_FAILURE);
  ZpcIDone();

  Level(1);
  ErrClear();
  // With the flag set, the same library is refused, the slot stays empty and the error field names
  // the missing pointers.
  EXPECT_EQ(ZpcPDLInit(0, ZPCTM_LIB_NOEXP, 1), ZPCERR_INIT);
  EXPECT_EQ(zpc_ads_count, 0);
  EXPECT_EQ(zpc_ads[0], nullptr);
  EXPECT_EQ(zpc_dl_hdl[0], -1);
  std::string trace = Trace();
  EXPECT_NE(trace.find("ZpcIResolveFunctions(): Unresolved GSS-API function: gss_export_sec_context"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("ZpcPDLInit()==ZPCERR_INIT, Adapter #1 (" ZPCTM_LIB_NOEXP ") not loaded"), std::string::npos)
      << trace;
  EXPECT_EQ(Field(ERR_FLD_ERROR), "Missing GSS-API Function Pointers\nin Shared Library \"" ZPCTM_LIB_NOEXP "\"");
  EXPECT_EQ(Field(ERR_FLD_RC), "-1");
}

// The first row of the internal adapters whose mechanism the library offers
// serves it.
TEST_F(ZpcDlTest, InternalAdapterByMechanism) {
  // mechs selects which mechanism OIDs the plain library offers, and cr_major and cr_minor its
  // scripted crypto version. With 3 on offer, the older Kerberos OID is the one taken.
  struct Case {
    long mechs, cr_major, cr_minor;
    unsigned mech_id;
    gss_OID_desc mech;
    const char *ident;
    unsigned qop_max;
    const char *product;
  };
  const Case cases[] = {
      {3, 8, 5, 2, OID(ZPC_OID_KRB5_OLD), "Internal ZPC-Adapter (Rev 1.0) to Kerberos 5/GSS-API v2", 3, ""},
      {2 | 16, 8, 5, 2, OID(ZPC_OID_KRB5), "Internal ZPC-Adapter (Rev 1.0) to Kerberos 5/GSS-API v2", 3, ""},
      {4 | 8, 8, 5, 3, OID(ZPC_OID_VELMOR),
       "Internal ZPC-Adapter (Rev 1.1) to Kuv Velmor GSS-API v2 (release 8.4 and later)", 3, "zpctm crypto 8.5.0"},
      {4, 8, 3, 3, OID(ZPC_OID_VELMOR),
       "Internal ZPC-Adapter (Rev 1.1) to Kuv Velmor GSS-API v2 (release 8.0 to 8.3)", 3, "zpctm crypto 8.5.0"},
      {4, 7, 9, 3, OID(ZPC_OID_VELMOR),
       "Internal ZPC-Adapter (Rev 1.1) to Kuv Velmor GSS-API v2 (with version query)", 3, "zpctm crypto 8.5.0"},
      {8 | 16, 8, 5, 4, OID(ZPC_OID_NTLM),
       "Internal ZPC-Adapter (Rev 1.0) to Kuv's GSS-API v2 over NTLM(SSPI) Adapter", 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mechs);
    plain_->Set("mechs", c.mechs);
    plain_->Set("cr_major", c.cr_major);
    plain_->Set("cr_minor", c.cr_minor);
    ASSERT_EQ(ZpcPDLInit(0, ZPCTM_LIB_PLAIN, 1), 0) << Field(ERR_FLD_ERROR);
    ZPC_ADAPTER *ad = zpc_ads[0];
    EXPECT_EQ(ad->desc.mech_id, c.mech_id);
    EXPECT_TRUE(ZpcPCompareOID(ad->mech, &c.mech));
    EXPECT_STREQ(ad->ident, c.ident);
    EXPECT_EQ(ad->qop_max, c.qop_max);
    EXPECT_STREQ(ad->product_version, c.product);
    // For mechanism id 3 the version query is present, and cr_newer is 1 from major 8 on: 8.5 and
    // 8.3 give 1, 7.9 gives 0.
    if (c.mech_id == 3) {
      EXPECT_EQ(ad->cr_version_query, 1);
      EXPECT_EQ(ad->cr_newer, c.cr_major >= 8 ? 1 : 0);
      EXPECT_EQ(ad->desc.reserved_word, 1u);
    }
    // Unloading between rows leaves slot 0 empty for the next load.
    ZpcIDone();
  }

  // The crypto library's older line and a library with neither entry point.
  Level(1);
  noexp_->Set("mechs", 4);
  // The no-export build offering the same mechanism gets the older module line: cr_newer 1 without
  // a version query.
  ASSERT_EQ(ZpcPDLInit(0, ZPCTM_LIB_NOEXP, 0), 0);
  EXPECT_STREQ(zpc_ads[0]->ident, "Internal ZPC-Adapter (Rev 1.1) to Kuv Velmor GSS-API v2 (older module line)");
  EXPECT_EQ(zpc_ads[0]->cr_newer, 1);
  EXPECT_EQ(zpc_ads[0]->cr_version_query, 0);
  ZpcIDone();
  v1_->Set("mechs", 4);
  // The v1 build gets the plain-library ident and cr_newer 0.
  ASSERT_EQ(ZpcPDLInit(0, ZPCTM_LIB_V1, 0), 0);
  EXPECT_STREQ(zpc_ads[0]->ident, "Internal ZPC-Adapter (Rev 1.1) to Kuv Velmor GSS-API v2 (plain library)");
  EXPECT_EQ(zpc_ads[0]->cr_newer, 0);
  ZpcIDone();
  // The version query's directory report.
  plain_->Set("mechs", 4);
  ASSERT_EQ(ZpcPDLInit(0, ZPCTM_LIB_PLAIN, 0), 0);
  EXPECT_NE(Trace().find("  VELMORDIR=\"?? Unset ??\" (from zpctm settings)\n"), std::string::npos) << Trace();
  // Without a version record the flags say only that the query exists.
  ZpcIDone();
  // cr_length 0 scripts an empty version record, so the product version stays empty.
  plain_->Set("cr_length", 0);
  ASSERT_EQ(ZpcPDLInit(0, ZPCTM_LIB_PLAIN, 0), 0);
  EXPECT_EQ(zpc_ads[0]->cr_version_query, 1);
  EXPECT_EQ(zpc_ads[0]->cr_newer, 0);
  EXPECT_STREQ(zpc_ads[0]->product_version, "");
}

TEST_F(ZpcDlTest, ExternalAdapter) {
  Level(1);
  ASSERT_EQ(ZpcPDLInit(0, ZPCTM_LIB_EXT, 1), 0) << Field(ERR_FLD_ERROR) << Trace();
  ZPC_ADAPTER *ad = zpc_ads[0];
  EXPECT_EQ(ad->internal, 0);
  EXPECT_EQ(ad->desc.mech_id, 90u);
  EXPECT_STREQ(ad->mech_name, "zpctmex") << "cut to seven characters";
  EXPECT_STREQ(ad->ident, "zpctm external adapter (test mechanism)");
  EXPECT_STREQ(ad->product_version, "zpctm 1.0");
  EXPECT_EQ(zpc_max_wrap_overhead, 64u);
  EXPECT_EQ(ad->mech, &ad->mechs->elements[0]) << "the library's first mechanism";
  EXPECT_EQ(reinterpret_cast<void *>(ad->fn[ZPC_F_WRAP]), Sym(ZPCTM_LIB_EXT, "kuvgss_wrap"));
  EXPECT_EQ(reinterpret_cast<void *>(ad->fn[ZPC_F_INIT]), Sym(ZPCTM_LIB_EXT, "kuvzpc_init_adapter"));
  std::string trace = Trace();
  EXPECT_NE(trace.find("dynamically loaded as external ZPC-Adapter.\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("  The ZPC-Adapter identifies as:\n  zpctm external adapter (test mechanism)\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("  Product Version = zpctm 1.0\n"), std::string::npos) << trace;
  ZpcIDone();

  // Mechanism id 0: the library asks to be ignored.
  ClearTrace();
  ext_->Set("mech_id", 0);
  // Mechanism id 0 from the adapter: the load returns 0 but leaves the slot empty and its handle
  // closed.
  EXPECT_EQ(ZpcPDLInit(0, ZPCTM_LIB_EXT, 1), 0);
  EXPECT_EQ(zpc_ads_count, 0);
  EXPECT_EQ(zpc_ads[0], nullptr);
  EXPECT_EQ(zpc_dl_hdl[0], -1);
  EXPECT_NE(Trace().find("  ... and will be ignored.\n"), std::string::npos) << Trace();
  // Counts are not reset between loads, so a call during the second load would show as 2.
  EXPECT_EQ(ext_->Count("indicate_mechs"), 1) << "asked only by the first load";

  ext_->Set("mech_id", 90);
  // adapter_fails makes the adapter's init fail. Slot 1 is reported as Adapter #2, since messages
  // count from 1.
  ext_->Set("adapter_fails", 1);
  EXPECT_EQ(ZpcPDLInit(1, ZPCTM_LIB_EXT, 1), ZPCERR_INIT);
  EXPECT_EQ(zpc_ads_count, 0);
  EXPECT_NE(Trace().find("ZpcPDLInit(): zpc_init_adapter() failed"), std::string::npos);
  EXPECT_NE(Trace().find("Adapter #2 (" ZPCTM_LIB_EXT ") not loaded"), std::string::npos) << Trace();
}

TEST_F(ZpcDlTest, LibrariesThatCannotServe) {
  Level(1);
  // No mechanism an internal adapter knows.
  plain_->Set("mechs", 16);
  EXPECT_EQ(ZpcPDLInit(0, ZPCTM_LIB_PLAIN, 0), ZPCERR_INIT);
  EXPECT_EQ(zpc_ads_count, 0);
  EXPECT_NE(Field(ERR_FLD_ERROR).find("None of the gss-api mechanisms\n    in \"" ZPCTM_LIB_PLAIN "\" are recognized"),
            std::string::npos)
      << Field(ERR_FLD_ERROR);
  // Even on refusal, the mechanism set goes back through the library's release_oid_set.
  EXPECT_EQ(plain_->Count("release_oid_set"), 1) << "the set goes back to the library";

  // gss_indicate_mechs fails.
  plain_->Set("mechs", 2);
  plain_->Set("fail_indicate_mechs", GSS_S_FAILURE);
  // The scripted major status appears in the error text, and the failed call's name in the syscall
  // field.
  EXPECT_EQ(ZpcPDLInit(0, ZPCTM_LIB_PLAIN, 0), ZPCERR_INIT);
  EXPECT_NE(Trace().find("ZpcPDLInit(): gss_indicate_mechs() failed"), std::string::npos) << Trace();
  EXPECT_EQ(Field(ERR_FLD_ERROR), "GSS-API(maj): zpctm major 0x000d0000\n"
                                  "STOP! -- initial call to gss_indicate_mechs() failed");
  EXPECT_EQ(Field(ERR_FLD_SYSCALL), "gss_indicate_mechs");

  // A library that is not there.
  for (const char *path : {"/nonexistent/libzpcgss.so", "zpcgss.so"}) {
    SCOPED_TRACE(path);
    ErrClear();
    EXPECT_EQ(ZpcPDLInit(0, path, 0), ZPCERR_INIT);
    EXPECT_EQ(zpc_ads_count, 0);
    EXPECT_EQ(zpc_dl_hdl[0], -1);
    EXPECT_EQ(Field(ERR_FLD_COMPONENT), "ZPC (Ferrowane)");
    EXPECT_EQ(Field(ERR_FLD_RC), "-1");
    EXPECT_EQ(Field(ERR_FLD_ERROR), std::string("ZpcPDLInit()==ZPCERR_INIT\nUnable to load GSS-API Shared Library\n"
                                                "named \"") + path + "\"");
    EXPECT_EQ(Field(ERR_FLD_SYSCALL), "dlopen");
    // The loader's own account of the failure.
    EXPECT_NE(Field(ERR_FLD_DETAIL).find(path), std::string::npos) << Field(ERR_FLD_DETAIL);
  }
  // Slot numbers outside 0 to 3 are an internal error, not a load failure.
  EXPECT_EQ(ZpcPDLInit(4, ZPCTM_LIB_PLAIN, 0), ZPCERR_INTERNAL);
  EXPECT_EQ(ZpcPDLInit(-1, ZPCTM_LIB_PLAIN, 0), ZPCERR_INTERNAL);
}

TEST_F(ZpcDlTest, FourSlots) {
  Level(1);
  ASSERT_EQ(ZpcPDLInit(0, zpctest::kMit, 0), 0);
  ASSERT_EQ(ZpcPDLInit(1, ZPCTM_LIB_PLAIN, 0), 0);
  ASSERT_EQ(ZpcPDLInit(2, ZPCTM_LIB_EXT, 0), 0);
  ASSERT_EQ(ZpcPDLInit(3, ZPCTM_LIB_V1, 0), 0);
  EXPECT_EQ(zpc_ads_count, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(zpc_ads[i], nullptr);
    EXPECT_NE(zpc_dl_hdl[i], -1);
  }
  EXPECT_EQ(zpc_ads[2]->desc.mech_id, 90u);
  // The maximum stays at MIT krb5's 100 with the external adapter's 64 also loaded.
  EXPECT_EQ(zpc_max_wrap_overhead, 100u);
  // Trace messages number adapters from 1, so slot 2 shows as #3.
  EXPECT_NE(Trace().find("  The ZPC-Adapter #3 identifies as:\n"), std::string::npos) << Trace();

  // A slot loaded again is emptied first.
  ASSERT_EQ(ZpcPDLInit(1, ZPCTM_LIB_PLAIN, 0), 0);
  // Reloading slot 1 keeps the count at 4 and traces that slot #2 was non-empty first.
  EXPECT_EQ(zpc_ads_count, 4);
  EXPECT_NE(Trace().find("ZpcPDLInit(): Adapter structure #2 non-empty?!!"), std::string::npos) << Trace();

  ZpcIDone();
  EXPECT_EQ(zpc_ads_count, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(zpc_dl_hdl[i], -1);
  // One release per load of each library: plain was loaded twice, the external adapter once.
  EXPECT_EQ(plain_->Count("release_oid_set"), 2);
  EXPECT_EQ(ext_->Count("release_oid_set"), 1);
}

TEST_F(ZpcDlTest, Resolving) {
  int handle = -1;
  ASSERT_EQ(DlLoadLib(ZPCTM_LIB_PLAIN, &handle), 0);
  ZPC_FUNC table[ZPC_F_COUNT] = {};
  unsigned missing = 99;
  // Each row gives a name without its prefix, the slot to fill and how it is needed. A null name
  // ends the table.
  const ZPC_DL_CALL rows[] = {
      {"display_status", ZPC_F_DISPLAY_STATUS, ZPC_DL_REQUIRED, {}},
      {"no_such_call", ZPC_F_WRAP_SIZE_LIMIT, ZPC_DL_OPTIONAL, {}},
      {"no_such_v2", ZPC_F_WRAP, ZPC_DL_V2, {}},
      {"no_such_export", ZPC_F_EXPORT_SEC_CONTEXT, ZPC_DL_EXPORT, {}},
      {nullptr, 0, 0, {}},
  };
  // A missing optional call only leaves a placeholder, while a missing v2 or export call sets bits
  // in missing. The call still returns 0.
  EXPECT_EQ(ZpcIResolveFunctions(handle, table, rows, "gss_", 0, &missing), 0);
  EXPECT_EQ(missing, unsigned{ZPC_DL_MISS_V2 | ZPC_DL_MISS_EXPORT});
  EXPECT_EQ(reinterpret_cast<void *>(table[ZPC_F_DISPLAY_STATUS]), Sym(ZPCTM_LIB_PLAIN, "gss_display_status"));
  EXPECT_EQ(table[ZPC_F_WRAP_SIZE_LIMIT], kDummy);
  // Argument 1 turns a missing export function into a missing required one: ZPC_DL_MISS_REQUIRED
  // replaces ZPC_DL_MISS_EXPORT.
  EXPECT_EQ(ZpcIResolveFunctions(handle, table, rows, "gss_", 1, &missing), 0);
  EXPECT_EQ(missing, unsigned{ZPC_DL_MISS_V2 | ZPC_DL_MISS_REQUIRED});

  const std::string long_name(60, 'x');
  const ZPC_DL_CALL too_long[] = {{long_name.c_str(), 1, ZPC_DL_OPTIONAL, {}}, {nullptr, 0, 0, {}}};
  // The gss_ prefix plus a 60-character name is refused as ZPCERR_INTERNAL.
  EXPECT_EQ(ZpcIResolveFunctions(handle, table, too_long, "gss_", 0, &missing), ZPCERR_INTERNAL);
  EXPECT_EQ(ZpcIResolveFunctions(63, table, rows, "gss_", 0, &missing), ZPCERR_INIT) << "not a loaded library";
  EXPECT_EQ(DlUnloadLib(&handle), 0);

  // Known loader error codes print by name, and any other code as its number.
  EXPECT_STREQ(ZpcIDLErrName(DLEOVERFLOW), "DLEOVERFLOW");
  EXPECT_STREQ(ZpcIDLErrName(DLEINVAL), "DLEINVAL");
  EXPECT_STREQ(ZpcIDLErrName(DLENOACCESS), "DLENOACCESS");
  EXPECT_STREQ(ZpcIDLErrName(-7), "-7");
  EXPECT_EQ(ZpcIDummy_no_func(), GSS_S_FAILURE);

  gss_OID_desc a = OID(ZPC_OID_KRB5), b = OID(ZPC_OID_KRB5), old = OID(ZPC_OID_KRB5_OLD);
  // OIDs compare by content, so two descriptors over the same literal match, and a null OID never
  // matches.
  EXPECT_TRUE(ZpcPCompareOID(&a, &b));
  EXPECT_FALSE(ZpcPCompareOID(&a, &old));
  EXPECT_FALSE(ZpcPCompareOID(&a, nullptr));
  gss_OID_desc both[2] = {old, a};
  gss_OID_set_desc set = {2, both};
  EXPECT_TRUE(ZpcPOIDinOIDset(&a, &set));
  // With count 1 only the older OID is searched, so the count, not the array, bounds the search.
  set.count = 1;
  EXPECT_FALSE(ZpcPOIDinOIDset(&a, &set));
}

// The test mechanism, driven through an adapter's function table as the
// handshake and data protection will drive it.
TEST_F(ZpcDlTest, TestMechanismScripts) {
  // Two scripted token exchanges and a context lifetime of 120.
  plain_->Set("rounds", 2);
  plain_->Set("context_time", 120);
  ASSERT_EQ(ZpcPDLInit(0, ZPCTM_LIB_PLAIN, 1), 0);
  ZPC_ADAPTER *ad = zpc_ads[0];
  OM_uint32 minor = 0;
  auto import = ZPC_GSS(ad, ZPC_F_IMPORT_NAME, gss_import_name_f);
  auto acquire = ZPC_GSS(ad, ZPC_F_ACQUIRE_CRED, gss_acquire_cred_f);
  auto init = ZPC_GSS(ad, ZPC_F_INIT_SEC_CONTEXT, gss_init_sec_context_f);
  auto accept = ZPC_GSS(ad, ZPC_F_ACCEPT_SEC_CONTEXT, gss_accept_sec_context_f);
  auto release_buffer = ZPC_GSS(ad, ZPC_F_RELEASE_BUFFER, gss_release_buffer_f);
  auto release_name = ZPC_GSS(ad, ZPC_F_RELEASE_NAME, gss_release_name_f);
  auto release_cred = ZPC_GSS(ad, ZPC_F_RELEASE_CRED, gss_release_cred_f);
  auto del = ZPC_GSS(ad, ZPC_F_DELETE_SEC_CONTEXT, gss_delete_sec_context_f);

  gss_buffer_desc target_text = {9, const_cast<char *>("svc@host1")};
  gss_name_t target = nullptr;
  ASSERT_EQ(import(&minor, &target_text, nullptr, &target), 0u);
  gss_cred_id_t icred = nullptr, acred = nullptr;
  ASSERT_EQ(acquire(&minor, nullptr, GSS_C_INDEFINITE, nullptr, GSS_C_INITIATE, &icred, nullptr, nullptr), 0u);
  gss_name_t me = nullptr;
  gss_buffer_desc me_text = {9, const_cast<char *>("svc@host1")};
  ASSERT_EQ(import(&minor, &me_text, nullptr, &me), 0u);
  ASSERT_EQ(acquire(&minor, me, GSS_C_INDEFINITE, nullptr, GSS_C_ACCEPT, &acred, nullptr, nullptr), 0u);

  gss_ctx_id_t ictx = nullptr, actx = nullptr;
  gss_buffer_desc in = {0, nullptr}, out = {0, nullptr};
  gss_name_t source = nullptr;
  OM_uint32 flags = 0, time = 0;
  int rounds = 0;
  OM_uint32 imaj = GSS_S_CONTINUE_NEEDED, amaj = GSS_S_CONTINUE_NEEDED;
  // Feeds the acceptor's token back until init stops asking for more. The cap of 5 ends a script
  // that never completes.
  while (imaj == GSS_S_CONTINUE_NEEDED && rounds < 5) {
    imaj = init(&minor, icred, &ictx, target, nullptr, GSS_C_MUTUAL_FLAG, 0, nullptr, rounds ? &in : nullptr,
                nullptr, &out, &flags, &time);
    // in holds the acceptor's token from the previous round. It is released once init has read it,
    // and in the first round it is still empty.
    release_buffer(&minor, &in);
    // With two rounds the sequence is init, accept, init, accept; a third init takes the
    // acceptor's final token, completes without output and breaks here, leaving rounds at 2.
    if (out.length == 0) break;
    amaj = accept(&minor, &actx, acred, &out, nullptr, &source, nullptr, &in, &flags, &time, nullptr);
    release_buffer(&minor, &out);
    ++rounds;
  }
  EXPECT_EQ(rounds, 2);
  EXPECT_EQ(imaj, GSS_S_COMPLETE);
  EXPECT_EQ(amaj, GSS_S_COMPLETE);
  EXPECT_EQ(time, 120u);
  EXPECT_EQ(flags & (GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG), GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG);
  ASSERT_NE(source, nullptr);
  gss_buffer_desc shown = {0, nullptr};
  ASSERT_EQ(ZPC_GSS(ad, ZPC_F_DISPLAY_NAME, gss_display_name_f)(&minor, source, &shown, nullptr), 0u);
  EXPECT_EQ(zpctest::Bytes(shown.value, shown.length), "tmuser@ZPCTEST");
  release_buffer(&minor, &shown);

  // Wrapping reports confidentiality unless scripted not to; the peer reads it back.
  gss_buffer_desc plain = {6, const_cast<char *>("secret")}, wrapped = {0, nullptr}, back = {0, nullptr};
  int conf = 0;
  ASSERT_EQ(ZPC_GSS(ad, ZPC_F_WRAP, gss_wrap_f)(&minor, ictx, 1, 0, &plain, &conf, &wrapped), 0u);
  EXPECT_EQ(conf, 1);
  EXPECT_EQ(zpctest::Bytes(wrapped.value, wrapped.length).find("secret"), std::string::npos);
  ASSERT_EQ(ZPC_GSS(ad, ZPC_F_UNWRAP, gss_unwrap_f)(&minor, actx, &wrapped, &back, &conf, nullptr), 0u);
  EXPECT_EQ(zpctest::Bytes(back.value, back.length), "secret");
  release_buffer(&minor, &back);
  // false_conf makes unwrap report no confidentiality for the same confidential token.
  plain_->Set("false_conf", 1);
  ASSERT_EQ(ZPC_GSS(ad, ZPC_F_UNWRAP, gss_unwrap_f)(&minor, actx, &wrapped, &back, &conf, nullptr), 0u);
  EXPECT_EQ(conf, 0);
  release_buffer(&minor, &back);
  release_buffer(&minor, &wrapped);

  gss_buffer_desc mic = {0, nullptr};
  ASSERT_EQ(ZPC_GSS(ad, ZPC_F_GET_MIC, gss_get_mic_f)(&minor, ictx, 0, &plain, &mic), 0u);
  EXPECT_EQ(ZPC_GSS(ad, ZPC_F_VERIFY_MIC, gss_verify_mic_f)(&minor, actx, &plain, &mic, nullptr), 0u);
  gss_buffer_desc other = {6, const_cast<char *>("Secret")};
  EXPECT_NE(ZPC_GSS(ad, ZPC_F_VERIFY_MIC, gss_verify_mic_f)(&minor, actx, &other, &mic, nullptr), 0u);
  release_buffer(&minor, &mic);

  // Scripted failures and expiry.
  plain_->Set("fail_get_mic", GSS_S_FAILURE);
  // fail_get_mic sets the major status returned and fail_minor the minor status.
  plain_->Set("fail_minor", 77);
  EXPECT_EQ(ZPC_GSS(ad, ZPC_F_GET_MIC, gss_get_mic_f)(&minor, ictx, 0, &plain, &mic), GSS_S_FAILURE);
  EXPECT_EQ(minor, 77u);
  // Lifetime 0 makes the context report GSS_S_CONTEXT_EXPIRED.
  plain_->Set("context_time", 0);
  EXPECT_EQ(ZPC_GSS(ad, ZPC_F_CONTEXT_TIME, gss_context_time_f)(&minor, actx, &time), GSS_S_CONTEXT_EXPIRED);

  // A context moves to another process as a token.
  gss_buffer_desc exported = {0, nullptr};
  // Export turns the context into a token and clears the caller's handle. Import rebuilds it,
  // still open and still on the acceptor side.
  ASSERT_EQ(ZPC_GSS(ad, ZPC_F_EXPORT_SEC_CONTEXT, gss_export_sec_context_f)(&minor, &actx, &exported), 0u);
  EXPECT_EQ(actx, nullptr);
  ASSERT_EQ(ZPC_GSS(ad, ZPC_F_IMPORT_SEC_CONTEXT, gss_import_sec_context_f)(&minor, &exported, &actx), 0u);
  release_buffer(&minor, &exported);
  int open = 0, initiator = 1;
  ASSERT_EQ(ZPC_GSS(ad, ZPC_F_INQUIRE_CONTEXT, gss_inquire_context_f)(&minor, actx, nullptr, nullptr, nullptr,
                                                                       nullptr, nullptr, &initiator, &open),
            0u);
  EXPECT_EQ(open, 1);
  EXPECT_EQ(initiator, 0);

  del(&minor, &ictx, nullptr);
  del(&minor, &actx, nullptr);
  release_name(&minor, &source);
  release_name(&minor, &target);
  release_name(&minor, &me);
  release_cred(&minor, &icred);
  release_cred(&minor, &acred);
  EXPECT_EQ(plain_->Count("init_sec_context"), 3) << "the last one takes the acceptor's final token";
  EXPECT_EQ(plain_->Count("accept_sec_context"), 2);
}

TEST(ZpcInternal, InitFunctionsRefuseShortDescriptors) {
  for (auto init : {zpc_krb5_init_adapter, zpc_velmor_init_adapter, zpc_kuvntlm_init_adapter}) {
    ZPC_ADAPTER_DESC d = {};
    // Each internal init refuses a null descriptor or size 23 with 1 and writes nothing. Size 104
    // fills version 1 and wrap overhead 100, even with -1 as the last argument.
    EXPECT_EQ(init(nullptr, 104, 0), 1);
    EXPECT_EQ(init(&d, 23, 0), 1);
    EXPECT_EQ(d.version, 0u) << "nothing written";
    EXPECT_EQ(init(&d, 104, -1), 0);
    EXPECT_EQ(d.version, 1u);
    EXPECT_EQ(d.wrap_overhead, 100u);
  }
  // The descriptor reaches adapter init functions with its size, so size and member offsets are
  // pinned at compile time.
  static_assert(sizeof(ZPC_ADAPTER_DESC) == ZPC_ADAPTER_DESC_SIZE);
  static_assert(offsetof(ZPC_ADAPTER_DESC, mech_name) == 72);
  static_assert(offsetof(ZPC_ADAPTER_DESC, product_version) == 96);
}

// The product library never links a GSS-API library: it loads one.
TEST(ZpcLinkage, SharedLibraryNeedsNoGssApi) {
  // readelf lists the dynamic section. Requiring at least one (NEEDED) entry keeps the absence
  // checks below meaningful.
  std::string command = std::string("readelf -d '") + KUV_SHARED_LIBRARY + "'";
  FILE *p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ASSERT_EQ(pclose(p), 0);
  ASSERT_NE(out.find("(NEEDED)"), std::string::npos) << out;
  EXPECT_EQ(out.find("libgssapi"), std::string::npos) << out;
  EXPECT_EQ(out.find("libkrb5"), std::string::npos) << out;
}

} // namespace
