// Japanese text: one character of Shift-JIS, SJIS-L1 (lead bytes 81..9F
// only), EUC or JIS into another, the buffer converters built on that, and
// the printer forms (ESC/P, ESC/P macro, NEC).
//
// Buffer converters: `out_len` holds the room on entry and the bytes written
// on return; `in_len` the input length (left as given unless a function says
// otherwise). 0 on success, 32 when the output cannot take the next piece
// (the output length is then left as it was, except for the NEC forms).
// Input that ends inside a character or an escape sequence: the remaining
// bytes are taken as single bytes; nothing beyond the input is read.
#pragma once

#include "flat/kuvdefs.h"

KUV_BEGIN_C

// One character, both bytes rewritten in place.
KUV_API void nls_sjis_jis(unsigned char *a, unsigned char *b);
KUV_API void nls_sjisl1_jis(unsigned char *a, unsigned char *b);
KUV_API void nls_jis_sjis(unsigned char *a, unsigned char *b);
KUV_API void nls_jis_sjisl1(unsigned char *a, unsigned char *b);
KUV_API void nls_sjis_euc(unsigned char *a, unsigned char *b);
KUV_API void nls_sjisl1_euc(unsigned char *a, unsigned char *b);
KUV_API void nls_euc_sjis(unsigned char *a, unsigned char *b);
KUV_API void nls_euc_sjisl1(unsigned char *a, unsigned char *b);
KUV_API void nls_jis_euc(unsigned char *a, unsigned char *b);
KUV_API void nls_euc_jis(unsigned char *a, unsigned char *b);

// In place (in == out) takes at most 256 input bytes and sets `in_len` to
// that count; a half-width katakana when `in_len` is 2 sets it to 1.
KUV_API int nls_str_sjis_euc(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);
// SJIS-L1 pairs only: 2048 at the first input that is not one, with the
// pairs converted so far in `out_len`.
KUV_API int nls_str_o_sjisl1_euc(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);
KUV_API int nls_str_euc_sjis(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);
KUV_API int nls_str_euc_sjisl1(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);
KUV_API int nls_str_jis_sjis(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);
KUV_API int nls_str_jis_sjisl1(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);
KUV_API int nls_str_jis_euc(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);
KUV_API int nls_str_euc_jis(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);
KUV_API int nls_str_sjis_jis(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);
KUV_API int nls_str_sjisl1_jis(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);
KUV_API int nls_str_sjis_escp(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);
KUV_API int nls_str_sjisl1_escp(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);
KUV_API int nls_str_sjis_escp_macro(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);
KUV_API int nls_str_sjisl1_escp_macro(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);
KUV_API int nls_str_sjis_NEC(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);
KUV_API int nls_str_sjisl1_NEC(unsigned char *out, int *out_len, const unsigned char *in, int *in_len);

// Length of the first character (for JIS: of a whole double-byte run);
// 0 for an incomplete one or an unknown control sequence.
KUV_API int nls_euc_lg(const char *p, int len);
KUV_API int nls_jis_lg(const char *p, int len);

KUV_END_C
