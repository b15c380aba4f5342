// Conversations from Java: the natives of com.kuv.qum.jni.CpicConnection
// and the static operations behind them.
//
// Java strings, arrays, offsets and lengths are checked before anything is
// copied: a string that does not fit its buffer, or a null where one is
// required, raises CpicCommunicationException naming the argument and its
// limit; a range outside an array raises ArrayIndexOutOfBoundsException.
// Only the bytes a call uses cross the boundary.
#include "ext/qum20_jni/cpicconnection.h"

#include <jni.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thr/thr.h"
#include "ext/qum20_jni/jnisupport.h"
#include "krn/lg/lgxx.h"
#include "krn/rscp/rscpcpic.h"
#include "krn/rscp/rscpmc.h"
#include "krn/rscp/rscpmc5.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/cpicts.h"
#include "krn/si/cpic/w9cpic.h"
#include "krn/si/cpic/w9cpicattach.h"
#include "krn/si/cpic/w9cpicconv.h"
#include "krn/si/cpic/w9cpicdata.h"
#include "krn/si/cpic/w9cpiczpc.h"

namespace {

// Class names of the Java exceptions the natives raise. The first carries the text of an
// RfcCommunicationException; the other two come from the argument checks below.
constexpr const char *kCommunicationException = "com/kuv/qum/jni/CpicCommunicationException";
constexpr const char *kIndexException = "java/lang/ArrayIndexOutOfBoundsException";
constexpr const char *kNullException = "java/lang/NullPointerException";
// The conversation limit, handed to CPI-C once, in init.
constexpr int kMaxConversations = 8042;
// Message-server queries time out after this many milliseconds. getASfromMS sets it again before
// each lookup.
constexpr int kLgTimeoutMs = 10000;
// The chosen server's address: room for an IPv6 text.
constexpr int kServerAddrLen = 46;
// A partner's message: eye-catcher "FREE" in EBCDIC, 8 more header bytes,
// EBCDIC text; at most this much of it is read.
constexpr unsigned char kFreeEye[4] = {0xC6, 0xD9, 0xC5, 0xC5};
// Bytes skipped before the text: the four eye-catcher bytes plus the eight further header bytes.
constexpr int kFreeHeader = 12;
// At most this many bytes of a partner message are looked at, header included, whatever status[2]
// reports.
constexpr int kFreeMax = 511;
// Room for the converted text. The conversion stops one byte short of the end, so the zero-filled
// buffer stays terminated.
constexpr size_t kFreeTextLen = 1024;
// Room for the trace file name: a directory of up to 260 characters, plus "cpic_", the process id
// and "_trace.log".
constexpr size_t kTraceNameLen = 296;
// What the setTrace native returns, without touching the trace, when the directory is null, too
// long or cannot be read.
constexpr int kTraceRefused = 20;

// Makes init's work run once per process, even when several threads call the init native at the
// same time.
std::once_flag initOnce;

// A Java exception is already pending: the native just returns.
struct JavaPending {};

// The current CPI-C error text, or empty when CPI-C has none. Callers can then build a std::string
// and an exception from it without a null check.
std::string cpicErrorText() {
  const char *t = KUV_CMPERR();
  return t != nullptr ? t : "";
}

// The Java string into a zeroed buffer of limit + 1 bytes, one byte per
// character (its low byte). False for a null that is allowed.
bool javaText(JNIEnv *env, jstring s, const char *name, char *buffer, size_t limit, bool required) {
  // Zeroing limit + 1 bytes first keeps every shorter string terminated and leaves an empty string
  // for an allowed null.
  memset(buffer, 0, limit + 1);
  if (s == nullptr) {
    if (required)
      throw RfcCommunicationException(std::string(name) + " must not be null");
    return false;
  }
  // The length is checked in UTF-16 units before GetStringChars, so an over-long string raises
  // before anything is copied. E.g. with limit 39, a 40-character service name is refused.
  jsize n = env->GetStringLength(s);
  if (n < 0 || (size_t)n > limit)
    throw RfcCommunicationException(std::string(name) + " is longer than " + std::to_string(limit) +
                                    " characters");
  // A null from GetStringChars ends the call through JavaPending, so the native returns at once
  // without raising its own exception.
  const jchar *chars = env->GetStringChars(s, nullptr);
  if (chars == nullptr)
    throw JavaPending();
  toAscii(chars, buffer, (size_t)n);
  // The characters go back to the JVM right after the copy; only buffer is used afterwards.
  env->ReleaseStringChars(s, chars);
  return true;
}

// Raises the Java exception and tells the caller to return.
[[noreturn]] void raise(JNIEnv *env, const char *className, const std::string &message) {
  // JNI only records the Java exception. Throwing JavaPending then unwinds the C++ frames, so the
  // native returns and Java sees it.
  throwJExceptionByName(env, className, message.c_str());
  throw JavaPending();
}

// The conversation id of 8 bytes into a zeroed 9-byte buffer.
void javaConvId(JNIEnv *env, jbyteArray id, char out[CPICCONN_ID_LEN + 1]) {
  // Only the first 8 bytes of a longer array are taken. The ninth byte stays 0, so the id can be
  // passed as a C string.
  memset(out, 0, CPICCONN_ID_LEN + 1);
  if (id == nullptr)
    raise(env, kNullException, "convId");
  // Shorter arrays are refused before GetByteArrayRegion, which would otherwise raise its own
  // exception. E.g. 5 bytes gives "convId: 8 bytes needed, 5 given".
  if (env->GetArrayLength(id) < CPICCONN_ID_LEN)
    raise(env, kIndexException, "convId: 8 bytes needed, " + std::to_string(env->GetArrayLength(id)) + " given");
  env->GetByteArrayRegion(id, 0, CPICCONN_ID_LEN, reinterpret_cast<jbyte *>(out));
}

// [offset, offset + length) must lie inside the array.
void checkRange(JNIEnv *env, jarray a, const char *name, jint offset, jint length) {
  if (a == nullptr)
    raise(env, kNullException, name);
  jsize size = env->GetArrayLength(a);
  // The sum is taken in jlong, so offset + length near the jint maximum cannot wrap. E.g. offset
  // 10 and length 20 on an array of 25 is refused, since 30 > 25, while an empty range at offset
  // == size passes.
  if (offset < 0 || length < 0 || (jlong)offset + (jlong)length > (jlong)size)
    raise(env, kIndexException,
          std::string(name) + ": offset " + std::to_string(offset) + ", length " + std::to_string(length) +
              " outside an array of " + std::to_string(size));
}

jbyteArray javaConvIdArray(JNIEnv *env, const char *id) {
  // A null from NewByteArray ends the native through JavaPending, with null as its result.
  jbyteArray a = env->NewByteArray(CPICCONN_ID_LEN);
  if (a == nullptr)
    throw JavaPending();
  env->SetByteArrayRegion(a, 0, CPICCONN_ID_LEN, reinterpret_cast<const jbyte *>(id));
  return a;
}

// The Zpc settings record, preset: marker, one-blank own name (the
// adapter's default identity), the flag, the protection level, initiator.
void presetZpc(unsigned char *zpc, bool on, jint qop) {
  // The rest of the record, names and library included, starts zeroed. Every text field is then
  // terminated, and an unset partner name is empty.
  memset(zpc, 0, CPIC_ZPC_DATA_LEN);
  zpc[CPIC_ZPC_MARKER] = 1;
  // The one blank stays unless zpcNames copies a Java own name over it.
  zpc[CPIC_ZPC_MYNAME] = ' ';
  zpc[CPIC_ZPC_MODE] = on ? 1 : 0;
  // Only the low byte of qop is kept; e.g. 0x102 is stored as 2.
  zpc[CPIC_ZPC_QOP] = (unsigned char)(qop & 0xFF);
  zpc[CPIC_ZPC_ROLE] = 1;
}

// The calling thread's copy area for data between Java and CPI-C (one send
// chunk or one receive), made once, never cleared: only bytes copied in are
// read.
char *copyArea(size_t size) {
  // The area only grows. A send asks for 28000 bytes and a receive for 32000, so a thread that did
  // both keeps one 32000-byte area. Contents are dropped when it grows, which does no harm, since
  // each call copies in before it reads.
  static thread_local std::unique_ptr<char[]> area;
  static thread_local size_t capacity = 0;
  if (size > capacity) {
    area.reset(new char[size]);
    capacity = size;
  }
  return area.get();
}

// A text field of the settings record, addressed by its offset.
char *zpcField(unsigned char *zpc, int at) { return reinterpret_cast<char *>(zpc + at); }

// Partner and own name of the Java arguments; the own name may be null.
void zpcNames(JNIEnv *env, unsigned char *zpc, jstring own, jstring partner) {
  // The partner name is written straight into the record; a null or a name longer than the field
  // raises.
  javaText(env, partner, "partnerZpcName", zpcField(zpc, CPIC_ZPC_PARTNERNAME), CPIC_ZPC_NAME_LEN, true);
  char name[CPIC_ZPC_NAME_LEN + 1];
  // The own name goes through a local buffer, so a null own name leaves the one-blank default in
  // place rather than zeros.
  if (javaText(env, own, "ownZpcName", name, CPIC_ZPC_NAME_LEN, false))
    memcpy(zpcField(zpc, CPIC_ZPC_MYNAME), name, sizeof name);
}

} // namespace

// ---- operations --------------------------------------------------------------------

void CpicConnection::init() {
  // The steps run in this order; cleanUp takes them down in roughly reverse order.
  std::call_once(initOnce, [] {
    ThrSharedLibraryAware();
    ThrProcInit();
    rscpi_init(-1);
    KUV_CPIC_PROCESS_ATTACH(nullptr);
    KUV_CPIC_THREAD_ATTACH();
    KUV_CMMAXCONV(kMaxConversations);
  });
}

int CpicConnection::connectAsClient(const char *gatewayHost, const char *gatewayService, const char *lu,
                                    const char *tp, unsigned char *zpcData, char *conversationId) {
  CPIC_INIT_OPT options;
  // Options start from the library defaults; only streaming is switched on.
  KUV_INIT_OPTIONS(&options);
  options.streaming = 1;
  int rc = CM_OK;
  // On success conversationId holds the 8-byte id. The attribute calls and, on their failure, the
  // delete all use it.
  KUV_STINIT4(conversationId, "QUM", lu, tp, gatewayHost, gatewayService, 'I', -1, zpcData, &options, &rc);
  if (rc == CM_OK) {
    // The LU name's length goes to STSPLN as a 32-bit count, without the terminator.
    uint32_t length = (uint32_t)strlen(lu);
    STSPLN(conversationId, lu, &length, &rc);
    if (rc == CM_OK)
      STALLC(conversationId, &rc);
    if (rc != CM_OK) {
      // A refused attribute leaves the conversation in the table: end it
      // here, nothing more to the gateway, its error text kept.
      std::string text = cpicErrorText();
      int ignored = 0;
      // The delete's own result is ignored; the refusal is what gets reported.
      KUV_CMDELETE(conversationId, &ignored);
      throw RfcCommunicationException(text);
    }
  }
  // Reached with rc not CM_OK only when KUV_STINIT4 itself failed, and then no delete is made.
  if (rc != CM_OK)
    throw RfcCommunicationException(cpicErrorText());
  // Always 0 on return; every failure leaves as an exception.
  return 0;
}

int CpicConnection::getASfromMS(const char *msHost, const char *msService, char *host, char *group,
                                unsigned short *port, unsigned char *zpcData) {
  LgSetParam(LG_TIMEOUT, kLgTimeoutMs);
  // An empty group makes the message server list its groups, and the first one is taken. When no
  // groups are listed, the group stays empty and the lookup below runs with it.
  if (group[0] == '\0') {
    LgAsListEntry *servers = nullptr;
    LgClListEntry *groups = nullptr;
    int serverCount = 0, groupCount = 0;
    int rc = LgApplSrvInfo(msHost, msService, &servers, &serverCount, &groups, &groupCount);
    if (rc == 0 && groupCount > 0 && groups != nullptr)
      snprintf(group, CPICCONN_GROUP_LEN, "%s", groups[0].group);
    else if (rc != 0)
      throw RfcCommunicationException(getLGErrorMsg(rc));
  }
  // Receives the chosen server's address as text. sizeof bounds what each Lg call writes.
  char addr[kServerAddrLen] = "";
  char serverName[CPICCONN_HOST_LEN] = "";
  unsigned char favourite = 0;
  int rc;
  // The Zpc lookup is used only when settings are given and their mode flag is set; otherwise the
  // plain group lookup runs.
  if (zpcData != nullptr && zpcData[CPIC_ZPC_MODE] != 0) {
    char zpcName[CPICCONN_ZPC_NAME_LEN] = "";
    rc = LgGroupZpcSec(msHost, msService, group, addr, sizeof addr, port, nullptr, 0, zpcName, sizeof zpcName,
                       &favourite, serverName, sizeof serverName);
    // The partner is whom Java names; only an open name takes the choice's.
    char *partner = zpcField(zpcData, CPIC_ZPC_PARTNERNAME);
    // A partner name already given by Java is kept. Only an empty one takes the chosen server's
    // Zpc name, and only after a successful lookup.
    if (rc == 0 && partner[0] == '\0')
      snprintf(partner, CPICCONN_ZPC_NAME_LEN, "%s", zpcName);
  } else {
    rc = LgGroupSec(msHost, msService, group, addr, sizeof addr, port, nullptr, 0, &favourite, serverName,
                    sizeof serverName);
  }
  if (rc != 0)
    throw RfcCommunicationException(getLGErrorMsg(rc));
  // The address text, not the server name, becomes host.
  snprintf(host, CPICCONN_HOST_LEN, "%s", addr);
  LgReset();
  return 0;
}

// Known LG codes get fixed texts; any other code falls back to the current CPI-C error text.
std::string CpicConnection::getLGErrorMsg(int code) {
  switch (code) {
  case LGEGRPNOTFOUND: return "LG group not found ";
  case LGENOZPCACTIVE: return "LG favourite server of the group does not provide an Zpc name";
  case LGETIMEOUT: return "LG timeout during connect";
  case LGENOMEM: return "LG no memory available";
  case LGEINTERN: return "LG internal error";
  default: return cpicErrorText();
  }
}

int CpicConnection::send(const char *conversationId, const char *data, int length) {
  int sent = 0;
  // Each pass sends at most 28000 bytes and moves on by the count left in chunk. E.g. 60000 bytes
  // go as 28000, 28000 and 4000; length 0 makes no CPI-C call and returns 0.
  while (sent < length) {
    int32_t chunk = std::min(length - sent, CPICCONN_SEND_CHUNK);
    int32_t rts = 0;
    int rc = CM_OK;
    STSEND(conversationId, data + sent, &chunk, &rts, &rc);
    // Any failure throws at once; the bytes of earlier chunks are already sent.
    if (rc != CM_OK)
      throw RfcCommunicationException(cpicErrorText());
    sent += chunk;
  }
  return sent;
}

int CpicConnection::receive(const char *conversationId, char *buffer, int capacity, int *status, int timeout,
                            int *received) {
  // Cleared first, so the caller never reads a stale count, including on the early return.
  if (received != nullptr)
    *received = 0;
  // A 1 in status[1] from an earlier call makes this a no-op that returns 0 and leaves status
  // untouched.
  if (status[1] == 1)
    return 0;
  status[0] = status[1] = status[2] = 0;
  int rc = CM_OK;
  // The timeout is set on the conversation anew before each receive.
  KUV_CMTIMEOUT2(conversationId, timeout, &rc);
  int32_t requested = capacity, dataReceived = 0, length = 0, statusReceived = 0, rts = 0;
  rc = CM_OK;
  STRCV(conversationId, buffer, &requested, &dataReceived, &length, &statusReceived, &rts, &rc);
  // The three CPI-C results go into status in the header's order: data received, status received,
  // length.
  status[0] = dataReceived;
  status[1] = statusReceived;
  status[2] = length;
  if (received != nullptr)
    *received = std::clamp(length, 0, capacity);
  // A timeout to retry is returned like success, not thrown.
  if (rc == CM_OK || rc == CM_KUV_TIMEOUT_RETRY)
    return rc;
  std::string message = cpicErrorText();
  // A normal partner end whose data is no partner message returns its code and keeps the data. One
  // without data, or carrying a partner message, is raised with partnerEnd's text.
  if (rc == CM_DEALLOCATED_NORMAL && length != 0 && !partnerEnd(buffer, capacity, status, &message))
    return rc;
  throw RfcCommunicationException(message);
}

bool CpicConnection::partnerEnd(const char *buffer, int capacity, int *status, std::string *message) {
  // Only bytes inside the buffer count, even when CPI-C reports more.
  int length = std::min(status[2], capacity);
  // Two bytes or fewer, or a data-received value of 0, count as an end without a message.
  if (length <= 2 || status[0] == 0) {
    *message = "Connection closed without message (CM_NO_DATA_RECEIVED)";
    return true;
  }
  // Without the four-byte eye-catcher at the start the data is ordinary, and false lets receive
  // return normally.
  if (length <= 4 || memcmp(buffer, kFreeEye, sizeof kFreeEye) != 0)
    return false;
  // E.g. a 600-byte message: n = 511, the 12 header bytes are skipped, 499 bytes of text are
  // converted and status[2] becomes 499.
  int n = std::min(length, kFreeMax);
  const char *in = buffer;
  // The header is skipped only when at least 12 bytes are present. With exactly 12, n becomes 0,
  // and message keeps the text it came in with.
  if (n > kFreeHeader - 1) {
    n -= kFreeHeader;
    in += kFreeHeader;
  }
  status[2] = n;
  if (n > 0) {
    char text[kFreeTextLen] = {};
    char *out = text;
    CpicnToUcn(&out, text + sizeof text - 1, &in, in + n, "1100");
    // Blanks at both ends are trimmed, so Java sees just the message.
    strTrimBegin(text);
    strTrimEnd(text);
    *message = text;
  }
  return true;
}

void CpicConnection::zpcLibraryFromEnvironment(unsigned char *zpcData) {
  char *lib = zpcField(zpcData, CPIC_ZPC_LIB);
  const char *fromEnv = getenv("ZPC_LIB");
  // A library already in the record wins. ZPC_LIB is copied only into an empty field, cut to 256
  // characters.
  if (lib[0] == '\0' && fromEnv != nullptr)
    snprintf(lib, CPIC_ZPC_NAME_LEN + 1, "%s", fromEnv);
}

int CpicConnection::close(const char *conversationId) {
  int rc = CM_OK;
  // The rc goes back to Java unchanged; a failed close raises nothing.
  STDEAL(conversationId, &rc);
  return rc;
}

int CpicConnection::cancel(const char *conversationId) {
  // Only the hard cancel is used.
  const int type = KUV_CM_CANCEL_HARD;
  int rc = CM_OK;
  KUV_CMCANCEL(conversationId, &type, &rc);
  return rc;
}

int CpicConnection::setTrace(int level, const char *file) { return KUV_CMTRACE(level, file); }

int CpicConnection::getTraceLevel() {
  int level = 0;
  KUV_CMGETTRACE(&level);
  return level;
}

// ---- facts about this process (no caller in the library) -------------------------

namespace {
// Process-wide caches filled on first use; an empty first byte means not yet filled.
char ownname[CPICCONN_HOST_LEN];
char ownhost[CPICCONN_HOST_LEN];
char ownipv4addr[64];
char ownipv6addr[64];
char ownusername[CPICCONN_HOST_LEN];
NI_NODEADDR ownipnodeaddr;
} // namespace

const char *CpicConnection::getOwnProgramName() {
  // A name that CPI-C leaves empty is asked for again on the next call.
  if (ownname[0] == '\0') {
    int capacity = sizeof ownname, rc = 0;
    KUV_CMGETOWNNAME(ownname, &capacity, &rc);
  }
  return ownname;
}

void CpicConnection::getOwnHostInfo() {
  // A host name that cannot be read becomes "localhost", and an address that cannot be resolved
  // becomes the local address.
  if (NiMyHostName(ownhost, sizeof ownhost) != 0)
    snprintf(ownhost, sizeof ownhost, "%s", "localhost");
  if (NiHostToAddr(ownhost, &ownipnodeaddr) != 0)
    ownipnodeaddr = NI_ADDR_LOCAL_INIT;
  NiAddrToStr(&ownipnodeaddr, ownipv6addr, sizeof ownipv6addr, 0);
  // The IPv4 text is filled only for an IPv4 address; for any other, getOwnIPAddr returns an empty
  // string.
  if (NiIIsIPv4Addr(&ownipnodeaddr))
    snprintf(ownipv4addr, sizeof ownipv4addr, "%s", ownipv6addr);
}

const char *CpicConnection::getOwnHostName() {
  // The host name is the filled marker for all four address getters, so one getOwnHostInfo call
  // serves them all.
  if (ownhost[0] == '\0')
    getOwnHostInfo();
  return ownhost;
}

const char *CpicConnection::getOwnIPAddr() {
  if (ownhost[0] == '\0')
    getOwnHostInfo();
  return ownipv4addr;
}

const char *CpicConnection::getOwnIPV6Addr() {
  if (ownhost[0] == '\0')
    getOwnHostInfo();
  return ownipv6addr;
}

const NI_NODEADDR *CpicConnection::getOwnIPNodeAddr() {
  if (ownhost[0] == '\0')
    getOwnHostInfo();
  return &ownipnodeaddr;
}

const char *CpicConnection::getOwnUserName() {
  if (ownusername[0] == '\0') {
    // sysconf can report no limit (-1); 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? (size_t)size : 16384);
    struct passwd pw, *found = nullptr;
    // A user id without an entry leaves the name empty, so it is looked up again on the next call.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
      snprintf(ownusername, sizeof ownusername, "%s", pw.pw_name);
  }
  return ownusername;
}

namespace {

// Each Zpc helper below turns a CPI-C failure into RfcInvalidParameterException with the CPI-C
// error text.
void zpcChecked(int rc) {
  if (rc != CM_OK)
    throw RfcInvalidParameterException(cpicErrorText());
}

// An explicit library wins, then ZPC_LIB, then an empty name.
const char *zpcLibrary(const char *library) {
  if (library != nullptr && library[0] != '\0')
    return library;
  const char *fromEnv = getenv("ZPC_LIB");
  return fromEnv != nullptr ? fromEnv : "";
}

} // namespace

int CpicConnection::getZpcPartnerName(const char *conversationId, char *name, int capacity) {
  int rc = CM_OK;
  KUV_CMZPCNAME(conversationId, name, capacity, &rc);
  zpcChecked(rc);
  return 0;
}

int CpicConnection::getZpcPartnerKey(const char *conversationId, unsigned char *key, int *length) {
  int rc = CM_OK;
  // *length goes in as the key buffer's capacity and comes back as the key's length.
  KUV_CMACLKEY(conversationId, key, *length, length, &rc);
  zpcChecked(rc);
  return 0;
}

int CpicConnection::zpcNameToKey(const char *library, const char *name, unsigned char *key, int *length) {
  int rc = CM_OK;
  KUV_CMNAMETOACLKEY(zpcLibrary(library), name, key, *length, length, &rc);
  zpcChecked(rc);
  return 0;
}

int CpicConnection::zpcKeyToName(const char *library, const unsigned char *key, int keyLength, char *name,
                                 int capacity) {
  int rc = CM_OK;
  KUV_CMACLKEYTONAME(zpcLibrary(library), key, keyLength, name, capacity, &rc);
  zpcChecked(rc);
  return 0;
}

int CpicConnection::threadInit() { return KUV_CPIC_THREAD_ATTACH(); }

// The thread's CPI-C state is detached before the thread library frees its keyed memory.
int CpicConnection::threadCleanUp() {
  int rc = KUV_CPIC_THREAD_DETACH();
  ThrCleanupKeyMem();
  return rc;
}

// Tears down the calling thread first, then the CPI-C process, then the rscp parts, and the thread
// library last. The result is ThrProcExit's.
int CpicConnection::cleanUp() {
  KUV_CPIC_THREAD_DETACH();
  ThrCleanupKeyMem();
  KUV_CPIC_PROCESS_DETACH();
  rscpf_finish(-1);
  rscp_rfcpro_exit();
  ThrCleanup();
  return (int)ThrProcExit();
}

// ---- natives ---------------------------------------------------------------------

KUV_API void JNICALL Java_com_kuv_qum_jni_CpicConnection_init(JNIEnv *, jclass) { CpicConnection::init(); }

KUV_API jbyteArray JNICALL Java_com_kuv_qum_jni_CpicConnection_connectToAS(JNIEnv *env, jclass, jstring gwHost,
                                                                           jstring gwService, jstring lu, jstring tp,
                                                                           jboolean zpc, jint qop, jstring ownZpcName,
                                                                           jstring partnerZpcName, jstring zpcLib) {
  try {
    char host[CPICCONN_HOST_LEN], service[CPICCONN_SERV_LEN], luText[CPICCONN_HOST_LEN], tpText[CPICCONN_SERV_LEN];
    // Each limit is the buffer size minus one for the terminator; e.g. a gateway service of more
    // than 39 characters is refused.
    javaText(env, gwHost, "gwHost", host, sizeof host - 1, true);
    javaText(env, gwService, "gwService", service, sizeof service - 1, true);
    javaText(env, lu, "lu", luText, sizeof luText - 1, true);
    javaText(env, tp, "tp", tpText, sizeof tpText - 1, true);
    unsigned char zpcData[CPIC_ZPC_DATA_LEN];
    // The record is preset even for a plain conversation, but it is then passed as null.
    presetZpc(zpcData, zpc, qop);
    if (zpc) {
      zpcNames(env, zpcData, ownZpcName, partnerZpcName);
      // With Zpc on, a library name is required here, unlike connectOverMS, which falls back to
      // ZPC_LIB.
      javaText(env, zpcLib, "zpcLib", zpcField(zpcData, CPIC_ZPC_LIB), CPIC_ZPC_NAME_LEN, true);
    }
    char id[CPICCONN_ID_LEN + 1] = {};
    // Any failure throws. On success the id reaches Java as a new 8-byte array.
    CpicConnection::connectAsClient(host, service, luText, tpText, zpc ? zpcData : nullptr, id);
    return javaConvIdArray(env, id);
  } catch (const RfcCommunicationException &e) {
    // The C++ exception becomes the Java one, and the native then returns null.
    throwJExceptionByName(env, kCommunicationException, e.text.c_str());
  } catch (const JavaPending &) {
  }
  return nullptr;
}

KUV_API jbyteArray JNICALL Java_com_kuv_qum_jni_CpicConnection_connectOverMS(JNIEnv *env, jclass, jstring msHost,
                                                                             jstring msService, jstring group,
                                                                             jstring routePrefix, jboolean zpc,
                                                                             jint qop, jstring ownZpcName,
                                                                             jstring partnerZpcName, jstring zpcLib) {
  try {
    char host[CPICCONN_HOST_LEN], service[CPICCONN_SERV_LEN], groupText[CPICCONN_GROUP_LEN];
    char prefix[CPICCONN_HOST_LEN];
    javaText(env, msHost, "msHost", host, sizeof host - 1, true);
    javaText(env, msService, "msService", service, sizeof service - 1, true);
    javaText(env, group, "group", groupText, sizeof groupText - 1, true);
    // The route prefix is optional; when given, it is put in front of the chosen server.
    bool routed = javaText(env, routePrefix, "routePrefix", prefix, sizeof prefix - 1, false);
    unsigned char zpcData[CPIC_ZPC_DATA_LEN];
    presetZpc(zpcData, zpc, qop);
    if (zpc) {
      zpcNames(env, zpcData, ownZpcName, partnerZpcName);
      if (!javaText(env, zpcLib, "zpcLib", zpcField(zpcData, CPIC_ZPC_LIB), CPIC_ZPC_NAME_LEN, false))
        CpicConnection::zpcLibraryFromEnvironment(zpcData);
    }
    char server[CPICCONN_HOST_LEN] = "";
    unsigned short port = 0;
    // The message server fills server and port. It may also fill an empty group and, with Zpc, an
    // empty partner name.
    CpicConnection::getASfromMS(host, service, server, groupText, &port, zpc ? zpcData : nullptr);
    char gwService[CPICCONN_SERV_LEN], tpText[CPICCONN_SERV_LEN];
    // E.g. port 3200 gives gateway service "3300" and TP "3200".
    snprintf(gwService, sizeof gwService, "%d", port + 100);
    snprintf(tpText, sizeof tpText, "%d", port);
    char gwHost[CPICCONN_HOST_LEN];
    // The prefix and the server are joined with no separator added.
    if (routed)
      snprintf(gwHost, sizeof gwHost, "%s%s", prefix, server);
    else
      snprintf(gwHost, sizeof gwHost, "%s", server);
    char id[CPICCONN_ID_LEN + 1] = {};
    // The chosen server's address is used as the LU, as well as for the gateway host.
    CpicConnection::connectAsClient(gwHost, gwService, server, tpText, zpc ? zpcData : nullptr, id);
    return javaConvIdArray(env, id);
  } catch (const RfcCommunicationException &e) {
    throwJExceptionByName(env, kCommunicationException, e.text.c_str());
  } catch (const JavaPending &) {
  }
  return nullptr;
}

KUV_API jint JNICALL Java_com_kuv_qum_jni_CpicConnection_send(JNIEnv *env, jclass, jbyteArray convId,
                                                              jbyteArray data, jint offset, jint length) {
  try {
    char id[CPICCONN_ID_LEN + 1];
    javaConvId(env, convId, id);
    checkRange(env, data, "data", offset, length);
    // A chunk at a time: the copy area stays as small as one CPI-C send.
    char *bytes = copyArea(CPICCONN_SEND_CHUNK);
    int sent = 0;
    while (sent < length) {
      int n = std::min(length - sent, CPICCONN_SEND_CHUNK);
      // Only the current chunk is copied out of the Java array; the range was checked above.
      env->GetByteArrayRegion(data, offset + sent, n, reinterpret_cast<jbyte *>(bytes));
      // n never exceeds the inner send's chunk size, so it starts with one STSEND for the whole
      // piece.
      sent += CpicConnection::send(id, bytes, n);
    }
    return sent;
  } catch (const RfcCommunicationException &e) {
    throwJExceptionByName(env, kCommunicationException, e.text.c_str());
  } catch (const JavaPending &) {
  }
  return 0;
}

KUV_API jint JNICALL Java_com_kuv_qum_jni_CpicConnection_receive(JNIEnv *env, jclass, jbyteArray convId,
                                                                 jbyteArray buffer, jint offset, jintArray status,
                                                                 jint timeoutMs) {
  try {
    char id[CPICCONN_ID_LEN + 1];
    javaConvId(env, convId, id);
    if (buffer == nullptr)
      raise(env, kNullException, "buffer");
    // Length 0 checks only the offset, so the offset may equal the array size, which gives
    // capacity 0.
    checkRange(env, buffer, "buffer", offset, 0);
    // status must hold at least three ints.
    checkRange(env, status, "status", 0, 3);
    jint st[3];
    env->GetIntArrayRegion(status, 0, 3, st);
    // CPI-C takes at most 32000; the rest comes with the next call.
    int capacity = std::min(env->GetArrayLength(buffer) - offset, CPICCONN_RECEIVE_MAX);
    char *bytes = copyArea(CPICCONN_RECEIVE_MAX);
    int got = 0;
    int rc = 0;
    // Remembered before the call, because receive changes st. When it was 1, nothing is written
    // back to Java.
    bool unchanged = st[1] == 1;
    try {
      rc = CpicConnection::receive(id, bytes, capacity, st, timeoutMs, &got);
    } catch (const RfcCommunicationException &) {
      // What was received reaches Java before the exception does.
      env->SetIntArrayRegion(status, 0, 3, st);
      if (got > 0)
        env->SetByteArrayRegion(buffer, offset, got, reinterpret_cast<const jbyte *>(bytes));
      // The rethrow reaches the outer handler, which raises the exception in Java.
      throw;
    }
    if (!unchanged) {
      env->SetIntArrayRegion(status, 0, 3, st);
      if (got > 0)
        env->SetByteArrayRegion(buffer, offset, got, reinterpret_cast<const jbyte *>(bytes));
    }
    // rc is the CPI-C return, such as a timeout to retry or a normal partner end with data.
    return rc;
  } catch (const RfcCommunicationException &e) {
    throwJExceptionByName(env, kCommunicationException, e.text.c_str());
  } catch (const JavaPending &) {
  }
  return 0;
}

KUV_API jint JNICALL Java_com_kuv_qum_jni_CpicConnection_close(JNIEnv *env, jclass, jbyteArray convId) {
  try {
    char id[CPICCONN_ID_LEN + 1];
    javaConvId(env, convId, id);
    // close and cancel return the CPI-C code; only a bad id raises.
    return CpicConnection::close(id);
  } catch (const JavaPending &) {
  }
  return 0;
}

KUV_API jint JNICALL Java_com_kuv_qum_jni_CpicConnection_cancel(JNIEnv *env, jclass, jbyteArray convId) {
  try {
    char id[CPICCONN_ID_LEN + 1];
    javaConvId(env, convId, id);
    return CpicConnection::cancel(id);
  } catch (const JavaPending &) {
  }
  return 0;
}

KUV_API jint JNICALL Java_com_kuv_qum_jni_CpicConnection_setTrace(JNIEnv *env, jclass, jint level, jstring dir) {
  char dirText[CPICCONN_TRACE_DIR_LEN + 1];
  try {
    // A missing or over-long directory leaves the trace as it is.
    if (!javaText(env, dir, "dir", dirText, CPICCONN_TRACE_DIR_LEN, false))
      return kTraceRefused;
  } catch (const RfcCommunicationException &) {
    return kTraceRefused;
  } catch (const JavaPending &) {
    return kTraceRefused;
  }
  char file[kTraceNameLen];
  // The directory is prefixed as given, with no separator added: "/tmp/" and process 4711 give
  // "/tmp/cpic_4711_trace.log".
  snprintf(file, sizeof file, "%scpic_%d_trace.log", dirText, (int)getpid());
  return CpicConnection::setTrace(level, file);
}

KUV_API jint JNICALL Java_com_kuv_qum_jni_CpicConnection_getTraceLevel(JNIEnv *, jclass) {
  return CpicConnection::getTraceLevel();
}
