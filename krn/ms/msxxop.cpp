#include "krn/ms/msxxop.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/thr/thruxi.h"
#include "krn/ms/msxx.h"

namespace {

constexpr char kModuleFile[] = "krn/ms/msxxop";

#define Trc(...) MsITrc(2, __VA_ARGS__)

const char *ErrName(int code) {
  static thread_local char text[MS_TEXT_LEN];
  return MsIErrorText(code, text);
}

const char *OpName(int opcode) {
  static thread_local char text[MS_TEXT_LEN];
  return opcode == 0 ? "" : MsOpcodeText(opcode, text);
}

void PutBe16(unsigned char *p, unsigned v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void PutBe32(unsigned char *p, uint32_t v) {
  PutBe16(p, v >> 16);
  PutBe16(p + 2, v & 0xffff);
}
unsigned GetBe16(const unsigned char *p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }
uint32_t GetBe32(const unsigned char *p) { return (static_cast<uint32_t>(GetBe16(p)) << 16) | GetBe16(p + 2); }

void OpHeader(unsigned char *req, int opcode, int version, int charset) {
  req[0] = static_cast<unsigned char>(opcode);
  req[1] = 0;
  req[2] = static_cast<unsigned char>(version);
  req[3] = static_cast<unsigned char>(charset);
}

// A client name into its 40-byte field: wire code page, the rest zero.
void PutClientName(unsigned char *field, const char *name) {
  memset(field, 0, MS_NAME_LEN);
  if (name != nullptr)
    MsCpToNet(reinterpret_cast<char *>(field), MS_NAME_LEN, nullptr, name,
              static_cast<int>(strnlen(name, MS_NAME_LEN)));
}

// Text from the wire into a terminated buffer of cap bytes (cap - 1 at most).
void GetText(char *dst, int cap, const unsigned char *src, int n) {
  if (dst == nullptr || cap <= 0)
    return;
  if (n > cap - 1)
    n = cap - 1;
  int out = 0;
  MsCpFromNet(dst, cap - 1, &out, reinterpret_cast<const char *>(src), n);
  dst[n] = '\0';
}

// Steps 3 to 5 of every operation: the buffer form, the one-way rule, the
// exchange and the failure line. *sent is false for the buffer form.
int Exchange(MsConnection *conn, const char *func, int opcode, const unsigned char *req, int len, int wait,
             int timeout, unsigned char *buffer, int *length, unsigned char **reply, int *reply_len) {
  if (buffer != nullptr && length != nullptr) {
    Trc("%s: buffer filled\n", func);
    *length = len;
    memcpy(buffer, req, static_cast<size_t>(len));
    return KUV_O_K;
  }
  const bool oneWay = !wait && timeout == MS_WAIT_ONE_WAY;
  int rc = MsOpSendReceive(conn, opcode, req, len, reply, reply_len, wait && !oneWay, timeout,
                           oneWay ? MS_ONE_WAY : MS_REQUEST);
  if (wait && !oneWay && rc != KUV_O_K)
    Trc("%s : failed %s (%d)\n", func, ErrName(rc), rc);
  return rc;
}

bool Filled(const unsigned char *buffer, const int *length) { return buffer != nullptr && length != nullptr; }

template <class Op> int OnHandle(int index, Op op) {
  int rc;
  MsConnection *c = MsRRecord(index, &rc);
  return c != nullptr ? op(c) : rc;
}

MsConnection *My() { return MsGetMyConn(); }

// The IPv4 part of an IPv4-mapped address, or null.
const unsigned char *MappedV4(const NI_NODEADDR *a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a != nullptr && memcmp(a->addr, prefix, 12) == 0)
    return a->addr + 12;
  return nullptr;
}

} // namespace

// ---- exchange ----------------------------------------------------------------------------

int MsOpSendReceive(MsConnection *conn, int opcode, const void *request, int request_len, unsigned char **reply,
                    int *reply_len, int wait, int timeout, unsigned char msflag) {
  unsigned char key[8] = {};
  int rc = MsISnd2(conn, request, request_len, nullptr, 0, "MSG_SERVER", 0, key, msflag, MS_SEND_NAME, 0);
  if (rc != KUV_O_K)
    return rc;
  Trc("MsSndName: %s ok\n", OpName(opcode));
  Trc("Send %d bytes to %-.*s\n", request_len, MS_NAME_LEN, "MSG_SERVER");
  if (!wait) {
    Trc("%s : asynchronous call\n", OpName(opcode));
    return KUV_O_K;
  }
  static const char rfunc[] = "MsOpReceive";
  unsigned char *data = nullptr;
  int len = 0;
  char from[MS_NAME_LEN];
  for (;;) {
    unsigned char flag = 0;
    rc = MsIReceive(conn, &data, &len, key, &flag, from, timeout, 0);
    if (rc == MSEWAKEUP || rc == MSENOMSG) {
      Trc(rc == MSEWAKEUP ? "%s: MsOpReceive wakeup received\n" : "%s: no message arrived\n", rfunc);
      if (timeout == -1)
        continue;
      break;
    }
    if (rc == MSESHUTDOWN) {
      Trc("%s: shutdown message arrived\n", rfunc);
      break;
    }
    if (rc != KUV_O_K)
      break;
    if (reply == nullptr) {
      Trc("%s: no buffer available\n", rfunc);
      rc = MSENOMSG;
    }
    break;
  }
  if (rc != KUV_O_K) {
    Trc("cant receive request from server (rc=%s)\n", ErrName(rc));
    return rc;
  }
  // Every reply carries at least the operation header.
  if (len < MS_OP_HDR_LEN) {
    DpTrcErrAt(tf, kModuleFile, __LINE__, "%s: reply of %d bytes", rfunc, len);
    return MSEINVAL;
  }
  *reply = data;
  if (reply_len != nullptr)
    *reply_len = len;
  const int ret = data[1];
  if (opcode != 0) {
    Trc("Received %d bytes from %-.*s\n", len, MS_NAME_LEN, from);
    char a[MS_TEXT_LEN];
    Trc("Received opcode %s from msg_server, reply %s\n", OpName(opcode), MsIErrorText(ret, a));
  }
  if (ret != 0) {
    char a[MS_TEXT_LEN], b[MS_TEXT_LEN];
    Trc("MsOpReceive:\nReceived opcode %s failed, reason %s\n", MsOpcodeText(data[0], a), MsIErrorText(ret, b));
  } else {
    Trc("MsOpReceive: ok\n");
  }
  return ret;
}

int MsIOpcode(MsConnection *conn, int opcode, int version, int wait, int timeout, unsigned char *buffer,
              int *length) {
  static const char func[] = "MsOpcode";
  const int op = opcode & 0xff;
  if (op < 1 || op > 77) {
    Trc("%s: unknown opcode %d\n", func, opcode);
    return MSOP_EINVAL;
  }
  unsigned char req[MS_OP_HDR_LEN];
  OpHeader(req, op, version & 0xff, 1);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, op, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (rc == KUV_O_K && !Filled(buffer, length))
    Trc("%s: %s ok\n", func, OpName(op));
  return rc;
}

int MsOpcode(int opcode, int version, int wait, int timeout) {
  return MsIOpcode(My(), opcode, version, wait, timeout, nullptr, nullptr);
}
int MsROpcode(int handle, int opcode, int version, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIOpcode(c, opcode, version, wait, timeout, nullptr, nullptr); });
}
int MsOpcodeBuf(int opcode, int version, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIOpcode(My(), opcode, version, 0, 0, buffer, length);
}

int MsDumpInfo(FILE *out, const unsigned char *m, int length) {
  if (out == nullptr)
    return MSOP_EINVAL;
  if (m == nullptr) {
    fprintf(out, "msinfo = NULL\n");
    return MSOP_EINVAL;
  }
  if (length <= 3) {
    fprintf(out, "inalid length %d, expected %d\n", length, 4);
    return MSOP_EINVAL;
  }
  char a[MS_TEXT_LEN];
  fprintf(out, "opcode  : %s\n", MsOpcodeText(m[0], a));
  fprintf(out, "retcode : %s\n", MsIErrorText(m[1], a));
  fprintf(out, "version : %d\n", m[2]);
  fprintf(out, "charset : %d\n", m[3]);
  const int op = m[0];
  if (op >= 36 && op <= 39) {
    if (length < 52)
      return MSOP_EINVAL;
    fprintf(out, " counter id : %.40s\n", reinterpret_cast<const char *>(m + 4));
    if (op == 36)
      fprintf(out, " init       : %d\n", static_cast<int>(GetBe32(m + 44)));
    else if (op != 37)
      fprintf(out, " step       : %d\n", static_cast<int>(GetBe32(m + 44)));
  }
  return 0;
}

// ---- logon records -----------------------------------------------------------------------

int MsIBuildLogonData(unsigned char *dst, const char *name, int type, unsigned short port, const NI_NODEADDR *ipv6,
                      const unsigned char *ipv4, const char *prot, const char *host, const char *misc) {
  static const char func[] = "MsIBuildLogonData";
  char t[MS_TEXT_LEN];
  PutBe16(dst, static_cast<unsigned>(type));
  PutBe16(dst + 2, port);
  if (ipv4 != nullptr)
    memcpy(dst + 4, ipv4, 4);
  else
    memset(dst + 4, 0, 4);
  int n = 8;
  Trc("%s: prot = %s (%d)\n", func, MsLogonText(type, t), n);
  if (port != 0)
    Trc("%s: port = %d (%d)\n", func, port, n);
  const struct {
    const char *text, *label;
    int max;
  } fields[4] = {{name, "name", 128}, {prot, "protname", 128}, {host, "host", 256}, {misc, "misc", 256}};
  for (const auto &f : fields) {
    int len = 0;
    if (f.text != nullptr) {
      len = static_cast<int>(strnlen(f.text, static_cast<size_t>(f.max)));
      MsCpToNet(reinterpret_cast<char *>(dst + n + 2), len, nullptr, f.text, len);
      Trc("%s: %s = %s (%d)\n", func, f.label, f.text, n);
    }
    PutBe16(dst + n, static_cast<unsigned>(len));
    n += 2 + len;
  }
  if (ipv6 != nullptr) {
    PutBe16(dst + n, 16);
    memcpy(dst + n + 2, ipv6->addr, 16);
    n += 18;
    Trc("%s: addr (IPv6) = %s (%d)\n", func, NiAddrToStrStatic(ipv6, 1), n);
  }
  dst[n++] = 0xff;
  dst[n++] = 0xff;
  return n;
}

int MsIExtractLogon(const unsigned char *rec, int length, short *type, char *host, int host_cap, NI_NODEADDR *ipv6,
                    unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap) {
  static const char func[] = "MsIExtractLogon";
  if (rec == nullptr || length < 10) {
    DpTrcErrAt(tf, kModuleFile, __LINE__, "%s: record of %d bytes", func, length);
    return MSEINVAL;
  }
  if (host != nullptr && host_cap > 0)
    host[0] = '\0';
  if (misc != nullptr && misc_cap > 0)
    misc[0] = '\0';
  if (type != nullptr)
    *type = static_cast<short>(GetBe16(rec));
  if (port != nullptr)
    *port = static_cast<unsigned short>(GetBe16(rec + 2));
  if (ipv4 != nullptr)
    memcpy(ipv4, rec + 4, 4);
  uint32_t v4;
  memcpy(&v4, rec + 4, 4);
  if (ipv6 != nullptr)
    *ipv6 = NiTransIPv4ToNode(v4);
  int at = 8;
  // Client name, protocol name, host, misc: each a 16-bit length and its text.
  for (int f = 0; f < 4; ++f) {
    if (at + 2 > length)
      return MSEINVAL;
    const int n = static_cast<int>(GetBe16(rec + at));
    at += 2;
    if (n > length - at) {
      DpTrcErrAt(tf, kModuleFile, __LINE__, "%s: field of %d bytes beyond the record", func, n);
      return MSEINVAL;
    }
    if (f == 2) {
      GetText(host, host_cap, rec + at, n);
      if (host != nullptr && host_cap > 0)
        Trc("%s: host = %s\n", func, host);
    } else if (f == 3) {
      GetText(misc, misc_cap, rec + at, n);
      if (misc != nullptr && misc_cap > 0)
        Trc("%s: misc = %s\n", func, misc);
    }
    at += n;
  }
  if (at + 2 > length)
    return MSEINVAL;
  unsigned mark = GetBe16(rec + at);
  at += 2;
  if (mark != 0xffff) {
    if (static_cast<int>(mark) > length - at)
      return MSEINVAL;
    if (mark == 16 && ipv6 != nullptr) {
      memcpy(ipv6->addr, rec + at, 16);
      Trc("%s: addr (IPv6) = %s\n", func, NiAddrToStrStatic(ipv6, 1));
    }
    at += static_cast<int>(mark);
    if (at + 2 > length)
      return MSEINVAL;
    mark = GetBe16(rec + at);
  }
  if (mark == 0xffff)
    Trc("%s: buffer terminated\n", func);
  return KUV_O_K;
}

int MsExtractLogon(const unsigned char *rec, short *type, void *, void *, char *host, int host_cap, NI_NODEADDR *ipv6,
                   unsigned short *port, char *misc, int misc_cap) {
  return MsIExtractLogon(rec, MS_LOGON_REC_MAX, type, host, host_cap, ipv6, nullptr, port, misc, misc_cap);
}
int MsExtractLogon2(const unsigned char *rec, short *type, void *, void *, char *host, int host_cap,
                    NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap) {
  return MsIExtractLogon(rec, MS_LOGON_REC_MAX, type, host, host_cap, ipv6, ipv4, port, misc, misc_cap);
}

// ---- logon entries -----------------------------------------------------------------------

int MsISetLogon(MsConnection *conn, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                const unsigned char *ipv4, unsigned short port, const char *misc, int wait, int timeout,
                unsigned char *buffer, int *length) {
  static const char func[] = "MsISetLogon";
  if (type < 2 || type > MS_LOGON_MAX) {
    Trc("%s: prot out of range (%d)\n", func, type);
    return MSOP_EINVAL;
  }
  unsigned char req[MS_OP_HDR_LEN + MS_LOGON_REC_MAX];
  OpHeader(req, MS_SET_LOGON, 1, 1);
  const int n = MS_OP_HDR_LEN + MsIBuildLogonData(req + MS_OP_HDR_LEN, nullptr, type, port, ipv6, ipv4, prot, host,
                                                  misc);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_SET_LOGON, req, n, wait, timeout, buffer, length, &reply, &rlen);
  if (rc == KUV_O_K && wait && !Filled(buffer, length))
    Trc("%s: ok\n", func);
  return rc;
}

int MsSetLogon(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6, unsigned short port,
               const char *misc, int wait, int timeout) {
  return MsISetLogon(My(), type, prot, host, ipv6, MappedV4(ipv6), port, misc, wait, timeout, nullptr, nullptr);
}
int MsRSetLogon(int handle, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                unsigned short port, const char *misc, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsISetLogon(c, type, prot, host, ipv6, MappedV4(ipv6), port, misc, wait, timeout, nullptr, nullptr);
  });
}
int MsSetLogonBuf(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6, unsigned short port,
                  const char *misc, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsISetLogon(My(), type, prot, host, ipv6, MappedV4(ipv6), port, misc, 0, 0, buffer, length);
}

int MsIDelLogon(MsConnection *conn, int type, int wait, int timeout, unsigned char *buffer, int *length) {
  static const char func[] = "MsDelLogon";
  if (type < 0 || type > MS_LOGON_MAX) {
    Trc("%s: prot out of range (%d)\n", func, type);
    return MSOP_EINVAL;
  }
  Trc("%s\n", func);
  unsigned char req[MS_OP_HDR_LEN + 32];
  OpHeader(req, MS_DEL_LOGON, 1, 1);
  const int n = MS_OP_HDR_LEN + MsIBuildLogonData(req + MS_OP_HDR_LEN, nullptr, type, 0, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_DEL_LOGON, req, n, wait, timeout, buffer, length, &reply, &rlen);
  if (rc == KUV_O_K && wait && !Filled(buffer, length)) {
    char t[MS_TEXT_LEN];
    Trc("%s : removed %s ok\n", func, MsLogonText(type, t));
  }
  return rc;
}
int MsDelLogon(int type, int wait, int timeout) { return MsIDelLogon(My(), type, wait, timeout, nullptr, nullptr); }
int MsRDelLogon(int handle, int type, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsIDelLogon(c, type, wait, timeout, nullptr, nullptr); });
}
int MsDelLogonBuf(int type, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIDelLogon(My(), type, 0, 0, buffer, length);
}

int MsIGetLogon(MsConnection *conn, const char *name, int type, char *host, int host_cap, NI_NODEADDR *ipv6,
                unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap, int wait, int timeout,
                unsigned char *buffer, int *length) {
  static const char func[] = "MsGetLogon";
  if (name == nullptr) {
    Trc("%s: name not specified\n", func);
    return MSOP_EINVAL;
  }
  if (type < 0 || type > MS_LOGON_MAX) {
    Trc("%s: prot out of range (%d)\n", func, type);
    return MSOP_EINVAL;
  }
  Trc("%s\n", func);
  unsigned char req[MS_OP_HDR_LEN + MS_LOGON_REC_MAX];
  OpHeader(req, MS_GET_LOGON, 1, 1);
  const int n = MS_OP_HDR_LEN + MsIBuildLogonData(req + MS_OP_HDR_LEN, name, type, 0, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_GET_LOGON, req, n, wait, timeout, buffer, length, &reply, &rlen);
  if (rc != KUV_O_K || !wait || Filled(buffer, length) || reply == nullptr)
    return rc;
  // The outputs change only when the whole record could be read.
  char h[257], m[257];
  NI_NODEADDR a6;
  unsigned char a4[4];
  unsigned short p = 0;
  rc = MsIExtractLogon(reply + MS_OP_HDR_LEN, rlen - MS_OP_HDR_LEN, nullptr, h, sizeof h, &a6, a4, &p, m, sizeof m);
  if (rc != KUV_O_K)
    return rc;
  if (host != nullptr && host_cap > 0)
    GetText(host, host_cap, reinterpret_cast<const unsigned char *>(h), static_cast<int>(strlen(h)));
  if (misc != nullptr && misc_cap > 0)
    GetText(misc, misc_cap, reinterpret_cast<const unsigned char *>(m), static_cast<int>(strlen(m)));
  if (ipv6 != nullptr)
    *ipv6 = a6;
  if (ipv4 != nullptr)
    memcpy(ipv4, a4, 4);
  if (port != nullptr)
    *port = p;
  return KUV_O_K;
}

int MsGetLogon(const char *name, int type, void *, char *host, int host_cap, NI_NODEADDR *ipv6, unsigned short *port,
               char *misc, int misc_cap, int wait, int timeout) {
  return MsIGetLogon(My(), name, type, host, host_cap, ipv6, nullptr, port, misc, misc_cap, wait, timeout, nullptr,
                     nullptr);
}
int MsRGetLogon(int handle, const char *name, int type, void *, char *host, int host_cap, NI_NODEADDR *ipv6,
                unsigned short *port, char *misc, int misc_cap, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetLogon(c, name, type, host, host_cap, ipv6, nullptr, port, misc, misc_cap, wait, timeout, nullptr,
                       nullptr);
  });
}
int MsGetLogon2(const char *name, int type, void *, char *host, int host_cap, NI_NODEADDR *ipv6, unsigned char *ipv4,
                unsigned short *port, char *misc, int misc_cap, int wait, int timeout) {
  return MsIGetLogon(My(), name, type, host, host_cap, ipv6, ipv4, port, misc, misc_cap, wait, timeout, nullptr,
                     nullptr);
}
int MsGetLogonBuf(const char *name, int type, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetLogon(My(), name, type, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, buffer, length);
}

namespace {

int NextLogon(const char *func, int type, char *host, int host_cap, NI_NODEADDR *ipv6, unsigned char *ipv4,
              unsigned short *port, char *misc, int misc_cap, int wait, int timeout) {
  if (type < 2 || type > MS_LOGON_MAX) {
    Trc("%s: prot out of range (%d)\n", func, type);
    return MSOP_EINVAL;
  }
  return MsIGetLogon(My(), "*", type, host, host_cap, ipv6, ipv4, port, misc, misc_cap, wait, timeout, nullptr,
                     nullptr);
}

} // namespace

int MsGetNextLogon(int type, char *host, int host_cap, NI_NODEADDR *ipv6, unsigned short *port, char *misc,
                   int misc_cap, int wait, int timeout) {
  return NextLogon("MsGetNextLogon", type, host, host_cap, ipv6, nullptr, port, misc, misc_cap, wait, timeout);
}
int MsGetNextLogon2(int type, char *host, int host_cap, NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port,
                    char *misc, int misc_cap, int wait, int timeout) {
  return NextLogon("MsGetNextLogon2", type, host, host_cap, ipv6, ipv4, port, misc, misc_cap, wait, timeout);
}
int MsGetLogonGroup(const char *group, NI_NODEADDR *ipv6, unsigned short *port, char *misc, int misc_cap, int wait,
                    int timeout) {
  return MsIGetLogon(My(), group, MS_LOGON_DIAG_LB, nullptr, 0, ipv6, nullptr, port, misc, misc_cap, wait, timeout,
                     nullptr, nullptr);
}

int MsIGetLogonGroupZpc(MsConnection *conn, const char *group, NI_NODEADDR *ipv6, unsigned char *ipv4,
                        unsigned short *port, char *first, int first_cap, char *second, int second_cap, int wait,
                        int timeout) {
  char m[257] = "";
  int rc = MsIGetLogon(conn, group, MS_LOGON_DIAG_LBS, nullptr, 0, ipv6, ipv4, port, m, sizeof m, wait, timeout,
                       nullptr, nullptr);
  if (rc != KUV_O_K)
    return rc;
  if (first != nullptr && first_cap > 0)
    first[0] = '\0';
  if (second != nullptr && second_cap > 0)
    second[0] = '\0';
  char *cursor = nullptr;
  // Each output is cut to its capacity and always terminated.
  auto put = [](char *dst, int cap, const char *src) {
    if (dst == nullptr || cap <= 0 || src == nullptr)
      return;
    size_t n = strnlen(src, static_cast<size_t>(cap - 1));
    memcpy(dst, src, n);
    dst[n] = '\0';
  };
  put(first, first_cap, ThrStrtok(m, " ", &cursor));
  put(second, second_cap, ThrStrtok(nullptr, "\n", &cursor));
  return KUV_O_K;
}
int MsGetLogonGroupZpc(const char *group, NI_NODEADDR *ipv6, unsigned short *port, char *first, int first_cap,
                       char *second, int second_cap, int wait, int timeout) {
  return MsIGetLogonGroupZpc(My(), group, ipv6, nullptr, port, first, first_cap, second, second_cap, wait, timeout);
}

// ---- client list notices -----------------------------------------------------------------

int MsILongClientList(MsConnection *conn, int wait, int timeout) {
  static const char func[] = "MsILongClientList";
  unsigned char req[MS_OP_HDR_LEN];
  OpHeader(req, MS_SERVER_LONG_LIST, 1, 0);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_SERVER_LONG_LIST, req, sizeof req, wait, timeout, nullptr, nullptr, &reply, &rlen);
  if (rc == KUV_O_K)
    Trc("%s : can get long client list (in multiple parts)\n", func);
  return rc;
}
int MsLongClientList(int wait, int timeout) { return MsILongClientList(My(), wait, timeout); }
int MsRLongClientList(int handle, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsILongClientList(c, wait, timeout); });
}

int MsIClientListAsync(MsConnection *conn) {
  unsigned char req[MS_OP_HDR_LEN];
  OpHeader(req, MS_SERVER_LST, MS_CLIENT_LIST_VERSION, 1);
  return MsOpSendReceive(conn, MS_SERVER_LST, req, sizeof req, nullptr, nullptr, 0, 0, MS_REQUEST);
}
int MsClientListAsync(void) { return MsIClientListAsync(My()); }
int MsRClientListAsync(int handle) {
  return OnHandle(handle, [](MsConnection *c) { return MsIClientListAsync(c); });
}

int MsISendMeChangesEx(MsConnection *conn, int wait, int timeout, int opcode, int version) {
  static const char func[] = "MsSendMyChangesEx";
  unsigned char req[MS_OP_HDR_LEN];
  OpHeader(req, opcode & 0xff, version & 0xff, 0);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, opcode & 0xff, req, sizeof req, wait, timeout, nullptr, nullptr, &reply, &rlen);
  if (rc == KUV_O_K)
    Trc("%s : will be notified on client list changes\n", func);
  return rc;
}
int MsSendMeChangesEx(int wait, int timeout, int opcode, int version) {
  return MsISendMeChangesEx(My(), wait, timeout, opcode, version);
}
int MsRSendMeChangesEx(int handle, int wait, int timeout, int opcode, int version) {
  return OnHandle(handle, [&](MsConnection *c) { return MsISendMeChangesEx(c, wait, timeout, opcode, version); });
}
int MsSendMeChanges(int wait, int timeout) { return MsISendMeChangesEx(My(), wait, timeout, MS_SERVER_CHG, 4); }

// ---- release information -----------------------------------------------------------------

int MsISetRelInfoForClient(MsConnection *conn, const char *name, const char *release, int n1, int n2, int n3,
                           int *subsystem, int wait, int timeout, unsigned char *buffer, int *length) {
  static const char func[] = "MsSetRelInfoForClient";
  unsigned char req[74] = {};
  OpHeader(req, MS_SET_PROPERTY, 1, 0);
  PutClientName(req + 4, name);
  PutBe32(req + 44, MS_PROPERTY_RELINFO);
  if (release != nullptr)
    MsCpToNet(reinterpret_cast<char *>(req + 48), 10, nullptr, release, static_cast<int>(strnlen(release, 10)));
  PutBe32(req + 58, static_cast<uint32_t>(n1));
  PutBe32(req + 62, static_cast<uint32_t>(n2));
  PutBe32(req + 66, static_cast<uint32_t>(n3));
  int n = 70;
  if (subsystem != nullptr) {
    PutBe32(req + 70, static_cast<uint32_t>(*subsystem));
    n = 74;
  }
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_SET_PROPERTY, req, n, wait, timeout, buffer, length, &reply, &rlen);
  if (rc == KUV_O_K && wait && subsystem != nullptr && reply != nullptr && !Filled(buffer, length)) {
    if (rlen < 74)
      return MSEINVAL;
    *subsystem = static_cast<int>(GetBe32(reply + 70));
    Trc("%s : received subsystem %d\n", func, *subsystem);
  }
  return rc;
}
int MsSetRelInfoForClient(const char *name, const char *release, int n1, int n2, int n3, int wait, int timeout) {
  return MsISetRelInfoForClient(My(), name, release, n1, n2, n3, nullptr, wait, timeout, nullptr, nullptr);
}
int MsRSetRelInfoForClient(int handle, const char *name, const char *release, int n1, int n2, int n3, int wait,
                           int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsISetRelInfoForClient(c, name, release, n1, n2, n3, nullptr, wait, timeout, nullptr, nullptr);
  });
}
int MsSetRelInfoForClientBuf(const char *name, const char *release, int n1, int n2, int n3, unsigned char *buffer,
                             int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsISetRelInfoForClient(My(), name, release, n1, n2, n3, nullptr, 0, 0, buffer, length);
}

// ---- security names, names by address, access check ----------------------------------------

int MsIParseSecurityKey(const unsigned char *reply, int len, int opcode, char *key) {
  int at = 10;
  if (opcode == MS_GET_SECURITY_KEY)
    at = len >= MS_OP_HDR_LEN && reply[2] == 1 && reply[3] == 11 ? 24 : 44;
  if (len < at + MS_SECURITY_KEY_LEN)
    return MSEINVAL;
  GetText(key, MS_SECURITY_KEY_LEN + 1, reply + at, MS_SECURITY_KEY_LEN);
  return KUV_O_K;
}

int MsIParseNameReply(const unsigned char *reply, int len, int form1, const unsigned char **name, int *name_len) {
  const int at = form1 ? 10 : 22;
  if (len < at + 4)
    return MSEINVAL;
  // The name is as long as the reply holds, whatever its length field says.
  const uint32_t said = GetBe32(reply + at);
  if (said > static_cast<uint32_t>(len - at - 4))
    return MSEINVAL;
  *name = reply + at + 4;
  *name_len = static_cast<int>(said);
  return KUV_O_K;
}

int MsIParseAclReply(const unsigned char *reply, int len, int *result, const unsigned char **text) {
  if (len < 6)
    return MSEINVAL;
  *result = static_cast<int>(GetBe16(reply + 4));
  *text = nullptr;
  if (*result == MSOP_ACCESS_DENIED) {
    if (len < 6 + 46)
      return MSEINVAL;
    *text = reply + 6;
  }
  return KUV_O_K;
}

namespace {

char seckey_name[MS_SECURITY_KEY_LEN + 1];
char seckey_addr[MS_SECURITY_KEY_LEN + 1];
char *appl_server_name = nullptr;
size_t appl_server_cap = 0;

} // namespace

int MsISetMySecurityKey(MsConnection *conn, const char *name, const char *key, int wait, int timeout) {
  static const char func[] = "MsISetMySecurityKey";
  unsigned char req[300] = {};
  OpHeader(req, MS_SET_SECURITY_KEY, 1, 0);
  PutClientName(req + 4, name);
  if (key != nullptr)
    MsCpToNet(reinterpret_cast<char *>(req + 44), MS_SECURITY_KEY_LEN, nullptr, key,
              static_cast<int>(strnlen(key, MS_SECURITY_KEY_LEN)));
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_SET_SECURITY_KEY, req, sizeof req, wait, timeout, nullptr, nullptr, &reply, &rlen);
  if (rc == KUV_O_K && wait)
    Trc("%s : security name %s for %s set succesfully\n", func, key != nullptr ? key : "",
        name != nullptr ? name : "");
  return rc;
}
int MsSetMySecurityKey(const char *name, const char *key, int wait, int timeout) {
  return MsISetMySecurityKey(My(), name, key, wait, timeout);
}
int MsRSetMySecurityKey(int handle, const char *name, const char *key, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) { return MsISetMySecurityKey(c, name, key, wait, timeout); });
}

int MsIGetSecurityKeyByName(MsConnection *conn, const char *name, char **key, int wait, int timeout,
                            unsigned char *buffer, int *length) {
  static const char func[] = "MsGetSecurityKeyByName";
  unsigned char req[300] = {};
  OpHeader(req, MS_GET_SECURITY_KEY, 1, 11);
  PutClientName(req + 4, name);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_GET_SECURITY_KEY, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (rc != KUV_O_K || !wait || Filled(buffer, length) || reply == nullptr)
    return rc;
  if (MsIParseSecurityKey(reply, rlen, MS_GET_SECURITY_KEY, seckey_name) != KUV_O_K)
    return MSEINVAL;
  if (key != nullptr)
    *key = seckey_name;
  Trc("%s : received security key >%s< from client %s\n", func, seckey_name, name != nullptr ? name : "");
  return KUV_O_K;
}
int MsGetSecurityKeyByName(const char *name, char **key, int wait, int timeout) {
  return MsIGetSecurityKeyByName(My(), name, key, wait, timeout, nullptr, nullptr);
}
int MsRGetSecurityKeyByName(int handle, const char *name, char **key, int wait, int timeout) {
  return OnHandle(handle,
                  [&](MsConnection *c) { return MsIGetSecurityKeyByName(c, name, key, wait, timeout, nullptr, nullptr); });
}
int MsGetSecurityKeyByNameBuf(const char *name, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetSecurityKeyByName(My(), name, nullptr, 0, 0, buffer, length);
}

int MsIGetSecurityKeyByIpAdr(MsConnection *conn, const NI_NODEADDR *ipv6, const unsigned char *ipv4,
                             unsigned short port, char **key, int wait, int timeout, unsigned char *buffer,
                             int *length) {
  static const char func[] = "MsGetSecurityKeyByIpAdr";
  unsigned char req[282] = {};
  OpHeader(req, MS_GET_SECURITY_KEY2, 2, 0);
  if (ipv4 != nullptr)
    memcpy(req + 4, ipv4, 4);
  PutBe16(req + 8, port);
  if (ipv6 != nullptr)
    memcpy(req + 266, ipv6->addr, 16);
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_GET_SECURITY_KEY2, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (rc != KUV_O_K || !wait || Filled(buffer, length) || reply == nullptr)
    return rc;
  if (MsIParseSecurityKey(reply, rlen, MS_GET_SECURITY_KEY2, seckey_addr) != KUV_O_K)
    return MSEINVAL;
  if (key != nullptr)
    *key = seckey_addr;
  Trc("%s : received security key >%s< from client\n", func, seckey_addr);
  return KUV_O_K;
}
int MsGetSecurityKeyByIpAdr(const NI_NODEADDR *ipv6, unsigned short port, char **key, int wait, int timeout) {
  return MsIGetSecurityKeyByIpAdr(My(), ipv6, MappedV4(ipv6), port, key, wait, timeout, nullptr, nullptr);
}
int MsRGetSecurityKeyByIpAdr(int handle, const NI_NODEADDR *ipv6, unsigned short port, char **key, int wait,
                             int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetSecurityKeyByIpAdr(c, ipv6, MappedV4(ipv6), port, key, wait, timeout, nullptr, nullptr);
  });
}
int MsGetSecurityKeyByIpAdrV4(const unsigned char *ipv4, unsigned short port, char **key, int wait, int timeout) {
  return MsIGetSecurityKeyByIpAdr(My(), nullptr, ipv4, port, key, wait, timeout, nullptr, nullptr);
}
int MsGetSecurityKeyByIpAdrBuf(const NI_NODEADDR *ipv6, unsigned short port, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetSecurityKeyByIpAdr(My(), ipv6, MappedV4(ipv6), port, nullptr, 0, 0, buffer, length);
}

int MsIGetNameByIpAdr(MsConnection *conn, const NI_NODEADDR *ipv6, unsigned short port, char **name, int wait,
                      int timeout, unsigned char *buffer, int *length, int form1) {
  static const char func[] = "MsIGetNameByIpAdr";
  if (ipv6 == nullptr) {
    Trc("%s: ipadr = NULL\n", func);
    return MSOP_EINVAL;
  }
  unsigned char req[27] = {};
  if (!form1) {
    OpHeader(req, MS_IP_PORT_TO_NAME, 2, 0);
    memcpy(req + 4, ipv6->addr, 16);
    PutBe16(req + 20, port);
  } else {
    OpHeader(req, MS_IP_PORT_TO_NAME, 1, 0);
    const uint32_t v4 = NiTransNodeToIPv4(*ipv6);
    memcpy(req + 4, &v4, 4);
    PutBe16(req + 8, port);
  }
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_IP_PORT_TO_NAME, req, sizeof req, wait, timeout, buffer, length, &reply, &rlen);
  if (rc != KUV_O_K || !wait || Filled(buffer, length) || reply == nullptr)
    return rc;
  if (!form1 && reply[2] != 2)
    return MsIGetNameByIpAdr(conn, ipv6, port, name, wait, timeout, buffer, length, 1);
  const unsigned char *text = nullptr;
  int said = 0;
  if (MsIParseNameReply(reply, rlen, form1, &text, &said) != KUV_O_K) {
    DpTrcErrAt(tf, kModuleFile, __LINE__, "%s: name beyond a reply of %d bytes", func, rlen);
    return MSEINVAL;
  }
  const size_t n = static_cast<size_t>(said);
  if (appl_server_name == nullptr || appl_server_cap < n + 1) {
    char *p = static_cast<char *>(malloc(n + 1));
    if (p == nullptr) {
      Trc("%s: failed %s (%s)\n", func, ErrName(MSENOMEM), strerror(errno));
      return MSENOMEM;
    }
    free(appl_server_name);
    appl_server_name = p;
    appl_server_cap = n + 1;
  }
  GetText(appl_server_name, static_cast<int>(n + 1), text, static_cast<int>(n));
  Trc("%s : received name >%s< len=%d for %s/%d\n", func, appl_server_name, static_cast<int>(n),
      NiAddrToStrStatic(ipv6, 1), port);
  if (name != nullptr)
    *name = appl_server_name;
  return KUV_O_K;
}
int MsGetNameByIpAdr(const NI_NODEADDR *ipv6, unsigned short port, char **name, int wait, int timeout) {
  return MsIGetNameByIpAdr(My(), ipv6, port, name, wait, timeout, nullptr, nullptr, 0);
}
int MsRGetNameByIpAdr(int handle, const NI_NODEADDR *ipv6, unsigned short port, char **name, int wait, int timeout) {
  return OnHandle(handle,
                  [&](MsConnection *c) { return MsIGetNameByIpAdr(c, ipv6, port, name, wait, timeout, nullptr, nullptr, 0); });
}
int MsGetNameByIpAdrBuf(const NI_NODEADDR *ipv6, unsigned short port, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetNameByIpAdr(My(), ipv6, port, nullptr, 0, 0, buffer, length, 0);
}

int MsIIsAllowed(MsConnection *conn, const char *host, char **text, int wait, int timeout) {
  static const char func[] = "MsIIsAllowed";
  if (text != nullptr)
    *text = nullptr;
  unsigned char req[24] = {};
  int n = MS_OP_HDR_LEN;
  if (host != nullptr) {
    NI_NODEADDR a;
    NI_RC nrc = NiHostToAddr(host, &a);
    if (nrc != KUV_O_K) {
      Trc("%s : NiHostToAddr failed %s (%d)\n", func, NiErrStr(nrc), nrc);
      return MSOP_EINVAL;
    }
    OpHeader(req, MS_CHECK_ACL, 2, 0);
    memcpy(req + 8, a.addr, 16);
    n = 24;
  } else {
    OpHeader(req, MS_CHECK_ACL, 1, 0);
  }
  unsigned char *reply = nullptr;
  int rlen = 0;
  int rc = Exchange(conn, func, MS_CHECK_ACL, req, n, wait, timeout, nullptr, nullptr, &reply, &rlen);
  if (rc != KUV_O_K || !wait || reply == nullptr)
    return rc;
  int result = 0;
  const unsigned char *denial = nullptr;
  if (MsIParseAclReply(reply, rlen, &result, &denial) != KUV_O_K)
    return MSEINVAL;
  if (result == 0) {
    Trc("%s : login as server allowed\n", func);
  } else if (result == MSOP_ACCESS_DENIED) {
    char *t = static_cast<char *>(malloc(47));
    if (t == nullptr) {
      Trc("%s : mallocU(%d) failed (%s)\n", func, 46, strerror(errno));
      return MSOP_NOMEM;
    }
    GetText(t, 47, denial, 46);
    Trc("%s : received %s\n", func, t);
    if (text != nullptr)
      *text = t;
    else
      free(t);
  } else if (result == MSOP_FILENOTFOUND) {
    Trc("%s : no acl file defined\n", func);
  }
  return result;
}
int MsIsAllowed(char **text, int wait, int timeout) {
  if (text == nullptr)
    return MSOP_EINVAL;
  return MsIIsAllowed(My(), nullptr, text, wait, timeout);
}
int MsRIsAllowed(int handle, char **text, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    if (text == nullptr)
      return MSOP_EINVAL;
    return MsIIsAllowed(c, nullptr, text, wait, timeout);
  });
}
int MsIsClientAllowed(const char *host, char **text, int wait, int timeout) {
  if (text == nullptr || host == nullptr)
    return MSOP_EINVAL;
  return MsIIsAllowed(My(), host, text, wait, timeout);
}
int MsRIsClientAllowed(int handle, const char *host, char **text, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    if (text == nullptr || host == nullptr)
      return MSOP_EINVAL;
    return MsIIsAllowed(c, host, text, wait, timeout);
  });
}

// ---- IPv4 and two-address variants -------------------------------------------------------

int MsSetLogonV2(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6, const unsigned char *ipv4,
                 unsigned short port, const char *misc, int wait, int timeout) {
  return MsISetLogon(My(), type, prot, host, ipv6, ipv4, port, misc, wait, timeout, nullptr, nullptr);
}
int MsRSetLogonV2(int handle, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                  const unsigned char *ipv4, unsigned short port, const char *misc, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsISetLogon(c, type, prot, host, ipv6, ipv4, port, misc, wait, timeout, nullptr, nullptr);
  });
}
int MsRSetLogon2(int handle, int type, const char *prot, const char *host, const NI_NODEADDR *ipv6,
                 const unsigned char *ipv4, unsigned short port, const char *misc, int wait, int timeout) {
  return MsRSetLogonV2(handle, type, prot, host, ipv6, ipv4, port, misc, wait, timeout);
}
int MsSetLogonV4(int type, const char *prot, const char *host, const unsigned char *ipv4, unsigned short port,
                 const char *misc, int wait, int timeout) {
  return MsISetLogon(My(), type, prot, host, nullptr, ipv4, port, misc, wait, timeout, nullptr, nullptr);
}
int MsRSetLogonV4(int handle, int type, const char *prot, const char *host, const unsigned char *ipv4,
                  unsigned short port, const char *misc, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsISetLogon(c, type, prot, host, nullptr, ipv4, port, misc, wait, timeout, nullptr, nullptr);
  });
}
int MsSetLogon2Buf(int type, const char *prot, const char *host, const NI_NODEADDR *ipv6, const unsigned char *ipv4,
                   unsigned short port, const char *misc, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsISetLogon(My(), type, prot, host, ipv6, ipv4, port, misc, 0, 0, buffer, length);
}
int MsSetLogonV4Buf(int type, const char *prot, const char *host, const unsigned char *ipv4, unsigned short port,
                    const char *misc, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsISetLogon(My(), type, prot, host, nullptr, ipv4, port, misc, 0, 0, buffer, length);
}
int MsExtractLogonV4(const unsigned char *rec, short *type, void *, void *, char *host, int host_cap,
                     unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap) {
  return MsIExtractLogon(rec, MS_LOGON_REC_MAX, type, host, host_cap, nullptr, ipv4, port, misc, misc_cap);
}
int MsRGetLogon2(int handle, const char *name, int type, void *, char *host, int host_cap, NI_NODEADDR *ipv6,
                 unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetLogon(c, name, type, host, host_cap, ipv6, ipv4, port, misc, misc_cap, wait, timeout, nullptr,
                       nullptr);
  });
}
int MsGetLogonV4(const char *name, int type, void *, char *host, int host_cap, unsigned char *ipv4,
                 unsigned short *port, char *misc, int misc_cap, int wait, int timeout) {
  return MsIGetLogon(My(), name, type, host, host_cap, nullptr, ipv4, port, misc, misc_cap, wait, timeout, nullptr,
                     nullptr);
}
int MsRGetLogonV4(int handle, const char *name, int type, void *, char *host, int host_cap, unsigned char *ipv4,
                  unsigned short *port, char *misc, int misc_cap, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetLogon(c, name, type, host, host_cap, nullptr, ipv4, port, misc, misc_cap, wait, timeout, nullptr,
                       nullptr);
  });
}
int MsGetNextLogonV4(int type, char *host, int host_cap, unsigned char *ipv4, unsigned short *port, char *misc,
                     int misc_cap, int wait, int timeout) {
  return NextLogon("MsGetNextLogonV4", type, host, host_cap, nullptr, ipv4, port, misc, misc_cap, wait, timeout);
}
int MsGetLogonGroup2(const char *group, NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port, char *misc,
                     int misc_cap, int wait, int timeout) {
  return MsIGetLogon(My(), group, MS_LOGON_DIAG_LB, nullptr, 0, ipv6, ipv4, port, misc, misc_cap, wait, timeout,
                     nullptr, nullptr);
}
int MsGetLogonGroupV4(const char *group, unsigned char *ipv4, unsigned short *port, char *misc, int misc_cap,
                      int wait, int timeout) {
  return MsIGetLogon(My(), group, MS_LOGON_DIAG_LB, nullptr, 0, nullptr, ipv4, port, misc, misc_cap, wait, timeout,
                     nullptr, nullptr);
}
int MsGetLogonGroupZpc2(const char *group, NI_NODEADDR *ipv6, unsigned char *ipv4, unsigned short *port, char *first,
                        int first_cap, char *second, int second_cap, int wait, int timeout) {
  return MsIGetLogonGroupZpc(My(), group, ipv6, ipv4, port, first, first_cap, second, second_cap, wait, timeout);
}
int MsGetLogonGroupZpcV4(const char *group, unsigned char *ipv4, unsigned short *port, char *first, int first_cap,
                         char *second, int second_cap, int wait, int timeout) {
  return MsIGetLogonGroupZpc(My(), group, nullptr, ipv4, port, first, first_cap, second, second_cap, wait, timeout);
}
int MsGetSecurityKeyByIpAdr2(const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned short port, char **key,
                             int wait, int timeout) {
  return MsIGetSecurityKeyByIpAdr(My(), ipv6, ipv4, port, key, wait, timeout, nullptr, nullptr);
}
int MsRGetSecurityKeyByIpAdr2(int handle, const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned short port,
                              char **key, int wait, int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetSecurityKeyByIpAdr(c, ipv6, ipv4, port, key, wait, timeout, nullptr, nullptr);
  });
}
int MsRGetSecurityKeyByIpAdrV4(int handle, const unsigned char *ipv4, unsigned short port, char **key, int wait,
                               int timeout) {
  return OnHandle(handle, [&](MsConnection *c) {
    return MsIGetSecurityKeyByIpAdr(c, nullptr, ipv4, port, key, wait, timeout, nullptr, nullptr);
  });
}
int MsGetSecurityKeyByIpAdr2Buf(const NI_NODEADDR *ipv6, const unsigned char *ipv4, unsigned short port,
                                unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetSecurityKeyByIpAdr(My(), ipv6, ipv4, port, nullptr, 0, 0, buffer, length);
}
int MsGetSecurityKeyByIpAdrV4Buf(const unsigned char *ipv4, unsigned short port, unsigned char *buffer, int *length) {
  if (!Filled(buffer, length))
    return MSOP_EINVAL;
  return MsIGetSecurityKeyByIpAdr(My(), nullptr, ipv4, port, nullptr, 0, 0, buffer, length);
}
