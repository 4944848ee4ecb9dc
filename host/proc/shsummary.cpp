// The observation summary of a run (shsummary.h).
#include "host/proc/shsummary.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include "abi/rqdesign.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shitem.h"
#include "host/proc/shdriver.h"
#include "host/proc/shjob.h"
#include "host/proc/shstore.h"

namespace sh {

namespace {

// The CLASS variables of a stored model, as the store's raw values of its
// levels ("Classvars"/<name>.<i>/"True"); a store of BY groups, or one that
// cannot be read (the run says why), gives none.
struct StoredClass {
    std::string store, name;
    int var = 0;
    bool num = true, misslevel = false;
    std::set<double> nums;
    std::set<std::string> texts;
};

void stored_classes(const Drive &d, std::vector<StoredClass> *out)
{
    const DataSet *ds = d.run->ds;
    store_libraries(d.dj);
    for (const JobRoc &r : d.run->job.rocs) {
        if (r.kind != JobRoc::STORED) continue;
        std::string name = r.lib.empty() ? r.member : r.lib + "." + r.member, bytes, why;
        StoreWriter w("");
        if (!store_read(name, &bytes, &why) || !StoreWriter::load(bytes, &w, &why)) continue;
        int cd = w.path("Classvars");
        if (cd < 0) continue;
        for (int e : w.kids(cd)) {
            int tv = w.find(e, "True");
            if (tv < 0) continue;
            StoredClass c;
            c.store = name;
            const std::string &dir = w.name(e);
            c.name = dir.substr(0, dir.rfind('.'));
            c.var = dataset_varnum(ds, c.name);
            if (!c.var) continue;
            c.num = ds->vars[size_t(c.var - 1)].type == 1;
            const std::string &b = w.data(tv);
            if (c.num) {
                for (size_t k = 0; k + 8 <= b.size(); k += 8) {
                    double v;
                    std::memcpy(&v, b.data() + k, 8);
                    if (std::isnan(v)) c.misslevel = true;
                    else c.nums.insert(v);
                }
            } else {
                for (size_t k = 0; k + 4 <= b.size();) {
                    int32_t n;
                    std::memcpy(&n, b.data() + k, 4);
                    k += 4;
                    if (n < 0 || k + size_t(n) > b.size()) break;
                    std::string t = rtrim(b.substr(k, size_t(n)));
                    k += size_t(n);
                    if (t.empty()) c.misslevel = true;
                    else c.texts.insert(t);
                }
            }
            out->push_back(c);
        }
    }
}

}  // namespace

RunSummary summarize(const Drive &d)
{
    RunSummary s;
    const JobRun &run = *d.run;
    const Job &j = run.job;
    const DataSet *ds = run.ds;
    auto num = [&](const std::string &name) { return name.empty() ? 0 : dataset_varnum(ds, name); };
    const int vt = num(j.time), vc = num(j.censor), vf = num(j.freq);
    std::vector<int> rocvars;
    for (const JobRoc &r : j.rocs)
        if (r.kind == JobRoc::VARIABLE && num(r.var) && ds->vars[size_t(num(r.var) - 1)].type == 1)
            rocvars.push_back(num(r.var));
    // The fitted model's linear predictor, for designs of continuous effects
    // and their crossings (each effect one column, the product of its members).
    const ModelDesign &md = d.fd.md;
    const bool mainmodel = !d.dj.nomain && md.ncols > 0 && int(d.dj.est.size()) == md.ncols;
    bool simple = mainmodel && md.nclass == 0;
    for (int e = 0; simple && e < md.neff; ++e) simple = md.effects[e].effcols == 1 && md.effects[e].nclassm == 0;
    std::vector<int> quantvar(size_t(md.nquant > 0 ? md.nquant : 0));
    for (int q = 0; q < md.nquant; ++q) quantvar[size_t(q)] = md.quantvars[q].desc ? md.quantvars[q].desc->varnum : 0;
    // CLASS variables of the design whose missing values are no level.
    std::vector<int> classvar;
    for (int k = 0; k < md.nclass; ++k)
        if (md.classvars[k].desc && !md.classvars[k].misslevel) classvar.push_back(md.classvars[k].desc->varnum);
    auto blank = [ds](int64_t i, int v) {  // a missing number, or a text of blanks
        if (ds->vars[size_t(v - 1)].type == 1) return std::isnan(dataset_num(ds, i, v));
        return dataset_chr(ds, i, v).find_first_not_of(' ') == std::string::npos;
    };
    std::vector<StoredClass> stored;
    stored_classes(d, &stored);
    std::map<std::string, int64_t> unseen;  // "STORE: VAR=level" -> observations
    std::vector<std::string> unseenorder;
    std::string unseenkey;
    s.lpchecked = simple;
    s.read = ds->nobs;
    for (int64_t i = 0; i < ds->nobs; ++i) {
        double t = dataset_num(ds, i, vt);
        double c = vc ? dataset_num(ds, i, vc) : 0;
        double f = vf ? dataset_num(ds, i, vf) : 1;
        if (std::isnan(t)) { ++s.misstime; continue; }
        if (vc && std::isnan(c)) { ++s.misscens; continue; }
        if (t < 0) { ++s.negtime; continue; }
        if (std::isnan(f) || f < 1) { ++s.badfreq; continue; }
        if (f > 2147483647.0) { ++s.bigfreq; continue; }  // the data pass drops it (a 32-bit count)
        bool miss = false;
        for (int v : rocvars) miss = miss || std::isnan(dataset_num(ds, i, v));
        if (miss) { ++s.missroc; continue; }
        if (mainmodel) {
            for (int v : quantvar) miss = miss || (v && std::isnan(dataset_num(ds, i, v)));
            if (miss) { ++s.misscov; continue; }
            for (int v : classvar) miss = miss || blank(i, v);
            if (miss) { ++s.missclass; continue; }
        }
        bool notin = false;
        for (const StoredClass &c : stored) {
            const bool none = blank(i, c.var);
            if (none && !c.misslevel) {
                miss = true;
                break;
            }
            if (none || notin) continue;
            std::string level;
            if (c.num) {
                double v = dataset_num(ds, i, c.var);
                if (c.nums.count(v)) continue;
                char t[40];
                std::snprintf(t, sizeof t, "%.15g", v);
                level = t;
            } else {
                level = rtrim(dataset_chr(ds, i, c.var));
                if (c.texts.count(level)) continue;
            }
            std::string key = c.store + ": " + c.name + "=" + level;
            notin = true;
            unseenkey = key;
        }
        if (miss) { ++s.missclass; continue; }
        if (notin) {  // counted under its first level not in a store
            if (unseen[unseenkey]++ == 0) unseenorder.push_back(unseenkey);
            ++s.unseen;
            continue;
        }
        if (simple) {
            double lp = 0;
            for (int e = 0; e < md.neff; ++e) {
                const GlmEffect &g = md.effects[e];
                double x = 1;
                for (int k = 0; k < g.ncont; ++k) x *= dataset_num(ds, i, quantvar[size_t(g.contm[k])]);
                lp += d.dj.est[size_t(g.firstcol)] * x;
            }
            if (!std::isfinite(lp)) { ++s.badlp; continue; }
        }
        ++s.used;
        double w = std::trunc(f);
        s.freqused += w;
        bool censored = false;
        for (double cv : j.censvals) censored = censored || (vc && c == cv);
        (censored ? s.censored : s.events) += w;
    }
    for (const std::string &k : unseenorder) s.unseenlevels.push_back(k + " (" + std::to_string(unseen[k]) + ")");
    return s;
}

std::string summary_text(const Drive &d, const RunSummary &s)
{
    const Job &j = d.run->job;
    std::string o;
    char b[512];
    auto line = [&](const char *label, const std::string &value) {
        std::snprintf(b, sizeof b, "%-30s %s\n", label, value.c_str());
        o += b;
    };
    auto count = [](double x) {
        char t[48];
        std::snprintf(t, sizeof t, "%.0f", x);
        return std::string(t);
    };
    o += "Model Information\n\n";
    line("Data Set", d.run->ds->name + " (" + j.data + ")");
    line("Procedure", j.procedure);
    line("Time Variable", j.time);
    if (!j.censor.empty()) {
        std::string vals;
        for (double v : j.censvals) {
            char t[40];
            std::snprintf(t, sizeof t, "%.15g", v);
            if (!vals.empty()) vals += ' ';
            vals += t;
        }
        line("Censoring Variable", j.censor);
        line("Censoring Value(s)", vals);
    }
    if (!j.freq.empty()) line("Frequency Variable", j.freq);
    if (!j.weight.empty()) line("Weight Variable", j.weight + " (used by the fit; the evaluation uses frequencies only)");
    o += "\n";
    line("Number of Observations Read", count(double(s.read)));
    line("Number of Observations Used", count(double(s.used)));
    if (!j.freq.empty()) line("Sum of Frequencies Used", count(s.freqused));
    line("Number of Events", count(s.events));
    line("Number of Censored", count(s.censored));
    struct Why {
        int64_t n;
        const char *what;
    } why[] = {{s.misstime, "missing time"},
               {s.negtime, "negative time"},
               {s.misscens, "missing censoring value"},
               {s.badfreq, "frequency missing or below 1"},
               {s.bigfreq, "frequency above 2147483647"},
               {s.missroc, "ROC variable missing"},
               {s.misscov, "model covariate missing"},
               {s.missclass, "CLASS variable missing"},
               {s.unseen, "CLASS level not in store"},
               {s.badlp, "linear predictor not finite"}};
    bool any = false;
    for (const Why &w : why) {
        if (!w.n) continue;
        if (!any) o += "Observations not used:\n";
        any = true;
        std::snprintf(b, sizeof b, "  %-28s %lld\n", w.what, static_cast<long long>(w.n));
        o += b;
        if (std::strcmp(w.what, "CLASS level not in store") == 0)
            for (const std::string &l : s.unseenlevels) o += "    " + l + "\n";
    }
    return o + "\n";
}

}  // namespace sh
