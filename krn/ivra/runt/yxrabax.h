// Runtime errors of the table runtime: the per-thread error variables, the
// raiser that hands an error to the exit hook and ends the calling thread, and
// bounded text functions that raise instead of failing.
#pragma once

#include <stddef.h>

#include "flat/kuvdefs.h"

#define YX_RX_VAR_COUNT 9
#define YX_RX_VAR_LEN 200

// The error variables of one thread.
typedef struct YX_RX_VARS {
  int length[YX_RX_VAR_COUNT]; // -1: not set
  KUV_UC text[YX_RX_VAR_COUNT][YX_RX_VAR_LEN + 1];
} YX_RX_VARS;

// Called for every runtime error: the raising function, the error id, the
// source line and identification, and the variable texts (nine, an empty text
// for each unset slot; one empty text when the thread set none).
typedef void (*YX_RABAX_EXIT_HOOK)(const KUV_UC *function, const KUV_UC *error_id, int line,
                                   const KUV_UC *source_id, const KUV_UC *const *vars, int count);

KUV_BEGIN_C

// Sets variable n (1 to 9) of the calling thread; other n and an empty text
// store nothing; a longer text keeps its first 200 characters.
KUV_API void yx_rx_var_fmt(int n, const KUV_UC *format, ...) __attribute__((format(printf, 2, 3)));
// Raises a runtime error: the exit hook sees it, the thread's variables are
// freed and the calling thread ends.
KUV_API void yx_rabax(const KUV_UC *function, const KUV_UC *error_id, int line, const KUV_UC *source_id,
                      const void *ignored) __attribute__((noreturn));
// Installs the exit hook (null: none); returns the previous one.
KUV_API YX_RABAX_EXIT_HOOK yx_RabaxExitHook(YX_RABAX_EXIT_HOOK hook);
// Frees the given variables, or the calling thread's when null, and clears the
// thread's slot.
KUV_API void yx_rabax_free(YX_RX_VARS *vars);
// Deletes the thread key of the variables.
KUV_API void yx_rabax_pro_exit(void);
// Raises "IVRA_ASSERT" with the text as source identification.
KUV_API void yx_rabax_ByteLenCheck(const KUV_UC *function, int line, const KUV_UC *text) __attribute__((noreturn));
// The calling thread's variables, or null when it set none.
YX_RX_VARS *yx_rx_vars(void);

// Hooks of the larger runtime that do nothing here.
KUV_API void yx_rx_tptr(...);
KUV_API void yx_rx_load(int n);
KUV_API void yx_rx_set(...);
KUV_API void yx_RabaxHook(...);
KUV_API void yx_rx_note(const KUV_UC *text);
KUV_API void yx_rx_source(const KUV_UC *source, int line);

// Bounded text functions; line and source name the caller. They return the
// length written (yx_snprintfU) or 0, and raise "RUNT_INTERNAL_ERROR" when the
// text does not fit.
KUV_API int yx_snprintfU(int line, const KUV_UC *source, KUV_UC *buffer, size_t size, const KUV_UC *format, ...)
    __attribute__((format(printf, 5, 6)));
KUV_API int yx_strcpyU(int line, const KUV_UC *source, KUV_UC *buffer, size_t size, const KUV_UC *text);
KUV_API int yx_strcatU(int line, const KUV_UC *source, KUV_UC *buffer, size_t size, const KUV_UC *text);

KUV_END_C
