// The fields of a job file and the help made from them (shfields.h).
#include "host/proc/shfields.h"
#include <cstring>

namespace sh {

namespace {

// In the order --help shows them. A field read anywhere in the stand-in is
// listed here: the readers take their lists of known fields from this table.
const JobField kFields[] = {
    // ---------------------------------------------------------------- required
    {"procedure", nullptr, "\"VELTA\" (proportional hazards) or \"TORVEXA\" (parametric survival)."},
    {"data", nullptr,
     "The CSV data set, with a header row; a file written by R's write.csv or readr's write_csv reads as it "
     "is. A column whose values are all numbers (quoted or not; empty, \".\", NA or NaN missing; Inf and -Inf "
     "are refused with their line) is numeric, "
     "any other column character (one NOTE names it, NA is then blank). A column named NAME$ is character, "
     "NAME# numeric (text in it is refused with its line), NAME$:32 gives the length, NAME:w.d a format and "
     "NAME=LABEL a label. The response's variables are always read as numbers. A dot in a name is read as _ "
     "(in.subcohort as in_subcohort; one NOTE lists them), and the job names the column so."},
    {"response", nullptr, "{\"time\": VAR, \"censor\": VAR, \"censor_values\": [0]}: the response."},
    {"response.time", nullptr, "The numeric time variable."},
    {"response.censor", "none: every time is an event", "The numeric censoring variable."},
    {"response.censor_values", "none; required with \"censor\"",
     "The values of \"censor\" that mark a censored time, e.g. [0]."},
    {"model", "none: the response only",
     "The effect list, e.g. \"age sex ph_ecog\", \"age bmi age*bmi\", \"A B(A) A|B|C@2 x1-x3\" (crossings *, "
     "nesting (), bars | with a limit @n, ranges - and --). A character variable in it must be listed "
     "under \"class\"."},
    // ---------------------------------------------------------------- the fit
    {"fit", "none: no fitted model",
     "The fitted model: its estimates (and covariance) given, or \"estimate\": true to fit it here. "
     "Without a fit only the ROC sources are evaluated (no main source; \"model\" may be left out)."},
    {"fit.estimates", "none",
     "One value per design column (TORVEXA: the intercept first), in the order --show lists the columns. "
     "The model's predictor is the linear predictor x'b of these columns as they are (TORVEXA: -x'b), not centred (R's "
     "predict(type = \"lp\") is)."},
    {"fit.covariance", "none: no standard errors that need it",
     "The covariance of the estimates, the packed lower triangle by rows."},
    {"fit.no_main", "false", "true: the fitted model is not a prediction source (its statements are still made)."},
    {"fit.estimate", "false",
     "true: the model is fitted here (Newton-Raphson; VELTA ties breslow or efron; TORVEXA not gamma) "
     "and the \"Fit\" table, fit_estimates.csv and fit_covariance.csv come first (with \"by\" a table per "
     "group, and each file holds every group's rows led by the BY variables); covariate subsets are "
     "refitted on the columns they select. Not with \"estimates\" or \"covariance\"."},
    {"fit.max_iter", "30", "The fit's iteration limit, 1 to 1000; goes with \"estimate\": true."},
    {"fit.by_groups", "none",
     "With \"by\": the fit of each BY group, in the groups' order: [{\"estimates\", \"covariance\"}, ...]."},
    {"fit.by_groups[].estimates", nullptr, "The group's estimates, one per design column of the group."},
    {"fit.by_groups[].covariance", "none", "The group's covariance, the packed lower triangle by rows."},
    // ---------------------------------------------------------------- variables
    {"freq", "none: every observation counts once",
     "The frequency variable: a record of frequency f counts as f records (replication), in the fit and in "
     "every statistic; values are truncated to whole numbers, and one below 1 adds nothing. VELTA's Efron "
     "fit with frequencies is R's coxph on the rows repeated f times, not coxph(weights = f)."},
    {"weight", "none",
     "Used by the fit only (the evaluation uses frequencies only): the case weight variable, which "
     "changes the statistics only through the fitted estimates. The resampled standard errors and limits "
     "perturb a weighted fit's estimates by its weighted score."},
    {"class", "[]", "The CLASS variables: [{\"var\", \"order\", \"param\", \"ref\", \"descending\", \"missing\"}]."},
    {"class[].var", nullptr, "The variable (numeric or character)."},
    {"class[].order", "the procedure's default",
     "The order of the levels: data, freq, internal, formatted, freqformatted, freqdata or freqinternal."},
    {"class[].param", "effect",
     "The coding: effect, orthef, reference, orthref, poly, orthpoly, glm, ordinal, orthordinal, bath or "
     "orthbath; glm for every CLASS variable or none (less than full rank)."},
    {"class[].ref", "last", "The reference level: \"first\", \"last\" or a level's formatted text."},
    {"class[].descending", "false", "true: the levels in reverse order."},
    {"class[].missing", "false", "true: a missing value is a level of its own, not a reason to drop the row."},
    {"effects", "[]",
     "EFFECT statements: constructed effects named in \"model\" and \"covariates\", "
     "[{\"name\", \"type\", \"vars\", ...}]."},
    {"effects[].name", nullptr, "The effect's name, as \"model\" uses it."},
    {"effects[].type", nullptr, "union, collection, spline, poly or lag."},
    {"effects[].vars", nullptr, "The variables of the effect (a lag lags one CLASS variable)."},
    {"effects[].weights", "none: 1 each", "union: a numeric weight variable per CLASS variable, by name."},
    {"effects[].degree", "the statement's default",
     "spline: the degree, 0 to 10; poly: the highest total degree, 1 to 10."},
    {"effects[].basis", "the statement's default", "spline: bspline or tpf (truncated power function)."},
    {"effects[].knotmethod", "the statement's default",
     "spline: how the knots are placed: equal, multilevel, list, rangefrac, percentile or fulllist."},
    {"effects[].nknots", "the statement's default", "spline: the number of knots for equal, multilevel and percentile, 0 to 1000."},
    {"effects[].knots", "none",
     "spline: the knots for list and fulllist, the range fractions for rangefrac, or the percentiles "
     "(0 to 100) for percentile."},
    {"effects[].natural", "false", "spline: true for a natural cubic spline (linear beyond the boundary knots)."},
    {"effects[].dataknots", "false", "spline: true to place the boundary knots at the data's range."},
    {"effects[].splitcols", "false", "spline: true for one effect per column of the basis."},
    {"effects[].splitvars", "false", "spline: true for one effect per variable."},
    {"effects[].scalefirst", "0",
     "spline, multilevel knots: the first scale level, 0 to 10 (level s places 2^s knots)."},
    {"effects[].scalelast", "7", "spline, multilevel knots: the last scale level, 0 to 10, not below the first."},
    {"effects[].standardize", "false", "poly: true to centre and scale each variable before the powers."},
    {"effects[].maxpower", "the degree", "poly: the highest power of any one variable, 1 to 10."},
    {"effects[].onepoly", "false", "poly: true to keep every term in one effect (else one effect per term)."},
    {"effects[].period", nullptr, "lag: the variable that orders the periods (required)."},
    {"effects[].within", nullptr, "lag: the subject variables, e.g. [\"id\"] (required)."},
    {"effects[].nlag", "1", "lag: how many periods back, 0 to 1000."},
    {"effects[].switch", "none", "lag: a numeric variable whose value selects the lag table."},
    {"ties", "breslow", "VELTA: the handling of tied times, breslow, efron, discrete or exact."},
    {"dist", "weibull",
     "TORVEXA: the distribution, gamma, lognormal, normal, loglogistic, logistic, weibull, exponential "
     "or extreme."},
    {"scale", "1", "TORVEXA: the scale, above 0; giving it fixes it (exponential: fixed at 1)."},
    // ---------------------------------------------------------------- sources
    {"roc", "[]",
     "Prediction sources besides the fitted model: a numeric data variable {\"var\": VAR} (this is where "
     "data-variable sources go), a covariate subset {\"covariates\": \"EFFECT LIST\"} and its refit on the "
     "columns it selects, or a stored model {\"store\": \"LIB.MEMBER\"}."},
    {"roc[].var", "none", "A numeric data variable, its values the predictor."},
    {"roc[].covariates", "none", "An effect list (\"age sex\") or a list of effect names of the model."},
    {"roc[].store", "none", "A stored model, MEMBER or LIBRARY.MEMBER (see \"libraries\")."},
    {"roc[].label", "a variable's name; else ROC1, ROC2, ... by the statement's place",
     "The source's name in the tables and plots (\"\": ROC1, ROC2, ... for a variable too): at most 31 "
     "characters, and no other source's name."},
    {"roc[].storeinfo", "false", "With \"store\": true also prints the stored model's \"StoreInfo\" table."},
    {"roc[].before_model", "false", "true: the statement comes before MODEL (its source is listed first)."},
    {"roc[].fit", "refitted here when the model is fitted, else none",
     "With \"covariates\": the subset's own fit, {\"estimates\", \"covariance\"}."},
    {"roc[].fit.estimates", "none", "One value per design column the subset selects."},
    {"roc[].fit.covariance", "none", "The packed lower triangle by rows."},
    // ---------------------------------------------------------------- ROC options
    {"roc_options", "{}", "Time-dependent ROC curves and AUC; one example of each output below."},
    {"roc_options.method", "none: no ROC output",
     "The estimator of AUC(t): recursive, ipcw, km, nne or hz. recursive: the AUC is the recursive "
     "estimate of the pair probability P(case predictor > control predictor), cases the events at or "
     "before t, controls event-free after t; with censoring it is not the area under the ROC points drawn "
     "at t (each case meets the risk set of its own event time, the points the controls known at t); a pair tied "
     "in the predictor counts 0 in it, where ipcw, km and nne count it 1/2. hz is read but has no "
     "estimator here: its requests are skipped with a WARNING."},
    {"roc_options.times", "none",
     "The times of the \"AUC\" table, the curves and the ROC-point data set, e.g. [180, 365]."},
    {"roc_options.label", "\"Model\"",
     "The fitted model's name in the tables and plots: at most 31 characters, and no other source's name."},
    {"roc_options.auc_table", "false",
     "true with \"times\": the \"AUC\" table (\"times\": [180, 365], \"auc_table\": true)."},
    {"roc_options.aucdiff_table", "false",
     "true with \"times\" and two or more sources: the \"AUCDiff\" table, each pair's AUC(t) difference "
     "with its standard error (ipcw); a row \"A - B\" is AUC(A) - AUC(B), A the source with the smaller "
     "SourceID (riskRegression's Score reports model minus reference)."},
    {"roc_options.iauc_table", "false",
     "true: the \"IAUC\" table: AUC(t) at every event time up to \"time_limit\" weighted by the "
     "Kaplan-Meier mass of the time, over the times where AUC(t) is defined: a missing AUC(t) (as at a "
     "last event time without controls) is left out with its mass, and a NOTE says how many times and how "
     "much mass; no time with an AUC(t) gives \".\"."},
    {"roc_options.curves", "false",
     "true with \"times\": ROC curves in panels of up to six times, ROCPanel.svg (ROCPanel_2.svg, ...), "
     "with a \"ROCCurve\" table each. The point of a cutoff v counts a predictor greater than v as "
     "positive; a fitted model's cutoffs are its linear predictor x'b, not centred."},
    {"roc_options.curve_option", "0",
     "0 the panels; 1 one ROCPlot.svg per time (ROCPlot_2.svg, ...) under the heading \"ROC Plot\"."},
    {"roc_options.panel2", "false", "true: the panels drawn with the second panel template."},
    {"roc_options.auc_plot", "false",
     "true without \"times\": AUC(t) at every event time as a plot, AUCPlot.svg."},
    {"roc_options.aucdiff_plot", "false",
     "true without \"times\": the AUC(t) differences from the first source as a plot."},
    {"roc_options.time_limit", "none: every event time",
     "The last time that counts, above 0: the IAUC uses the event times up to it (the AUC tables, plots and data "
     "sets show every time, as asked); Uno's "
     "concordance uses pairs whose earlier time t is strictly below it (t < tau), and its note line "
     "states the tau used."},
    {"roc_options.seed", "0: from the clock",
     "ipcw: the seed of the resampling, 0 to 2147483646; a seed taken from the clock is said in a NOTE."},
    {"roc_options.replicates", "50",
     "ipcw: the number of resamples, at least 2 and at most 2147483647 (2^31 - 1). Each recomputes "
     "every AUC(t), so a large count runs long: the progress line shows the time taken and Ctrl-C stops "
     "the run (exit 130)."},
    {"roc_options.alpha", "0.05", "The level of the confidence limits, strictly between 0 and 1."},
    {"roc_options.clm", "false",
     "ipcw: true adds the standard error and confidence limits of AUC(t) to the \"AUC\" table and "
     "the AUC data set."},
    {"roc_options.lattice", "false",
     "ipcw: true takes the resampling weights from a stratified lattice: each replicate puts one "
     "uniform in each of N equal strata, in an order and with a shift drawn from the seed."},
    {"roc_options.span", "NNE: 0.05",
     "nne and hz: the nearest-neighbour span, from 0 to 1. Each value's window holds the larger values up "
     "to the G-th record above it, G = span x n rounded, and the smaller values up to 1.00001 times that "
     "distance below it."},
    {"roc_options.span_round", "false",
     "nne and hz: true takes G = floor(span x n) and makes the window one-sided: each value and the larger "
     "values only (survivalROC's window = \"asymmetric\")."},
    {"roc_options.hz", "[0, 0]", "hz: the estimator's two settings, whole numbers of 0 or more."},
    {"roc_options.roc_data", "none",
     "With \"times\": MEMBER, the ROC-point data set <folder>/MEMBER.csv: the time, source, cutoff, "
     "specificity and sensitivity of every value at every time. A member name is 1 to 32 letters, digits "
     "or _, and not the name of another output of the run (a table's CSV file, the fit's files)."},
    {"roc_options.auc_data", "none",
     "Without \"times\": MEMBER, the AUC data set <folder>/MEMBER.csv (AUC(t) at every event time); "
     "a member name as for roc_data."},
    // ---------------------------------------------------------------- concordance
    {"concordance", "{}", "The \"Concordance\" table of every source."},
    {"concordance.type", "harrell", "harrell or uno."},
    {"concordance.se", "false", "true: the standard errors (Uno's by perturbation resampling)."},
    {"concordance.diff", "false",
     "Uno's only (Harrell's concordance has no differences): true gives the \"ConcordanceDiff\" table "
     "of every pair of sources (two or more) in place of the estimates table."},
    {"concordance.seed", "0: from the clock",
     "Uno: the seed of the resampling, 0 to 2147483646; a seed taken from the clock is said in a NOTE."},
    {"concordance.replicates", "50",
     "Uno: the number of resamples, at least 2 and at most 2147483647 (2^31 - 1). Each recomputes "
     "the estimate, so a large count runs long: the progress line shows the time taken and Ctrl-C stops "
     "the run (exit 130)."},
    {"concordance.alpha", "0.05",
     "Read and checked (strictly between 0 and 1), but the concordance tables have no confidence limits: "
     "a WARNING says it is ignored."},
    {"concordance.lattice", "false",
     "Uno: true takes the resampling weights from a stratified lattice (as roc_options.lattice)."},
    // ---------------------------------------------------------------- runs and groups
    {"passes", "1", "Runs of the use, as BY groups of one data set, 1 to 1000; not with \"by\"."},
    {"by", "none",
     "BY variables [\"sex\", {\"var\": \"grp\", \"descending\": true}]: the data must be in their order; "
     "one pass per group, fitted per group (\"fit\": {\"estimate\": true}) or given per group "
     "(\"fit\": {\"by_groups\": [...]}). Each table is printed under its group's BY line, and its CSV "
     "file holds every group's rows, led by the BY variables."},
    {"by[].var", nullptr, "The BY variable."},
    {"by[].descending", "false", "true: the data are in descending order of it."},
    {"by_match", "false", "true: stored BY groups are matched by value, not taken in order."},
    // ---------------------------------------------------------------- stores
    {"store", "none", "LIB.MEMBER: the fitted model is kept in that item store after the run."},
    {"store_label", "none", "The stored model's label, at most 256 characters."},
    {"libraries", "{\"LOCAL\": the job file's folder}",
     "Library names (1 to 8 letters, digits or '_') -> folders, e.g. {\"work\": \"stores\"}; relative "
     "folders from the job file's folder."},
    // ---------------------------------------------------------------- the host
    {"titles", "none", "Title lines above every table, at most 10."},
    {"title2", "none", "A second title line of the tables."},
    {"note", "none", "A note line under the tables."},
    {"template_prefix", "\"Surv\"", "The prefix of the table and graph templates, at most 32 characters."},
    {"options", "{}", "Host options, e.g. {\"THREADS\": 0, \"CPUCOUNT\": 2} (numbers)."},
    {"symbols", "{}", "Host symbols, name -> number or null."},
    {"output", "\"kovalder-out\"", "The folder of the output files, from the current directory; --out wins."},
    {"no_tables", "false", "true: no tables on the terminal or as CSV (plots and output data sets are still written)."},
    {"no_output", "false", "true: neither tables nor plots (output data sets are still written)."},
    {"graphs", "[\"svg\"]", "The graph files written: \"svg\" and/or \"png\"."},
};

constexpr size_t kNFields = sizeof kFields / sizeof kFields[0];

// The parent path of a field and its own name: "class[].var" -> "class[]", "var".
void split(const char *path, std::string *parent, std::string *name)
{
    const char *dot = std::strrchr(path, '.');
    if (!dot) {
        parent->clear();
        *name = path;
        return;
    }
    parent->assign(path, size_t(dot - path));
    *name = dot + 1;
}

// Words wrapped into lines of at most width characters, each after indent.
std::string wrap(const std::string &text, size_t indent, size_t width)
{
    std::string out, line;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find(' ', i);
        if (j == std::string::npos) j = text.size();
        std::string word = text.substr(i, j - i);
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        i = j + 1;
    }
    if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
    return out;
}

const char *const kIntro = R"(
A job file (JSON) describes one use of a survival procedure. Relative paths
in it are taken from the job file's folder, except "output", which is taken
from the current directory. A field the reader does not know refuses the job,
naming it and the known fields.
)";

const char *const kOutro = R"(
The "Concordance" table: a larger predictor means a higher risk, so a
protective variable shows C below 0.5; the standard error of Harrell's
concordance is that of its U-statistic; "Tied in Time" counts the pairs of
two events at one time, which are not usable pairs and are not in the
estimate. Uno's concordance pairs an event only with records of later times
(an event and a censoring at one time do not pair, where Harrell's counts
the censored record as later), its censoring survival's risk set at a time
keeps that time's events, and its tau is strict (survival's ymax keeps an
event at ymax); see README.md for survival's timewt = "n/G2". The standard
errors of model sources (Uno's concordance, AUC(t) limits and both
differences) include the estimation of the coefficients; R's functions hold
them fixed.

Output: the summary and the tables on standard output, warnings and errors
on standard error; each table also as <folder>/<table name>.csv, and
<folder>/run.log with the job, the exit status, every message and the files
this run wrote (each file is written under a temporary name and renamed when
complete).

Exit status: 0 done, 1 the run failed, or failed in part (an ERROR was sent,
the module set a step code, an output could not be written, a BY group gave
no tables, or no observation used has an event: the tables of the other
sources and groups are still written, and run.log lists them beside the
errors, with what each BY group gave), 2 the job or its
data was refused (run.log says so when the output folder exists), 3 an
internal failure (the module cannot be loaded, an internal error, out of
memory), 130 interrupted (Ctrl-C: run.log says so and lists the files
written whole; no file is left half-written). On a terminal, standard error
shows a progress line while a run takes longer than two seconds (what is
being done, such as the number of resamples; how far: the share of the data
file read, the fit's iteration, the BY group and the request of the run; the time taken and,
with a count, the time left); nothing when standard error is a file or a
pipe. The resamples done are not counted: the module does not report them.
Example: kovalder-run examples/lung/lung.json --out build/lung
)";


// A field shown under "Required fields": required, and so is every object
// it is in ("response.time"; not "by[].var", required only in each item).
bool toplevel_required(const JobField &f)
{
    if (f.def) return false;
    std::string p, name;
    split(f.path, &p, &name);
    while (!p.empty()) {
        bool req = false;
        for (const JobField &g : kFields) req = req || (g.path == p && !g.def);
        if (!req) return false;
        std::string up;
        split(p.c_str(), &up, &name);
        p = up;
    }
    return true;
}

}  // namespace

const JobField *job_fields(size_t *n)
{
    *n = kNFields;
    return kFields;
}

std::string job_known(const std::string &parent)
{
    std::string list, p, name;
    for (const JobField &f : kFields) {
        split(f.path, &p, &name);
        if (p == parent) list += (list.empty() ? "" : " ") + name;
    }
    return list;
}

bool job_isknown(const std::string &parent, const std::string &key)
{
    std::string p, name;
    for (const JobField &f : kFields) {
        split(f.path, &p, &name);
        if (p == parent && name == key) return true;
    }
    return false;
}


std::string job_help()
{
    std::string h = kIntro;
    for (int required = 1; required >= 0; --required) {
        h += required ? "\nRequired fields:\n" : "\nOptional fields (default):\n";
        for (const JobField &f : kFields) {
            if (toplevel_required(f) != bool(required)) continue;
            std::string head = std::string("  ") + f.path;
            if (!required) head += std::string(" (") + (f.def ? f.def : "required") + ")";
            h += head + "\n" + wrap(f.help, 6, 78);
        }
    }
    return h + kOutro;
}

}  // namespace sh
