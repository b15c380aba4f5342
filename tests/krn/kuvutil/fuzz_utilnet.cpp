// libFuzzer target over the copies of partners' network text into native
// text (UtilCpyNetToUc into a field of exact size, UtilConvNetToUc into its
// ring): with each way of ending the text, only 7-bit characters come out,
// never more than the field holds, the NUL where it was asked for, and both
// give the same text when the field is large enough.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "krn/kuvutil/utilxx.h"
#include "tests/fuzz/fuzzinput.h"

using kuvfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kuvfuzz::Input in(data, size);
  const uint8_t how = in.byte();
  const int nul = how & 1;
  const int blank = (how >> 1) & 1;
  const bool toNul = (how & 4) != 0 && (nul || blank);
  const int fieldSize = in.byte() % 80;
  std::string text(reinterpret_cast<const char *>(in.here()), in.left());
  if (toNul && text.find('\0') == std::string::npos) {
    text.push_back('\0');  // the text must end before the length that means "up to the NUL"
  }
  const int len = toNul ? UTIL_LEN_TO_NUL : static_cast<int>(text.size());
  std::unique_ptr<char[]> src(new char[text.size() == 0 ? 1 : text.size()]);
  memcpy(src.get(), text.data(), text.size());

  // How much of the source is the text.
  size_t textLen = text.size();
  if (nul || blank) {
    textLen = 0;
    while (textLen < text.size() && text[textLen] != '\0' && !(blank && text[textLen] == ' ')) {
      textLen++;
    }
  }

  std::unique_ptr<char[]> field(new char[fieldSize == 0 ? 1 : fieldSize]);
  memset(field.get(), '*', fieldSize == 0 ? 1 : fieldSize);
  int out = -1;
  const int rc = UtilCpyNetToUc(field.get(), &out, fieldSize, src.get(), len, nul, blank);
  check(rc == 0 || rc == 32, "UtilCpyNetToUc", "result outside its codes");
  check(out >= 0 && out <= fieldSize, "UtilCpyNetToUc", "length outside the field");
  if (nul && fieldSize > 0) {
    check(out < fieldSize && field[out] == '\0', "UtilCpyNetToUc", "no NUL behind the text");
  }
  for (int i = 0; i < out; i++) {
    check(static_cast<unsigned char>(field[i]) < 0x80, "UtilCpyNetToUc", "a character beyond 7 bits");
  }
  check(out <= static_cast<int>(textLen), "UtilCpyNetToUc", "more characters than the text has");
  check(rc == 0 || out >= fieldSize - (nul ? 1 : 0) - 5, "UtilCpyNetToUc", "cut while the field had room");

  // A field large enough gives the whole text, and the ring the same.
  const int roomy = static_cast<int>(text.size()) + 2;
  std::unique_ptr<char[]> whole(new char[roomy]);
  int wholeLen = -1;
  check(UtilCpyNetToUc(whole.get(), &wholeLen, roomy, src.get(), len, nul, blank) == 0, "UtilCpyNetToUc",
        "a roomy field is too small");
  check(rc != 0 || (out <= wholeLen && memcmp(field.get(), whole.get(), out) == 0), "UtilCpyNetToUc",
        "the text depends on the field");
  const char *ring = UtilConvNetToUc(src.get(), len, nul, blank);
  check(ring != nullptr, "UtilConvNetToUc", "no text");
  const size_t ringLen = strlen(ring);
  check(ringLen <= static_cast<size_t>(wholeLen) &&
            memcmp(ring, whole.get(), ringLen) == 0,
        "UtilConvNetToUc", "differs from the copy");
  return 0;
}
