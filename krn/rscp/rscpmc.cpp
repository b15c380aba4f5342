// Conversion cache: state shared with error recording.
#include "krn/rscp/rscpmc.h"

unsigned char h_ccc_init_nice = 0;
char h_ccc_init_func[30] = {'c', 'o', 'm', 'p', 'i', 'l', 'e', '_', 't', 'i', 'm', 'e', ' ', ' ', ' ',
                            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
