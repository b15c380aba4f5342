#!/bin/sh
# The real vmstat without the sanitizer runtime that an address-sanitized JVM run
# preloads: vmstat deadlocks when that runtime reaches it.
exec env -u LD_PRELOAD /usr/bin/vmstat "$@"
