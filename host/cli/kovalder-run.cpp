// kovalder-run: the stand-in host's command-line program.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include "host/proc/shdriver.h"
#include "host/proc/shjob.h"
#include "host/kernel/shload.h"
#include "host/out/shout.h"

static int handshake()
{
    std::string why;
    sh::Module *m = sh::load(nullptr, &why);
    if (!m) {
        std::fprintf(stderr, "kovalder-run: cannot load the module: %s\n", why.c_str());
        return 2;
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
    return rc == 0 ? 0 : 1;
}

// What --help says about the job file.
static const char *const kJobHelp = R"(
A job file (JSON) describes one use of a survival procedure, as its user
writes it:

  "procedure"   "VELTA" (proportional hazards) or "TORVEXA" (parametric)
  "data"        CSV data set with a header row, relative to the job file;
                a column named NAME$ is character, NAME:w.d has a format
  "response"    {"time": VAR, "censor": VAR, "censor_values": [0]}
  "freq", "weight"          optional frequency and weight variables
  "class"       [{"var": VAR, "order", "param", "ref", "descending", "missing"}]
  "model"       the effect list, e.g. "age sex ph_ecog" or "age bmi age*bmi"
  "ties"        VELTA: breslow, efron, discrete or exact
  "dist", "scale"           TORVEXA: the distribution and its scale
  "fit"         the fitted model: {"estimates": [one per design column
                (TORVEXA: the intercept first)], "covariance": [packed lower
                triangle by rows]}
  "roc"         prediction sources besides the fitted model:
                {"var": VAR, "label": TEXT}  a numeric data variable,
                {"covariates": [EFFECT, ...], "label": TEXT}  a covariate subset,
                {"store": "lib.member"}  a stored model
  "roc_options" {"method": recursive|ipcw|km|nne|hz, "times": [...],
                "label": label of the fitted model, "auc_table", "curves", ...}
  "concordance" {"type": "harrell" or "uno", "se": true, "diff": false,
                "seed": 0, "replicates": 50, "alpha": 0.05}
  "passes", "options", "symbols", "template_prefix", "title2", "note"
                driver settings: runs of the use, host options (THREADS,
                CPUCOUNT), numeric symbols, and the tables' titles
  "output"      folder of the CSV files (--out takes precedence)

The program prints every table the module publishes, then the messages it
sent, and writes each table as <folder>/<table name>.csv. Without --out or
"output" the folder is ./kovalder-out. Example: examples/lung/lung.json.
)";

// Runs one job: the tables on stdout, the messages after them, the CSV files
// in the output folder. 0 success, 1 a failed run, 2 the module or the job
// could not be had.
static int runjob(const std::string &path, const std::string &outopt)
{
    std::string why;
    sh::Module *mod = sh::load(nullptr, &why);
    if (!mod) {
        std::fprintf(stderr, "kovalder-run: cannot load the module: %s\n", why.c_str());
        return 2;
    }
    sh::Drive d;
    if (!sh::drive_open(path, &d, &why)) {
        std::fprintf(stderr, "kovalder-run: %s: %s\n", path.c_str(), why.c_str());
        return 2;
    }
    if (!outopt.empty()) d.dj.outdir = outopt;
    else if (d.dj.outdir.empty()) d.dj.outdir = "kovalder-out";
    std::error_code ec;
    std::filesystem::create_directories(d.dj.outdir, ec);
    if (ec) {
        std::fprintf(stderr, "kovalder-run: cannot make the output folder %s: %s\n", d.dj.outdir.c_str(),
                     ec.message().c_str());
        return 2;
    }
    int rc = sh::drive_prepare(&d, mod->desc->handler);
    if (rc != 0 || !d.mi().methods) {
        std::fprintf(stderr, "kovalder-run: the module's handler answered %d\n", rc);
        return 1;
    }
    size_t seen = sh::host().msgs.size();
    rc = sh::drive_run(&d);
    std::string text = sh::out_text();
    if (!text.empty()) std::printf("%s\n", text.c_str());
    for (size_t k = seen; k < sh::host().msgs.size(); ++k) std::printf("%s\n", sh::host().msgs[k].text.c_str());
    std::fputs(d.chain.c_str(), stdout);
    int ncsv = 0;
    for (const sh::OutTab &t : sh::out_tables()) {
        if (t.csvpath.empty()) continue;
        if (ncsv++ == 0) std::printf("\nCSV files:\n");
        std::printf("  %s\n", t.csvpath.c_str());
    }
    if (rc != 0) std::fprintf(stderr, "kovalder-run: the run ended with result %d\n", rc);
    return rc == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    CLI::App app{"kovalder-run: runs the kovalder module inside the stand-in host.\n"
                 "  kovalder-run JOB.json [--out DIR]   runs the job, prints its tables, writes them as CSV\n"
                 "  kovalder-run --handshake             loads the module and shows its version record"};
    app.footer(kJobHelp);
    bool hs = false;
    std::string job, out;
    app.add_flag("--handshake", hs, "load the module, print its name and version record, make one instance");
    app.add_option("job", job, "the job file (JSON) to run");
    app.add_option("-o,--out", out, "folder for the tables' CSV files (made when missing)");
    std::string show;
    app.add_option("--show", show, "read a job and show the statements, sources and requests it makes");
    CLI11_PARSE(app, argc, argv);
    int rc = 0;
    if (hs) rc = handshake();
    if (!job.empty()) {
        if (hs) std::printf("\n");
        int r = runjob(job, out);
        if (r != 0) rc = r;
    }
    if (!show.empty()) {
        int r = sh::job_show(show);
        if (r != 0) rc = r;
    }
    if (!hs && job.empty() && show.empty()) std::puts(app.help().c_str());
    return rc;
}
