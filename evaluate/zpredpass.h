// zpredpass: the one data pass over the scoring data (evaluate/zpredpass.cpp).
// Returns 0; 1 out of memory; 9 a required record is missing, no sources,
// fewer than 2 usable observations or a total frequency below 2, or a
// utility-file failure; otherwise the result of zpredtab.
#pragma once
#include "abi/rqstmt.h"
#include "abi/rqcounts.h"
#include "evaluate/zeval.h"

struct ZCharRaw;

int zpredpass(ModInstance *mi, RqStmt *model);

// The data pass's row selection, shared with the influence pass
// (evaluate/zinfl.cpp), which reads the data again and must keep exactly
// the observations the data pass wrote.
struct ZppPass {
    EvalContext *ec;
    int nvar;                 // data-variable sources
    int nmod;                 // evaluated model sources
    PredSource **srcs;        // [nmod] the evaluated model sources, the last of the list first
    double **rows;            // [nmod] the design row of each for the current observation
    double *vals;             // the value buffer of zobsstat
    double wgt;               // the kept observation's weight (EvalContext wgtdesc; 1 without; missing as read)
    PassCounts *counts;       // the counts by reason (abi/rqcounts.h), null: not counted
    double *clsu;             // [the most CLASS variables of a source] a CLASS value read again raw:
    ZCharRaw *clsb;           //   the numeric ones, the character ones,
    char *clstext;            //   and the text of one (the longest a source's CLASS variables store)
};
// zppopen: the buffers of a pass (the EvalContext pool), made once for all
// its observations; the data pass's design context must be set up. Returns 0; 1 out of memory (505/72; also a
// model source without design columns); 9 a source without estimates.
int zppopen(ModInstance *mi, EvalContext *ec, ZppPass *pp);
// zppobs: classifies the observation just read (rules P1 to P3). Returns 1
// when the data pass keeps it: rec then holds its time, status, frequency
// and predictors (not its index) and rows[k] each source's design row; 0
// when it leaves it out; -1 when it could not be read (a fetch could make
// no record map, 505/72 sent: the pass fails, out of memory).
// *c218, *c219: whether it counts in message 218, 219. With counts set, the
// observation is counted: read, used (a frequency of at least 1) or left out
// under its first reason, and a stored model's CLASS value that is none of
// its levels under that value.
int zppobs(ZppPass *pp, double *rec, bool *c218, bool *c219);
// zppfitobs: after zppobs left the observation just read out: 1 when its
// time, censoring value and frequency are usable (P1, P2) and every source
// k with want[k] set scores it (P3); rec then holds its time, status and
// frequency, pp->wgt its weight (P7) and rows[k] those sources' design
// rows. The records a model is fitted on that the evaluation leaves out (a
// data-variable predictor missing, another source that cannot score them).
// -1 as zppobs's when the observation could not be read.
int zppfitobs(ZppPass *pp, const char *want, double *rec);
void zppclose(ZppPass *pp);
