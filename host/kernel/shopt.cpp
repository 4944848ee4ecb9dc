// System options and numeric symbols of the stand-in host (see shopt.h).
#include "host/kernel/shopt.h"
#include <cstring>
#include <mutex>
#include <thread>
#include "host/kernel/shhost.h"

namespace sh {
namespace {

// One mutex guards all four maps. Options, text options and symbols are keyed by upper-cased name,
// so a later set under any case replaces the value. modsets keeps every rqsymsetn value,
// duplicates included, and only sym_reset empties it.
struct OptState {
    std::mutex mu;
    std::map<std::string, double> opts;
    std::map<std::string, double> syms;
    std::vector<std::pair<std::string, double>> modsets;  // what the module set, in order
    std::map<std::string, std::string> strs;  // text options
};

OptState &st()
{
    // The state is made on the first call and never deleted, so any static initializer or
    // destructor that calls st() finds it whatever the order.
    static OptState *s = [] {
        OptState *o = new OptState;
        return o;
    }();
    return *s;
}

// Only ASCII a-z change and every other byte is kept, so "cpuCount" becomes "CPUCOUNT". The length
// n is used rather than a terminator, so a name from the module need not end in a NUL.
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
    // hardware_concurrency returns 0 when the count is unknown; CPUCOUNT then falls back to 1.
    unsigned n = std::thread::hardware_concurrency();
    m["THREADS"] = 1;
    m["CPUCOUNT"] = n ? double(n) : 1;
}
void startstrs(std::map<std::string, std::string> &m)
{
    m.clear();
    m["VALIDVARNAME"] = "V7";
}

struct Init {
    Init()
    {
        startopts(st().opts);
        startstrs(st().strs);
    }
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

// Both numeric and text options go back to their start values. Symbols are left as they are, since
// sym_reset clears those.
void opt_reset()
{
    std::lock_guard<std::mutex> g(st().mu);
    startopts(st().opts);
    startstrs(st().strs);
}

void opt_setstr(const std::string &name, const std::string &value)
{
    std::lock_guard<std::mutex> g(st().mu);
    st().strs[upper(name)] = value;
}

bool opt_getstr(const std::string &name, std::string *value)
{
    std::lock_guard<std::mutex> g(st().mu);
    auto it = st().strs.find(upper(name));
    if (it == st().strs.end()) return false;
    *value = it->second;
    return true;
}

void sym_set(const std::string &name, double value)
{
    std::lock_guard<std::mutex> g(st().mu);
    st().syms[upper(name)] = value;
}

// The bit pattern is copied into the double rather than converted, so the module reads back
// exactly RQ_MISSING_BITS.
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
    st().modsets.clear();
}

// The values come in call order and include overwritten ones. For example, the module setting X to
// 1 and then 2 gives {1, 2}, while sym_get("x") gives 2.
std::vector<double> sym_modsets(const std::string &name)
{
    std::lock_guard<std::mutex> g(st().mu);
    std::vector<double> r;
    for (const auto &[n, v] : st().modsets)
        if (n == upper(name)) r.push_back(v);
    return r;
}

}  // namespace sh

using namespace sh;

// ------------------------------------------------------------------ services
static int sh_optnum(const char *name, int len, int, int, int, double *value, int, int)
{
    // The unnamed arguments are ignored. A failure, a bad argument or an unset option all return
    // the same SYMST_NOTFOUND.
    if (failing("rqoptnum") || !name || len <= 0 || !value) return SYMST_NOTFOUND;
    std::string n = upper(name, size_t(len));
    logcall(("rqoptnum " + n).c_str());
    return opt_get(n, value) ? 0 : SYMST_NOTFOUND;
}

static int sh_optstr(const char *name, int len, char *buf, int cap)
{
    if (failing("rqoptstr") || !name || len <= 0) return SYMST_NOTFOUND;
    std::string v;
    if (!opt_getstr(upper(name, size_t(len)), &v)) return SYMST_NOTFOUND;
    // At most cap bytes are copied and no NUL is added; the result is the count. For a value of
    // "V7": cap 10 gives 2, cap 1 gives 1 ("V"), and cap 0 or less gives 0. With buf null the
    // count is still returned.
    int n = int(v.size()) < cap ? int(v.size()) : (cap > 0 ? cap : 0);
    if (buf && n > 0) std::memcpy(buf, v.data(), size_t(n));
    return n;
}

// The longest variable name.
static int sh_namemax() { return NAMEMAX; }

// A name made valid in place. Under VALIDVARNAME V7 (anything but "ANY..."):
// every character outside [A-Za-z0-9_] becomes '_', and a leading digit gets
// a '_' in front (the name then loses its last character when it would pass
// cap). Under ANY the name stays. Returns the new length.
static int sh_namenorm(char *name, int len, int cap)
{
    if (!name || len <= 0) return 0;
    if (len > cap) len = cap;
    std::string v;
    if (!opt_getstr("VALIDVARNAME", &v)) v = "V7";
    std::string u = upper(v);
    // Any value beginning with ANY, in any case, leaves the name untouched and only clipped to
    // cap.
    if (u.compare(0, 3, "ANY") == 0) return len;
    for (int i = 0; i < len; ++i) {
        char c = name[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) name[i] = '_';
    }
    // For example, "1a b" with cap 32 becomes "1a_b" and then "_1a_b", length 5. When len equals
    // cap, only cap - 1 bytes move and the last character is lost. The buffer must hold cap bytes,
    // since up to len + 1 are written.
    if (name[0] >= '0' && name[0] <= '9') {
        int n = len < cap ? len + 1 : cap;
        std::memmove(name + 1, name, size_t(n - 1));
        name[0] = '_';
        len = n;
    }
    return len;
}

static void *sh_symscope(void *taskctx)
{
    logcall("rqsymscope", taskctx);
    // Only the host's own task context gets the single scope; any other pointer gets null.
    if (failing("rqsymscope") || taskctx != static_cast<void *>(&host().taskctx)) return nullptr;
    return &s_scope;
}

static int sh_symgetn(void *scope, const char *name, int len, double *value, int, int)
{
    // The scope must be the pointer that rqsymscope returned, so a symbol is read only through the
    // task's scope.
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
    // The value is stored first and then appended to modsets under the lock, so sym_modsets sees
    // each set in call order.
    sym_set(n, value);
    {
        std::lock_guard<std::mutex> g(st().mu);
        st().modsets.emplace_back(n, value);
    }
    return 0;
}

static Registrar s_opt([] {
    SH_PROVIDE(rqoptnum, sh_optnum);
    SH_PROVIDE(rqoptstr, sh_optstr);
    SH_PROVIDE(rqnamemax, sh_namemax);
    SH_PROVIDE(rqnamenorm, sh_namenorm);
    SH_PROVIDE(rqsymscope, sh_symscope);
    SH_PROVIDE(rqsymgetn, sh_symgetn);
    SH_PROVIDE(rqsymsetn, sh_symsetn);
});
