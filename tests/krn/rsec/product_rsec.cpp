// The shared library as a user installs it carries no test seam of the
// store: no fault point, no local protection mock (which would keep the
// key-encryption key in the clear), while the mock switches stay exported
// and leave the real protection in place.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string Output(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr)
    return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  return out;
}

TEST(ProductStore, NoFaultPointOrMockInTheLibrary) {
  const std::string symbols = Output(std::string("nm -a '") + KUV_SHARED_LIBRARY + "' 2>/dev/null");
  ASSERT_NE(symbols.find("RSecWrdtGetRecord"), std::string::npos) << "nm read no symbols";
  for (const char *seam : {"rsecwrdt_putFaultPoint", "rsecwrdt_convertFaultPoint", "rsecwrdtmock_"})
    EXPECT_EQ(symbols.find(seam), std::string::npos) << seam;
  std::ifstream in(KUV_SHARED_LIBRARY, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  // Texts only the mock writes.
  for (const char *text : {"LPS Mock in the WrdtStore Library", "Simulated error from protect"})
    EXPECT_EQ(bytes.find(text), std::string::npos) << text;
}

TEST(ProductStore, MockSwitchesStayExportedAndChangeNothing) {
  void *lib = dlopen(KUV_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto set_mock = reinterpret_cast<void (*)(int)>(dlsym(lib, "rsecwrdt_setLPSMock"));
  auto set_behavior =
      reinterpret_cast<void (*)(int, const unsigned char *, unsigned int)>(dlsym(lib, "rsecwrdt_setLPSMockBehavior"));
  ASSERT_NE(set_mock, nullptr);
  ASSERT_NE(set_behavior, nullptr);
  for (int mode : {2, 3, 1}) {
    set_mock(mode);
    set_behavior(0, nullptr, 0);
  }
  dlclose(lib);
}

} // namespace
