// One run of the session fuzz target: a session of the test mechanism is
// brought into a state, then frames, blocks, refresh requests and moves to
// another process are applied as the input says. The result is empty, or
// what went wrong.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace zpctest {

std::string ZpcSessionFuzzOne(const uint8_t *data, size_t size);

} // namespace zpctest
