/* The whole C header of libnimort for the target platform's C compiler. */
#include "nimort/nimort.h"

int probe_uses_the_table(void) { return nimort_get_api(1) != 0; }
