// One run of the table runtime's readers of outside bytes (the load version
// text of the environment, the dump of a byte range, IBM doubles, the field
// sizes and the running CRCs) over arbitrary input, shared by the fuzz target
// and the test that replays its corpus.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace ivratest {

// "" when every check held, else what failed.
std::string IvraFuzzOne(const uint8_t *data, size_t size);

} // namespace ivratest
