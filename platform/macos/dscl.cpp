// Stand-in of the directory service command. It prints KUVMAC_DSCL_OUTPUT
// (with "\n" read as a line break) and exits with KUVMAC_DSCL_STATUS (0 when
// unset); with KUVMAC_DSCL_ARGS set it first writes its arguments there, one
// per line, so that tests see the argument vector it was started with.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  if (const char *path = getenv("KUVMAC_DSCL_ARGS")) {
    if (FILE *f = fopen(path, "w")) {
      for (int i = 1; i < argc; ++i)
        fprintf(f, "%s\n", argv[i]);
      fclose(f);
    }
  }
  const char *out = getenv("KUVMAC_DSCL_OUTPUT");
  for (const char *p = out != nullptr ? out : ""; *p != '\0'; ++p) {
    if (p[0] == '\\' && p[1] == 'n') {
      putchar('\n');
      ++p;
    } else {
      putchar(*p);
    }
  }
  const char *status = getenv("KUVMAC_DSCL_STATUS");
  return status != nullptr ? atoi(status) : 0;
}
