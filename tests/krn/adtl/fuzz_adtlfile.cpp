// Fuzz target over the storage file loader: any bytes, any line lengths,
// loaded into an area of its own; what it loaded, written and loaded again,
// settles on the same lines.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "krn/ad/adxx.h"
#include "krn/adtl/adtlxxarea.h"
#include "krn/adtl/adtlxxfile.h"

namespace {

// A file in memory, named through /proc.
struct MemFile {
  int fd = memfd_create("adtl", 0);
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd); }
  ~MemFile() { close(fd); }
  void Put(const uint8_t *data, size_t size) const {
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
      abort();
  }
  std::string Get() const {
    std::string s;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
      s.append(buf, static_cast<size_t>(n));
    return s;
  }
};

// Loads the file into a new handle's area and writes that area back.
std::string LoadAndSave(const MemFile &in, const MemFile &out) {
  AdtlHdl *h = AdtlCreateHdl(0, 0, 0);
  if (h == nullptr)
    abort();
  AdtlSetHdl(h);
  AdtlDeserialize(in.Path().c_str());
  if (AdtlSerialize(out.Path().c_str(), 0) != 0)
    abort();
  AdtlSetHdl(nullptr);
  AdtlDestroyHdl(&h);
  // Lines in order of slots depend on the order of the loaded lines: compare
  // them as a set.
  std::string s = out.Get();
  std::vector<std::string> lines;
  for (size_t at = 0, nl; at < s.size(); at = nl + 1) {
    nl = s.find('\n', at);
    if (nl == std::string::npos)
      abort();
    lines.push_back(s.substr(at, nl - at));
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string &l : lines)
    joined += l + "\n";
  return joined;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool defined = AdDefOpcodeSec(AD_RZL_STRG, AdXStrgSec) == 0;
  (void)defined;
  MemFile a, b;
  a.Put(data, size);
  LoadAndSave(a, b);
  // The default area is freed by every load.
  const std::string second = LoadAndSave(b, a);
  const std::string third = LoadAndSave(a, b);
  if (second != third)
    abort();
  return 0;
}
