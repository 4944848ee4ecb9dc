// System options and numeric symbols of the stand-in host (see shopt.h).
#include "host/kernel/shopt.h"
#include <cstring>
#include <mutex>
#include <thread>
#include "host/kernel/shhost.h"

namespace sh {
namespace {

struct OptState {
    std::mutex mu;
    std::map<std::string, double> opts;
    std::map<std::string, double> syms;
};

OptState &st()
{
    static OptState *s = [] {
        OptState *o = new OptState;
        return o;
    }();
    return *s;
}

std::string upper(const char *p, size_t n)
{
    std::string s(p, n);
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return s;
}
std::string upper(const std::string &s) { return upper(s.data(), s.size()); }

void startopts(std::map<std::string, double> &m)
{
    m.clear();
    unsigned n = std::thread::hardware_concurrency();
    m["THREADS"] = 1;
    m["CPUCOUNT"] = n ? double(n) : 1;
}

struct Init {
    Init() { startopts(st().opts); }
} s_init;

// The one scope of the stand-in's task.
int s_scope;

}  // namespace

void opt_set(const std::string &name, double value)
{
    std::lock_guard<std::mutex> g(st().mu);
    st().opts[upper(name)] = value;
}

void opt_unset(const std::string &name)
{
    std::lock_guard<std::mutex> g(st().mu);
    st().opts.erase(upper(name));
}

bool opt_get(const std::string &name, double *value)
{
    std::lock_guard<std::mutex> g(st().mu);
    auto it = st().opts.find(upper(name));
    if (it == st().opts.end()) return false;
    *value = it->second;
    return true;
}

void opt_reset()
{
    std::lock_guard<std::mutex> g(st().mu);
    startopts(st().opts);
}

void sym_set(const std::string &name, double value)
{
    std::lock_guard<std::mutex> g(st().mu);
    st().syms[upper(name)] = value;
}

void sym_setmissing(const std::string &name)
{
    double v;
    uint64_t b = RQ_MISSING_BITS;
    std::memcpy(&v, &b, 8);
    sym_set(name, v);
}

void sym_unset(const std::string &name)
{
    std::lock_guard<std::mutex> g(st().mu);
    st().syms.erase(upper(name));
}

bool sym_get(const std::string &name, double *value)
{
    std::lock_guard<std::mutex> g(st().mu);
    auto it = st().syms.find(upper(name));
    if (it == st().syms.end()) return false;
    *value = it->second;
    return true;
}

std::map<std::string, double> sym_all()
{
    std::lock_guard<std::mutex> g(st().mu);
    return st().syms;
}

void sym_reset()
{
    std::lock_guard<std::mutex> g(st().mu);
    st().syms.clear();
}

}  // namespace sh

using namespace sh;

// ------------------------------------------------------------------ services
static int sh_optnum(const char *name, int len, int, int, int, double *value, int, int)
{
    if (failing("rqoptnum") || !name || len <= 0 || !value) return SYMST_NOTFOUND;
    std::string n = upper(name, size_t(len));
    logcall(("rqoptnum " + n).c_str());
    return opt_get(n, value) ? 0 : SYMST_NOTFOUND;
}

static void *sh_symscope(void *taskctx)
{
    logcall("rqsymscope", taskctx);
    if (failing("rqsymscope") || taskctx != static_cast<void *>(&host().taskctx)) return nullptr;
    return &s_scope;
}

static int sh_symgetn(void *scope, const char *name, int len, double *value, int, int)
{
    if (failing("rqsymgetn") || scope != &s_scope || !name || len <= 0 || !value) return SYMST_NOTFOUND;
    std::string n = upper(name, size_t(len));
    logcall(("rqsymgetn " + n).c_str());
    return sym_get(n, value) ? 0 : SYMST_NOTFOUND;
}

static int sh_symsetn(void *scope, const char *name, int len, double value, int, int)
{
    if (failing("rqsymsetn") || scope != &s_scope || !name || len <= 0) return SYMST_NOTFOUND;
    std::string n = upper(name, size_t(len));
    logcall(("rqsymsetn " + n).c_str());
    sym_set(n, value);
    return 0;
}

static Registrar s_opt([] {
    SH_PROVIDE(rqoptnum, sh_optnum);
    SH_PROVIDE(rqsymscope, sh_symscope);
    SH_PROVIDE(rqsymgetn, sh_symgetn);
    SH_PROVIDE(rqsymsetn, sh_symsetn);
});
