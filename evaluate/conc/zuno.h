// Uno's concordance and its perturbation resampling (evaluate/conc/zuno.cpp).
#pragma once
#include <cstdint>

struct ConcState;   // evaluate/conc/zconc.h
struct ConcRow;

// zunopr: Uno's weighted counts of column col into pc (UNO_PC order).
//   Returns 0, or 1 with 505/72.
int zunopr(ConcState *cs, int32_t col, double *pc);
// zunorsmp: the standard error of a source or pair row by resampling.
//   Returns 0, or 1 with the row's standard error missing.
int zunorsmp(ConcState *cs, ConcRow *row);
