// Job files: one use of a survival procedure (VELTA or TORVEXA) described the
// way its user thinks of it, as JSON, and what the stand-in host makes of it:
// the procedure's statement records (abi/rqstmt.h), its RocOptions and
// the instance that the module's methods work on.
//
//   {
//     "procedure": "VELTA",                      VELTA or TORVEXA
//     "data": "first.csv",                       CSV data set, relative to the job file
//     "response": {"time": "t", "censor": "status", "censor_values": [0]},
//     "freq": "n", "weight": "w",                optional
//     "class": [{"var": "grp", "order": "formatted", "param": "reference",
//                "ref": "last", "descending": false, "missing": false}],
//     "effects": [{"name": "sage", "type": "spline", "vars": ["age"], "degree": 3,
//                  "basis": "bspline", "knotmethod": "equal", "nknots": 3, "knots": [],
//                  "natural": false, "dataknots": false, "splitcols": false,
//                  "splitvars": false, "scalefirst": 0, "scalelast": 7,
//                  "onepoly": false}],     EFFECT statements
//                 (type union (with "weights": continuous variable names, one per
//                 CLASS variable of "vars"), collection, spline, poly (with
//                 "degree", "maxpower", "standardize"), lag (one CLASS variable
//                 in "vars", with "period", "within": [...], "nlag", "switch"))
//     "model": "age grp age*grp",                effect list (text, parsed later)
//     "ties": "breslow",                         VELTA: breslow efron discrete exact
//     "dist": "weibull", "scale": 1.0,           TORVEXA: see job_dists()
//     "roc": [ {"var": "score"},                 a numeric data variable
//              {"covariates": "age sex", "label": "Age", "before_model": false,
//               "fit": {"estimates": [...], "covariance": [...]}},   an effect list (or a list of effects)
//              {"store": "work.fit1", "storeinfo": true} ],
//     "roc_options": {"method": "ipcw", "times": [1, 2], "label": "Full model",
//                     "curves": true, "auc_plot": false, "aucdiff_plot": false,
//                     "panel2": false, "curve_option": 0, "time_limit": 365,
//                     "seed": 1, "replicates": 50, "alpha": 0.05, "clm": true,
//                     "auc_table": true, "aucdiff_table": false, "iauc_table": false,
//                     "span": 0, "span_round": false, "hz": [0, 0], "lattice": false,
//                     "roc_data": "rocpts", "auc_data": "aucs"},
//     "concordance": {"type": "uno", "se": true, "diff": false, "seed": 0,
//                     "replicates": 50, "alpha": 0.05, "lattice": false}
//   }
//
// Every field but "procedure", "data" and "response.time" may be left
// out. A job with an unknown field, a value of the wrong type, an unknown
// option value or a variable its data set lacks is refused as a whole, with
// one message naming the field ("roc[1].var: no variable \"scroe\" in ...").
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>
#include "abi/rqmodule.h"
#include "abi/rqstmt.h"
#include "host/data/shdata.h"
#include "host/data/shoutds.h"
#include "host/kernel/shload.h"

namespace sh {

struct Pool;

struct JobClass {
    std::string var;
    char order = 'U';                 // LEVORD letter; 'U' unset
    int param = 0;                    // PCODE
    int refidx = -2;                  // REFLEV: -1 first, -2 last, -3 the text in ref
    std::string ref;                  // reference level text (refidx -3)
    bool descending = false;
    bool missing = false;             // missing values form a level
};

// An EFFECT statement: a constructed effect named in "model" and "covariates".
struct JobEffect {
    std::string name;
    int type = 3;                     // CEFTYPE: 1 union, 2 collection, 3 spline, 4 polynomial, 5 lag
    std::vector<std::string> vars;
    std::vector<std::string> weights; // union: the weight variables, one per CLASS variable
    int degree = -1;                  // spline degree (-1: the statement default) or polynomial degree
    int basis = 0;                    // SPLBASIS, 0 default
    int knotmethod = 0;               // KNOTM, 0 default
    int nknots = -1;                  // a knot count (-1 none)
    std::vector<double> knots;        // a knot list
    bool natural = false, dataknots = false, standardize = false;
    bool splitcols = false, splitvars = false;  // spline: one record per column / per variable
    int scalefirst = -1, scalelast = -1;  // spline, multilevel knots: the scale levels (-1: the default)
    int maxpower = -1;                // polynomial
    bool onepoly = false;             // polynomial: every term in one record (else one per term)
    std::string period;               // lag: the period variable
    std::vector<std::string> within;  // lag: the subject variables
    int nlag = 1;                     // lag: the distance in periods
    std::string switchvar;            // lag: the table-switch variable (optional)
};

struct JobRoc {
    enum Kind { VARIABLE, COVARIATES, STORED } kind = VARIABLE;
    std::string var;                  // VARIABLE: the data variable
    std::vector<std::string> covariates;  // COVARIATES: effect names of the fitted model
    std::string label;                // source name; empty: "ROC<n>"
    bool haslabel = false;            // "label" given (a data variable without it is named after its variable)
    std::string lib, member;          // STORED: library (may be empty) and member name
    bool storeinfo = false;           // STORED: the "StoreInfo" table
    bool before_model = false;        // the statement stands before MODEL
    // COVARIATES: "fit": {"estimates", "covariance"}, the refit on the columns
    // of the fitted effects it names (in the fitted model's order)
    std::vector<double> fitest, fitcov;
    bool hasfitest = false, hasfitcov = false;
};

// The driver's fields of a job (read with the others, shfields.h; drive_parse
// moves them to the drive: its estimates change with each BY group).
struct DriveJob {
    std::vector<double> est, cov;     // the fitted model's estimates and packed covariance
    bool hascov = false;
    bool estimate = false;            // "fit.estimate": the stand-in fits the model
    int maxiter = 30;                 // "fit.max_iter"
    bool nomain = false;              // FitModel +0x50
    bool nofit = false;               // the job has no "fit" (nomain set)
    int passes = 1;
    std::map<std::string, double> options;
    std::map<std::string, std::pair<bool, double>> symbols;  // (missing, value)
    std::string prefix = "Surv";      // template-path prefix
    std::string title2, note;
    std::string outdir;               // CSV folder, "" none
    std::string outfolder;            // where a refused job's run.log goes: "output", else "kovalder-out";
                                      // "" when the job is not an object or "output" no text (read first)
    bool notables = false;            // ModInstance +0x02: no output tables
    bool nooutput = false;            // ModInstance +0x08: neither tables nor plots
    bool svg = true, png = false;     // graph files ("graphs": ["svg", "png"])
    std::string store, storelabel;    // the item store the fitted model goes to (shstore.h)
    std::map<std::string, std::string> libraries;  // library name -> folder; LOCAL the job's folder
    std::vector<std::string> titles;  // title lines 1..
    std::vector<ByVar> by;            // BY variables, in order
    bool bymatch = true;              // ModInstance +0x00
    bool passesgiven = false;         // "passes" was in the job
    struct GroupFit {
        std::vector<double> est, cov;
        bool hascov = false;
    };
    std::vector<GroupFit> bygroups;   // "fit.by_groups"
};

struct Job {
    std::string file;                 // the job file ("" for text)
    std::string procedure;            // "VELTA" or "TORVEXA"
    std::string data;                 // CSV path, resolved against the job file's folder
    std::string time, censor;         // response variables; censor may be empty
    std::vector<double> censvals;     // values of censor that mark a censored time
    std::string freq, weight;         // optional role variables
    std::vector<JobClass> classes;
    std::vector<JobEffect> effects;   // EFFECT statements
    std::string model;                // the effect list, as written
    int ties = 1;                     // TIES_CODE (VELTA)
    int dist = 4;                     // DIST_CODE (TORVEXA)
    double scale = 1.0;               // TORVEXA
    bool fixscale = false;            // TORVEXA: exponential, or "scale" given: a fit keeps the scale
    bool logtime = true;              // TORVEXA: the distribution is of log time
    std::vector<JobRoc> rocs;
    RocOptions ro{};                  // everything but the two data-set handles and times
    std::vector<double> times;        // requested times
    bool hastimes = false;            // "times" was given (even empty)
    std::string mainlabel;            // label of the main source
    std::string rocds, aucds;         // names of the two output data sets, "" none
    std::vector<std::string> ignored; // warnings: fields the method does not use ("roc_options.clm: ...")
    std::vector<std::string> warnings;  // warnings said before the run: what the data or the design make
                                        // of the job ("response.censor_values: ...", "roc[1].covariates: ...")
    DriveJob drive;                   // the driver's fields
    std::map<std::string, std::string> given;  // the fields given outside lists: path -> the value as written
};

// A JSON document, refusing a key given twice in one object by its path
// ("concordance.type: given twice"). False with *error; a key given twice
// still leaves *doc read (its last value), so that what the job names can
// be told as far as it goes.
bool json_read(const std::string &text, nlohmann::json *doc, std::string *error);
// The whole text of a file; false with *error "cannot open PATH: <system reason>"
// (a folder, a missing or unreadable file) or "cannot read PATH: ...".
bool file_text(const std::string &path, std::string *text, std::string *error);

// Parses and checks a job (text: its JSON; dir: folder that relative paths
// start from). False with *error naming the field when it is refused; the
// variables are checked against the data set by job_check.
bool job_parse(const std::string &text, const std::string &dir, Job *job, std::string *error);
bool job_read(const std::string &path, Job *job, std::string *error);  // the file, then job_parse
// Every variable the job names (roles, CLASS, ROC, model and covariate
// effects) must be one of ds; false with *error naming the first field that fails.
bool job_check(const Job &job, const DataSet *ds, std::string *error);

// The checks that need the job's fit known (whether the fitted model is a
// source: the driver says so from "fit"): the sources' names in the tables
// (each at most kLabelMax bytes, no two alike;
// the fitted model, when main, is named roc_options.label or "Model"),
// Uno's differences of fewer than two sources; and a weight that no fit
// made here uses (fitted) is said to be ignored. False with *error naming
// the field.
constexpr size_t kLabelMax = 31;  // what a table keeps of a source's name
bool job_sources(Job *job, bool main, bool fitted, std::string *error);
// The warning that the censoring variable of ds, taking two or more
// values, censors no record by the job's censor_values, naming the values
// seen; "" when some record is censored or there is nothing to say.
std::string job_censwarn(const Job &job, const DataSet *ds);

// The output a data-set member m would overwrite, said as a phrase: a
// table's CSV file (its name, or NAME_2, NAME_3 ... for the later ones) or
// the fit's files, compared without regard to case (a folder may not tell
// them apart); "" when none. *name: that output's own name ("Concordance_2").
std::string output_member_taken(const std::string &m, std::string *name = nullptr);
// The output of a run of job that a file of its output folder named file
// would be (a table's or the fit's CSV file, an output data set, a graph,
// run.log), said as a phrase ("the table AUC's auc.csv"), the name compared
// without regard to case, among the outputs the job can make (fitted: the
// fit's); "" when none. *name: the output's own file name.
std::string output_file_taken(const Job &job, bool fitted, const std::string &file, std::string *name);

// s with every control character (below 0x20, and 0x7f) made '?': texts of a
// job (labels, titles) that reach the terminal.
std::string printable(const std::string &s);

// Option names of the job file, for messages and the documentation.
const char *job_methods();            // "recursive ipcw km nne hz"
const char *job_dists();

// One procedure use made from a job: the data set, the statement records
// installed in the task's statement context, the options and the instance.
struct JobRun {
    Job job;
    DataSet *ds = nullptr;
    void *scoreh = nullptr;           // FitModel scoring handle: an open of ds of its own (dataset_open)
    Use use{};                        // use.ro / use.times are the RocOptions handed over
    OutDsTarget *rocds = nullptr;     // output data-set targets (host/data/shoutds.h), null none
    OutDsTarget *aucds = nullptr;
    // statement records (stable addresses)
    std::vector<std::unique_ptr<RqStmt>> stmts;
    std::vector<std::unique_ptr<RqStmtInfo>> infos;
    std::vector<std::unique_ptr<EffectNode>> nodes;
    std::vector<std::unique_ptr<std::string>> texts;
    std::vector<std::unique_ptr<std::vector<int32_t>>> ints;
    std::vector<std::unique_ptr<std::vector<double>>> dbls;
    std::vector<std::unique_ptr<std::vector<EffectNode *>>> lists;
    std::vector<RqStmt *> rocstmt;    // per job.rocs entry: its ROC statement
    Pool *parsepool = nullptr;        // the parse states and effect nodes of the statements
    RqStmtCtx ctx{};
    RqProcFrame frame{};
    RqProcLink link{};
    void *savedroot = nullptr;        // the task's statement root before install
    bool installed = false;
    bool inited = false;

    JobRun() = default;
    JobRun(const JobRun &) = delete;
    JobRun &operator=(const JobRun &) = delete;
    ~JobRun();                        // onterm when needed, uninstall, free the data set

    RqStmt *first() { return ctx.first; }
    RqStmt *stmt(const char *word, int nth = 0);  // the nth statement with that keyword
};

// Builds the run of a checked job: loads its data set, makes the statement
// records and RocOptions, installs the statement context in the task and
// parses the effect lists through the stand-in's grammar and the module's
// actions: CLASS, then MODEL (effects in slot 3), then aftermodel (the
// driver builds the fitted design there), then each ROC covariate list in
// slot 1 with a parse state of its own. False with *error naming the field
// when the data set cannot be read, a variable is missing or a list is
// refused ("model: ...", "roc[1].covariates: ...").
bool job_build(const Job &job, JobRun *run, std::string *error,
               const std::function<bool(JobRun *, std::string *)> &aftermodel = {});
// Installs the run's statement context in the task, calls the handler on the
// run's instance (with its RocOptions) and fills ProcInfo and FitModel
// (scoring data set, ties, distribution, scale, log-time flag) and the
// frequency variable number. Returns the handler's result.
int job_prepare(JobRun *run, int (*handler)(ModInstance *));

// What --show prints: loads the module, reads the job as a run reads it
// (drive_open), prepares one instance through the module's handler, calls
// onstmts, and prints the statements, sources, counts, messages and options
// (verbose: also the result of onstmts, the option flags, the request
// chain and every field outside the lists, as given or its default:
// job_fields_said). Returns 0; 2 the job or its data refused (the reason on stderr);
// 3 the module cannot be loaded. Defined with the driver (shdriver.cpp).
int job_show(const std::string &path, bool verbose = false);
// The text of a job file and the folder it lies in (relative data paths start there).
bool job_text(const std::string &path, std::string *text, std::string *dir, std::string *error);
// The instance's request chain, one line per request ("not built yet" before the first run).
std::string describe_chain(const ModInstance &mi);
// The same printout for a prepared run (after onstmts), as text.
std::string job_describe(JobRun *run, int stmtsrc, bool verbose = false);

}  // namespace sh
