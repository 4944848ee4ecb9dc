// The procedure driver of the stand-in host: it plays the part of VELTA or
// TORVEXA around the module. From a job file (shjob.h) it makes the
// instance, fills RocOptions, ProcInfo (procedure name, template prefix,
// titles, the parent output object) and FitModel (scoring data set, ties,
// distribution, scale, log-time flag), hands the module the fitted model's
// design context in the module's own layout, and then calls the methods in
// the order the module relies on:
//   onstmts, onbindsub, then per pass: onpassbeg, onputitem (estimates, then
//   covariance), onrun (keep 0), onreset; onterm last.
// Before each onrun it also points FitModel +0x10 and +0x18 at the job's
// estimates and covariance, as a host fills the fitted model in.
//
// The driver's own fields of a job (DriveJob, read by the job reader with
// every other field: shfields.h documents each) are the fitted model, given
// ("fit.estimates": one estimate per design column, TORVEXA the intercept
// first) or fitted here ("fit.estimate": shfitjob.h, which also refits every
// covariate subset after onbindsub), without "fit" no main source (FitModel
// +0x50 set); "passes" (runs of the same use); the host's "options" and
// "symbols"; ProcInfo's "template_prefix", "title2" and "note"; the titles;
// the output folder and files ("output", "no_tables", "no_output" as
// instance bytes +0x02 and +0x08, "graphs"); the store ("store", shstore.h);
// and BY groups ("by": the data must be in their order; one pass per group,
// the reader seeing only that group; the model fitted or given per group,
// "fit.by_groups", else the one estimates serve every group; "by_match",
// ModInstance +0x00).
// With BY groups the methods come in this order: onpassbeg, onstmts,
// onbindsub, then per group onputitem, onrun, onreset, with onpassbeg before
// every group but the first (never between onstmts and the first onrun);
// the skip flag (+0x40) is recorded per group and the group still runs; a
// group that fails does not stop the next.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "abi/rqdctx.h"
#include "abi/rqcounts.h"
#include "abi/rqdesign.h"
#include "host/kernel/shhost.h"
#include "host/proc/shfitjob.h"
#include "host/proc/shjob.h"

namespace sh {

// The fitted model's design context: the job's model, CLASS list and EFFECT
// statements described by the module's own zmoddef (VELTA without an
// intercept column, MDFLAG_NOINT cleared again, so that a CLASS effect has
// k-1 columns; TORVEXA with its intercept), full rank unless every CLASS
// variable is coded glm, not standardized (one estimate per raw column), the
// job's CLASS options, then levelized by zlev on the scoring data set. Its
// blocks come from the design's own pool; its thunks are freed with it.
struct FitDesign {
    DefCapture blocks;                // zmoddef's and zlev's default-allocator blocks: freed last
    ModelDesign md{};
    ObsSource os{};
    DesignCtx dc{};
    ClassVar resp[2]{};               // role records: time, censoring variable
    ClassVar wgt{}, freq{};
    std::deque<std::string> reftexts; // CLASS reference levels given as text
    Pool *pool = nullptr;
    FitDesign() = default;
    FitDesign(const FitDesign &) = delete;
    FitDesign &operator=(const FitDesign &) = delete;
    ~FitDesign();
};

// Builds fd for the run's MODEL statement (called right after MODEL is
// parsed). False with *error naming the cause: "class[i].param" (glm mixed
// with other codings), "class[i]: no usable values" (or the module's
// reason for a variable it could not levelize, e.g. a coding matrix too
// large or out of memory), "class[i].ref: no
// level \"x\"", the constructed-effect message, or "model: ...".
bool fit_design(JobRun *run, FitDesign *fd, std::string *error);
// The design's column names, blank-separated.
std::string fit_columns(const ModelDesign &md);
// What --show prints of the fitted design: its effects (constructed ones
// with their records), its columns (name, label), each CLASS variable's
// levels in order with their frequencies over the usable observations, and
// its rank (sscpsolve 'd' with L = I, called through the access slot).
std::string fit_describe(FitDesign *fd);

// One BY group of a drive: the estimates handed over for it, and what the
// run recorded.
struct DriveGroup {
    std::vector<double> est, cov;
    bool hascov = false;
    double scale = 1.0;               // TORVEXA: the group's scale (fitted, or the job's)
    std::string byline;               // rqbyline's text
    int64_t nobs = 0;                 // observations of the group
    bool skip = false;                // ModInstance +0x40 when onrun was called
    int rc = 0;                       // onrun's result (3: the group's design could not be set up)
    bool ran = false;                 // drive_run reached the group
    bool unfit = false;               // its design or fit could not be made (why): it is passed over
    bool failed = false;              // the group gave no tables: its set-up or its run failed
    std::string why;                  // the stand-in's reason when its set-up failed, "" else
    size_t msg0 = 0, msg1 = 0;        // its messages: host().msgs[msg0, msg1)
    std::string fitreport;            // the "Fit" table of the group's fit (fit.estimate), "" none
    std::string fitest, fitcov;       // its fit_estimates.csv and fit_covariance.csv, led by the BY variables
};

// One method call of a drive, in order.
struct DriveCall {
    std::string method;               // "onstmts", "onbindsub", "onpassbeg", "onputitem", "onrun", "onreset", "onterm"
    int rc;
};

// What the driver hands a covariate subset after onbindsub: the selection
// of the fitted design's columns of the effects its list names, and the
// refit on them from the job's roc[i].fit.
struct SubFit {
    RqStmt *stmt = nullptr;           // the ROC statement
    std::string select;               // '1'/'0' per fitted design column
    std::vector<double> est, cov;
    bool hasest = false, hascov = false;
};

struct Drive {
    // What the job's grammar and onbindsub's subset designs take from the
    // default allocator: freed last, when the drive ends (the fitted design
    // keeps its own, so that a BY group's design goes with it).
    DefCapture blocks;
    DriveJob dj;
    FitDesign fd;
    FitJob fit;                       // the stand-in's fit and subset refits (shfitjob.h)
    std::vector<SubFit> subs;         // subsets given their refit in the job (roc[i].fit)
    std::unique_ptr<RqStr> title2, note;
    std::unique_ptr<JobRun> run;      // last: released first (onterm, then the data set)
    std::vector<DriveCall> calls;
    std::string chain;                // the request chain as the last run left it (before onterm)
    int nreq = 0;                     // requests of that chain that compute something (kind not 0)
    std::vector<std::string> evaluated;  // names of the sources the last run evaluated (not excluded)
    std::string storeerr;             // why the fitted model could not be stored (drive_run's 2)
    std::string storefile;            // the store file this run wrote, "" none
    std::vector<std::string> writefail;  // output data sets that could not be written (an ERROR each)
    std::vector<DriveGroup> groups;   // per BY group, in data order (empty without "by")
    std::shared_ptr<struct StorePending> pending;  // the store being written group by group (shstore.h)
    std::vector<int> steps;           // the step codes the module set during drive_run, in order
    int severity = 0;                 // the instance's worst severity when the run ended
    PassCounts pass{};                // the record the data pass fills (FitModel +0x30)
    PassCounts counts{};              // the run's counts: the last pass's, the BY groups' summed
    bool counted = false;             // a data pass gave its counts
    std::function<void(int)> ongroup;  // called with each BY group (from 0) when its run ends, failed or not
    Drive() = default;
    Drive(const Drive &) = delete;
    Drive &operator=(const Drive &) = delete;
    ModInstance &mi() { return run->use.mi; }
};

// Reads a job (text; dir: where relative paths start) once into its record
// (job_fields_read), the driver's fields going to d->dj, then its data set,
// statements and the fitted design. False with *error naming the field;
// d->dj.outfolder is set as far as the job could be read.
// With BY groups each group's design and fit are made here; a group whose
// design or fit cannot be made (no usable record, no event, separation) is
// marked unfit with its reason and passed over by drive_run, unless no
// group can be fitted: then the job is refused with group 1's reason.
bool drive_parse(const std::string &text, const std::string &dir, Drive *d, std::string *error);
bool drive_open(const std::string &path, Drive *d, std::string *error);

// The run's outputs against its own inputs, before any work: a file the
// run writes in the output folder dir (a table's CSV, a graph, an output
// data set, run.log) or the store it writes, that is the job's data set,
// the job file (jobfile) or a store the job reads. The same file is the
// same path once links are resolved, or the same inode where both exist.
// "" when none, else the refusal naming both; *runlog: the input is the
// folder's run.log (so no run.log may be written there).
std::string drive_clobbers(const Drive &d, const std::string &jobfile, const std::string &dir, bool *runlog);

// Makes BY group g (from 0) current: the data set's reader sees it, the
// fitted design is built again on it, and the drive's estimates become the
// group's (fitted when "fit.estimate", refit only when refit is set).
// False with *error naming the group; *jobfault (when given) is set when
// the job's own estimates do not fit the group's design (a refusal of the
// job, not a fit that cannot be made).
bool drive_group(Drive *d, int g, bool refit, std::string *error, bool *jobfault = nullptr);

// Makes the instance with the given handler (the loaded module's, or the
// module's internal one in tests) and fills ProcInfo, FitModel, the host
// options and symbols. Returns the handler's result.
int drive_prepare(Drive *d, int (*handler)(ModInstance *));

// The methods in order (see the top of this file); every call is recorded in
// d->calls. Returns 0, or the first non-zero result of onstmts (other than
// 10), onbindsub or onrun. With BY groups a group whose design cannot be
// set up or whose onrun fails is marked failed (its stored sources still
// move on with onpassbeg) and the next group runs; the result is then the
// first failed group's, and a BY store is not written (storeerr says so).
// onterm always ends the drive.
int drive_run(Drive *d);

// The module's own verdict on a drive_run: "" when it holds no failure, else
// what says there was one: "the module set step code 1012, an error" (the
// first step code of the run: the module sets one only for a failure), or
// "the module's worst severity is 1012, an error" (a worst severity of
// SEV_ERROR or more).
std::string drive_verdict(const Drive &d);

}  // namespace sh
