/* The host header is C: a host written in C declares the export types from it. */
#include "qxgif.h"

qxReadImageW_fn qxgif_c_read_type = 0;
qxCanReadFileW_fn qxgif_c_probe_type = 0;
