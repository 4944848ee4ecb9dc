// Spline knots at data time (modelspec/zsplknots.cpp): the percentile rule,
// the boundary offsets, the B-spline knot vectors (zsplknots) and the knots
// of the truncated power basis (zspltpknots).
#pragma once
#include <cstdint>
#include "abi/rqdesign.h"
#include "abi/rqhost.h"
#include "abi/rqsort.h"

struct DesignCtx;

// The percentile work of one preparation. The utility-file record is the
// value (double), followed by the observation's frequency (double) when the
// design context has a frequency variable; sorted by the value ascending.
struct PctlFiles {
    int32_t status;          // status of the last file operation
    int32_t nvars;           // percentile variables
    int32_t *qidx;           // their QuantVar indices (nvars)
    int32_t *slot;           // per QuantVar index its slot, -1 when none (nquant)
    RqUfile **unsorted;      // per slot
    RqUfile **sorted;        // per slot
    double nobs;             // observations written
    double freqsum;          // sum of their frequencies; 0 without a frequency variable
};

// zsplpctl: the percentile files of design context dc into pf (made empty
// first): for every QuantVar among the first nstmtvars members of a lead
// spline record with KNOTM_PERCENTILE, an unsorted and a sorted utility
// file; one data pass writes the record of every counted observation
// (zobsstat 0, weight present and above 0, floor(frequency) > 0) to each
// unsorted file, then the host sort fills each sorted file (buffer of
// min(observations, 10000) records). Arrays from the default allocator.
// Returns 0 (also with no percentile variable: pf stays empty), 1 the pass
// could not start (174/99) or no observation counted (174/100; severity 1012
// for both, files closed), 3 a file, sort or block failure (the host's
// message for the status, step code 1020, files closed).
int zsplpctl(DesignCtx *dc, PctlFiles *pf);

// zsplpclose: closes (discards) every file of pf and frees its arrays; pf is
// left empty except its status. Safe on an empty or closed pf.
void zsplpclose(PctlFiles *pf);

// A sorted sequence of (value, frequency) records for the percentile rule.
//   seek(ctx, recno)  position at record recno (0-based); 0 or a status
//   read(ctx, rec)    the next record into rec[0] (value), rec[1] (frequency,
//                     only when weighted); 0 or a status
struct PctlSrc {
    void *ctx;
    int (*seek)(void *ctx, int64_t recno);
    int (*read)(void *ctx, double *rec);
};

// zpctlknots: the knots at the fractions p[0..np) (ascending) of the sorted
// values behind src: n records; T = the frequency sum when weighted != 0,
// else n. For p: t = p T, j = floor(t + 1.110223024625157e-13), exact when
// |t - j| <= 1.110223024625157e-13. Over the values repeated by their
// frequency, x(1) <= ... <= x(T): j = 0 gives x(1), j >= T gives x(T), exact
// gives (x(j) + x(j + 1)) / 2 and not exact x(j + 1) (the sample quantile of
// type 2). Weighted: one forward scan over all fractions (a record that
// straddles an exact target gives its own value); unweighted: direct seeks
// to record j - 1. out may be p (each fraction is read before its knot is
// written). Returns 0, or the status of a failed seek or read.
int zpctlknots(const PctlSrc *src, int weighted, double n, double T, const double *p, int np, double *out);

// The percentile fractions of a spline: k / (nknots + 1) for k = 1..nknots
// when pctlmode is 2, else pctllist[k] / 100. out gets nknots values.
void zpctlfracs(const SplineControl *sc, double *out);

// zsploffs: the boundary offsets o < a and u > b of the range [a, b] for
// degree d: m = 1.110223024625157e-13, for d >= 12 multiplied by 100 until
// log(m) >= -708.3964185322641 / (2 d); then grown by 10 until a - m < a
// (and, from the same start, b + m > b). Returns 0, or 1 when m stops being
// finite before that (a or b not finite).
int zsploffs(double a, double b, int d, double *o, double *u);

// Result codes of the knot routines.
enum ZKNOT : int {
    ZKNOT_OK = 0,
    ZKNOT_RANGE = 1,     // 174/63 or 174/91 sent (severity at least 112), or no usable offsets
    ZKNOT_NOMEM = 2,     // 505/72 sent
    ZKNOT_FILE = 3,      // a percentile file could not be read (rqmsgrc sent)
    ZKNOT_REPEAT = 4,    // 174/89: a natural spline with repeated knots
};

// zsplshape: the knots of each variable's vector and the columns each
// variable gives, as zsplknots (basis 1) and zspltpknots (basis 2) make
// them from the record's degree, knot count, knot method, scale level,
// natural and splcols. B-spline: q = nknots (2^level for multilevel
// knots), knots = nknots for a full list, else degree + q + max(degree, 1),
// columns = knots - degree + 1 (knots for degree 0). Truncated power basis:
// knots = nknots, columns = the knot terms (nknots - 2 natural) and the
// polynomial and constant terms splcols asks for. Both -1 when the record
// does not determine them (another basis, a count out of range, a
// multilevel record without its level).
struct ZSplShape {
    int64_t knots, cols;
};
ZSplShape zsplshape(const SplineControl *sc);

// zsplknots: the B-spline knot vector of every variable of spline record ev
// (one holding values, basis 1), from the variables' ranges (QuantVar centre
// -/+ halfrange) and, for percentile knots, their sorted files in pf:
// varknots, knotvecs, totknots, varcols, bsplwork (2 d), basiswork (d + 1)
// and ecols = varcols x nqmembers. Arrays from allocator a. ZKNOT.
int zsplknots(EftVar *ev, ModelDesign *md, RqAlloc *a, PctlFiles *pf);

// zspltpknots: the knots of the truncated power basis (no boundary knots):
// varknots, knotvecs, totknots, varcols and ecols. ZKNOT.
int zspltpknots(EftVar *ev, ModelDesign *md, RqAlloc *a, PctlFiles *pf);
