// kovalder-run: the stand-in host's command-line program.
//
// Standard output: the observation summary, the tables the module publishes
// (with our note lines under them), the notes and the list of files written.
// Standard error: every warning and error, with its severity, as it comes,
// and the one line that says why a job or a run failed. Exit status: 0 done,
// 1 the run failed, 2 the job or its data was refused, 3 an internal failure
// (the module cannot be loaded, an internal-error line, out of memory).
#include <CLI/CLI.hpp>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>
#include <vector>
#include "abi/rqmodule.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shload.h"
#include "host/data/shoutds.h"
#include "host/out/shgraph.h"
#include "host/kernel/shitem.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"
#include "host/proc/shjob.h"
#include "host/proc/shsummary.h"

namespace {

enum Exit : int { EXIT_DONE = 0, EXIT_RUNFAIL = 1, EXIT_REFUSED = 2, EXIT_INTERNAL = 3 };

const char *const kUsage = "usage: kovalder-run [--show] [--verbose] [--out DIR] JOB.json   (kovalder-run --help for more)";

// Text for the terminal: control characters other than the line break
// become '?', so that nothing from a job or a data set can steer it.
std::string clean(const std::string &s)
{
    std::string r = s;
    for (char &c : r)
        if ((uint8_t(c) < 0x20 && c != '\n') || uint8_t(c) == 0x7f) c = '?';
    return r;
}

void out(const std::string &s) { std::fputs(clean(s).c_str(), stdout); }
void err(const std::string &s)
{
    std::fflush(stdout);
    std::fputs(clean(s).c_str(), stderr);
}

// Everything a run says, kept for run.log as it is shown.
struct Log {
    std::vector<std::string> lines;      // "WARNING: ..." and the like, in order
    std::vector<std::string> notes;      // notes, shown after the tables
    std::vector<std::string> interr;     // internal-error lines, not yet shown
    std::string lasterror, lastwarning;  // texts of the last error and warning messages
    bool verbose = false;
};
Log g_log;

void sayline(int sev, const std::string &text)
{
    std::string l = std::string(sh::sevword(sev)) + ": " + text;
    g_log.lines.push_back(l);
    if (sev == sh::SEV_NOTE) g_log.notes.push_back(l);
    else err(l + "\n");
}

void onmsg(const sh::Msg &m)
{
    if (m.sev == sh::SEV_ERRORMSG && !(m.set == MSGSET_OWN && m.id == 201)) g_log.lasterror = m.text;
    if (m.sev == sh::SEV_WARNING) g_log.lastwarning = m.text;
    sayline(m.sev, m.text);
}

void oninterr(const std::string &line) { g_log.interr.push_back(line); }

// The meaning of a run's result when the module sent no error of its own.
const char *rcmeaning(int rc)
{
    switch (rc) {
    case 1: return "out of memory";
    case 3: return "a step of the evaluation failed";
    case 5: return "no statements or no design";
    case 9: return "a required record or usable data is missing";
    case 13: return "a missing context or holder";
    case 16: return "the estimates are not at their optimum for these data";
    default: return "the module's result was not 0";
    }
}

// What the module leaves unsaid about the Concordance table.
std::string conc_notes(const sh::Job &j, const sh::OutTab &t)
{
    std::string n;
    n += "Note: a larger predictor means a higher risk (an earlier event): a protective variable shows C below 0.5.\n";
    bool hasse = false, missse = false;
    size_t se = 0;
    for (size_t k = 0; k < t.cols.size(); ++k)
        if (t.cols[k].name == "StdErr") { hasse = true; se = k; }
    if (hasse && j.ro.conctype == 1) {
        n += "Note: the standard errors are those of the U-statistic of the concordant and discordant pairs.\n";
        for (const auto &r : t.rows) missse = missse || (se < r.size() && r[se].d != r[se].d);
        if (missse)
            n += "Note: a standard error shown as \".\" cannot be formed: its variance estimate is not positive "
                 "(for example, every usable pair concordant, or every one discordant).\n";
    }
    if (j.ro.conctype == 1)
        n += "Note: \"Tied in Time\" counts the usable pairs tied in time, whatever the predictor does.\n";
    if (j.ro.conctype == 1 && j.ro.concdiff)
        n += "Note: differences are not computed for Harrell's concordance (\"diff\" goes with Uno's).\n";
    return n;
}

int handshake()
{
    std::string why;
    sh::Module *m = sh::load(nullptr, &why);
    if (!m) {
        err("kovalder-run: cannot load the module: " + why + "\n");
        return EXIT_INTERNAL;
    }
    std::printf("module: %.8s (handler at %p)\n", m->desc->name, reinterpret_cast<const void *>(m->desc->handler));
    VerCon v;
    m->rqvercn1(&v);
    const char *names[17] = {"release", "build path", "", "build time", "component", "build id", "component",
                             "hash", "", "", "", "", "", "", "", "platform", "build date"};
    for (int i = 0; i < 26; ++i) {
        if (i == 3) std::printf("  %2d %-11s %llu\n", i, names[i], static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v.f[i])));
        else if (v.f[i]) std::printf("  %2d %-11s \"%s\"\n", i, i < 17 ? names[i] : "", v.f[i]);
        else std::printf("  %2d %-11s (null)\n", i, "");
    }
    sh::Use u{m};
    int rc = u.init(false);
    std::printf("handler result %d; methods installed: %s\n", rc, u.m() ? "yes" : "no");
    if (u.m()) u.m()->onterm(&u.mi);
    return rc == 0 ? EXIT_DONE : EXIT_INTERNAL;
}

// What --help says about the job file.
const char *const kJobHelp = R"(
A job file (JSON) describes one use of a survival procedure. Relative paths
in it are taken from the job file's folder, except "output", which is taken
from the current directory.

Required fields:
  "procedure"   "VELTA" (proportional hazards) or "TORVEXA" (parametric)
  "data"        CSV data set with a header row; a column named NAME$ is
                character, NAME:w.d has a format, NAME=LABEL a label
  "response"    {"time": VAR, "censor": VAR, "censor_values": [0]}
                ("censor" optional; with it "censor_values" is required)
  "model"       the effect list, e.g. "age sex ph_ecog", "age bmi age*bmi",
                "A B(A) A|B|C@2 x1-x3" (crossings *, nesting (), bars |
                with a limit @n, ranges - and --)
  "fit"         the fitted model: {"estimates": [one per design column
                (TORVEXA: the intercept first)], "covariance": [packed lower
                triangle by rows] (optional), "no_main": false}, or
                {"estimate": true, "max_iter": 30}: the model is fitted here
                (Newton-Raphson; VELTA ties breslow or efron; TORVEXA not
                gamma) and the "Fit" table, fit_estimates.csv and
                fit_covariance.csv come first; covariate subsets are refitted

Optional fields (default):
  "freq"        frequency variable (none: every observation counts once);
                values are truncated to whole numbers, below 1 adds nothing
  "weight"      weight variable (none); used by the fit only: the evaluation
                uses frequencies only
  "class"       [{"var", "order", "param", "ref", "descending", "missing"}] ([]);
                "param" glm for every CLASS variable or none (less than full rank)
  "ties"        VELTA: breslow, efron, discrete or exact (breslow)
  "dist", "scale"  TORVEXA: the distribution (weibull) and its scale (1)
  "roc"         prediction sources besides the fitted model ([]):
                {"var": VAR, "label": TEXT}  a numeric data variable (this is
                                             where data-variable sources go),
                {"covariates": "EFFECT LIST", "label": TEXT, "fit":
                 {"estimates", "covariance"}}  a covariate subset and its
                                             refit on the columns it selects,
                {"store": "lib.member"}  a stored model
  "roc_options" {"method": recursive|ipcw|km|nne|hz (none), "times": [...],
                "label": label of the fitted model ("Linear Predictor"),
                "auc_table", "curves", ... (false), "seed" (0: from the clock;
                at most 2147483646), "replicates" (50; at least 1),
                "alpha" (0.05; between 0 and 1), "span" (NNE: 0.05; from 0
                to 1), "span_round": false; "clm", "seed", "replicates" and
                "lattice" are ignored unless the method is ipcw, "span" and
                "span_round" unless it is nne or hz (a warning says so)}
  "concordance" {"type": "harrell" or "uno" (harrell), "se": false,
                "diff": false (Uno's only: Harrell's concordance has no
                differences), "seed": 0, "replicates": 50, "alpha": 0.05}
  "passes"      runs of the use, as BY groups of one data set (1)
  "by"          BY variables ["sex", {"var": "grp", "descending": true}]: the
                data must be in their order; one pass per group, fitted per
                group ("fit": {"estimate": true}) or given per group ("fit":
                {"by_groups": [{"estimates", "covariance"}, ...]}); not with
                "passes"; "by_match": true (match stored groups by value)
  "titles"      title lines above every table (at most 10)
  "options"     host options, e.g. {"THREADS": 0, "CPUCOUNT": 2}
  "symbols", "template_prefix" ("Surv"), "title2", "note"
  "output"      folder of the output files ("kovalder-out"); --out wins
  "no_tables", "no_output"  true: no tables / neither tables nor plots
                (output data sets are still written)
  "graphs"      ["svg"] (default) and/or "png": the graph files written
  "roc_options" also "auc_data": MEMBER (the AUC data set,
                <folder>/MEMBER.csv) and "auc_plot": true (AUCPlot.svg)
  "roc_options" outputs, one example each (with "method": "ipcw"):
                "times": [180, 365], "auc_table": true    the "AUC" table
                "auc_plot": true                         AUCPlot.svg
                "auc_data": "aucs"                       aucs.csv
                "times": [...], "curves": true           ROC curves in
                  panels of up to six times: ROCPanel.svg (ROCPanel_2.svg,
                  ...) with a "ROCCurve" table each; "curve_option": 1 one
                  ROCPlot.svg per time (ROCPlot_2.svg, ...) under the heading
                  "ROC Plot"; "panel2": true the second panel template
                "times": [...], "roc_data": "rocpts"     rocpts.csv: the
                  time, source, cutoff, specificity and sensitivity of every
                  value at every time
                "iauc_table": true, "time_limit": 730    the "IAUC" table:
                  AUC(t) at every event time up to the limit weighted by the
                  Kaplan-Meier mass of the time; a missing AUC(t) (as at a
                  last event time without controls) counts as 0 with its
                  full mass
  "method": "recursive": the AUC is the recursive estimate of the pair
                probability P(case predictor > control predictor), cases
                the events at or before t, controls event-free after t;
                with censoring it is not the area under the ROC points
                drawn at t (each case meets the risk set of its own event
                time, the points the controls known at t)

The "Concordance" table: a larger predictor means a higher risk, so a
protective variable shows C below 0.5; the standard error of Harrell's
concordance is that of its U-statistic; "Tied in Time" counts the usable
pairs tied in time, whatever the predictor does.

Output: the summary and the tables on standard output, warnings and errors
on standard error; each table also as <folder>/<table name>.csv, and
<folder>/run.log with the job, the exit status, every message and the files
this run wrote (each file is written under a temporary name and renamed when
complete).

Exit status: 0 done, 1 the run failed, 2 the job or its data was refused,
3 an internal failure (the module cannot be loaded, an internal error, out
of memory). Example: kovalder-run examples/lung/lung.json --out build/lung
)";

struct Opts {
    std::string job, out, dump;
    bool show = false, verbose = false, hs = false;
};

std::string now_text()
{
    std::time_t t = std::time(nullptr);
    char b[64];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&t));
    return b;
}

// run.log: the job, the exit status, every message and the files this run
// wrote, itself written under a temporary name and renamed.
void write_runlog(const std::string &dir, const Opts &o, int status, const std::vector<std::string> &files)
{
    std::string t = "kovalder-run " + now_text() + "\n";
    t += "job: " + o.job + "\n";
    t += "output folder: " + dir + "\n";
    t += "exit status: " + std::to_string(status) + "\n";
    t += "messages:\n";
    for (const std::string &l : g_log.lines) t += "  " + l + "\n";
    for (const std::string &l : g_log.interr) t += "  INTERNAL ERROR: " + l + "\n";
    t += "files written by this run:\n";
    for (const std::string &f : files) t += "  " + f + "\n";
    t += "  run.log\n";
    std::string why;
    if (!sh::out_writefile(dir + "/run.log", clean(t), &why)) err("kovalder-run: " + why + "\n");
}

int runjob(const Opts &o)
{
    std::string why;
    sh::Drive d;  // the job and its data are read (and refused) before the module is loaded
    if (!sh::drive_open(o.job, &d, &why)) {
        err("kovalder-run: " + why + "\n");
        return EXIT_REFUSED;
    }
    sh::Module *mod = sh::load(nullptr, &why);
    if (!mod) {
        err("kovalder-run: cannot load the module: " + why + "\n");
        return EXIT_INTERNAL;
    }
    std::string dir = !o.out.empty() ? o.out : !d.dj.outdir.empty() ? d.dj.outdir : "kovalder-out";
    d.dj.outdir = dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
        err("kovalder-run: cannot make the output folder " + dir + ": " + (ec ? ec.message() : "not a folder") + "\n");
        return EXIT_REFUSED;
    }
    sh::RunSummary s = sh::summarize(d);
    out(sh::summary_text(d, s));
    std::vector<std::string> files;
    if (d.groups.empty()) {
        if (std::string f = sh::fit_report(d, dir, &files); !f.empty()) out(f + "\n");
    } else {
        for (const sh::DriveGroup &g : d.groups)  // each BY group's fit under its BY line
            if (!g.fitreport.empty()) out(sh::printable(g.byline) + "\n\n" + g.fitreport + "\n");
    }

    sh::Host &h = sh::host();
    h.msghook = onmsg;
    h.interrhook = oninterr;
    int rc = sh::drive_prepare(&d, mod->desc->handler);
    if (rc != 0 || !d.mi().methods) {
        err("kovalder-run: the module's handler answered " + std::to_string(rc) + "\n");
        return EXIT_INTERNAL;
    }
    rc = sh::drive_run(&d);
    if (!d.storeerr.empty()) err("kovalder-run: " + d.storeerr + "\n");
    h.msghook = nullptr;
    h.interrhook = nullptr;
    for (const std::string &n : d.fit.notes) sayline(sh::SEV_NOTE, n);

    const sh::Job &j = d.run->job;
    for (const std::string &w : j.ignored) sayline(sh::SEV_WARNING, w);
    // A ROC variable that is not numeric: the module refuses the statement
    // with a step code only; the user is told which one.
    bool step2000 = false;
    for (int c : h.steprc) step2000 = step2000 || c == STEPRC_SYNTAX;
    if (step2000)
        for (size_t i = 0; i < j.rocs.size(); ++i) {
            const sh::JobRoc &r = j.rocs[i];
            int v = r.kind == sh::JobRoc::VARIABLE ? sh::dataset_varnum(d.run->ds, r.var) : 0;
            if (v && d.run->ds->vars[size_t(v - 1)].type != 1)
                sayline(sh::SEV_WARNING, "roc[" + std::to_string(i) + "].var: \"" + r.var +
                                             "\" is a character variable; the module refused the ROC statement "
                                             "(a ROC variable must be numeric)");
        }
    // Covariate subsets that were not evaluated: one warning each, naming the
    // source, with the module's reason when it wrote an internal-error line
    // about building or levelizing the subset's design.
    std::string subreason;
    std::vector<std::string> rest;
    for (const std::string &l : g_log.interr) {
        bool design = l.find("zmoddef") != std::string::npos || l.find("zlev") != std::string::npos;
        bool hassub = false;
        for (const sh::JobRoc &r : j.rocs) hassub = hassub || r.kind == sh::JobRoc::COVARIATES;
        if (design && hassub) subreason = l;
        else rest.push_back(l);
    }
    for (size_t i = 0; i < j.rocs.size(); ++i) {
        const sh::JobRoc &r = j.rocs[i];
        if (r.kind != sh::JobRoc::COVARIATES) continue;
        std::string name = r.label.empty() ? "ROC" + std::to_string(i + 1) : r.label;
        bool done = false;
        for (const std::string &e : d.evaluated) done = done || e == name;
        bool told = false;
        for (int id : {142, 210, 211, 214, 215}) told = told || sh::sent(MSGSET_OWN, id);
        if (done) continue;
        if (told) {  // the module's own warning names it; the reason goes to run.log
            if (!subreason.empty()) g_log.lines.push_back("NOTE: " + name + ": " + subreason);
            continue;
        }
        sayline(sh::SEV_WARNING, "roc[" + std::to_string(i) + "]: the covariate subset \"" + name +
                                     "\" is not evaluated" +
                                     (subreason.empty() ? std::string() : " (" + subreason + ")"));
    }
    if (rc == 0 && d.nreq == 0)
        sayline(sh::SEV_WARNING, "nothing to compute: the job asks for no concordance and no ROC output "
                                 "that can be produced (see \"concordance\" and \"roc_options\")");
    for (const std::string &l : rest) {
        g_log.lines.push_back("INTERNAL ERROR: " + l);
        err("INTERNAL ERROR: " + l + "\n");
    }
    g_log.interr.clear();

    bool first = true;
    for (const sh::OutTab &t : sh::out_tables()) {
        if (!first) out("\n");
        first = false;
        out(t.text);
        if (t.name == "Concordance") out("\n" + conc_notes(j, t));
        if (!t.csvpath.empty()) files.push_back(std::filesystem::path(t.csvpath).filename().string());
    }
    // The graphs and the output data sets this run wrote.
    for (const sh::GraphOut &g : sh::graph_all())
        for (const std::string *p : {&g.svgpath, &g.pngpath})
            if (!p->empty()) files.push_back(std::filesystem::path(*p).filename().string());
    for (const sh::OutDsState *d : sh::outds_all())
        if (!d->path.empty()) files.push_back(std::filesystem::path(d->path).filename().string());
    if (!g_log.notes.empty()) out("\n");
    for (const std::string &n : g_log.notes) out(n + "\n");
    if (o.verbose) out("\n" + d.chain);

    int status = EXIT_DONE;
    if (rc != 0) {
        std::string reason = !g_log.lasterror.empty() ? g_log.lasterror
                             : !g_log.lastwarning.empty() ? g_log.lastwarning
                                                          : std::string(rcmeaning(rc));
        err("kovalder-run: the run failed: " + reason + "\n");
        status = EXIT_RUNFAIL;
    }
    if (!rest.empty()) status = EXIT_INTERNAL;
    write_runlog(dir, o, status, files);
    out("\nFiles written to " + dir + ":");
    for (const std::string &f : files) out(" " + f);
    out(" run.log\n");
    return status;
}

int cli(int argc, char **argv)
{
    if (argc <= 1) {
        err(std::string(kUsage) + "\n");
        return EXIT_REFUSED;
    }
    CLI::App app{"kovalder-run: runs the kovalder module inside the stand-in host.\n"
                 "  kovalder-run JOB.json [--out DIR]   runs the job, prints its tables, writes them as CSV\n"
                 "  kovalder-run --show JOB.json         shows the statements, sources and options of a job\n"
                 "  kovalder-run --handshake             loads the module and shows its version record"};
    app.footer(kJobHelp);
    Opts o;
    app.add_flag("--handshake", o.hs, "load the module, print its name and version record, make one instance");
    app.add_option("job", o.job, "the job file (JSON)");
    app.add_option("-o,--out", o.out, "folder of the output files (made when missing)");
    app.add_flag("--show", o.show, "read the job and show the statements, sources and options it makes");
    app.add_option("--store-dump", o.dump, "print the tree of an item-store file, its items decoded");
    app.add_flag("-v,--verbose", o.verbose, "also show the request chain, the option flags and onstmts's result");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        return EXIT_DONE;
    } catch (const CLI::ParseError &e) {
        err(std::string("kovalder-run: ") + e.what() + "; see kovalder-run --help\n");
        return EXIT_REFUSED;
    }
    g_log.verbose = o.verbose;
    if (o.hs) return handshake();
    if (!o.dump.empty()) {
        std::string text, why;
        if (!sh::store_dump(o.dump, &text, &why)) {
            err("kovalder-run: " + why + "\n");
            return EXIT_REFUSED;
        }
        out(text);
        return EXIT_DONE;
    }
    if (o.job.empty()) {
        err(std::string(kUsage) + "\n");
        return EXIT_REFUSED;
    }
    if (o.show) return sh::job_show(o.job, o.verbose);
    return runjob(o);
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return cli(argc, argv);
    } catch (const std::bad_alloc &e) {
        const char *w = e.what();
        err(std::string("kovalder-run: ") + (std::strncmp(w, "out of memory", 13) == 0 ? w : "out of memory") + "\n");
        return EXIT_INTERNAL;
    } catch (const std::exception &e) {
        err(std::string("kovalder-run: internal failure: ") + e.what() + "\n");
        return EXIT_INTERNAL;
    }
}
