// The stand-in host's output data sets and the services rqdsnew,
// rqvardefinit, rqdsaddvar, rqdsnewend and rqdsput (see shoutds.h).
#include "host/data/shoutds.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include "abi/rqbind.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shprogress.h"
#include "host/out/shout.h"

namespace sh {

namespace {

// Every target and output data set of the run, under one lock. The mutex is recursive because
// outds_flush holds it while calling outds_all, which takes it again. Entries are held through
// unique_ptr so their addresses, which are the handles, stay put when the vectors grow.
struct OutDsAll {
    std::recursive_mutex mu;
    // Rows a data set keeps before it moves to a store; outds_reset leaves this value as it is.
    size_t keep = SIZE_MAX;           // outds_keeprows
    std::vector<std::unique_ptr<OutDsTarget>> targets;
    std::vector<std::unique_ptr<OutDsState>> sets;
};
OutDsAll &all()
{
    static OutDsAll a;
    return a;
}

// The next routine of every target. Because rd is the target's first member, the reader pointer is
// the target itself. It counts the call and answers the status a test set, 0 by default; a null
// request or reader gives DSST_OUT_BADHANDLE.
int target_next(RqObsReq *req)
{
    auto *t = reinterpret_cast<OutDsTarget *>(req ? req->reader : nullptr);
    if (!t) return DSST_OUT_BADHANDLE;
    ++t->nextcalls;
    return t->answer;
}
const RqReaderOps kTargetOps = {target_next};

// Linear search by the address of rq; it takes no lock, so callers must hold a.mu. Anything not
// made by sh_dsnew since the last outds_reset gives null.
OutDsState *state_of(RqOutDs *ds)
{
    OutDsAll &a = all();
    for (auto &s : a.sets)
        if (&s->rq == ds) return s.get();
    return nullptr;
}

// Like state_of, this takes no lock and matches against each target's rd.
bool is_target(const void *p)
{
    OutDsAll &a = all();
    for (auto &t : a.targets)
        if (&t->rd == p) return true;
    return false;
}

// A CSV cell: quoted when it holds a comma, a quote or a line break.
std::string csvcell(const std::string &s)
{
    // Quote characters are doubled inside the quotes: a"b becomes "a""b", and x,y becomes "x,y".
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string q(1, '"');
    for (char c : s) {
        if (c == '"') q.push_back('"');
        q.push_back(c);
    }
    q.push_back('"');
    return q;
}

// The header holds the variables' own names; their types, lengths and
// labels go to the description (outds_meta).
std::string header(const OutDsState &d)
{
    std::string h;
    for (size_t v = 0; v < d.vars.size(); ++v) {
        if (v) h.push_back(',');
        h.append(csvcell(d.vars[v].name));
    }
    return h + "\n";
}

std::string rowtext(const OutDsState &d, const OutDsRow &r)
{
    std::string s;
    for (size_t v = 0; v < d.vars.size(); ++v) {
        if (v) s += ",";
        // Character cells are written as text, NaN numbers as NA, and other numbers with %.17g,
        // enough digits to read back the same double (0.1 gives 0.10000000000000001).
        if (d.vars[v].type == 2) {
            s += csvcell(r.chr[v]);
        } else if (std::isnan(r.num[v])) {
            s += "NA";
        } else {
            char b[40];
            std::snprintf(b, sizeof b, "%.17g", r.num[v]);
            s += b;
        }
    }
    return s + "\n";
}

}  // namespace

// The target's rd gets kTargetOps, so the module can call its next routine. The pointer stays
// valid until outds_reset.
OutDsTarget *outds_target(const std::string &member)
{
    OutDsAll &a = all();
    std::lock_guard<std::recursive_mutex> g(a.mu);
    a.targets.push_back(std::make_unique<OutDsTarget>());
    OutDsTarget *t = a.targets.back().get();
    t->rd.ops = &kTargetOps;
    t->member = member;
    return t;
}

// The pointers returned are only good until outds_reset.
std::vector<const OutDsState *> outds_all()
{
    OutDsAll &a = all();
    std::lock_guard<std::recursive_mutex> g(a.mu);
    std::vector<const OutDsState *> v;
    for (auto &s : a.sets) v.push_back(s.get());
    return v;
}

void outds_reset()
{
    OutDsAll &a = all();
    std::lock_guard<std::recursive_mutex> g(a.mu);
    a.sets.clear();
    a.targets.clear();
}

bool outds_status(const void *p, int32_t status, int kind)
{
    OutDsAll &a = all();
    std::lock_guard<std::recursive_mutex> g(a.mu);
    for (auto &t : a.targets)
        if (&t->rd == p) {
            t->statuses.emplace_back(status, kind);
            return true;
        }
    return false;
}

void outds_keeprows(size_t n)
{
    OutDsAll &a = all();
    std::lock_guard<std::recursive_mutex> g(a.mu);
    a.keep = n;
}

// Without a store, an index past the rows gives an empty row. With a store, type 5 values fill num
// and type 6 values fill chr, matching how sh_dsput adds them.
OutDsRow outds_row(const OutDsState &d, size_t i)
{
    if (!d.store) return i < d.rows.size() ? d.rows[i] : OutDsRow{};
    OutDsRow r;
    for (size_t v = 0; v < d.vars.size(); ++v) {
        OutVal x = d.store->at(i, v);
        r.num.push_back(x.type == 5 ? x.d : 0);
        r.chr.push_back(x.type == 6 ? x.s : std::string());
    }
    return r;
}

std::string outds_csv(const OutDsState &d)
{
    std::string s = header(d);
    // Once a store exists it holds every observation, including the first ones still in rows, so
    // only the store is read and no row appears twice.
    if (!d.store)
        for (const OutDsRow &r : d.rows) s += rowtext(d, r);
    for (size_t i = 0; d.store && i < d.store->n; ++i) s += rowtext(d, outds_row(d, i));
    return s;
}

std::string outds_meta(const OutDsState &d)
{
    nlohmann::ordered_json vars = nlohmann::ordered_json::array();
    for (const OutDsVar &x : d.vars)
        vars.push_back({{"name", x.name}, {"type", x.type == 2 ? "character" : "numeric"}, {"length", x.len}, {"label", x.label}});
    // ordered_json keeps keys in insertion order; a data set without a target gets an empty member
    // name.
    nlohmann::ordered_json j = {{"member", d.target ? d.target->member : std::string()}, {"variables", vars}};
    return j.dump(2) + "\n";
}

bool outds_is(void *out)
{
    OutDsAll &a = all();
    std::lock_guard<std::recursive_mutex> g(a.mu);
    return state_of(static_cast<RqOutDs *>(out)) != nullptr;
}

// Applies the same checks as sh_dsaddvar, but binds src and srcvar in place of a cell, so sh_dsput
// takes its copied-definition path. Character length is storlen, or 1 when that is not positive;
// numerics are always 8.
int32_t outds_copydef(void *out, const RqVarDesc &d, const DataSet *src)
{
    OutDsAll &a = all();
    std::lock_guard<std::recursive_mutex> g(a.mu);
    OutDsState *s = state_of(static_cast<RqOutDs *>(out));
    if (!s || !d.name || d.namelen <= 0) return DSST_OUT_BADHANDLE;
    if (s->ended || int(s->vars.size()) >= s->declared) return DSST_OUT_STATE;
    if (d.type != 1 && d.type != 2) return DSST_OUT_STATE;
    OutDsVar v;
    v.name.assign(d.name, size_t(d.namelen));
    if (d.label && d.labellen > 0) v.label.assign(d.label, size_t(d.labellen));
    v.type = d.type;
    v.len = d.type == 2 ? (d.storlen > 0 ? d.storlen : 1) : 8;
    v.src = src;
    v.srcvar = d.varnum;
    s->vars.push_back(v);
    return 0;
}

// ------------------------------------------------------------------ services

static RqOutDs *sh_dsnew(void *target, int nvars, int width)
{
    logcall("rqdsnew", target, nvars);
    OutDsAll &a = all();
    std::lock_guard<std::recursive_mutex> g(a.mu);
    // A negative variable count or a pointer that is not a target gives null, after host message
    // 203.
    if (failing("rqdsnew") || !is_target(target) || nvars < 0) {
        // The caller gets no handle and no status: the host says which data
        // set could not be made (505/203), as its data services do.
        const std::string name = is_target(target) ? reinterpret_cast<OutDsTarget *>(target)->member
                                                   : std::string("(not an output data set of this run)");
        hostmsg(MSGSET_HOST, 203, name.c_str());
        return nullptr;
    }
    a.sets.push_back(std::make_unique<OutDsState>());
    progress_output("");
    OutDsState *d = a.sets.back().get();
    d->target = reinterpret_cast<OutDsTarget *>(target);
    d->declared = nvars;
    d->width = width;
    return &d->rq;
}

// Clears the whole descriptor so fields the caller does not set read as zero.
static int sh_vardefinit(RqVarDesc *desc)
{
    if (!desc) return DSST_OUT_BADHANDLE;
    std::memset(static_cast<void *>(desc), 0, sizeof *desc);
    return 0;
}

static int sh_dsaddvar(RqOutDs *ds, RqVarDesc *desc, void *cell)
{
    OutDsAll &a = all();
    std::lock_guard<std::recursive_mutex> g(a.mu);
    OutDsState *d = state_of(ds);
    if (!d || !desc || !cell || !desc->name || desc->namelen <= 0) return DSST_OUT_BADHANDLE;
    // Variables can be added only before rqdsnewend and only up to the count declared to rqdsnew;
    // an extra one gives DSST_OUT_STATE.
    if (d->ended || int(d->vars.size()) >= d->declared) return DSST_OUT_STATE;
    if (desc->type != 1 && desc->type != 2) return DSST_OUT_STATE;
    OutDsVar v;
    v.name.assign(desc->name, size_t(desc->namelen));
    if (desc->label && desc->labellen > 0) v.label.assign(desc->label, size_t(desc->labellen));
    v.type = desc->type;
    v.len = desc->type == 2 ? (desc->storlen > 0 ? desc->storlen : 1) : 8;
    v.cell = cell;
    d->vars.push_back(v);
    return 0;
}

static int sh_dsnewend(RqOutDs *ds)
{
    OutDsAll &a = all();
    std::lock_guard<std::recursive_mutex> g(a.mu);
    OutDsState *d = state_of(ds);
    if (!d) return DSST_OUT_BADHANDLE;
    if (d->ended) return DSST_OUT_STATE;
    d->ended = true;
    const std::string dir = out_dir();
    // A file is only set up when there is an output folder and a member name. A folder that cannot
    // be made is ignored here and shows up when outds_flush writes. dirty is set so a data set
    // with no rows still gets its header file.
    if (!dir.empty() && d->target && !d->target->member.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        d->path = dir + "/" + d->target->member + ".csv";
        d->metapath = dataset_metapath(d->path);
        d->dirty = true;  // written whole by outds_flush
    }
    return 0;
}

static int sh_dsput(RqOutDs *ds)
{
    OutDsAll &a = all();
    std::lock_guard<std::recursive_mutex> g(a.mu);
    OutDsState *d = state_of(ds);
    if (!d) return DSST_OUT_BADHANDLE;
    // Observations can only be written after rqdsnewend has fixed the variables.
    if (!d->ended) return DSST_OUT_STATE;
    if (failing("rqdsput")) return DSST_OUT_IO;
    OutDsRow r;
    for (const OutDsVar &v : d->vars) {
        if (v.src || !v.cell) {  // a copied definition
            const DataSet *src = v.src;
            // The first observation of the current BY group is used when curgrp indexes grpstart,
            // otherwise src->pos. For example, curgrp 2 with grpstart {0,5,9} gives observation 9.
            // An observation or variable out of range yields NA for numbers and "" for text.
            int64_t obs = !src ? -1 : src->curgrp >= 0 && size_t(src->curgrp) < src->grpstart.size()
                                          ? src->grpstart[size_t(src->curgrp)]
                                          : src->pos;
            bool has = src && obs >= 0 && obs < src->nobs && v.srcvar >= 1 && v.srcvar <= src->nvars;
            if (v.type == 2) {
                std::string t = has ? dataset_chr(src, obs, v.srcvar) : std::string();
                while (!t.empty() && t.back() == ' ') t.pop_back();
                r.num.push_back(0);
                r.chr.push_back(t);
            } else {
                r.num.push_back(has ? dataset_num(src, obs, v.srcvar) : std::nan(""));
                r.chr.emplace_back();
            }
            continue;
        }
        if (v.type == 2) {
            // The cell holds len bytes with no terminator; trailing blanks are cut, so "AB  " is
            // stored as AB.
            std::string s(static_cast<const char *>(v.cell), size_t(v.len));
            while (!s.empty() && s.back() == ' ') s.pop_back();
            r.num.push_back(0);
            r.chr.push_back(s);
        } else {
            double x;
            // memcpy reads the double whatever the cell's alignment.
            std::memcpy(&x, v.cell, 8);
            r.num.push_back(x);
            r.chr.emplace_back();
        }
    }
    ++d->nrows;
    // With keep 3, puts 1 to 3 go to rows. The fourth makes the store, copies those three into it
    // and adds itself. Every later put goes to the store, because store is no longer null.
    if (!d->store && d->rows.size() < a.keep) {
        d->rows.push_back(r);
    } else {
        // One more than kept: from now on every observation is in the store.
        auto add = [&](const OutDsRow &o) {
            std::vector<OutVal> vals;
            for (size_t v = 0; v < d->vars.size(); ++v)
                vals.push_back(d->vars[v].type == 2 ? OutVal{6, 0, 0, o.chr[v]} : OutVal{5, 0, o.num[v], std::string()});
            d->store->add(vals);
        };
        if (!d->store) {
            d->store = std::make_shared<OutStore>();
            for (const OutDsRow &o : d->rows) add(o);
        }
        add(r);
    }
    // Without a file path a data set never becomes dirty.
    d->dirty = !d->path.empty();
    return 0;
}

namespace {

// A data set with a store: its file in pieces of 8192 observations.
bool datapieces(const OutDsState &d, std::string *why)
{
    // write_whole calls the lambda again and again: the first call gives the header, each later
    // call up to 8192 rows, and false once every row is given.
    size_t next = 0;
    bool head = false;
    return write_whole(d.path, [&](std::string &piece) {
        if (!head) {
            head = true;
            piece = header(d);
            return true;
        }
        if (next >= d.store->n) return false;
        for (const size_t to = std::min(d.store->n, next + 8192); next < to; ++next) piece += rowtext(d, outds_row(d, next));
        return true;
    }, why, false);
}

}  // namespace

// dirty is cleared before writing, so a failed data set is not retried. Clearing its paths also
// keeps later rqdsput calls from marking it dirty again.
bool outds_flush(std::vector<std::string> *failed)
{
    OutDsAll &a = all();
    std::lock_guard<std::recursive_mutex> g(a.mu);
    bool ok = true;
    for (const OutDsState *c : outds_all()) {
        OutDsState *d = const_cast<OutDsState *>(c);
        if (!d->dirty || d->path.empty()) continue;
        d->dirty = false;
        // The description first: a data file with its final name always has
        // the description of its variables beside it.
        std::string why, bad = d->metapath;
        if (out_writefile(d->metapath, outds_meta(*d), &why)) {
            bad = d->path;
            if (d->store ? datapieces(*d, &why) : out_writefile(d->path, outds_csv(*d), &why)) continue;
        }
        // A description whose data file could not be written is taken away
        // again: no file of the data set looks complete without the other.
        if (bad == d->path) {
            std::error_code ec;
            std::filesystem::remove(d->metapath, ec);
        }
        ok = false;
        out_failwrite(bad, why);
        if (failed) failed->push_back(bad);
        d->path.clear();
        d->metapath.clear();
    }
    return ok;
}

// Provides the five output data set services to the module.
static Registrar s_outds([] {
    SH_PROVIDE(rqdsnew, sh_dsnew);
    SH_PROVIDE(rqvardefinit, sh_vardefinit);
    SH_PROVIDE(rqdsaddvar, sh_dsaddvar);
    SH_PROVIDE(rqdsnewend, sh_dsnewend);
    SH_PROVIDE(rqdsput, sh_dsput);
});

}  // namespace sh
