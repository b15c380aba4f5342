// Thread library, platform layer over POSIX threads, the per-thread block and
// the thread-safe editions of the standard library's static-result calls.
//
// Inside the library the names asctime, ctime, gmtime, localtime, getpwnam,
// getpwuid, getpwent, getgrnam, getgrgid, gethostbyname, gethostbyaddr,
// gethostent, getservbyname, getservbyport, getservent, getspent, getlogin,
// readdir64, rand, srand, strtok and ttyname are the library's own hidden
// functions (declared by the standard headers): they keep their results in the
// calling thread's THR_GLOB, so every module can call them from any thread.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <netdb.h>
#include <pthread.h>
#include <pwd.h>
#include <shadow.h>
#include <stddef.h>
#include <time.h>

#include "base/thr/thrxx.h"
#include "flat/kuvdefs.h"

#define THR_ASCTIME_LEN 26
#define THR_NETBUF_LEN 1025
// Each lookup buffer starts on a pointer boundary: the reentrant lookups lay out
// their address and alias lists at the start of the buffer they are given.
#define THR_NETBUF_STRIDE ((THR_NETBUF_LEN + alignof(char *) - 1) / alignof(char *) * alignof(char *))

// Index of the fixed lookup buffers and host entries of THR_GLOB.
enum {
  THR_NET_HOSTBYNAME = 0,
  THR_NET_HOSTBYADDR = 1,
  THR_NET_HOSTENT = 2,
  THR_NET_SERVBYNAME = 3,
  THR_NET_SERVBYPORT = 4,
  THR_NET_SERVENT = 5
};

// One per thread, zero-filled when created; its heap buffers grow on demand.
typedef struct THR_GLOB {
  char asctime_buf[THR_ASCTIME_LEN];
  char ctime_buf[THR_ASCTIME_LEN];
  struct tm gmtime_tm;
  struct tm localtime_tm;
  unsigned int seed;
  char *strtok_cursor;
  char *ttyname_buf;
  size_t ttyname_size;
  struct group getgrnam_gr;
  char *getgrnam_buf;
  size_t getgrnam_size;
  struct group getgrgid_gr;
  char *getgrgid_buf;
  size_t getgrgid_size;
  struct hostent hostent[3];
  alignas(char *) char netbuf[6][THR_NETBUF_STRIDE];
  struct passwd getpwent_pw;
  char *getpwent_buf;
  size_t getpwent_size;
  char *getlogin_buf;
  size_t getlogin_size;
  struct passwd getpwnam_pw;
  char *getpwnam_buf;
  size_t getpwnam_size;
  struct passwd getpwuid_pw;
  char *getpwuid_buf;
  size_t getpwuid_size;
  struct servent getservent_se;
  struct servent getservbyname_se;
  struct servent getservbyport_se;
  struct spwd getspent_sp;
  char *getspent_buf;
  size_t getspent_size;
  struct dirent64 readdir64_de;
} THR_GLOB;

KUV_BEGIN_C

// Platform layer: one POSIX call each, errors mapped to THR_RC.
THR_RC ThrPModInit(void);
THR_RC ThrPModExit(void);
THR_RC ThrIInit(void);
THR_RC ThrIExit(void);
// Fills platform attributes from a THR_ATTR (scope, detach state, stack size
// raised to the minimums). 0 or 12 when the attribute cannot be created.
THR_RC ThrPAttrBuild(const THR_ATTR *attr, pthread_attr_t *pattr);
THR_RC ThrPCreate(const THR_ATTR *attr, THR_START_ROUTINE start, void *arg, THR_ID *id, THR_ID *pid);
THR_RC ThrPDetach(THR_ID pid);
THR_RC ThrPCancel(THR_ID pid);
THR_RC ThrPKill(THR_ID pid, int sig);
void ThrPExit(void *value) __attribute__((noreturn));
// Joins a thread known to have ended: 0 with its exit value, 5, 12.
THR_RC ThrPExitCode(THR_ID pid, void **value);
THR_RC ThrPWait(THR_ID pid, void **value);
// Waits on cond/mtx (mtx held) until *generation differs from seen or about
// one second has passed.
void ThrPWaitAll(pthread_cond_t *cond, pthread_mutex_t *mtx, const unsigned *generation, unsigned seen);
char *ThrPId2Str(char *buffer, THR_ID id);
THR_RC ThrPKeyGet(THR_KEY *key, THR_KEY_DESTRUCTOR destructor);
THR_RC ThrPKeyDel(THR_KEY key);
THR_RC ThrPKeyVarSet(THR_KEY key, void *value);
void *ThrPKeyVarGet(THR_KEY key);

// The calling thread's block, created on first use; null when the library
// cannot start, the key cannot be created or memory runs out.
THR_GLOB *ThrIGlobGet(void);
// Frees a block (null: the calling thread's own); the key's destructor.
void ThrIDestructor(void *block);

// Calls call(ctx, buffer, size) with *buf, growing it from first by step while
// the call answers ERANGE and the size tried is at most limit. 0 when the call
// succeeded, else its error number, or ENOMEM when the buffer could not grow
// (errno is then ENOMEM too). The buffer stays with the caller.
int ThrIGrowCall(char **buf, size_t *size, size_t first, size_t step, size_t limit,
                 int (*call)(void *ctx, char *buffer, size_t size), void *ctx);

// Explicit-buffer editions.
char *ThrStrtok(char *string, const char *delimiters, char **cursor);
char *ThrStrError(int number, char *buffer, int size);
char *ThrAsctime(const struct tm *tm, char *buffer);
KUV_API char *ThrCtime(const time_t *t, char *buffer);
KUV_API struct tm *ThrLocaltime(const time_t *t, struct tm *result);
struct tm *ThrGmtime(const time_t *t, struct tm *result);
int ThrRand(unsigned int *seed);

KUV_END_C
