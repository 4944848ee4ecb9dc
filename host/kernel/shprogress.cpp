// The run's progress record and its line (see shprogress.h).
#include "host/kernel/shprogress.h"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>
#include "abi/rqmodule.h"
#include "abi/rqreq.h"

namespace sh {

const ReqKindText *req_kindtext(int32_t kind)
{
    static const ReqKindText k[] = {
        {"none", nullptr},                                // REQ_NONE
        {"concordance", "Concordance"},                   // REQ_CONC
        {"concordance differences", "ConcordanceDiff"},   // REQ_CONCDIFF
        {"AUC", "AUC"},                                   // REQ_AUC
        {"AUC data set", ""},                             // REQ_AUCDATA
        {"AUC differences", "AUCDiff"},                   // REQ_AUCDIFF
        {"ROC curves", "ROCCurve"},                       // REQ_ROCCURVE
        {"ROC-point data set", ""},                       // REQ_ROCDATA
        {"IAUC", "IAUC"},                                 // REQ_IAUC
    };
    static_assert(REQ_NONE == 0 && REQ_IAUC + 1 == sizeof k / sizeof k[0], "one row a request kind");
    return kind >= REQ_NONE && kind <= REQ_IAUC ? &k[kind] : nullptr;
}

std::string progress_clock(double seconds)
{
    long s = seconds > 0 ? long(seconds) : 0;
    char b[32];
    std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return b;
}

std::string progress_text(const ProgressStep &s, double now)
{
    const double took = now - s.start;
    std::string l = s.what;
    std::string far;
    if (s.total > 0) {
        const int64_t d = s.done < s.total ? s.done : s.total;
        if (s.percent) {
            far = std::to_string(int(100.0 * double(d) / double(s.total))) + "%";
        } else {  // the unit being worked on
            const int64_t k = d < s.total ? d + 1 : s.total;
            far = (s.unit.empty() ? "" : s.unit + " ") + std::to_string(k) + " of " + std::to_string(s.total);
        }
    }
    if (!s.detail.empty()) far += (far.empty() ? "" : ", ") + s.detail;
    if (!far.empty()) l += ": " + far;
    l += " ... " + progress_clock(took) + " elapsed";
    if (s.total > 0 && s.done > 0 && s.done < s.total && took > 0)
        l += ", about " + progress_clock(took * double(s.total - s.done) / double(s.done)) + " left";
    return l;
}

namespace {

struct Rec {
    std::mutex m;
    std::function<double()> clock;
    ProgressStep step;
    const ModInstance *mi = nullptr;
    std::thread::id thread;   // the driver's thread, which runs the module
    int reqdone = 0;       // requests of the chain taken as done in this pass
    const AnalysisReq *chainhead = nullptr;  // the head of the chain read last (chain_locked)
    std::vector<int32_t> kinds;              // and its request kinds
    bool aside = false;    // an aside is shown: saved holds the step's count
    ProgressStep saved;
    std::string asidewhat;
};
Rec &rec()
{
    static Rec *r = new Rec;  // outlives the static objects: the watch thread reads it to the end
    return *r;
}

double now_locked(const Rec &r)
{
    if (r.clock) return r.clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Does an output of this name belong to a request of this kind?
bool gives(int32_t kind, const std::string &name)
{
    const ReqKindText *k = req_kindtext(kind);
    return k && k->output && name == k->output;
}

void detail_locked(Rec &r, int nreq)
{
    if (nreq <= 1) {
        r.step.detail.clear();
        return;
    }
    int k = r.reqdone < nreq ? r.reqdone + 1 : nreq;
    r.step.detail = "request " + std::to_string(k) + " of " + std::to_string(nreq);
}

// The kinds of the instance's request chain, read on the module's thread.
// The module sets the chain's head once, with the whole chain built, so the
// kinds are read again only when the head is not the one read last (each
// utility file of a run would otherwise walk the chain again).
const std::vector<int32_t> &chain_locked(Rec &r)
{
    const AnalysisReq *head = r.mi ? r.mi->reqhead : nullptr;
    if (head && head == r.chainhead) return r.kinds;
    r.kinds.clear();
    for (const AnalysisReq *q = head; q && r.kinds.size() < 100000; q = q->next)
        if (q->kind != REQ_NONE) r.kinds.push_back(q->kind);
    r.chainhead = head;
    return r.kinds;
}

}  // namespace

void progress_setclock(std::function<double()> clock)
{
    std::lock_guard<std::mutex> g(rec().m);
    rec().clock = std::move(clock);
}

double progress_now()
{
    std::lock_guard<std::mutex> g(rec().m);
    return now_locked(rec());
}

void progress_step(const std::string &what)
{
    Rec &r = rec();
    std::lock_guard<std::mutex> g(r.m);
    r.step = ProgressStep{};
    r.step.what = what;
    r.step.start = now_locked(r);
    r.reqdone = 0;
    r.aside = false;
}

void progress_count(int64_t total, const std::string &unit, bool percent)
{
    std::lock_guard<std::mutex> g(rec().m);
    rec().step.total = total;
    rec().step.unit = unit;
    rec().step.percent = percent;
    rec().step.done = 0;
}

void progress_done(int64_t done)
{
    {
        std::lock_guard<std::mutex> g(rec().m);
        rec().step.done = done;
    }
    progress_moment("reading");
}

void progress_pass(int k, int n, const std::string &unit)
{
    Rec &r = rec();
    std::lock_guard<std::mutex> g(r.m);
    if (n > 1) {
        r.step.total = n;
        r.step.unit = unit;
        r.step.percent = false;
        r.step.done = k;
    }
    r.reqdone = 0;
    // The driver's (the module's) thread: a chain built in an earlier pass is read.
    detail_locked(r, int(chain_locked(r).size()));
}

void progress_instance(const ModInstance *mi)
{
    std::lock_guard<std::mutex> g(rec().m);
    rec().mi = mi;
    rec().thread = std::this_thread::get_id();
    rec().reqdone = 0;
    rec().chainhead = nullptr;  // another instance: its chain is read afresh
}

void progress_poke()
{
    Rec &r = rec();
    std::lock_guard<std::mutex> g(r.m);
    // Only the module's own thread reads its chain; once an output has come
    // or a request is shown there is nothing to add.
    if (!r.mi || r.thread != std::this_thread::get_id() || r.reqdone > 0 || !r.step.detail.empty()) return;
    detail_locked(r, int(chain_locked(r).size()));
}

void progress_output(const std::string &name)
{
    {
        Rec &r = rec();
        std::lock_guard<std::mutex> g(r.m);
        if (!r.mi) return;
        const std::vector<int32_t> &k = chain_locked(r);  // the module's thread: the chain is not changing
        const int n = int(k.size());
        // The next request not yet done, else the one whose output came last.
        for (int i = r.reqdone; i < n; ++i)
            if (gives(k[size_t(i)], name)) {
                r.reqdone = i + 1;
                break;
            }
        detail_locked(r, n);
    }
    progress_moment("running");
}

namespace {
std::atomic<MomentHook> g_momenthook{nullptr};
}

void progress_sethook(MomentHook hook) { g_momenthook = hook; }

void progress_moment(const char *moment, const std::string &path)
{
    if (MomentHook h = g_momenthook.load()) h(moment, path);
}

void progress_aside(const std::string &what)
{
    Rec &r = rec();
    std::lock_guard<std::mutex> g(r.m);
    if (!r.aside) r.saved = r.step;
    r.aside = true;
    r.asidewhat = what;
    r.step.total = r.step.done = 0;
    r.step.detail = what;
}

void progress_asidedetail(const std::string &detail)
{
    Rec &r = rec();
    std::lock_guard<std::mutex> g(r.m);
    if (r.aside) r.step.detail = r.asidewhat + ", " + detail;
}

void progress_asideend()
{
    Rec &r = rec();
    std::lock_guard<std::mutex> g(r.m);
    if (!r.aside) return;
    r.aside = false;
    r.step.done = r.saved.done;
    r.step.total = r.saved.total;
    r.step.unit = r.saved.unit;
    r.step.percent = r.saved.percent;
    r.step.detail = r.saved.detail;
}

ProgressStep progress_get()
{
    std::lock_guard<std::mutex> g(rec().m);
    return rec().step;
}

std::string progress_line()
{
    Rec &r = rec();
    std::lock_guard<std::mutex> g(r.m);
    return progress_text(r.step, now_locked(r));
}

}  // namespace sh
