// Writing and deleting records: key rules, length limits, round trips of
// every value kind, and that a put that fails or stops midway loses nothing.
#include <ctype.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "krn/ha/haxx.h"
#include "krn/ha/haxxenc.h"
#include "krn/rsec/rsecbkey.h"
#include "krn/rsec/rsecdes.h"
#include "krn/rsec/rsecstoc.h"

#include "rsecwcnvtest.h"
#include "rsecwrec.h"
#include "rsecwstore.h"

using namespace rsecwstore;
using rsecwtest::make_dir;
using rsecwtest::make_link;

namespace {

// Records of the file as the walk sees them: key, deleted; rc of the walk.
struct Walk {
  int rc;
  std::vector<std::pair<std::string, bool>> records;
};

Walk walk(const std::string &path) {
  Walk w{};
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    return w;
  auto cb = [](FILE *, unsigned char *h, unsigned long, unsigned char end, void *ctx, unsigned char *, int *) {
    if (end)
      return;
    std::string key((const char *)h, RSECWRDT_KEY_LEN);
    key.erase(key.find_last_not_of(' ') + 1);
    ((Walk *)ctx)->records.push_back({key, h[RSECWRDT_HDR_DELETED] != 0});
  };
  rsecwtest::RunProbe([&] {
    w.rc = rsecwrdt_genericLooper(f, &w, cb);
    return 0;
  });
  fclose(f);
  return w;
}

using Put = Store;

TEST_F(Put, PutGetDeleteRoundTripsEveryValueKind) {
  struct Case {
    const char *what;
    std::string key, value;
    PutOptions opts;
  } cases[] = {
      {"bytes", "APP/BYTES", std::string("\0\x01\xff secret", 10), {}},
      {"text", "APP/TEXT", "a text secret", {.text = true}},
      {"plain bytes", "APP/PLAIN_BYTES", "plain\x80", {.plain = true}},
      {"plain text", "APP/PLAIN_TEXT", "plain text", {.text = true, .plain = true}},
      {"empty text", "APP/EMPTY", "", {.text = true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Result p = put(c.key, c.value, c.opts);
    EXPECT_EQ(p.rc, 0) << p.message;
    EXPECT_EQ(p.message, "");
    Result g = get(c.key);
    EXPECT_EQ(g.rc, 0) << g.message;
    EXPECT_EQ(g.value, c.value);
    EXPECT_EQ(g.is_byte, !c.opts.text);
    EXPECT_EQ(g.is_plain, c.opts.plain);
    EXPECT_NEAR((double)g.stamp, (double)time(nullptr), 60);
  }
  // The file is created owner-only; the plain value stands in it, the
  // encrypted ones do not.
  struct stat st;
  ASSERT_EQ(stat(data_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string file = read_file(data_file());
  EXPECT_NE(file.find("plain text"), std::string::npos);
  EXPECT_EQ(file.find("a text secret"), std::string::npos);

  Result d = erase("APP/TEXT");
  EXPECT_EQ(d.rc, 0) << d.message;
  Result g = get("APP/TEXT");
  EXPECT_EQ(g.rc, RSEC_WRDT_NO_RECORD);
  EXPECT_NE(g.message.find("WRDT-4215"), std::string::npos) << g.message;
  EXPECT_NE(g.message.find("WRDT-4218: Record with key \"APP/TEXT\" not found in secure storage"), std::string::npos);
  // The deleted value stays readable by version.
  Result v1 = get("APP/TEXT", 1);
  EXPECT_EQ(v1.rc, 0);
  EXPECT_EQ(v1.value, "a text secret");
  // Deleting again, and deleting a key that never was (no key rules).
  for (const char *key : {"APP/TEXT", "lower/case key"}) {
    Result again = erase(key);
    EXPECT_EQ(again.rc, RSEC_WRDT_NO_RECORD) << key;
    EXPECT_EQ(again.message, std::string("WRDT-4705: Record with key \"") + key + "\" not found in secure storage");
  }
  Walk w = walk(data_file());
  EXPECT_EQ(w.rc, 0);
  EXPECT_EQ(w.records.size(), 5u);
}

// The hex dumps of the trace under a title line: each byte, or -1 where it
// shows as masked.
using Dump = std::vector<int>;
std::vector<Dump> dumps_after(const std::string &trace, const std::string &title) {
  std::vector<Dump> found;
  std::istringstream in(trace);
  std::string line;
  Dump *dump = nullptr;
  // "    " offset, then up to 16 bytes as two hex digits or "**" each.
  static const std::regex dump_line(" {4}[0-9A-F]{8} ((?:(?:[0-9A-F]{2}|\\*\\*) ){1,16})");
  while (std::getline(in, line)) {
    if (line.find("RSecWrdt:") == std::string::npos)
      continue; // the process trace's time stamps
    std::smatch m;
    if (dump != nullptr && std::regex_search(line, m, dump_line)) {
      std::string bytes = m[1];
      for (size_t i = 0; i + 2 <= bytes.size(); i += 3)
        dump->push_back(bytes[i] == '*' ? -1 : std::stoi(bytes.substr(i, 2), nullptr, 16));
      continue;
    }
    dump = nullptr;
    if (line.find(title) != std::string::npos)
      dump = &found.emplace_back();
  }
  return found;
}

std::string shown(const Dump &d, size_t from, size_t to) {
  std::string b;
  for (size_t i = from; i < to && i < d.size(); ++i)
    b += (char)(d[i] < 0 ? 0 : d[i]);
  return b;
}

size_t masked(const Dump &d) { return (size_t)std::count(d.begin(), d.end(), -1); }

// Whether any run of bytes a dump shows equals the needle.
bool shows(const std::vector<Dump> &dumps, const std::string &needle) {
  for (const Dump &d : dumps)
    for (size_t i = 0; i + needle.size() <= d.size(); ++i)
      if (std::all_of(d.begin() + i, d.begin() + i + needle.size(), [](int b) { return b >= 0; }) &&
          shown(d, i, i + needle.size()) == needle)
        return true;
  return false;
}

std::string base64(const std::string &in) {
  std::string out(in.size() / 3 * 4 + 8, '\0');
  unsigned int n = 0;
  EXPECT_EQ(haEncBase64UC((const unsigned char *)in.data(), (unsigned)in.size(), HA_CODEC_B64_UC, 0, nullptr,
                          out.data(), (unsigned)out.size(), &n),
            HA_ENC_OK);
  out.resize(n);
  return out;
}

// The forms in which bytes could stand in a line of text: as they are, as
// hexadecimal (plain or spaced as a dump spaces it) and as Base64 at each of
// its three alignments (the characters that depend on these bytes alone).
std::vector<std::string> text_forms(const std::string &bytes) {
  std::string upper = rsecwcnvtest::hex(bytes), lower = upper, spaced;
  std::transform(upper.begin(), upper.end(), lower.begin(), ::tolower);
  for (size_t i = 0; i < upper.size(); i += 2)
    spaced += (i > 0 ? " " : "") + upper.substr(i, 2);
  std::vector<std::string> forms{bytes, upper, lower, spaced};
  for (size_t shift = 0; shift < 3; ++shift) {
    std::string b = base64(std::string(shift, '\0') + bytes);
    size_t from = shift == 0 ? 0 : 4, pure = (bytes.size() - (shift == 0 ? 0 : 3 - shift)) / 3 * 4;
    forms.push_back(b.substr(from, pure));
  }
  return forms;
}

// The seal of every record in a data file, and the hash inside every
// encrypted payload that one of the keys opens: the digests that a right
// guess of a value reproduces.
std::set<std::string> digests_of(const std::string &file, const std::vector<std::string> &keys) {
  std::set<std::string> out;
  for (size_t at = 0; at + RSECWRDT_RECORD_HEADER_LEN <= file.size();) {
    size_t total = rsecwrec::get32((const unsigned char *)file.data() + at + 12);
    if (total < RSECWRDT_RECORD_HEADER_LEN || at + total > file.size())
      break;
    const char *h = file.data() + at + RSECWRDT_RECORD_HEADER_LEN - RSECWRDT_DATA_HEADER_LEN;
    out.insert(std::string(h + RSECWRDT_HDR_SEAL, RSECWRDT_SEAL_LEN));
    std::string payload = file.substr(at + RSECWRDT_RECORD_HEADER_LEN, total - RSECWRDT_RECORD_HEADER_LEN);
    if (h[RSECWRDT_HDR_PLAIN] == 0)
      for (const std::string &k : keys) {
        std::string block = payload;
        RSecPDecryptWhole((const unsigned char *)k.data(), 24, (unsigned char *)block.data(), block.size());
        if (rsecwrdt_checkEncryptedPayloadIsCorrect((const unsigned char *)block.data(), block.size()))
          out.insert(block.substr(12, 20));
      }
    at += total;
  }
  return out;
}

// A level-3 trace of everything a store does with a known value shows its
// dumps, but no line of it lets its reader learn the value or the key: not
// the value nor the key as text, no ciphertext that a key the build carries
// or the store's own key opens, no seal or hash that a guess of the value
// would reproduce. Through the process trace and the trace callback alike.
TEST_F(Put, NoTraceLetsItsReaderLearnAValueOrAKey) {
  const std::string value = "guess-me-42";
  std::string builtin(24, '\0'), kek(24, '\0'), coder(8, '\0');
  rsecBuiltinRecordKey((unsigned char *)builtin.data());
  rsecBuiltinKekFallback((unsigned char *)kek.data());
  rsecBuiltinDefaultCoderKey((unsigned char *)coder.data());
  const std::string setting_key = rsecwkeytest::key_bytes(17), own_key = rsecwkeytest::key_bytes(29);
  enum Kind { kBuiltin, kSetting, kKeyChange };
  struct StoreCase {
    const char *what;
    Kind kind;
    std::string key, key_text;
  } stores[] = {
      {"built-in record key", kBuiltin, builtin, ""},
      {"record key setting", kSetting, setting_key, rsecwcnvtest::hex(setting_key)},
      {"key text after a key change", kKeyChange, own_key, rsecwcnvtest::hex(own_key)},
  };
  struct Put3 {
    const char *key;
    PutOptions opts;
  } puts[] = {{"APP/BYTES", {}}, {"APP/TEXT", {.text = true}}, {"APP/PLAIN", {.plain = true}}};
  // Every dump is still there, under its title.
  const char *const titles[] = {"Payload before encryption::", "Payload after encryption::", "Decrypted payload::",
                                "Data written to file::",      "Read data header::",         "Read payload::",
                                "Payload value::"};
  for (bool callback : {false, true})
    for (const StoreCase &c : stores) {
      SCOPED_TRACE(std::string(c.what) + (callback ? ", trace callback" : ", process trace"));
      for (const char *f : {"WRDT_QUM.DAT", "WRDT_QUM.KEY"})
        std::filesystem::remove(dir_ / f);
      if (c.kind == kSetting)
        setenv("RSEC_WRDT_RECORDKEY", c.key_text.c_str(), 1);
      rsecwtest::captured.clear();
      if (callback)
        RSecWrdtSetTraceCallback(rsecwtest::capture, 3);
      ct_level = 3;
      size_t start = trace().size();

      for (const Put3 &p : puts)
        ASSERT_EQ(put(p.key, value, p.opts).rc, 0);
      std::string before_change = read_file(data_file());
      if (c.kind == kKeyChange) {
        ASSERT_EQ(rsecwcnvtest::change_key(c.key_text.c_str()).rc, 0);
      }
      for (const Put3 &p : puts)
        ASSERT_EQ(get(p.key).value, value);
      RSecWrdtListRecordsAPI *list = RSecWrdtListRecordsAPIGet();
      RSecWrdtListRecords(list);
      EXPECT_EQ(list->ProcessingInfo->ReturnCode, 0);
      EXPECT_EQ(list->EntryCount, 3);
      RSecWrdtListRecordsAPIRelease(list);
      std::string before_delete = read_file(data_file());
      for (const Put3 &p : puts)
        ASSERT_EQ(erase(p.key).rc, 0);

      ct_level = 1;
      RSecWrdtSetTraceCallback(nullptr, 0);
      unsetenv("RSEC_WRDT_RECORDKEY");
      std::string t;
      if (callback) {
        for (const std::string &line : captured_texts())
          t += line + "\n";
      } else {
        t = trace().substr(start);
      }

      std::map<std::string, std::vector<Dump>> dumps;
      std::vector<Dump> all;
      for (const char *title : titles) {
        dumps[title] = dumps_after(t, title);
        EXPECT_FALSE(dumps[title].empty()) << "no dump under " << title;
        for (const Dump &d : dumps[title]) {
          EXPECT_FALSE(d.empty()) << title;
          all.push_back(d);
        }
      }
      // What each dump masks, no more and no less: the hash and the value
      // of a block, every byte of a ciphertext or a payload, the seal.
      for (const char *title : {"Payload before encryption::", "Decrypted payload::"})
        for (const Dump &b : dumps[title]) {
          ASSERT_EQ(b.size() % 128, 0u);
          EXPECT_EQ(masked(b), 20 + value.size()) << title;
          EXPECT_EQ(masked(Dump(b.begin(), b.begin() + 12)), 0u) << title << ": the prefix is shown";
        }
      for (const char *title : {"Payload after encryption::", "Read payload::", "Payload value::"})
        for (const Dump &d : dumps[title])
          EXPECT_EQ(masked(d), d.size()) << title;
      for (const Dump &d : dumps["Data written to file::"]) {
        ASSERT_GT(d.size(), (size_t)RSECWRDT_RECORD_HEADER_LEN);
        EXPECT_EQ(masked(d), RSECWRDT_SEAL_LEN + d.size() - RSECWRDT_RECORD_HEADER_LEN);
      }
      for (const Dump &d : dumps["Read data header::"]) {
        ASSERT_EQ(d.size(), (size_t)RSECWRDT_DATA_HEADER_LEN);
        std::string seen, seal_only;
        for (size_t i = 0; i < d.size(); ++i) {
          seen += d[i] < 0 ? '*' : '.';
          seal_only += i >= RSECWRDT_HDR_SEAL && i < RSECWRDT_HDR_SEAL + RSECWRDT_SEAL_LEN ? '*' : '.';
        }
        EXPECT_EQ(seen, seal_only) << "the seal alone is masked";
      }

      // No shown bytes, deciphered with a key the build carries or with
      // the store's own, give the value: the payload is at the start of a
      // dump, or behind the record header.
      for (const Dump &d : all)
        for (size_t from : {(size_t)0, (size_t)RSECWRDT_RECORD_HEADER_LEN}) {
          if (from >= d.size())
            continue;
          std::string bytes = shown(d, from, d.size());
          for (const std::string &k : {builtin, kek, c.key}) {
            std::string plain = bytes;
            RSecPDecryptWhole((const unsigned char *)k.data(), 24, (unsigned char *)plain.data(), plain.size());
            EXPECT_EQ(plain.find(value), std::string::npos) << "a shown ciphertext opens";
          }
          std::string plain = bytes;
          rsecdbv1__decode_block_v1((const unsigned char *)coder.data(), 8, (unsigned char *)plain.data(),
                                    (uint32_t)plain.size());
          EXPECT_EQ(plain.find(value), std::string::npos) << "a shown ciphertext opens under the coder key";
        }
      // No seal or hash that a right guess would reproduce is shown.
      std::vector<std::string> keys{builtin, c.key};
      std::set<std::string> digests = digests_of(before_change, keys);
      for (const std::string &d : digests_of(before_delete, keys))
        digests.insert(d);
      EXPECT_GE(digests.size(), 5u);
      for (const std::string &d : digests)
        EXPECT_FALSE(shows(all, d)) << "a dump confirms the guessed value";
      // Neither the value nor the key text nor a piece of the key, in any form.
      std::vector<std::string> needles{value};
      if (!c.key_text.empty())
        needles.push_back(c.key_text);
      for (size_t i = 0; i + 8 <= c.key.size(); ++i)
        needles.push_back(c.key.substr(i, 8));
      for (const std::string &n : needles) {
        EXPECT_FALSE(shows(all, n)) << "a dump shows a secret";
        for (const std::string &form : text_forms(n))
          EXPECT_EQ(t.find(form), std::string::npos) << "the trace holds " << form;
      }
    }
}

TEST_F(Put, KeyRulesAndLengthLimits) {
  struct Case {
    std::string key;
    int rc;
    std::string message;
  } cases[] = {
      {"ABC/X_1", 0, ""},
      {"abc/x", RSEC_WRDT_INVALID_KEY,
       "WRDT-4565: Record key \"abc/x\" contains illegal character at index 0. Allowed are only "
       "\"ABCDEFGHIJKLMNOPQRSTUVWXYZ_/0123456789\""},
      {"AB/c", RSEC_WRDT_INVALID_KEY,
       "WRDT-4565: Record key \"AB/c\" contains illegal character at index 3. Allowed are only "
       "\"ABCDEFGHIJKLMNOPQRSTUVWXYZ_/0123456789\""},
      {"/A", RSEC_WRDT_INVALID_KEY, "WRDT-4580: Record key \"/A\" either does not contain"},
      {"AB", RSEC_WRDT_INVALID_KEY, "WRDT-4580: Record key \"AB\" either does not contain"},
      {"A/" + std::string(62, 'B'), 0, ""},
      {"A/" + std::string(63, 'B'), RSEC_WRDT_INVALID_KEY,
       "WRDT-4530: Record key \"A/" + std::string(63, 'B') + "\" is longer than the permitted length of 64 characters"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    Result r = put(c.key, "v");
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.message.substr(0, c.message.size()), c.message);
  }
  // The 64-character key reads back; a longer one never matches it.
  EXPECT_EQ(get("A/" + std::string(62, 'B')).rc, 0);
  EXPECT_EQ(get("A/" + std::string(63, 'B')).rc, RSEC_WRDT_NO_RECORD);
  EXPECT_EQ(get("A/" + std::string(61, 'B')).rc, RSEC_WRDT_NO_RECORD);

  std::string big(65536, 'x');
  EXPECT_EQ(put("NS/BIG", big, {.text = true}).rc, 0);
  EXPECT_EQ(get("NS/BIG").value, big);
  Result over = put("NS/BIG", big + "x", {.text = true});
  EXPECT_EQ(over.rc, RSEC_WRDT_VALUE_TOO_LONG);
  EXPECT_EQ(over.message,
            "WRDT-5300: Record data for key \"NS/BIG\" is longer than the permitted length of 65536 characters/bytes");
  EXPECT_EQ(get("NS/BIG").value, big);
  char agreed[512];
  RSecWrdtAgreementText("NS", 2, agreed, sizeof agreed);
  EXPECT_EQ(strlen(agreed), 282u - 4 + 2); // the format is 282 characters with its one field
  std::string large(70000, 'y');
  EXPECT_EQ(put("NS/BIG", large, {.agreement = agreed}).rc, 0);
  EXPECT_EQ(get("NS/BIG").value, large);
  char other[512];
  RSecWrdtAgreementText("OTHER", 5, other, sizeof other);
  Result wrong = put("NS/BIG", large, {.agreement = other});
  EXPECT_EQ(wrong.rc, RSEC_WRDT_API_MISUSE);
  EXPECT_EQ(wrong.message, "WRDT-5344: Passed NoLengthCheckShibboleth is not correct. Developer: Read header file "
                           "documentation of this field.");
  // A text outside 7-bit ASCII is refused before anything changes.
  Result non_ascii = put("NS/BIG", "caf\xc3\xa9", {.text = true});
  EXPECT_EQ(non_ascii.rc, RSEC_WRDT_CONVERSION);
  EXPECT_EQ(get("NS/BIG").value, large);
}

TEST_F(Put, SecondPutKeepsTheFirstAsVersionOne) {
  ASSERT_EQ(put("K/A", "first").rc, 0);
  ASSERT_EQ(put("K/A", "second").rc, 0);
  EXPECT_EQ(get("K/A").value, "second");
  EXPECT_EQ(get("K/A", 1).value, "first");
  Result v2 = get("K/A", 2);
  EXPECT_EQ(v2.rc, RSEC_WRDT_NO_RECORD);
  EXPECT_NE(v2.message.find("WRDT-4217: Record with key \"K/A\" and version 2 not found in secure storage (other "
                            "versions exist)"),
            std::string::npos)
      << v2.message;
  Walk w = walk(data_file());
  ASSERT_EQ(w.records.size(), 2u);
  EXPECT_TRUE(w.records[0].second);
  EXPECT_FALSE(w.records[1].second);
}

TEST_F(Put, MissingDirectoryFailsAtTheLockFileAfterThreeWaits) {
  ASSERT_EQ(RSecWrdtSetConfiguration("QUM", (dir_ / "missing").c_str(), dir_.c_str()), 0);
  Result r = put("K/A", "v");
  EXPECT_EQ(r.rc, RSEC_WRDT_FILE_ERROR);
  EXPECT_EQ(r.message.rfind("WRDT-1560: Could not open lockfile; open(", 0), 0u) << r.message;
  EXPECT_EQ(waits.size(), 3u);
  for (unsigned w : waits) {
    EXPECT_GE(w, 400u);
    EXPECT_LE(w, 655u);
  }
}

TEST_F(Put, UnusableKeySettingRefusesWritesButNotReads) {
  ASSERT_EQ(put("K/A", "kept").rc, 0);
  setenv("RSEC_WRDT_RECORDKEY", "not a key", 1);
  for (bool deletion : {false, true}) {
    Result r = deletion ? erase("K/A") : put("K/A", "new");
    EXPECT_EQ(r.rc, RSEC_WRDT_CONFIG_INCOMPLETE);
    EXPECT_NE(r.message.find("RSEC_WRDT_RECORDKEY"), std::string::npos) << r.message;
  }
  Result g = get("K/A");
  EXPECT_EQ(g.rc, 0) << g.message;
  EXPECT_EQ(g.value, "kept");
  // A key file others can read is refused with its name and the reason.
  std::string key_file = (dir_ / "record.key").string();
  std::ofstream(key_file) << "00112233445566778899AABBCCDDEEFF0011223344556677\n";
  chmod(key_file.c_str(), 0644);
  setenv("RSEC_WRDT_RECORDKEY", key_file.c_str(), 1);
  Result unsafe = put("K/A", "new");
  EXPECT_EQ(unsafe.rc, RSEC_WRDT_CONFIG_INCOMPLETE);
  EXPECT_NE(unsafe.message.find("File \"" + key_file + "\" is not used: group or others have access to it (mode 0644)"),
            std::string::npos)
      << unsafe.message;
  unsetenv("RSEC_WRDT_RECORDKEY");
}

// A writer stopped at each named point of a put: the old value stays
// readable, and the next put clears the stale lock and the torn tail.
TEST_F(Put, WriterStoppedMidwayLosesNothing) {
  for (const char *point : {"locked", "writing", "appended"}) {
    SCOPED_TRACE(point);
    std::filesystem::remove(data_file());
    ASSERT_EQ(put("K/A", "old").rc, 0);
    ASSERT_EQ(put("K/B", "other").rc, 0);
    static const char *stop_at;
    stop_at = point;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      rsecwrdt_putFaultPoint = [](const char *p) {
        if (strcmp(p, stop_at) == 0)
          _exit(7);
      };
      RSecWrdtLockContext *lock = fast_lock();
      put("K/A", std::string(3000, 'n'), {.lock = lock});
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 7);
    EXPECT_TRUE(std::filesystem::exists(lock_file()));
    Result a = get("K/A", 0, true);
    EXPECT_EQ(a.rc, 0) << a.message;
    EXPECT_TRUE(a.value == "old" || a.value == std::string(3000, 'n'));
    EXPECT_EQ(get("K/B", 0, true).value, "other");
    RSecWrdtLockContext *lock = fast_lock(0);
    Result next = put("K/C", "next", {.lock = lock});
    RSecWrdtLockContextRelease(&lock);
    EXPECT_EQ(next.rc, 0) << next.message;
    EXPECT_FALSE(std::filesystem::exists(lock_file()));
    Walk w = walk(data_file());
    EXPECT_EQ(w.rc, 0);
    int live_a = 0;
    for (auto &r : w.records)
      live_a += r.first == "K/A" && !r.second;
    EXPECT_EQ(live_a, 1);
    EXPECT_EQ(get("K/C").value, "next");
    // Stopped after its append, the put had stored the new value: readers
    // take it at once, and the next writer of another key keeps it.
    std::string held = strcmp(point, "appended") == 0 ? std::string(3000, 'n') : "old";
    EXPECT_EQ(a.value, held);
    EXPECT_EQ(get("K/A").value, held);
  }
}

// The listing and the live keys agree with the get while both records of a
// torn put are live.
TEST_F(Put, TornPutListsTheKeyOnceWithTheValueGetReads) {
  ASSERT_EQ(put("K/A", "old").rc, 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rsecwrdt_putFaultPoint = [](const char *p) {
      if (strcmp(p, "appended") == 0)
        _exit(7);
    };
    RSecWrdtLockContext *lock = fast_lock();
    put("K/A", "new", {.lock = lock});
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 7);
  Walk w = walk(data_file());
  ASSERT_EQ(w.records.size(), 2u);
  EXPECT_FALSE(w.records[0].second);
  EXPECT_FALSE(w.records[1].second);
  EXPECT_EQ(get("K/A").value, "new");
  RSecWrdtListRecordsAPI *list = RSecWrdtListRecordsAPIGet();
  RSecWrdtListRecords(list);
  EXPECT_EQ(list->ProcessingInfo->ReturnCode, 0);
  EXPECT_EQ(list->LiveCount, 1);
  EXPECT_EQ(list->DeletedCount, 1);
  ASSERT_EQ(list->EntryCount, 1);
  EXPECT_EQ(list->Entries[0].Version, 0);
  RSecWrdtListRecordsAPIRelease(list);
  RSecWrdtListRecordKeysAPI *keys = RSecWrdtListRecordKeysAPIGet();
  RSecWrdtListRecordKeys(keys);
  ASSERT_EQ(keys->KeyCount, 1);
  EXPECT_STREQ(keys->Keys[0], "K/A");
  RSecWrdtListRecordKeysAPIRelease(keys);
}

TEST_F(Put, DamageBeforeTheEndStaysAnErrorAndIsNotCut) {
  ASSERT_EQ(put("K/A", "one").rc, 0);
  ASSERT_EQ(put("K/B", "two").rc, 0);
  std::string file = read_file(data_file());
  std::string damaged = file;
  damaged[3] = 'x'; // preamble of the first record
  write_file(data_file(), damaged);
  Result r = put("K/C", "three");
  EXPECT_EQ(r.rc, RSEC_WRDT_FORMAT);
  EXPECT_NE(r.message.find("WRDT-4054"), std::string::npos) << r.message;
  EXPECT_EQ(read_file(data_file()), damaged);
}

} // namespace

namespace {

constexpr uid_t kAttacker = 65534;

// The names in a directory with their contents, to show nothing changed.
std::map<std::string, std::string> snapshot(const std::filesystem::path &dir) {
  std::map<std::string, std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != "trace") // the test's own trace
      out[e.path().filename().string()] = e.is_symlink()     ? "-> " + std::filesystem::read_symlink(e.path()).string()
                                          : e.is_directory() ? "<directory>"
                                                             : read_file(e.path().string());
  return out;
}

// Another user of the host attacks the store: each planted file or opened
// directory is refused with -3 and a message naming the file and the
// reason; nothing is created or changed, inside the store or outside.
TEST_F(Put, RefusesWhatAnotherUserCouldPlantChangeOrRead) {
  ASSERT_EQ(geteuid(), 0u) << "the attacks need a second user";
  std::filesystem::path outside = dir_ / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  std::string root_file = (outside / "roots").string(), attacker_file = (outside / "attackers").string();
  write_file(root_file, "root's own");
  write_file(attacker_file, "");
  ASSERT_EQ(chown(attacker_file.c_str(), kAttacker, kAttacker), 0);
  ASSERT_EQ(chmod(attacker_file.c_str(), 0666), 0);
  std::string data = data_file();

  struct Attack {
    const char *what;
    std::function<void()> plant;
    std::string reason;
  } attacks[] = {
      {"link to a missing file", [&] { symlink((outside / "created").c_str(), data.c_str()); },
       "it is a symbolic link"},
      {"link to an existing file", [&] { symlink(root_file.c_str(), data.c_str()); }, "it is a symbolic link"},
      {"file made by the attacker",
       [&] {
         write_file(data, "");
         chown(data.c_str(), kAttacker, kAttacker);
         chmod(data.c_str(), 0666);
       },
       "it belongs to user id 65534, not to the effective user 0"},
      {"hard link to the attacker's file", [&] { link(attacker_file.c_str(), data.c_str()); }, "it has 2 links"},
      {"data file open to others",
       [&] {
         ASSERT_EQ(put("K/A", "secret").rc, 0);
         chmod(data.c_str(), 0666);
       },
       "group or others have access to it (mode 0666)"},
      {"directory 0777", [&] { chmod(dir_.c_str(), 0777); }, "is writable by group or others (mode 0777)"},
      {"directory 1777", [&] { chmod(dir_.c_str(), 01777); }, "is writable by group or others (mode 1777)"},
      {"directory 0770", [&] { chmod(dir_.c_str(), 0770); }, "is writable by group or others (mode 0770)"},
      {"directory of the attacker", [&] { chown(dir_.c_str(), kAttacker, kAttacker); },
       "belongs to user id 65534, neither to the effective user 0 nor to root"},
  };
  for (const Attack &a : attacks) {
    SCOPED_TRACE(a.what);
    a.plant();
    auto store_before = snapshot(dir_), outside_before = snapshot(outside);
    for (bool writing : {true, false}) {
      Result r = writing ? put("K/A", "the secret") : get("K/A", 0, true);
      EXPECT_EQ(r.rc, RSEC_WRDT_FILE_ERROR) << r.message;
      EXPECT_NE(r.message.find("\" is not used: "), std::string::npos) << r.message;
      EXPECT_NE(r.message.find(a.reason), std::string::npos) << r.message;
      if (a.reason.rfind("it ", 0) == 0) {
        EXPECT_NE(r.message.find("File \"" + data + "\" is not used: " + a.reason), std::string::npos) << r.message;
      }
    }
    EXPECT_EQ(snapshot(dir_), store_before);
    EXPECT_EQ(snapshot(outside), outside_before);
    EXPECT_EQ(read_file(root_file), "root's own");
    EXPECT_EQ(read_file(attacker_file), "");
    // The store's owner mends it; the store works again.
    ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    std::filesystem::remove(data);
    Result p = put("K/A", "v");
    EXPECT_EQ(p.rc, 0) << p.message;
    EXPECT_EQ(get("K/A").value, "v");
    std::filesystem::remove(data);
  }
  EXPECT_FALSE(std::filesystem::exists(outside / "created"));
}

} // namespace

namespace {

// The way to the store passes through a link or a directory that another
// user owns or can write: get and put are refused with -3 and the reason,
// no secret of another store comes back and nothing is written anywhere.
// A private directory under a sticky one, reached by root's own link or by
// a relative name, works.
TEST_F(Put, RefusesAWayThroughAnotherUsersDirectoryOrLink) {
  if (geteuid() != 0)
    GTEST_SKIP() << "the attacks need a second user";
  namespace fs = std::filesystem;
  // Another store of root's with an older secret, and a directory that only
  // root may write into.
  fs::path other = dir_ / "other", victim = dir_ / "victim";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
  ASSERT_EQ(RSecWrdtSetConfiguration("QUM", other.c_str(), other.c_str()), 0);
  ASSERT_EQ(put("K/A", "older secret").rc, 0);
  std::string other_data = read_file((other / "WRDT_QUM.DAT").string());

  make_link(other, dir_ / "to-other", kAttacker);
  make_link(victim, dir_ / "to-victim", kAttacker);
  make_dir(dir_ / "theirs", 0755, kAttacker);
  make_dir(dir_ / "theirs" / "store", 0700, 0);
  for (mode_t mode : {0770, 0777, 0757}) {
    fs::path open_dir = dir_ / ("open" + std::to_string(mode));
    make_dir(open_dir, mode, 0);
    make_dir(open_dir / "store", 0700, 0);
  }
  make_dir(dir_ / "sticky", 01777, 0);
  make_dir(dir_ / "sticky" / "mine", 0700, 0);
  make_dir(dir_ / "sticky" / "theirs", 0700, kAttacker);
  make_dir(dir_ / "sticky" / "theirs" / "store", 0700, 0);
  make_link(other, dir_ / "sticky" / "planted", kAttacker);
  make_link(dir_ / "sticky" / "mine", dir_ / "to-mine", 0);

  const std::string d = dir_.string();
  struct Case {
    const char *what;
    std::string path; // the store's directory
    std::string reason; // empty: the store works
  } cases[] = {
      {"link of the attacker to another store", d + "/to-other",
       "the symbolic link \"" + d + "/to-other\" on its path belongs to user id 65534, neither to the effective user 0 "
       "nor to root"},
      {"link of the attacker to a directory of root", d + "/to-victim/",
       "the symbolic link \"" + d + "/to-victim\" on its path belongs to user id 65534"},
      {"root's directory in the attacker's", d + "/theirs/store",
       "the directory \"" + d + "/theirs\" on its path belongs to user id 65534, neither to the effective user 0 nor "
       "to root"},
      {"parent writable by the group", d + "/open504/store",
       "the directory \"" + d + "/open504\" on its path is writable by group or others (mode 0770)"},
      {"parent writable by all, not sticky", d + "/open511/store",
       "the directory \"" + d + "/open511\" on its path is writable by group or others (mode 0777)"},
      {"parent writable by others only", d + "/open495/store",
       "the directory \"" + d + "/open495\" on its path is writable by group or others (mode 0757)"},
      {"sticky parent, next directory the attacker's", d + "/sticky/theirs/store",
       "the directory \"" + d + "/sticky/theirs\" on its path belongs to user id 65534"},
      {"sticky parent, next a link of the attacker", d + "/sticky/planted",
       "the symbolic link \"" + d + "/sticky/planted\" on its path belongs to user id 65534"},
      {"the way back out through \"..\" of a private directory", d + "/sticky/mine/../theirs/store",
       "the directory \"" + d + "/sticky/theirs\" on its path belongs to user id 65534"},
      {"sticky directory as the store itself", d + "/sticky/.",
       "its directory \"" + d + "/sticky\" is writable by group or others (mode 1777)"},
      {"private directory under a sticky one", d + "/sticky/mine", ""},
      {"root's own link to it", d + "/to-mine", ""},
      {"a relative name over the working directory", "sticky/mine", ""},
  };
  char *saved_cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(RSecWrdtSetConfiguration("QUM", c.path.c_str(), c.path.c_str()), 0);
    Result g = get("K/A", 0, true);
    Result p = put("K/A", "the new secret");
    if (c.reason.empty()) {
      EXPECT_EQ(p.rc, 0) << p.message;
      EXPECT_EQ(get("K/A").value, "the new secret");
      fs::remove(dir_ / "sticky" / "mine" / "WRDT_QUM.DAT");
      continue;
    }
    for (const Result &r : {g, p}) {
      EXPECT_EQ(r.rc, RSEC_WRDT_FILE_ERROR) << r.message;
      EXPECT_NE(r.message.find("\" is not used: " + c.reason), std::string::npos) << r.message;
    }
    EXPECT_NE(g.value, "older secret");
  }
  EXPECT_EQ(chdir(saved_cwd), 0);
  free(saved_cwd);
  EXPECT_EQ(read_file((other / "WRDT_QUM.DAT").string()), other_data);
  EXPECT_TRUE(fs::is_empty(victim));
  for (const char *dir : {"theirs/store", "open504/store", "open511/store", "open495/store", "sticky/theirs/store"})
    EXPECT_TRUE(fs::is_empty(dir_ / dir)) << dir;
}

} // namespace

namespace {

void flip_when_locked(const char *point) {
  if (strcmp(point, "locked") == 0)
    flipping_way.flip();
}

// A directory on the way that names another one in the middle of a put
// (root's own link, turned after the lock is taken): the whole put stays
// in the directory the way named at its start, the record beside its
// lock, and no lock file is left behind, also by a caller's lock context.
TEST_F(Put, AWayChangedDuringAPutSplitsNothing) {
  namespace fs = std::filesystem;
  fs::path way = flipping_way.make(dir_);
  const fs::path &a = flipping_way.a, &b = flipping_way.b;
  ASSERT_EQ(RSecWrdtSetConfiguration("QUM", way.c_str(), way.c_str()), 0);
  rsecwrdt_putFaultPoint = flip_when_locked;
  std::map<std::string, fs::path> expected;
  for (int i = 0; i < 200; ++i) {
    std::string key = "K/" + std::to_string(i);
    fs::path at_start = flipping_way.named();
    // Every tenth through a caller's lock context, released by a call of
    // its own after the way has changed.
    RSecWrdtLockContext *held = i % 10 == 9 ? fast_lock() : nullptr;
    Result r = put(key, "value " + std::to_string(i), {.lock = held});
    if (held != nullptr)
      RSecWrdtLockContextRelease(&held);
    ASSERT_EQ(r.rc, 0) << r.message;
    expected[key] = at_start;
    for (const fs::path &p : {a, b})
      ASSERT_FALSE(fs::exists(p / "store" / "WRDT_QUM.LCK")) << "after " << key << " in " << p;
  }
  rsecwrdt_putFaultPoint = nullptr;
  std::map<std::string, std::vector<fs::path>> found;
  for (const fs::path &p : {a, b}) {
    Walk w = walk((p / "store" / "WRDT_QUM.DAT").string());
    EXPECT_EQ(w.rc, 0);
    for (const auto &rec : w.records)
      found[rec.first].push_back(p);
  }
  for (const auto &[key, dir] : expected)
    EXPECT_EQ(found[key], std::vector<fs::path>{dir}) << key;
  EXPECT_EQ(found.size(), expected.size());

  // A lock kept over puts guards only its own directory.
  RSecWrdtLockContext *held = fast_lock();
  fs::path locked = flipping_way.named();
  ASSERT_EQ(put("K/HELD", "one", {.lock = held}).rc, 0);
  flipping_way.flip();
  std::string elsewhere = (flipping_way.named() / "store" / "WRDT_QUM.DAT").string();
  std::string before = read_file(elsewhere);
  Result r = put("K/HELD", "two", {.lock = held});
  EXPECT_EQ(r.rc, RSEC_WRDT_FILE_ERROR) << r.message;
  EXPECT_NE(r.message.find("is no longer the one in which the lock context holds the lock"), std::string::npos)
      << r.message;
  EXPECT_EQ(read_file(elsewhere), before);
  RSecWrdtLockContextRelease(&held);
  for (const fs::path &p : {a, b})
    EXPECT_FALSE(fs::exists(p / "store" / "WRDT_QUM.LCK")) << p;
  ASSERT_EQ(RSecWrdtSetConfiguration("QUM", (locked / "store").c_str(), (locked / "store").c_str()), 0);
  EXPECT_EQ(get("K/HELD").value, "one");
}

} // namespace
