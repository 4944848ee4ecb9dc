// Spline options of one spline "EFFECT " statement (zsplopts): the given
// values or their defaults, reconciled, with the knot and percentile lists
// sorted and thinned, into its SplineControl.
#pragma once
#include <cstdint>
#include "abi/rqdesign.h"
#include "abi/rqstmt.h"

enum ZSPL : int { ZSPL_OK = 0, ZSPL_REJECT = 1, ZSPL_PCTL = 3 };
// The most knots (a list's entries, percentiles or a count) a spline takes.
constexpr int ZSPL_MAXKNOTS = 1000;
// The highest spline degree: as many as the knots (a B-spline of degree d
// has at least d + 1 columns and costs d^2 steps an observation).
constexpr int ZSPL_MAXDEGREE = 1000;

// zsplopts: resolves the options of statement s (name/namelen for messages)
// for u distinct variables into sc (zero-filled by the caller).
//   quiet 0: warnings raise md->severity to at least 4, rejections to at
//            least 1012, with their set-174 messages; the host's knot and
//            percentile lists are sorted and thinned in place.
//   quiet 1: the same resolution without messages, severities or writes to
//            the host's lists (the lists are resolved on copies that sc
//            does not keep: knotlist and pctllist stay null), as the
//            statement count needs it.
// Returns ZSPL_OK, ZSPL_REJECT (a combination that cannot work) or ZSPL_PCTL
// (a percentile outside 0 to 100); -1 when an array cannot be had (505/72).
int zsplopts(ModelDesign *md, SplineControl *sc, int u, RqStmt *s, const char *name, int namelen, int quiet);

// Sorts v[0..n) ascending (Shell sort, gaps powers of two) and marks with
// the missing value every copy of a value beyond the first maxcopies, then
// compacts: returns the new count (*dropped set when any were dropped).
int zsortthin(double *v, int n, int maxcopies, bool *dropped);

// Columns of one spline variable for q interior knots (for KNOTM_FULLLIST,
// q is the list length), by zsplshape's rule (modelspec/zsplknots.h).
int zsplvarcols(const SplineControl *sc, int q);
