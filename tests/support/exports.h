// Export checks against the built shared library: which names a program that
// loads it can bind to, and which stay inside.
#pragma once

#include <dlfcn.h>

#include <initializer_list>

#include <gtest/gtest.h>

namespace kuvtest {

// The shared library, opened for the life of the object.
class SharedLibrary {
 public:
  SharedLibrary() : lib_(dlopen(KUV_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
  ~SharedLibrary() {
    if (lib_ != nullptr) dlclose(lib_);
  }
  SharedLibrary(const SharedLibrary &) = delete;
  SharedLibrary &operator=(const SharedLibrary &) = delete;

  bool IsOpen() const { return lib_ != nullptr; }
  void *Symbol(const char *name) const { return dlsym(lib_, name); }
  template <class F> F Function(const char *name) const { return reinterpret_cast<F>(Symbol(name)); }

 private:
  void *lib_;
};

// Every name of `exported` leaves the library, no name of `hidden` does.
inline void ExpectExports(std::initializer_list<const char *> exported,
                          std::initializer_list<const char *> hidden) {
  SharedLibrary lib;
  ASSERT_TRUE(lib.IsOpen()) << dlerror();
  for (const char *name : exported) EXPECT_NE(lib.Symbol(name), nullptr) << name << " is not exported";
  for (const char *name : hidden) EXPECT_EQ(lib.Symbol(name), nullptr) << name << " is exported";
}

} // namespace kuvtest
