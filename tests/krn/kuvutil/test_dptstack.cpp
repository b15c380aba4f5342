// The call stack dump on real objects: a fixture library built with -O0 and
// -gdwarf-4 (and variants of it made here with binutils), checked against
// addr2line and readelf; frame lines, markers, limits and the object cache.
#include "krn/kuvutil/dptstackLIN.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/krn/kuvutil/fixture/fix.h"
#include "tests/krn/kuvutil/stktest.h"

using kuvtest::TempDir;

namespace {

// ---- helpers ---------------------------------------------------------------------------

std::string run(const std::string &cmd) {
  // Runs cmd through the shell and returns its standard output. If popen fails, the result is
  // empty. A nonzero exit status is recorded as a test failure, but the output is still returned.
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
    out.append(buf, n);
  }
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

// Splits at newlines; a final newline adds no empty last line.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    out.push_back(l);
  }
  return out;
}

// Returns the text after the last slash, or all of p when there is none.
std::string baseName(const std::string &p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// The parts of a frame line: object[srcpos][tag](function+0xoffset)[0xaddress]
struct FrameLine {
  // ok is set only when the whole line parsed. signal marks the trampoline line, which carries
  // only an address.
  bool ok = false;
  bool signal = false;
  std::string object, srcpos, tag, function, offset, address;
};

// Parses from the right: the last "[0x" group is the address, then an optional
// "(function+0xoffset)", then the object up to the first '[', then bracketed groups. Example:
// "libkuvfix.so[fix.c:12](fix_f0+0x1a)[0x7f00]" gives object libkuvfix.so, srcpos [fix.c:12],
// function fix_f0, offset +0x1a and address 0x7f00.
FrameLine parseFrame(const std::string &l) {
  FrameLine f;
  size_t a = l.rfind("[0x");
  if (a == std::string::npos || l.back() != ']') {
    return f;
  }
  f.address = l.substr(a + 1, l.size() - a - 2);
  std::string head = l.substr(0, a);
  if (head == "<signal handler called> ") {
    f.signal = f.ok = true;
    return f;
  }
  if (!head.empty() && head.back() == ')') {
    // A negative offset is written with "-0x" and is looked for only when no "+0x" exists.
    size_t off = head.rfind("+0x");
    if (off == std::string::npos) {
      off = head.rfind("-0x");
    }
    size_t open = head.find('(');
    // Missing markers, or a '(' after the offset marker, leave ok false.
    if (off == std::string::npos || open == std::string::npos || open > off) {
      return f;
    }
    f.function = head.substr(open + 1, off - open - 1);
    f.offset = head.substr(off, head.size() - off - 1);
    head = head.substr(0, open);
  }
  size_t b = head.find('[');
  f.object = head.substr(0, b);
  while (b != std::string::npos && b < head.size()) {
    size_t e = head.find(']', b);
    if (e == std::string::npos) {
      return f;
    }
    std::string group = head.substr(b, e - b + 1);
    // The first group holding a colon, seen before any tag, is the source position. Every other
    // group becomes the tag, and a later one replaces an earlier one. Example: "obj[F]" gives tag
    // [F] and no srcpos.
    if (group.find(':') != std::string::npos && f.srcpos.empty() && f.tag.empty()) {
      f.srcpos = group;
    } else {
      f.tag = group;
    }
    b = e + 1;
  }
  f.ok = true;
  return f;
}

// Dumps into an anonymous temporary file and reads it back whole; LinStack must return 0.
std::string dumpToString() {
  FILE *fp = tmpfile();
  EXPECT_NE(fp, nullptr);
  EXPECT_EQ(LinStack(fp), 0);
  fflush(fp);
  rewind(fp);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
    out.append(buf, n);
  }
  fclose(fp);
  return out;
}

// The buffer is one byte longer than the length passed and is prefilled with 'x', so the string
// returned is the text LinStackSymbol terminated inside it.
std::string symbolText(void *address, int length = 4096) {
  std::vector<char> buf(static_cast<size_t>(length) + 1, 'x');
  EXPECT_EQ(LinStackSymbol(address, buf.data(), length), 0);
  return buf.data();
}

// A loaded copy of the fixture library.
struct Fixture {
  // Null when dlopen failed; all other members then keep their defaults.
  void *handle = nullptr;
  std::string path;
  uint64_t bias = 0;
  int (*chain)(fix_callback, void *) = nullptr;
  int (*cpp)(fix_callback, void *) = nullptr;
  void (*noreturnEnd)(fix_never, void *) = nullptr;

  explicit Fixture(const std::string &p) : path(p) {
    handle = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      ADD_FAILURE() << dlerror();
      return;
    }
    struct link_map *lm = nullptr;
    dlinfo(handle, RTLD_DI_LINKMAP, &lm);
    // l_addr is the load bias: the run-time address minus the address in the file. Tests subtract
    // it before asking addr2line.
    bias = lm->l_addr;
    // dlsym gives null for a symbol the object does not export.
    chain = reinterpret_cast<int (*)(fix_callback, void *)>(dlsym(handle, "fix_chain"));
    cpp = reinterpret_cast<int (*)(fix_callback, void *)>(dlsym(handle, "fix_cpp"));
    noreturnEnd = reinterpret_cast<void (*)(fix_never, void *)>(dlsym(handle, "fix_noreturn_end"));
  }
  ~Fixture() {
    if (handle != nullptr) {
      dlclose(handle);
    }
  }
  Fixture(const Fixture &) = delete;
  Fixture &operator=(const Fixture &) = delete;

  // An address belongs to this copy only when dladdr reports exactly the path it was loaded from;
  // copies under other names do not match.
  bool holds(void *address) const {
    Dl_info info;
    return dladdr(address, &info) != 0 && info.dli_fname != nullptr && path == info.dli_fname;
  }
};

// What a callback saw of the stack.
struct Seen {
  // Both the addresses and the dump text are taken in the same callback, so they describe the same
  // stack.
  std::vector<void *> addrs;
  std::string dump;
};

// Runs as the fixture's callback, so both captures include the fixture frames beneath it.
int capture(void *arg) {
  Seen *s = static_cast<Seen *>(arg);
  void *a[LINSTACK_MAX_FRAMES];
  int n = LINSTACK_MAX_FRAMES;
  EXPECT_EQ(LinStackDump(a, &n), 0);
  s->addrs.assign(a, a + n);
  s->dump = dumpToString();
  return 0;
}

Seen throughChain(const Fixture &fx) {
  Seen s;
  fx.chain(capture, &s);
  return s;
}

// The dump lines of frames in the fixture.
std::vector<FrameLine> fixtureLines(const Seen &s, const std::string &object) {
  // Every dump line must parse, not only the fixture's. Lines of other objects are then dropped,
  // and the innermost-first order is kept.
  std::vector<FrameLine> out;
  for (const std::string &l : lines(s.dump)) {
    FrameLine f = parseFrame(l);
    EXPECT_TRUE(f.ok) << l;
    if (f.object == object) {
      out.push_back(f);
    }
  }
  return out;
}

class StackDumpTest : public ::testing::Test {
 protected:
  // Each test starts with an empty object cache, reset under the stack lock like every cache call
  // in these tests.
  void SetUp() override {
    DpStkLock();
    ObjCacheReset();
    DpStkUnlock();
  }

  // A copy of the fixture in the test's directory, changed by the commands
  // (run there, with $F the copy's name).
  std::string variant(const std::string &name, const std::string &commands = "") {
    // The copy lives in the test's own temporary directory, so relative names such as split.debug
    // end up beside it and vanish with the directory.
    std::string p = dir_ / name;
    std::filesystem::copy_file(KUVFIX_PATH, p);
    if (!commands.empty()) {
      // The commands run from that directory, with $F set to the copy's bare name.
      run("cd '" + dir_.path() + "' && F='" + name + "' && " + commands);
    }
    return p;
  }

  TempDir dir_;
};

// ---- source lines and names -------------------------------------------------------------

TEST_F(StackDumpTest, SourceLinesOfFixtureFramesAgreeWithAddr2line) {
  // Only addresses inside the fixture are compared. Each must carry a function, no tag, and a
  // source position.
  Fixture fx(KUVFIX_PATH);
  ASSERT_NE(fx.chain, nullptr);
  Seen s = throughChain(fx);
  std::vector<uint64_t> rels;
  std::vector<std::string> ours;
  for (void *a : s.addrs) {
    if (!fx.holds(a)) {
      continue;
    }
    std::string text = symbolText(a);
    FrameLine f = parseFrame(text);
    ASSERT_TRUE(f.ok) << text;
    EXPECT_EQ(f.object, "libkuvfix.so") << text;
    EXPECT_EQ(f.tag, "") << text;
    EXPECT_NE(f.function, "") << text;
    // File address: run-time address minus the load bias.
    rels.push_back(reinterpret_cast<uint64_t>(a) - fx.bias);
    ours.push_back(f.srcpos);
  }
  ASSERT_GE(rels.size(), 50u);
  std::ostringstream cmd;
  cmd << "addr2line -e '" << KUVFIX_PATH << "'";
  for (uint64_t r : rels) {
    // Each address is passed minus one, so addr2line answers for a byte inside the call
    // instruction and gives the call's line rather than the line after it.
    cmd << " 0x" << std::hex << r - 1;
  }
  std::vector<std::string> theirs = lines(run(cmd.str()));
  ASSERT_EQ(theirs.size(), rels.size());
  for (size_t i = 0; i < rels.size(); i++) {
    // Only the text before the first space is kept. Its base name must equal the reader's
    // bracketed file:line.
    std::string t = theirs[i].substr(0, theirs[i].find(' '));  // " (discriminator n)"
    EXPECT_EQ(ours[i], "[" + baseName(t) + "]") << "0x" << std::hex << rels[i];
  }
}

TEST_F(StackDumpTest, DumpLinesNameObjectSourceAndFunction) {
  Fixture fx(KUVFIX_PATH);
  Seen s = throughChain(fx);
  std::vector<std::string> all = lines(s.dump);
  ASSERT_GE(all.size(), 55u);
  // The capture routine's frame, then the dump routine's.
  EXPECT_NE(all[0].find("(LinStackBacktrace+0x"), std::string::npos) << all[0];
  EXPECT_NE(all[1].find("(LinStack+0x"), std::string::npos) << all[1];
  std::vector<FrameLine> fix = fixtureLines(s, "libkuvfix.so");
  ASSERT_GE(fix.size(), 51u);
  // fixtureLines lists innermost first: the static leaf, then fix_f49 down to fix_f0 at index 50.
  EXPECT_EQ(fix[0].function, "fix_static_leaf");
  EXPECT_EQ(fix[1].function, "fix_f49");
  EXPECT_EQ(fix[50].function, "fix_f0");
  for (const FrameLine &f : fix) {
    // rfind(x, 0) == 0 tests that the text starts with x.
    EXPECT_EQ(f.srcpos.rfind("[fix.c:", 0), 0u) << f.function;
    EXPECT_EQ(f.offset.rfind("+0x", 0), 0u) << f.function;
  }
}

TEST_F(StackDumpTest, ACxxFunctionIsShownDemangledWithItsParameters) {
  Fixture fx(KUVFIX_PATH);
  Seen s;
  fx.cpp(capture, &s);
  std::vector<FrameLine> fix = fixtureLines(s, "libkuvfix.so");
  ASSERT_GE(fix.size(), 2u);
  // The name is demangled in full, with parameter types in the form the demangler prints.
  EXPECT_EQ(fix[0].function, "fixns::Widget::dumpAt(int, char const*)");
  EXPECT_EQ(fix[0].srcpos.rfind("[fixpp.cpp:", 0), 0u);
  EXPECT_EQ(fix[1].function, "fix_cpp");
}

// Optimised code: a global function called inside its object through the
// compiler's local alias keeps its own name, on a first lookup (which finds
// the alias first) and on a later one from what the scan remembered; a cold
// part at its own address keeps its clone name.
TEST_F(StackDumpTest, OptimisedFramesShowGlobalNamesAndRealClones) {
  // The symbol names are checked only in GCC builds. With other compilers, the listing is read but
  // only the dump is checked.
  std::string symbols = run(std::string("readelf -sW '") + KUVFIX_ALIAS_PATH + "'");
#if defined(__GNUC__) && !defined(__clang__)
  ASSERT_NE(symbols.find("workEiPFiPvES0_.localalias"), std::string::npos) << symbols;
  ASSERT_NE(symbols.find("splitEiPFiPvES0_.cold"), std::string::npos) << symbols;
#endif
  void *h = dlopen(KUVFIX_ALIAS_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto runIt = reinterpret_cast<int (*)(fix_callback, void *)>(dlsym(h, "fixalias_run"));
  auto cold = reinterpret_cast<int (*)(fix_callback, void *)>(dlsym(h, "fixalias_cold"));
  ASSERT_NE(runIt, nullptr);
  ASSERT_NE(cold, nullptr);
  const std::string object = baseName(KUVFIX_ALIAS_PATH);
  // The second pass finds the object already scanned in the cache, so both the first lookup and
  // the remembered one are checked.
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass == 0 ? "first lookup" : "remembered");
    Seen s;
    runIt(capture, &s);
    std::vector<FrameLine> fix = fixtureLines(s, object);
    ASSERT_GE(fix.size(), 2u) << s.dump;
    EXPECT_EQ(fix[0].function, "fixalias::work(int, int (*)(void*), void*)");
    EXPECT_EQ(fix[1].function, "fixalias_run");
    EXPECT_EQ(fix[0].srcpos.rfind("[fixalias.cpp:", 0), 0u) << fix[0].srcpos;

    Seen c;
    cold(capture, &c);
    fix = fixtureLines(c, object);
    ASSERT_GE(fix.size(), 2u) << c.dump;
#if defined(__GNUC__) && !defined(__clang__)
    EXPECT_EQ(fix[0].function, "fixalias::split(int, int (*)(void*), void*) [clone .cold]");
#endif
    EXPECT_EQ(fix[1].function, "fixalias_cold");
  }
  dlclose(h);
}

// Where the callback returns to: an address inside its caller.
__attribute__((noinline)) int noteReturn(void *arg) {
  *static_cast<void **>(arg) = __builtin_return_address(0);
  return 0;
}

// A C++ function reached through its local alias is named by its global
// name also when an earlier lookup read past the alias and stopped before
// the global symbol (a function of the object's own further on).
TEST_F(StackDumpTest, LocalAliasOfACppFunctionShowsTheGlobalName) {
#if defined(__GNUC__) && !defined(__clang__)
  std::string symbols = run(std::string("readelf -sW '") + KUVFIX_ALIAS_PATH + "'");
  ASSERT_NE(symbols.find("_ZN2ns1fEiPKc.localalias"), std::string::npos) << symbols;
#endif
  void *h = dlopen(KUVFIX_ALIAS_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto local = reinterpret_cast<int (*)(fix_callback, void *)>(dlsym(h, "fixalias_local"));
  auto named = reinterpret_cast<int (*)(fix_callback, void *)>(dlsym(h, "fixalias_named"));
  ASSERT_NE(local, nullptr);
  ASSERT_NE(named, nullptr);
  // inner and inF receive return addresses inside the fixture functions that called noteReturn.
  // They are then named without a full dump.
  void *inner = nullptr, *inF = nullptr;
  local(noteReturn, &inner);
  named(noteReturn, &inF);
  EXPECT_NE(symbolText(inner).find("(fixalias_inner(int (*)(void*), void*)+0x"), std::string::npos)
      << symbolText(inner);
  std::string text = symbolText(inF);
  EXPECT_NE(text.find("(ns::f(int, char const*)+0x"), std::string::npos) << text;
  // No trace of the alias name may remain anywhere in the text.
  EXPECT_EQ(text.find("localalias"), std::string::npos) << text;
  // The dump names it the same way.
  Seen s;
  named(capture, &s);
  std::vector<FrameLine> fix = fixtureLines(s, baseName(KUVFIX_ALIAS_PATH));
  ASSERT_GE(fix.size(), 2u) << s.dump;
  EXPECT_EQ(fix[0].function, "ns::f(int, char const*)");
  EXPECT_EQ(fix[1].function, "fixalias_named");
  dlclose(h);
}

// The jump target for leaving the fixture's function that never returns; only the test below sets
// it.
sigjmp_buf neverBack;

// Captures the stack inside the callback, then jumps back out, since the fixture function it was
// passed to never returns.
[[noreturn]] void captureAndLeave(void *arg) {
  capture(arg);
  siglongjmp(neverBack, 1);
}

TEST_F(StackDumpTest, AReturnAddressAtAFunctionsEndStaysWithThatFunction) {
  Fixture fx(KUVFIX_PATH);
  Seen s;
  // sigsetjmp gives 0 the first time and 1 after siglongjmp, which skips the call. A mask argument
  // of 0 leaves the signal mask unsaved.
  if (sigsetjmp(neverBack, 0) == 0) {
    fx.noreturnEnd(captureAndLeave, &s);
  }
  std::map<std::string, std::string> sizes;
  // Reads readelf rows as Num, Value, Size, Type, Bind, Vis, Ndx, Name. Header rows fail the
  // extraction and are skipped. Size is read as decimal by stoul below.
  for (const std::string &l : lines(run(std::string("readelf -sW '") + KUVFIX_PATH + "'"))) {
    std::istringstream in(l);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (in >> num >> value >> size >> type >> bind >> vis >> ndx >> name) {
      sizes[name] = size;
    }
  }
  std::vector<FrameLine> fix = fixtureLines(s, "libkuvfix.so");
  ASSERT_GE(fix.size(), 2u);
  EXPECT_EQ(fix[0].function, "fix_dies");
  EXPECT_EQ(fix[1].function, "fix_noreturn_end");
  for (int i = 0; i < 2; i++) {
    // A call that never returns leaves its return address just past the caller's last byte, so the
    // expected offset equals the symbol's size. Example: size 37 must show +0x25. That keeps the
    // frame with its own function, not the next symbol.
    unsigned long size = std::stoul(sizes[fix[i].function]);
    EXPECT_EQ(fix[i].offset, "+0x" + (std::ostringstream() << std::hex << size).str()) << fix[i].function;
  }
}

// ---- markers of missing or unusable information -------------------------------------------

TEST_F(StackDumpTest, UnitsOfDwarfVersionFiveAreMarkedAndStillNamed) {
  Fixture fx(KUVFIX_DW5_PATH);
  // Every fixture frame of this build carries the [F] tag and no source position, yet keeps its
  // function name.
  std::vector<FrameLine> fix = fixtureLines(throughChain(fx), "libkuvfix_dw5.so");
  ASSERT_GE(fix.size(), 51u);
  for (const FrameLine &f : fix) {
    EXPECT_EQ(f.tag, "[F]") << f.function;
    EXPECT_EQ(f.srcpos, "");
    EXPECT_NE(f.function, "");
  }
}

TEST_F(StackDumpTest, ASeparateDebugFileGivesTheSameLines) {
  // The copy keeps only a debug link to split.debug, which holds its debugging sections. The
  // reader must follow the link to give the same lines as the unstripped original.
  std::string p = variant("libkuvfix_split.so",
                          "objcopy --only-keep-debug \"$F\" split.debug && strip -g \"$F\" && "
                          "objcopy --add-gnu-debuglink=split.debug \"$F\"");
  Fixture orig(KUVFIX_PATH);
  Fixture split(p);
  std::vector<FrameLine> a = fixtureLines(throughChain(orig), "libkuvfix.so");
  std::vector<FrameLine> b = fixtureLines(throughChain(split), "libkuvfix_split.so");
  // Both copies run the same chain, so their frame lists line up one to one.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(b[i].srcpos, a[i].srcpos) << a[i].function;
    EXPECT_EQ(b[i].function, a[i].function);
    EXPECT_EQ(b[i].tag, "");
  }
}

TEST_F(StackDumpTest, ADebugFileOfAnotherBuildIsMarkedAndTheNameKept) {
  std::string other = KUVFIX_OTHERID_PATH;
  // The linked debug file is made from the object at KUVFIX_OTHERID_PATH rather than from this
  // copy. Lookups must mark it [B] and take no lines from it.
  std::string p = variant("libkuvfix_badid.so", "objcopy --only-keep-debug '" + other +
                                                    "' badid.debug && strip -g \"$F\" && "
                                                    "objcopy --add-gnu-debuglink=badid.debug \"$F\"");
  Fixture fx(p);
  std::vector<FrameLine> fix = fixtureLines(throughChain(fx), "libkuvfix_badid.so");
  ASSERT_GE(fix.size(), 51u);
  // fix[1] is fix_f49. Its name comes from the copy's own symbol table, untouched by the rejected
  // debug file.
  EXPECT_EQ(fix[1].tag, "[B]");
  EXPECT_EQ(fix[1].function, "fix_f49");
  EXPECT_EQ(fix[1].srcpos, "");
}

TEST_F(StackDumpTest, ADebugFileThatIsNoObjectIsMarkedAndTheNameKept) {
  // A text file named by the debug link must be rejected with [S], while the function name is
  // still given.
  kuvtest::writeText(dir_ / "text.debug", "no object file\n");
  std::string p = variant("libkuvfix_text.so", "strip -g \"$F\" && objcopy --add-gnu-debuglink=text.debug \"$F\"");
  Fixture fx(p);
  std::vector<FrameLine> fix = fixtureLines(throughChain(fx), "libkuvfix_text.so");
  ASSERT_GE(fix.size(), 51u);
  EXPECT_EQ(fix[1].tag, "[S]");
  EXPECT_EQ(fix[1].function, "fix_f49");
}

TEST_F(StackDumpTest, WithoutSymbolTableTheDynamicSymbolsNameTheFunctions) {
  // --strip-all removes .symtab and the debugging sections. Only dynamic symbols remain, so
  // exported functions are named and source positions are empty.
  std::string p = variant("libkuvfix_nosym.so", "strip --strip-all \"$F\"");
  Fixture fx(p);
  std::vector<FrameLine> fix = fixtureLines(throughChain(fx), "libkuvfix_nosym.so");
  ASSERT_GE(fix.size(), 51u);
  // The static leaf is in no symbol table: no function part.
  EXPECT_EQ(fix[0].function, "");
  EXPECT_EQ(fix[0].offset, "");
  EXPECT_EQ(fix[1].function, "fix_f49");
  EXPECT_EQ(fix[50].function, "fix_f0");
  EXPECT_EQ(fix[1].srcpos, "");
}

// ---- limits, special frames, entry points -----------------------------------------------

int recurse(int depth, std::string *out);
// Called through a pointer the compiler cannot see through, so that every
// level keeps its frame.
int (*volatile recurseAgain)(int, std::string *) = recurse;

// At depth 0 the dump is taken with 251 recurse frames on the stack, more than the dump keeps.
int __attribute__((noinline)) recurse(int depth, std::string *out) {
  if (depth == 0) {
    *out = dumpToString();
    return 0;
  }
  // The + 1 after the call keeps it from being a tail call, which could reuse the frame.
  return recurseAgain(depth - 1, out) + 1;
}

TEST_F(StackDumpTest, ADeepStackIsCutToItsInnermostFramesAndSaysSo) {
  std::string out;
  recurse(250, &out);
  std::vector<std::string> all = lines(out);
  // 199 frame lines plus the warning line: the dump stops at 200 lines.
  ASSERT_EQ(all.size(), 200u);
  for (size_t i = 0; i < 199; i++) {
    EXPECT_TRUE(parseFrame(all[i]).ok) << all[i];
  }
  EXPECT_EQ(all[199], "warning: C-STACK truncated");
  // The outermost line kept still lies inside recurse. This shows the cut drops outer frames,
  // since 199 lines cannot get past 251 recurse levels.
  EXPECT_EQ(parseFrame(all[198]).function.rfind("(anonymous namespace)::recurse(int, std::", 0), 0u) << all[198];
}

// Written by the handler and read after raise returns.
std::string inHandler;

void dumpingHandler(int) { inHandler = dumpToString(); }

TEST_F(StackDumpTest, TheSignalTrampolineFrameIsNamedAsSuch) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer refuses the dump's allocations inside a signal handler";
#endif
  // The handler's dump must contain exactly one trampoline line. The previous disposition is
  // restored afterwards.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = dumpingHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  // raise runs the handler in this thread before returning, so inHandler is filled when the next
  // line runs.
  raise(SIGUSR1);
  sigaction(SIGUSR1, &old, nullptr);
  std::vector<std::string> all = lines(inHandler);
  int trampolines = 0;
  for (const std::string &l : all) {
    FrameLine f = parseFrame(l);
    EXPECT_TRUE(f.ok) << l;
    if (f.signal) {
      trampolines++;
      EXPECT_EQ(l.rfind("<signal handler called> [0x", 0), 0u) << l;
    }
  }
  EXPECT_EQ(trampolines, 1) << inHandler;
}

// The length passed bounds the text and its NUL: 1 gives the empty string, and 10 gives the first
// 9 characters. A null buffer still returns 0.
TEST_F(StackDumpTest, SymbolTextsAreCutToTheBuffer) {
  Fixture fx(KUVFIX_PATH);
  Seen s = throughChain(fx);
  void *a = nullptr;
  for (void *x : s.addrs) {
    if (fx.holds(x)) {
      a = x;
      break;
    }
  }
  ASSERT_NE(a, nullptr);
  std::string full = symbolText(a);
  EXPECT_EQ(full.rfind("libkuvfix.so[fix.c:", 0), 0u) << full;
  EXPECT_EQ(full.back(), ']');
  EXPECT_EQ(symbolText(a, 1), "");
  EXPECT_EQ(symbolText(a, 10), full.substr(0, 9));
  EXPECT_EQ(LinStackSymbol(a, nullptr, 10), 0);
}

int dumpDeep(int depth, void **addrs, int *count, int *rc);
// Called through a volatile pointer so that no level is inlined or merged with another.
int (*volatile dumpDeeper)(int, void **, int *, int *) = dumpDeep;

int __attribute__((noinline)) dumpDeep(int depth, void **addrs, int *count, int *rc) {
  if (depth == 0) {
    *rc = LinStackDump(addrs, count);
    return 0;
  }
  // The + 1 keeps each call from being a tail call, so all 31 levels keep their frames.
  return dumpDeeper(depth - 1, addrs, count, rc) + 1;
}

// count carries the capacity in and the frames kept out. With 10 slots, 9 frames are reported,
// slot 9 is still written, and slot 10 stays untouched. A count of 0 or a null count pointer fails
// with -1.
TEST_F(StackDumpTest, AddressDumpsReportOneFrameLessThanCaptured) {
  void *addrs[12] = {};
  int count = 10, rc = -2;
  dumpDeep(30, addrs, &count, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(count, 9);
  EXPECT_NE(addrs[9], nullptr);
  EXPECT_EQ(addrs[10], nullptr);
  count = 0;
  EXPECT_EQ(LinStackDump(addrs, &count), -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(LinStackDump(addrs, nullptr), -1);
}

// The first dump fills the cache. A second dump of the same stack must change neither the parse
// count nor the debug-file check count.
TEST_F(StackDumpTest, ASecondDumpReadsNoObjectAgain) {
  dumpToString();
  uint64_t parses = obj_cache_stats.parses, checks = obj_cache_stats.debug_checks;
  std::string again = dumpToString();
  EXPECT_EQ(obj_cache_stats.parses, parses);
  EXPECT_EQ(obj_cache_stats.debug_checks, checks);
  EXPECT_FALSE(again.empty());
}

// Refuses (EPERM) every call that opens, reads or inspects a file.
bool refuseFileCalls() {
  const long refused[] = {SYS_open,      SYS_openat,     SYS_read,  SYS_pread64, SYS_readv,  SYS_preadv,
                          SYS_fstat,     SYS_newfstatat, SYS_stat,  SYS_lstat,   SYS_statx,  SYS_lseek,
                          SYS_readlink,  SYS_readlinkat, SYS_access, SYS_faccessat};
  const size_t n = sizeof(refused) / sizeof(refused[0]);
  std::vector<struct sock_filter> prog;
  // Loads the syscall number. A match in entry i jumps n - i instructions forward, landing on the
  // EPERM return. Example: with 16 entries, entry 0 jumps over the other 15 tests and the ALLOW
  // return.
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
  for (size_t i = 0; i < n; i++) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(refused[i]),
                            static_cast<uint8_t>(n - i), 0));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  struct sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
  // no_new_privs must be set before an unprivileged process may install the filter. The filter
  // stays for the rest of the process's life, so it is installed only in the death-test child.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// Frames resolved once come back the same when no file can be opened or
// read any more: a cached object answers from memory.
TEST_F(StackDumpTest, CachedFramesNeedNoFileAccess) {
  // A private copy gives this test its own file and its own cache entry.
  Fixture fx(variant("libkuvfix_cached.so"));
  Seen s = throughChain(fx);
  ASSERT_FALSE(s.addrs.empty());
  std::vector<std::string> first;
  for (void *a : s.addrs) {
    // Resolving every address once here fills the cache before file access is taken away.
    first.push_back(symbolText(a, 4096));
  }
  // EXPECT_EXIT runs the block in a child process. Exit 2 means the filter could not be installed;
  // exit 3 means a text came out different.
  EXPECT_EXIT(
      {
        if (!refuseFileCalls()) {
          _exit(2);
        }
        for (size_t i = 0; i < s.addrs.size(); i++) {
          if (symbolText(s.addrs[i], 4096) != first[i]) {
            _exit(3);
          }
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// An object unloaded, replaced on disk and loaded again is read anew.
TEST_F(StackDumpTest, AnObjectReplacedAndLoadedAgainIsReadAnew) {
  std::string p = variant("libkuvfix_swap.so");
  // The renamed copy differs only in one symbol's name, so a lookup still answering from the old
  // read would show fix_f49.
  std::string renamed = variant("libkuvfix_renamed.so", "objcopy --redefine-sym fix_f49=fix_renamed49 \"$F\"");
  {
    // This first load is closed at the end of the block, before the file is replaced.
    Fixture fx(p);
    std::vector<FrameLine> fix = fixtureLines(throughChain(fx), "libkuvfix_swap.so");
    ASSERT_GE(fix.size(), 2u);
    EXPECT_EQ(fix[1].function, "fix_f49");
  }
  // p now names a different file, a separate inode with the changed symbol.
  std::filesystem::rename(renamed, p);
  Fixture fx(p);
  std::vector<FrameLine> fix = fixtureLines(throughChain(fx), "libkuvfix_swap.so");
  ASSERT_GE(fix.size(), 2u);
  EXPECT_EQ(fix[1].function, "fix_renamed49");
}

TEST_F(StackDumpTest, ConcurrentDumpsAndLookupsKeepTheirLinesWhole) {
  Fixture fx(KUVFIX_PATH);
  std::vector<std::thread> threads;
  std::vector<std::string> bad(4);
  for (int t = 0; t < 4; t++) {
    // Each thread writes only its own entry of bad. fx is shared and only read.
    threads.emplace_back([&fx, &bad, t] {
      for (int i = 0; i < 10; i++) {
        Seen s = throughChain(fx);
        for (const std::string &l : lines(s.dump)) {
          if (!parseFrame(l).ok) {
            bad[t] += l + "\n";
          }
        }
        for (void *a : s.addrs) {
          if (!parseFrame(symbolText(a)).ok) {
            bad[t] += symbolText(a) + "\n";
          }
        }
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  for (const std::string &b : bad) {
    EXPECT_EQ(b, "");
  }
}

TEST_F(StackDumpTest, AFailedWriteEndsTheDump) {
  // Every write to /dev/full fails, and LinStack must then report -1.
  FILE *fp = fopen("/dev/full", "w");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(LinStack(fp), -1);
  fclose(fp);
}

// ---- damaged copies ----------------------------------------------------------------------

// Copies of the fixture cut short or changed in their headers, tables and
// debugging sections are read without a fault: lookups give what they can,
// or a tag.
class DamagedObjectTest : public StackDumpTest {
 protected:
  // The fixture's section headers are read from the file itself, to know where each section and
  // header field lies.
  void SetUp() override {
    StackDumpTest::SetUp();
    image_ = kuvtest::readFile(KUVFIX_PATH);
    ASSERT_GT(image_.size(), sizeof(Elf64_Ehdr));
    memcpy(&eh_, image_.data(), sizeof(eh_));
    for (int i = 0; i < eh_.e_shnum; i++) {
      Elf64_Shdr sh;
      memcpy(&sh, image_.data() + eh_.e_shoff + i * sizeof(sh), sizeof(sh));
      shdrs_.push_back(sh);
    }
    const Elf64_Shdr &shstr = shdrs_[eh_.e_shstrndx];
    for (size_t i = 0; i < shdrs_.size(); i++) {
      // Maps each section's name to its header index. Names are read from the section name table
      // at sh_name.
      index_[image_.c_str() + shstr.sh_offset + shdrs_[i].sh_name] = i;
    }
    Fixture fx(KUVFIX_PATH);
    // Sample file addresses 9 bytes into fix_f0, fix_f7 and so on up to fix_f49: eight samples.
    for (int i = 0; i < 50; i += 7) {
      void *f = dlsym(fx.handle, ("fix_f" + std::to_string(i)).c_str());
      ASSERT_NE(f, nullptr);
      rels_.push_back(reinterpret_cast<uint64_t>(f) - fx.bias + 9);
    }
  }

  // Writes the image as a new object and looks every sample address up in it.
  void lookUp(const std::string &image, const std::string &what) {
    // Each image gets a fresh name, so no image reuses an earlier image's path.
    std::string p = dir_ / ("damaged" + std::to_string(serial_++) + ".so");
    kuvtest::writeText(p, image);
    for (uint64_t rel : rels_) {
      uint64_t start = 0;
      char name[DPSTK_NAME_LEN], srcpos[DPSTK_SRCPOS_LEN];
      name[0] = srcpos[0] = '\0';
      DpStkLock();
      error_text[0] = '\0';
      GetFunctionNameInObj(p.c_str(), 0, rel, &start, name, srcpos, nullptr);
      DpStkUnlock();
      // Whatever the damage, the name must be terminated, and the source position must be empty or
      // bracketed with a colon.
      ASSERT_LT(strlen(name), sizeof(name)) << what;
      ASSERT_TRUE(srcpos[0] == '\0' || (srcpos[0] == '[' && strchr(srcpos, ':') != nullptr)) << what;
    }
    std::filesystem::remove(p);
  }

  // Overwrites bytes at offset, cut at the end of the image so its size never changes. An offset
  // past the end leaves the image unchanged.
  std::string with(uint64_t offset, const std::string &bytes) {
    std::string img = image_;
    if (offset < img.size()) {
      img.replace(offset, std::min(bytes.size(), img.size() - offset), bytes.substr(0, img.size() - offset));
    }
    return img;
  }

  // The low n bytes of v, least significant first. Example: le(0xFFFF, 2) is two 0xFF bytes.
  static std::string le(uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++) {
      s += static_cast<char>(v >> (8 * i));
    }
    return s;
  }

  std::string image_;
  Elf64_Ehdr eh_;
  std::vector<Elf64_Shdr> shdrs_;
  std::map<std::string, size_t> index_;
  std::vector<uint64_t> rels_;
  int serial_ = 0;
};

TEST_F(DamagedObjectTest, TruncatedCopies) {
  std::vector<uint64_t> cuts = {0, 1, 4, 16, 63, 64, 65, 200};
  // About forty evenly spaced cuts through the whole file.
  for (uint64_t c = 0; c < image_.size(); c += image_.size() / 40) {
    cuts.push_back(c);
  }
  for (const Elf64_Shdr &sh : shdrs_) {
    // Cuts at each section's start, one byte in, its middle, and its last byte. Values beyond the
    // image, such as the null section's last byte, are skipped below.
    for (uint64_t c : {sh.sh_offset, sh.sh_offset + 1, sh.sh_offset + sh.sh_size / 2, sh.sh_offset + sh.sh_size - 1}) {
      cuts.push_back(c);
    }
  }
  cuts.push_back(image_.size() - 1);
  for (uint64_t c : cuts) {
    if (c < image_.size()) {
      lookUp(image_.substr(0, c), "cut at " + std::to_string(c));
    }
  }
}

TEST_F(DamagedObjectTest, HugeCountsSizesAndOffsets) {
  // ELF header fields set to extreme counts, offsets and sizes.
  std::vector<std::pair<std::string, std::string>> images = {
      {"section count", with(offsetof(Elf64_Ehdr, e_shnum), le(0xFFFF, 2))},
      {"section table offset", with(offsetof(Elf64_Ehdr, e_shoff), le(UINT64_MAX - 8, 8))},
      {"section entry size", with(offsetof(Elf64_Ehdr, e_shentsize), le(1, 2))},
      {"name table index", with(offsetof(Elf64_Ehdr, e_shstrndx), le(0xFFFE, 2))},
  };
  struct Change {
    const char *what;
    const char *section;
    int64_t field;  // offset in the section header; -1: in the section's contents
    uint64_t at;
    std::string bytes;
  };
  const Change changes[] = {
      {"symbol table size", ".symtab", offsetof(Elf64_Shdr, sh_size), 0, le(UINT64_C(1) << 62, 8)},
      {"symbol table link", ".symtab", offsetof(Elf64_Shdr, sh_link), 0, le(0xFFFF, 4)},
      {"symbol table offset", ".symtab", offsetof(Elf64_Shdr, sh_offset), 0, le(UINT64_MAX / 2, 8)},
      {"string table offset", ".strtab", offsetof(Elf64_Shdr, sh_offset), 0, le(UINT64_MAX - 3, 8)},
      {"debug info size", ".debug_info", offsetof(Elf64_Shdr, sh_size), 0, le(UINT64_MAX, 8)},
      {"debug line offset", ".debug_line", offsetof(Elf64_Shdr, sh_offset), 0, le(UINT64_MAX - 1, 8)},
      {"unit length", ".debug_info", -1, 0, le(0xFFFFFFF0, 4)},
      {"abbreviation offset", ".debug_info", -1, 6, le(0xFFFFFFF0, 4)},
      {"abbreviation codes", ".debug_abbrev", -1, 0, std::string(64, '\xff')},
      {"endless LEB128", ".debug_info", -1, 11, std::string(4000, '\x80')},
      {"line unit length", ".debug_line", -1, 0, le(0xFFFFFFF0, 4)},
      {"line header length", ".debug_line", -1, 6, le(0xFFFFFFF0, 4)},
      {"line program", ".debug_line", -1, 40, std::string(4000, '\xff')},
      {"string offsets", ".debug_str", -1, 0, std::string(64, '\xff')},
  };
  for (const Change &c : changes) {
    auto it = index_.find(c.section);
    ASSERT_NE(it, index_.end()) << c.section;
    // field >= 0 patches that section's header in the header table. -1 patches the section's
    // contents at offset at.
    uint64_t off = c.field >= 0 ? eh_.e_shoff + it->second * sizeof(Elf64_Shdr) + static_cast<uint64_t>(c.field)
                                : shdrs_[it->second].sh_offset + c.at;
    images.emplace_back(c.what, with(off, c.bytes));
  }
  for (const auto &img : images) {
    lookUp(img.second, img.first);
  }
}

TEST_F(DamagedObjectTest, RandomlyChangedBytes) {
  // A fixed seed makes every round the same from run to run.
  std::mt19937 rng(20261214);
  const char *targets[] = {".debug_info", ".debug_abbrev", ".debug_line", ".symtab", ".strtab", ".debug_str"};
  for (int round = 0; round < 120; round++) {
    std::string img = image_;
    const char *t = targets[round % (sizeof(targets) / sizeof(*targets))];
    ASSERT_NE(index_.count(t), 0u) << t;
    uint64_t from = shdrs_[index_[t]].sh_offset, size = shdrs_[index_[t]].sh_size;
    if (round % 10 == 9) {  // the headers as well
      from = 0;
      size = img.size();
    }
    // Between 1 and 24 bytes inside the chosen range are each set to a random value.
    int flips = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < flips && size > 0; i++) {
      img[from + rng() % size] = static_cast<char>(rng());
    }
    lookUp(img, std::string("round ") + std::to_string(round) + " in " + t);
  }
}

}  // namespace
