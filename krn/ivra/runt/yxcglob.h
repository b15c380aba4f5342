// Process-wide data of the table runtime that other layers read early: the
// status records of the language and code page layer with their pointers, the
// user block, the task status record and the load version.
//
// The records are zero-filled from load on and nothing links them until a
// program calls yx_initztta. The code page layer reads and writes the fields
// below through the pointers; everything else in the records is reserved.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flat/kuvdefs.h"

#define YX_ZTTA_SIZE 1080
#define YX_ZCSA_SIZE 856
#define YX_SPA_SIZE 12760
#define YX_SPAU_SIZE 8224
#define YX_XUSR_SIZE 111

// The user area: the login language sits at byte 21.
typedef struct SPAU {
  KUV_UC reserved_head[21];
  KUV_UC login_language;      // one language key
  KUV_UC login_code_page[4];  // four characters, no terminator
  KUV_UC saved_code_page[4];  // copy written after login
  KUV_UC reserved[YX_SPAU_SIZE - 30];
} SPAU;

// The system area.
typedef struct SPA {
  KUV_UC front_code_page[4];
  KUV_UC reserved[YX_SPA_SIZE - 4];
} SPA;

// The current user's text environment. The first three fields are the
// pointers yx_initztta fills.
typedef struct ZTTA {
  SPAU *user_area;
  SPA *system_area;
  KUV_UC *user_block; // xusr
  KUV_UC using_language;
  KUV_UC using_code_page[4];
  KUV_UC locale_code_page[4];
  KUV_UC locale_name[256]; // NUL-terminated
  KUV_UC reserved[YX_ZTTA_SIZE - 289];
} ZTTA;

// The system's language settings.
typedef struct ZCSA {
  KUV_UC process_code_page[4];
  KUV_UC system_language;
  KUV_UC second_language;
  KUV_UC operating_system[16];
  KUV_UC locale_ctype[256]; // NUL-terminated
  KUV_UC reserved[YX_ZCSA_SIZE - 278];
} ZCSA;

// Task status record. Character fields are blank-padded without a NUL. The
// message server's self-identification text is taken from number, number
// suffix, user_short, status_text and detail_text (bytes 91-93, 15-26, 27-46
// and 47-86), so these offsets are fixed.
typedef struct TSSTST {
  int16_t state; // 1 after loading, 2 after tsst2init, 3 after tsst3sa
  int16_t reserved1;
  int16_t process_mark;
  KUV_UC terminal[8];
  KUV_UC type_letter;
  KUV_UC user_short[12];
  KUV_UC status_text[20];
  KUV_UC detail_text[40];
  KUV_UC mode[2];
  KUV_UC digit;
  KUV_UC flag;
  KUV_UC number[2];
  KUV_UC number_suffix;
  KUV_UC display[8];
  KUV_UC user_full[16];
  KUV_UC pad[2];
  int32_t pid;
  KUV_UC reserved_text[20];
} TSSTST;

KUV_BEGIN_C

// The records themselves.
extern ZTTA ztta;
extern ZCSA zcsa;
extern SPA spa;
extern SPAU spau;
extern KUV_UC xusr[YX_XUSR_SIZE];

// Pointers to the records; spaptr is not exported.
KUV_EXPORT extern ZTTA *zttaptr;
KUV_EXPORT extern ZCSA *zcsaptr;
extern SPA *spaptr;
KUV_EXPORT extern SPAU *spauptr;

extern TSSTST tsstst;
// The process id tsst2init and tsst4updpid note.
extern int pid_buffer;

// "IVRA_LOCAL_LOAD_VERSION" while the library loads: 1 to 500, else 2217.
extern int IvraLoadVersion;
// The load version a value of that variable gives (null: not set).
int yx_load_version_of(const char *value);

// Links spau, spa and xusr into ztta and fills the user fields; 0.
KUV_API int yx_initztta(void);
// "000" and "IVRAUSER" into xusr, 'D' as the login language; 0.
KUV_API int yx_initztta_after_kuvinit(void);

KUV_END_C
