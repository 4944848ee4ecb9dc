// The procedure driver of the stand-in host (shdriver.h).
#include "host/proc/shdriver.h"
#include "host/out/shgraph.h"
#include "host/proc/shjob.h"
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include "abi/rqparm.h"
#include "abi/rqreq.h"
#include "abi/rqsource.h"
#include "host/kernel/shopt.h"
#include "host/out/shout.h"

namespace sh {

using nlohmann::json;

// ------------------------------------------------------------------ the fitted design
namespace {

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) { out.push_back(cur); cur.clear(); }
        else cur += c;
    }
    out.push_back(cur);
    return out;
}

std::string upper(std::string s)
{
    for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

bool fit_design(DataSet *ds, const std::string &effects, const std::vector<std::string> &classes, bool intercept,
                FitDesign *fd, std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error) *error = "model: " + why;
        return false;
    };
    std::vector<std::string> toks;
    std::istringstream in(effects);
    for (std::string t; in >> t;) toks.push_back(t);
    if (toks.empty() && !intercept) return fail("no effect");
    std::vector<std::vector<int>> effvars;   // per effect: QuantVar indices
    std::vector<int> qvars;                  // variable number of each QuantVar
    for (const std::string &t : toks) {
        std::vector<int> mem;
        for (const std::string &v : split(t, '*')) {
            if (v.empty() || v.find_first_of("()|@$-.") != std::string::npos)
                return fail("effect \"" + t + "\": only continuous variables and their crossings (a*b) are evaluated");
            for (const std::string &c : classes)
                if (upper(c) == upper(v)) return fail("effect \"" + t + "\": \"" + v + "\" is a CLASS variable; CLASS effects are not evaluated by this driver");
            int num = dataset_varnum(ds, v);
            RqVarDesc *d = num ? dataset_var(ds, num) : nullptr;
            if (!d) return fail("effect \"" + t + "\": no variable \"" + v + "\"");
            if (d->type != 1) return fail("effect \"" + t + "\": \"" + v + "\" is not numeric");
            int q = -1;
            for (size_t k = 0; k < qvars.size(); ++k)
                if (qvars[k] == num) q = int(k);
            if (q < 0) {
                q = int(qvars.size());
                qvars.push_back(num);
            }
            mem.push_back(q);
        }
        effvars.push_back(mem);
    }
    const int neff = int(effvars.size()) + (intercept ? 1 : 0);
    fd->quant.assign(qvars.size(), QuantVar{});
    for (size_t k = 0; k < qvars.size(); ++k) {
        QuantVar &q = fd->quant[k];
        q.desc = dataset_var(ds, qvars[k]);
        q.status = QSTATUS_USABLE;
        q.centre = 0;
        q.halfrange = 1;
    }
    fd->effs.assign(size_t(neff), GlmEffect{});
    fd->scratch.assign(size_t(neff) * 16, 0);
    ModelDesign &md = fd->md;
    md = ModelDesign{};
    for (int e = 0; e < neff; ++e) {
        GlmEffect &g = fd->effs[size_t(e)];
        bool icpt = intercept && e == 0;
        fd->names.push_back(icpt ? std::string("Intercept") : toks[size_t(e - (intercept ? 1 : 0))]);
        g.name = fd->names.back().data();
        g.basename = g.name;
        g.firstcol = e;
        g.effcols = 1;
        g.basecols = 1;
        if (!icpt) {
            const std::vector<int> &mem = effvars[size_t(e - (intercept ? 1 : 0))];
            fd->members.emplace_back(mem.begin(), mem.end());
            g.ncont = int32_t(mem.size());
            g.contm = fd->members.back().data();
        }
        g.design = &md;
    }
    md.ncols = neff;
    md.flags = uint8_t(MDFLAG_FULLRANK | MDFLAG_NOSTD | (intercept ? 0 : MDFLAG_NOINT));
    md.nquant = int32_t(fd->quant.size());
    md.quantvars = fd->quant.empty() ? nullptr : fd->quant.data();
    md.nhosteff = neff;
    md.neff = neff;
    md.effects = fd->effs.data();
    md.effscratch = fd->scratch.data();
    md.deforder = 'M';
    md.defref = REFLEV_LAST;
    md.sepchar = ' ';
    md.namelimit = 20;
    fd->os = ObsSource{};
    fd->os.reader = static_cast<RqReader *>(dataset_handle(ds));
    fd->os.alloc = host().rq.defalloc;
    fd->dc = DesignCtx{};
    fd->dc.obssrc = &fd->os;
    fd->dc.design = &md;
    return true;
}

// ------------------------------------------------------------------ the job
namespace {

struct Bad {
    std::string what;
};

std::vector<double> dnumbers(const json &v, const char *where)
{
    if (!v.is_array()) throw Bad{std::string(where) + ": must be a list of numbers"};
    std::vector<double> out;
    for (const json &x : v) {
        if (!x.is_number()) throw Bad{std::string(where) + ": must be a list of numbers"};
        out.push_back(x.get<double>());
    }
    return out;
}

std::string dtext(const json &v, const char *where)
{
    if (!v.is_string()) throw Bad{std::string(where) + ": must be a text"};
    return v.get<std::string>();
}

// Takes the driver's fields out of j into dj.
void take_driver_fields(json &j, const std::string &dir, DriveJob &dj)
{
    if (j.contains("fit")) {
        json f = j["fit"];
        j.erase("fit");
        if (!f.is_object()) throw Bad{"fit: must be an object"};
        for (auto it = f.begin(); it != f.end(); ++it)
            if (it.key() != "estimates" && it.key() != "covariance" && it.key() != "no_main" &&
                it.key() != "estimate" && it.key() != "max_iter")
                throw Bad{"fit." + it.key() + ": unknown field (known: estimates covariance no_main estimate max_iter)"};
        if (std::string why = fit_fields(f, &dj.estimate, &dj.maxiter); !why.empty()) throw Bad{why};
        if (f.contains("estimates")) dj.est = dnumbers(f["estimates"], "fit.estimates");
        if (f.contains("covariance")) {
            dj.cov = dnumbers(f["covariance"], "fit.covariance");
            dj.hascov = true;
        }
        if (f.contains("no_main")) {
            if (!f["no_main"].is_boolean()) throw Bad{"fit.no_main: must be true or false"};
            dj.nomain = f["no_main"].get<bool>();
        }
    }
    if (j.contains("passes")) {
        const json &p = j["passes"];
        if (!p.is_number_integer() || p.get<long>() < 1 || p.get<long>() > 1000) throw Bad{"passes: must be a whole number from 1 to 1000"};
        dj.passes = int(p.get<long>());
        j.erase("passes");
    }
    if (j.contains("options")) {
        const json &o = j["options"];
        if (!o.is_object()) throw Bad{"options: must be an object of numbers"};
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (!it->is_number()) throw Bad{"options." + it.key() + ": must be a number"};
            double v = it->get<double>();
            if (!std::isfinite(v)) throw Bad{"options." + it.key() + ": must be a finite number"};
            // 2 x CPUCOUNT workers: the count is a whole number the module can double as an int.
            if (upper(it.key()) == "CPUCOUNT" && (v != std::floor(v) || v < 1 || v > 1073741823))
                throw Bad{"options." + it.key() + ": must be a whole number from 1 to 1073741823"};
            dj.options[it.key()] = v;
        }
        j.erase("options");
    }
    if (j.contains("symbols")) {
        const json &o = j["symbols"];
        if (!o.is_object()) throw Bad{"symbols: must be an object of numbers"};
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it->is_null()) dj.symbols[it.key()] = {true, 0};
            else if (it->is_number()) dj.symbols[it.key()] = {false, it->get<double>()};
            else throw Bad{"symbols." + it.key() + ": must be a number or null"};
        }
        j.erase("symbols");
    }
    for (auto [name, dest] : {std::pair{"no_tables", &dj.notables}, std::pair{"no_output", &dj.nooutput}}) {
        if (!j.contains(name)) continue;
        if (!j[name].is_boolean()) throw Bad{std::string(name) + ": must be true or false"};
        *dest = j[name].get<bool>();
        j.erase(name);
    }
    if (j.contains("graphs")) {
        const json &g = j["graphs"];
        if (!g.is_array() || g.empty()) throw Bad{"graphs: must be a list of \"svg\" and \"png\""};
        dj.svg = dj.png = false;
        for (const json &e : g) {
            std::string f = e.is_string() ? e.get<std::string>() : std::string();
            if (f == "svg") dj.svg = true;
            else if (f == "png") dj.png = true;
            else throw Bad{"graphs: must be a list of \"svg\" and \"png\" (got " + e.dump() + ")"};
        }
        j.erase("graphs");
    }
    const char *texts[] = {"template_prefix", "title2", "note", "output"};
    std::string *dest[] = {&dj.prefix, &dj.title2, &dj.note, &dj.outdir};
    for (int k = 0; k < 4; ++k) {
        if (!j.contains(texts[k])) continue;
        *dest[k] = dtext(j[texts[k]], texts[k]);
        j.erase(texts[k]);
    }
    if (dj.prefix.size() > 32) throw Bad{"template_prefix: at most 32 characters"};
    // Titles reach the terminal: no control characters. The output folder is
    // taken from the current directory, as a command-line path is.
    dj.title2 = printable(dj.title2);
    dj.note = printable(dj.note);
}

}  // namespace

bool drive_parse(const std::string &text, const std::string &dir, Drive *d, std::string *error)
{
    json j;
    if (!json_read(text, &j, error)) return false;
    try {
        if (!j.is_object()) throw Bad{"job: must be an object"};
        take_driver_fields(j, dir, d->dj);
    } catch (const Bad &b) {
        if (error) *error = b.what;
        return false;
    }
    Job job;
    if (!job_parse(j.dump(), dir, &job, error)) return false;
    d->run = std::make_unique<JobRun>();
    if (!job_build(job, d->run.get(), error)) {
        d->run.reset();
        return false;
    }
    std::vector<std::string> classes;
    for (const JobClass &c : job.classes) classes.push_back(c.var);
    if (!fit_design(d->run->ds, job.model, classes, job.procedure == "TORVEXA", &d->fd, error)) {
        d->run.reset();
        return false;
    }
    int p = d->fd.md.ncols;
    auto refuse = [&](const std::string &why) {
        if (error) *error = why;
        d->run.reset();
        return false;
    };
    if (d->dj.estimate && !fit_job(d, error)) {
        d->run.reset();
        return false;
    }
    if (!d->dj.nomain && int(d->dj.est.size()) != p)
        return refuse("fit.estimates: " + std::to_string(p) + " values needed (one per design column" +
                      std::string(job.procedure == "TORVEXA" ? ", the intercept first" : "") + "), " +
                      std::to_string(d->dj.est.size()) + " given");
    if (d->dj.hascov && int64_t(d->dj.cov.size()) != int64_t(p) * (p + 1) / 2)
        return refuse("fit.covariance: " + std::to_string(int64_t(p) * (p + 1) / 2) +
                      " values needed (packed lower triangle by rows), " + std::to_string(d->dj.cov.size()) + " given");
    return true;
}

bool drive_open(const std::string &path, Drive *d, std::string *error)
{
    std::string text, dir;
    if (!job_text(path, &text, &dir, error)) return false;
    std::string why;
    if (!drive_parse(text, dir, d, &why)) {
        if (error) *error = path + ": " + why;  // the job file, then the field or the data file
        return false;
    }
    d->run->job.file = path;
    return true;
}

// ------------------------------------------------------------------ the use
int drive_prepare(Drive *d, int (*handler)(ModInstance *))
{
    for (auto &o : d->dj.options) opt_set(o.first, o.second);
    for (auto &s : d->dj.symbols) {
        if (s.second.first) sym_setmissing(s.first);
        else sym_set(s.first, s.second.second);
    }
    if (!d->dj.outdir.empty()) out_setdir(d->dj.outdir);
    graph_formats(d->dj.svg, d->dj.png);
    int rc = job_prepare(d->run.get(), handler);
    ModInstance &mi = d->mi();
    mi.notables = d->dj.notables ? 1 : 0;
    mi.nooutput = d->dj.nooutput ? 1 : 0;
    if (ProcInfo *p = mi.proc) {
        p->outobj = out_parent();
        std::memset(p->tmplprefix, 0, sizeof p->tmplprefix);
        std::memcpy(p->tmplprefix, d->dj.prefix.data(), d->dj.prefix.size());
        p->tmplprefixlen = int32_t(d->dj.prefix.size());
        if (!d->dj.title2.empty()) d->title2 = std::make_unique<RqStr>(RqStr{d->dj.title2});
        if (!d->dj.note.empty()) d->note = std::make_unique<RqStr>(RqStr{d->dj.note});
        p->title2 = d->title2.get();
        p->note = d->note.get();
    }
    if (FitModel *f = mi.fit) {
        f->dctx = &d->fd.dc;
        f->nomain = d->dj.nomain;
    }
    return rc;
}

int drive_run(Drive *d)
{
    ModInstance &mi = d->mi();
    ModMethods *m = mi.methods;
    if (!m) return 9;  // no method table: the handler failed
    int result = 0;
    auto call = [&](const char *name, int rc) {
        d->calls.push_back({name, rc});
        return rc;
    };
    int rc = call("onstmts", m->onstmts(&mi, d->run->first()));
    if (rc != 0 && rc != 10) result = rc;
    if (result == 0) {
        rc = call("onbindsub", m->onbindsub(&mi, &d->fd.md));
        if (rc != 0) result = rc;
        else fit_subsets(d);
    }
    for (int pass = 0; result == 0 && pass < d->dj.passes; ++pass) {
        call("onpassbeg", m->onpassbeg(&mi));
        if (!d->dj.est.empty()) call("onputitem", m->onputitem(&mi, HOLDKIND_EST, d->dj.est.data(), HOLDMODE_COPY));
        if (d->dj.hascov && !d->dj.cov.empty())
            call("onputitem", m->onputitem(&mi, HOLDKIND_COV, d->dj.cov.data(), HOLDMODE_COPY));
        // The host also fills the fitted model's arrays in (FitModel +0x10, +0x18):
        // the run takes the main model's estimates from there first, so that
        // the holders stay free for stored sources.
        if (mi.fit && !d->dj.est.empty()) mi.fit->est = d->dj.est.data();
        if (mi.fit && d->dj.hascov && !d->dj.cov.empty()) mi.fit->cov = d->dj.cov.data();
        rc = call("onrun", m->onrun(&mi, 0));
        if (rc != 0) result = rc;
        call("onreset", m->onreset(&mi));
    }
    d->chain = describe_chain(mi);
    d->nreq = 0;
    for (const AnalysisReq *r = mi.reqhead; r; r = r->next) d->nreq += r->kind != REQ_NONE;
    d->evaluated.clear();
    for (const PredSource *p = mi.srchead; p; p = p->next)
        if (!p->excluded && p->name) d->evaluated.push_back(p->name);
    call("onterm", m->onterm(&mi));
    return result;
}

int job_show(const std::string &path, bool verbose)
{
    std::string why;
    Module *m = load(nullptr, &why);  // the module stays loaded for the process, as the host keeps it
    if (!m) {
        std::fprintf(stderr, "kovalder-run: cannot load the module: %s\n", why.c_str());
        return 3;
    }
    Drive d;
    if (!drive_open(path, &d, &why)) {
        std::fprintf(stderr, "kovalder-run: %s\n", why.c_str());
        return 2;
    }
    reset();
    d.run->use.mod = m;
    int rc = drive_prepare(&d, m->desc->handler);
    if (rc != 0 || !d.run->use.m()) {
        std::fprintf(stderr, "kovalder-run: the module's handler answered %d\n", rc);
        return 3;
    }
    int src = d.run->use.m()->onstmts(&d.mi(), d.run->first());
    std::fputs(job_describe(d.run.get(), src, verbose).c_str(), stdout);
    return 0;
}

}  // namespace sh
