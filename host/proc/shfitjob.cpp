// The stand-in's fit of a job's model and of its covariate subsets (shfitjob.h).
#include "host/proc/shfitjob.h"
#include "host/proc/modlink.h"
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include "abi/rqsource.h"
#include "host/data/shdata.h"
#include "host/kernel/shprogress.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"

namespace sh {


namespace {

// An effect counts as the intercept only when it has no continuous part and is named Intercept in
// any letter case; both the fit and the subset refits use this test to find or leave out that
// column.
bool is_intercept(const GlmEffect &g) { return g.ncont == 0 && g.name && strcasecmp(g.name, "Intercept") == 0; }

// The settings of the job's fit (arrays not set).
FitIn settings(const Drive &d)
{
    // Copies the job's model options into a fresh FitIn. The iteration limit comes from d.dj
    // rather than the job. The data pointers, n, p and the intercept index stay at their defaults
    // for the caller to set.
    const Job &j = d.run->job;
    FitIn in;
    in.proc = j.procedure == "TORVEXA" ? FIT_TORVEXA : FIT_VELTA;
    in.ties = j.ties;
    in.dist = j.dist;
    in.logtime = j.logtime;
    in.fixscale = j.fixscale;
    in.scale = j.scale;
    in.maxiter = d.dj.maxiter;
    return in;
}

// The fitter's input over columns cols of a (all of them when cols is empty).
void point(const FitArrays &a, int64_t n, int p, const double *x, FitIn *in)
{
    // Sets the count, width and data pointers. When the job names no FREQ or WEIGHT variable,
    // those vectors are empty and the pointer is left null, so the fitter uses 1 for every record
    // instead of reading an empty array.
    in->n = n;
    in->p = p;
    in->time = a.time.data();
    in->status = a.status.data();
    in->freq = a.hasfreq ? a.freq.data() : nullptr;
    in->weight = a.hasweight ? a.weight.data() : nullptr;
    in->x = x;
}

// Shortest of 15, 16 or 17 significant digits that reads back exactly.
std::string exact(double v)
{
    // Returns an empty field for NaN. Otherwise it widens from 15 to 17 digits until strtod gives
    // back the same double: 0.1 stops at 15 digits as "0.1". A negative zero is printed as 0.
    if (std::isnan(v)) return "";
    char b[40];
    for (int prec = 15; prec <= 17; ++prec) {
        std::snprintf(b, sizeof b, "%.*g", prec, v == 0 ? 0.0 : v);
        if (std::strtod(b, nullptr) == v) break;
    }
    return b;
}

// A field of a CSV file, quoted when it must be.
std::string csvtext(const std::string &s)
{
    // A field is left as is unless it holds a comma, quote, CR or LF, or starts or ends with a
    // space. Otherwise it is wrapped in quotes with each inner quote doubled, so a"b becomes
    // "a""b".
    if (s.find_first_of(",\"\n\r") == std::string::npos && (s.empty() || (s.front() != ' ' && s.back() != ' ')))
        return s;
    std::string r = "\"";
    for (char c : s) r.append(c == '"' ? "\"\"" : std::string(1, c));
    return r + "\"";
}

// One row of the "Fit" table: a design column, or Log(scale) last.
struct FitRow {
    std::string name;
    double est, se, chi, p;
};

// Builds one row per estimate. The Wald chi-square is (est/se)^2 and its p-value is
// erfc(sqrt(chi/2)), the upper tail of a chi-square with one degree of freedom: est 2 and se 1
// give chi 4 and p ≈ 0.0455. A zero SE, as for a collinear column, leaves both values NaN.
std::vector<FitRow> fit_rows(const Drive &d)
{
    const FitJob &fj = d.fit;
    const FitIn &in = fj.in;
    const FitOut &out = fj.out;
    std::vector<FitRow> rows;
    const double nan = std::nan("");
    for (size_t k = 0; k < out.est.size(); ++k) {
        const double e = out.est[k], s = out.se[k];
        const double chi = s > 0 ? (e / s) * (e / s) : nan;
        rows.push_back({fj.names[k], e, s, chi, std::isnan(chi) ? nan : std::erfc(std::sqrt(chi / 2))});
    }
    // Log sigma gets a row only when TORVEXA estimates the scale. It carries the SE of log sigma
    // but no test, so its chi-square and p-value are NaN.
    if (in.proc == FIT_TORVEXA && !in.fixscale) rows.push_back({"Log(scale)", std::log(out.scale), out.logscale_se, nan, nan});
    return rows;
}

std::string fixed(double v, const char *fmt)
{
    // NaN prints as "." so that missing statistics show as a dot in the table.
    if (std::isnan(v)) return ".";
    char b[64];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

}  // namespace

void fit_arrays(const Drive &d, FitArrays *a)
{
    const Job &j = d.run->job;
    const DataSet *ds = d.run->ds;
    const ModelDesign &md = d.fd.md;
    // Only the observations lo to hi-1 of the current BY group are read, so row i of every array
    // is dataset observation lo+i.
    const int64_t lo = dataset_lo(ds), n = dataset_hi(ds) - lo;  // the current BY group's observations
    const int p = md.ncols;
    // A role with no variable name gives 0, and every later test treats 0 as "no such variable".
    auto var = [&](const std::string &name) { return name.empty() ? 0 : dataset_varnum(ds, name); };
    const int vt = var(j.time), vc = var(j.censor), vf = var(j.freq), vw = var(j.weight);
    a->hasfreq = vf != 0;
    a->hasweight = vw != 0;
    a->time.resize(size_t(n));
    a->status.resize(size_t(n));
    a->freq.assign(a->hasfreq ? size_t(n) : 0, 1.0);
    a->weight.assign(a->hasweight ? size_t(n) : 0, 1.0);
    a->x.assign(size_t(n) * size_t(p), 0.0);
    for (int64_t i = 0; i < n; ++i) {
        a->time[size_t(i)] = dataset_num(ds, lo + i, vt);
        double st = 1;
        if (vc) {
            const double c = dataset_num(ds, lo + i, vc);
            // A missing censor value makes the status NaN, so the fitter leaves the record out. A
            // value equal to one of the censoring values gives 0. Any other value, or having no
            // censor variable, counts as an event.
            if (std::isnan(c)) st = std::nan("");
            for (double cv : j.censvals)
                if (c == cv) st = 0;
        }
        a->status[size_t(i)] = st;
        if (vf) a->freq[size_t(i)] = dataset_num(ds, lo + i, vf);
        if (vw) a->weight[size_t(i)] = dataset_num(ds, lo + i, vw);
    }
    // The design rows of the levelized fitted design, read through its own
    // bound methods as the module reads them; an observation it cannot use
    // (a missing CLASS value or covariate) gets a missing row, which the fit skips.
    DesignCtx *dc = const_cast<DesignCtx *>(&d.fd.dc);
    // Without the design's pass methods, or with no columns, x stays all zeros. It also stays zero
    // when the start call fails.
    if (!dc->startpass || !dc->nextobs || p <= 0) return;
    auto start = reinterpret_cast<DcStartFn>(dc->startpass->routine);
    auto next = reinterpret_cast<DcNextFn>(dc->nextobs->routine);
    if (start(dc, dc->design, nullptr) != 0) return;
    // Rows are read in observation order while the design still yields observations. An unusable
    // observation or a failed row read turns the whole row into NaNs, so the fitter skips it.
    for (int64_t i = 0; i < n && next(dc, dc->design); ++i) {
        double *row = &a->x[size_t(i) * size_t(p)];
        if ((zobsstat(dc, nullptr, nullptr, nullptr) & OBS_NOTUSABLE) || zdesrow(dc, nullptr, nullptr, row) != 0)
            for (int c = 0; c < p; ++c) row[c] = std::nan("");
    }
}

int fit_job(Drive *d, std::string *error)
{
    FitJob &fj = d->fit;
    const ModelDesign &md = d->fd.md;
    // The fitter holds the records by columns and a columns-square
    // information matrix, and its time grows with records x columns^2:
    // jobs beyond these bounds are refused before any array is made.
    const int64_t nrec = dataset_hi(d->run->ds) - dataset_lo(d->run->ds);
    // The work measure is records × columns². For example, 100000 records and 50 columns give
    // 2.5e8. The test runs before fit_arrays so that an oversized job allocates nothing.
    const double work = double(nrec) * double(md.ncols) * double(md.ncols);
    if (md.ncols > kFitMaxCols || work > kFitMaxWork) {
        char b[256];
        if (md.ncols > kFitMaxCols)
            std::snprintf(b, sizeof b, "fit.estimate: the design has %d columns; the fitter takes at most %d", md.ncols,
                          kFitMaxCols);
        else
            std::snprintf(b, sizeof b,
                          "fit.estimate: %lld records x %d columns^2 is %.3g; the fitter takes at most %g",
                          static_cast<long long>(nrec), md.ncols, work, kFitMaxWork);
        if (error) *error = b;
        return FITWHY_OTHER;
    }
    FitArrays a;
    fit_arrays(*d, &a);
    fj.names.clear();
    // One name per design column (a CLASS or constructed effect has several).
    for (int c = 0; c < md.ncols; ++c) fj.names.push_back(md.colnames && md.colnames[c] ? md.colnames[c] : "");
    FitIn in = settings(*d);
    // The record count is taken from the arrays just built, which hold one entry per observation
    // of the BY group.
    point(a, int64_t(a.time.size()), md.ncols, a.x.data(), &in);
    // The fitter is told about an intercept only when the first effect is the intercept, whose
    // column is then assumed to be column 0.
    in.intercept = md.neff > 0 && is_intercept(md.effects[0]) ? 0 : -1;
    in.names = &fj.names;
    progress_aside("fitting the model");
    const bool fitted = fit_model(in, &fj.out);
    progress_asideend();
    if (!fitted) {
        if (error) *error = "fit: " + fj.out.error;
        // Passes on the fitter's own reason code when it set one, and otherwise reports
        // FITWHY_OTHER.
        return fj.out.why != FITWHY_NONE ? fj.out.why : FITWHY_OTHER;
    }
    // The arrays are locals of this call and are freed on return. So the copy kept in fj.in drops
    // every pointer into them, keeping only the settings that fit_report and fit_rows read later.
    in.time = in.status = in.freq = in.weight = in.x = nullptr;
    in.names = nullptr;
    fj.in = in;
    fj.done = true;
    d->dj.est = fj.out.est;
    d->dj.cov = fj.out.cov;
    d->dj.hascov = true;
    // The fitted sigma is written back to the job, so later steps use the estimated scale.
    if (in.proc == FIT_TORVEXA) d->run->job.scale = fj.out.scale;
    return FITWHY_NONE;
}

void fit_subsets(Drive *d)
{
    FitJob &fj = d->fit;
    ModInstance &mi = d->mi();
    const ModelDesign &fd = d->fd.md;
    FitArrays a;
    bool read = false;
    for (SubsetSource *sub = mi.subhead; sub; sub = sub->next) {
        if (!sub->design) continue;  // the module reports it
        // The selection: the fitted columns of the subset's effects.
        std::string sel(size_t(fd.ncols), '0');
        for (int k = 0; sub->map && k < sub->design->neff && k < fd.neff; ++k) {
            const int e = sub->map[k];
            if (e < 0 || e >= fd.neff || is_intercept(fd.effects[e])) continue;
            for (int l = 0; l < fd.effects[e].effcols; ++l) sel[size_t(fd.effects[e].firstcol + l)] = '1';
        }
        fj.subsel.push_back(sel);
        // The module reads the selection through this pointer into the text stored in fj.subsel.
        sub->select = fj.subsel.back().data();
        sub->nselect = fd.ncols;
        // The data are read at most once, and only for the first subset that has a design; every
        // later refit reuses the same arrays.
        if (!read) {
            fit_arrays(*d, &a);
            read = true;
        }
        // The refit's columns: a TORVEXA intercept, then the selected ones in fitted order.
        std::vector<int> cols;
        int icpt = -1;
        for (int e = 0; e < fd.neff; ++e)
            if (is_intercept(fd.effects[e])) icpt = fd.effects[e].firstcol;
        const bool aft = d->run->job.procedure == "TORVEXA";
        // For TORVEXA, the intercept column is put first in the refit, so that in.intercept can be
        // 0. A VELTA refit has no intercept column.
        if (aft && icpt >= 0) cols.push_back(icpt);
        for (int c = 0; c < fd.ncols; ++c)
            if (sel[size_t(c)] == '1') cols.push_back(c);
        const int q = int(cols.size());
        const int64_t n = int64_t(a.time.size());
        std::vector<double> x(size_t(n) * size_t(q));
        // Copies the chosen columns out of the full row-major design into a q-wide matrix, record
        // by record.
        for (int64_t i = 0; i < n; ++i)
            for (int k = 0; k < q; ++k) x[size_t(i) * size_t(q) + size_t(k)] = a.x[size_t(i) * size_t(fd.ncols) + size_t(cols[size_t(k)])];
        std::vector<std::string> names;
        // Each column by its design column name (a spline or CLASS effect has
        // several), else by its effect's name.
        for (int c : cols) {
            std::string nm = fd.colnames && fd.colnames[c] ? fd.colnames[c] : "";
            for (int e = 0; nm.empty() && e < fd.neff; ++e)
                if (fd.effects[e].firstcol == c && fd.effects[e].name) nm = fd.effects[e].name;
            names.push_back(nm);
        }
        FitIn in = settings(*d);
        point(a, n, q, x.data(), &in);
        in.intercept = aft && icpt >= 0 ? 0 : -1;
        in.names = &names;
        FitOut out;
        const std::string name = sub->name ? sub->name : "";
        progress_aside("refitting the covariate subset \"" + name + "\"");
        const bool fitted = fit_model(in, &out);
        progress_asideend();
        if (!fitted) {
            // A failed refit is flagged on the subset and noted, and gets no estimates; the other
            // subsets are still fitted.
            sub->fail2 = 1;
            fj.notes.push_back("the refit of the covariate subset \"" + name + "\" failed: " + out.error);
            continue;
        }
        for (const std::string &nt : out.notes) fj.notes.push_back("covariate subset \"" + name + "\": " + nt);
        // Its estimates and packed covariance, the intercept left out.
        const int o = in.intercept == 0 ? 1 : 0, m = q - o;
        std::vector<double> est(static_cast<size_t>(m)), cov(static_cast<size_t>(m) * size_t(m + 1) / 2);
        for (int j = 0; j < m; ++j) {
            est[size_t(j)] = out.est[size_t(j + o)];
            for (int l = 0; l <= j; ++l)
                cov[size_t(j) * size_t(j + 1) / 2 + size_t(l)] = out.cov[size_t(j + o) * size_t(j + o + 1) / 2 + size_t(l + o)];
        }
        fj.subest.push_back(std::move(est));
        fj.subcov.push_back(std::move(cov));
        sub->est = fj.subest.back().empty() ? nullptr : fj.subest.back().data();
        sub->cov = fj.subcov.back().empty() ? nullptr : fj.subcov.back().data();
    }
}

std::string fit_report(const Drive &d, const std::string &dir, std::vector<std::string> *files)
{
    const FitJob &fj = d.fit;
    // Gives no text when no fit was made.
    if (!fj.done) return "";
    const FitIn &in = fj.in;
    const FitOut &out = fj.out;
    std::string t = "Fit\n\n";
    char b[512];
    auto line = [&](const char *label, const std::string &value) {
        std::snprintf(b, sizeof b, "%-30s %s\n", label, value.c_str());
        t += b;
    };
    static const char *ties[] = {"", "Breslow", "Efron"};
    static const char *dists[] = {"", "gamma", "normal", "logistic", "extreme value"};
    if (in.proc == FIT_VELTA) {
        // A ties code of 2 is shown as Efron, and any other code as Breslow. The distribution
        // index below falls back to extreme value when it is out of range.
        line("Model", "proportional hazards, ties " + std::string(ties[in.ties == 2 ? 2 : 1]));
    } else {
        std::string dist = dists[in.dist >= 1 && in.dist <= 4 ? in.dist : 4];
        line("Model", dist + " of " + (in.logtime ? "log time" : "time") +
                          (in.fixscale ? ", scale fixed at " + exact(in.scale) : std::string(", scale estimated")));
    }
    line("Method", "Newton-Raphson, at most " + std::to_string(in.maxiter) + " iterations");
    line("Records Used", std::to_string(out.nrec));
    line("Sum of Frequencies", fixed(out.sumf, "%.0f"));
    line("Events", fixed(out.nevent, "%.0f"));
    line("Iterations", std::to_string(out.iter));
    line("-2 Log L", fixed(-2 * out.loglik, "%.4f"));
    if (in.proc == FIT_TORVEXA) line("Scale", fixed(out.scale, "%.6f"));
    t += "\n";
    // Rows: the design columns, then Log(scale) when it was estimated.
    const std::vector<FitRow> rows = fit_rows(d);
    // The name column is at least 9 wide, the length of "Parameter", and is widened to the longest
    // row name. The rule's length adds the four value widths and their two-space gaps.
    size_t w = 9;
    for (const FitRow &r : rows) w = std::max(w, r.name.size());
    std::snprintf(b, sizeof b, "%-*s  %14s  %14s  %15s  %10s\n", int(w), "Parameter", "Estimate", "Standard Error",
                  "Wald Chi-Square", "Pr > ChiSq");
    t += b;
    t += std::string(w + 2 + 14 + 2 + 14 + 2 + 15 + 2 + 10, '-') + "\n";
    for (const FitRow &r : rows) {
        std::snprintf(b, sizeof b, "%-*s  %14s  %14s  %15s  %10s\n", int(w), r.name.c_str(), fixed(r.est, "%.8f").c_str(),
                      fixed(r.se, "%.8f").c_str(), fixed(r.chi, "%.4f").c_str(),
                      std::isnan(r.p) ? "." : r.p < 0.0001 ? "<.0001" : fixed(r.p, "%.4f").c_str());
        t += b;
    }
    for (const std::string &n : out.notes) t += "Note: " + n + "\n";
    // The level of a CLASS variable's missing values ("missing": true) is
    // named by the variable alone (a blank level text) or with D (".").
    for (const JobClass &jc : d.run->job.classes) {
        // The level is matched by name in any letter case. A numeric variable's missing level is
        // the variable's name with D appended, and a character variable's is the bare name.
        if (!jc.missing) continue;
        std::string u = jc.var;
        for (char &ch : u) ch = char(std::toupper(uint8_t(ch)));
        const int v = dataset_varnum(d.run->ds, jc.var);
        const bool numeric = v > 0 && dataset_var(d.run->ds, v)->type == 1;
        for (const FitRow &r : rows) {
            std::string n = r.name;
            for (char &ch : n) ch = char(std::toupper(uint8_t(ch)));
            if (numeric ? n == u + "D" : n == u)
                t += "Note: " + r.name + " is the level of the missing values of " + jc.var + " (\"missing\": true)\n";
        }
    }
    // Without a directory, only the text is returned. Each CSV is listed in files only when it was
    // written, and a failed write is not reported.
    if (dir.empty()) return t;
    std::string csv, cv, why;
    fit_csv(d, {}, &csv, &cv);
    if (out_writefile(dir + "/fit_estimates.csv", csv, &why) && files) files->push_back("fit_estimates.csv");
    if (out_writefile(dir + "/fit_covariance.csv", cv, &why) && files) files->push_back("fit_covariance.csv");
    return t;
}

void fit_csv(const Drive &d, const std::vector<std::pair<std::string, std::string>> &lead, std::string *est, std::string *cov)
{
    est->clear();
    cov->clear();
    if (!d.fit.done) return;
    const std::vector<FitRow> rows = fit_rows(d);
    std::string head, vals;
    // Each lead pair adds a column, with its name in the header and its value repeated on every
    // row, ahead of the fit's own columns.
    for (const auto &l : lead) {
        head += csvtext(l.first) + ",";
        vals += csvtext(l.second) + ",";
    }
    std::string &csv = *est;
    csv = head + "Parameter,Estimate,StdErr,WaldChiSq,ProbChiSq\n";
    for (const FitRow &r : rows) {
        csv += vals + r.name;
        for (double v : {r.est, r.se, r.chi, r.p}) {
            csv += ',';
            csv += exact(v);
        }
        csv += '\n';
    }
    // The covariance of every row above, log sigma last.
    const std::vector<double> &full = d.fit.out.fullcov;
    const size_t np = rows.size();
    std::string &cv = *cov;
    cv = head + "Parameter";
    for (const FitRow &r : rows) {
        cv += ',';
        cv += r.name;
    }
    cv += "\n";
    for (size_t r = 0; r < np; ++r) {
        cv += vals + rows[r].name;
        for (size_t c = 0; c < np; ++c) {
            // fullcov holds a packed lower triangle, so (r,c) is read at hi(hi+1)/2+lo. For
            // example, (0,2) reads index 3, the same as (2,0), which makes the printed matrix
            // symmetric.
            const size_t hi = std::max(r, c), lo = std::min(r, c);
            cv += ',';
            cv += exact(full[hi * (hi + 1) / 2 + lo]);
        }
        cv += "\n";
    }
}

}  // namespace sh
