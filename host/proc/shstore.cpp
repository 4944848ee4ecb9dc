// The stand-in procedure's store writer (shstore.h). What it writes, in the
// order the restore reads it:
//   root: "SourceLabel" (when given), "CreatedDS", "CreatedBy", "NPass",
//         "Contvars"/<name>/{VarInfo, Label}, "Depvars"/<time>, <censor>/{VarInfo},
//         "DVKInfo", "ParmNames", "ParmLabels",
//         "Classvars"/<name>.<i>/{VarInfo, Label, Levels, True, Index, OrthoColMat},
//         "Model"/{ZLEVMOD, stddize, stddizew, Effects/<e>.<k>/{GLMEF, Sizes,
//                 varLists, EftVarInfo/{BaseName, EfCt}, Levels, LevelsAll},
//                 EftParseInfo, EftVars/... (shstorecef.cpp),
//                 FitInfo/{Parameters, Covariance}}.
// With BY groups ("by"): the root keeps "SourceLabel", "CreatedDS",
// "CreatedBy", "Contvars", "Depvars" and "ByVars"/<name>/{Position, VarInfo,
// Label}; each group, in data order, is "By.<g>"/{NPass, ByValues/<name>/Values
// (raw, then formatted as the formatted record-map slot holds it), Byline (as
// rqbyline gives it), then the items above from "DVKInfo" on}, written after
// the group's pass while its design stands.
#include "host/proc/shstore.h"
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include "abi/rqstore.h"
#include "host/kernel/shitem.h"
#include "host/proc/shdriver.h"
#include "host/proc/shstorecef.h"

namespace sh {


// Clears the store's library table, then sets each of the job's name and folder pairs in turn.
void store_libraries(const DriveJob &dj)
{
    store_libclear();
    for (const auto &l : dj.libraries) store_libset(l.first, l.second);
}

namespace {

// Packs a variable descriptor into the fixed VarInfo record and prefixes it with the record's byte
// size as a 32-bit count. The CLASS fields are filled only when cv is given, and the centre and
// half range only when qv is given. Otherwise they keep the zeros from value-initialisation.
std::string varinfo(const RqVarDesc *d, int listidx, const ClassVar *cv, const QuantVar *qv)
{
    VarInfo v{};
    v.fmtd = d->fmtd;
    v.fmtw = d->fmtw;
    v.dispw = d->dispw;
    v.fmtnml = d->fmtnamelen;
    v.vtype = d->type;
    v.varno = d->varnum;
    v.vlen = d->storlen;
    v.vlen2 = d->displen;
    // The format name field is blank-padded rather than zero-filled, and at most 32 bytes are
    // copied into it. A 40-byte name keeps its first 32 bytes; a 5-byte name fills 5 and leaves
    // the rest blank.
    std::memset(v.fmtname, ' ', sizeof v.fmtname);
    if (d->fmtnamelen > 0 && d->fmtname) {
        v.fmtlen = d->fmtnamelen > 32 ? 32 : d->fmtnamelen;
        std::memcpy(v.fmtname, d->fmtname, size_t(v.fmtlen));
    }
    v.listidx = listidx;
    if (cv) {
        v.nclasses = cv->nclasses;
        v.levwid = cv->dispw;
        v.order = cv->order;
        v.param = cv->param;
        v.descend = cv->descending;
        v.refidx = cv->refidx;
        v.labwid = cv->labw;
    }
    if (qv) {
        // The centre and half range are copied bit for bit, 8 bytes each, into the untyped w96 and
        // w104 slots.
        std::memcpy(v.w96, &qv->centre, 8);
        std::memcpy(v.w104, &qv->halfrange, 8);
    }
    return ItemBytes().i(int32_t(sizeof v)).raw(&v, sizeof v).b;
}

// Yields an empty string for a null descriptor or null name. A non-positive namelen is clamped to
// zero, so it yields empty too.
std::string name_of(const RqVarDesc *d) { return d && d->name ? std::string(d->name, size_t(d->namelen > 0 ? d->namelen : 0)) : std::string(); }

// Creates a subdirectory named entry under parent and writes the variable's VarInfo into it. A
// Label text follows only for a non-empty label. The caller must pass a non-null d, since its
// fields are read directly.
void var_dir(StoreWriter &w, int parent, const std::string &entry, const RqVarDesc *d, int listidx, const ClassVar *cv,
             const QuantVar *qv)
{
    int v = w.dir(parent, entry);
    w.item(v, "VarInfo", varinfo(d, listidx, cv, qv));
    if (d->label && d->labellen > 0) w.item(v, "Label", ItemBytes().text(std::string(d->label, size_t(d->labellen))).b);
}

}  // namespace

namespace {

// The root items before the group items: label, input data, creator, the
// continuous and response variables (and NPass without BY groups).
bool write_root(Drive *d, StoreWriter &w, bool by, std::string *why)
{
    const ModelDesign &md = d->fd.md;
    const Job &job = d->run->job;
    if (!d->dj.storelabel.empty()) w.item(0, "SourceLabel", ItemBytes().text(d->dj.storelabel).b);
    w.item(0, "CreatedDS", ItemBytes().text(d->run->ds->name).b);
    w.item(0, "CreatedBy", ItemBytes().text("PROC " + job.procedure).b);
    // With BY groups, store_group writes NPass into each By.<g> directory instead, so the root
    // leaves it out here.
    if (!by) w.item(0, "NPass", ItemBytes().i(1).b);
    if (md.nquant > 0) {
        // Each continuous variable gets a directory under its own name. Its listidx is its
        // position q in md.quantvars, and passing &qv stores its centre and half range.
        int cd = w.dir(0, "Contvars");
        for (int q = 0; q < md.nquant; ++q) {
            const QuantVar &qv = md.quantvars[q];
            // The comma expression sets *why and returns false, so one missing descriptor stops
            // the whole store.
            if (!qv.desc) return *why = "continuous variable " + std::to_string(q) + " has no descriptor", false;
            var_dir(w, cd, name_of(qv.desc), qv.desc, q, nullptr, &qv);
        }
    }
    // The Depvars directory is created even when neither the time nor the censoring variable is
    // named.
    int dd = w.dir(0, "Depvars");  // the time, then the censoring variable
    int nresp = 0;
    // nresp counts only the variables actually written. The time gets index 0, but if no time is
    // named, the censoring variable takes index 0 instead.
    for (const std::string &r : {job.time, job.censor}) {
        if (r.empty()) continue;
        // A variable number of zero means the name was not found, so no descriptor is fetched and
        // the store fails.
        int num = dataset_varnum(d->run->ds, r);
        RqVarDesc *rd = num ? dataset_var(d->run->ds, num) : nullptr;
        if (!rd) return *why = "no response variable \"" + r + "\"", false;
        var_dir(w, dd, r, rd, nresp++, nullptr, nullptr);
    }
    return true;
}

// The items of one group directory (gd; 0 the root): the parameter names,
// CLASS variables, the model, its effects and estimates.
bool write_group(Drive *d, StoreWriter &w, int gd, std::string *why)
{
    const ModelDesign &md = d->fd.md;
    // This check repeats here because store_group reaches write_group without store_fit's check.
    // There must be one estimate per design column, e.g. 5 columns need 5 estimates.
    if (d->dj.nomain || int(d->dj.est.size()) != md.ncols) return *why = "the fitted model has no estimates to store", false;
    w.item(gd, "DVKInfo", ItemBytes().i(-1).i(0).i(0).b);
    ItemBytes names, labels;
    // Both lists get one text per design column in column order, so ParmNames and ParmLabels
    // always hold ncols entries each.
    for (int c = 0; c < md.ncols; ++c) {
        std::string n = md.colnames && md.colnames[c] ? md.colnames[c] : std::string();
        std::string l = md.collabels && md.collabels[c] ? md.collabels[c] : std::string();
        if (n.empty()) {  // one column per effect: the effect's name
            // Only an effect that owns exactly this one column lends its name. A column of a
            // multi-column effect with no name stays empty, and so does its label.
            for (int e = 0; e < md.neff; ++e)
                if (md.effects[e].firstcol == c && md.effects[e].effcols == 1 && md.effects[e].name) n = md.effects[e].name;
        }
        names.text(n);
        // A missing label falls back to the name, so a column named x with no label is labelled x.
        labels.text(l.empty() ? n : l);
    }
    w.item(gd, "ParmNames", names.b);
    w.item(gd, "ParmLabels", labels.b);
    if (md.nclass > 0) {
        int cd = w.dir(gd, "Classvars");
        for (int k = 0; k < md.nclass; ++k) {
            const ClassVar &cv = md.classvars[k];
            if (!cv.desc) return *why = "CLASS variable " + std::to_string(k) + " has no descriptor", false;
            std::string nm = name_of(cv.desc);
            // The directory name appends the CLASS position, so variable g at position 2 becomes
            // g.2 and equal names still get separate directories.
            int v = w.dir(cd, nm + "." + std::to_string(k));
            w.item(v, "VarInfo", varinfo(cv.desc, k, &cv, nullptr));
            if (cv.desc->label && cv.desc->labellen > 0)
                w.item(v, "Label", ItemBytes().text(std::string(cv.desc->label, size_t(cv.desc->labellen))).b);
            if (cv.nclasses > 0 && cv.levtexts) {
                // Levels holds a count followed by nclasses fixed fields of dispw bytes each. A
                // field is all blanks when its level text is null. Each non-null level text must
                // supply at least dispw bytes, because exactly that many are copied.
                ItemBytes lv;
                lv.i(cv.nclasses);
                for (int l = 0; l < cv.nclasses; ++l) {
                    std::string t(size_t(cv.dispw > 0 ? cv.dispw : 0), ' ');
                    if (cv.levtexts[l]) std::memcpy(&t[0], cv.levtexts[l], t.size());
                    lv.raw(t.data(), t.size());
                }
                w.item(v, "Levels", lv.b);
            }
            if (cv.nclasses > 0 && cv.rawvals) {
                ItemBytes tv;
                for (int l = 0; l < cv.nclasses; ++l) {
                    // Type 1 levels are written as doubles. Other levels are written as text of
                    // their stored length, which is empty when the text pointer is null.
                    if (cv.desc->type == 1) tv.d(cv.rawvals[l].num);
                    else tv.text(std::string(cv.rawvals[l].text ? cv.rawvals[l].text : "", size_t(cv.rawvals[l].len > 0 ? cv.rawvals[l].len : 0)));
                }
                w.item(v, "True", tv.b);
            }
            if (cv.nclasses > 0 && cv.sortmap) w.item(v, "Index", ItemBytes().ints(cv.sortmap, cv.nclasses).b);
            // Only these param codes get OrthoColMat, and only with a coding matrix and at least
            // two levels. The item holds nclasses × (nclasses − 1) doubles, e.g. 3 levels give 6.
            bool ortho = cv.param == 1 || cv.param == 3 || cv.param == 5 || cv.param == 8 || cv.param == 10;
            if (ortho && cv.codemat && cv.nclasses > 1)
                w.item(v, "OrthoColMat", ItemBytes().dbls(cv.codemat, cv.nclasses * (cv.nclasses - 1)).b);
        }
    }
    int mdir = w.dir(gd, "Model");
    ItemBytes z;
    // ZLEVMOD is read by position. It holds fourteen ints, then two flag bytes, the first seven
    // bytes of flagsx, and two more single bytes. Changing this order breaks the restore.
    z.i(md.nhosteff).i(md.neff).i(md.deforder).i(md.defparam).i(md.defref).i(md.defdesc).i(md.fmtwidth).i(md.maxfmtw);
    z.i(md.totfmtw).i(md.defmiss).i(md.keepw[0]).i(md.keepw[1]).i(md.namelimit).i(md.ncef);
    z.raw(&md.flags, 1).raw(&md.flags2, 1).raw(md.flagsx, 7).raw(&md.effcolnames, 1).raw(&md.gennames, 1);
    w.item(mdir, "ZLEVMOD", z.b);
    if (md.stdacc) {
        const StdAccum &s = *md.stdacc;
        // Member indices are kept only when there is exactly one per continuous variable.
        // Otherwise the third flag byte is 0 and no indices follow.
        bool m3 = s.members && s.nmembers == md.nquant;
        ItemBytes sb;
        // The three flag bytes tell a reader which arrays follow: sums, sums of squares and member
        // indices, in that order.
        sb.d(s.freqsum).d(s.nobs).d(s.wgtsum).i(s.nmembers).c(s.sums ? 1 : 0).c(s.sumsq ? 1 : 0).c(m3 ? 1 : 0);
        if (s.sums) sb.dbls(s.sums, md.nquant);
        if (s.sumsq) sb.dbls(s.sumsq, md.nquant);
        if (m3) sb.ints(s.members, md.nquant);
        w.item(mdir, "stddize", sb.b);
        // stddizew has no flag bytes of its own. It follows the unweighted item's flags, writing
        // zeros for any array it lacks. For example, with 3 continuous variables and s.sums
        // present, a null t.sums writes three 0.0 values, so both items keep the same shape.
        if (md.stdaccw) {
            const StdAccum &t = *md.stdaccw;
            ItemBytes tb;
            tb.d(t.freqsum).d(t.nobs).d(t.wgtsum).i(t.nmembers);
            std::vector<double> zero(size_t(md.nquant), 0.0);
            std::vector<int32_t> zi(size_t(md.nquant), 0);
            if (s.sums) tb.dbls(t.sums ? t.sums : zero.data(), md.nquant);
            if (s.sumsq) tb.dbls(t.sumsq ? t.sumsq : zero.data(), md.nquant);
            if (m3) tb.ints(t.members && t.nmembers == md.nquant ? t.members : zi.data(), md.nquant);
            w.item(mdir, "stddizew", tb.b);
        }
    }
    if (md.neff > 0) {
        int ed = w.dir(mdir, "Effects");
        for (int k = 0; k < md.neff; ++k) {
            const GlmEffect &g = md.effects[k];
            std::string nm = g.name ? g.name : "Intercept";
            // Effect directories are named e.<k> by position. The effect's own name, or Intercept
            // when it has none, goes inside GLMEF.
            int e = w.dir(ed, "e." + std::to_string(k));
            const EffectNode *en = g.effnode;
            // An effect with no continuous, CLASS or constructed members counts as the intercept.
            // It gets a GLMEF item only when it has an effect node.
            bool icpt = g.ncont == 0 && g.nclassm == 0 && g.ncefm == 0;
            if (!icpt || en) {
                ItemBytes gb;
                gb.i(k).text(nm);
                // contvars: the continuous members; crossvars: the crossed
                // CLASS members, then the constructed ones; nestvars.
                gb.i(g.ncont).ints(g.contm, g.ncont);
                std::vector<int32_t> cross;
                // The crossed CLASS members are the first ncross entries of classm, and the nested
                // ones are the nnest entries after them. Each constructed member index j is
                // written as −10000000 − j, so index 3 gives −10000003.
                for (int m = 0; m < g.ncross; ++m) cross.push_back(g.classm ? g.classm[m] : 0);
                for (int m = 0; m < g.ncefm; ++m) cross.push_back(-10000000 - (g.cefm ? g.cefm[m] : 0));
                gb.i(int32_t(cross.size())).ints(cross.data(), int(cross.size()));
                gb.i(g.nnest).ints(g.classm ? g.classm + g.ncross : nullptr, g.nnest);
                gb.i(0);
                // Without an effect node, the code and type are written as 0.
                gb.i(en ? en->code : 0).i(0).i(en ? en->type : 0);
                w.item(e, "GLMEF", gb.b);
            }
            ItemBytes sz;
            // Sizes is read by position: eleven ints, then the zerorow and splitcopy bytes.
            sz.i(k).i(g.firstcol).i(g.effcols).i(g.basecols).i(g.ncombos).i(g.sizew108).i(g.combostride).i(g.nallclass);
            sz.i(g.nclassm).i(g.ncont).i(g.ncefm).c(char(g.zerorow)).c(char(g.splitcopy));
            w.item(e, "Sizes", sz.b);
            if (g.ncont || g.nclassm)
                w.item(e, "varLists", ItemBytes().i(g.ncont).ints(g.contm, g.ncont).i(g.nclassm).ints(g.classm, g.nclassm).b);
            if (g.basename || g.ncefm) {
                int ev = w.dir(e, "EftVarInfo");
                if (g.basename) w.item(ev, "BaseName", ItemBytes().text(g.basename).b);
                if (g.ncefm) w.item(ev, "EfCt", ItemBytes().ints(g.cefm, g.ncefm).b);
            }
            // Levels is written for every effect, as an empty item when there are no level
            // combinations. Otherwise it holds ncombos × nclassm ints, e.g. 4 combinations of 2
            // CLASS members give 8.
            w.item(e, "Levels", g.ncombos && g.nclassm && g.combos ? ItemBytes().ints(g.combos, g.ncombos * g.nclassm).b : std::string());
            // LevelsAll is written only when the per-column table is a separate array from combos.
            // It holds combostride ints per effect column.
            if (g.combostride && g.effcols && g.colcombo && g.colcombo != g.combos)
                w.item(e, "LevelsAll", ItemBytes().ints(g.colcombo, g.combostride * g.effcols).b);
        }
    }
    // The constructed-effect items must come under Model before FitInfo. On failure, store_cefs
    // has already set *why.
    if (!store_cefs(w, mdir, md, why)) return false;
    int fd = w.dir(mdir, "FitInfo");
    const int p = md.ncols;
    // Both FitInfo items lead with the int 8 and a count of doubles. The covariance count is
    // whatever dj.cov holds and is not derived from p.
    w.item(fd, "Parameters", ItemBytes().i(8).i(p).dbls(d->dj.est.data(), p).b);
    if (d->dj.hascov) w.item(fd, "Covariance", ItemBytes().i(8).i(int32_t(d->dj.cov.size())).dbls(d->dj.cov.data(), int(d->dj.cov.size())).b);
    return true;
}

// Raw and formatted value of BY variable v of the current group's first
// observation: the raw one 8 bytes or the stored bytes, the formatted one
// exactly as the formatted record-map slot holds it (slot length, blank-padded).
std::string byvalues(DataSet *ds, int v)
{
    const RqVarDesc *desc = dataset_var(ds, v);
    // The value comes from the observation dataset_lo reports, so this must run while the group's
    // data is current.
    const int64_t obs = dataset_lo(ds);
    std::string raw;
    // A numeric value is stored as the 8 bytes of the double as it lies in memory.
    if (desc->type == 1) {
        double x = dataset_num(ds, obs, v);
        raw.assign(reinterpret_cast<const char *>(&x), 8);
    } else {
        raw = dataset_chr(ds, obs, v);
    }
    std::string fmt = by_fmtvalue(ds, obs, v);
    // The formatted text is blank-padded or cut to by_fmtlen's width. For example, a 3-character
    // value in a 10-wide slot gets 7 trailing blanks.
    fmt.resize(size_t(by_fmtlen(desc)), ' ');
    return ItemBytes().text(raw).text(fmt).b;
}

}  // namespace

// Carries the writer and the resolved file path from group 0 to store_end. The writer is created
// once, with the time at group 0, so every group shares it.
struct StorePending {
    StoreWriter w;
    std::string path;
    explicit StorePending(const std::string &name) : w(name, double(std::time(nullptr))) {}
};

// Builds the root and group items in one writer and saves only after all were written, so a
// failing check saves nothing. The library folder may already have been created by then.
bool store_fit(Drive *d, std::string *error)
{
    // Every failure message gets the "store <name>: " prefix.
    auto bad = [&](const std::string &why) {
        if (error) *error = "store " + d->dj.store + ": " + why;
        return false;
    };
    std::string path, why;
    // store_path resolves the store name to a file path. On failure, its message is wrapped again
    // with the store prefix.
    if (!store_path(d->dj.store, &path, error)) return bad(error ? *error : std::string());
    std::error_code ec;
    // Errors from creating the parent folders are not reported here.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    StoreWriter w(d->dj.store, double(std::time(nullptr)));
    const ModelDesign &md = d->fd.md;
    if (d->dj.nomain || int(d->dj.est.size()) != md.ncols) return bad("the fitted model has no estimates to store");
    // Passing false writes NPass at the root. Group directory 0 places the group items at the root
    // as well.
    if (!write_root(d, w, false, &why) || !write_group(d, w, 0, &why)) return bad(why);
    if (!w.save(path, error)) return bad(error ? *error : std::string("cannot be written"));
    d->storefile = path;
    return true;
}

// Must be called with g = 0, 1, 2, … in data order, after each group's pass. Group 0 creates the
// pending writer with the root items and ByVars, and each call adds By.<g+1>. Any failure releases
// the pending store, so later groups and store_end fail too.
bool store_group(Drive *d, int g, std::string *error)
{
    auto bad = [&](const std::string &why) {
        if (error) *error = "store " + d->dj.store + ": " + why;
        d->pending.reset();
        return false;
    };
    DataSet *ds = d->run->ds;
    std::string why;
    if (g == 0) {
        d->pending = std::make_shared<StorePending>(d->dj.store);
        if (!store_path(d->dj.store, &d->pending->path, error)) return bad(error ? *error : std::string());
        StoreWriter &w = d->pending->w;
        if (!write_root(d, w, true, &why)) return bad(why);
        int bv = w.dir(0, "ByVars");
        for (size_t k = 0; k < ds->byvars.size(); ++k) {
            // The sign of a byvars entry is dropped, so −3 and 3 both name variable 3.
            const int v = ds->byvars[k] < 0 ? -ds->byvars[k] : ds->byvars[k];
            const RqVarDesc *desc = dataset_var(ds, v);
            int e = w.dir(bv, name_of(desc));
            // Position records the variable's index in byvars, starting at 0.
            w.item(e, "Position", ItemBytes().i(int32_t(k)).b);
            w.item(e, "VarInfo", varinfo(desc, int(k), nullptr, nullptr));
            if (desc->label && desc->labellen > 0)
                w.item(e, "Label", ItemBytes().text(std::string(desc->label, size_t(desc->labellen))).b);
        }
    }
    // This case is reached for g > 0 when group 0 was never stored or an earlier group failed and
    // released the pending store.
    if (!d->pending) return bad("BY group " + std::to_string(g + 1) + " without the groups before it");
    StoreWriter &w = d->pending->w;
    // Directory names count groups from 1, so g = 0 writes By.1.
    int gd = w.dir(0, "By." + std::to_string(g + 1));
    w.item(gd, "NPass", ItemBytes().i(1).b);
    int vd = w.dir(gd, "ByValues");
    for (int32_t sv : ds->byvars) {
        const int v = sv < 0 ? -sv : sv;
        w.item(w.dir(vd, name_of(dataset_var(ds, v))), "Values", byvalues(ds, v));
    }
    w.item(gd, "Byline", ItemBytes().text(ds->byline).b);
    // The message names the group by its 1-based number and its byline.
    if (!write_group(d, w, gd, &why)) return bad("BY group " + std::to_string(g + 1) + " (" + ds->byline + "): " + why);
    return true;
}

// Saves the accumulated store once, after the last group. The pending store is released whether or
// not the save succeeds, so a second call fails.
bool store_end(Drive *d, std::string *error)
{
    if (!d->pending) {
        // An earlier message from store_group is kept, because this one is set only when *error is
        // empty.
        if (error && error->empty()) *error = "store " + d->dj.store + ": no BY group was written";
        return false;
    }
    std::error_code ec;
    // Folders are created only now, just before the single save.
    std::filesystem::create_directories(std::filesystem::path(d->pending->path).parent_path(), ec);
    std::string why;
    bool ok = d->pending->w.save(d->pending->path, &why);
    if (!ok && error) *error = "store " + d->dj.store + ": " + why;
    if (ok) d->storefile = d->pending->path;
    d->pending.reset();
    return ok;
}

}  // namespace sh
