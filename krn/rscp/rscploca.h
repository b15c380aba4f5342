// Code page migration support: the database's code pages with a map of the
// languages and the code page each needs, computed once per cache and kept
// in it; the migration tool's settings tables, which have no database here
// and give fixed answers; and the repair of a text whose end cuts a
// multi-byte character.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"
#include "krn/rscp/rscperr.h"

// Sources of a language map entry.
#define RSCPMIG_LOGIN 1
#define RSCPMIG_LOADED 2
#define RSCPMIG_ALLOWED 4
#define RSCPMIG_POSSIBLE 8

#define RSCPMIG_MAX_CPS 30
#define RSCPMIG_MAX_LANGS 256

typedef struct rscpMigLang_t {
  char language;
  uint8_t sources;
  uint8_t reserved[2];
  int32_t cp_index;  // into the answer's code page list; -1 none
} rscpMigLang_t;

KUV_BEGIN_C

// mode 0 asks the W9trans switch and works as 1; 1 the code page layer's
// tables; 2 the migration tables. The map count out is the full number of
// entries; at most `map_capacity` (at most 256) are copied.
KUV_API int GetDBMigrateCodePagesLangs9(char *def_cp4, KUV_UC (*cps)[4], int cps_capacity, int *cps_count,
                                        rscpMigLang_t *map, int map_capacity, int *map_count,
                                        rscpLineWriter_t writer, int mode);
KUV_API int GetDBMigrateCodePagesLangs8(KUV_UC (*cps)[4], int cps_capacity, int *cps_count, rscpMigLang_t *map,
                                        int map_capacity, int *map_count, rscpLineWriter_t writer, int mode);
KUV_API int GetDBMigrateCodePagesLangs7(KUV_UC (*cps)[4], int cps_capacity, int *cps_count, rscpMigLang_t *map,
                                        int map_capacity, int *map_count, rscpLineWriter_t writer);
KUV_API int GetDBMigrateCodePagesLangs(KUV_UC (*cps)[4], int cps_capacity, int *cps_count, rscpMigLang_t *map,
                                       int map_capacity, int *map_count);

// Refinements from the migration tables; nothing to refine without them: 0.
KUV_API int use_UMGLANGCP(KUV_UC (*cps)[4], int *cps_count, rscpMigLang_t *map, int *map_count, int *stats,
                          rscpLineWriter_t writer);
KUV_API int use_UMGLNOCP(KUV_UC (*cps)[4], int *cps_count, rscpMigLang_t *map, int *map_count, int *stats,
                         rscpLineWriter_t writer);

// The settings tables: no database, so each answers that nothing is there.
KUV_API int rscpLoadUmgCctlCacheW(rscpLineWriter_t writer);
KUV_API int rscpGetUmgCctlNoofCP(void);
KUV_API int rscpGetUmgCctlLine(void *a1, void *a2, void *a3, void *a4, void *a5, void *a6, void *a7, int *count);
KUV_API int rscpUmgCctlCPToMCObj(void *list, int *count, int maximum);
KUV_API int rscpUmgCctlCPToCPList(void *list, int *count, int maximum);
KUV_API void rscpUmgCctlStatistic(rscpLineWriter_t writer);
KUV_API int rscpumgGetFallBackCP(char *cp4);
KUV_API int rscpumgGetW9transSw(int *sw);
KUV_API int rscpumgGetExportToSw(int *sw);
KUV_API int rscpGetCPForImportFrom(char *cp4, unsigned char *flag);
KUV_API int rscpIsCPLikeSystemCP(const char *cp4, unsigned char *like, unsigned char *undecided);
KUV_API int rscpConvInImportFrom(const char *own_cp4, const char *import_cp4, void *arg);

// When the last of `n` bytes starts or lies inside a character cut by the
// end (in the user's code page), overwrites the cut bytes with `subst`.
// `count` (may be null) gets the number overwritten. 0, or 1 when the code
// page cannot be opened.
KUV_API int rscpUcnSubstBrokenDBC(unsigned char *text, int n, unsigned char subst, int *count);

KUV_END_C
