// One run of the address parsers over arbitrary bytes, shared by the fuzz
// target and the test that replays its corpus. The text is placed against a
// guard page, so a read past its end faults even without a sanitizer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace nitest {

// "" when every check held, else what failed.
std::string NiAddrFuzzOne(const uint8_t *data, size_t size);

} // namespace nitest
