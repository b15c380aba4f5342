// Compression library: restartable LZC (.Z-compatible LZW) and LZH (deflate
// blocks, 16 KiB window) coders on numbered handles, an 8-byte stream header,
// optional CRC-32 block framing, and file helpers.
//
// Every call takes an input and an output area of any size and returns
// 1 (end of stream), 2 (output area full), 3 (input used up), 0 (framed
// streams: call again with the input not consumed) or a negative code.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

typedef unsigned char uchar;

// Algorithm id (low nibble of header byte 4) and option bits.
#define CS_ALGO_LZC 1
#define CS_ALGO_LZH 2
#define CS_ALGO_FRAMED 8
#define CS_OPT_INIT 1
#define CS_OPT_LZH 2
#define CS_OPT_FRAMED 8
#define CS_HEAD_SIZE 8

#define CS_END_OF_STREAM 1
#define CS_END_OUTBUF 2
#define CS_END_INBUF 3
#define CS_CALL_AGAIN 0

#define CS_E_OUT_EXPECTED (-2)
#define CS_E_IN_EXPECTED (-3)
#define CS_E_OUTBUFFER_TOO_SMALL (-10)
#define CS_E_IN_BUFFER_LEN (-11)
#define CS_E_MAXBITS_TOO_BIG (-12)
#define CS_E_INVALID_LEN (-13)
#define CS_E_IN_EQU_OUT (-14)
#define CS_E_NULL_BUFFER (-15)
#define CS_E_BOTH_ZERO (-20)
#define CS_E_UNKNOWN_ALG (-21)
#define CS_E_UNKNOWN_TYPE (-22)
#define CS_E_FILENOTCOMPRESSED (-50)
#define CS_E_MAXBITS_TOO_BIG_HDR (-51)
#define CS_E_BAD_HUF_TREE (-52)
#define CS_E_NO_STACKMEM (-53)
#define CS_E_INVALIDCODE (-54)
#define CS_E_BADLENGTH (-55)
#define CS_E_CRC_CHECK (-56)
#define CS_E_STACK_OVERFLOW (-60)
#define CS_E_NOT_INITIALISED (-71)
#define CS_E_INVALID_HANDLE (-81)
#define CS_E_NO_MEMORY (-82)
#define CS_E_LOCK (-83)
#define CS_E_UNLOCK (-84)
#define CS_E_NO_HANDLE (-85)
#define CS_E_OPEN_IN (-100)
#define CS_E_OPEN_OUT (-101)
#define CS_E_READ_HEAD (-102)
#define CS_E_WRITE (-103)
#define CS_E_EMPTY_FILE (-104)
#define CS_E_FILE_HANDLE (-105)
#define CS_E_FILES_DIFFER (-106)
#define CS_E_FILE_TOO_BIG (-107)
#define CS_E_FILE_TRUNCATED (-108)

#define CS_HANDLE_BASE 300
#define CS_HANDLE_SLOTS 1000
#define CS_FIXED_COMPRESS 300
#define CS_FIXED_DECOMPRESS 301

typedef struct CS_FILE_INFO {
  int option;       // compression option word (in); negative: LZH level 2
  int in_buf_size;  // input buffer size (in); below 51 means 8096
  int out_buf_size; // output buffer size (in); below 51 means 8096
  int out_bytes;    // bytes written, header included for compression (out)
  int in_bytes;     // bytes consumed, header included for decompression (out)
  int64_t millis;   // processor time of the run's last coder call (out)
} CS_FILE_INFO;

// Running CRC-32 (reflected, polynomial 0xEDB88320); crc is the register,
// not inverted.
typedef struct CRC32_HANDLE {
  uint32_t crc;
  uint32_t pos;        // position within the current block
  uint32_t block_size; // block length pos counts in
  uint32_t total;      // bytes run through
} CRC32_HANDLE;

typedef int (*CS_TRACE_FUNC)(const char *fmt, ...);

KUV_BEGIN_C

KUV_API int CsRGetHandle(int *handle);
KUV_API void CsRCloseHandle(int handle);
KUV_API int CsRCloseAllHandles(void);
KUV_API int CsTestValidHandle(int handle);

KUV_API int CsRCompress(int handle, int stream_len, const void *in, int in_len, uchar *out, int out_len,
                        int option, int *consumed, int *produced);
KUV_API int CsRDecompress(int handle, const uchar *in, int in_len, uchar *out, int out_len, int option,
                          int *consumed, int *produced);
KUV_API int CsRInitCompress(int handle, uchar *out, int stream_len, int option);
KUV_API int CsRInitDecompress(int handle, const uchar *header);

KUV_API int CsRSetHead(uchar *buf, int len, uchar alg_byte, uchar option_byte);
KUV_API int CsRGetLen(const uchar *hdr);
KUV_API int CsRGetAlgorithm(const uchar *hdr);
KUV_API int CsRGetVersion(const uchar *hdr);
KUV_API int CsRGetStorageSize(void);
KUV_API int CsGetAlgorithm(const uchar *hdr);
KUV_API int CsGetLen(const uchar *hdr);
KUV_API int CsGetVersion(const uchar *hdr);
KUV_API int CsSetHead(uchar *buf, int len, int alg_byte, int option_byte);

// The interface on the fixed handles 300 (compression) and 301 (decompression).
KUV_API int _CsCompr(int stream_len, const void *in, int in_len, uchar *out, int out_len, int option,
                     int *consumed, int *produced);
KUV_API int _CsDecompr(const uchar *in, int in_len, uchar *out, int out_len, int option, int *consumed,
                       int *produced);
KUV_API int _CsInitCompr(uchar *out, int stream_len, int option);
KUV_API int _CsInitDecompr(const uchar *header);
KUV_API int _CsComprEx(int stream_len, const void *in, int in_len, uchar *out, int out_len, int option,
                       int *consumed, int *produced, const char *file, int line);
KUV_API int _CsDecomprEx(const uchar *in, int in_len, uchar *out, int out_len, int option, int *consumed,
                         int *produced, const char *file, int line);
KUV_API int _CsInitComprEx(uchar *out, int stream_len, int option, const char *file, int line);
KUV_API int _CsInitDecomprEx(const uchar *header, const char *file, int line);

// Files: 1 on success or a negative code; CsVerifyFiles 0 when equal.
KUV_API int CsFileCompress(const char *in_path, const char *out_path, CS_FILE_INFO *info);
KUV_API int CsFileDecompress(const char *in_path, const char *out_path, CS_FILE_INFO *info);
KUV_API int CsVerifyFiles(const char *path_a, const char *path_b);

// Diagnostics: messages of failing calls go to pCsTrc when it is set;
// CsTPrintf writes them to "cstrace.trc" in the working directory.
extern KUV_EXPORT CS_TRACE_FUNC pCsTrc;
KUV_API int CsTPrintf(const char *fmt, ...);

KUV_API CRC32_HANDLE *CRC32NewHandle(int block_size);
KUV_API unsigned CRC32HBuffer(CRC32_HANDLE *h, const uchar *data, unsigned len, int stop_at_block_end);
KUV_API uint32_t CRC32FreeHandle(CRC32_HANDLE *h);
KUV_API uint32_t CRC32Buf(uint32_t crc, const uchar *data, unsigned len);

KUV_END_C
