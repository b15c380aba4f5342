// Base64 (standard and URL-safe alphabets) and Base16 text codecs. Text is one
// byte a character in this build, so the 7-bit, UTF-8 and native types behave
// alike. Output is never terminated.
#pragma once

#include "flat/kuvdefs.h"

// Codec types.
#define HA_CODEC_B64_A7 1
#define HA_CODEC_B64URL_A7 2
#define HA_CODEC_B64_UTF8 3
#define HA_CODEC_B64URL_UTF8 4
#define HA_CODEC_B64_UC 5
#define HA_CODEC_B64URL_UC 6
#define HA_CODEC_B16_A7 7
#define HA_CODEC_B16_UTF8 8
#define HA_CODEC_B16_UC 9

// Decoder flags.
#define HA_DEC_SKIP_WS 1      // skip white space; allow text after the padding
#define HA_DEC_SKIP_INVALID 3 // also skip characters outside the alphabet
#define HA_DEC_NO_PAD 5       // Base64 may end without padding

// Codec results.
#define HA_ENC_OK 0
#define HA_ENC_E_NULL (-1)     // missing pointer (or separator)
#define HA_ENC_E_TYPE (-2)     // type not served by the function
#define HA_ENC_E_CAPACITY (-3) // output would pass the capacity
#define HA_ENC_E_CHAR (-4)     // character not allowed by the flags, or text after the padding
#define HA_ENC_E_INCOMPLETE (-5) // text ends inside a group, or padding incomplete

KUV_BEGIN_C

// Base64 encoders: types 1 to 4 (SB) and 5 and 6 (UC). With lineLength not 0
// the separator follows each line and ends a started last line. The encoder
// reads each group before writing it, so out may start before data in the
// same buffer as long as it never overtakes the unread input.
int haEncBase64SB(const unsigned char *data, unsigned int length, int type, unsigned int lineLength,
                  const char *separator, char *out, unsigned int capacity, unsigned int *outLength);
int haEncBase64UC(const unsigned char *data, unsigned int length, int type, unsigned int lineLength,
                  const KUV_UC *separator, KUV_UC *out, unsigned int capacity, unsigned int *outLength);

// Decoders: Base64 types 1 to 4 (SB) and 5 and 6 (UC), Base16 types 7 and 8
// (SB) and 9 (UC). end (optional) receives the position in the text where
// decoding stopped, or after a failure the position behind the last complete
// group.
int haDecBase64SB(const char *text, unsigned int length, int type, int flags, unsigned char *out,
                  unsigned int capacity, unsigned int *outLength, const char **end);
int haDecBase64UC(const KUV_UC *text, unsigned int length, int type, int flags, unsigned char *out,
                  unsigned int capacity, unsigned int *outLength, const KUV_UC **end);
int haDecBase16SB(const char *text, unsigned int length, int type, int flags, unsigned char *out,
                  unsigned int capacity, unsigned int *outLength, const char **end);
int haDecBase16UC(const KUV_UC *text, unsigned int length, int type, int flags, unsigned char *out,
                  unsigned int capacity, unsigned int *outLength, const KUV_UC **end);

KUV_END_C
