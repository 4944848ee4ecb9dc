// How far a run is, as the stand-in sees it: the record behind
// kovalder-run's progress line (what is being done, how far, the time
// taken and an estimate of the time left).
//
// Our reading of "how far": the module's resampling and estimation loops
// call no host service (its documents name none for progress or for an
// interruption check), so the resamples done cannot be counted here. What
// the stand-in does see is counted instead: the bytes of the data file
// read, the passes over the data that the driver runs (BY groups), and the
// requests of the module's chain, each of which is taken as done when its
// output (its table or data set) begins, the outputs coming in chain order.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

struct ModInstance;

namespace sh {

// One step of a run. total 0: its units are not counted.
struct ProgressStep {
    std::string what;         // "reading the job and its data"
    double start = 0;         // clock reading (seconds) when the step began
    int64_t done = 0, total = 0;
    std::string unit;         // "BY group"; "" with percent
    bool percent = false;     // shown as "45%" (bytes and the like), else "3 of 10 BY groups"
    std::string detail;       // "request 2 of 3", "" none
};

// The request kinds (abi/rqreq.h) as the stand-in names them: the words of
// the statement summary ("concordance differences") and the table that
// begins a request's output ("ConcordanceDiff"; "" an output data set,
// null none). Null outside the kinds.
struct ReqKindText {
    const char *words;
    const char *output;
};
const ReqKindText *req_kindtext(int32_t kind);

// Seconds as H:MM:SS.
std::string progress_clock(double seconds);
// The line for the step at clock reading now: "what: BY group 4 of 10,
// request 2 of 3 ... 0:00:12 elapsed, about 0:00:28 left" (the unit being
// worked on: 3 are done), or "what: 45% ..." for a percent count. The time
// left is the rate so far carried to the total; it is shown once a unit is
// done and while some are left.
std::string progress_text(const ProgressStep &s, double now);

// The run's record (one a process; every call takes its lock).
void progress_setclock(std::function<double()> clock);   // null: the steady clock
double progress_now();
void progress_step(const std::string &what);             // a new step, counted from now
void progress_count(int64_t total, const std::string &unit, bool percent = false);
void progress_done(int64_t done);
// The driver's passes: pass k (0-based) of n begins; the requests restart.
void progress_pass(int k, int n, const std::string &unit);
// The instance whose request chain the outputs are matched against (null: none).
void progress_instance(const ModInstance *mi);
// A utility file is made (the module's evaluation files, made after its
// request chain): on the driver's thread, before any output, the first
// request is shown ("request 1 of 3").
void progress_poke();
// An output begins: "Concordance", "ConcordanceDiff", "AUC", "AUCDiff",
// "ROCCurve", "IAUC" (tables by name) or "" (an output data set). Called
// on the module's thread.
void progress_output(const std::string &name);
// A part of the step shown in place of its count while it lasts (the
// stand-in's fit inside reading the job or inside a BY group): "what:
// fitting the model, iteration 3"; its end brings the count back.
void progress_aside(const std::string &what);
void progress_asidedetail(const std::string &detail);  // "iteration 3"
void progress_asideend();
ProgressStep progress_get();
// A test's hook at named moments of a run, called on the thread at work
// with no lock of this record held: "reading" (bytes of the data file are
// read: progress_done), "running" (an output of the module begins:
// progress_output) and "writing" (an output file is written in part under
// its temporary name, file_lock() held; path is its final name). Null:
// none. kovalder-run sets it from KOVALDER_RUN_STOP.
using MomentHook = void (*)(const char *moment, const std::string &path);
void progress_sethook(MomentHook hook);
void progress_moment(const char *moment, const std::string &path = std::string());
std::string progress_line();                             // progress_text(progress_get(), progress_now())

}  // namespace sh
