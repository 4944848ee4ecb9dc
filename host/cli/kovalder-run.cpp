// kovalder-run: the stand-in host's command-line program.
//
// Standard output: the observation summary, the tables the module publishes
// (with our note lines under them), the notes and the list of files written.
// Standard error: every warning and error, with its severity, as it comes,
// and the one line that says why a job or a run failed. Exit statuses:
// sh::Exit and the rows of job_exits (shfields.h), which --help and
// README.md show. SIGPIPE is ignored: a closed pipe on standard output is a
// failed write.
#include <CLI/CLI.hpp>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>
#include <vector>
#include "abi/rqmodule.h"
#include "abi/rqreq.h"
#include "host/kernel/shprogress.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shload.h"
#include "host/data/shoutds.h"
#include "host/out/shgraph.h"
#include "host/kernel/shitem.h"
#include "host/out/shout.h"
#include "host/kernel/shopt.h"
#include "host/proc/shdriver.h"
#include "host/proc/shfields.h"
#include "host/proc/shjob.h"
#include "host/proc/shsummary.h"

namespace {

using enum sh::Exit;  // the exit statuses, with what --help and README.md say of each (shfields.h)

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

// The signals that stop a run, as standard error and run.log say them.
struct StopSignal {
    int sig;
    const char *line;  // "kovalder-run: interrupted"
    const char *said;  // run.log: "result: interrupted (Ctrl-C) while ..."
};
constexpr StopSignal kStopSignals[] = {
    {SIGINT, "interrupted", "interrupted (Ctrl-C)"},
    {SIGTERM, "stopped by SIGTERM", "stopped by SIGTERM"},
    {SIGHUP, "stopped by SIGHUP", "stopped by SIGHUP"},
    {SIGQUIT, "stopped by SIGQUIT", "stopped by SIGQUIT"},
};

sigset_t stop_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const StopSignal &s : kStopSignals) sigaddset(&set, s.sig);
    return set;
}

// The watch: one thread takes the stop signals (blocked in every other
// thread, the module's included, from the start of main) and, when
// standard error is a terminal, keeps a progress line there: what is being
// done, how far it is (host/kernel/shprogress.h says what can be seen), the
// time taken and, where the count allows, the time left. Lines to standard
// error first clear it.
struct Watch {
    std::mutex m;                   // everything below, and standard error
    std::string what;               // what is being done ("" nothing to show)
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    std::string dir, job;           // the output folder (--out, else once it is made); the job file
    bool tty = false, shown = false;
    bool over = false;              // the run's own run.log is written: as below
    std::string loghead, logtail;   // its text before and after the status line
    int status = 0;                 // the status it states
    std::atomic<bool> stopping{false};  // a stop signal is taken
};
Watch &g_watch = *new Watch;  // outlives the static objects: the watch thread runs to the end

// The first error of a write to standard output (a full disk, a closed
// pipe): the run fails by it (finish); -1 an error without its errno.
std::atomic<int> g_outerrno{0};

void outfailed(int e)
{
    int none = 0;
    g_outerrno.compare_exchange_strong(none, e ? e : -1);
}

void err(const std::string &s)
{
    if (std::fflush(stdout) != 0) outfailed(errno);
    std::lock_guard<std::mutex> g(g_watch.m);
    if (g_watch.shown) std::fputs("\r\033[K", stderr);
    g_watch.shown = false;
    std::fputs(clean(s).c_str(), stderr);
}

void doing(const std::string &what)
{
    std::lock_guard<std::mutex> g(g_watch.m);
    g_watch.what = what;
    g_watch.since = std::chrono::steady_clock::now();
    sh::progress_step(what);
}

std::string now_text();

// run.log's first lines: when, the job, the folder.
std::string runlog_head(const std::string &dir, const std::string &job)
{
    return "kovalder-run " + now_text() + "\njob: " + job + "\noutput folder: " + dir + "\n";
}

// run.log with the text t, written whole into dir: "" or the ERROR line
// that says why it could not be.
std::string save_runlog(const std::string &dir, const std::string &t)
{
    const std::string path = dir + "/run.log";
    std::string why;
    if (sh::out_writefile(path, clean(t), &why)) return std::string();
    return "ERROR: cannot write " + path + ": " + why + "\n";
}

// A stop signal: no file is being written once the file lock is held (each
// is written under a temporary name and renamed under it), so run.log can
// say what was written whole, and the process ends with 128 + the signal
// holding the lock. After the run's own run.log (the run had ended), that
// log is written again with this status.
[[noreturn]] void stopped(const StopSignal &s)
{
    std::string what;  // what was being done when the signal came
    {
        std::lock_guard<std::mutex> g(g_watch.m);
        what = g_watch.what.empty() ? std::string("running") : g_watch.what;
    }
    sh::files_stop();
    g_watch.stopping = true;
    std::lock_guard<std::recursive_mutex> files(sh::file_lock());
    std::lock_guard<std::mutex> g(g_watch.m);
    if (g_watch.shown) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "kovalder-run: %s\n", s.line);
    const int status = 128 + s.sig;
    std::error_code ec;
    if (g_watch.over) {
        std::string t = g_watch.loghead + "exit status: " + std::to_string(status) + "\n";
        t += std::string("result: ") + s.said + " after the run had ended (its own exit status: " +
             std::to_string(g_watch.status) + "); the files below are whole\n";
        std::string tail = g_watch.logtail;
        if (tail.rfind("result: ", 0) == 0) tail = "the run's result: " + tail.substr(8);
        std::fputs(save_runlog(g_watch.dir, t + tail).c_str(), stderr);
    } else if (!g_watch.dir.empty() && std::filesystem::is_directory(g_watch.dir, ec)) {
        std::string t = runlog_head(g_watch.dir, g_watch.job);
        t += "exit status: " + std::to_string(status) + "\n";
        t += std::string("result: ") + s.said + " while " + what + "; the run is not complete\n";
        t += "files written by this run (each whole):\n";
        for (const std::string &f : sh::files_renamed())
            if (const std::string n = std::filesystem::path(f).filename().string(); n != "run.log") t += "  " + n + "\n";
        t += "  run.log\n";
        std::fputs(save_runlog(g_watch.dir, t).c_str(), stderr);
    }
    std::fflush(stderr);
    std::_Exit(status);
}

// KOVALDER_RUN_STOP="MOMENT SIGNAL", a test's: at the first MOMENT of the
// run the process sends itself SIGNAL (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
// and waits there for the watch to end it. Moments: "reading" (the data
// file), "running" (the module's first output), "writing" (an output file
// other than run.log, in part; "writing:NAME" that file), whose write is
// finished once the signal is taken, as it would be, and "ended" (the
// run's own run.log written).
struct StopAt {
    std::string moment;
    int sig = 0;
    std::atomic<bool> fired{false};
};
StopAt &g_stopat = *new StopAt;

void stop_at(const char *moment, const std::string &path)
{
    StopAt &s = g_stopat;
    if (s.sig == 0) return;
    const std::string name = std::filesystem::path(path).filename().string();
    const bool writing = std::strcmp(moment, "writing") == 0;
    if (writing ? name == "run.log" || (s.moment != "writing" && s.moment != "writing:" + name) : s.moment != moment)
        return;
    if (s.fired.exchange(true)) return;
    ::kill(::getpid(), s.sig);
    for (int k = 0; !(writing && g_watch.stopping) && k < 600; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void stop_at_start()
{
    const char *e = std::getenv("KOVALDER_RUN_STOP");
    if (!e) return;
    const std::string v = e;
    const size_t sp = v.find(' ');
    const std::string sig = sp == std::string::npos ? std::string() : v.substr(sp + 1);
    for (const StopSignal &s : kStopSignals)
        if (sig == sigabbrev_np(s.sig) || sig == "SIG" + std::string(sigabbrev_np(s.sig))) g_stopat.sig = s.sig;
    g_stopat.moment = v.substr(0, sp);
    if (g_stopat.sig) sh::progress_sethook(stop_at);
}

void watch_thread()
{
    const sigset_t set = stop_set();
    for (;;) {
        timespec tick{1, 0};
        const int sig = sigtimedwait(&set, nullptr, &tick);
        for (const StopSignal &s : kStopSignals)
            if (sig == s.sig) stopped(s);
        std::lock_guard<std::mutex> g(g_watch.m);
        auto took = std::chrono::steady_clock::now() - g_watch.since;
        if (!g_watch.tty || g_watch.what.empty() || took < std::chrono::seconds(2)) continue;
        std::string line = "kovalder-run: " + sh::progress_line();
        std::fflush(stdout);
        std::fputs(("\r" + clean(line) + "\033[K").c_str(), stderr);
        g_watch.shown = true;
    }
}

void watch_start()
{
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_watch.tty = ::isatty(STDERR_FILENO) == 1;
    std::thread(watch_thread).detach();
}

void out(const std::string &s)
{
    if (std::fputs(clean(s).c_str(), stdout) == EOF) outfailed(errno);
}

// Why standard output could not be written ("" it could), flushed.
std::string printed()
{
    if (std::fflush(stdout) != 0) outfailed(errno);
    if (std::ferror(stdout)) outfailed(0);
    const int e = g_outerrno;
    return e == 0 ? std::string() : e < 0 ? std::string("write error") : std::string(std::strerror(e));
}

// Everything a run says, kept for run.log as it is shown.
struct Log {
    std::vector<std::string> lines;      // "WARNING: ..." and the like, in order
    std::vector<std::string> notes;      // notes, shown after the tables
    std::vector<std::string> interr;     // internal-error lines, not yet shown
    std::string lasterror, lastwarning;  // texts of the last error and warning messages
    std::string firsterror;              // text of the first ERROR line of the run
    int nerrors = 0;                     // ERROR lines of the run
    bool verbose = false;
    bool by = false;                     // the job has BY groups
    bool noevent = false;                // the data pass found no event (kMsgNoEvent held back)
};
Log g_log;

// A note or warning is said once a run: a second one of the same text (a
// request of the same times again, a note of every BY group alike) is not.
void sayline(int sev, const std::string &text)
{
    std::string l = std::string(sh::sevword(sev)) + ": " + text;
    if (sev == sh::SEV_NOTE || sev == sh::SEV_WARNING)
        for (const std::string &e : g_log.lines)
            if (e == l) return;
    g_log.lines.push_back(l);
    if (sev == sh::SEV_ERRORMSG && g_log.nerrors++ == 0) g_log.firsterror = text;
    if (sev == sh::SEV_NOTE) g_log.notes.push_back(l);
    else err(l + "\n");
}

// The module's "the evaluation was stopped", sent after the error that
// stopped it: not the reason of a failure.
constexpr int kMsgStopped = 201;
constexpr int kMsgNoEvent = 226;   // the data pass found no event among the records used
// The module's warnings that a covariate subset is passed over (it names no
// effect, cannot be evaluated, its refit failed, it comes before the model,
// it names every effect): the stand-in adds no warning of its own.
constexpr int kSubsetWarnings[] = {142, 210, 211, 214, 215};
// The routines whose internal-error lines are about building or levelizing
// a design (a covariate subset's reason for not being evaluated).
constexpr const char *kDesignRoutines[] = {"zmoddef", "zlev"};

void onmsg(const sh::Msg &m)
{
    // Data without an event are said once, by has_events, with the censoring
    // variable's values: not the module's line as it comes, nor the stop
    // that follows it. A BY group's is its reason (groupwhy).
    if (!g_log.by && m.set == MSGSET_OWN && (m.id == kMsgNoEvent || (m.id == kMsgStopped && g_log.noevent))) {
        g_log.noevent = true;
        return;
    }
    if (m.sev == sh::SEV_ERRORMSG && !(m.set == MSGSET_OWN && m.id == kMsgStopped)) g_log.lasterror = m.text;
    if (m.sev == sh::SEV_WARNING) g_log.lastwarning = m.text;
    sayline(m.sev, m.text);
}

// The notes, after the tables.
void print_notes()
{
    if (!g_log.notes.empty()) out("\n");
    for (const std::string &n : g_log.notes) out(n + "\n");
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

// Why BY group g gave no tables: the stand-in's reason when its set-up
// failed, else its first ERROR (other than "the evaluation was stopped"),
// its last warning, or the meaning of its result.
std::string groupwhy(const sh::DriveGroup &g)
{
    if (!g.why.empty()) return g.why;
    const sh::Host &h = sh::host();
    std::string warn;
    for (size_t k = g.msg0; k < g.msg1 && k < h.msgs.size(); ++k) {
        const sh::Msg &m = h.msgs[k];
        if (m.sev == sh::SEV_ERRORMSG && !(m.set == MSGSET_OWN && m.id == kMsgStopped)) return m.text;
        if (m.sev == sh::SEV_WARNING) warn = m.text;
    }
    return !warn.empty() ? warn : std::string(rcmeaning(g.rc));
}

// "BY group 2 of 3 (sex=2)"
std::string groupname(const sh::Drive &d, size_t g)
{
    return "BY group " + std::to_string(g + 1) + " of " + std::to_string(d.groups.size()) + " (" +
           sh::printable(d.groups[g].byline) + ")";
}

// What the module leaves unsaid about the Concordance table.
const char *const kModelSeNote =
    "Note: the standard error of a model source includes the estimation of its coefficients (R's functions hold "
    "them fixed); a NOTE names each source whose standard error does not.\n";

// models: the run has a model source (the fitted model, a covariate subset
// or a stored model).
std::string conc_notes(const sh::Job &j, const sh::OutTab &t, bool models)
{
    std::string n;
    n += "Note: a larger predictor means a higher risk (an earlier event): a protective variable shows C below 0.5.\n";
    bool hasse = false, missse = false;
    size_t se = 0;
    for (size_t k = 0; k < t.cols.size(); ++k)
        if (t.cols[k].name == "StdErr") { hasse = true; se = k; }
    for (const auto &r : t.rows) missse = missse || (hasse && se < r.size() && r[se].d != r[se].d);
    if (hasse && j.ro.conctype == CONC_HARRELL) {
        n += "Note: the standard errors are those of the U-statistic of the concordant and discordant pairs.\n";
        if (missse)
            n += "Note: a standard error shown as \".\" cannot be formed: its variance estimate is not positive "
                 "(for example, every usable pair concordant, or every one discordant).\n";
    }
    if (hasse && j.ro.conctype == CONC_UNO) {
        if (missse)
            n += "Note: a standard error shown as \".\" cannot be formed: a resample had no value (its perturbed "
                 "censoring survival was not positive at an event that counts); late event times make it more likely, "
                 "and roc_options.time_limit leaves them out.\n";
    }
    if (j.ro.conctype == CONC_HARRELL)
        n += "Note: \"Tied in Time\" counts the pairs of two events at one time, which are not usable pairs and are "
             "not in the estimate.\n";
    if (j.ro.conctype == CONC_UNO)
        n += "Note: in Uno's concordance an event and a censoring at one time do not pair, and the censoring "
             "survival's risk set at a time keeps the events of that time.\n";
    if (hasse && models && j.ro.conctype == CONC_UNO) n += kModelSeNote;
    if (j.ro.conctype == CONC_UNO) {  // Uno's: the time limit tau of the pairs, strict (t < tau)
        if (j.ro.tlimit >= 0) {
            char b[64];
            std::snprintf(b, sizeof b, "%.10g", j.ro.tlimit);
            n += std::string("Note: Uno's concordance uses tau = ") + b +
                 " (roc_options.time_limit): the pairs whose earlier time is below " + b + ".\n";
        } else {
            n += "Note: Uno's concordance uses no time limit (tau is infinite; roc_options.time_limit sets one).\n";
        }
    }
    if (j.ro.conctype == CONC_HARRELL && j.ro.concdiff)
        n += "Note: differences are not computed for Harrell's concordance (\"diff\" goes with Uno's).\n";
    return n;
}

// The conventions of the ROC tables, under each of them: the sign of a
// difference, what a cutoff means (and that a fitted model's cutoffs are its
// linear predictor as it is, not centred), and the NNE window.
std::string roc_notes(const sh::Job &j, const sh::OutTab &t)
{
    std::string n;
    if (t.name == "AUCDiff")
        n += "Note: a row \"A - B\" is AUC(t) of A minus AUC(t) of B, A the source with the smaller SourceID "
             "(riskRegression's Score reports model minus reference).\n";
    if (t.name == "ROCCurve")
        n += "Note: the point of a cutoff v counts a predictor greater than v as positive: TP is the share of "
             "cases above v (the sensitivity), FN the share of controls above v (the false-positive fraction, "
             "1 - specificity; not false negatives). A fitted model's cutoffs are its linear predictor x'b, not "
             "centred.\n";
    // The level of the limits, which the columns' names do not give.
    bool limits = false;
    for (const auto &c : t.cols) limits = limits || c.name == "Upper";
    if (limits && (t.name == "AUC" || t.name == "AUCDiff")) {
        auto a = t.attrs.find("alpha");
        char b[64];
        std::snprintf(b, sizeof b, "%g", (1 - j.ro.rocalpha) * 100);
        const std::string level = a != t.attrs.end() && !a->second.empty() ? a->second : std::string(b);
        n += "Note: Upper and Lower are the " + level + "% confidence limits (roc_options.alpha), the estimate " +
             "plus and minus the normal quantile times StdErr" +
             (t.name == "AUC" ? ", kept within [0, 1].\n" : " (not clipped).\n");
    }
    if (j.ro.method == ROC_NNE && (t.name == "AUC" || t.name == "AUCDiff" || t.name == "IAUC" || t.name == "ROCCurve")) {
        // The span used: 0 (the field left out) is the default 0.05.
        char sp[64];
        if (j.ro.span == 0) std::snprintf(sp, sizeof sp, "span 0.05, the default for a span of 0");
        else std::snprintf(sp, sizeof sp, "span %.15g", j.ro.span);
        if (j.ro.spanround)
            n += std::string("Note: NNE windows (") + sp + ") are one-sided (span_round): each value and the larger "
                 "values up to the G-th record above it, G = floor(span x n); none below it.\n";
        else
            n += std::string("Note: NNE windows (") + sp + ") are symmetric: each value, the larger values up to the "
                 "G-th record above it (G = span x n rounded), and the smaller values up to 1.00001 times that "
                 "distance below it.\n";
    }
    return n;
}

// The standard errors of the differences and of AUC(t) of model sources.
std::string se_note(const sh::Job &j, const sh::OutTab &t, bool models)
{
    bool se = false;
    for (const auto &c : t.cols) se = se || c.name == "StdErr";
    if (!models || !se || (t.name != "ConcordanceDiff" && t.name != "AUC" && t.name != "AUCDiff")) return "";
    return kModelSeNote;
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


struct Opts {
    std::string job, out, dump;
    bool show = false, verbose = false, hs = false, allrows = false;
};

// The terminal shows at most this many rows of a table; the CSV has them all.
constexpr size_t kTermRows = 40;

// A published table as the terminal shows it: its first kTermRows rows and a
// line saying where the rest are, unless every row is asked for.
std::string shown(const sh::OutTab &t, bool all)
{
    const size_t n = sh::out_nrows(t);
    if (all || n <= kTermRows || t.rows.size() < kTermRows) return t.text;
    const std::string full = sh::out_render(t);
    if (full.size() > t.text.size() || t.text.compare(t.text.size() - full.size(), full.size(), full) != 0) return t.text;
    sh::OutTab cut = t;
    cut.rows.resize(kTermRows);
    std::string where = t.csvpath.empty() ? std::string("the table's CSV (--all-rows shows them)")
                                          : std::filesystem::path(t.csvpath).filename().string();
    return t.text.substr(0, t.text.size() - full.size()) + sh::out_render(cut) + "... " +
           std::to_string(n - kTermRows) + " more rows in " + where + "\n";
}

std::string now_text()
{
    std::time_t t = std::time(nullptr);
    char b[64];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&t));
    return b;
}

// Which graph is which: each graph file this run wrote with its title and
// subtitle as drawn ("ROCPlot_sex=1.svg: ROC Curves at time = 12 (sex=1)").
std::vector<std::string> graph_lines()
{
    std::vector<std::string> r;
    for (const sh::GraphOut &g : sh::graph_all())
        for (const std::string *p : {&g.svgpath, &g.pngpath})
            if (!p->empty())
                r.push_back(std::filesystem::path(*p).filename().string() + ": " + sh::printable(g.heading) +
                            (g.subtitle.empty() ? std::string() : "; " + sh::printable(g.subtitle)));
    return r;
}

// run.log: the job, the exit status, every message and the files this run
// wrote (the graphs with their titles), itself written under a temporary
// name and renamed.
bool write_runlog(const std::string &dir, const Opts &o, int status, const std::vector<std::string> &files,
                  const std::string &result = std::string(), const sh::Drive *d = nullptr)
{
    const std::string head = runlog_head(dir, o.job);
    std::string t;
    if (!result.empty()) t += "result: " + result + "\n";
    t += "messages:\n";
    for (const std::string &l : g_log.lines) t += "  " + l + "\n";
    for (const std::string &l : g_log.interr) t += "  INTERNAL ERROR: " + l + "\n";
    if (d && !d->groups.empty()) {
        // Each BY group: its tables, or why it has none and what it said.
        size_t ok = 0;
        for (const sh::DriveGroup &g : d->groups) ok += g.ran && !g.failed;
        t += "BY groups (" + std::to_string(ok) + " of " + std::to_string(d->groups.size()) + " gave tables):\n";
        for (size_t k = 0; k < d->groups.size(); ++k) {
            const sh::DriveGroup &g = d->groups[k];
            t += "  " + std::to_string(k + 1) + " " + sh::printable(g.byline) + ": ";
            if (!g.ran) t += "not run\n";
            else if (!g.failed) t += "tables\n";
            else {
                t += "no tables: " + groupwhy(g) + "\n";
                const sh::Host &h = sh::host();
                for (size_t m = g.msg0; m < g.msg1 && m < h.msgs.size(); ++m)
                    if (h.msgs[m].sev != sh::SEV_NOTE) t += "    " + std::string(sh::sevword(h.msgs[m].sev)) + ": " + h.msgs[m].text + "\n";
            }
        }
    }
    if (const std::vector<std::string> gl = graph_lines(); !gl.empty()) {  // which graph is which
        t += "graphs:\n";
        for (const std::string &l : gl) t += "  " + l + "\n";
    }
    t += "files written by this run:\n";
    for (const std::string &f : files) t += "  " + f + "\n";
    t += "  run.log\n";
    // A stop signal while it is written writes its own (stopped()); once it
    // is written, this one with the signal's status.
    const std::string bad = save_runlog(dir, head + "exit status: " + std::to_string(status) + "\n" + t);
    {
        std::lock_guard<std::mutex> g(g_watch.m);
        g_watch.over = true;
        g_watch.what.clear();
        g_watch.dir = dir;
        g_watch.loghead = head;
        g_watch.logtail = t;
        g_watch.status = status;
    }
    if (bad.empty()) return true;
    err(bad);
    return false;
}

// Before the run's first file, run.log says that the run is under way, so
// that an earlier run's log never stands for this one; where it cannot be
// written the earlier log is removed, and a folder that keeps it stops the
// run.
bool mark_running(const std::string &dir, const std::string &job)
{
    const std::string path = dir + "/run.log";
    std::string why;
    if (sh::out_writefile(path, clean(runlog_head(dir, job) + "exit status: none yet\nresult: running; until it "
                                                                "ends, no file here is known to be this run's\n"),
                          &why))
        return true;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    err("ERROR: cannot write " + path + ": " + why + "; nor remove the one there: " + std::strerror(errno) + "\n");
    return false;
}

// A job refused before the run: its run.log goes to the output folder when
// that folder is there already (--out, else the job's "output" when the job
// can be read that far), so that an earlier run's log does not look current.
void refused_runlog(const Opts &o, const std::string &outdir, const std::string &why)
{
    const std::string dir = !o.out.empty() ? o.out : outdir;
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return;
    g_log.lines.push_back("ERROR: the job was refused: " + why);
    write_runlog(dir, o, EXIT_REFUSED, {}, "the job was refused; nothing was run");
}

// One run of a job as its steps hand it on. Each step goes on (true) or
// sets the run's status and stops; every run ends in finish().
struct Run {
    explicit Run(const Opts &opts) : o(opts) {}
    const Opts &o;
    sh::Drive d;
    sh::Module *mod = nullptr;
    sh::RunSummary s;
    std::string dir;                 // the output folder, once made
    std::vector<std::string> files;  // the files this run wrote, in order
    std::vector<std::string> rest;   // internal-error lines shown as such (a subset's reason aside)
    int rc = 0;                      // the module's result
    int status = EXIT_DONE;
    std::string result;              // run.log's "result:" line ("" none)
    bool logs = false;               // the run ends with its run.log and the line of its files
    bool groups = false;             // run.log lists the BY groups
    bool outfailed = false;          // the printed output could not be written, said
};

// The job and its data are read (and refused) before the module is loaded.
bool read_job(Run &r)
{
    std::string why;
    doing("reading the job and its data");
    if (sh::drive_open(r.o.job, &r.d, &why)) return true;
    err("kovalder-run: " + why + "\n");
    refused_runlog(r.o, r.d.dj.outfolder, why);
    r.status = EXIT_REFUSED;
    return false;
}

bool load_module(Run &r)
{
    std::string why;
    r.mod = sh::load(nullptr, &why);
    if (r.mod) return true;
    err("kovalder-run: cannot load the module: " + why + "\n");
    r.status = EXIT_INTERNAL;
    return false;
}

// The output folder: --out, else the job's "output", else kovalder-out;
// made when missing.
bool make_folder(Run &r)
{
    r.dir = !r.o.out.empty() ? r.o.out : !r.d.dj.outdir.empty() ? r.d.dj.outdir : "kovalder-out";
    r.d.dj.outdir = r.dir;
    bool runlog = false;  // an input that is the folder's run.log gets none written over it
    if (std::string why = sh::drive_clobbers(r.d, r.o.job, r.dir, &runlog); !why.empty()) {
        why = r.o.job + ": " + why;
        err("kovalder-run: " + why + "\n");
        if (!runlog) refused_runlog(r.o, r.dir, why);
        r.status = EXIT_REFUSED;
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(r.dir, ec);
    if (ec || !std::filesystem::is_directory(r.dir)) {
        err("kovalder-run: cannot make the output folder " + r.dir + ": " + (ec ? ec.message() : "not a folder") + "\n");
        r.status = EXIT_REFUSED;
        return false;
    }
    {
        std::lock_guard<std::mutex> g(g_watch.m);
        g_watch.dir = r.dir;
        g_watch.job = r.o.job;
    }
    if (mark_running(r.dir, r.o.job)) return true;
    r.status = EXIT_RUNFAIL;
    return false;
}

// The records whose weight (the job's "weight") is missing or not positive,
// which the fit leaves out; 0 without a weight.
int64_t unweighted(const Run &r)
{
    const sh::DataSet *ds = r.d.run->ds;
    const int vw = r.d.run->job.weight.empty() ? 0 : sh::dataset_varnum(ds, r.d.run->job.weight);
    int64_t n = 0;
    for (int64_t i = 0; vw && i < ds->nobs; ++i) {
        const double w = sh::dataset_num(ds, i, vw);
        n += std::isnan(w) || w <= 0;
    }
    return n;
}

// The observation summary and the fit made here: its report (under each BY
// line), its estimates and covariance as CSV files, a file that cannot be
// written an ERROR naming it, as a table's is.
void print_fit(Run &r)
{
    r.s = sh::summarize(r.d);
    out(sh::summary_text(r.d, r.s));
    auto fitfile = [&r](const std::string &name, const std::string &text, const char *what) {
        std::string why;
        if (text.empty()) return;
        if (sh::out_writefile(r.dir + "/" + name, text, &why)) r.files.push_back(name);
        else sayline(sh::SEV_ERRORMSG, std::string("The fit's ") + what + " could not be written to " + r.dir + "/" + name + ": " + why + ".");
    };
    std::string est, cov;
    if (r.d.groups.empty()) {
        if (std::string f = sh::fit_report(r.d, "", nullptr); !f.empty()) {
            out(f + "\n");
            // The fit and the tables count different records when the
            // evaluation leaves out more (a ROC variable that is missing);
            // without a data pass nothing was evaluated to count.
            // The fit leaves out more when a weight is missing or not
            // positive: the evaluation reads frequencies, not weights.
            const int64_t fitted = r.d.fit.out.nrec;
            if (r.d.fit.done && r.s.counted && fitted != r.s.used) {
                std::string why;
                if (r.s.missroc > 0 && fitted - r.s.used == r.s.missroc)
                    why = "the " + std::to_string(r.s.missroc) + " with a missing ROC variable are fitted but not evaluated";
                else if (fitted > r.s.used)
                    why = "see \"Observations not used\"";
                else if (const int64_t nw = unweighted(r); nw > 0 && r.s.used - fitted == nw)
                    why = "the fit leaves out the " + std::to_string(nw) +
                          " whose weight is missing or not positive, which the evaluation uses (it reads no weight)";
                sayline(sh::SEV_NOTE, "the fit used " + std::to_string(fitted) + " records and the evaluation " +
                                          std::to_string(r.s.used) + (why.empty() ? "" : ": " + why));
            }
        }
        sh::fit_csv(r.d, {}, &est, &cov);
    } else {
        // One file of each, every group's rows led by the BY variables, as a table's.
        for (const sh::DriveGroup &g : r.d.groups) {
            if (g.fitreport.empty()) continue;
            out(sh::printable(g.byline) + "\n\n" + g.fitreport + "\n");
            est = sh::out_csvbind(est, g.fitest);
            cov = sh::out_csvbind(cov, g.fitcov);
        }
    }
    fitfile("fit_estimates.csv", est, "estimates");
    fitfile("fit_covariance.csv", cov, "covariance");
}

// What was found before the run is said, and the module's messages are
// taken as they come.
void before_run(Run &r)
{
    sh::Host &h = sh::host();
    // The data reader's notes (a column read as character) came while the
    // job was read, before anything was shown: they are said now.
    for (const sh::Msg &m : std::vector<sh::Msg>(h.msgs))
        if (m.set == -2 && m.sev == sh::SEV_NOTE) onmsg(m);
    // What the job reader found in the data and the design.
    const sh::Job &j = r.d.run->job;
    for (const std::string &w : j.warnings) sayline(sh::SEV_WARNING, w);
    g_log.by = !r.d.groups.empty();
    h.msghook = onmsg;
    h.interrhook = oninterr;
    std::string reps;
    if (j.ro.rocreps > 0) reps = std::to_string(j.ro.rocreps) + " ROC resamples";
    if (j.ro.concreps > 0) reps += (reps.empty() ? "" : ", ") + std::to_string(j.ro.concreps) + " concordance resamples";
    doing("running the module" + (reps.empty() ? std::string() : " (" + reps + ")"));
}

// No observation used has an event (the data pass's counts): nothing can
// be estimated, and the run says that once, with the censoring variable's
// values, instead of the module's stop.
bool has_events(Run &r)
{
    const sh::Job &j = r.d.run->job;
    if (j.censor.empty() || !r.s.counted || r.s.used <= 0 || r.s.events != 0 || !r.d.groups.empty()) return true;
    std::string vals;
    for (double v : j.censvals) {
        char b[40];
        std::snprintf(b, sizeof b, "%.15g", v);
        vals += (vals.empty() ? "" : ", ") + std::string(b);
    }
    const std::string why = "No observation used has an event: \"" + j.censor + "\" takes a censor value " +
                            "(response.censor_values: " + vals + ") in all " + std::to_string(r.s.used) +
                            ", so no concordance, AUC or ROC curve can be formed.";
    g_log.lines.push_back("ERROR: " + why);
    err("kovalder-run: the run failed: " + why + "\n");
    print_notes();
    r.status = EXIT_RUNFAIL;
    r.result = "the run failed: " + why;
    r.logs = true;
    return false;
}

bool run_module(Run &r)
{
    sh::Drive &d = r.d;
    int rc = sh::drive_prepare(&d, r.mod->desc->handler);
    if (rc != 0 || !d.mi().methods) {
        err("kovalder-run: the module's handler answered " + std::to_string(rc) + "\n");
        r.status = EXIT_INTERNAL;
        r.result = "the module's handler answered " + std::to_string(rc);
        r.logs = true;
        return false;
    }
    // A BY group that gave no tables is named as its run ends, after its messages.
    d.ongroup = [&d](int g) {
        const sh::DriveGroup &dg = d.groups[size_t(g)];
        if (dg.failed) err("kovalder-run: " + groupname(d, size_t(g)) + " gave no tables: " + groupwhy(dg) + "\n");
    };
    sh::out_keeprows(r.o.allrows ? SIZE_MAX : kTermRows);  // the rows beyond go to the CSV files and graphs only
    sh::outds_keeprows(kTermRows);                           // data sets are files only
    r.rc = sh::drive_run(&d);
    doing("writing the outputs");
    sh::Host &h = sh::host();
    h.msghook = nullptr;
    h.interrhook = nullptr;
    return true;
}

// A resampling request's seed of 0 is replaced by one from the clock,
// which the module publishes as the symbol SYSRANDOM (which then keeps the
// run's first): said, so that the run can be repeated.
void say_seeds()
{
    std::vector<double> seeds;
    for (double v : sh::sym_modsets("SYSRANDOM"))
        if (std::find(seeds.begin(), seeds.end(), v) == seeds.end()) seeds.push_back(v);
    std::string list;
    for (double v : seeds) {
        char b[32];
        std::snprintf(b, sizeof b, "%.0f", v);
        list += (list.empty() ? "" : ", ") + std::string(b);
    }
    if (!seeds.empty())
        sayline(sh::SEV_NOTE, std::string(seeds.size() == 1 ? "The resampling seed was" : "The resampling seeds were") +
                                  " taken from the clock: " + list +
                                  (seeds.size() == 1 ? " (the symbol SYSRANDOM); give it as concordance.seed or "
                                                       "roc_options.seed"
                                                     : " (one per resampling request in the order of the tables; "
                                                       "the symbol SYSRANDOM holds the first); give each as its "
                                                       "request's concordance.seed or roc_options.seed") +
                                  " to repeat the standard errors.");
}

// A stored model is scored with its covariance: a store without one is
// kept, but no later job can score it. Said of a store this run wrote.
void say_store(const sh::Drive &d)
{
    if (d.dj.store.empty() || d.storefile.empty() || d.dj.estimate) return;
    bool nocov = d.dj.bygroups.empty() && !d.dj.hascov;
    for (const sh::DriveJob::GroupFit &gf : d.dj.bygroups) nocov = nocov || !gf.hascov;
    if (nocov)
        sayline(sh::SEV_WARNING, "store: the fit has no covariance (fit.covariance" +
                                     std::string(d.dj.bygroups.empty() ? "" : " of every BY group") +
                                     "): the store is written, but a job that scores it passes it over");
}

// Covariate subsets that were not evaluated: one warning each, naming the
// source, with the module's reason when it wrote an internal-error line
// about building or levelizing the subset's design. The other
// internal-error lines are left in r.rest.
void say_subsets(Run &r)
{
    const sh::Job &j = r.d.run->job;
    bool hassub = false;
    for (const sh::JobRoc &roc : j.rocs) hassub = hassub || roc.kind == sh::JobRoc::COVARIATES;
    std::string subreason;
    for (const std::string &l : g_log.interr) {
        bool design = false;
        for (const char *routine : kDesignRoutines) design = design || l.find(routine) != std::string::npos;
        if (design && hassub) subreason = l;
        else r.rest.push_back(l);
    }
    bool told = false;  // the module's own warning names it; the reason goes to run.log
    for (int id : kSubsetWarnings) told = told || sh::sent(MSGSET_OWN, id);
    for (size_t i = 0; i < j.rocs.size(); ++i) {
        const sh::JobRoc &roc = j.rocs[i];
        if (roc.kind != sh::JobRoc::COVARIATES) continue;
        std::string name = roc.label.empty() ? "ROC" + std::to_string(i + 1) : roc.label;
        bool done = false;
        for (const std::string &e : r.d.evaluated) done = done || e == name;
        if (done) continue;
        // A fit given, not made here, and no fit of the subset's own: the
        // subset has no estimates to be evaluated with; the user is told how.
        if (!r.d.dj.estimate && !roc.hasfitest)
            sayline(sh::SEV_NOTE, "roc[" + std::to_string(i) + "]: the covariate subset \"" + name +
                                      "\" needs its own fit when the model's is given: add \"fit\": "
                                      "{\"estimates\": [...], \"covariance\": [...]} to roc[" + std::to_string(i) +
                                      "], or fit the model here with \"fit\": {\"estimate\": true}");
        if (told) {
            if (!subreason.empty()) g_log.lines.push_back("NOTE: " + name + ": " + subreason);
            continue;
        }
        sayline(sh::SEV_WARNING, "roc[" + std::to_string(i) + "]: the covariate subset \"" + name +
                                     "\" is not evaluated" +
                                     (subreason.empty() ? std::string() : " (" + subreason + ")"));
    }
}

// What the stand-in says once the module has run: the fit's notes, the
// seeds taken from the clock, fields ignored, a store without covariance,
// subsets not evaluated, nothing computed, and the module's internal errors.
void say_after_run(Run &r)
{
    for (const std::string &n : r.d.fit.notes) sayline(sh::SEV_NOTE, n);
    say_seeds();
    for (const std::string &w : r.d.run->job.ignored) sayline(sh::SEV_WARNING, w);
    say_store(r.d);
    say_subsets(r);
    // A job that fits or stores a model has done its work without tables.
    if (r.rc == 0 && r.d.nreq == 0 && !r.d.dj.estimate && r.d.dj.store.empty())
        sayline(sh::SEV_WARNING, "nothing to compute: the job asks for no concordance and no ROC output "
                                 "that can be produced (see \"concordance\" and \"roc_options\")");
    for (const std::string &l : r.rest) {
        g_log.lines.push_back("INTERNAL ERROR: " + l);
        err("INTERNAL ERROR: " + l + "\n");
    }
    g_log.interr.clear();
}

// The tables with their note lines, the notes and (--verbose) the request
// chain; the files the tables, graphs, data sets and store went to.
void print_outputs(Run &r)
{
    const sh::Job &j = r.d.run->job;
    bool models = !r.d.dj.nomain;  // a model source: the fitted model, a subset, a stored model
    for (const sh::JobRoc &roc : j.rocs) models = models || roc.kind != sh::JobRoc::VARIABLE;
    bool first = true;
    for (const sh::OutTab &t : sh::out_tables()) {
        if (t.hidden) continue;  // "no_tables": kept for the graphs only
        if (!first) out("\n");
        first = false;
        out(shown(t, r.o.allrows));
        if (t.name == "Concordance") {
            out("\n" + conc_notes(j, t, models));
        } else if (const std::string rn = roc_notes(j, t) + se_note(j, t, models); !rn.empty()) {
            out("\n" + rn);
        }
        const std::string f = t.csvpath.empty() ? std::string() : std::filesystem::path(t.csvpath).filename().string();
        if (!f.empty() && std::find(r.files.begin(), r.files.end(), f) == r.files.end()) r.files.push_back(f);  // BY groups share it
    }
    for (const sh::GraphOut &g : sh::graph_all())
        for (const std::string *p : {&g.svgpath, &g.pngpath})
            if (!p->empty()) r.files.push_back(std::filesystem::path(*p).filename().string());
    for (const sh::OutDsState *ds : sh::outds_all())
        for (const std::string *p : {&ds->path, &ds->metapath})
            if (!p->empty()) r.files.push_back(std::filesystem::path(*p).filename().string());
    if (!r.d.storefile.empty()) r.files.push_back(r.d.storefile);  // in its library's folder
    print_notes();
    if (r.o.verbose) out("\n" + r.d.chain);
}

// The run's status and its result line, said on standard error when the
// run failed: some BY groups without tables, the module's result, ERRORs
// sent, or the module's own verdict (a step code or an error severity
// fails the run even when it sent no ERROR beside it).
void judge(Run &r)
{
    const sh::Drive &d = r.d;
    std::string failedgroups;  // "sex=2, sex=3": the BY groups without tables
    size_t nfailed = 0;
    for (const sh::DriveGroup &g : d.groups)
        if (g.failed) failedgroups += (nfailed++ ? ", " : "") + sh::printable(g.byline);
    const std::string verdict = sh::drive_verdict(d);
    size_t firstfailed = 0;
    while (firstfailed < d.groups.size() && !d.groups[firstfailed].failed) ++firstfailed;
    if (r.rc != 0 && nfailed > 0 && nfailed < d.groups.size()) {
        // Some BY groups gave their tables; the others are named.
        const std::string n = std::to_string(nfailed) + " of " + std::to_string(d.groups.size()) + " BY groups";
        err("kovalder-run: the run failed in part (" + n + " gave no tables: " + failedgroups + ")\n");
        if (!d.storeerr.empty()) err("kovalder-run: " + d.storeerr + "\n");
        r.status = EXIT_RUNFAIL;
        r.result = "the run failed in part (" + n + " gave no tables: " + failedgroups + "); the files below were written";
    } else if (r.rc != 0) {
        // A store that could not be written is the stand-in's own failure:
        // said as it is; every BY group failing, by the first one's reason.
        std::string reason = nfailed > 0 ? "every BY group failed (" + groupname(d, firstfailed) + ": " +
                                               groupwhy(d.groups[firstfailed]) + ")"
                             : !d.storeerr.empty()      ? d.storeerr
                             : !g_log.lasterror.empty() ? g_log.lasterror
                             : !g_log.lastwarning.empty() ? g_log.lastwarning
                                                          : std::string(rcmeaning(r.rc));
        err("kovalder-run: the run failed: " + reason + "\n");
        // A store is written only by a run that did not fail.
        if (!d.dj.store.empty() && d.storefile.empty() && reason != d.storeerr)
            err("kovalder-run: " + (d.storeerr.empty() ? "store " + d.dj.store + ": not written, since the run failed"
                                                       : d.storeerr) + "\n");
        r.status = EXIT_RUNFAIL;
        r.result = "the run failed: " + reason;
    } else if (g_log.nerrors > 0) {
        // The other sources' tables are written, but the run is not complete.
        std::string n = std::to_string(g_log.nerrors) + (g_log.nerrors == 1 ? " ERROR" : " ERRORs");
        err("kovalder-run: the run failed in part (" + n + "; first: " + g_log.firsterror + ")\n");
        r.status = EXIT_RUNFAIL;
        r.result = "the run failed in part (" + n + "); the files below were written";
    } else if (!verdict.empty()) {
        std::string last;  // the last warning said, the module's or ours
        for (const std::string &l : g_log.lines)
            if (l.rfind("WARNING: ", 0) == 0) last = l.substr(9);
        std::string n = verdict + ", without an ERROR of its own" + (last.empty() ? std::string() : "; last warning: " + last);
        err("kovalder-run: the run failed in part (" + n + ")\n");
        r.status = EXIT_RUNFAIL;
        r.result = "the run failed in part (" + n + "); the files below were written";
    }
    if (!r.rest.empty()) r.status = EXIT_INTERNAL;
    r.logs = true;
    r.groups = true;
}

// The printed output could not be written (a full disk, a closed pipe):
// the run fails, said once. True when that is new.
bool print_failed(Run &r)
{
    const std::string why = printed();
    if (why.empty() || r.outfailed) return false;
    r.outfailed = true;
    const std::string what = "the printed output could not be written (standard output: " + why + ")";
    g_log.lines.push_back("ERROR: " + what);
    err("kovalder-run: " + what + "\n");
    if (r.status == EXIT_DONE) {
        r.status = EXIT_RUNFAIL;
        r.result = what;
    }
    return true;
}

// The one way a run ends: its run.log, stating the status the process
// returns, and the line of the files it wrote (a failed write of that line
// writes run.log again).
int finish(Run &r)
{
    if (!r.logs) return r.status;
    auto log = [&r] {
        if (write_runlog(r.dir, r.o, r.status, r.files, r.result, r.groups ? &r.d : nullptr)) return true;
        if (r.status == EXIT_DONE) r.status = EXIT_RUNFAIL;
        return false;  // no run.log: this run's marker stays, or none
    };
    print_failed(r);
    const bool logged = log();
    if (r.groups && !r.d.groups.empty())  // the BY groups' graphs: which file shows which group
        if (const std::vector<std::string> gl = graph_lines(); !gl.empty()) {
            out("\nGraphs:\n");
            for (const std::string &l : gl) out("  " + l + "\n");
        }
    out("\nFiles written to " + r.dir + ":");
    for (const std::string &f : r.files) out(" " + f);
    out(" run.log\n");
    if (print_failed(r) && logged) log();
    stop_at("ended", std::string());
    return r.status;
}

int runjob(const Opts &o)
{
    Run r(o);
    {  // a folder given on the command line takes run.log from the start
        std::lock_guard<std::mutex> g(g_watch.m);
        g_watch.dir = o.out;
        g_watch.job = o.job;
    }
    if (read_job(r) && load_module(r) && make_folder(r)) {
        before_run(r);
        // The summary after the run: its counts are the data pass's.
        if (run_module(r) && (print_fit(r), has_events(r))) {
            say_after_run(r);
            print_outputs(r);
            judge(r);
        }
    }
    return finish(r);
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
    app.footer(sh::job_help());
    Opts o;
    app.add_flag("--handshake", o.hs, "load the module, print its name and version record, make one instance");
    app.add_option("job", o.job, "the job file (JSON)");
    app.add_option("-o,--out", o.out, "folder of the output files (made when missing)");
    app.add_flag("--show", o.show, "read the job and show the statements, sources and options it makes");
    app.add_option("--store-dump", o.dump, "print the tree of an item-store file, its items decoded");
    app.add_flag("--all-rows", o.allrows, "print every row of a long table (the terminal shows 40 and says where the rest are)");
    app.add_flag("-v,--verbose", o.verbose, "also show the request chain, the option flags and onstmts's result");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        if (std::fputs(app.help().c_str(), stdout) == EOF) outfailed(errno);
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
    sh::host().logcalls = false;  // the call log is for tests: a run's service calls log nothing
    // A file-size limit makes a write fail (EFBIG), reported as such, rather
    // than end the process half-way through a file.
    std::signal(SIGXFSZ, SIG_IGN);
    // A closed pipe on standard output is a write that failed (the run
    // still writes its folder, and says it), not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    watch_start();
    stop_at_start();
    try {
        const int status = cli(argc, argv);
        if (const std::string why = printed(); !why.empty() && status == EXIT_DONE) {
            err("kovalder-run: the printed output could not be written (standard output: " + why + ")\n");
            return EXIT_RUNFAIL;
        }
        return status;
    } catch (const std::bad_alloc &e) {
        const char *w = e.what();
        err(std::string("kovalder-run: ") + (std::strncmp(w, "out of memory", 13) == 0 ? w : "out of memory") + "\n");
        return EXIT_INTERNAL;
    } catch (const std::exception &e) {
        err(std::string("kovalder-run: internal failure: ") + e.what() + "\n");
        return EXIT_INTERNAL;
    }
}
