// Shared by the ICU loader tests: the loader runs once per process, so every
// scenario is a child that sets its environment, loads and prints what came
// out (flags, results) on standard output beside the loader's trace.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "flat/nlsui0.h"
#include "tests/support/child.h"

namespace nlsuitest {

// The stand-in folders: full, nosym, noi18n.
inline std::string standIn(const char *variant) { return std::string(KUV_ICU50_DIR) + "/" + variant; }

// Flags in the order util, bidi, shaping, norm, break, IDNA, collation, transliteration.
inline void printFlags() {
  printf("flags=%d%d%d%d%d%d%d%d\n", IcuUtil, IcuBiDi, IcuShaping, IcuNorm, IcuBreak, IcuIDNA, IcuCollation,
         IcuTrans);
}

// Runs `body` in a child with the loader's variables set as given (null: unset).
inline kuvtest::ChildResult Scenario(std::initializer_list<std::pair<const char *, const char *>> env,
                                     const std::function<void()> &body) {
  std::vector<std::pair<const char *, const char *>> vars(env);
  return kuvtest::RunInChild([&vars, &body] {
    for (const char *v : {"NLSUI_INIT_TRACE_LEVEL", "NLSUI_TRACE_LEVEL", "NLSUI_7BIT_FALLBACK", "GMON_OUT_PREFIX"}) {
      unsetenv(v);
    }
    for (const auto &[name, value] : vars) {
      if (value != nullptr) setenv(name, value, 1);
    }
    body();
    return 0;
  });
}

// How often a part occurs in a text.
inline int Count(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The trace line that begins with `text`, or empty.
inline std::string LineOf(const std::string &output, const std::string &text) {
  size_t at = output.find(text);
  if (at == std::string::npos) return "";
  return output.substr(at, output.find('\n', at) - at);
}

}  // namespace nlsuitest
