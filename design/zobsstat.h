// Observation status: the OBS bits of the current observation for a model
// (design/zobsstat.cpp).
#pragma once
#include "design/zobs.h"

// ------------------------------------------------------------------ observation status
enum OBS : int {
    OBS_BADWGT   = 0x01,  // weight or frequency missing or not positive
    OBS_UNUSABLE = 0x02,  // unusable for the design
    OBS_ROLEMISS = 0x04,  // a response or extra role missing
    OBS_NEWLEVEL = 0x08,  // a CLASS value not among the levels
    OBS_CONTMISS = 0x10,  // a used continuous value missing
    OBS_EFFMISS  = 0x20,  // an effect's product or level combination missing
    OBS_ZEROROW  = 0x40,  // a union effect gives a zero row
    OBS_NOTUSABLE = 0x27, // none of these set: usable for the design
};
// zobsstat: fetches and classifies the current observation (levidx, contvals,
//   effscratch, curlag, zerorow); the three buffers (each may be null) receive
//   responses, weight and frequency. Returns the OBS bits.
int zobsstat(DesignCtx *dc, double *resp, double *wgt, double *freq);
// zlagfind: the lagged level of lag record lg for the current observation
//   into lg->curlag (-1 none, -2 a period among the first nlag): the table
//   (lagsubjover; else altsubjects when the switch value is 0, none when it
//   is missing, else subjects), the subject (its level, or a lookup of the
//   subject tuple that never inserts), the period-table entry. Returns
//   OBS_UNUSABLE when there is no lagged level, else 0.
int zlagfind(DesignCtx *dc, ModelDesign *md, LagControl *lg);
// zcefobschk: 1 when every constructed-effect member of effect k can be
//   evaluated, else 0 with 0x22 added to *status.
int zcefobschk(int *status, DesignCtx *dc, ModelDesign *md, int k);
