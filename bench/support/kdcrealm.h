// A throwaway Kerberos realm for a benchmark program (tests/peers/kdc/kdc.py
// in a temporary folder): started by the constructor, its settings put into
// the environment, stopped and removed by the destructor. The program needs
// KUV_PYTHON and KUV_KDC_SCRIPT defined.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace benchrealm {

class Realm {
 public:
  explicit Realm(const char *program) : program_(program) {
    char tmpl[] = "/tmp/kuvrealmXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = std::string(tmpl) + "/realm";
    std::string cmd = std::string(KUV_PYTHON) + " " + KUV_KDC_SCRIPT + " start " + dir_ + " >/dev/null";
    if (system(cmd.c_str()) != 0) return;
    std::ifstream env(dir_ + "/env");
    for (std::string line; std::getline(env, line);) {
      if (line.rfind("export ", 0) != 0) continue;
      size_t eq = line.find('=');
      if (eq != std::string::npos) setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    ok_ = true;
  }
  ~Realm() {
    if (dir_.empty()) return;
    std::string cmd = std::string(KUV_PYTHON) + " " + KUV_KDC_SCRIPT + " stop " + dir_ + " >/dev/null";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "%s: the realm in %s did not stop\n", program_, dir_.c_str());
    rmdir(dir_.substr(0, dir_.rfind('/')).c_str());
  }
  Realm(const Realm &) = delete;
  Realm &operator=(const Realm &) = delete;
  bool ok() const { return ok_; }

 private:
  const char *program_;
  std::string dir_;
  bool ok_ = false;
};

}  // namespace benchrealm
