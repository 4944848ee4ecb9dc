// The observation summary of a run (shsummary.h).
#include "host/proc/shsummary.h"
#include <cmath>
#include <cstdio>
#include "abi/rqdesign.h"
#include "host/data/shdata.h"
#include "host/proc/shdriver.h"

namespace sh {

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
        bool miss = false;
        for (int v : rocvars) miss = miss || std::isnan(dataset_num(ds, i, v));
        if (miss) { ++s.missroc; continue; }
        if (mainmodel) {
            for (int v : quantvar) miss = miss || (v && std::isnan(dataset_num(ds, i, v)));
            if (miss) { ++s.misscov; continue; }
            for (int v : classvar) miss = miss || blank(i, v);
            if (miss) { ++s.missclass; continue; }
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
               {s.missroc, "ROC variable missing"},
               {s.misscov, "model covariate missing"},
               {s.missclass, "CLASS variable missing"},
               {s.badlp, "linear predictor not finite"}};
    bool any = false;
    for (const Why &w : why) {
        if (!w.n) continue;
        if (!any) o += "Observations not used:\n";
        any = true;
        std::snprintf(b, sizeof b, "  %-28s %lld\n", w.what, static_cast<long long>(w.n));
        o += b;
    }
    return o + "\n";
}

}  // namespace sh
