// Checks of the date module's readers of caller texts, shared by the fuzz
// target and the calendar tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace zdatetest {

// Runs every date and time reader over the bytes; the first broken rule, or "".
std::string ZdateFuzzOne(const uint8_t *data, size_t size);

} // namespace zdatetest
