// The procedure driver of the stand-in host (shdriver.h).
#include "host/proc/shdriver.h"
#include "host/out/shgraph.h"
#include "host/data/shoutds.h"
#include "host/proc/shjob.h"
#include "host/proc/shfields.h"
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include "abi/rqparm.h"
#include "abi/rqreq.h"
#include "abi/rqsource.h"
#include "abi/rqbind.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shopt.h"
#include "host/kernel/shprogress.h"
#include "host/kernel/shtitle.h"
#include "host/proc/modlink.h"
#include "host/out/shout.h"
#include "host/proc/shstore.h"
#include "host/kernel/shitem.h"
#include "host/proc/shsummary.h"

namespace sh {

using nlohmann::json;

// ------------------------------------------------------------------ the fitted design
namespace {

std::string upper(std::string s)
{
    for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

namespace {

// The host's own thunk service, as the module reaches it.
void freethunk(RqThunk **t)
{
    if (!*t) return;
    auto *f = reinterpret_cast<rqsig_rqcbfree *>(host().famtable[rqfam_rqcbfree][rqslot_rqcbfree]);
    f(*t);
    *t = nullptr;
}

std::string varname(const RqVarDesc *d)
{
    return d ? std::string(d->name, size_t(d->namelen > 0 ? d->namelen : 0)) : std::string();
}

}  // namespace

FitDesign::~FitDesign()
{
    DesignAccess &a = dc.access;
    for (RqThunk **slot : {&dc.fetch, &dc.nextobs, &dc.startpass, &a.usableresp, &a.usablewgt, &a.sscpacc,
                           &a.sscproot, &a.sscpcross, &a.sscpmata, &a.sscpmatb, &a.sscpsolve})
        freethunk(slot);
    RqAlloc *da = host().rq.defalloc;
    for (void *row : {os.fmtrow, os.rawrow})
        if (row) da->free(da, row, -1, 4);
    if (pool) pooldel(pool);
}

std::string fit_columns(const ModelDesign &md)
{
    std::string s;
    for (int c = 0; c < md.ncols; ++c) {
        if (c) s.push_back(' ');
        s.append(md.colnames && md.colnames[c] ? md.colnames[c] : "?");
    }
    return s;
}

std::string fit_describe(FitDesign *fd)
{
    ModelDesign &md = fd->md;
    DesignCtx &dc = fd->dc;
    std::ostringstream o;
    o << "fitted design: " << md.ncols << " columns\n  effects:";
    for (int e = 0; e < md.neff; ++e) o << ' ' << (md.effects[e].name ? md.effects[e].name : "?");
    o << '\n';
    for (int c = 0; c < md.ncef && md.cefs; ++c) {
        const EftVar &v = md.cefs[c];
        static const char *kinds[] = {"?", "union", "collection", "spline", "polynomial", "lag"};
        o << "  constructed " << (v.ceftype >= 1 && v.ceftype <= 5 ? kinds[v.ceftype] : "record") << " "
          << std::string(v.ename ? v.ename : "", size_t(v.ename && v.enamelen > 0 ? v.enamelen : 0)) << ": "
          << v.nqmembers << " continuous and " << v.ncmembers << " CLASS members, " << v.ecols << " columns\n";
    }
    o << "  columns:\n";
    for (int c = 0; c < md.ncols; ++c) {
        char b[160];
        std::snprintf(b, sizeof b, "    %3d  %-20s %s\n", c + 1, md.colnames && md.colnames[c] ? md.colnames[c] : "?",
                      md.collabels && md.collabels[c] ? md.collabels[c] : "");
        o << b;
    }
    // Level frequencies over the usable observations, as the design's own
    // bound methods read them (levidx of each CLASS variable).
    std::vector<std::vector<double>> freq(size_t(md.nclass));
    for (int k = 0; k < md.nclass; ++k) freq[size_t(k)].assign(size_t(std::max(md.classvars[k].nclasses, 0)), 0.0);
    if (md.nclass > 0 && dc.startpass && dc.nextobs) {
        auto start = reinterpret_cast<DcStartFn>(dc.startpass->routine);
        auto next = reinterpret_cast<DcNextFn>(dc.nextobs->routine);
        if (start(&dc, &md, nullptr) == 0)
            while (next(&dc, &md)) {
                double f = 1;
                if (zobsstat(&dc, nullptr, nullptr, dc.freq ? &f : nullptr) & OBS_NOTUSABLE) continue;
                for (int k = 0; k < md.nclass && dc.levidx; ++k) {
                    int l = dc.levidx[k];
                    if (l >= 0 && l < int(freq[size_t(k)].size())) freq[size_t(k)][size_t(l)] += f;
                }
            }
    }
    for (int k = 0; k < md.nclass; ++k) {
        const ClassVar &cv = md.classvars[k];
        o << "  CLASS " << varname(cv.desc) << ":";
        for (int l = 0; l < cv.nclasses && cv.levtexts; ++l) {
            std::string t(cv.levtexts[l], size_t(cv.dispw > 0 ? cv.dispw : 0));
            size_t b = t.find_first_not_of(' '), e = t.find_last_not_of(' ');
            char num[32];
            std::snprintf(num, sizeof num, "%g", freq[size_t(k)][size_t(l)]);
            o << ' ' << (b == std::string::npos ? "" : t.substr(b, e - b + 1)) << " (" << num << ")";
        }
        o << '\n';
    }
    // The rank: the swept pivots of M (L = I) through the crossproducts slot.
    int rank = -1;
    if (dc.access.sscpsolve && md.ncols > 0) {
        std::vector<double> L(size_t(md.ncols) * size_t(md.ncols), 0.0);
        for (int c = 0; c < md.ncols; ++c) L[size_t(c) * size_t(md.ncols) + size_t(c)] = 1;
        HypoSpec hs{};
        hs.n = md.ncols;
        hs.L = L.data();
        auto solve = reinterpret_cast<DaSolveFn>(dc.access.sscpsolve->routine);
        if (SolveResult *r = solve(&dc, &hs, 0, "d")) rank = r->rank;
    }
    o << "  rank: ";
    if (rank >= 0) o << rank << '\n';
    else o << "not available\n";
    return o.str();
}

namespace {

// Why no record the reader sees is usable for the model: each record under
// the first of the fit's own tests it fails (time, censoring value, weight,
// frequency, a variable of the model), "2 records: \"x\" is missing in 2";
// "" when some record passes them all.
std::string unusable_why(const JobRun &run, const ModelDesign &md)
{
    const DataSet *ds = run.ds;
    const Job &j = run.job;
    auto num = [ds](const std::string &n) { return n.empty() ? 0 : dataset_varnum(ds, n); };
    const int vt = num(j.time), vc = num(j.censor), vw = num(j.weight), vf = num(j.freq);
    std::vector<std::pair<std::string, int64_t>> why;  // in order of the first record of each
    auto count = [&why](const std::string &r) {
        for (auto &w : why)
            if (w.first == r) {
                ++w.second;
                return;
            }
        why.push_back({r, 1});
    };
    const int64_t lo = dataset_lo(ds), hi = dataset_hi(ds);
    for (int64_t i = lo; i < hi; ++i) {
        const double t = vt ? dataset_num(ds, i, vt) : 0;
        const double w = vw ? dataset_num(ds, i, vw) : 1, f = vf ? dataset_num(ds, i, vf) : 1;
        std::string miss;
        for (int q = 0; q < md.nquant && miss.empty(); ++q) {
            const RqVarDesc *d = md.quantvars[q].desc;
            if (d && d->type == 1 && std::isnan(dataset_num(ds, i, d->varnum))) miss = varname(d);
        }
        for (int k = 0; k < md.nclass && miss.empty(); ++k) {
            const RqVarDesc *d = md.classvars[k].desc;
            if (!d || md.classvars[k].misslevel) continue;
            const bool none = d->type == 1 ? std::isnan(dataset_num(ds, i, d->varnum))
                                           : dataset_chr(ds, i, d->varnum).find_first_not_of(' ') == std::string::npos;
            if (none) miss = varname(d);
        }
        if (std::isnan(t)) count("the time is missing");
        else if (t < 0) count("the time is negative");
        else if (vc && std::isnan(dataset_num(ds, i, vc))) count("the censoring value is missing");
        else if (std::isnan(w) || w <= 0) count("the weight is missing or not positive");
        else if (std::isnan(f) || f < 1) count("the frequency is missing or below 1");
        else if (!miss.empty()) count("\"" + miss + "\" is missing");
        else return "";
    }
    std::string s = std::to_string(hi - lo) + (hi - lo == 1 ? " record" : " records");
    for (size_t k = 0; k < why.size(); ++k) s += (k ? ", " : ": ") + why[k].first + " in " + std::to_string(why[k].second);
    return s;
}

}  // namespace

bool fit_design(JobRun *run, FitDesign *fd, std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error) *error = why;
        return false;
    };
    const Job &job = run->job;
    const bool velta = job.procedure == "VELTA";
    // Full rank unless every CLASS variable is coded glm; glm mixed with other codings is refused.
    for (size_t i = 1; i < job.classes.size(); ++i)
        if ((job.classes[i].param == 6) != (job.classes[0].param == 6))
            return fail("class[" + std::to_string(job.classes[0].param == 6 ? 0 : i) +
                        "].param: \"glm\" cannot be mixed with other codings (every CLASS variable is glm, or none is)");
    const bool fullrank = job.classes.empty() || job.classes[0].param != 6;
    DefCapture::Scope scope(fd->blocks);
    ModelDesign &md = fd->md;
    md = ModelDesign{};
    md.fmtwidth = -1;
    size_t from = host().msgs.size();
    // The first ERROR the module sent since `from`, "" when none.
    auto firsterr = [&]() -> std::string {
        Host &h = host();
        std::lock_guard<std::recursive_mutex> g(h.mu);
        for (size_t k = from; k < h.msgs.size(); ++k)
            if (h.msgs[k].sev >= SEV_ERRORMSG) {
                std::string t = h.msgs[k].text;
                for (const char *w : {"ERROR: ", "WARNING: "})
                    if (t.rfind(w, 0) == 0) t = t.substr(std::strlen(w));
                return t;
            }
        return "";
    };
    auto sent = [&](const std::string &field, const std::string &why) {
        const std::string t = firsterr();
        return field + ": " + (t.empty() ? why : t);
    };
    int rc = zmoddef(&md, dataset_handle(run->ds), RQSLOT_CONT, RQSLOT_CLASS, run->stmt("MODEL"), 3, velta ? 1 : 0,
                     fullrank ? 1 : 0);
    if (rc != 0) return fail(sent("model", "the design cannot be built (result " + std::to_string(rc) + ")"));
    md.flags = uint8_t(md.flags | MDFLAG_NOSTD);
    if (velta) md.flags = uint8_t(md.flags & ~MDFLAG_NOINT);
    // The job's CLASS options, matched by variable name.
    for (int k = 0; k < md.nclass; ++k) {
        ClassVar &cv = md.classvars[k];
        const std::string name = varname(cv.desc);
        for (const JobClass &jc : job.classes) {
            if (upper(jc.var) != upper(name)) continue;
            if (jc.order != 'U') cv.order = jc.order;
            cv.param = jc.param;
            cv.refidx = cv.refgiven = jc.refidx;
            if (jc.refidx == REFLEV_TEXT) {
                fd->reftexts.push_back(jc.ref);
                cv.reflev = fd->reftexts.back().c_str();
            }
            cv.descending = jc.descending ? 1 : 0;
            cv.misslevel = jc.missing ? 1 : 0;
        }
    }
    fd->pool = poolnew("fitted design", nullptr);
    fd->os = ObsSource{};
    fd->os.reader = static_cast<RqReader *>(dataset_handle(run->ds));
    fd->os.alloc = alloc_of(fd->pool);
    DesignCtx &dc = fd->dc;
    dc = DesignCtx{};
    dc.obssrc = &fd->os;
    dc.design = &md;
    dc.usethreads = 1;  // THREADS alone may switch the threaded passes on
    auto role = [&](ClassVar &r, const std::string &v) { r.desc = dataset_var(run->ds, dataset_varnum(run->ds, v)); };
    role(fd->resp[0], job.time);
    dc.nresp = 1;
    if (!job.censor.empty()) role(fd->resp[dc.nresp++], job.censor);
    dc.resp = fd->resp;
    if (!job.weight.empty()) {
        role(fd->wgt, job.weight);
        dc.wgt = &fd->wgt;
        dc.nwgt = 1;
    }
    if (!job.freq.empty()) {
        role(fd->freq, job.freq);
        dc.freq = &fd->freq;
    }
    from = host().msgs.size();
    rc = zlev(&dc);
    auto classindex = [&](const ClassVar &cv) {
        for (size_t i = 0; i < job.classes.size(); ++i)
            if (upper(job.classes[i].var) == upper(varname(cv.desc))) return int(i);
        return -1;
    };
    if (rc == 1) {
        // A CLASS variable without levels: none of its values was usable,
        // unless the module said why it has none (a coding matrix too large,
        // out of memory): then that reason, not "no usable values".
        const std::string why = firsterr();
        // No record usable at all: which tests they fail ("" when some
        // record passes them), after the variable without levels, in place
        // of "cannot be levelized".
        const std::string none = why.empty() ? unusable_why(*run, md) : "";
        for (int k = 0; k < md.nclass; ++k)
            if (md.classvars[k].nclasses <= 0) {
                int i = classindex(md.classvars[k]);
                return fail("class[" + std::to_string(i < 0 ? k : i) + "]: " +
                            (why.empty() ? "no usable values of \"" + varname(md.classvars[k].desc) + "\"" +
                                               (none.empty() ? "" : " (" + none + ")")
                                         : why));
            }
        if (!none.empty()) return fail("model: no record is usable (" + none + ")");
        return fail("model: " + (why.empty() ? std::string("the design cannot be levelized (result 1)") : why));
    }
    if (rc == 2) {
        // The levels are not made when a reference text is not among them:
        // they are made again with the last level as reference, for the
        // message to list them.
        for (int k = 0; k < md.nclass; ++k)
            if (md.classvars[k].refidx == REFLEV_TEXT) {
                md.classvars[k].refidx = md.classvars[k].refgiven = REFLEV_LAST;
                md.classvars[k].reflev = nullptr;
            }
        const bool listed = zlev(&dc) == 0;
        for (int k = 0; k < md.nclass; ++k) {
            const ClassVar &cv = md.classvars[k];
            int i = classindex(cv);
            if (i < 0 || job.classes[size_t(i)].refidx != REFLEV_TEXT) continue;
            bool found = false;
            std::string levels;  // the first 20
            for (int l = 0; listed && cv.levtexts && l < cv.nclasses && !found; ++l) {
                std::string t(cv.levtexts[l], size_t(cv.dispw > 0 ? cv.dispw : 0));
                size_t b = t.find_first_not_of(' '), e = t.find_last_not_of(' ');
                t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
                found = t == job.classes[size_t(i)].ref;
                if (l < 20) levels += (l ? ", \"" : "\"") + t + "\"";
                else if (l == 20) levels += ", ...";
            }
            if (!found)
                return fail("class[" + std::to_string(i) + "].ref: no level \"" + job.classes[size_t(i)].ref + "\" of \"" +
                            job.classes[size_t(i)].var + "\"" +
                            (listed ? " (its " + std::to_string(cv.nclasses) +
                                          " levels, as formatted, compared with case: " + levels + ")"
                                    : std::string()));
        }
        return fail(sent("class", "a reference level is not among the levels"));
    }
    if (rc != 0) return fail(sent("effects", "a constructed effect cannot be prepared (result " + std::to_string(rc) + ")"));
    // A CLASS variable of one level does not vary: said, as its effect
    // adds nothing to the model (no column, or one that is constant).
    for (int k = 0; k < md.nclass; ++k) {
        const ClassVar &cv = md.classvars[k];
        if (cv.nclasses != 1 || !cv.levtexts) continue;
        std::string t(cv.levtexts[0], size_t(cv.dispw > 0 ? cv.dispw : 0));
        size_t b = t.find_first_not_of(' '), e = t.find_last_not_of(' ');
        t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
        const int i = classindex(cv);
        host_note((i >= 0 ? "class[" + std::to_string(i) + "]: " : std::string()) + "\"" + varname(cv.desc) +
                  "\" has one level (\"" + t + "\") on the records used: it does not vary, so its effect adds "
                  "nothing to the model");
    }
    return true;
}

// ------------------------------------------------------------------ the job
namespace {

// "" when the drive's estimates and covariance fit the fitted design, else
// the refusal, naming the field (where).
std::string check_estimates(const Drive &d, const std::string &where)
{
    const int p = d.fd.md.ncols;
    if (!d.dj.nomain && int(d.dj.est.size()) != p)
        return where + ".estimates: " + std::to_string(p) + " values needed (one per design column: " +
               fit_columns(d.fd.md) + "), " + std::to_string(d.dj.est.size()) + " given";
    if (d.dj.hascov && int64_t(d.dj.cov.size()) != int64_t(p) * (p + 1) / 2)
        return where + ".covariance: " + std::to_string(int64_t(p) * (p + 1) / 2) +
               " values needed (packed lower triangle by rows), " + std::to_string(d.dj.cov.size()) + " given";
    return "";
}

}  // namespace

bool drive_group(Drive *d, int g, bool refit, std::string *error, bool *jobfault)
{
    if (jobfault) *jobfault = false;
    DataSet *ds = d->run->ds;
    if (g < 0 || g >= int(d->groups.size()) || !dataset_group(ds, g)) {
        if (error) *error = "by: no BY group " + std::to_string(g + 1);
        return false;
    }
    DriveGroup &dg = d->groups[size_t(g)];
    dg.byline = ds->byline;
    std::vector<std::pair<std::string, std::string>> byvals;
    for (int32_t sv : ds->byvars) {
        int v = sv < 0 ? -sv : sv;
        std::string t = by_fmtvalue(ds, dataset_lo(ds), v);
        byvals.emplace_back(ds->names[size_t(v - 1)], t);
    }
    out_setby(dg.byline, byvals);
    dg.nobs = dataset_hi(ds) - dataset_lo(ds);
    const std::string where = "by group " + std::to_string(g + 1) + " (" + dg.byline + "): ";
    auto fail = [&](const std::string &why) {
        if (error) *error = where + why;
        return false;
    };
    // The design of this group alone: its own CLASS levels.
    d->fd.~FitDesign();
    new (&d->fd) FitDesign();
    std::string why;
    if (!fit_design(d->run.get(), &d->fd, &why)) return fail(why);
    if (refit) {
        if (d->dj.estimate) {
            if (const int fw = fit_job(d, &why); fw != FITWHY_NONE) {
                const std::string cause = fw == FITWHY_NORECORD ? unusable_why(*d->run, d->fd.md) : "";
                return fail(cause.empty() ? why : why + " (" + cause + ")");
            }
            dg.fitreport = fit_report(*d, "", nullptr);
            fit_csv(*d, byvals, &dg.fitest, &dg.fitcov);
        } else if (!d->dj.bygroups.empty()) {
            const DriveJob::GroupFit &gf = d->dj.bygroups[size_t(g)];
            d->dj.est = gf.est;
            d->dj.cov = gf.cov;
            d->dj.hascov = gf.hascov;
        }
        why = check_estimates(*d, d->dj.bygroups.empty() ? std::string("fit") : "fit.by_groups[" + std::to_string(g) + "]");
        if (!why.empty()) {
            if (jobfault) *jobfault = true;  // the job's estimates do not fit the group's design
            return fail(why);
        }
        dg.est = d->dj.est;
        dg.cov = d->dj.cov;
        dg.hascov = d->dj.hascov;
        dg.scale = d->run->job.scale;
    } else {
        d->dj.est = dg.est;
        d->dj.cov = dg.cov;
        d->dj.hascov = dg.hascov;
        // A TORVEXA fit's scale is the group's own, as its estimates are.
        d->run->job.scale = dg.scale;
        if (FitModel *f = d->mi().fit; f && d->run->job.procedure == "TORVEXA") f->scale = dg.scale;
    }
    return true;
}

bool drive_parse(const std::string &text, const std::string &dir, Drive *d, std::string *error)
{
    DefCapture::Scope scope(d->blocks);
    json j;
    const bool read = json_read(text, &j, error);
    d->dj.outfolder = job_outfolder(j);
    if (!read) return false;
    if (!j.is_object()) {
        if (error) *error = "job: must be an object";
        return false;
    }
    Job job;
    const std::string why = job_fields_read(j, dir, &job);
    d->dj = std::move(job.drive);  // the driver's part of the record goes with the drive
    job.drive = DriveJob{};
    if (!why.empty()) {
        if (error) *error = why;
        return false;
    }
    if (d->dj.nofit && job.rocs.empty()) {
        if (error) *error = "fit: missing, and the job has no ROC source (\"roc\"): without a fit only the ROC sources are evaluated";
        return false;
    }
    if (d->dj.nofit && !d->dj.store.empty()) {
        if (error) *error = "store: needs a fitted model (\"fit\")";
        return false;
    }
    // The sources' names and what the fit makes of the job's fields.
    const bool main = !d->dj.nomain && (d->dj.estimate || !d->dj.est.empty() || !d->dj.bygroups.empty());
    if (!job_sources(&job, main, d->dj.estimate, error)) return false;
    // A stored source's library is a folder that is there (the store a job
    // writes may make its folder; one it reads cannot be in a missing one).
    for (size_t i = 0; i < job.rocs.size(); ++i) {
        const JobRoc &r = job.rocs[i];
        if (r.kind != JobRoc::STORED) continue;
        const std::string f = "roc[" + std::to_string(i) + "].store";
        const std::string lib = r.lib.empty() ? "LOCAL" : upper(r.lib);
        const std::string *folder = nullptr;
        for (const auto &l : d->dj.libraries)
            if (upper(l.first) == lib) folder = &l.second;
        if (!folder) {
            std::string known;
            for (const auto &l : d->dj.libraries) known += (known.empty() ? "" : " ") + l.first;
            if (error) *error = f + ": no library \"" + r.lib + "\" (the job's libraries: " + known + ")";
            return false;
        }
        std::error_code ec;
        if (!std::filesystem::is_directory(*folder, ec)) {
            if (error) *error = f + ": the library \"" + (r.lib.empty() ? lib : r.lib) + "\" is the folder " + *folder +
                                ", which " + (std::filesystem::exists(*folder, ec) ? "is not a folder" : "does not exist");
            return false;
        }
    }
    d->run = std::make_unique<JobRun>();
    // The fitted design is built right after MODEL is parsed, before the ROC lists.
    auto fitted = [d](JobRun *run, std::string *why) { return fit_design(run, &d->fd, why); };
    if (!job_build(job, d->run.get(), error, fitted)) {
        d->run.reset();
        return false;
    }
    auto refuse = [&](const std::string &why) {
        if (error) *error = why;
        d->run.reset();
        return false;
    };
    // A data-variable statement without a label would be named ROC<n> by
    // the module: the procedure labels it with its variable's name, as the
    // data set has it, which is what the tables then show ("label": ""
    // leaves it to the module).
    for (size_t i = 0; i < job.rocs.size(); ++i) {
        JobRoc &r = d->run->job.rocs[i];
        const int v = r.kind == JobRoc::VARIABLE && !r.haslabel ? dataset_varnum(d->run->ds, r.var) : 0;
        if (v <= 0 || !d->run->rocstmt[i]) continue;
        r.label = d->run->ds->names[size_t(v - 1)];
        d->run->texts.push_back(std::make_unique<std::string>(r.label));
        d->run->rocstmt[i]->info->slot[RQSLOT_LABEL].items = d->run->texts.back()->data();
    }
    if (!d->dj.by.empty()) {
        // BY groups: each group's design and estimates, the last group first,
        // so that the drive ends on group 1.
        std::string why;
        if (!dataset_setby(d->run->ds, d->dj.by, &why)) return refuse("by: " + why);
        const int ng = dataset_ngroups(d->run->ds);
        if (ng == 0) return refuse("by: the data set has no observations, so no BY group");
        if (!d->dj.bygroups.empty() && int(d->dj.bygroups.size()) != ng)
            return refuse("fit.by_groups: " + std::to_string(ng) + " entries needed (one per BY group), " +
                          std::to_string(d->dj.bygroups.size()) + " given");
        for (size_t i = 0; i < job.rocs.size(); ++i)
            if (job.rocs[i].kind == JobRoc::COVARIATES)
                return refuse("roc[" + std::to_string(i) + "].covariates: not with by (a covariate subset is refit once, not per BY group)");
        // A group whose design or fit cannot be made is said and passed
        // over when the groups run (drive_run); the others go on. When no
        // group can be fitted, nothing can run: refused, with the reasons of
        // the first three groups.
        d->groups.assign(size_t(ng), DriveGroup{});
        int good = -1;
        std::vector<std::string> whys;
        for (int g = ng - 1; g >= 0; --g) {
            bool jobfault = false;
            if (drive_group(d, g, true, &why, &jobfault)) {
                good = g;
                continue;
            }
            if (jobfault) return refuse(why);
            DriveGroup &dg = d->groups[size_t(g)];
            dg.unfit = true;
            whys.push_back(why);
            const std::string w = "by group " + std::to_string(g + 1) + " (" + dg.byline + "): ";
            dg.why = why.rfind(w, 0) == 0 ? why.substr(w.size()) : why;
        }
        if (good < 0) {
            if (ng == 1) return refuse(whys[0]);
            std::string all = "by: no BY group can be fitted (" + std::to_string(ng) + " groups): ";
            for (int g = 0; g < ng && g < 3; ++g) all += (g ? "; " : "") + whys[size_t(ng - 1 - g)];
            if (ng > 3) all += "; and " + std::to_string(ng - 3) + " more";
            return refuse(all);
        }
        // The statements are read on a design that stands: the first group fitted.
        if (d->groups[0].unfit && !drive_group(d, good, false, &why)) return refuse(why);
        d->subs.clear();
        return true;
    }
    int p = d->fd.md.ncols;
    if (d->dj.estimate && fit_job(d, error) != FITWHY_NONE) {
        d->run.reset();
        return false;
    }
    if (std::string why = check_estimates(*d, "fit"); !why.empty()) return refuse(why);
    // Each covariate subset: the columns of the fitted effects its list names
    // (matched by name, as onbindsub matches them), and its refit.
    const ModelDesign &md = d->fd.md;
    for (size_t i = 0; i < job.rocs.size(); ++i) {
        const JobRoc &r = job.rocs[i];
        if (r.kind != JobRoc::COVARIATES) continue;
        SubFit sf;
        sf.stmt = d->run->rocstmt[i];
        sf.select.assign(size_t(p), '0');
        const RqListSlot &cl = sf.stmt->info->slot[RQSLOT_COVARS];
        const EffectNode *first = cl.count > 0 && cl.items ? *static_cast<EffectNode *const *>(cl.items) : nullptr;
        std::string names;
        int k = 0;
        for (int e = 0; e < md.neff; ++e) {
            const GlmEffect &g = md.effects[e];
            const std::string gn = g.name ? g.name : "";
            int n = 0;
            for (const EffectNode *c = first; c && n < cl.count; c = c->next, ++n) {
                std::string cn(c->name ? c->name : "", size_t(c->name && c->namelen > 0 ? c->namelen : 0));
                while (!cn.empty() && cn.back() == ' ') cn.pop_back();
                if (cn != gn || upper(gn) == "INTERCEPT") continue;
                for (int l = 0; l < g.effcols; ++l) {
                    sf.select[size_t(g.firstcol + l)] = '1';
                    if (k++) names.push_back(' ');
                    names.append(md.colnames ? md.colnames[g.firstcol + l] : "?");
                }
                break;
            }
        }
        // A covariate that is no effect of the model is left out of the
        // subset's design without a word from the module: said here.
        std::string out, effects;
        int nout = 0, n = 0;
        for (int e = 0; e < md.neff; ++e)
            if (md.effects[e].name && upper(md.effects[e].name) != "INTERCEPT") effects += std::string(effects.empty() ? "" : " ") + md.effects[e].name;
        for (const EffectNode *c = first; c && n < cl.count; c = c->next, ++n) {
            std::string cn(c->name ? c->name : "", size_t(c->name && c->namelen > 0 ? c->namelen : 0));
            while (!cn.empty() && cn.back() == ' ') cn.pop_back();
            bool effect = false;
            for (int e = 0; e < md.neff && !effect; ++e)
                effect = md.effects[e].name && cn == md.effects[e].name && upper(cn) != "INTERCEPT";
            if (!effect) out += (nout++ ? ", \"" : "\"") + cn + "\"";
        }
        if (nout) {
            const std::string sub = "the subset" + (r.label.empty() ? std::string() : " \"" + r.label + "\"");
            d->run->job.warnings.push_back(
                "roc[" + std::to_string(i) + "].covariates: " + out + (nout == 1 ? " is not an effect" : " are not effects") +
                " of the model (" + effects + "); " +
                (nout == n ? "nothing is left of " + sub : sub + " is evaluated without " + (nout == 1 ? "it" : "them")));
        }
        std::string f = "roc[" + std::to_string(i) + "].fit";
        sf.hasest = r.hasfitest;
        sf.hascov = r.hasfitcov;
        sf.est = r.fitest;
        sf.cov = r.fitcov;
        if (sf.hasest && int(sf.est.size()) != k)
            return refuse(f + ".estimates: " + std::to_string(k) + " values needed (one per selected column: " + names +
                          "), " + std::to_string(sf.est.size()) + " given");
        if (sf.hascov && int64_t(sf.cov.size()) != int64_t(k) * (k + 1) / 2)
            return refuse(f + ".covariance: " + std::to_string(int64_t(k) * (k + 1) / 2) +
                          " values needed (packed lower triangle by rows), " + std::to_string(sf.cov.size()) + " given");
        d->subs.push_back(std::move(sf));
    }
    return true;
}

namespace {

// Two paths name one file: the same once links are resolved, or the same
// inode where both are there (a folder that does not tell case apart).
bool samefile(const std::string &a, const std::string &b)
{
    std::error_code ea, eb;
    const std::filesystem::path ca = std::filesystem::weakly_canonical(a, ea), cb = std::filesystem::weakly_canonical(b, eb);
    if (!ea && !eb && ca == cb) return true;
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::string drive_clobbers(const Drive &d, const std::string &jobfile, const std::string &dir, bool *runlog)
{
    *runlog = false;
    const Job &job = d.run->job;
    struct Input {
        std::string field, path, what;  // what: the input as a phrase
    };
    std::vector<Input> in = {{"data", job.data, "the job's data set (data)"}, {"", jobfile, "the job file"}};
    store_libraries(d.dj);
    for (size_t i = 0; i < job.rocs.size(); ++i) {
        const JobRoc &r = job.rocs[i];
        std::string path, why;
        const std::string f = "roc[" + std::to_string(i) + "].store";
        if (r.kind == JobRoc::STORED && store_path(r.lib.empty() ? r.member : r.lib + "." + r.member, &path, &why))
            in.push_back({f, path, "the store " + f + " reads"});
    }
    const std::string nodir = "the output folder " + dir + ", which the run writes: an output does not replace an input";
    for (const Input &x : in) {
        std::error_code ec;
        const std::filesystem::path p = std::filesystem::weakly_canonical(x.path, ec);  // a link: the file it names
        std::string name;
        const std::string out = output_file_taken(job, d.dj.estimate, (ec ? std::filesystem::path(x.path) : p).filename().string(), &name);
        if (out.empty() || !samefile(x.path, dir + "/" + name)) continue;
        *runlog = name == "run.log";
        return (x.field.empty() ? "the job file " : x.field + ": ") + x.path + " is also " + out + " in " + nodir;
    }
    std::string spath, why;
    if (!d.dj.store.empty() && store_path(d.dj.store, &spath, &why))
        for (const Input &x : in)
            if (samefile(x.path, spath))
                return "store: the store " + d.dj.store + " (" + spath + ") is also " + x.what +
                       ": an output does not replace an input";
    return "";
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
    store_libraries(d->dj);
    graph_formats(d->dj.svg, d->dj.png);
    titles_set(d->dj.titles);
    int rc = job_prepare(d->run.get(), handler);
    ModInstance &mi = d->mi();
    mi.bymatch = d->dj.bymatch ? 1 : 0;
    // "no_tables" with a plot: the module still makes the tables the plots
    // are drawn from, and the stand-in neither shows them nor writes them.
    const bool plots = (d->run->job.ro.flags & (ROCF_CURVES | ROCF_AUCPLOT | ROCF_DIFFPLOT)) != 0;
    mi.notables = d->dj.notables && !plots ? 1 : 0;
    out_hide(d->dj.notables);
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
        f->counts = &d->pass;  // the data pass's counts, for the summary
    }
    // The influence rows weigh a fit made here by its case weights; given estimates have none.
    const std::string &wv = d->run->job.weight;
    mi.wgtvar = d->dj.estimate && !wv.empty() ? uint32_t(dataset_varnum(d->run->ds, wv)) : 0;
    return rc;
}

int drive_run(Drive *d)
{
    ModInstance &mi = d->mi();
    ModMethods *m = mi.methods;
    if (!m) return 9;  // no method table: the handler failed
    int result = 0;
    // Step codes 112 and 3000 end the step after the method that set them.
    size_t nsteps = host().steprc.size();
    const size_t step0 = nsteps;
    auto call = [&](const char *name, int rc) {
        d->calls.push_back({name, rc});
        for (size_t k = nsteps; k < host().steprc.size(); ++k)
            if ((host().steprc[k] == STEPRC_BADLEN || host().steprc[k] == STEPRC_FATAL) && result == 0) result = 3;
        nsteps = host().steprc.size();
        return rc;
    };
    const bool by = !d->groups.empty();
    // BY groups: onpassbeg before onstmts (no stored source is current yet),
    // so that it never comes between onstmts and the first onrun.
    if (by) call("onpassbeg", m->onpassbeg(&mi));
    int rc = call("onstmts", m->onstmts(&mi, d->run->first()));
    if (rc != 0 && rc != 10) result = rc;
    if (result == 0) {
        {
            DefCapture::Scope scope(d->blocks);  // the subsets' design copies
            rc = call("onbindsub", m->onbindsub(&mi, &d->fd.md));
        }
        if (rc != 0) result = rc;
        else if (d->dj.estimate) fit_subsets(d);  // the stand-in refits every subset
        // Else each subset left bound gets its selection and the refit of the job.
        for (SubsetSource *sub = mi.subhead; rc == 0 && !d->dj.estimate && sub; sub = sub->next)
            for (SubFit &sf : d->subs) {
                if (sf.stmt != sub->stmt) continue;
                sub->select = sf.select.data();
                sub->nselect = int32_t(sf.select.size());
                sub->est = sf.hasest ? sf.est.data() : nullptr;
                sub->cov = sf.hascov ? sf.cov.data() : nullptr;
                // No refit to hand over (the stand-in does not fit): the host's failure
                // flag, so that the run leaves the subset out with a warning naming it.
                sub->fail1 = sf.hasest ? 0 : 1;
            }
    }
    const int npass = by ? int(d->groups.size()) : d->dj.passes;
    progress_instance(&mi);
    // A BY group whose set-up or run fails is recorded (failed, why, its
    // messages) and the next group goes on; the store is then not written.
    bool groupfail = false;
    for (int pass = 0; result == 0 && pass < npass; ++pass) {
        progress_pass(pass, npass, by ? "BY group" : "pass");
        DriveGroup *dg = by ? &d->groups[size_t(pass)] : nullptr;
        if (dg) dg->msg0 = host().msgs.size();
        auto groupend = [&](int grc) {
            if (!dg) return;
            dg->msg1 = host().msgs.size();
            dg->ran = true;
            if (grc != 0 && !dg->failed) {
                dg->failed = true;
                if (!groupfail && !d->dj.store.empty())
                    d->storeerr = "store " + d->dj.store + ": not written, since BY group " + std::to_string(pass + 1) +
                                  " (" + dg->byline + ") failed";
                groupfail = true;
            }
            if (d->ongroup) d->ongroup(pass);
        };
        if (dg && dg->unfit) {  // its design or fit could not be made (dg->why)
            if (pass > 0) call("onpassbeg", m->onpassbeg(&mi));  // the stored sources move on
            dg->rc = 3;
            groupend(3);
            continue;
        }
        if (by && pass > 0 && !drive_group(d, pass, false, &dg->why)) {
            const std::string w = "by group " + std::to_string(pass + 1) + " (" + dg->byline + "): ";
            if (dg->why.rfind(w, 0) == 0) dg->why.erase(0, w.size());
            // The stored sources still move on to their next group.
            call("onpassbeg", m->onpassbeg(&mi));
            dg->rc = 3;
            groupend(3);
            continue;
        }
        if (!by || pass > 0) call("onpassbeg", m->onpassbeg(&mi));
        if (result != 0) {
            groupend(result);
            break;
        }
        if (by) d->groups[size_t(pass)].skip = mi.skip != 0;
        if (!d->dj.est.empty()) call("onputitem", m->onputitem(&mi, HOLDKIND_EST, d->dj.est.data(), HOLDMODE_COPY));
        if (d->dj.hascov && !d->dj.cov.empty())
            call("onputitem", m->onputitem(&mi, HOLDKIND_COV, d->dj.cov.data(), HOLDMODE_COPY));
        // The host also fills the fitted model's arrays in (FitModel +0x10, +0x18):
        // the run takes the main model's estimates from there first, so that
        // the holders stay free for stored sources.
        if (mi.fit && !d->dj.est.empty()) mi.fit->est = d->dj.est.data();
        if (mi.fit && d->dj.hascov && !d->dj.cov.empty()) mi.fit->cov = d->dj.cov.data();
        std::memset(&d->pass, 0, sizeof d->pass);
        rc = call("onrun", m->onrun(&mi, 0));
        // The pass ran: a pass's counts replace the last; the BY groups'
        // add up, but for a group that gives no tables (its records are
        // then in no table: the summary says they are in a group not
        // evaluated).
        if (d->pass.read > 0) {
            if (!by) d->counts = PassCounts{};
            if (!by || rc == 0) counts_add(&d->counts, d->pass);
            d->counted = true;
        }
        if (by) d->groups[size_t(pass)].rc = rc;
        if (rc != 0 && !by) result = rc;
        out_groupend();   // a titled group ends with its run
        call("onreset", m->onreset(&mi));
        groupend(rc != 0 ? rc : result);  // a step code that ends the step ends every group
        // A BY store is written group by group, while the group's design stands.
        if (result == 0 && by && !groupfail && !d->dj.store.empty() && !store_group(d, pass, &d->storeerr)) result = 2;
    }
    if (result == 0 && !by && !d->dj.store.empty() && !store_fit(d, &d->storeerr)) result = 2;
    if (result == 0 && by && !groupfail && !d->dj.store.empty() && !store_end(d, &d->storeerr)) result = 2;
    // The first failed BY group's result, when nothing else failed.
    for (size_t g = 0; result == 0 && g < d->groups.size(); ++g)
        if (d->groups[g].failed) result = d->groups[g].rc;
    d->steps.assign(host().steprc.begin() + long(std::min(step0, host().steprc.size())), host().steprc.end());
    progress_instance(nullptr);
    d->pending.reset();
    outds_flush(&d->writefail);  // the output data sets, each written whole (a failure is an ERROR)
    d->chain = describe_chain(mi);
    d->nreq = 0;
    for (const AnalysisReq *r = mi.reqhead; r; r = r->next) d->nreq += r->kind != REQ_NONE;
    d->evaluated.clear();
    for (const PredSource *p = mi.srchead; p; p = p->next)
        if (!p->excluded && p->name) d->evaluated.push_back(p->name);
    d->severity = mi.severity;  // onterm clears the instance
    call("onterm", m->onterm(&mi));
    return result;
}

namespace {

const char *stepmeaning(int code)
{
    switch (code) {
    case STEPRC_BADLEN: return "a stored record of the wrong length";
    case STEPRC_OUTOBJ: return "an output could not be made";
    case STEPRC_ERROR: return "an error";
    case STEPRC_NOMEM: return "out of memory";
    case STEPRC_HOSTIO: return "a host file or store failed";
    case STEPRC_SYNTAX: return "a statement error";
    case STEPRC_FATAL: return "a fatal store or level error";
    default: return "a failure";
    }
}

}  // namespace

std::string drive_verdict(const Drive &d)
{
    char b[160];
    if (!d.steps.empty()) std::snprintf(b, sizeof b, "the module set step code %d, %s", d.steps.front(), stepmeaning(d.steps.front()));
    else if (d.severity >= SEV_ERROR) std::snprintf(b, sizeof b, "the module's worst severity is %d, an error", d.severity);
    else return "";
    return b;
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
    if (!d.groups.empty()) {
        std::printf("BY groups (%s):", d.dj.bymatch ? "matched by value" : "taken in order");
        for (const DriveGroup &g : d.groups) std::printf(" %s (%lld)", printable(g.byline).c_str(), static_cast<long long>(g.nobs));
        std::printf("\n");
    }
    std::fputs(fit_describe(&d.fd).c_str(), stdout);
    if (verbose) std::fputs(job_fields_said(d.run->job).c_str(), stdout);
    return 0;
}

}  // namespace sh
