// One run of the frame reader and the error-notice reader over arbitrary
// bytes, shared by the fuzz target and the test that replays its corpus.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace zpctest {

// "" when every check held, else what failed.
std::string ZpcFrameFuzzOne(const uint8_t *data, size_t size);

} // namespace zpctest
