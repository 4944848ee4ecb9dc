// The stand-in's model fitter: the fitted estimates and covariance that a
// procedure hands the module, worked out from arrays (no data set, no module
// record), so that tests and benchmarks call it directly.
//
//   VELTA    partial likelihood, ties Breslow (records weighed by f*w) or
//            Efron over the D = sum f units of a time, each with the tied
//            events' mean weight; Newton from 0.
//   TORVEXA  (beta, log sigma) on y = ln t (t itself for the distributions of
//            time); exponential or a given scale: sigma fixed.
// Both: Newton with the exact Hessian and step halving; see shfit.cpp for
// the rules, numbered F1-F9.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sh {

enum FitProc : int { FIT_VELTA = 1, FIT_TORVEXA = 2 };

// Why a fit was not made, as a code (FitOut::why, fit_job's result): none
// of its records can be fitted, or another reason (the error text says which).
enum FitWhy : int { FITWHY_NONE = 0, FITWHY_NORECORD = 1, FITWHY_OTHER = 2 };

struct FitIn {
    int proc = FIT_VELTA;             // FitProc
    int ties = 1;                     // VELTA: 1 Breslow, 2 Efron (3, 4 refused)
    int dist = 4;                     // TORVEXA: 2 normal, 3 logistic, 4 extreme value (1 gamma refused)
    bool logtime = true;              // TORVEXA: the distribution is of ln t
    bool fixscale = false;            // TORVEXA: sigma is not estimated
    double scale = 1.0;               // TORVEXA: sigma when fixed
    int maxiter = 30;                 // Newton iterations at most
    int64_t n = 0;                    // records
    int p = 0;                        // design columns (TORVEXA: the intercept column among them)
    int intercept = -1;               // TORVEXA: index of the intercept column (all 1), -1 none
    const double *time = nullptr;     // n times
    const double *status = nullptr;   // n: 1 event, 0 censored (NaN: record left out)
    const double *freq = nullptr;     // n frequencies (null: 1)
    const double *weight = nullptr;   // n weights (null: 1)
    const double *x = nullptr;        // n*p design values, record by record
    const std::vector<std::string> *names = nullptr;  // p column names for messages (null: x1, x2, ...)
    bool dense = false;               // tests: every column centred, the sums made in full per record (rule F10's oracle)
    double efronlit = 1024;           // Efron's tie sum unit by unit up to this many units of a time, in closed
                                      // form above (rule F7; tests: a larger value is the closed form's oracle)
};

struct FitOut {
    bool ok = false;                  // converged: est and cov are the fit
    std::string error;                // why not, in the user's terms
    int why = FITWHY_NONE;            // FitWhy: why not, as a code
    std::vector<std::string> notes;   // collinear columns, records left out
    int iter = 0;                     // Newton iterations taken
    int64_t nrec = 0;                 // records used
    double sumf = 0;                  // their total frequency
    double nevent = 0;                // total frequency of the events used
    double loglik = 0;                // log likelihood at the estimates
    double loglik0 = 0;               // VELTA: at beta = 0; TORVEXA: at the start values
    std::vector<double> est;          // p estimates (a collinear column: 0)
    std::vector<double> se;           // p standard errors (a collinear column: 0)
    std::vector<double> cov;          // p(p+1)/2 packed lower triangle by rows, the beta block
    std::vector<uint8_t> aliased;     // p flags: the column was found collinear, or not estimable (VELTA)
    double scale = 1.0;               // TORVEXA: sigma
    double logscale_se = 0;           // TORVEXA: SE of log sigma (0 when fixed)
    std::vector<double> fullcov;      // TORVEXA: (p+1)(p+2)/2 packed, log sigma last (fixed: p(p+1)/2)
};

// Fits the model of in. Returns true when the fit converged; otherwise
// out->error says why (no usable record, no event, fewer records than
// parameters, a refused ties or distribution code, an estimate still
// moving after in.maxiter iterations).
bool fit_model(const FitIn &in, FitOut *out);

}  // namespace sh
