// The thread library: include this to use any of it.
#pragma once

#include "base/thr/thrcsuxi.h"
#include "base/thr/thrfork.h"
#include "base/thr/thruxi.h"
#include "base/thr/thrxx.h"
