// One fuzz input through the sub-parameter parser or the formula parser,
// shared by the fuzz target and the corpus replay.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace parsefuzz {

// The first byte chooses the parser (even: sub-parameters with the second
// byte as separator; odd: formula), the rest is the text. Returns "" when
// every check holds, else what failed.
std::string ParseFuzzOne(const uint8_t *data, size_t size);

} // namespace parsefuzz
