// Base definitions shared by every layer of the library.
#pragma once

#include <stddef.h>

// Exported functions: C linkage, default visibility. Everything else is hidden
// by the build's default visibility.
#ifdef __cplusplus
#define KUV_EXTERN_C extern "C"
#define KUV_BEGIN_C extern "C" {
#define KUV_END_C }
#else
#define KUV_EXTERN_C extern
#define KUV_BEGIN_C
#define KUV_END_C
#endif

#define KUV_EXPORT __attribute__((visibility("default")))
#define KUV_HIDDEN __attribute__((visibility("hidden")))
#define KUV_API KUV_EXTERN_C KUV_EXPORT
// Message server, logon group, SSL and Zpc calls: internal to the Linux
// library, exported by the macOS one, which exports all its globals.
#ifdef KUV_MACOS
#define KUV_MACOS_API KUV_EXTERN_C KUV_EXPORT
#else
#define KUV_MACOS_API KUV_EXTERN_C
#endif

// Library text is 8-bit: one byte per character in this build.
typedef char KUV_UC;
typedef unsigned char KUV_UUC;

#define KUV_O_K 0

#ifndef ERANGE_RFB
#define ERANGE_RFB 34
#endif
