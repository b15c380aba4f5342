// The library's editions of the standard static-result calls stay inside the
// shared library: it neither exports nor imports any of those names.
#include <stdio.h>

#include <set>
#include <string>

#include "tests/base/thr/thrtest.h"

namespace {

const char *const kReplaced[] = {
    "asctime",       "ctime",        "gmtime",        "localtime",  "getpwnam",   "getpwuid",
    "getpwent",      "getgrnam",     "getgrgid",      "gethostbyname", "gethostbyaddr", "gethostent",
    "getservbyname", "getservbyport", "getservent",   "getspent",   "getlogin",   "readdir64",
    "rand",          "srand",        "strtok",        "ttyname",
};

// Dynamic symbols of the shared library: name -> defined.
std::set<std::string> dynamic_symbols(bool defined_only) {
  std::string cmd = std::string("nm -D ") + (defined_only ? "--defined-only " : "") + KUV_SHARED_LIBRARY;
  std::set<std::string> names;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[1024];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    size_t sp = l.rfind(' ');
    std::string name = sp == std::string::npos ? l : l.substr(sp + 1);
    size_t at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    names.insert(name);
  }
  EXPECT_EQ(pclose(p), 0) << cmd;
  return names;
}

TEST(ThrExport, ReplacedCallsAreNeitherExportedNorImported) {
  std::set<std::string> all = dynamic_symbols(false);
  std::set<std::string> defined = dynamic_symbols(true);
  ASSERT_FALSE(all.empty());
  ASSERT_EQ(sizeof kReplaced / sizeof kReplaced[0], 22u);
  for (const char *name : kReplaced) EXPECT_EQ(all.count(name), 0u) << name;
  // The reentrant forms they are built on come from the C library.
  EXPECT_EQ(all.count("localtime_r"), 1u);
  EXPECT_EQ(defined.count("localtime_r"), 0u);
  // The two exported editions are there; the rest of the thread library is not.
  EXPECT_EQ(defined.count("ThrCtime"), 1u);
  EXPECT_EQ(defined.count("ThrLocaltime"), 1u);
  EXPECT_EQ(defined.count("ThrProcInit"), 0u);
  EXPECT_EQ(defined.count("ThrIGlobGet"), 0u);
}

} // namespace
