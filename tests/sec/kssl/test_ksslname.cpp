// Target host names of client sessions, the matching of certificate names
// against them, host lists with wildcards and ALPN protocol lists.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/sec/kssl/kssltest.h"

namespace {

using kssltest::KsslTest;

// t.name points into this object's own string, so a Parsed must stay where it was made; the
// destructor frees what parsing allocated.
struct Parsed {
  KSSL_TARGET_NAME t = {};
  std::string name;
  explicit Parsed(const std::string &n) : name(n) { t.name = name.c_str(); }
  ~Parsed() { KuvISSLFreeTargetName(&t); }
  std::vector<std::string> Labels() const {
    std::vector<std::string> v;
    // Each label is label_len[i] bytes of label_text, starting at offset label_start[i].
    for (int i = 0; i < t.label_count; ++i) v.emplace_back(t.label_text + t.label_start[i], t.label_len[i]);
    return v;
  }
};

TEST(KsslTargetName, Parsing) {
  struct Case {
    std::string name;
    int rc;
    std::vector<std::string> labels;
  };
  // A trailing dot and a port after a label are dropped; a name of dots alone parses to no labels,
  // while a leading colon stays in the label. Ten labels and 255 characters are the largest
  // accepted, and empty labels and non-ASCII bytes are refused.
  const Case cases[] = {
      {"www.example.com.:443", 0, {"www", "example", "com"}},
      {"host", 0, {"host"}},
      {"host:", 0, {"host"}},
      {"...", 0, {}},
      {":8080", 0, {":8080"}},
      {"a.b.c.d.e.f.g.h.i.j", 0, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"a.b.c.d.e.f.g.h.i.j.k", -47, {}},
      {std::string(255, 'a'), 0, {std::string(255, 'a')}},
      {std::string(256, 'a'), -47, {}},
      {"", -47, {}},
      {".a.b", -47, {}},
      {"a..b", -47, {}},
      {"caf\xc3\xa9.example", -47, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p(c.name);
    EXPECT_EQ(KuvISSLParseTargetName(&p.t), c.rc);
    EXPECT_EQ(p.Labels(), c.labels);
    // A refused name leaves no label text behind.
    if (c.rc != 0) {
      EXPECT_EQ(p.t.label_text, nullptr);
    }
  }
  // A target with no name set is refused.
  KSSL_TARGET_NAME none = {};
  EXPECT_EQ(KuvISSLParseTargetName(&none), KSSLERR_BAD_TARGET_NAME);
}

// Certificate names against the target under RFC 6125.
TEST_F(KsslTest, CertificateNameMatching) {
  struct Case {
    const char *target, *pattern;
    bool fits;
    const char *kind;
  };
  // Matching ignores case and the target's trailing dot and port. A wildcard fits only as the
  // whole leftmost label, standing for exactly one label, and needs two labels after it, so "*.c"
  // fits nothing.
  const Case cases[] = {
      {"a.b.c", "a.b.c", true, "EXACT match"},
      {"a.b.c", "A.B.C", true, "EXACT match"},
      {"A.b.c.:443", "a.b.c", true, "EXACT match"},
      {"a.b.c", "*.b.c", true, "WILDCARD match"},
      {"a.b.c", "*.B.C", true, "WILDCARD match"},
      {"x-1.b.c", "*.b.c", true, "WILDCARD match"},
      {"a.b.c", "*.c", false, "MISmatch"},
      {"a.c", "*.c", false, "MISmatch"},
      {"a.b.c", "a.*.c", false, "MISmatch"},
      {"a.b.c", "a.b.*", false, "MISmatch"},
      {"wxw.b.c", "w*w.b.c", false, "MISmatch"},
      {"a.b.c", "*a.b.c", false, "MISmatch"},
      {"a.b.c", ".b.c", false, "MISmatch"},
      {"b.c", "*.b.c", false, "MISmatch"},
      {"x.a.b.c", "*.b.c", false, "MISmatch"},
      {"a.b.c", "*.b.c.", false, "MISmatch"},
      {"a.b.c", "*..c", false, "MISmatch"},
      {"a.b.c", "a.b", false, "MISmatch"},
      {"a.b.c", "", false, "MISmatch"},
      {"a.b.c", "*.a_b.c", false, "MISmatch"},
  };
  // At level 2 each match is traced with the parsed label text, the pattern and the kind of
  // result.
  ct_level = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " / " << c.pattern);
    Parsed p(c.target);
    ASSERT_EQ(KuvISSLParseTargetName(&p.t), 0);
    ClearTrace();
    EXPECT_EQ(KuvISSLMatchTargetName(&p.t, "dNSName=", c.pattern), c.fits ? 0 : KSSLERR_SERVER_CERT_MISMATCH);
    std::string t = Trace();
    EXPECT_TRUE(Has(t, std::string("  MatchTargetName(\"") + p.t.label_text + "\", dNSName=\"" + c.pattern + "\") " +
                           (c.fits ? "== " : "") + c.kind + "\n"))
        << t;
  }
  Parsed p("a.b.c");
  ASSERT_EQ(KuvISSLParseTargetName(&p.t), 0);
  // A null pattern and a pattern of 256 characters are both mismatches.
  EXPECT_EQ(KuvISSLMatchTargetName(&p.t, "CN=", nullptr), KSSLERR_SERVER_CERT_MISMATCH);
  EXPECT_EQ(KuvISSLMatchTargetName(&p.t, "CN=", std::string(256, 'a').c_str()), KSSLERR_SERVER_CERT_MISMATCH);
}

TEST_F(KsslTest, RoguePatternsAreNamed) {
  Parsed p("a.b.c");
  ASSERT_EQ(KuvISSLParseTargetName(&p.t), 0);
  // At level 1, patterns with an underscore, a second wildcard, a slash or non-ASCII bytes are
  // reported as rogue.
  ct_level = 1;
  for (const char *pattern : {"*.a_b.c", "*.*.c", "*.b.c/x", "*.b\xc3\xa9.c"}) {
    SCOPED_TRACE(pattern);
    ClearTrace();
    EXPECT_EQ(KuvISSLMatchTargetName(&p.t, "CN=", pattern), KSSLERR_SERVER_CERT_MISMATCH);
    EXPECT_EQ(Trace(), std::string("Ignoring rogue Hostname pattern in server cert: \"") + pattern + "\"\n");
  }
  // Empty labels and too many labels fail without that line.
  for (const char *pattern : {"*..c", "*.b.c.d.e.f.g.h.i.j.k"}) {
    ClearTrace();
    EXPECT_EQ(KuvISSLMatchTargetName(&p.t, "CN=", pattern), KSSLERR_SERVER_CERT_MISMATCH);
    EXPECT_EQ(Trace(), "");
  }
}

TEST_F(KsslTest, OldCommonNameMatching) {
  struct Case {
    const char *dn, *target;
    int rc;
  };
  // The common name may stand anywhere in the DN and any one of several may fit; case and the
  // target's port do not count, and the wildcard covers exactly one label. A DN without a CN, or
  // no DN at all, fails.
  const Case cases[] = {
      {"CN=host.example.com, O=Org", "host.example.com", 0},
      {"O=Org, CN=HOST.example.com", "host.example.com:443", 0},
      {"CN=*.example.com", "host.example.com", 0},
      {"CN=*.example.com", "a.host.example.com", -30},
      {"CN=*.example.com", "example.com", -30},
      {"CN=other.example.com, CN=host.example.com", "host.example.com", 0},
      {"O=Org", "host.example.com", -30},
      {nullptr, "host.example.com", -30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dn != nullptr ? c.dn : "(null)");
    EXPECT_EQ(KuvISSLOldMatchTargetName(c.dn, c.target), c.rc);
  }
}

TEST_F(KsslTest, TargetHostnameAndMatchParameter) {
  Start();
  KSSL_HDL h = Session();
  // A null or empty name and names of dots alone are refused; the code is kept as the session's
  // last result and no name is stored.
  for (const char *bad : {static_cast<const char *>(nullptr), "", ".", "..."}) {
    SCOPED_TRACE(bad != nullptr ? bad : "(null)");
    EXPECT_EQ(KuvSSLSetTargetHostname(h, bad), KSSLERR_FUNC_ARGS);
    EXPECT_EQ(h->last_rc, KSSLERR_FUNC_ARGS);
  }
  EXPECT_EQ(h->target_hostname, nullptr);
  ASSERT_EQ(KuvSSLSetTargetHostname(h, "first.example"), 0);
  ASSERT_EQ(KuvSSLSetTargetHostname(h, "www.example.com.:443"), 0);
  EXPECT_STREQ(h->target_hostname, "www.example.com.:443") << "kept whole";
  EXPECT_EQ(h->target_hostname_len, 20);
  EXPECT_EQ(KuvSSLTargetMatchParam(h, nullptr), KSSLERR_FUNC_ARGS);
  EXPECT_EQ(KuvSSLTargetMatchParam(h, ""), KSSLERR_FUNC_ARGS);
  // Of the values tried here only "none" is accepted, and it sets no_target_match to 1.
  EXPECT_EQ(KuvSSLTargetMatchParam(h, "exact"), KSSLERR_BAD_MATCH_TYPE);
  EXPECT_EQ(h->no_target_match, 0);
  EXPECT_EQ(KuvSSLTargetMatchParam(h, "none"), 0);
  EXPECT_EQ(h->no_target_match, 1);
  // Only while the session is being set up.
  for (int state : {2, 4, 7}) {
    h->state = state;
    EXPECT_EQ(KuvSSLSetTargetHostname(h, "late.example"), KSSLERR_SESSION_ALREADY_STARTED);
    EXPECT_EQ(KuvSSLTargetMatchParam(h, "NONE"), KSSLERR_SESSION_ALREADY_STARTED);
  }
  // The no-credential state still counts as setting up.
  h->state = KSSL_STATE_NO_CRED;
  EXPECT_EQ(KuvSSLSetTargetHostname(h, "late.example"), 0);
  EXPECT_EQ(KuvSSLSessionDone(&h), 0);
  // Not for servers.
  KSSL_HDL s = Session(KSSL_ROLE_SERVER, KSSL_AUTH_NO_CLIENT_CERT);
  EXPECT_EQ(KuvSSLSetTargetHostname(s, "a.b"), KSSLERR_CLIENT_ONLY);
  EXPECT_EQ(KuvSSLTargetMatchParam(s, "NONE"), KSSLERR_CLIENT_ONLY);
  EXPECT_EQ(KuvSSLSessionDone(&s), 0);
  ASSERT_EQ(KuvSSLDone(), 0);
  // After KuvSSLDone even a null handle gets init-first, so the library check comes before the
  // handle check.
  EXPECT_EQ(KuvSSLTargetMatchParam(nullptr, "NONE"), KSSLERR_INIT_FIRST);
}

// Owns a host list pointer that is freed at scope end; Entries copies each name by its stored
// length, and a null list gives none.
struct HostList {
  KSSL_HOSTLIST *l = nullptr;
  ~HostList() { KuvISSLFreeHostList(&l); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> v;
    for (int64_t i = 0; l != nullptr && i < l->count; ++i) v.emplace_back(l->names[i], l->lens[i]);
    return v;
  }
};

TEST_F(KsslTest, HostLists) {
  Start();
  HostList h;
  ct_level = 4;
  // Entries are split at commas with spaces trimmed. An entry that differs from an earlier one
  // only in case, and one with two "*", are dropped with a trace line at level 4. wild_pos holds
  // the index of the "*" or -1, and the list starts with room for 16.
  ASSERT_EQ(KuvISSLHostListAddEntries("*.corp, host1 ,HOST1,a*b*c", 0, &h.l), 0);
  EXPECT_EQ(h.Entries(), (std::vector<std::string>{"*.corp", "host1"}));
  EXPECT_EQ(h.l->wild_pos[0], 0);
  EXPECT_EQ(h.l->wild_pos[1], -1);
  EXPECT_EQ(h.l->capacity, 16);
  std::string t = Trace();
  EXPECT_TRUE(Has(t, "  duplicate to hostlist entry #1 'HOST1'\n")) << t;
  EXPECT_TRUE(Has(t, "  ignoring hostlist entry with two wildcard characters--\n  BAD entry 'a*b*c'\n")) << t;
  struct Case {
    const char *name;
    int rc;
  };
  // 0 is a hit and 1 a miss; "*.corp" needs a label before ".corp", and an empty or null name
  // misses.
  const Case cases[] = {{"x.corp", 0}, {"X.CORP", 0}, {"corp", 1}, {".corp", 1}, {"host1", 0},
                        {"Host1", 0},  {"host12", 1}, {"", 1},     {nullptr, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(KuvISSLMatchHostList(c.name, 0, &h.l), c.rc);
  }
  EXPECT_EQ(KuvISSLMatchHostList("x.corpus", 6, &h.l), 0) << "the given length counts";
  // Entries with the "*" inside; appending; replacing; emptying.
  ASSERT_EQ(KuvISSLHostListAddEntries("web*.example", 0, &h.l), 0);
  EXPECT_EQ(KuvISSLMatchHostList("web1.example", 0, &h.l), 0);
  EXPECT_EQ(KuvISSLMatchHostList("web.example", 0, &h.l), 1) << "the * stands for one character or more";
  EXPECT_EQ(KuvISSLMatchHostList("host1", 0, &h.l), 0) << "appended";
  std::string many;
  for (int i = 0; i < 40; ++i) many += "h" + std::to_string(i) + ",";
  // A final 1 replaces the list instead of appending; 40 entries grow the room from 16 to 48.
  ASSERT_EQ(KuvISSLHostListAddEntries(many.c_str(), 1, &h.l), 0);
  EXPECT_EQ(h.l->count, 40);
  EXPECT_EQ(h.l->capacity, 48);
  EXPECT_EQ(KuvISSLMatchHostList("host1", 0, &h.l), 1) << "replaced";
  EXPECT_EQ(KuvISSLMatchHostList("h39", 0, &h.l), 0);
  // Adding nothing frees the list and leaves the pointer null, after which every name misses.
  ASSERT_EQ(KuvISSLHostListAddEntries("", 0, &h.l), 0);
  EXPECT_EQ(h.l, nullptr);
  EXPECT_EQ(KuvISSLMatchHostList("h39", 0, &h.l), 1);
}

// Names walks alpn_buf as a row of NUL-ended names up to alpn_len bytes; alpn_len counts each name
// plus its NUL, so "h2:http/1.1" gives 3 + 9 = 12.
struct Alpn {
  KSSL_ALPN_LIST a = {};
  ~Alpn() { KuvISSLFreeAlpnList(&a); }
  std::vector<std::string> Names() const {
    std::vector<std::string> v;
    for (int32_t at = 0; at < a.alpn_len;) {
      std::string n(reinterpret_cast<const char *>(a.alpn_buf) + at);
      at += static_cast<int32_t>(n.size()) + 1;
      v.push_back(n);
    }
    return v;
  }
};

TEST(KsslAlpn, Lists) {
  struct Case {
    std::string text;
    int rc;
    std::vector<std::string> names;
    int len;
  };
  // Names are split at colons, with empty ones dropped; a backslash escapes a colon, a backslash,
  // or a byte given as \x and two hex digits. A lone trailing backslash, a short or bad hex escape
  // and an escaped zero byte are refused; a name of 255 bytes is accepted and one of 256 is
  // refused.
  const Case cases[] = {
      {"h2:http/1.1", 0, {"h2", "http/1.1"}, 12},
      {"a::b", 0, {"a", "b"}, 4},
      {":h2:", 0, {"h2"}, 3},
      {"a\\:b:c", 0, {"a:b", "c"}, 6},
      {"\\x41\\x7a\\\\", 0, {"Az\\"}, 4},
      {"", 0, {}, 0},
      {":::", 0, {}, 0},
      {"h2\\", -98, {}, 0},
      {"h2:\\x4", -98, {}, 0},
      {"\\xg1", -98, {}, 0},
      {"a\\x00b", -98, {}, 0},
      {std::string(255, 'p'), 0, {std::string(255, 'p')}, 256},
      {std::string(256, 'p'), -94, {}, 0},
      {"ok:" + std::string(256, 'p'), -94, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    Alpn a;
    // Each case starts from a list holding "old", so a failed parse can be shown to leave it
    // unchanged.
    ASSERT_EQ(KuvISSLParseAlpnList("old", &a.a), 0);
    EXPECT_EQ(KuvISSLParseAlpnList(c.text.c_str(), &a.a), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(a.Names(), std::vector<std::string>{"old"}) << "left as it was";
      continue;
    }
    EXPECT_EQ(a.Names(), c.names);
    EXPECT_EQ(a.a.alpn_len, c.len);
    EXPECT_EQ(a.a.alpn_count, static_cast<int32_t>(c.names.size()));
  }
  Alpn a;
  ASSERT_EQ(KuvISSLParseAlpnList("h2", &a.a), 0);
  // A null text empties the list, while a null list is refused.
  EXPECT_EQ(KuvISSLParseAlpnList(nullptr, &a.a), 0);
  EXPECT_EQ(a.a.alpn_buf, nullptr);
  EXPECT_EQ(a.a.alpn_len, 0);
  EXPECT_EQ(KuvISSLParseAlpnList("h2", nullptr), KSSLERR_INTERNAL_BUG);
}

} // namespace
