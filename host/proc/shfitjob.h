// The stand-in fits a job's model itself ("fit": {"estimate": true}) as a
// procedure does before it hands the module its estimates: the fitted
// model's design columns for every observation, the fit (shfit.h), the "Fit"
// table with fit_estimates.csv and fit_covariance.csv, and the refit of each
// covariate subset after onbindsub, filling SubsetSource +0x30 (estimates),
// +0x38 (packed covariance), +0x48/+0x50 (selection: '1' per design column
// of the fitted model in the subset; a TORVEXA intercept '0') and +0x44 (1:
// the refit failed). The subset arrays belong to the drive until it ends,
// after onterm.
#pragma once
#include <deque>
#include <string>
#include <vector>
#include "host/proc/shfit.h"

namespace sh {

struct Drive;

struct FitJob {
    bool done = false;                // the stand-in fitted the model
    FitIn in;                         // its settings (arrays not kept)
    FitOut out;
    std::vector<std::string> names;   // design column names
    std::deque<std::vector<double>> subest, subcov;  // subset arrays handed to the module
    std::deque<std::string> subsel;
    std::vector<std::string> notes;   // subset refits that failed, and why
};

// The fitted model's design columns (d->fd) for every observation of the
// data set, observation by observation; with the time, status (NaN when the
// censoring value is missing), frequency and weight columns of the job.
struct FitArrays {
    std::vector<double> time, status, freq, weight, x;
    bool hasfreq = false, hasweight = false;
};
void fit_arrays(const Drive &d, FitArrays *a);

// Fits the job's model: d->dj.est, cov and hascov, and a TORVEXA job's scale.
// Returns FITWHY_NONE; or, with *error ("fit: " and the fitter's reason),
// FITWHY_NORECORD when no record can be fitted, FITWHY_OTHER when the fit
// is refused for another reason.
// Bounds of a fit: at most kFitMaxCols design columns, and records x
// columns^2 at most kFitMaxWork; a job beyond either is refused with a
// message naming the bound.
constexpr int kFitMaxCols = 2000;
constexpr double kFitMaxWork = 1e10;
int fit_job(Drive *d, std::string *error);

// After onbindsub: refits every covariate subset of the instance.
void fit_subsets(Drive *d);

// The "Fit" table as text (empty when the stand-in did not fit); with dir
// not empty also writes dir/fit_estimates.csv and dir/fit_covariance.csv and
// appends their names to *files.
std::string fit_report(const Drive &d, const std::string &dir, std::vector<std::string> *files);

// The texts of fit_estimates.csv and fit_covariance.csv, each row led by
// the columns of lead (a BY group's variables: name, formatted value);
// both empty when the stand-in did not fit.
void fit_csv(const Drive &d, const std::vector<std::pair<std::string, std::string>> &lead, std::string *est,
             std::string *cov);

}  // namespace sh
