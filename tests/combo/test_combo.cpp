// The random-combination test: small jobs drawn over the features a user can
// combine (ties in time and predictor, events at time 0 and at the last
// time, frequencies with 0 (and in the thousands), weights with a fit,
// missing values (of every variable), BY groups, data-variable, fitted,
// subset and stored sources, every CLASS coding,
// every estimator, time limits, times outside the event times, IAUC with
// and without a limit, NNE spans and windows, differences), each run through
// kovalder-run, and every row of every table against the literal forms kept
// as test oracles (hxlit.h, unolit.h, roclit.h and the module's one-time
// IPCW computation), and the relations between runs: frequencies are
// duplicated records, a BY group is the group run alone, a stored model is
// its linear predictor as a data variable, a monotone transform of a data
// variable keeps C and AUC (not NNE's distance window), a reversed
// predictor gives 1 - C.
//
// The seed is fixed (KV_SEED replays another); KV_COMBO_JOBS sets the
// number of jobs and KV_COMBO_SECONDS a time budget for a longer run (see
// tests/README.md). A failing job prints its job file and data, which
// kovalder-run replays as they stand.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "tests/evaluate/conc/hxlit.h"
#include "tests/evaluate/conc/unolit.h"
#include "tests/evaluate/roc/roclit.h"
#include "tests/kvcli.h"
#include "tests/kvseed.h"
#include "tests/kvtest.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// ------------------------------------------------------------------ the crossings known to fail
// A job that crosses one of these is not run (the list names the issue's
// item; an entry goes when its mend lands). KV_COMBO_DRAW=key,key (or all)
// runs them.
struct Drawn;
struct Known {
    const char *key, *item;
    std::function<bool(const Drawn &)> crosses;
};
std::vector<Known> known();

// ------------------------------------------------------------------ random draws
struct Rng {
    std::mt19937_64 g;
    int uni(int a, int b) { return a + int(g() % uint64_t(b - a + 1)); }
    bool coin(double p) { return double(g() % 1000000) < p * 1e6; }
    template <class T>
    const T &pick(const std::vector<T> &v) { return v[size_t(uni(0, int(v.size()) - 1))]; }
};

const double NA = std::nan("");
bool miss(double v) { return std::isnan(v); }

std::string num(double v)
{
    if (miss(v)) return "";
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// ------------------------------------------------------------------ data
// Numeric columns by name (NaN missing) and the character CLASS column g.
struct Data {
    std::vector<std::string> names;
    std::map<std::string, std::vector<double>> col;
    std::vector<std::string> g;
    size_t n() const { return g.size(); }
    std::string csv() const
    {
        std::string s;
        for (size_t j = 0; j < names.size(); ++j) s += (j ? "," : "") + (names[j] == "g" ? std::string("g$") : names[j]);
        s += "\n";
        for (size_t i = 0; i < n(); ++i) {
            for (size_t j = 0; j < names.size(); ++j)
                s += (j ? "," : "") + (names[j] == "g" ? g[i] : num(col.at(names[j])[i]));
            s += "\n";
        }
        return s;
    }
    void add(const std::string &name, std::vector<double> v)
    {
        if (!col.count(name)) names.push_back(name);
        col[name] = std::move(v);
    }
    // The records keep (in that order), without the column drop.
    Data rows(const std::vector<size_t> &keep, const std::string &drop) const
    {
        Data d;
        for (auto &nm : names)
            if (nm != drop) d.names.push_back(nm);
        for (auto &[k, v] : col) {
            if (k == drop) continue;
            auto &w = d.col[k];
            for (size_t i : keep) w.push_back(v[i]);
        }
        for (size_t i : keep) d.g.push_back(g[i]);
        return d;
    }
};

// ------------------------------------------------------------------ jobs
struct Source {
    enum Kind { VAR, SUBSET, STORE } kind = VAR;
    std::string var;                   // VAR
    std::vector<std::string> terms;    // SUBSET
    std::vector<double> est;           // SUBSET: its own estimates
    std::string label;
};

const char *const kParam[] = {"effect", "orthef", "reference", "orthref", "poly", "orthpoly",
                              "glm", "ordinal", "orthordinal", "bath", "orthbath"};

struct Job {
    bool torvexa = false;
    std::string ties = "breslow";
    std::vector<std::string> terms;    // the model's effects (x1, x2, g)
    int param = -1;                    // the CLASS coding of g (kParam), -1 no CLASS
    bool reffirst = false;
    int nlev = 3;
    int fit = 0;                       // 0 none, 1 estimates given, 2 fitted here
    std::vector<double> est;           // fit 1: per design column (every group)
    bool cov = false;                  // fit 1: a covariance given too
    bool freq = false, weight = false, by = false;
    bool bigfreq = false;              // frequencies of 700 f + 400: thousands of units a record and a time,
                                       // Efron's and the Recursive sums in closed form (no duplicated run)
    std::vector<Source> roc;
    std::string conc;                  // "", harrell, uno
    bool concse = false, concdiff = false;
    std::string method;                // "", ipcw, km, nne, recursive
    std::vector<double> times;
    bool auctab = false, aucdiff = false, iauc = false, clm = false;
    double limit = NA, span = NA;
    bool spanround = false;
    std::string store;                 // LIB.MEMBER the fitted model is kept in
    std::string libdir;
    bool longlevels = false;           // the scored data's level a values written "ax" (not in the store)
    bool missmore = false;             // missing values of the censoring, frequency, weight and CLASS variables too
    int lpparam = -1;                  // a scoring job: the CLASS coding of the stored model
    bool hasmodel() const { return fit != 0; }
    // A request whose standard error needs the influence of the estimates.
    bool needsinfl() const
    {
        return (conc == "uno" && concse) || (method == "ipcw" && (clm || aucdiff));
    }
};

int ncols(const Job &j, const std::vector<std::string> &terms)
{
    int k = 0;
    for (auto &t : terms) k += t == "g" ? (j.param == 6 ? j.nlev : j.nlev - 1) : 1;
    return k;
}

// A covariance of p estimates, packed lower triangle: 0.25 on the diagonal.
std::vector<double> diagcov(size_t p)
{
    std::vector<double> v;
    for (size_t a = 0; a < p; ++a)
        for (size_t b = 0; b <= a; ++b) v.push_back(a == b ? 0.25 : 0.0);
    return v;
}

json jobjson(const Job &j, const std::string &datafile)
{
    json o;
    o["procedure"] = j.torvexa ? "TORVEXA" : "VELTA";
    o["data"] = datafile;
    o["response"] = {{"time", "t"}, {"censor", "s"}, {"censor_values", {0}}};
    if (j.param >= 0) {
        json c = {{"var", "g"}, {"param", kParam[j.param]}};
        if (j.reffirst) c["ref"] = "first";
        o["class"] = json::array({c});
    }
    if (!j.terms.empty()) {
        std::string m;
        for (auto &t : j.terms) m += (m.empty() ? "" : " ") + t;
        o["model"] = m;
    }
    if (!j.torvexa && j.fit) o["ties"] = j.ties;
    if (j.fit == 1) {
        if (j.by) {
            json gs = json::array();
            for (int k = 0; k < 2; ++k) gs.push_back({{"estimates", j.est}});
            if (j.cov)
                for (auto &x : gs) x["covariance"] = diagcov(j.est.size());
            o["fit"] = {{"by_groups", gs}};
        } else {
            o["fit"] = {{"estimates", j.est}};
            if (j.cov) o["fit"]["covariance"] = diagcov(j.est.size());
        }
    } else if (j.fit == 2) {
        o["fit"] = {{"estimate", true}};
    }
    if (j.freq) o["freq"] = "f";
    if (j.weight) o["weight"] = "w";
    if (j.by) o["by"] = {"b"};
    json roc = json::array();
    for (auto &s : j.roc) {
        json e;
        if (s.kind == Source::VAR) e["var"] = s.var;
        if (s.kind == Source::STORE) e["store"] = s.var;
        if (s.kind == Source::SUBSET) {
            std::string m;
            for (auto &t : s.terms) m += (m.empty() ? "" : " ") + t;
            e["covariates"] = m;
            e["fit"] = {{"estimates", s.est}};
        }
        e["label"] = s.label;
        roc.push_back(e);
    }
    if (!roc.empty()) o["roc"] = roc;
    json ro = json::object();
    if (j.hasmodel()) ro["label"] = "Model";
    if (!j.method.empty()) {
        ro["method"] = j.method;
        if (!j.times.empty()) ro["times"] = j.times;
        if (j.auctab) ro["auc_table"] = true;
        if (j.aucdiff) ro["aucdiff_table"] = true;
        if (j.clm) ro["clm"] = true;
        if (j.clm || (j.method == "ipcw" && j.aucdiff)) {
            ro["replicates"] = 20;
            ro["seed"] = 4242;
        }
        if (!miss(j.span)) ro["span"] = j.span;
        if (j.spanround) ro["span_round"] = true;
    }
    if (j.iauc) ro["iauc_table"] = true;
    if (!miss(j.limit)) ro["time_limit"] = j.limit;
    if (!ro.empty()) o["roc_options"] = ro;
    if (!j.conc.empty()) {
        json c = {{"type", j.conc}};
        if (j.concse) c["se"] = true;
        if (j.concdiff) c["diff"] = true;
        if (j.conc == "uno" && j.concse) {
            c["seed"] = 777;
            c["replicates"] = 20;
        }
        o["concordance"] = c;
    }
    if (!j.store.empty()) {
        o["store"] = j.store;
        o["libraries"] = {{"lib", j.libdir}};
    } else if (!j.libdir.empty()) {
        o["libraries"] = {{"lib", j.libdir}};
    }
    return o;
}

// ------------------------------------------------------------------ running
struct Run {
    int status = -1;
    std::string dir, out, err;
    std::map<std::string, std::vector<std::map<std::string, std::string>>> tables;   // file stem -> rows
    std::map<std::string, std::vector<std::string>> header;
};

std::string slurp(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Run runjob(const fs::path &dir, const Job &j, const Data &d)
{
    fs::create_directories(dir);
    {
        std::ofstream(dir / "data.csv") << d.csv();
        std::ofstream(dir / "job.json") << jobjson(j, "data.csv").dump(1) << "\n";
    }
    Run r;
    r.dir = dir.string();
    std::string cmd = kvcli::quote(kvcli::exe().string()) + " " + kvcli::quote((dir / "job.json").string()) + " --out " +
                      kvcli::quote((dir / "out").string()) + " >" + kvcli::quote((dir / "stdout").string()) + " 2>" +
                      kvcli::quote((dir / "stderr").string());
    int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    r.out = slurp(dir / "stdout");
    r.err = slurp(dir / "stderr");
    if (fs::exists(dir / "out"))
        for (auto &e : fs::directory_iterator(dir / "out")) {
            if (e.path().extension() != ".csv") continue;
            std::string stem = e.path().stem().string();
            r.tables[stem] = kv::csvrows(e.path().string());
            std::ifstream in(e.path());
            std::string line;
            std::getline(in, line);
            std::stringstream ss(line);
            std::string c;
            while (std::getline(ss, c, ',')) r.header[stem].push_back(c);
        }
    return r;
}

// ------------------------------------------------------------------ comparisons
struct Check {
    std::vector<std::string> fails;
    void fail(const std::string &s)
    {
        if (fails.size() < 12) fails.push_back(s);
    }
};

double field(const std::map<std::string, std::string> &row, const std::string &k)
{
    auto it = row.find(k);
    if (it == row.end() || it->second.empty()) return NA;
    return std::strtod(it->second.c_str(), nullptr);
}

bool close(double got, double want, double rel)
{
    if (miss(want) || kv::ismissbits(want)) return miss(got);
    if (miss(got)) return false;
    return std::fabs(got - want) <= rel * std::fabs(want) + 3e-15;
}

void expect(Check &c, const std::string &what, double got, double want, double rel = 3e-15)
{
    if (!close(got, want, rel)) c.fail(what + ": got " + num(got) + ", want " + num(want));
}

// A value that is 0 in exact arithmetic (an AUC with no concordant pair, a
// standard error of pairs all one way) comes out 0, a rounding from it or
// missing (what is not positive is missing): both values at most tiny, or
// missing, agree.
bool atzero(double got, double want, double tiny)
{
    return (miss(got) || std::fabs(got) <= tiny) && (miss(want) || std::fabs(want) <= tiny);
}

// ------------------------------------------------------------------ the design and the predictors
// The two-pass modified Gram-Schmidt of the orthogonal codings (columns of
// an m x n row-major A, in place into Q).
std::vector<double> mgs(int m, int n, std::vector<double> A)
{
    auto norm = [&](int i) {
        double s = 0;
        for (int r = 0; r < m; ++r) s += A[size_t(r * n + i)] * A[size_t(r * n + i)];
        return std::sqrt(s);
    };
    for (int i = 0; i < n; ++i) {
        double v = norm(i);
        for (int r = 0; r < m; ++r) A[size_t(r * n + i)] = v > 1.491668147e-154 ? A[size_t(r * n + i)] / v : 0.0;
    }
    for (int i = 0; i < n; ++i) {
        double v = norm(i);
        if (v > 1.110223024625157e-13) {
            for (int r = 0; r < m; ++r) A[size_t(r * n + i)] /= v;
            for (int j = i + 1; j < n; ++j) {
                double s = 0;
                for (int r = 0; r < m; ++r) s += A[size_t(r * n + i)] * A[size_t(r * n + j)];
                for (int r = 0; r < m; ++r) A[size_t(r * n + j)] -= s * A[size_t(r * n + i)];
            }
        } else {
            for (int r = 0; r < m; ++r) A[size_t(r * n + i)] = 0.0;
        }
    }
    return A;
}

// The coded vector of level L of nlev levels (reference R) under code p.
std::vector<double> coded(int p, int L, int nlev, int R)
{
    const int k = nlev - 1;
    std::vector<double> v(size_t(k), 0.0);
    auto base = [&](int code, int l, std::vector<double> &w) {
        w.assign(size_t(k), 0.0);
        switch (code) {
        case 0:
        case 2:
            if (l < R) w[size_t(l)] = 1;
            else if (l > R) w[size_t(l - 1)] = 1;
            else if (code == 0) std::fill(w.begin(), w.end(), -1.0);
            break;
        case 4: {
            double x = l + 1.0;
            for (int j = 0; j < k; ++j) w[size_t(j)] = std::pow(x, j + 1);
            break;
        }
        case 7:
            for (int j = 0; j < l; ++j) w[size_t(j)] = 1;
            break;
        case 9: {
            double b = std::sqrt(1.5 * nlev / (double(nlev) * nlev - 1));
            for (int j = 0; j < k; ++j) w[size_t(j)] = j < l ? b : -b;
            break;
        }
        }
    };
    if (p == 0 || p == 2 || p == 4 || p == 7 || p == 9) {
        base(p, L, v);
        return v;
    }
    std::vector<double> A(size_t(nlev * k), 0.0), w;
    for (int l = 0; l < nlev && p != 6; ++l) {
        if (p == 5) {
            double x = (l - k / 2.0) / (k / 2.0);
            for (int j = 0; j < k; ++j) w.assign(size_t(k), 0.0);
            for (int j = 0; j < k; ++j) w[size_t(j)] = x == 0 ? 0.0 : std::pow(x, j + 1);
        } else {
            base(p - 1, l, w);
        }
        for (int j = 0; j < k; ++j) A[size_t(l * k + j)] = w[size_t(j)];
    }
    if (p != 6) {
        for (int j = 0; j < k; ++j) {
            double mean = 0;
            for (int l = 0; l < nlev; ++l) mean += A[size_t(l * k + j)];
            mean /= nlev;
            for (int l = 0; l < nlev; ++l) A[size_t(l * k + j)] -= mean;
        }
        A = mgs(nlev, k, A);
        for (double &a : A) a *= std::sqrt(double(nlev));
    }
    for (int j = 0; j < k; ++j) v[size_t(j)] = A[size_t(L * k + j)];
    return v;
}

// The design row of record i over terms (levels a, b, c, ... of g).
std::vector<double> design(const Job &j, const Data &d, size_t i, const std::vector<std::string> &terms)
{
    std::vector<double> x;
    for (auto &t : terms) {
        if (t != "g") {
            x.push_back(d.col.at(t)[i]);
            continue;
        }
        int L = d.g[i][0] - 'a';
        if (j.param == 6) {   // an indicator per level, the reference level's last
            for (int l = 0; l < j.nlev; ++l) {
                int lv = j.reffirst ? (l + 1) % j.nlev : l;
                x.push_back(lv == L ? 1.0 : 0.0);
            }
        } else {
            auto v = coded(j.param, L, j.nlev, j.reffirst ? 0 : j.nlev - 1);
            x.insert(x.end(), v.begin(), v.end());
        }
    }
    return x;
}

// x'b in column order (TORVEXA: -(b0 + x'b)).
double linpred(const Job &j, const Data &d, size_t i, const std::vector<std::string> &terms, const std::vector<double> &b)
{
    auto x = design(j, d, i, terms);
    double s = j.torvexa ? b[0] : 0.0;
    size_t o = j.torvexa ? 1 : 0;
    for (size_t k = 0; k < x.size(); ++k) s += x[k] * b[k + o];
    return j.torvexa ? -s : s;
}

// ------------------------------------------------------------------ the oracle of one group
struct Group {
    std::string byval;                         // "" without BY
    std::vector<size_t> used;                  // records used (rows of the data)
    std::vector<std::string> labels;           // the sources in table order
    std::vector<std::vector<double>> pred;     // per source, per used record
};

struct Oracle {
    const Job &j;
    const Data &d;
    Check &c;

    std::vector<double> t, s, f;
    void recs(const Group &g)
    {
        t.clear(), s.clear(), f.clear();
        for (size_t i : g.used) {
            t.push_back(d.col.at("t")[i]);
            s.push_back(d.col.at("s")[i] == 0 ? 0.0 : 1.0);
            f.push_back(j.freq ? std::max(0.0, std::trunc(d.col.at("f")[i])) : 1.0);
        }
    }
    std::vector<double> eventtimes() const
    {
        std::set<double> e;
        for (size_t k = 0; k < t.size(); ++k)
            if (s[k] == 1 && f[k] >= 1) e.insert(t[k]);
        return {e.begin(), e.end()};
    }

    // Rows of a table for the group: rows of the run whose BY value matches.
    static std::vector<std::map<std::string, std::string>> rows(const Run &r, const std::string &tab, const Group &g)
    {
        std::vector<std::map<std::string, std::string>> v;
        auto it = r.tables.find(tab);
        if (it == r.tables.end()) return v;
        for (auto &row : it->second)
            if (g.byval.empty() || (row.count("b") && row.at("b") == g.byval)) v.push_back(row);
        return v;
    }

    void harrell(const Group &g, size_t i, hx::Counts *cnt, double *se)
    {
        hx::Data hd;
        for (size_t k = 0; k < t.size(); ++k) hd.push_back(hx::Rec{t[k], s[k], f[k], g.pred[i][k]});
        *cnt = hx::brutecounts(hd);
        *se = hx::oraclese(hd);
    }
    double uno(const Group &g, size_t i)
    {
        // (records of frequency 0 left out: an event of theirs after the
        // censoring survival's last jump would weigh 1/0 units)
        unolit::Data ud;
        std::vector<double> x;
        for (size_t k = 0; k < t.size(); ++k)
            if (f[k] > 0) ud.t.push_back(t[k]), ud.st.push_back(s[k]), ud.f.push_back(f[k]), x.push_back(g.pred[i][k]);
        ud.x = {x};
        auto W = unolit::literal_wu(ud, miss(j.limit) ? 1e300 : j.limit);
        auto cs = unolit::literal_wpr(ud, x, W, nullptr);
        return unolit::est3(cs[0], cs[1], cs[2]);
    }

    // AUC(t) of every source at the times ts (ascending, distinct) by the job's method.
    std::vector<std::vector<double>> aucs(const Group &g, const std::vector<double> &ts)
    {
        const size_t m = g.labels.size();
        std::vector<std::vector<double>> out(m, std::vector<double>(ts.size(), NA));
        if (ts.empty()) return out;
        rocfix::RocFix fx;
        fx.setup();
        std::vector<std::array<double, 3>> rr;
        for (size_t k = 0; k < t.size(); ++k) rr.push_back({t[k], s[k], f[k]});
        std::vector<std::string> labs;
        for (size_t i = 0; i < m; ++i) labs.push_back("c" + std::to_string(i));
        fx.load(rr, g.pred, labs);
        const std::string &me = j.method;
        RocState *rs = fx.state(ts, me == "ipcw" ? ROCE_AUC_IPCW : me == "recursive" ? ROCE_AUC_REC : ROCE_AUC_KMNNE);
        if (me == "ipcw") {
            EXPECT_EQ(zrocgwt(rs, rs->ipcw), 0);
        }
        for (size_t i = 0; i < m; ++i) {
            if (me == "recursive") {
                auto lo = roclit::litrec(rs, int32_t(i));
                for (size_t q = 0; q < ts.size() && q < lo.auc.size(); ++q) out[i][q] = lo.auc[q];
                continue;
            }
            for (size_t q = 0; q < ts.size(); ++q) {
                if (me == "ipcw") {
                    AucCall ac{};
                    ac.state = rs;
                    ac.col = int32_t(i);
                    ac.tree = rs->leveltrees[i];
                    ac.time = ts[q];
                    zaucipcw(&ac);
                    out[i][q] = ac.result;
                } else {
                    std::vector<std::pair<double, double>> pts;
                    const bool nne = me == "nne";
                    out[i][q] = roclit::litknn(rs, int32_t(i), ts[q], nne, nne ? (miss(j.span) ? 0.05 : j.span) : 0.0,
                                               j.spanround, &pts);
                    if (!(out[i][q] > 0)) out[i][q] = NA;   // an AUC of 0 or below is missing
                }
                if (kv::ismissbits(out[i][q])) out[i][q] = NA;
            }
        }
        fx.teardown();
        return out;
    }

    // The integrated AUC: AUC(t) at the event times up to the limit, each
    // weighted by its Kaplan-Meier mass, over the times where it is defined.
    std::vector<double> iaucs(const Group &g)
    {
        std::vector<double> ev = eventtimes(), keep;
        for (double e : ev)
            if (miss(j.limit) || e <= j.limit) keep.push_back(e);
        auto a = aucs(g, keep);
        std::vector<double> out;
        for (size_t i = 0; i < g.labels.size(); ++i) {
            double S = 1, Y = 0, num_ = 0, den = 0;
            for (double v : f) Y += v;
            std::set<double> all(t.begin(), t.end());
            size_t q = 0;
            for (double tt : all) {
                if (!miss(j.limit) && tt > j.limit) break;
                double dd = 0, tot = 0;
                for (size_t k = 0; k < t.size(); ++k)
                    if (t[k] == tt) {
                        tot += f[k];
                        if (s[k] == 1) dd += f[k];
                    }
                double Sn = dd > 0 ? S * (1 - dd / Y) : S, w = S - Sn;
                if (dd > 0) {
                    double v = a[i][q++];
                    if (w > 0 && !miss(v)) num_ += v * w, den += w;
                }
                S = Sn;
                Y -= tot;
            }
            out.push_back(den > 0 ? num_ / den : NA);
        }
        return out;
    }

    // The row of rs whose fields equal key (each once), else null.
    using Row = std::map<std::string, std::string>;
    const Row *find(const std::vector<Row> &rs, const std::vector<std::pair<std::string, std::string>> &key,
                    const std::string &w)
    {
        const Row *hit = nullptr;
        int n = 0;
        for (auto &x : rs) {
            bool ok = true;
            for (auto &[k, v] : key) {
                auto it = x.find(k);
                if (it == x.end() || (k == "Time" ? !(field(x, k) == std::strtod(v.c_str(), nullptr)) : it->second != v)) ok = false;
            }
            if (ok) hit = &x, ++n;
        }
        if (n != 1) c.fail(w + ": " + std::to_string(n) + " rows");
        return n == 1 ? hit : nullptr;
    }
    void count(const std::vector<Row> &rs, size_t want, const std::string &w)
    {
        if (rs.size() != want) c.fail(w + ": " + std::to_string(rs.size()) + " rows, want " + std::to_string(want));
    }
    // The row of pair (a, b), either way round; sign -1 when it is b - a.
    const Row *pair(const std::vector<Row> &rs, const std::string &a, const std::string &b, const std::string &tk,
                    const std::string &t, double *sign, const std::string &w)
    {
        const Row *hit = nullptr;
        int n = 0;
        for (auto &x : rs) {
            if (!t.empty() && !(field(x, tk) == std::strtod(t.c_str(), nullptr))) continue;
            std::string p = x.count("Pair") ? x.at("Pair") : x.count("Source2") ? x.at("Source") + " - " + x.at("Source2") : "";
            if (p == a + " - " + b) hit = &x, *sign = 1, ++n;
            if (p == b + " - " + a) hit = &x, *sign = -1, ++n;
        }
        if (n != 1) c.fail(w + ": " + std::to_string(n) + " rows");
        return n == 1 ? hit : nullptr;
    }

    // NNE's windows compare distances between predictor values: a linear
    // predictor of the orthogonal or bath codings (irrational columns),
    // summed here in another order than the module's, may fall on the
    // other side of a window's edge. Such rows are left to the relations.
    bool irrational(const Group &g, size_t i) const
    {
        const int p = j.param >= 0 ? j.param : j.lpparam;
        const bool irr = p == 1 || p == 3 || p == 5 || p == 8 || p == 9 || p == 10;
        return irr && !(g.labels[i].rfind("v_", 0) == 0 || g.labels[i].rfind("t_", 0) == 0 || g.labels[i].rfind("n_", 0) == 0);
    }
    bool inexact(const Group &g, size_t i) const { return (j.method == "nne" && irrational(g, i)) || tied(g, i); }
    // Two levels whose predictors are equal in exact arithmetic (estimates
    // such as (0, 0.75) on the orthogonal codings) come out a rounding
    // apart, one way here and either way in the module: every pair and
    // time point such a tie enters is left to the relations.
    bool tied(const Group &g, size_t i) const
    {
        if (!irrational(g, i)) return false;
        const auto &x = g.pred[i];
        for (size_t a = 0; a < x.size(); ++a)
            for (size_t b = a + 1; b < x.size(); ++b) {
                const bool other = x[a] != x[b] || d.g[g.used[a]][0] != d.g[g.used[b]][0];
                if (other && std::fabs(x[a] - x[b]) <= 1e-12 * (1 + std::fabs(x[a]) + std::fabs(x[b]))) return true;
            }
        return false;
    }

    void group(const Run &r, const Group &g)
    {
        recs(g);
        const std::string at = g.byval.empty() ? "" : " (b=" + g.byval + ")";
        const size_t m = g.labels.size();
        // Concordance.
        std::vector<double> cval(m, NA);
        if (j.conc == "harrell") {
            auto rs = rows(r, "Concordance", g);
            count(rs, m, "Concordance" + at);
            for (size_t i = 0; i < m; ++i) {
                const std::string w = "Concordance" + at + " " + g.labels[i];
                const Row *x = find(rs, {{"Source", g.labels[i]}}, w);
                if (!x || tied(g, i)) continue;
                hx::Counts k;
                double se;
                harrell(g, i, &k, &se);
                double den = k.conc + k.disc + k.tiedx;
                expect(c, w + " Estimate", field(*x, "Estimate"), den > 0 ? (k.conc + 0.5 * k.tiedx) / den : NA, 1e-13);
                expect(c, w + " NConc", field(*x, "NConc"), k.conc);
                expect(c, w + " NDisc", field(*x, "NDisc"), k.disc);
                expect(c, w + " NTiesX", field(*x, "NTiesX"), k.tiedx);
                expect(c, w + " NTiesT", field(*x, "NTiesT"), k.tiedt);
                // (not computed on fewer than 4 records, whatever their frequencies, or 4 units)
                double units = 0;
                for (double v : f) units += v;
                if (j.concse && (f.size() < 4 || units < 4)) se = NA;
                if (j.concse && !atzero(field(*x, "StdErr"), se, 1e-7)) expect(c, w + " StdErr", field(*x, "StdErr"), se, 1e-9);
            }
        } else if (j.conc == "uno" && !(eventtimes().empty() || (!miss(j.limit) && eventtimes().front() >= j.limit))) {
            for (size_t i = 0; i < m; ++i) cval[i] = uno(g, i);
            if (!j.concdiff) {
                auto rs = rows(r, "Concordance", g);
                count(rs, m, "Concordance" + at);
                for (size_t i = 0; i < m; ++i) {
                    const std::string w = "Uno Concordance" + at + " " + g.labels[i];
                    if (const Row *x = find(rs, {{"Source", g.labels[i]}}, w); x && !tied(g, i))
                        expect(c, w + " Estimate", field(*x, "Estimate"), cval[i], 1e-12);
                }
            } else {
                auto rs = rows(r, "ConcordanceDiff", g);
                count(rs, m * (m - 1) / 2, "ConcordanceDiff" + at);
                for (size_t a = 0; a < m; ++a)
                    for (size_t b = a + 1; b < m; ++b) {
                        const std::string w = "ConcordanceDiff" + at + " " + g.labels[a] + " - " + g.labels[b];
                        double sg = 1;
                        if (const Row *x = pair(rs, g.labels[a], g.labels[b], "", "", &sg, w); x && !tied(g, a) && !tied(g, b))
                            expect(c, w + " Estimate", field(*x, "Estimate"), sg * (cval[a] - cval[b]), 1e-12);
                    }
            }
        }
        // AUC(t) at the requested times within the event times.
        if (!j.method.empty() && (j.auctab || j.aucdiff)) {
            auto ev = eventtimes();
            std::set<double> ts;
            for (double x : j.times)
                if (!ev.empty() && x >= ev.front() && x <= ev.back()) ts.insert(x);
            std::vector<double> tv(ts.begin(), ts.end());
            auto a = aucs(g, tv);
            if (j.auctab) {
                auto rs = rows(r, "AUC", g);
                count(rs, m * tv.size(), "AUC" + at);
                for (size_t i = 0; i < m; ++i)
                    for (size_t p = 0; p < tv.size(); ++p) {
                        const std::string w = "AUC" + at + " " + g.labels[i] + " t=" + num(tv[p]);
                        const Row *x = find(rs, {{"Source", g.labels[i]}, {"Time", num(tv[p])}}, w);
                        if (!x) continue;
                        // Thousands of units: the literal per-unit product carries about 1e-12 of rounding.
                        if (!inexact(g, i) && !atzero(field(*x, "Estimate"), a[i][p], 1e-12))
                            expect(c, w + " Estimate", field(*x, "Estimate"), a[i][p], j.bigfreq ? 1e-10 : 1e-12);
                        if (j.clm && !miss(field(*x, "Estimate"))) {
                            double lo = field(*x, "Lower"), up = field(*x, "Upper"), e = field(*x, "Estimate");
                            // (an AUC of 1 in exact arithmetic may come out a rounding above the limit clipped at 1)
                            if (!miss(lo) && !(lo - 1e-12 <= e && e <= up + 1e-12)) c.fail(w + ": limits " + num(lo) + " " + num(up));
                        }
                    }
            }
            if (j.aucdiff && m >= 2) {
                auto rs = rows(r, "AUCDiff", g);
                count(rs, m * (m - 1) / 2 * tv.size(), "AUCDiff" + at);
                for (size_t x = 0; x < m; ++x)
                    for (size_t y = x + 1; y < m; ++y)
                        for (size_t p = 0; p < tv.size(); ++p) {
                            const std::string w = "AUCDiff" + at + " " + g.labels[x] + " - " + g.labels[y] + " t=" + num(tv[p]);
                            double sg = 1;
                            const Row *q = pair(rs, g.labels[x], g.labels[y], "Time", num(tv[p]), &sg, w);
                            if (!q) continue;
                            // Missing unless both AUCs are present and positive
                            // (an AUC of 0 in exact arithmetic, a rounding from 0
                            // here or in the module, is left to the AUC rows).
                            double want = a[x][p] > 0 && a[y][p] > 0 ? sg * (a[x][p] - a[y][p]) : NA;
                            const bool at0 = std::fabs(a[x][p]) < 1e-12 || std::fabs(a[y][p]) < 1e-12;
                            // (the rounding is of the two AUCs, not of their difference)
                            const double got = field(*q, "Estimate"), tol = (j.bigfreq ? 1e-9 : 1e-11) * (std::fabs(a[x][p]) + std::fabs(a[y][p]));
                            if (!inexact(g, x) && !inexact(g, y) && !at0 && !(std::fabs(got - want) <= tol))
                                expect(c, w + " Estimate", got, want, j.bigfreq ? 1e-9 : 1e-11);
                        }
            }
        }
        if (!j.method.empty() && j.iauc) {
            auto rs = rows(r, "IAUC", g);
            auto ia = iaucs(g);
            count(rs, m, "IAUC" + at);
            for (size_t i = 0; i < m; ++i) {
                const std::string w = "IAUC" + at + " " + g.labels[i];
                const Row *x = find(rs, {{"Source", g.labels[i]}}, w);
                if (!x) continue;
                if (!inexact(g, i)) expect(c, w + " Estimate", field(*x, "Estimate"), ia[i], j.bigfreq ? 1e-10 : 1e-12);
                if (!miss(j.limit)) expect(c, w + " Limit", field(*x, "Limit"), j.limit);
            }
        }
    }
};

// ------------------------------------------------------------------ drawing a job
struct Drawn {
    Job job;
    Data data;
    std::string storevar;    // the stored run: the source scored from the store
};

// Dyadic values: every sum of products of them is exact, in any order.
double dy(Rng &r, int lo, int hi, int den) { return double(r.uni(lo, hi)) / den; }

// (more: the draws of missmore, from a stream of their own)
Data drawdata(Rng &r, const Job &j, int groups, Rng &more)
{
    Data d;
    std::vector<double> t, s, f, w, b, x1, x2, x3;
    const bool t0 = !j.torvexa && r.coin(0.2), lastev = r.coin(0.5), halves = r.coin(0.3);
    const int tmax = r.uni(3, 9);
    const double pmiss = r.coin(0.4) ? 0.12 : 0.0;
    for (int gr = 0; gr < groups; ++gr) {
        const int n = r.uni(std::max(j.nlev, j.fit == 2 ? 10 : 6), j.fit == 2 ? 20 : 16);
        for (int k = 0; k < n; ++k) {
            const bool keep = k < j.nlev;    // every level once with every value present
            double tt = double(r.uni(j.torvexa ? 1 : 0, tmax)) + (halves && r.coin(0.3) ? 0.5 : 0.0);
            if (t0 && r.coin(0.15)) tt = 0;
            t.push_back(tt);
            s.push_back(r.coin(0.65) ? 1 : 0);
            f.push_back(keep ? r.uni(1, 3) : r.uni(0, 3));
            w.push_back(r.pick<double>({0.5, 1, 2, 3}));
            b.push_back(gr + 1);
            x1.push_back(dy(r, -4, 4, 2));
            x2.push_back(dy(r, -6, 6, 4));
            x3.push_back(r.uni(0, 3));
            d.g.push_back(std::string(1, char('a' + (keep ? k : r.uni(0, j.nlev - 1)))));
            if (!keep && pmiss > 0) {
                if (r.coin(pmiss)) x1.back() = NA;
                if (r.coin(pmiss)) x2.back() = NA;
                if (r.coin(pmiss)) x3.back() = NA;
                if (r.coin(pmiss / 3)) t.back() = NA;
                if (j.missmore) {
                    if (more.coin(pmiss / 2)) s.back() = NA;
                    if (more.coin(pmiss / 2)) f.back() = NA;
                    if (more.coin(pmiss)) w.back() = NA;
                    if (more.coin(pmiss)) d.g.back().clear();
                }
            }
        }
        // Events at the group's last time; the first kept record an event.
        if (lastev) {
            double mx = -1;
            size_t at = 0;
            for (size_t k = t.size() - size_t(n); k < t.size(); ++k)
                if (!miss(t[k]) && t[k] >= mx) mx = t[k], at = k;
            s[at] = 1;
        }
        s[t.size() - size_t(n)] = 1;
    }
    if (j.bigfreq)
        for (double &v : f)
            if (v > 0) v = 700 * v + 400;
    d.g.shrink_to_fit();
    d.add("t", t);
    d.add("s", s);
    if (j.freq) d.add("f", f);
    if (j.weight) d.add("w", w);
    if (j.by) d.add("b", b);
    d.add("x1", x1);
    d.add("x2", x2);
    d.add("x3", x3);
    d.names.push_back("g");
    return d;
}

Drawn draw(Rng &r, int id, const fs::path &dir)
{
    Drawn dr;
    Job &j = dr.job;
    j.torvexa = r.coin(0.15);
    j.by = r.coin(0.25);
    j.freq = r.coin(0.4);
    j.bigfreq = j.freq && id % 11 == 4;   // by the job's number: the draws of every job stay as they were
    // The model.
    const std::vector<std::vector<std::string>> models = {{}, {"x1"}, {"x1", "x2"}, {"x1", "g"}, {"g", "x2"}, {"g"}, {"x2", "x1", "g"}};
    j.terms = r.pick(models);
    if (j.torvexa && j.terms.empty()) j.terms = {"x1"};
    const bool hasg = std::find(j.terms.begin(), j.terms.end(), "g") != j.terms.end();
    if (hasg) {
        j.param = r.uni(0, 10);
        j.reffirst = r.coin(0.3);
        j.nlev = r.uni(2, 4);
    }
    if (!j.terms.empty()) j.fit = j.torvexa ? 2 : r.uni(1, 2);
    if (j.fit == 2 && j.param == 6 && r.coin(0.7)) j.fit = 1;   // a glm fit here is rarely of full rank
    j.ties = r.coin(0.5) ? "breslow" : "efron";
    if (j.fit == 2) j.weight = r.coin(0.35);
    j.cov = j.fit == 1 && r.coin(0.5);
    if (j.fit == 1)
        for (int k = 0; k < ncols(j, j.terms) + (j.torvexa ? 1 : 0); ++k) j.est.push_back(dy(r, -4, 4, 4));
    // The statistics.
    j.conc = r.pick<std::string>({"harrell", "harrell", "uno", ""});
    if (j.conc == "uno") {
        j.concse = r.coin(0.5);
        j.concdiff = r.coin(0.3);
    } else if (j.conc == "harrell") {
        j.concse = r.coin(0.7);
    }
    j.method = r.pick<std::string>({"ipcw", "km", "nne", "recursive", ""});
    if (!j.method.empty()) {
        j.auctab = r.coin(0.8);
        j.iauc = r.coin(0.5);
        j.aucdiff = r.coin(0.4);
        if (j.method == "ipcw") j.clm = j.auctab && r.coin(0.4);
        if (j.method == "nne") {
            if (r.coin(0.7)) j.span = r.pick<double>({0.05, 0.1, 0.2, 0.25, 0.4, 0.5});
            j.spanround = r.coin(0.4);
        }
        int nt = r.uni(1, 4);
        for (int k = 0; k < nt; ++k) j.times.push_back(r.pick<double>({-1, 0, 0.5, 1, 2, 2.5, 3, 4, 5, 6, 7, 9, 12}));
        std::sort(j.times.begin(), j.times.end());
        j.times.erase(std::unique(j.times.begin(), j.times.end()), j.times.end());
        if (j.times.front() <= 0 && r.coin(0.5)) j.times.front() = 0.25;
        if (j.times.front() <= 0) j.times.erase(j.times.begin());
        if (j.times.empty()) j.times.push_back(2);
    }
    if ((j.conc == "uno" || j.iauc) && r.coin(0.4)) j.limit = r.pick<double>({0.5, 1, 2.5, 3, 4, 6, 20});
    // The sources besides the model.
    const std::vector<std::string> vars = {"x1", "x2", "x3"};
    int nv = r.uni(j.hasmodel() ? 0 : 1, 2);
    std::set<std::string> seen;
    for (int k = 0; k < nv; ++k) {
        std::string v = r.pick(vars);
        if (!seen.insert(v).second) continue;
        Source s;
        s.var = v;
        s.label = "v_" + v;
        j.roc.push_back(s);
    }
    // A subset with its own estimates (not where a standard error needs the influence).
    if (j.fit == 1 && !j.by && j.terms.size() >= 2 && !j.torvexa && !j.needsinfl() && r.coin(0.6)) {
        Source s;
        s.kind = Source::SUBSET;
        s.terms = {r.pick(j.terms)};
        for (int k = 0; k < ncols(j, s.terms); ++k) s.est.push_back(dy(r, -4, 4, 4));
        s.label = "sub";
        j.roc.push_back(s);
    }
    if (j.hasmodel() && j.needsinfl() && j.fit == 1) j.fit = 2, j.est.clear(), j.cov = false, j.weight = r.coin(0.35);
    // Every fourth job: missing values of s, f, w and g too, drawn from a
    // stream of their own so that the other draws stay as they were.
    j.missmore = id % 4 == 1;
    Rng more{std::mt19937_64(std::mt19937_64(r.g)())};
    dr.data = drawdata(r, j, j.by ? 2 : 1, more);
    // A monotone transform and the reverse of a data variable.
    if (!j.roc.empty() && j.roc[0].kind == Source::VAR && r.coin(0.6)) {
        const std::string v = j.roc[0].var;
        const auto &x = dr.data.col.at(v);
        std::vector<double> tx, nx;
        const int how = r.uni(0, 2);
        for (double a : x) {
            tx.push_back(miss(a) ? NA : how == 0 ? 3 * a + 1 : how == 1 ? a * a * a + a : std::exp(a));
            nx.push_back(miss(a) ? NA : -a);
        }
        dr.data.add("tx", tx);
        dr.data.add("nx", nx);
        Source s;
        s.var = "tx";
        s.label = "t_" + v;
        j.roc.push_back(s);
        s.var = "nx";
        s.label = "n_" + v;
        j.roc.push_back(s);
    }
    if (j.roc.size() + (j.hasmodel() ? 1 : 0) < 2) j.aucdiff = j.concdiff = false;
    // A store of the model, scored by a second run.
    if (j.hasmodel() && r.coin(0.25)) {
        j.libdir = (dir / ("lib" + std::to_string(id))).string();
        j.store = "lib.m" + std::to_string(id);
        // Every third: the scoring data's values of level a are longer
        // than the stored levels (not drawn, so as to keep the stream).
        j.longlevels = j.param >= 0 && id % 3 == 0;
    }
    return dr;
}

// ------------------------------------------------------------------ one job
// A related run keeps no store.
const Job &unstored(Job &j)
{
    j.store.clear();
    j.libdir.clear();
    return j;
}

// BY group b = bv run alone in dir/by<bv>: its records (without b), the
// job without its BY, and the run.
struct Alone {
    Job job;
    Data data;
    Run run;
};
Alone groupalone(const fs::path &dir, const Drawn &dr, const std::string &bv)
{
    std::vector<size_t> keep;
    for (size_t i = 0; i < dr.data.n(); ++i)
        if (num(dr.data.col.at("b")[i]) == bv) keep.push_back(i);
    Alone a{dr.job, dr.data.rows(keep, "b"), {}};
    a.job.by = false;
    a.run = runjob(dir / ("by" + bv), unstored(a.job), a.data);
    return a;
}

// Every record repeated by its frequency, without the frequency column.
Data duplicated(const Data &d)
{
    std::vector<size_t> keep;
    const auto &f = d.col.at("f");
    for (size_t i = 0; i < d.n(); ++i)
        for (int k = 0; !miss(f[i]) && k < int(f[i]); ++k) keep.push_back(i);
    return d.rows(keep, "f");
}

std::string describe(const Run &r)
{
    return "--- " + r.dir + "/job.json\n" + slurp(fs::path(r.dir) / "job.json") + "--- " + r.dir + "/data.csv\n" +
           slurp(fs::path(r.dir) / "data.csv") + "--- exit " + std::to_string(r.status) + ", standard error:\n" + r.err;
}

// The records used in one group: every analysis variable present.
std::vector<Group> groups(const Job &j, const Data &d)
{
    std::set<std::string> need = {"t", "s"};
    if (j.freq) need.insert("f");
    for (auto &t : j.terms) need.insert(t);
    for (auto &s : j.roc) {
        if (s.kind == Source::VAR) need.insert(s.var);
        for (auto &t : s.terms) need.insert(t);
    }
    std::vector<Group> gs;
    for (size_t i = 0; i < d.n(); ++i) {
        std::string bv = j.by ? num(d.col.at("b")[i]) : "";
        if (gs.empty() || gs.back().byval != bv) gs.push_back(Group{bv, {}, {}, {}});
        bool ok = true;
        for (auto &v : need)
            if (v == "g" ? d.g[i].empty() : miss(d.col.at(v)[i])) ok = false;
        // A value longer than the stored levels is a level the store does not hold.
        if (j.longlevels && j.roc.size() && j.roc[0].kind == Source::STORE && d.g[i].size() > 1) ok = false;
        if (ok) gs.back().used.push_back(i);
    }
    return gs;
}

// The estimates of the fit of group g from fit_estimates.csv.
std::vector<double> fitted(const Run &r, const Group &g, Check &c)
{
    std::vector<double> b;
    for (auto &row : Oracle::rows(r, "fit_estimates", g)) {
        if (row["Parameter"] == "Log(scale)" || row["Parameter"] == "Scale" || row["Parameter"] == "Weibull Shape") continue;
        double v = field(row, "Estimate");
        b.push_back(miss(v) ? 0.0 : v);
    }
    if (b.empty()) c.fail("fit_estimates" + std::string(g.byval.empty() ? "" : " (b=" + g.byval + ")") + ": no rows");
    return b;
}

// Fills the predictors of every source of every group.
void predictors(const Job &j, const Data &d, const Run &r, std::vector<Group> &gs, Check &c)
{
    for (size_t gi = 0; gi < gs.size(); ++gi) {
        Group &g = gs[gi];
        auto add = [&](const std::string &label, std::function<double(size_t)> fn) {
            g.labels.push_back(label);
            g.pred.emplace_back();
            for (size_t i : g.used) g.pred.back().push_back(fn(i));
        };
        for (auto &s : j.roc) {
            if (s.kind == Source::VAR) add(s.label, [&](size_t i) { return d.col.at(s.var)[i]; });
            if (s.kind == Source::SUBSET) add(s.label, [&](size_t i) { return linpred(j, d, i, s.terms, s.est); });
            if (s.kind == Source::STORE) add(s.label, [&](size_t i) { return d.col.at("lp")[i]; });
        }
        if (j.hasmodel()) {
            std::vector<double> b = j.fit == 1 ? j.est : fitted(r, g, c);
            if (b.size() != size_t(ncols(j, j.terms) + (j.torvexa ? 1 : 0))) {
                c.fail("the fit of " + (g.byval.empty() ? std::string("the data") : "b=" + g.byval) + " has " +
                       std::to_string(b.size()) + " estimates");
                b.assign(size_t(ncols(j, j.terms) + (j.torvexa ? 1 : 0)), 0.0);
            }
            add("Model", [&](size_t i) { return linpred(j, d, i, j.terms, b); });
        }
    }
}

// Every row of every table of the run against the oracle.
void checkrun(const Job &j, const Data &d, const Run &r, Check &c)
{
    auto gs = groups(j, d);
    // Uno's concordance of a group without an event before the limit is
    // not computed: a WARNING, exit 1 and no rows of that group.
    const std::string nouno = "The smallest event time is not below the time limit; Uno's concordance is not computed.";
    bool unotau = false;
    if (j.conc == "uno" && !miss(j.limit))
        for (auto &g : gs) {
            Oracle o{j, d, c, {}, {}, {}};
            o.recs(g);
            auto ev = o.eventtimes();
            if (ev.empty() || ev.front() >= j.limit) unotau = true;
        }
    bool said = false;
    std::stringstream ss(r.err);
    for (std::string line; std::getline(ss, line);) {
        if (line.find(nouno) != std::string::npos) said = true;
    }
    if (said != unotau) c.fail(said ? "Uno's concordance said not computed" : "Uno's concordance not said to be uncomputable");
    // The request ends the evaluation of the data (its error stops the
    // run's later requests): nothing more to compare.
    if (said && unotau && r.status == 1) return;
    if (r.status != 0) {
        c.fail("exit status " + std::to_string(r.status));
        return;
    }
    predictors(j, d, r, gs, c);
    // A fit made here is at a maximum: every standard error is positive
    // but an aliased column's (estimate and standard error 0).
    if (auto it = r.tables.find("fit_estimates"); j.fit == 2 && it != r.tables.end())
        for (auto &row : it->second) {
            const double e = field(row, "Estimate"), se = field(row, "StdErr");
            if (!(se > 0 && std::isfinite(se)) && !(e == 0 && se == 0))
                c.fail("fit_estimates " + row.at("Parameter") + ": estimate " + num(e) + ", standard error " + num(se));
        }
    Oracle o{j, d, c, {}, {}, {}};
    for (auto &g : gs) o.group(r, g);
}

// Two runs' tables, row by row (cols: the columns compared; none: all but
// those in skip); rows selected by sel.
void sametables(Check &c, const std::string &what, const Run &a, const Run &b, const std::set<std::string> &skipfiles,
                std::function<bool(const std::map<std::string, std::string> &)> sela,
                std::function<bool(const std::map<std::string, std::string> &)> selb, double rel,
                const std::set<std::string> &skipcols = {})
{
    for (auto &[stem, rows] : a.tables) {
        if (skipfiles.count(stem)) continue;
        auto it = b.tables.find(stem);
        std::vector<std::map<std::string, std::string>> ra, rb;
        for (auto &x : rows)
            if (sela(x)) ra.push_back(x);
        if (it != b.tables.end())
            for (auto &x : it->second)
                if (selb(x)) rb.push_back(x);
        if (ra.size() != rb.size()) {
            c.fail(what + ": " + stem + " " + std::to_string(ra.size()) + " rows against " + std::to_string(rb.size()));
            continue;
        }
        for (size_t q = 0; q < ra.size(); ++q)
            for (auto &[k, v] : ra[q]) {
                if (k == "b" || skipcols.count(stem + "." + k)) continue;
                // A standard error 0 in exact arithmetic: what is made of it is rounding.
                const bool se0 = ra[q].count("StdErr") && rb[q].count("StdErr") &&
                                 atzero(field(ra[q], "StdErr"), field(rb[q], "StdErr"), 1e-7);
                if (se0 && (k == "StdErr" || k == "ChiSq" || k == "ProbChiSq" || k == "Lower" || k == "Upper")) continue;
                auto jt = rb[q].find(k);
                std::string w = jt == rb[q].end() ? "(none)" : jt->second;
                char *e1 = nullptr, *e2 = nullptr;
                double x = std::strtod(v.c_str(), &e1), y = std::strtod(w.c_str(), &e2);
                bool numeric = !v.empty() && !w.empty() && *e1 == 0 && *e2 == 0;
                // (two fits of the same records converge to within about 1e-9 of each other, a 0 too)
                const double abs = stem.rfind("fit_", 0) == 0 ? 1e-9 : 1e-13;
                bool ok = numeric ? std::fabs(x - y) <= rel * std::fabs(x) + abs : v == w || (v.empty() && w == "(none)");
                if (!ok) c.fail(what + ": " + stem + " row " + std::to_string(q + 1) + " " + k + ": " + v + " against " + w);
            }
    }
}

// A known crossing's jobs are not run unless KV_COMBO_DRAW names its key (or all).
bool skipping(const std::string &key)
{
    const char *e = std::getenv("KV_COMBO_DRAW");
    const std::string draw = e ? "," + std::string(e) + "," : "";
    return draw != ",all," && draw.find("," + key + ",") == std::string::npos;
}

struct Tally {
    int jobs = 0, runs = 0, skipped = 0, failed = 0, nofit = 0;
    std::map<std::string, int> known;
};

// Whether the fitted model's predictor of run r has two records of other
// design rows within rounding of each other.
bool fittedtie(const Job &j, const Data &d, const Run &r)
{
    Check scratch;
    auto gs = groups(j, d);
    predictors(j, d, r, gs, scratch);
    for (auto &g : gs) {
        if (g.pred.empty()) continue;
        const auto &x = g.pred.back();
        for (size_t a = 0; a < x.size(); ++a)
            for (size_t b = a + 1; b < x.size(); ++b)
                if (std::fabs(x[a] - x[b]) <= 1e-12 * (1 + std::fabs(x[a]) + std::fabs(x[b])) &&
                    design(j, d, g.used[a], j.terms) != design(j, d, g.used[b], j.terms))
                    return true;
    }
    return false;
}

// A fit that cannot be made on so few records: a column that separates
// events from censored records, missing values that leave fewer records
// than parameters, or no column the records at risk determine.
bool fitrefused(const std::string &err)
{
    return err.find("is still moving") != std::string::npos || err.find("fewer records than parameters") != std::string::npos ||
           err.find("no column is estimable") != std::string::npos;
}

bool rundrawn(const Drawn &dr, const std::string &name, const fs::path &dir, Tally &tl, std::string *report);

// Draws, runs and checks one job with its related runs; false when it failed.
bool onejob(Rng &r, int id, const fs::path &root, Tally &tl, std::string *report)
{
    const fs::path dir = root / ("job" + std::to_string(id));
    return rundrawn(draw(r, id, dir), "job " + std::to_string(id), dir, tl, report);
}

// Runs and checks a job (name: as the report names it) in dir.
bool rundrawn(const Drawn &dr, const std::string &name, const fs::path &dir, Tally &tl, std::string *report)
{
    for (auto &k : known())
        if (skipping(k.key) && k.crosses(dr)) {
            ++tl.known[k.item];
            ++tl.skipped;
            return true;
        }
    ++tl.jobs;
    const Job &j = dr.job;
    Check c;
    Run main = runjob(dir / "main", j, dr.data);
    ++tl.runs;
    // A fit that cannot be made (fitrefused) is refused: such a job is not counted.
    if (j.fit == 2 && main.status != 0 && fitrefused(main.err)) {
        Check cb;
        std::string dump = describe(main);
        // The records repeated by their frequencies are refused too (as
        // separated: the count of records against parameters is of records).
        if (!j.by && j.freq && !j.bigfreq && main.err.find("is still moving") != std::string::npos) {
            Job jd = j;
            jd.freq = false;
            const Run rd = runjob(dir / "dup", unstored(jd), duplicated(dr.data));
            ++tl.runs;
            if (rd.err.find("is still moving") == std::string::npos) {
                cb.fail("frequencies against duplicated records: the fit refused with frequencies, not repeated: exit status " +
                        std::to_string(rd.status));
                dump += describe(rd);
            }
        }
        if (!j.by && cb.fails.empty()) {
            ++tl.nofit;
            --tl.jobs;
            return true;
        }
        // A BY group whose fit cannot be made: the other groups' tables
        // are those of the group alone, and the run says it failed in part
        // (exit 1); no group fitted, the job is refused (exit 2) with every
        // group's reason.
        int fits = 0;
        for (const std::string bv : {"1", "2"}) {
            if (!j.by) break;
            const Run rg = groupalone(dir, dr, bv).run;
            ++tl.runs;
            auto grp = [&](auto &x) { return x.count("b") && x.at("b") == bv; };
            if (!fitrefused(rg.err)) ++fits;   // (fitted alone, though its run may fail later)
            if (rg.status == 0) {
                sametables(cb, "BY group b=" + bv + " (the other's fit refused) against the group alone", main, rg, {},
                           grp, [](auto &) { return true; }, 1e-9);
            } else if (fitrefused(rg.err)) {
                for (auto &[stem, rows] : main.tables)
                    for (auto &x : rows)
                        if (grp(x)) cb.fail("BY group b=" + bv + " (its fit refused alone) has rows in " + stem);
            }
            if (!cb.fails.empty()) dump += describe(rg);
        }
        if (j.by && main.status != (fits > 0 ? 1 : 2))
            cb.fail("a BY group's fit refused: exit status " + std::to_string(main.status) + ", want " +
                    (fits > 0 ? "1" : "2 (no group fitted alone)"));
        if (j.by && fits == 0 && main.err.find("no BY group can be fitted") == std::string::npos)
            cb.fail("no BY group fitted: not said");
        if (fits == 0 && cb.fails.empty()) ++tl.nofit, --tl.jobs;
        if (cb.fails.empty()) return true;
        ++tl.failed;
        std::string s = "combination " + name + " failed:\n";
        for (auto &x : cb.fails) s += "  " + x + "\n";
        *report += s + dump + "\n";
        return false;
    }
    std::string dump = describe(main);
    checkrun(j, dr.data, main, c);
    if (main.status == 0 || (main.status == 1 && c.fails.empty())) {
        // The same job with every record repeated by its frequency.
        if (j.freq && !j.bigfreq) {
            Data dd = duplicated(dr.data);
            Job jd = j;
            jd.freq = false;
            Run rd = runjob(dir / "dup", unstored(jd), dd);
            ++tl.runs;
            Check cd;
            checkrun(jd, dd, rd, cd);
            // Two fits of the same records agree to rounding: where the fitted
            // model's predictor ties two records of other designs in exact
            // arithmetic (a property of the estimates, ga - gb = 2.5 b_x1 say),
            // each run breaks the tie its own way, and only the fits compare.
            std::set<std::string> skip;
            if (j.fit == 2 && fittedtie(j, dr.data, main))
                for (auto &[stem, rows] : main.tables)
                    if (stem.rfind("fit_", 0) != 0) skip.insert(stem);
            // Harrell's standard error needs 4 records, whatever their
            // frequencies: a group of fewer has none, its records repeated do.
            std::set<std::string> skipcols;
            for (auto &g : groups(j, dr.data))
                if (g.used.size() < 4) skipcols.insert("Concordance.StdErr");
            sametables(cd, "frequencies against duplicated records", main, rd, skip, [](auto &) { return true; },
                       [](auto &) { return true; }, 1e-9, skipcols);
            if (!cd.fails.empty()) dump += describe(rd);
            for (auto &s : cd.fails) c.fail(s);
        }
        // Each BY group run alone.
        if (j.by) {
            for (const std::string bv : {"1", "2"}) {
                const Alone a = groupalone(dir, dr, bv);
                const Run &rg = a.run;
                ++tl.runs;
                Check cg;
                checkrun(a.job, a.data, rg, cg);
                // Standard errors and limits too: each group resamples
                // afresh with the request's seed.
                sametables(cg, "BY group b=" + bv + " against the group alone", main, rg, {},
                           [&](auto &x) { return x.count("b") && x.at("b") == bv; }, [](auto &) { return true; }, 1e-9);
                if (!cg.fails.empty()) dump += describe(rg);
                for (auto &s : cg.fails) c.fail(s);
            }
        }
        // The stored model scored, beside its linear predictor as a data variable.
        if (!j.store.empty() && main.status == 0) {
            auto gs = groups(j, dr.data);
            predictors(j, dr.data, main, gs, c);
            Data ds = dr.data;
            std::vector<double> lp(ds.n(), NA);
            bool lptied = false;   // (Oracle::tied: the stored model's rounding and lp's may order a tie apart)
            for (auto &g : gs) {
                for (size_t k = 0; k < g.used.size(); ++k) lp[g.used[k]] = g.pred.back()[k];
                lptied = lptied || Oracle{j, dr.data, c, {}, {}, {}}.tied(g, g.pred.size() - 1);
            }
            ds.add("lp", lp);
            Job js = j;
            js.store.clear();
            js.terms.clear();
            js.fit = 0;
            js.est.clear();
            js.param = -1;
            js.lpparam = j.param;
            js.weight = false;
            js.roc.clear();
            Source st;
            st.kind = Source::STORE;
            st.var = j.store;
            st.label = "Stored";
            js.roc.push_back(st);
            Source lv;
            lv.var = "lp";
            lv.label = "LP";
            js.roc.push_back(lv);
            for (auto &s : j.roc)
                if (s.kind == Source::VAR) js.roc.push_back(s);
            int nlong = 0;
            // (not a group's first record, its event that every value is present in)
            if (j.longlevels)
                for (size_t i = 1; i < ds.n(); ++i)
                    if (ds.g[i] == "a" && i % 2 == 1 && !(j.by && ds.col.at("b")[i] != ds.col.at("b")[i - 1]))
                        ds.g[i] = "ax", ++nlong;
            js.longlevels = nlong > 0;
            Run rs = runjob(dir / "scored", js, ds);
            ++tl.runs;
            Check cs;
            // (counted so when nothing else leaves such a record out)
            int nlongused = 0;
            for (size_t i = 0; i < ds.n(); ++i) {
                bool other = miss(ds.col.at("t")[i]) || miss(ds.col.at("s")[i]) || (j.freq && !(ds.col.at("f")[i] >= 1));
                for (auto &s : js.roc)
                    if (s.kind == Source::VAR && miss(ds.col.at(s.var)[i])) other = true;
                if (ds.g[i] == "ax" && !other) ++nlongused;
            }
            if (nlongused > 0 && !j.by && rs.status == 0 && !rs.tables.empty() &&
                rs.out.find("CLASS level not in store") == std::string::npos)
                cs.fail("the summary does not count the records of a level not in the store");
            // Estimates without a covariance are stored with a WARNING, and
            // a job that scores them passes the store over.
            const bool nocov = j.fit == 1 && !j.cov;
            if (nocov) {
                if (main.err.find("WARNING: store: the fit has no covariance") == std::string::npos)
                    cs.fail("a store without a covariance not said");
                const bool passed = rs.status == 1 && rs.err.find("cannot be loaded") != std::string::npos;
                if (!passed && !(rs.status == 0 && rs.tables.empty()))   // (a job of no table reads no store)
                    cs.fail("a store without a covariance scored: exit status " + std::to_string(rs.status));
            } else if (rs.status != 0 && rs.err.find("Uno's concordance is not computed") == std::string::npos) {
                // (the records of a level not in the store left out may leave no event before the limit: checkrun)
                cs.fail("the stored model scored: exit status " + std::to_string(rs.status));
            } else {
                checkrun(js, ds, rs, cs);
                // Every row of the stored source equals the LP row.
                for (auto &[stem, rows] : rs.tables) {
                    if ((stem != "Concordance" && stem != "AUC" && stem != "IAUC") || lptied) continue;
                    std::vector<const std::map<std::string, std::string> *> a, b;
                    for (auto &x : rows) {
                        auto s = x.count("Source") ? x.at("Source") : "";
                        if (s == "Stored") a.push_back(&x);
                        if (s == "LP") b.push_back(&x);
                    }
                    if (a.size() != b.size()) cs.fail("stored against LP: " + stem + " rows");
                    for (size_t q = 0; q < a.size() && q < b.size(); ++q)
                        for (auto &[k, v] : *a[q])
                            if (k != "Source" && k != "SourceID" && k != "ID" && b[q]->at(k) != v)
                                cs.fail("stored against LP: " + stem + " " + k + ": " + v + " against " + b[q]->at(k));
                }
            }
            if (!cs.fails.empty()) dump += describe(rs);
            for (auto &s : cs.fails) c.fail(s);
        }
        // A monotone transform keeps C and AUC (not NNE's), the reverse gives 1 - C.
        for (size_t a = 0; a < j.roc.size(); ++a) {
            if (j.roc[a].var != "tx") continue;
            const std::string base = j.roc[0].label, tl_ = j.roc[a].label, nl = j.roc[a + 1].label;
            for (auto &[stem, rows] : main.tables) {
                if (stem != "Concordance" && stem != "AUC" && stem != "IAUC") continue;
                if (stem != "Concordance" && j.method == "nne") continue;
                std::map<std::string, std::vector<const std::map<std::string, std::string> *>> by;
                for (auto &x : rows) by[x.count("Source") ? x.at("Source") : ""].push_back(&x);
                auto &b0 = by[base], &b1 = by[tl_], &b2 = by[nl];
                if (b0.size() != b1.size() || b0.size() != b2.size()) {
                    c.fail("transforms: " + stem + " rows");
                    continue;
                }
                for (size_t q = 0; q < b0.size(); ++q) {
                    double e0 = field(*b0[q], "Estimate"), e1 = field(*b1[q], "Estimate"), e2 = field(*b2[q], "Estimate");
                    expect(c, "monotone transform " + tl_ + ": " + stem + " row " + std::to_string(q + 1), e1, e0, 1e-12);
                    if (stem == "Concordance") {
                        expect(c, "reversed " + nl + ": Concordance row " + std::to_string(q + 1), e2, miss(e0) ? NA : 1 - e0, 1e-12);
                        if (j.conc == "harrell") {
                            expect(c, "reversed " + nl + " NConc", field(*b2[q], "NConc"), field(*b0[q], "NDisc"));
                            expect(c, "reversed " + nl + " NDisc", field(*b2[q], "NDisc"), field(*b0[q], "NConc"));
                        }
                    }
                }
            }
        }
    }
    if (c.fails.empty()) return true;
    ++tl.failed;
    std::string s = "combination " + name + " failed:\n";
    for (auto &x : c.fails) s += "  " + x + "\n";
    *report += s + dump + "\n";
    return false;
}

std::vector<Known> known()
{
    return {};
}

// ------------------------------------------------------------------ jobs long runs found
// Jobs of long runs, with their data as drawn, run before the drawn ones
// whatever the seed: a separation that rounding stopped with frequencies
// in a BY group (seed 20261218 job 82), BY groups none of which can be
// fitted (job 33), two levels tied in exact arithmetic under an orthogonal
// coding, stored, scored with values longer than its levels (job 114),
// and a Recursive AUC of 0 in exact arithmetic in the integrated AUC
// (seed 20261220 job 1890).
Data rowsof(const std::string &cols, const std::vector<std::vector<double>> &rows, const std::string &levels)
{
    Data d;
    std::stringstream ss(cols);
    std::vector<std::string> names;
    for (std::string c; ss >> c;) names.push_back(c);
    for (size_t k = 0; k < names.size(); ++k) {
        std::vector<double> v;
        for (auto &r : rows) v.push_back(r[k]);
        d.add(names[k], v);
    }
    for (char c : levels) d.g.push_back(std::string(1, c));
    d.names.push_back("g");
    return d;
}

Drawn foundjob(int id, const fs::path &dir)
{
    Drawn dr;
    Job &j = dr.job;
    j.nlev = 3;
    j.libdir = (dir / ("lib" + std::to_string(id))).string();
    j.store = "lib.m" + std::to_string(id);
    j.auctab = true;
    auto var = [](const std::string &v, const std::string &label) {
        Source s;
        s.var = v;
        s.label = label;
        return s;
    };
    if (id == 82) {
        j.param = 7, j.terms = {"x2", "x1", "g"}, j.fit = 2, j.freq = j.weight = j.by = true;
        j.roc = {var("x3", "v_x3"), var("x2", "v_x2")};
        j.method = "nne", j.times = {3}, j.aucdiff = j.spanround = j.iauc = true;
        j.conc = "harrell", j.concse = true;
        dr.data = rowsof("t s f w b x1 x2 x3", {
            {0, 1, 2, 1, 1, 0.5, -1.25, 0}, {4, 0, 2, 1, 1, -1, 1.25, 2}, {4, 1, 2, 3, 1, -1.5, 1.25, 1},
            {1.5, 1, 0, 0.5, 1, 0, 0.75, 1}, {5, 0, 0, 0.5, 1, 0, 0.25, 2}, {2.5, 1, 0, 2, 1, -1.5, 0, 1},
            {5, 1, 2, 3, 1, -1, -1, 3}, {3, 1, 0, 0.5, 1, 0, -0.5, 3}, {5, 1, 0, 1, 1, 0, 1.25, 2},
            {5, 1, 2, 1, 1, -1.5, 0.25, 3}, {4, 0, 1, 3, 1, -0.5, 1.25, 1}, {1, 0, 1, 1, 1, -0.5, 0.75, 0},
            {3.5, 0, 0, 2, 1, -2, -1.25, 0}, {2, 0, 2, 3, 1, 1, -0.5, 2}, {3.5, 1, 3, 3, 2, -1, 0.5, 1},
            {2.5, 1, 1, 0.5, 2, 1.5, -0.25, 3}, {1.5, 1, 1, 1, 2, -0.5, -0.5, 2}, {2.5, 0, 1, 1, 2, 1.5, 1.25, 0},
            {0, 1, 2, 0.5, 2, -1, -1.5, 0}, {4.5, 1, 0, 0.5, 2, 1, 1.25, 1}, {2.5, 1, 2, 1, 2, 0.5, 1, 2},
            {5, 0, 3, 0.5, 2, 1.5, 1.25, 3}, {4, 1, 2, 2, 2, -2, -1.5, 0}, {5.5, 1, 3, 0.5, 2, 1, 1.5, 0},
            {0, 1, 1, 0.5, 2, 1.5, 1.25, 0}, {5, 1, 2, 2, 2, 1.5, -1, 2}, {5, 0, 0, 0.5, 2, 0, -1.5, 2},
            {2, 1, 0, 1, 2, -1, 0, 3}, {2.5, 0, 1, 2, 2, 1, 0, 1}, {4, 0, 2, 1, 2, 1, 0.5, 3},
            {3, 0, 3, 0.5, 2, 0.5, 1, 0}}, "abcbaabaccccacabccabbacbccbcaca");
    } else if (id == 33) {
        j.param = 0, j.terms = {"g", "x2"}, j.fit = 2, j.weight = j.by = j.longlevels = true;
        j.method = "km", j.times = {1, 2, 2.5, 5}, j.iauc = true;
        dr.data = rowsof("t s w b x1 x2 x3", {
            {3, 1, 0.5, 1, 1.5, -1.25, 1}, {0, 0, 3, 1, 1, 0.75, 1}, {1, 1, 2, 1, 1, -0.25, 1}, {7, 1, 3, 1, -2, 1, 0},
            {5, 1, 0.5, 1, 0, -0.5, 2}, {6, 1, 0.5, 1, -2, -1, 3}, {1, 1, 0.5, 1, 0, -0.75, 0},
            {4, 1, 0.5, 1, 0.5, 1.25, 3}, {5, 1, 2, 1, -0.5, -0.5, 1}, {0, 1, 1, 1, -0.5, -1.5, 2},
            {4, 0, 2, 1, -1.5, -1, 0}, {0, 0, 3, 1, -0.5, -0.25, 3}, {3, 1, 3, 2, 1.5, -1.5, 3}, {1, 1, 2, 2, 1, 1, 3},
            {5, 0, 0.5, 2, -1, 0, 3}, {6, 1, 0.5, 2, 2, -0.5, 1}, {2, 1, 1, 2, 1, 0.5, 3}, {4, 0, 0.5, 2, 1.5, -0.5, 0},
            {4, 1, 2, 2, -0.5, 0, 1}, {6, 0, 0.5, 2, 1, 0.25, 1}, {4, 1, 0.5, 2, -0.5, -1, 3},
            {0, 1, 0.5, 2, -1, -1.5, 2}, {2, 1, 3, 2, -1, -0.25, 0}, {2, 1, 1, 2, 0.5, 0, 3}, {5, 0, 1, 2, 1.5, 0, 2},
            {4, 0, 2, 2, 0, 1, 2}}, "abccaaccaabaabcbbabbbbbbac");
    } else if (id == 114) {
        j.param = 1, j.reffirst = true, j.terms = {"g"}, j.fit = 1, j.est = {0.0, 0.75}, j.cov = j.longlevels = true;
        j.method = "recursive", j.times = {1, 6, 12};
        j.conc = "harrell", j.concse = true;
        dr.data = rowsof("t s x1 x2 x3", {
            {2, 1, 1, 1.25, 3}, {6, 0, -2, 0.75, 3}, {3, 1, -2, 0.25, 1}, {6, 1, -1, -1.25, 3}, {4, 1, -0.5, 1, 2},
            {5, 0, -2, -1.5, 1}, {3, 0, -1, 0, 0}, {5, 1, -1, 1, 3}, {2, 1, 0, 0.75, 2}, {6, 1, -0.5, 1.25, 3},
            {2, 1, 0, 1.25, 2}, {4, 0, -1, -1, 3}}, "abcababcaacc");
    } else {   // 1890
        j.param = 1, j.reffirst = true, j.terms = {"g"}, j.fit = 1, j.est = {1.0, 0.25}, j.cov = j.longlevels = true;
        j.roc = {var("x2", "v_x2"), var("tx", "t_x2"), var("nx", "n_x2")};
        j.method = "recursive", j.times = {2.5}, j.aucdiff = j.iauc = true;
        dr.data = rowsof("t s x1 x2 x3 tx nx", {
            {1, 1, 2, -1, 0, std::exp(-1.0), 1}, {4.5, 1, 0.5, 0.5, 2, std::exp(0.5), -0.5},
            {1, 0, -1.5, 1.25, 0, std::exp(1.25), -1.25}, {2, 1, -0.5, 1, 1, std::exp(1.0), -1},
            {0.5, 0, -1.5, -1, 1, std::exp(-1.0), 1}, {2, 1, -2, -0.25, 2, std::exp(-0.25), 0.25},
            {3.5, 1, 0, 0.75, 3, std::exp(0.75), -0.75}, {0, 1, 0.5, -1.25, 0, std::exp(-1.25), 1.25},
            {0, 0, -1, 0.75, 0, std::exp(0.75), -0.75}}, "abcaccaab");
    }
    return dr;
}

long envnum(const char *name, long dflt)
{
    const char *e = std::getenv(name);
    return e && *e ? std::strtol(e, nullptr, 10) : dflt;
}

}  // namespace

TEST(Combo, RandomJobs)
{
#if defined(__SANITIZE_ADDRESS__)
    const long dfltjobs = 60;
#else
    const long dfltjobs = 600;
#endif
    const uint64_t seed = std::getenv("KV_SEED") ? kvseed("Combo.RandomJobs") : 20261217u;
    const long njobs = envnum("KV_COMBO_JOBS", dfltjobs), secs = envnum("KV_COMBO_SECONDS", 0);
    std::printf("Combo.RandomJobs seed %llu, %ld jobs%s\n", (unsigned long long)seed, njobs,
                secs > 0 ? (" or " + std::to_string(secs) + " s").c_str() : "");
    Rng r{std::mt19937_64(seed)};
    const fs::path root = kv::tmpdir() / "combo";
    const auto t0 = std::chrono::steady_clock::now();
    Tally tl;
    std::string report;
    for (int id : {82, 33, 114, 1890}) {
        const fs::path dir = root / ("found" + std::to_string(id));
        rundrawn(foundjob(id, dir), "job " + std::to_string(id) + " (found by a long run)", dir, tl, &report);
    }
    for (int id = 1;; ++id) {
        if (secs > 0) {
            if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(secs)) break;
        } else if (id > njobs) {
            break;
        }
        onejob(r, id, root, tl, &report);
        if (tl.failed >= 3) break;
    }
    const double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("Combo.RandomJobs: %d jobs (%d runs of kovalder-run) in %.1f s, %d failed, %d fits refused (separation), "
                "%d not run as known; known crossings:\n",
                tl.jobs, tl.runs, el, tl.failed, tl.nofit, tl.skipped);
    for (auto &[k, n] : tl.known) std::printf("  %d crossing %s\n", n, k.c_str());
    EXPECT_EQ(tl.failed, 0) << report;
}
