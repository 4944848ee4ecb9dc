// The replicates' lanes built with AVX-512 (no FMA): the sweeps of
// evaluate/conc/zunolanes.h with each lane vector in one register. The
// same additions in the same order as the variant every x86-64 processor
// runs (zuno.cpp), so the same bits.
#include "evaluate/conc/zunolanes.h"

ZUNO_LANEKERN(zuno_lanes_avx512)
