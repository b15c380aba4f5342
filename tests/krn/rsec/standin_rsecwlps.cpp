// Local protection through the crypto stand-in, loaded at run time as the
// store loads it: by the configured path while a profile is in effect, else
// by its default name from the library path.
#include <sys/wait.h>
#include <unistd.h>

#include "krn/rsec/rsecwgen.h"
#include "tests/krn/rsec/rsecwkeytest.h"
#include "tests/krn/rsec/rsecwstore.h"

using namespace rsecwtest;
using namespace rsecwkeytest;

namespace {

// Matches a fragment rather than a whole message, so the assertions pin a message code such as
// "WRDT-2521" without depending on the rest of the text.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class StandIn : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The system id gives the key files their names: WRDT_QUM.KEY and WRDT_QUM.LKY in dir_.
    RSecWrdtSetConfiguration("QUM", dir_.c_str(), dir_.c_str());
    setenv("KUVCRYPTO_LPS_KEYFILE", (dir_ / "lps/lps.key").c_str(), 1);
    // With a profile in effect the library is taken from KUVCRYPTOLIB, which the first test sees
    // as RSECWRDT_LPS_FROM_PARAMETER.
    setenv("KUVPROFILE_IN_EFFECT", "DEFAULT.PFL", 1);
    setenv("KUVCRYPTOLIB", KCR_LIB, 1);
    rsecwrdt_setLPSMock(0); // the library, without the refusal of new protection
  }
  void TearDown() override {
    // Mode 1, the mode that refuses new non-standalone protection, is put back before the base
    // teardown.
    rsecwrdt_setLPSMock(1);
    unsetenv("KUVCRYPTO_LPS_KEYFILE");
    unsetenv("KUVCRYPTOLIB");
    StoreTest::TearDown();
  }
  std::string path(const char *name) const { return (dir_ / name).string(); }
  static void write(const std::string &p, const std::string &bytes) { write_file(p, bytes); }
  static std::string read(const std::string &p) { return read_file(p); }
  // Introduces LPS; the files are written.
  KeyResult introduce(unsigned char standalone = 0) {
    // The new KEK is key_bytes(33); the first test reads it back as the current key.
    RSecWrdtTypedKey ek = typed(key_bytes(33));
    KeyInputs in;
    in.new_key = &ek;
    in.new_password = "registration";
    in.standalone = standalone;
    // key_core returns the file contents instead of writing them, and they are written only on rc
    // 0, so a refused introduction leaves any earlier files as they were.
    KeyResult r = key_core(in);
    if (r.rc == 0) {
      write(path("WRDT_QUM.KEY"), r.key_file);
      write(path("WRDT_QUM.LKY"), r.lky);
    }
    return r;
  }
};

TEST_F(StandIn, ProtectsTheKekOfAnLpsStore) {
  KeyResult r = introduce();
  ASSERT_EQ(r.rc, 0) << r.message;
  // Byte 11 of the LKY holds the protection kind; 1 marks the library.
  EXPECT_EQ(r.lky[11], 1) << "protection kind of the library";
  EXPECT_EQ(lpsProxy.libraryKind, RSECWRDT_LPS_FROM_PARAMETER);
  EXPECT_STREQ(lpsProxy.libraryPath, KCR_LIB);
  // The version query must answer; a library without it is refused, as checked in a forked child
  // below.
  EXPECT_NE(std::string(lpsProxy.libraryVersion), "");
  // The stand-in's key file: owner-only, in an owner-only directory.
  struct stat st;
  ASSERT_EQ(stat(path("lps/lps.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path("lps").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No byte run of the KEK shows in the local key file.
  unsigned char kek[24];
  // From the stored 32-byte salt and the 12-character password, 10000 rounds of PBKDF2-HMAC-SHA1
  // yield the 24 KEK bytes; no 8-byte run of them may appear in the LKY.
  std::string salt = r.key_file.substr(RSECWRDT_KF_SALT, 32);
  PKCS5_PBKDF2_HMAC_SHA1("registration", 12, (const unsigned char *)salt.data(), 32, 10000, 24, kek);
  EXPECT_EQ(r.lky.find(std::string((const char *)kek, 8)), std::string::npos);

  // Default inputs only read the files back: LKY state 1, mode LPS, and the introduced key.
  KeyResult plain = key_core();
  ASSERT_EQ(plain.rc, 0) << plain.message;
  EXPECT_EQ(plain.lky_state, 1);
  EXPECT_EQ(plain.mode, RSECWRDT_GKM_LPS);
  EXPECT_EQ(std::string((const char *)plain.current.Key, 24), key_bytes(33));

  // Under another system id's context the protected KEK does not open.
  std::filesystem::copy_file(path("WRDT_QUM.KEY"), path("WRDT_QUX.KEY"));
  std::filesystem::copy_file(path("WRDT_QUM.LKY"), path("WRDT_QUX.LKY"));
  RSecWrdtSetConfiguration("QUX", dir_.c_str(), dir_.c_str());
  KeyResult other = key_core();
  EXPECT_EQ(other.rc, RSEC_WRDT_KEK_MISMATCH);
  EXPECT_TRUE(contains(other.message, "WRDT-1902: LPS decryption failed with message")) << other.message;
  EXPECT_TRUE(contains(other.message, "WRDT-2521")) << other.message;
}

TEST_F(StandIn, NewProtectionAtTheStartModeOnlyForStandaloneUse) {
  // In mode 1 a non-standalone introduction is refused with WRDT-3535.
  rsecwrdt_setLPSMock(1);
  KeyResult refused = introduce();
  EXPECT_EQ(refused.rc, RSEC_WRDT_LPS_FAILED);
  EXPECT_TRUE(contains(refused.message, "WRDT-3535: UlmacryptLib successfully loaded, but utilization of LPS in the "
                                        "secure storage in the file system is not yet released"))
      << refused.message;
  // With standalone set, the introduction succeeds and the key file gets the standalone flag bit.
  KeyResult standalone = introduce(1);
  ASSERT_EQ(standalone.rc, 0) << standalone.message;
  EXPECT_EQ(standalone.key_file[RSECWRDT_KF_FLAGS] & RSECWRDT_KF_FLAG_STANDALONE, RSECWRDT_KF_FLAG_STANDALONE);
  // Registering a standalone store is not for the administration functions.
  KeyInputs reg;
  // Inputs holding only a password are a registration by the administration functions, which a
  // standalone store refuses with WRDT-2911.
  reg.password = "registration";
  KeyResult r = key_core(reg);
  EXPECT_EQ(r.rc, RSEC_WRDT_KEY_MODE_MISMATCH);
  EXPECT_TRUE(contains(r.message, "WRDT-2911")) << r.message;
}

TEST_F(StandIn, MockFilesAndLibraryFilesAreNotMixedUp) {
  // Files written in mock mode 2 are refused in library mode 0 with WRDT-1869.
  rsecwrdt_setLPSMock(2);
  ASSERT_EQ(introduce().rc, 0);
  rsecwrdt_setLPSMock(0);
  KeyResult mock_file = key_core();
  EXPECT_EQ(mock_file.rc, RSEC_WRDT_API_MISUSE);
  EXPECT_TRUE(contains(mock_file.message, "WRDT-1869: File stems from the LPS mock implementation")) << mock_file.message;

  std::filesystem::remove(path("WRDT_QUM.KEY"));
  ASSERT_EQ(introduce().rc, 0);
  // The reverse: library files read in mock mode 2 give WRDT-1876.
  rsecwrdt_setLPSMock(2);
  KeyResult library_file = key_core();
  EXPECT_EQ(library_file.rc, RSEC_WRDT_API_MISUSE);
  EXPECT_TRUE(contains(library_file.message, "WRDT-1876")) << library_file.message;
}

TEST_F(StandIn, LoadingByPathDefaultNameOrNotAtAll) {
  // A configured path that does not exist is not an error: loading falls back to the default name,
  // with WRDT-1198 in the message.
  setenv("KUVCRYPTOLIB", "/nonexistent/libkuvcrypto.so", 1);
  Outcome fallback = RunProbe([] { return rsecwrdt_loadLPSfunctions(); });
  EXPECT_EQ(fallback.rc, 0);
  EXPECT_TRUE(contains(fallback.message, "WRDT-1198")) << fallback.message;
  EXPECT_EQ(lpsProxy.libraryKind, RSECWRDT_LPS_DEFAULT_NAME);
  EXPECT_STREQ(lpsProxy.libraryPath, "libkuvcrypto.so");

  // The wrappers: a round trip, another context, and free.
  unsigned char *prot = nullptr, *back = nullptr;
  unsigned int prot_len = 0, back_len = 0;
  int level = -1;
  char message[LPS_MESSAGE_SIZE];
  // Protection under context "WRDT_QUM" reports level 1; unprotecting with the same context
  // returns the original 9 bytes.
  ASSERT_EQ(secLpsProtectData("WRDT_QUM", nullptr, (const unsigned char *)"kek bytes", 9, &prot, &prot_len, message,
                              &level),
            0)
      << message;
  EXPECT_EQ(level, 1);
  EXPECT_EQ(secLpsUnprotectData("WRDT_QUM", prot, prot_len, &back, &back_len, message, &level), 0) << message;
  EXPECT_EQ(std::string((const char *)back, back_len), "kek bytes");
  EXPECT_EQ(secLpsFreeData(&back, &back_len, message), 0);
  // Under another context unprotection fails, leaves the output pointer null and fills the
  // message.
  EXPECT_NE(secLpsUnprotectData("WRDT_QUX", prot, prot_len, &back, &back_len, message, &level), 0);
  EXPECT_EQ(back, nullptr);
  EXPECT_NE(std::string(message), "");
  // Freeing resets both the pointer and the length.
  EXPECT_EQ(secLpsFreeData(&prot, &prot_len, message), 0);
  EXPECT_EQ(prot, nullptr);
  EXPECT_EQ(prot_len, 0u);

  // A library without the version query, in a process of its own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status, 0 only when the load fails with WRDT-1216 for that
  // path, because a failed assertion in the child would not reach the parent's test result.
  if (pid == 0) {
    setenv("KUVCRYPTOLIB", KCR_LIB_NOVER, 1);
    rsecwrdt_setLPSMock(0);
    Outcome o = RunProbe([] { return rsecwrdt_loadLPSfunctions(); });
    _exit(o.rc == RSEC_WRDT_CRYPTOLIB_LOAD && contains(o.message, "WRDT-1216: Shared library loaded from \"" +
                                                                      std::string(KCR_LIB_NOVER) +
                                                                      "\" is no \"UlmacryptLib\"")
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(StandIn, TheStandInsKeyFileMustBeOwnerOnly) {
  std::filesystem::create_directories(dir_ / "lps");
  // 32 bytes of key, readable by group and others (0644), make loading fail with WRDT-1220.
  write(path("lps/lps.key"), std::string(32, 'k'));
  chmod(path("lps/lps.key").c_str(), 0644);
  Outcome load = RunProbe([] { return rsecwrdt_loadLPSfunctions(); });
  EXPECT_EQ(load.rc, RSEC_WRDT_CRYPTOLIB_LOAD);
  EXPECT_TRUE(contains(load.message, "WRDT-1220")) << load.message;
  chmod(path("lps/lps.key").c_str(), 0600);
  // With 0600 restored, the file reached through a symbolic link is still refused, and so is a
  // relative path.
  symlink(path("lps/lps.key").c_str(), path("lps/link.key").c_str());
  setenv("KUVCRYPTO_LPS_KEYFILE", path("lps/link.key").c_str(), 1);
  rsecwrdt_setLPSMock(0);
  EXPECT_EQ(RunProbe([] { return rsecwrdt_loadLPSfunctions(); }).rc, RSEC_WRDT_CRYPTOLIB_LOAD) << "no links";
  setenv("KUVCRYPTO_LPS_KEYFILE", "relative/lps.key", 1);
  rsecwrdt_setLPSMock(0);
  EXPECT_EQ(RunProbe([] { return rsecwrdt_loadLPSfunctions(); }).rc, RSEC_WRDT_CRYPTOLIB_LOAD) << "no relative path";
}

// A standalone store set up in LPS mode by the key setup, its new KEK kept
// by the stand-in.
TEST_F(StandIn, KeySetupOfAStandaloneStore) {
  // The recording wait hook is cleared again at the end of the test.
  rsecwrdt_storeWait = rsecwstore::record_wait;
  // An entry stored before the key setup must still read as "one" once the new KEK is in place.
  ASSERT_EQ(rsecwstore::put("APP/ONE", "one").rc, 0);
  RSecWrdtLPSKeySetupAPI *api = RSecWrdtLPSKeySetupAPIGet();
  RSecWrdtLPSKeySetup(api);
  EXPECT_EQ(api->ProcessingInfo->ReturnCode, 0) << api->ProcessingInfo->Message;
  EXPECT_EQ(api->KeySetupDone, 1);
  EXPECT_EQ(api->IsFallback, 0);
  // The new key is returned as text of 58 characters and freed together with the API object.
  ASSERT_NE(api->NewKeyText, nullptr);
  EXPECT_EQ(strlen(api->NewKeyText), 58u);
  RSecWrdtLPSKeySetupAPIRelease(api);
  // The LKY is read only after release; it records the library as protection kind 1, and the store
  // now reads in standalone mode.
  EXPECT_EQ(read(path("WRDT_QUM.LKY"))[11], 1) << "protection kind of the library";
  KeyResult k = key_core();
  ASSERT_EQ(k.rc, 0) << k.message;
  EXPECT_EQ(k.mode, RSECWRDT_GKM_STANDALONE);
  EXPECT_EQ(k.lky_state, 1);
  EXPECT_EQ(rsecwstore::get("APP/ONE").value, "one");
  rsecwrdt_storeWait = nullptr;
}

} // namespace
