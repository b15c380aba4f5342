#include "krn/ms/msxxtool.h"

#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "krn/rscp/rscpsca7.h"
#include "krn/rscp/rscpsce8.h"

unsigned char msBufForeignCodePage = 0;

namespace {

// The destination of MsIConvertHeaderOut; one for the process, without a lock.
unsigned char cvtbuf[MS_BUFFER_LN];

// Version-3 and version-2 offsets; the names are 20 bytes there.
constexpr int kOldTo = 14, kOldType = 34, kOldKey = 38, kOldFlag = 46, kOldIflag = 47, kOldFrom = 48;
constexpr int kV3Port = 68, kV2Serv = 88, kV2ServLen = 20;

void TraceTransform(const char *func, int from, int to) {
  if (ct_level >= 2) {
    DpLock();
    DpTrc(tf, "%s: transform data ( %d >> %d )\n", func, from, to);
    DpUnlock();
  }
}

int Min(int a, int b) { return a < b ? a : b; }

// The fields an older header shares with version 4, at their old places.
struct OldFields {
  unsigned char err, type, flag, iflag;
  unsigned char to[MS_OLD_NAME_LEN], from[MS_OLD_NAME_LEN], key[8];
};

OldFields TakeOld(const unsigned char *msg) {
  OldFields f;
  f.err = msg[13];
  f.type = msg[kOldType];
  f.flag = msg[kOldFlag];
  f.iflag = msg[kOldIflag];
  memcpy(f.to, msg + kOldTo, sizeof f.to);
  memcpy(f.from, msg + kOldFrom, sizeof f.from);
  memcpy(f.key, msg + kOldKey, sizeof f.key);
  return f;
}

// The fields at their version-4 places; the names padded with blanks. The
// version byte stays as it came.
void PlaceOld(unsigned char *msg, const OldFields &f, const unsigned char *port) {
  msg[13] = f.err;
  memset(msg + 14, ' ', MS_NAME_LEN);
  memcpy(msg + 14, f.to, sizeof f.to);
  msg[54] = f.type;
  // Older headers have no domain: these bytes would keep letters of the
  // old sender name.
  memset(msg + 55, 0, 3);
  memcpy(msg + 58, f.key, sizeof f.key);
  msg[66] = f.flag;
  msg[67] = f.iflag;
  memset(msg + 68, ' ', MS_NAME_LEN);
  memcpy(msg + 68, f.from, sizeof f.from);
  msg[108] = port[0];
  msg[109] = port[1];
}

} // namespace

int MsCpToNet(char *dst, int dst_size, int *out_len, const char *src, int src_len) {
  int n = Min(dst_size, src_len);
  if (n < 0)
    n = 0;
  if (out_len != nullptr)
    *out_len = n;
  return msBufForeignCodePage ? UcnToE8nCheck(dst, src, n) : UcnToA7nCheck(dst, src, n);
}

int MsCpFromNet(char *dst, int dst_size, int *out_len, const char *src, int src_len) {
  int n = Min(dst_size, src_len);
  if (n < 0)
    n = 0;
  if (out_len != nullptr)
    *out_len = n;
  if (msBufForeignCodePage)
    E8nToUcn(dst, src, n);
  else
    A7nToUcn(dst, src, n);
  return 0;
}

int MsIConvertedLength(int len, int target_version) {
  return target_version >= 4 ? len
         : target_version == 3 ? len - (MS_HDR_LEN - MS_HDR_V3_LEN)
                               : len + (MS_HDR_V2_LEN - MS_HDR_LEN);
}

int MsIIConvertHeaderOut(const unsigned char *msg, unsigned char *dst, int len, int *new_len, int target_version) {
  // An older server takes at most 10000 data bytes; the areas are sized for
  // that, so a longer message is refused rather than written past them.
  if (len < MS_HDR_LEN || len - MS_HDR_LEN > MS_OLD_MAX_DATA || target_version >= 4)
    return -1;
  const int hdr = target_version == 3 ? MS_HDR_V3_LEN : MS_HDR_V2_LEN;
  memset(dst, 0, static_cast<size_t>(hdr));
  memcpy(dst, msg, MS_EYECATCHER_LEN);
  dst[12] = static_cast<unsigned char>(target_version);
  dst[13] = msg[13];
  memcpy(dst + kOldTo, msg + 14, MS_OLD_NAME_LEN);
  dst[kOldType] = msg[54];
  memcpy(dst + kOldKey, msg + 58, 8);
  dst[kOldFlag] = msg[66];
  dst[kOldIflag] = msg[67];
  memcpy(dst + kOldFrom, msg + 68, MS_OLD_NAME_LEN);
  if (target_version == 3) {
    dst[kV3Port] = msg[108];
    dst[kV3Port + 1] = msg[109];
  } else {
    // The sender service field is not derived from the port: it says none.
    dst[kV2Serv] = '-';
  }
  memcpy(dst + hdr, msg + MS_HDR_LEN, static_cast<size_t>(len - MS_HDR_LEN));
  *new_len = MsIConvertedLength(len, target_version);
  return 0;
}

int MsIConvertHeaderOut2(const unsigned char *msg, unsigned char *buf, unsigned char **result, int len,
                         int *new_len, int own_version, int target_version) {
  if (target_version >= own_version) {
    if (result != nullptr)
      *result = const_cast<unsigned char *>(msg);
    if (new_len != nullptr)
      *new_len = len;
    return 0;
  }
  TraceTransform("MsIConvertHeaderOut2", own_version, target_version);
  int n = 0;
  if (MsIIConvertHeaderOut(msg, buf, len, &n, target_version) != 0)
    return -1;
  if (result != nullptr)
    *result = buf;
  if (new_len != nullptr)
    *new_len = n;
  return 0;
}

int MsIConvertHeaderOut(const unsigned char *msg, unsigned char **result, int len, int *new_len, int own_version,
                        int target_version) {
  if (target_version >= own_version) {
    *result = const_cast<unsigned char *>(msg);
    *new_len = len;
    return 0;
  }
  TraceTransform("MsIConvertHeaderOut", own_version, target_version);
  if (MsIIConvertHeaderOut(msg, cvtbuf, len, new_len, target_version) != 0)
    return -1;
  *result = cvtbuf;
  return 0;
}

void MsIConvertHeaderIn(unsigned char *msg, int len, int *new_len, int own_version, int msg_version) {
  if (msg_version >= own_version) {
    *new_len = len;
    return;
  }
  TraceTransform("MsIConvertHeaderIn", msg_version, own_version);
  if (msg_version == 3) {
    const int data = len - MS_HDR_V3_LEN;
    // The data move up by 40 bytes: more than an older server may send would
    // not fit the receive buffer any more.
    if (data < 0 || data > MS_OLD_MAX_DATA) {
      *new_len = -1;
      return;
    }
    const OldFields f = TakeOld(msg);
    const unsigned char port[2] = {msg[kV3Port], msg[kV3Port + 1]};
    memmove(msg + MS_HDR_LEN, msg + MS_HDR_V3_LEN, static_cast<size_t>(data));
    PlaceOld(msg, f, port);
    *new_len = MS_HDR_LEN + data;
    return;
  }
  const int data = len - MS_HDR_V2_LEN;
  if (data < 0) {
    *new_len = -1;
    return;
  }
  char serv[kV2ServLen + 1];
  MsCpFromNet(serv, kV2ServLen, nullptr, reinterpret_cast<const char *>(msg) + kV2Serv, kV2ServLen);
  serv[kV2ServLen] = '\0';
  for (char &c : serv)
    if (c == ' ')
      c = '\0';
  uint16_t portNet = 0;
  unsigned short port = 0;
  if (serv[0] != '-' && serv[0] != '\0' && NiServToNo(serv, &port) == 0)
    portNet = NiNetServno(port);
  PlaceOld(msg, TakeOld(msg), reinterpret_cast<const unsigned char *>(&portNet));
  memmove(msg + MS_HDR_LEN, msg + MS_HDR_V2_LEN, static_cast<size_t>(data));
  *new_len = MS_HDR_LEN + data;
}
