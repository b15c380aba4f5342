// Storage of the table runtime: every long-lived block carries a header and a
// guard byte, all live blocks are chained in one process-wide list, and blocks
// and bytes are counted with their maxima. A foreign, freed or damaged block
// is reported as a runtime error (the calling thread ends). Also small byte and
// text functions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flat/kuvdefs.h"

// "IVRA" and "IVOA" read as big-endian numbers.
#define RSTG_MAGIC_LIVE 0x49565241U
#define RSTG_MAGIC_FREED 0x49564F41U
// A fill byte that leaves new data bytes as the allocator returns them.
#define RSTG_NO_FILL 222
// Free modes: one block, every tag; the tag of yx_resize's blocks.
#define RSTG_FREE_ONE 254
#define RSTG_FREE_ALL 255
#define RSTG_TAG_RESIZE 248
// The largest block size.
#define RSTG_MAX_SIZE 4294967254ULL

// In front of every block's data; the data start 16-byte aligned behind it.
typedef struct RSTG_HDR {
  uint32_t magic;
  int32_t area;
  int32_t tag;
  unsigned char *end; // the guard byte, directly behind the data
  struct RSTG_HDR *older;
  struct RSTG_HDR *newer;
  uint64_t reserved;
} RSTG_HDR;

// With null and a size: allocate; with a pointer and a size: resize; with a
// pointer and size 0: free.
typedef void *(*RSTG_ALLOC_F)(void *p, size_t size);

KUV_BEGIN_C

KUV_API void rstg_init(void);
KUV_API void rstg_exit_process(void);
KUV_API void rstg_set_alloc_f(RSTG_ALLOC_F hook);
// A block of size data bytes (fill each with fill unless it is 222); null for
// size 0 or when the allocator fails.
KUV_API void *rstg_get(int area, int tag, int ignored, uint64_t size, int fill);
// Resizes a live block; null when the allocator fails (the block stays).
KUV_API void *rstg_realloc(int ignored, void *data, int ignored2, uint64_t size, int fill);
// Mode 254 frees the block at data; other modes free every live block with
// that tag (255: any tag) whose area shares a bit with area. Returns null.
KUV_API void *rstg_free(int area, void *data, int mode, int ignored);
// 0 when every live block is intact, -1 when one is not.
KUV_API int rstg_defect(void);
KUV_API int rstg_get_stats(uint64_t *blocks, uint64_t *bytes, uint64_t *max_blocks, uint64_t *max_bytes);

KUV_API void *yx_resize(void *block, int ignored, int ignored2, const KUV_UC *source, uint64_t size, int fill);
KUV_API void *yx_resize_memset(int ignored, void *block, uint64_t old_size, uint64_t new_size, int fill,
                               const KUV_UC *source);
KUV_API void yx_storfree(void *data, int mode);
// Short-lived work buffers outside the block list.
KUV_API void *yx_GetBuffer(size_t size);
KUV_API void yx_FreeBuffer(void *buffer);
KUV_API int db_get_table_buffer_size_mb(void);

// Byte and text functions.
KUV_API int yx_csize(const KUV_UC *text, int length);
KUV_API int yx_nsize(const KUV_UC *text, int length);
KUV_API int yx_psize(const KUV_UC *name);
KUV_API void yx_xmemcpy(void *dst, const void *src, size_t length);
KUV_API size_t yx_MemCmpPos(const void *a, const void *b, size_t length);
KUV_API size_t yx_MemSpn(const void *bytes, size_t length, int value);
KUV_API size_t yx_StrSpn(const KUV_UC *text, size_t length, int value);
// "|", the bytes in printable form (\0 for NUL, \xHH for others), "|"; cut to
// whole bytes within out_size, always NUL-terminated (nothing for size 0).
KUV_API KUV_UC *yx_dumpreg(KUV_UC *out, size_t out_size, const void *bytes, size_t length);

KUV_END_C
