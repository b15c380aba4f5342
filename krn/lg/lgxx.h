// Logon-group layer: attachment to one message server over the message
// server layer's default connection, the layer's parameters, return codes,
// error recording, mutex and the registration of replacement functions
// ("internal mode", when the layer runs inside a message server).
#pragma once

#include "base/thr/thrcsuxi.h"
#include "flat/kuvdefs.h"

#include <stdlib.h>
#include <time.h>

#include <type_traits>
#include <vector>

struct MSXXLIST;

#define LG_COMPONENT "LG"
#define LG_VERSION 5

#define LGEINTERN -1
#define LGENOMEM -2
#define LGEINVAL -3
#define LGETIMEOUT -4
#define LGENOZPCACTIVE -5
#define LGEGRPNOTFOUND -6
#define LGESRVNOTFOUND -7
#define LGENOSERVER -8
#define LGENOGROUPS -9
#define LGENOZPCACTIVEG -10
#define LGENOENT -11
#define LGEACCESSDENIED -12
#define LGEINTERN2 -13
#define LGENORFC -14
#define LGEMSLAYER -101
#define LGENILAYER -102

// Parameter ids of LgSetParam / LgGetParam.
#define LG_TIMEOUT 1
#define LG_LB_TIMEOUT 2
#define LG_LB_REQUESTS 3
#define LG_LB_CACHE_TIMEOUT 4

// A registered replacement; the layer only stores it (and its name for
// traces) and switches to internal mode. Its callers cast it to the form
// they call.
typedef void (*LG_REPL_FUNC)(void);

KUV_BEGIN_C

KUV_MACOS_API int LgInit(int flag);
KUV_MACOS_API int LgAttach(const char *host, const char *service);
KUV_MACOS_API int LgIsAttached(const char **host, const char **service);
KUV_MACOS_API int LgDetach(void);
KUV_MACOS_API int LgReset(void);
KUV_MACOS_API int LgSetParam(unsigned char id, int value);
KUV_MACOS_API int LgGetParam(unsigned char id, int *value);
// buffer: at least 16 bytes.
KUV_MACOS_API char *LgErrorText(int code, char *buffer);
KUV_MACOS_API const char *LgTxt(int code);
KUV_MACOS_API int LgErrSet(int code);
KUV_MACOS_API int LgGroupErrmsg(char *buffer, int size);
KUV_MACOS_API void LgGetJ2eeInfo(int flag);
KUV_MACOS_API int LgSetSSLParam(int ssl, int auth_type, const char *cert_path);
KUV_MACOS_API int LgReloadCert(void);

KUV_MACOS_API void LgMsGetList(LG_REPL_FUNC function, const char *name);
KUV_MACOS_API void LgMsSetMsChkVhost(LG_REPL_FUNC function, const char *name);
KUV_MACOS_API void LgMsSetMsChkVhost2(LG_REPL_FUNC function, const char *name);
KUV_MACOS_API void LgMsGetZpc(LG_REPL_FUNC function, const char *name);
KUV_MACOS_API void LgMsGetNameByIpadr(LG_REPL_FUNC function, const char *name);

KUV_END_C

// Internal to the layer.
int LgIAttach(const char *host, const char *service);
int LgIDetach(const char *host, int force);
int LgIAllocAdm(const char *host, const char *service);
// 0 or the thread library's code of a failed creation; the mutex is created
// once, however many threads call at the same time.
int LgIInitMtx(void);
// The three steps around a locked call: 0 or -13 recorded with the thread
// library's text.
int LgILock(const char *func);
int LgIUnlock(const char *func);
// Records code in the error information with the code's text filled with
// the detail (texts with "%d" take number), the layer's module and line.
int LgISetErr(int line, int code, const char *func, const char *detail, int number = 0);
// The detail text buffer of the calling thread (256 bytes).
char *LgIErrtxt(void);

// Layer state read by the other modules of the layer.
extern int lg_timeout;
extern int lg_lb_timeout;
extern int lg_lb_requests;
extern int lg_lb_cache_timeout;
extern int last_msrc;
extern int last_nirc;
extern unsigned char lg_getj2ee;
extern unsigned char lg_client_is_msgserver;
extern LG_REPL_FUNC lg_mslist, lg_mschkvhost, lg_mschkvhost2, lg_msgetzpc, lg_msgetname;

// Entries of the message server's typed storage. Every call takes the
// message server's host and service first (null host: the current
// attachment, kept open; a given host: the connection is closed at the end).
#define LG_KEY_LEN 20
#define LG_TEXT_LEN 40

typedef struct LG_INTEGER_ENTRY {
  char key[LG_KEY_LEN];
  int values[10];
} LG_INTEGER_ENTRY;

typedef struct LG_SHORT_TEXT_ENTRY {
  char key[LG_KEY_LEN];
  char text[LG_TEXT_LEN];
} LG_SHORT_TEXT_ENTRY;

#define LG_LONG_TEXT_LEN 200

typedef struct LG_LONG_TEXT_ENTRY {
  char key[LG_KEY_LEN];
  char text[LG_LONG_TEXT_LEN];
} LG_LONG_TEXT_ENTRY;

KUV_BEGIN_C
KUV_MACOS_API int LgGetInteger(const char *host, const char *service, const char *key, int values[10]);
KUV_MACOS_API int LgGetInteger2(const char *host, const char *service, LG_INTEGER_ENTRY *entry);
KUV_MACOS_API int LgSetInteger(const char *host, const char *service, const char *key, const int values[10]);
KUV_MACOS_API int LgDelInteger(const char *host, const char *service, const char *key);
// text: a buffer of 40 bytes; a text that leaves no room for its
// terminator gives -3 and an empty text.
KUV_MACOS_API int LgGetShortText(const char *host, const char *service, const char *key, char *text);
KUV_MACOS_API int LgGetShortTextSec(const char *host, const char *service, const char *key, char *text, int size);
KUV_MACOS_API int LgGetShortText2(const char *host, const char *service, LG_SHORT_TEXT_ENTRY *entry);
KUV_MACOS_API int LgSetShortText(const char *host, const char *service, const char *key, const char *text);
KUV_MACOS_API int LgDelShortText(const char *host, const char *service, const char *key);
// Read-alls: the arrays are malloc'ed for the caller, who frees them (null
// with a count of 0 when the storage holds none). They take no lock: no
// other call of the layer may run meanwhile.
KUV_MACOS_API int LgGetAllInteger(const char *host, const char *service, int *no, LG_INTEGER_ENTRY **intg);
KUV_MACOS_API int LgGetAllShortText(const char *host, const char *service, int *no, LG_SHORT_TEXT_ENTRY **text);
KUV_MACOS_API int LgGetAllAdm(const char *host, const char *service, int *intg_no, LG_INTEGER_ENTRY **intg, int *text_no,
                        LG_SHORT_TEXT_ENTRY **text, int *ltext_no, LG_LONG_TEXT_ENTRY **ltext);
// Asks the message server to dump its storage; keeps the attachment.
KUV_MACOS_API int LgDumpAdm(const char *host, const char *service);
KUV_END_C

int LgIGetInteger(const char *host, const char *service, const char *key, int values[10]);
int LgIGetShortText(const char *host, const char *service, const char *key, char *text, int size);
// buffer: 60 bytes, the key (20) and the value; raw: the value bytes as
// stored, else a text cut at 40 with a NUL after a shorter one;
// value_len: the stored value's length.
int LgIGetSingleTextAdm(const char *key, unsigned char *buffer, int raw, int *value_len);
int LgIDelAdm(const char *key, int type);
// The integer read without attach and detach: 0, -1, -4 (recorded), -11
// or -101 (code kept).
int LgIGetIntegerAdm(const char *key, int values[10]);

// One short-text entry as the internal reads hand it out: the key (20) and
// the value as in LgIGetSingleTextAdm, and that entry's own stored length.
struct LgTextAdm {
  unsigned char buffer[LG_KEY_LEN + LG_TEXT_LEN];
  int value_len;
};
// All short-text entries, paged; 0, -1, -2, -4 or -101 (code kept).
int LgIGetAllTextAdm(std::vector<LgTextAdm> *entries, int raw);

// ---- the choice of an application server of a logon group -----------------

#define LG_ANY_GROUP "_A_N_Y_"
#define LG_GROUP_LEN 20
#define LG_CACHE_SIZE 32
#define LG_RING_SIZE 128

// One application server as the layer shows it (all texts terminated).
typedef struct LgAsListEntry {
  char name[41];
  char host[33];
  char addr[46];
  char service[21];
  char servno[12];
  char msgtypes[41];
} LgAsListEntry;

// One server of a cached group: the list entry, its storage figures (the
// sixth is the quality, the eighth the delta quality, the ninth the group
// mask, the tenth the dialog work processes), its instance text and Zpc name.
typedef struct LgApplServer {
  LgAsListEntry as;
  int values[10];
  char instance[41];
  unsigned char instance_flag;
  int random;
  // 0: no Zpc name, 1: known, 2: not asked.
  unsigned char zpc_state;
  char zpcname[257];
} LgApplServer;

#define LG_QUALITY 5
#define LG_DELTA_QUALITY 7
#define LG_GROUP_MASK 8
#define LG_DIA_WP 9

// A group of the cache, or an element of a group list with balancing data.
typedef struct LgGroupEntry {
  unsigned char in_use;
  unsigned char lb_active;
  char *mshost;
  unsigned short servno;
  char group[21];
  char addr[46];
  char servno_text[12];
  char release[5];
  int time_to_reread;
  int logons_left;
  int logon_reread;
  int group_id;
  int fav_type;
  time_t first_read;
  time_t last_read;
  time_t outdated_since;
  int count;
  int vhost;
  LgApplServer *servers;
} LgGroupEntry;

// A logon group without balancing data.
typedef struct LgClListEntry {
  char group[21];
  char addr[46];
  char servno[12];
  char release[5];
} LgClListEntry;

// The list entries with the Zpc name of the server, or of the group's
// address and service (empty when there is none).
typedef struct LgAsListZpcEntry {
  LgAsListEntry as;
  char zpcname[257];
} LgAsListZpcEntry;

typedef struct LgClListZpcEntry {
  LgClListEntry cl;
  char zpcname[257];
} LgClListZpcEntry;

// The optional checks a message server may register: a server or a group
// address refused for a virtual host (non-zero: refused), and its own
// name query by address (0 and a name, or a failure).
typedef int (*LG_CHKVHOST_FUNC)(const LgApplServer *server, int vhost, int vhost2);
typedef int (*LG_CHKVHOST2_FUNC)(const char *addr, const char *servno, int vhost, int vhost2);
typedef int (*LG_GETNAME_FUNC)(const char *addr, const char *servno, char **name);
typedef int (*LG_GETZPC_FUNC)(char **zpcname, const char *addr, const char *servno);
// The application server list of a message server that runs the layer
// itself, in place of asking one (MsClientList's form).
typedef int (*LG_MSLIST_FUNC)(struct MSXXLIST **list, int *count, int timeout, int only_typed);

KUV_BEGIN_C
// Sizes: address 20, release 16, name 40 (LgGroupZpc: Zpc name 256).
KUV_MACOS_API int LgGroup(const char *host, const char *service, const char *group, char *addr, unsigned short *port,
                    char *release, unsigned char *flag, char *name);
KUV_MACOS_API int LgGroupSec(const char *host, const char *service, const char *group, char *addr, int addr_size,
                       unsigned short *port, char *release, int release_size, unsigned char *flag, char *name,
                       int name_size);
KUV_MACOS_API int LgGroupZpc(const char *host, const char *service, const char *group, char *addr, unsigned short *port,
                       char *release, char *zpcname, unsigned char *flag, char *name);
KUV_MACOS_API int LgGroupZpcSec(const char *host, const char *service, const char *group, char *addr, int addr_size,
                          unsigned short *port, char *release, int release_size, char *zpcname, int zpc_size,
                          unsigned char *flag, char *name, int name_size);
KUV_MACOS_API int LgGroupV(const char *host, const char *service, const char *group, int vhost, int vhost2, char *addr,
                     int addr_size, unsigned short *port, char *release, int release_size, unsigned char *flag,
                     char *name, int name_size);
KUV_MACOS_API int LgGroupZpcV(const char *host, const char *service, const char *group, int vhost, int vhost2, char *addr,
                        int addr_size, unsigned short *port, char *release, int release_size, char *zpcname,
                        int zpc_size, unsigned char *flag, char *name, int name_size);
KUV_MACOS_API int LgGroupDetails(const char *host, const char *service, const char *group, char *addr,
                           unsigned short *port, char *release, char *zpcname, unsigned char *flag, char *name,
                           LgGroupEntry **details);
KUV_MACOS_API int LgGroupDetailsSec(const char *host, const char *service, const char *group, char *addr, int addr_size,
                              unsigned short *port, char *release, int release_size, char *zpcname, int zpc_size,
                              unsigned char *flag, char *name, int name_size, LgGroupEntry **details);
KUV_MACOS_API int LgGroupReread(void);
KUV_MACOS_API int LgGroupFree(const char *host, const char *service, const char *group);
KUV_MACOS_API int LgGroupDetails2Str(const char *host, const char *service, const char *group, int with_zpc, char *buffer,
                               int size, int *length);
// buffer: 32 bytes at least.
KUV_MACOS_API char *LgGetFavType(int type, char *buffer);
// buffer: 33 bytes (32 characters and the terminator).
KUV_MACOS_API char *LgIDec2Dual(unsigned int mask, char *buffer);

// The lists stay owned by the layer (valid until 128 further lists of the
// same kind have been built).
KUV_MACOS_API int LgApplSrvInfo(const char *host, const char *service, LgAsListEntry **aslist, int *ascount,
                          LgClListEntry **cllist, int *clcount);
KUV_MACOS_API int LgApplSrvInfoWithZpc(const char *host, const char *service, LgAsListZpcEntry **aslist, int *ascount,
                                 LgClListZpcEntry **cllist, int *clcount);
// 1 when a server of exactly that name is logged in, else 0 (-13 when the
// layer's mutex fails); *code: the list's code.
KUV_MACOS_API int LgApplSrvAvailable(const char *host, const char *service, const char *server, int *code);
// Not locked, the attachment kept.
KUV_MACOS_API int LgClList(const char *host, const char *service, LgClListEntry **cllist, int *clcount);
KUV_MACOS_API int LgClListLb(const char *host, const char *service, LgGroupEntry **cllist, int *clcount);
KUV_MACOS_API int LgClListZpc(const char *host, const char *service, LgClListZpcEntry **cllist, int *clcount);
// The servers of a balanced group in the order of its next picks (this
// call is a pick itself); *aslist is the caller's to free.
KUV_MACOS_API int LgApplSrvList4Group(const char *host, const char *service, const char *group, LgAsListEntry **aslist,
                                int *ascount);
// *name: the message server layer's buffer, valid until its next name query.
KUV_MACOS_API int LgAdrPortToName(const char *host, const char *service, const char *addr, const char *servno,
                            char **name);
// Zpc names (*zpcname: the message server layer's buffer, valid until its
// next such query). *addr and *servno of a group point into a group list.
KUV_MACOS_API int LgGroupToAdrZpc(const char *host, const char *service, void *unused, const char *group, char **addr,
                            char **servno, char **zpcname);
KUV_MACOS_API int LgAdrToZpcName(const char *host, const char *service, void *unused, const char *addr, const char *servno,
                           char **zpcname);
KUV_MACOS_API int LgApplSrvZpcname(const char *host, const char *service, void *unused, const char *server,
                             char **zpcname);
KUV_END_C

// Lists handed out stay valid until 128 further lists of their kind: each
// new list frees the list its slot held.
template <typename T> class LgRing {
  static_assert(std::is_trivially_copyable_v<T>);

public:
  // A zeroed array of n elements (at least one), or null without memory.
  T *Take(size_t n) {
    T *fresh = static_cast<T *>(calloc(n > 0 ? n : 1, sizeof(T)));
    if (fresh == nullptr)
      return nullptr;
    free(slots_[next_]);
    slots_[next_] = fresh;
    next_ = (next_ + 1) % LG_RING_SIZE;
    return fresh;
  }

private:
  T *slots_[LG_RING_SIZE] = {};
  size_t next_ = 0;
};

// A group definition of the storage, whatever its version.
struct LgGroupDef {
  char name[21];
  char addr[46];
  char servno[12];
  char release[5];
  int group_id, fav_type, time_to_reread, logon_reread;
};

// The group definitions among the storage's short texts: one group's (none
// when it has no entry) or all. 0; -1 for a value shorter than 20 bytes;
// the storage read's code with *read_failed set.
int LgIReadGroupDefs(const char *group, std::vector<LgGroupDef> *defs, bool *read_failed);
// The message server's list of clients, or the registered replacement's.
int LgIClientList(struct MSXXLIST **list, int *count);
// A failed message server call: a time-out recorded as -4, anything else
// kept for LgErrSet as -101.
int LgIMsFailure(int line, const char *func, int rc);
// -2 recorded with "mallocR %d bytes failed (%s)".
int LgINoMemory(int line, const char *func, size_t bytes);
// The J2EE query of one server: whether to go on asking the others.
unsigned char LgIGetJ2eeInfo(LgAsListEntry *entry);
// The choice without the mutex.
int LgIGroupX(const char *host, const char *service, const char *group, char *addr, int addr_size,
              unsigned short *port, char *release, int release_size, char *zpcname, int zpc_size,
              unsigned char *flag, char *name, int name_size, LgGroupEntry **details, int vhost, int vhost2);
// The Zpc name of a group (its address and service out), of an address and
// service, or of a server by name; with the mutex, attach and detach.
int LgIZpcAdr(const char *host, const char *service, const char *group, const char *addr, const char *servno,
              const char *server, char **addr_out, char **servno_out, char **zpcname);
int LgIZpcAdrX(const char *host, const char *service, const char *group, const char *addr, const char *servno,
               const char *server, char **addr_out, char **servno_out, char **zpcname);

int LgIGroup(const char *host, const char *service, const char *group, char *addr, int addr_size,
             unsigned short *port, char *release, int release_size, char *zpcname, int zpc_size,
             unsigned char *flag, char *name, int name_size, LgGroupEntry **details, int vhost, int vhost2);
// The group definitions (one group, or all with a null group) as elements of
// the ring; 0, -1 (a definition too short), -2 or -101.
int LgIClListLb(const char *group, LgGroupEntry **list, int *count);
int LgIClList(const char *group, LgClListEntry **list, int *count);
// The Zpc name of a server at an address text and port text: 0 and the
// message server layer's buffer, -102 for texts that do not resolve, or the
// message server's code.
int LgIGetZpcname(char **zpcname, const char *addr, const char *servno);
void LgIFillAsList(LgAsListEntry *entry, const struct MSXXLIST *ms);
