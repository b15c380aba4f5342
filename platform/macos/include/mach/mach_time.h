// The stand-in's macOS header: the declarations come with platform/macos/kuvmac.h.
#pragma once
#include "platform/macos/kuvmac.h"
