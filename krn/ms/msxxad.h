// Small administration requests to the message server on the default
// connection: one of its profile values, its time information, the client
// list in AD form; and its statistics record as text lines.
#pragma once

#include "flat/kuvdefs.h"

// Size of the statistics record (version 3, the largest).
#define MS_STATISTIK_LEN 1276

KUV_BEGIN_C

// Each builds its request as a new block of this thread (a
// self-identification record first); a failure leaves a null block, 0 bytes.
KUV_MACOS_API int MsAdProfile(unsigned char **block, int *length, const char *name);
KUV_MACOS_API int MsAdProfile2(unsigned char **block, int *length, const char *name);
KUV_MACOS_API int MsAdTimeInfo(unsigned char **block, int *length);
KUV_MACOS_API int MsAdClientList(unsigned char **block, int *length);

// value: size bytes, terminated; the value keeps the record's trailing
// blanks. 0, the failing answer record's result byte (6 at once, the value
// untouched), or the code of the send, receive or read.
KUV_MACOS_API int MsAdGetProfileValue(const char *name, char *value, int size);
KUV_MACOS_API int MsAdGetProfileValue2(const char *name, char *value, int size);
// time_text: 14 bytes, text6: 6 bytes (not terminated); any may be null.
KUV_MACOS_API int MsAdGetTimeInfo(char *time_text, int *number1, char *text6, int *number2);
KUV_MACOS_API int MsAdRetClientEntry(unsigned char *list_data, unsigned char **entries, int *version);

// statistics: MS_STATISTIK_LEN bytes. Returns the text length + 1 (also in
// *size); 24 without writing for a null argument.
KUV_MACOS_API int MsCnvtStatistik2Buffer(const unsigned char *statistics, char *text, int *size);
// One counter line (8 bytes: low 0..999999, high in millions) or large
// counter line (16 bytes: four parts, lowest first); the characters written.
KUV_MACOS_API int MsPrintHwb15_2(char *text, int size, const unsigned char *counter, const char *label);
KUV_MACOS_API int MsPrintHwb15_4(char *text, int size, const unsigned char *counter, const char *label);

KUV_END_C

// variant: AD_PROFILE or AD_PROFILE2; timeout in milliseconds for the
// answer (-1: none).
int MsIAdGetProfileValue(const char *name, char *value, int size, int variant, int timeout = -1);
// The value in a received answer block (the reading half of the above).
int MsIAdReadProfileAnswer(const unsigned char *answer, int answer_len, char *value, int size);
