// libFuzzer target over the CPI-C readers of outside input: a partner's
// error message, a conversion table file and a side information file. Its corpus is replayed as the
// test fuzz_cpicinput.corpus in every build.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "flat/rscpf1.h"
#include "krn/kuv/err.h"
#include "krn/si/cpic/cpicside.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/w9cpic.h"

namespace {

// Aborts rather than returning, so libFuzzer records the input as a crash with the failed check
// printed.
void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
  }
}

// KUV_CMCERR gets a writable copy of exactly size bytes. If it refuses (null), the length must be
// left alone. If it accepts, the input must be over 12 bytes and start with the 4-byte
// eye-catcher, and the text must fit CPIC_CERR_BUF_LEN with no leading blank.
void partner_text(const uint8_t *data, size_t size) {
  std::string copy(reinterpret_cast<const char *>(data), size);
  int len = (int)size;
  const char *text = KUV_CMCERR(copy.data(), &len);
  if (text == nullptr) {
    check(len == (int)size, "length left alone when refused");
    return;
  }
  check(size > 12 && memcmp(data, "\xC6\xD9\xC5\xC5", 4) == 0, "only messages with the eye-catcher");
  check(len >= 0 && len <= CPIC_CERR_BUF_LEN, "length within the buffer");
  check(len == 0 || text[0] != ' ', "leading blanks skipped");
}

// The input as a private file of the process's own (the readers refuse a
// link such as /proc/self/fd/N); empty when it cannot be written. Removed
// again by ~InputFile.
struct InputFile {
  InputFile(const uint8_t *data, size_t size) {
    const char *tmp = getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/fuzz_cpicinputXXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0)
      return;
    // An empty input needs no write. A short write removes the file and leaves path empty, so
    // callers skip that reader.
    bool written = size == 0 || write(fd, data, size) == (ssize_t)size;
    close(fd);
    if (written)
      path = name;
    else
      unlink(name.c_str());
  }
  ~InputFile() {
    if (!path.empty())
      unlink(path.c_str());
  }
  std::string path;
};

// Both 256-byte tables are global and outlive a run. They are saved first, checked to be unchanged
// after a refused file, and then restored so every run starts from the same tables.
void table_file(const uint8_t *data, size_t size) {
  InputFile file(data, size);
  if (file.path.empty())
    return;
  unsigned char out[256], in[256];
  memcpy(out, ascii_to_ebcdic, 256);
  memcpy(in, ebcdic_to_ascii, 256);
  int rc = -1;
  int result = KUV_CMLOADCONVTAB(file.path.c_str(), &rc);
  check(result == rc && (rc == 0 || rc == 20), "return code");
  // The file exists, so a failure must come from its contents and never from C_NO_CONV_TABLE.
  check(rc == 0 || atoi(ErrGetFld(ERR_FLD_RC)) != C_NO_CONV_TABLE, "the table file itself read");
  if (rc != 0)
    check(memcmp(out, ascii_to_ebcdic, 256) == 0 && memcmp(in, ebcdic_to_ascii, 256) == 0,
          "a refused file changes no entry");
  memcpy(ascii_to_ebcdic, out, 256);
  memcpy(ebcdic_to_ascii, in, 256);
}

void side_info(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  // Each buffer is one byte longer than the first line, so either part of the line fits with its
  // terminator.
  std::string line = text.substr(0, text.find('\n'));
  std::vector<char> name(line.size() + 1), value(line.size() + 1);
  if (STIReadSideInfoLine(name.data(), value.data(), line.c_str()) == 1)
    check(strlen(name.data()) <= line.size() && strlen(value.data()) <= line.size(), "parts within the line");
  // Splits the line in two for STIDestFound; for example, a 7-character line gives 3 and 4
  // characters.
  size_t half = line.size() / 2;
  STIDestFound(line.substr(0, half).c_str(), line.substr(half).c_str(), 0, nullptr);

  InputFile file(data, size);
  if (file.path.empty())
    return;
  char host[9], serv[5];
  char protocol = 0;
  int32_t trace = 0;
  int16_t small = 0;
  unsigned char digit = 0;
  // host and serv each have one byte beyond their capacity of 8 and 4 for the terminator. The null
  // entry ends the table.
  CPIC_SI table[] = {
      {"GWHOST", 6, host, 8, CPIC_SI_TEXT, 0, 0, 0},     {"GWSERV", 6, serv, 4, CPIC_SI_TEXT, 0, 0, 0},
      {"PROTOCOL", 8, &protocol, 0, CPIC_SI_CHAR, 0, 0, 0}, {"CPIC_TRACE", 10, &trace, 0, CPIC_SI_LONG, 0, 0, 0},
      {"ZPC_MODE", 8, &digit, 0, CPIC_SI_DIGIT, 0, 0, 0},   {"KEEP", 4, &small, 0, CPIC_SI_SHORT, 0, 0, 0},
      {nullptr, 0, nullptr, 0, 0, 0, 0, 0},
  };
  int detail = -1;
  // The reset here and after reading keeps cached side information from carrying over to the next
  // run.
  STISideInfoReset();
  int rc = STIReadSideInfo(file.path.c_str(), "PRN_7", table, 0, &detail, 0, nullptr);
  check(rc == 0 || rc == 20, "return code");
  check(detail != C_NO_SIDE_INFO, "the side information file itself read");
  check(rc != 0 || detail == 0, "detail of a success");
  if (table[0].set)
    check(strlen(host) <= 8, "text within its capacity");
  if (table[1].set)
    check(strlen(serv) <= 4, "text within its capacity");
  STISideInfoReset();
}

} // namespace

// Every reader sees the same input in turn.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  partner_text(data, size);
  table_file(data, size);
  side_info(data, size);
  return 0;
}
