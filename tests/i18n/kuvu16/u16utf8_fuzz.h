// One run of the UTF-8 readers of the UTF-16 text API over arbitrary bytes,
// shared by the fuzz target and the test that replays its corpus: the
// conversions into destinations of exact size, with and without a count of
// invalid sequences, and the stream readers on a memory stream.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace u16test {

// "" when every check held, else what failed.
std::string Utf8FuzzOne(const uint8_t *data, size_t size);

} // namespace u16test
