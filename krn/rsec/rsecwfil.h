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

// Permission of the files the store creates; the lock file is readable by all.
#define RSECWRDT_FILE_MODE 0600
#define RSECWRDT_LOCK_FILE_MODE 0644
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

// Opens a store file with open() flags, refusing what another user could
// have put in its place: the file's directory must belong to the effective
// user or root and be writable by nobody else; the file is never followed as
// a symbolic link and is created only anew (the truncation of O_TRUNC comes
// after the checks); it must be a regular file with one link, of the
// effective user, with no permission for group and others beyond those of
// permission. The descriptor; -1 with errno set when the open fails; or
// RSECWRDT_OPEN_UNSAFE with the reason in why (which names no file).
int rsecwrdt_openStoreFile(const char *name, int flags, unsigned permission, char *why, size_t size);
#define RSECWRDT_UNSAFE_REASON_SIZE 512
// Reports a refused file with its name and the reason into the caller's
// message: -3.
int rsecwrdt_refuseFile(const char *name, const char *why);

// Opens name with an fopen mode, through rsecwrdt_openStoreFile: a refused
// file gives -3 with its name and the reason in the caller's message. Files created by a "w" or "a" mode get
// RSECWRDT_FILE_MODE whatever the umask. 0 with the handle set, 0 with a
// NULL handle for a missing file under policies 0 and 1, else -3.
int rsecwrdt_FileOpen(const char *name, const char *mode, int missingPolicy, FILE **handle);
// The same with the permission of a created file given.
int rsecwrdt_FileOpenPermission(const char *name, const char *mode, int missingPolicy, FILE **handle,
                                unsigned permission);
// Writes all of buf at position at (retrying short writes): 0 or -1.
int rsecwrdt_writeAllAt(int fd, const unsigned char *buf, size_t len, long long at);
// Closes and clears the handle; a NULL handle is only traced.
void rsecwrdt_FileClose(const char *name, FILE **handle);
// 0 when removed or missing; -6 otherwise, reported at level 0 when
// reportAsError is set, else into the caller's message.
int rsecwrdtRemoveFile(const char *name, unsigned char reportAsError);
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
