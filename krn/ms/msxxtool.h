// Message server headers of protocol versions 4, 3 and 2, the conversions
// between them, and the code page of names on the wire.
//
// Version 4 (110 bytes; multi-byte numbers in network order; names in the
// wire code page, blank-padded, not terminated) is the layout this client
// builds and reads. An older server speaks version 3 (70 bytes) or version
// 2 and below (228 bytes): outgoing messages are converted down to its
// version and received ones up to version 4.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

#define MS_EYECATCHER "**MESSAGE**"
#define MS_EYECATCHER_LEN 12
#define MS_NAME_LEN 40
#define MS_OLD_NAME_LEN 20
#define MS_HDR_LEN 110
#define MS_HDR_V3_LEN 70
#define MS_HDR_V2_LEN 228
// Data of one message, and of one message to or from an older server.
#define MS_MAX_DATA 32000
#define MS_OLD_MAX_DATA 10000
#define MS_BUFFER_LN (MS_HDR_LEN + MS_MAX_DATA)

typedef struct MsMsgHeader {
  char eyecatcher[MS_EYECATCHER_LEN];
  unsigned char version;
  signed char mserrno;
  char toname[MS_NAME_LEN];
  unsigned char msgtype;
  unsigned char reserved1;
  unsigned char domain;
  unsigned char reserved2;
  unsigned char mskey[8];
  unsigned char msflag;
  unsigned char msiflag;
  char fromname[MS_NAME_LEN];
  unsigned char fromserv[2]; // network order
} MsMsgHeader;

static_assert(sizeof(MsMsgHeader) == MS_HDR_LEN, "the version-4 header has 110 bytes");

KUV_BEGIN_C

// Set: names travel in EBCDIC instead of 7-bit ASCII. Nothing sets it.
extern unsigned char msBufForeignCodePage;

// min(dst_size, src_len) characters into the wire code page; *out_len (when
// given) gets that count. 0, or 1 when a character 7-bit ASCII cannot carry
// ended the copy.
int MsCpToNet(char *dst, int dst_size, int *out_len, const char *src, int src_len);
int MsCpFromNet(char *dst, int dst_size, int *out_len, const char *src, int src_len);

// A received message of len bytes with a header of msg_version, in place to
// version 4 when msg_version is below own_version. *new_len: len unchanged
// when nothing is due, -1 when the message is shorter than its header (or
// carries more data than an older server may send), else 110 + data.
void MsIConvertHeaderIn(unsigned char *msg, int len, int *new_len, int own_version, int msg_version);
// The version-4 message down to target_version: into the process-wide area
// (*result points at it) or, when nothing is due, *result = msg. -1 for a
// message with more data than an older server takes.
int MsIConvertHeaderOut(const unsigned char *msg, unsigned char **result, int len, int *new_len, int own_version,
                        int target_version);
// The same into buf, which holds at least MsIConvertedLength bytes.
int MsIConvertHeaderOut2(const unsigned char *msg, unsigned char *buf, unsigned char **result, int len,
                         int *new_len, int own_version, int target_version);
// The conversion itself for targets 3 and below: 0, or -1 (nothing written)
// for a message shorter than a header or with more than 10000 data bytes.
int MsIIConvertHeaderOut(const unsigned char *msg, unsigned char *dst, int len, int *new_len, int target_version);
// Length of a version-4 message of len bytes once converted to the target.
int MsIConvertedLength(int len, int target_version);

KUV_END_C
