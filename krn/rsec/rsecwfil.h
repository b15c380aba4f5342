// Secure store: opening, closing and removing the store's files with a fixed
// retry and reporting policy, the check for backups left by an interrupted
// conversion, and the creation of the standard directory layout below an
// existing "security" directory.
#pragma once

#include <stdbool.h>
#include <stdio.h>

#include "flat/kuvdefs.h"
#include "krn/rsec/rsecwrdt.h"

// What rsecwrdt_FileOpen does with a missing file.
#define RSECWRDT_MISSING_TRACE 0  // trace WRDT-1430, result 0 with a NULL handle
#define RSECWRDT_MISSING_REPORT 1 // WRDT-1440 into the caller's message, result 0 with a NULL handle
#define RSECWRDT_MISSING_ERROR 2  // WRDT-1450, result -3 (also any other value)

// Permission of the files the store creates.
#define RSECWRDT_FILE_MODE 0600
// A lock file may be readable by all (older writers made it 0644); the store
// makes its own owner-only, so no other user can open, let alone lock, it.
#define RSECWRDT_LOCK_FILE_MODE 0644
#define RSECWRDT_LOCK_FILE_CREATE_MODE 0600
// Permission of the directories the store creates.
#define RSECWRDT_DIRECTORY_MODE 0700

// Opens failing for another reason than a missing file are tried this often.
#define RSECWRDT_OPEN_ATTEMPTS 4
#define RSECWRDT_OPEN_WAIT_MS 400

KUV_BEGIN_C

typedef struct RSecWrdtCreateDirectoriesPrivate {
  unsigned char NoUserCheck; // skip the check of the effective user
  const RSecWrdtExplicitConfiguration *ExplicitConfiguration;
  unsigned char FirstUse;
} RSecWrdtCreateDirectoriesPrivate;

typedef struct RSecWrdtCreateDirectoriesAPI {
  char *DataPath; // out: the data directory
  bool DataDirectoryCreated;
  char *KeyPath; // out: the key directory
  bool KeyDirectoryCreated;
  RSecWrdtProcessingInfo *ProcessingInfo;
  RSecWrdtCreateDirectoriesPrivate *Private;
} RSecWrdtCreateDirectoriesAPI;

typedef struct RSecWrdtRemoveFilesAPI {
  const RSecWrdtExplicitConfiguration *ExplicitConfiguration; // in: the test store whose files go
  RSecWrdtProcessingInfo *ProcessingInfo;
} RSecWrdtRemoveFilesAPI;

// rsecwrdt_openStoreFile's result for a file or directory that another user
// of the host could have planted or can change or read.
#define RSECWRDT_OPEN_UNSAFE (-2)

// Opens a directory (O_PATH) by a walk from "/" that checks every step
// (a relative name is walked over the working directory's absolute name):
// each directory on the way and each symbolic link must belong to the
// effective user or root, and no directory on the way may be writable by
// group or others unless it is sticky; the directory reached may be written
// by nobody else. Links are followed only after their check, each step is
// taken from the descriptor of the one before, so what was checked is what
// is used. The descriptor; -1 with errno set; or RSECWRDT_OPEN_UNSAFE with
// the reason in why.
int rsecwrdt_openCheckedDirectory(const char *dir, char *why, size_t size);
// The directory of a store file for the running operation: inside an API
// call the first use walks (as above) and keeps the directory until the
// outermost call ends, so that every file of one operation lies in the
// same directory; outside one it walks each time. A new descriptor the
// caller closes, with *base the file's name in it; -1 or
// RSECWRDT_OPEN_UNSAFE as above.
int rsecwrdt_storeDirectory(const char *name, const char **base, char *why, size_t size);
// Closes the directories of the operation that ended.
void rsecwrdt_forgetStoreDirectories(void);
// Opens base in an opened directory, refusing what another user could have
// put in its place: never followed as a symbolic link and created only
// anew, with permission whatever the umask (the truncation of O_TRUNC comes
// after the checks); it must be a regular file with one link, of the
// effective user, with no permission for group and others beyond those of
// permission. The descriptor; -1 with errno set; or RSECWRDT_OPEN_UNSAFE
// with the reason in why (which names no file).
int rsecwrdt_openFileAt(int dfd, const char *base, int flags, unsigned permission, char *why, size_t size);
// The same allowing up to links links.
int rsecwrdt_openFileAtLinks(int dfd, const char *base, int flags, unsigned permission, unsigned long links,
                             char *why, size_t size);
// Opens base in dfd O_PATH, never following a symbolic link, and when it is
// of the given type (S_IFDIR, S_IFREG) and the effective user's, gives it
// mode through the descriptor: for what the store made under a umask that
// took the owner's own rights. The O_PATH descriptor, or -1 with errno
// (EPERM: another user's).
int rsecwrdt_setOwnModeAt(int dfd, const char *base, unsigned type, unsigned mode);
// Opens a store file with open() flags: its directory as
// rsecwrdt_storeDirectory gives it, the file as rsecwrdt_openFileAt.
int rsecwrdt_openStoreFile(const char *name, int flags, unsigned permission, char *why, size_t size);
// The same for a file that is not one of the store's (a setting's file):
// its directory is walked afresh, without the store lock.
int rsecwrdt_openCheckedFile(const char *name, int flags, unsigned permission, char *why, size_t size);
#define RSECWRDT_UNSAFE_REASON_SIZE 512
// Reports a refused file with its name and the reason into the caller's
// message: -3.
int rsecwrdt_refuseFile(const char *name, const char *why);

// Opens name with an fopen mode, through rsecwrdt_openStoreFile: a refused
// file gives -3 with its name and the reason in the caller's message. Files
// created by a "w" or "a" mode get RSECWRDT_FILE_MODE whatever the umask
// (through rsecwrdt_openFileAt). 0 with the handle set, 0 with a NULL
// handle for a missing file under policies 0 and 1, else -3.
int rsecwrdt_FileOpen(const char *name, const char *mode, int missingPolicy, FILE **handle);
// What rsecwrdt_FileOpen reports and returns for a missing file.
int rsecwrdt_FileMissing(const char *name, const char *mode, int missingPolicy);
// The same with the permission of a created file given.
int rsecwrdt_FileOpenPermission(const char *name, const char *mode, int missingPolicy, FILE **handle,
                                unsigned permission);
// Writes all of buf at position at (retrying short writes): 0 or -1.
int rsecwrdt_writeAllAt(int fd, const unsigned char *buf, size_t len, long long at);
// Closes and clears the handle; a NULL handle is only traced.
void rsecwrdt_FileClose(const char *name, FILE **handle);
// 0 when removed or missing; -6 otherwise, reported at level 0 when
// reportAsError is set, else into the caller's message; -3 when its
// directory is refused.
int rsecwrdtRemoveFile(const char *name, unsigned char reportAsError);
// The same for base in an opened directory (dfd < 0: the open failed with
// errno); name is for the messages.
int rsecwrdt_removeFileAt(int dfd, const char *base, const char *name, unsigned char reportAsError);
// Whether a store file (or anything in its place) is there.
bool rsecwrdt_storeFileExists(const char *name);
// Renames a store file within the operation's directories: 0, or -1 with
// errno (EPERM for a refused directory, which is reported).
int rsecwrdt_renameStoreFile(const char *from, const char *to);
// Syncs the directory of a store file: 0, or -1 with errno.
int rsecwrdt_syncStoreDirectory(const char *name);
// 0 when neither backup file exists; -6 with WRDT-4380 or WRDT-4400; or the
// code of the configuration or of the open.
int rsecwrdt_checkForExistingBackupFiles(void);

// Shortens dir (in place) to its deepest existing directory, checking each
// component it removes against expected (deepest first, NULL-terminated):
// 0 with *trims the number of levels removed, -9 or -18.
int rsecwrdt_findExistingPath(char *dir, const char *const *expected, int maxTrims, int *trims);
// Creates count levels below the existing dir: expected[count - 1] first,
// expected[0] last, each with RSECWRDT_DIRECTORY_MODE. Unless noUserCheck is
// set, the effective user must be the system id in lower case and "adm".
// 0, -9 or -18.
int rsecwrdt_createPath(const char *dir, const char *const *expected, int count, unsigned char noUserCheck,
                        const char *systemId);

// Test seam: the wait between open attempts (NULL: sleep).
extern void (*rsecwrdt_openRetryWait)(unsigned milliseconds);

KUV_API RSecWrdtCreateDirectoriesAPI *RSecWrdtCreateDirectoriesAPIGet(void);
KUV_API void RSecWrdtCreateDirectories(RSecWrdtCreateDirectoriesAPI *api);
KUV_API void RSecWrdtCreateDirectoriesAPIRelease(RSecWrdtCreateDirectoriesAPI *api);

// Removes the six files of a test store, never those of the regular one.
RSecWrdtRemoveFilesAPI *RSecWrdtRemoveFilesAPIGet(void);
void RSecWrdtRemoveFiles(RSecWrdtRemoveFilesAPI *api);
void RSecWrdtRemoveFilesAPIRelease(RSecWrdtRemoveFilesAPI *api);

KUV_END_C

#ifdef __cplusplus
#include <string>

// The directory part of a file name ("." when there is none, "/" for a file
// in the root), with *base (may be null) the name within it.
std::string rsecwrdt_directoryOf(const char *name, const char **base);
// The directory of one store file through rsecwrdt_storeDirectory, for the
// *at calls; closed at the end of the scope.
struct RSecWrdtStoreDir {
  int fd = -1;                // the directory, or < 0
  const char *base = nullptr; // the file's name in it
  int error = 0;              // errno of a failed open
  char why[RSECWRDT_UNSAFE_REASON_SIZE] = "";
  explicit RSecWrdtStoreDir(const char *name);
  ~RSecWrdtStoreDir();
  RSecWrdtStoreDir(const RSecWrdtStoreDir &) = delete;
  RSecWrdtStoreDir &operator=(const RSecWrdtStoreDir &) = delete;
  bool refused() const { return fd == RSECWRDT_OPEN_UNSAFE; }
  // Reports the refusal with the file's name: -3.
  int refuse() const;

private:
  const char *name_;
};
#endif
