// Influence of the estimates of the model sources (evaluate/zinfl.cpp).
#pragma once
#include "abi/rqmodule.h"
#include "abi/rqsource.h"

enum : int32_t {
    ZINFL_MSG_NOTOPT = 220,  // 1054/220: (name length, name) the estimates are not at the optimum
};

// zinfl: the per-observation design rows (PredSource.rows) and influence
//   rows (PredSource.infl) of every evaluated, non-stored model source that
//   zinflwanted accepts; a fit made with case weights (ModInstance wgtvar)
//   weighs each record's score contribution by its weight. Returns 0; 1 out of memory (505/72); 9 a missing
//   record or layout field, a file failure, or a second pass that does not
//   give the evaluation file's rows; 16 not at the optimum (1054/220).
int zinfl(ModInstance *mi);

// zinflwanted: whether zinfl gives the source rows and influence. Not for
// excluded or stored sources, sources without design columns, TORVEXA
// subsets (no intercept, no scale of their own) and generalized-gamma
// TORVEXA sources (the derivative is taken at shape 0, the normal's): those
// are resampled with their predictor taken as given.
bool zinflwanted(const ModInstance *mi, const PredSource *ps);
