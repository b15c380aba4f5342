// Side information: the text file of destination sections ("DEST=...")
// with an optional COMMON_PART section of defaults, its line parser, the
// destination matcher (also ranges like PRN_[5-9]) and the reader that fills
// a caller's table of parameters. The caller holds sideinfo_cs.
#pragma once

#include <stdio.h>

#include "flat/kuvdefs.h"

typedef enum CPIC_SI_TYPE {
  CPIC_SI_TEXT = 1,  // NUL-terminated text of at most capacity characters
  CPIC_SI_CHAR = 2,  // one byte: the first character
  CPIC_SI_DIGIT = 3, // one byte: the first character minus '0'
  CPIC_SI_SHORT = 4, // 16-bit decimal number
  CPIC_SI_LONG = 5,  // 32-bit decimal number
} CPIC_SI_TYPE;

// One parameter; a table ends with a null name.
typedef struct CPIC_SI {
  const char *name;
  long name_len;
  void *value;
  int capacity; // in: most characters of a text; after a store: characters stored
  int type;
  int value_len; // length of the value text as found
  unsigned char set; // preset to 1 by the caller for values it supplied
  unsigned char from_common;
} CPIC_SI;

#define CPIC_SI_LINE_LEN 255
#define CPIC_SI_PATH_LEN 256
#define CPIC_SI_COMMON "COMMON_PART"

KUV_BEGIN_C

// 0 when the destination's section was found and the table filled, else 20
// or 24 with the detail code (451, 472, 775) through *detail.
int STIReadSideInfo(const char *path, const char *dest, CPIC_SI *table, int keep_open, int *detail, int trace_level,
                    FILE *trace_file);
// 1 when the line assigns a value to a name (buffers at least as long as the line).
int STIReadSideInfoLine(char *name, char *value, const char *line);
// 1 when the value of a DEST line selects the destination.
int STIDestFound(const char *dest, const char *dest_value, int trace_level, FILE *trace_file);
KUV_API int KUV_CMUSESIDEINFO(int use, int *rc);
// Closes the file and forgets COMMON_PART (process detach and tests).
void STISideInfoReset(void);

KUV_END_C
