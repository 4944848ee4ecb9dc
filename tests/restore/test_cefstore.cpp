// Stored models beyond the lung model. With constructed effects: per type
// and coding, a model fitted here is stored by one job and restored by
// another; the restored EftVar records and control blocks equal the fitted
// ones field by field, and the design rows, the stored source's Concordance
// row, the estimates and the covariance are bit for bit the fitted model's.
// (The damaged stores of the constructed-effect items are rows of the one
// table of tests/restore/test_schema.cpp.) Then the writer's refusal of a lag table it cannot lay out; the
// restored variables in the first statement's lists; stores with a pass
// level.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "abi/rqparm.h"
#include "abi/rqsource.h"
#include "design/zdesrow.h"
#include "design/zobs.h"
#include "design/zobsstat.h"
#include "host/kernel/shitem.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"
#include "host/proc/shstore.h"
#include "tests/kvdesign.h"
#include "tests/kvjob.h"
#include "tests/kvstores.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Guard = kv::OutGuard;

using kvs::basejob;
using kvs::datadir;
using kvs::Model;
using kvs::models;

using kv::Ran;
using kv::runjob;

// Copies n elements starting at p; a null pointer or a count of zero or less gives an empty
// vector, so an absent array compares equal to an empty one and is never read.
template <typename T> std::vector<T> vec(const T *p, int64_t n) { return p && n > 0 ? std::vector<T>(p, p + n) : std::vector<T>(); }
// Builds a string of exactly n bytes, so names with a length field need no terminating NUL; null
// or n ≤ 0 gives the empty string.
std::string txt(const char *p, int n) { return p && n > 0 ? std::string(p, size_t(n)) : std::string(); }

// Lists the nodes of a subject tree in order, each as "subjno/nobs/key", where the key is the raw
// 4 * nwithin bytes after the node. Two trees give equal lists only when shape, counts and keys
// all match.
std::vector<std::string> treenodes(const SubjTable *t, int nwithin)
{
    std::vector<std::string> out;
    // Recursive, so its depth is the tree's height; a null node ends a branch.
    std::function<void(const SubjNode *)> walk = [&](const SubjNode *n) {
        if (!n) return;
        const SubjNode *l, *r;
        // The left and right child pointers sit in the first 16 bytes of hdr, left at offset 0 and
        // right at 8; memcpy reads them without assuming hdr is aligned for a pointer.
        std::memcpy(&l, n->hdr, 8);
        std::memcpy(&r, n->hdr + 8, 8);
        walk(l);
        out.push_back(std::to_string(n->subjno) + "/" + std::to_string(n->nobs) + "/" +
                      std::string(reinterpret_cast<const char *>(n->key), 4 * size_t(nwithin)));
        walk(r);
    };
    if (t) walk(t->root);
    return out;
}

// The stored fields of record c of the two designs, field by field.
void samecef(const ModelDesign &got, const ModelDesign &fit, int c, const char *what)
{
    const EftVar &a = got.cefs[c], &b = fit.cefs[c];
    SCOPED_TRACE(std::string(what) + ", record " + std::to_string(c));
    EXPECT_EQ(txt(a.ename, a.enamelen), txt(b.ename, b.enamelen));
    EXPECT_EQ(txt(a.stmtname, a.stmtnamelen), txt(b.stmtname, b.stmtnamelen));
    EXPECT_EQ(a.ceftype, b.ceftype);
    EXPECT_EQ(vec(a.qmembers, a.nqmembers), vec(b.qmembers, b.nqmembers));
    EXPECT_EQ(vec(a.cmembers, a.ncmembers), vec(b.cmembers, b.ncmembers));
    EXPECT_EQ(a.ecols, b.ecols);
    EXPECT_EQ(a.nvalslots, b.nvalslots);
    EXPECT_EQ(a.nstmtvars, b.nstmtvars);
    EXPECT_EQ(a.maxlablen, b.maxlablen);
    // Label lengths are compared only where the array exists, with one entry per column (ecols).
    EXPECT_EQ(vec(a.lablens, a.lablens ? a.ecols : 0), vec(b.lablens, b.lablens ? b.ecols : 0));
    for (int k = 0; a.elabels && b.elabels && k < a.ecols; ++k)
        EXPECT_EQ(txt(a.elabels[k], a.lablens[k]), txt(b.elabels[k], b.lablens[k])) << k;
    // The loop above is skipped when either side lacks labels, so this line is what catches labels
    // present on one side only.
    EXPECT_EQ(a.elabels == nullptr, b.elabels == nullptr);
    EXPECT_EQ(a.grpparts, b.grpparts);
    EXPECT_EQ(a.grpfirst, b.grpfirst);
    EXPECT_EQ(a.grpcount, b.grpcount);
    EXPECT_EQ(a.grpmember, b.grpmember);
    EXPECT_EQ(a.sharesvals, b.sharesvals);
    EXPECT_EQ(a.grplead, b.grplead);
    EXPECT_EQ(a.sepgiven, b.sepgiven);
    EXPECT_EQ(a.zerorowok, b.zerorowok);
    EXPECT_EQ(a.wnormalize, b.wnormalize);
    EXPECT_EQ(a.esepchar, b.esepchar);
    // ASSERT so the function returns before the pointer difference below, which needs values on
    // both sides.
    ASSERT_EQ(a.evalues == nullptr, b.evalues == nullptr);
    if (a.sharesvals) {  // the same place in the lead's values
        EXPECT_EQ(a.evalues - got.cefs[a.grpfirst].evalues, b.evalues - fit.cefs[b.grpfirst].evalues);
    }
    ASSERT_EQ(a.levcolmap == nullptr, b.levcolmap == nullptr);
    for (int m = 0; a.levcolmap && m < a.ncmembers; ++m) {
        // The level count of CLASS member m comes from the fitted model's classvars, indexed
        // through the fitted record's cmembers, and both rows are read with that same count.
        int nc = fit.classvars[b.cmembers[m]].nclasses;
        EXPECT_EQ(vec(a.levcolmap[m], nc), vec(b.levcolmap[m], nc)) << m;
    }
    ASSERT_EQ(a.splinectl == nullptr, b.splinectl == nullptr);
    if (const SplineControl *x = a.splinectl, *y = b.splinectl; x) {
        // The leading 7 bytes of the block are compared as raw bytes rather than field by field.
        EXPECT_EQ(std::memcmp(x, y, 7), 0) << "flags";
        EXPECT_EQ(x->scalefirst, y->scalefirst);
        EXPECT_EQ(x->scalelast, y->scalelast);
        EXPECT_EQ(x->nknots, y->nknots);
        EXPECT_EQ(x->totknots, y->totknots);
        EXPECT_EQ(x->degree, y->degree);
        EXPECT_EQ(x->varcols, y->varcols);
        // The 16 bytes starting at lowerbound are compared bit for bit, so the bounds must match
        // exactly, not only as equal numbers.
        EXPECT_EQ(std::memcmp(&x->lowerbound, &y->lowerbound, 16), 0);
        EXPECT_EQ(vec(x->knotlist, x->knotlist ? x->nknots : 0), vec(y->knotlist, y->knotlist ? y->nknots : 0));
        EXPECT_EQ(vec(x->scalelevel, x->scalelevel ? 1 : 0), vec(y->scalelevel, y->scalelevel ? 1 : 0));
        // Per-variable knot vectors are checked only on a record that does not share its group's
        // values; a sharing record is not required to have knotvecs.
        if (!a.sharesvals) {
            ASSERT_NE(x->knotvecs, nullptr);
            for (int j = 0; j < a.nqmembers; ++j) {
                EXPECT_EQ(x->varknots[j], y->varknots[j]) << j;
                EXPECT_EQ(vec(x->knotvecs[j], x->varknots[j]), vec(y->knotvecs[j], y->varknots[j])) << j;
            }
        }
    }
    ASSERT_EQ(a.polyctl == nullptr, b.polyctl == nullptr);
    if (const PolyControl *x = a.polyctl, *y = b.polyctl; x) {
        if (a.sharesvals) {
            // A term that shares values must point at the very block of its group's first record,
            // not at a copy of it.
            EXPECT_EQ(x, got.cefs[a.grpfirst].polyctl) << "one block for the terms";
        }
        EXPECT_EQ(x->onepoly, y->onepoly);
        EXPECT_EQ(x->stdmethod, y->stdmethod);
        EXPECT_EQ(x->expandpow, y->expandpow);
        EXPECT_EQ(x->stmtprefix, y->stmtprefix);
        EXPECT_EQ(x->stdsource, y->stdsource);
        EXPECT_EQ(x->npvars, y->npvars);
        EXPECT_EQ(x->pdegree, y->pdegree);
        EXPECT_EQ(x->maxpower, y->maxpower);
        EXPECT_EQ(x->nterms, y->nterms);
        int T = 0;
        // T is the total number of variable slots in termvars, summed from the fitted block: for
        // pdegree 2 with degcount {3, 3}, T = 1*3 + 2*3 = 9.
        for (int d = 1; d <= y->pdegree; ++d) T += d * y->degcount[d - 1];
        EXPECT_EQ(vec(x->degcount, x->pdegree), vec(y->degcount, y->pdegree));
        EXPECT_EQ(vec(x->degstart, x->pdegree + 1), vec(y->degstart, y->pdegree + 1));
        // termnext holds pdegree * npvars entries.
        EXPECT_EQ(vec(x->termnext, x->pdegree * x->npvars), vec(y->termnext, y->pdegree * y->npvars));
        EXPECT_EQ(vec(x->termvars, T), vec(y->termvars, T));
        EXPECT_EQ(vec(x->centres, x->centres ? x->npvars : 0), vec(y->centres, y->centres ? y->npvars : 0));
        EXPECT_EQ(vec(x->scales, x->scales ? x->npvars : 0), vec(y->scales, y->scales ? y->npvars : 0));
        // Only the presence of the standardized values is compared.
        EXPECT_EQ(x->stdvals == nullptr, y->stdvals == nullptr);
    }
    ASSERT_EQ(a.lagctl == nullptr, b.lagctl == nullptr);
    if (const LagControl *x = a.lagctl, *y = b.lagctl; x) {
        EXPECT_EQ(x->nlag, y->nlag);
        EXPECT_EQ(vec(x->within, x->nwithin), vec(y->within, y->nwithin));
        EXPECT_EQ(x->lagvar, y->lagvar);
        EXPECT_EQ(x->periodvar, y->periodvar);
        EXPECT_EQ(x->nperiods, y->nperiods);
        EXPECT_EQ(x->splitvar, y->splitvar);
        EXPECT_EQ(x->lagflag, y->lagflag);
        EXPECT_EQ(x->nolag, y->nolag);
        EXPECT_EQ(x->subjects.nsubj, y->subjects.nsubj);
        // The cell table has nsubj * nperiods entries; the product is taken in int64_t so a large
        // table cannot overflow int.
        EXPECT_EQ(vec(x->subjects.cells, int64_t(x->subjects.nsubj) * x->nperiods),
                  vec(y->subjects.cells, int64_t(y->subjects.nsubj) * y->nperiods));
        EXPECT_EQ(treenodes(&x->subjects, x->nwithin), treenodes(&y->subjects, y->nwithin));
        // Checked on the restored side only: the key node is set exactly when the subject tree has
        // a root.
        EXPECT_EQ(x->subjkey != nullptr, x->subjects.root != nullptr) << "a tree has its key node";
        // ASSERT stops here if only one side has an alternative table, since the block below
        // dereferences both.
        ASSERT_EQ(x->altsubjects == nullptr, y->altsubjects == nullptr);
        if (x->altsubjects) {
            EXPECT_EQ(x->altsubjects->nsubj, y->altsubjects->nsubj);
            EXPECT_EQ(vec(x->altsubjects->cells, int64_t(x->altsubjects->nsubj) * x->nperiods),
                      vec(y->altsubjects->cells, int64_t(y->altsubjects->nsubj) * y->nperiods));
            EXPECT_EQ(treenodes(x->altsubjects, x->nwithin), treenodes(y->altsubjects, y->nwithin));
        }
    }
}

// Each test starts from an empty library directory under the test temp dir, so a store left by an
// earlier run is never read.
class CefStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test needs the loaded module; without it the job helpers have nothing to run.
        ASSERT_NE(kv::module(), nullptr);
        lib_ = kv::tmpdir() / "cefstores";
        fs::remove_all(lib_);
        fs::create_directories(lib_);
    }
    // Stores model m as fits.<member>; the store job's Concordance row.
    Ran store(const Model &m, const std::string &member)
    {
        json j = basejob(m, lib_);
        j["store"] = "fits." + member;
        return runjob(j, datadir(m));
    }
    // A job that fits m again and scores both it and the stored member fits.<member> in a ROC
    // request, the stored source labelled "Stored".
    json scorejob(const Model &m, const std::string &member)
    {
        json j = basejob(m, lib_);
        j["roc"] = json::array({{{"store", "fits." + member}, {"label", "Stored"}}});
        return j;
    }
    fs::path lib_;
    Guard guard_;
};

TEST_F(CefStore, EveryTypeAndCodingRoundTrips)
{
    // k numbers the members cef0, cef1, …, so each model is written to its own store file.
    int k = 0;
    for (const Model &m : models()) {
        SCOPED_TRACE(m.what);
        const std::string member = "cef" + std::to_string(k++);
        Ran s = store(m, member);
        ASSERT_EQ(s.rc, 0) << s.err << "\n" << s.text;
        ASSERT_TRUE(fs::exists(lib_ / (member + ".kvstore")));
        // The score job: the stored source's row equals the fitted one's, bit for bit.
        Ran r = runjob(scorejob(m, member), datadir(m));
        ASSERT_EQ(r.rc, 0) << r.text;
        ASSERT_EQ(r.rows.size(), 2u) << r.text;
        EXPECT_EQ(r.rows[0].back().s, "Stored");
        // The first six statistics of the two rows must be equal as doubles, with no tolerance.
        for (int c = 0; c < 6; ++c) EXPECT_EQ(r.rows[0][size_t(c)].d, r.rows[1][size_t(c)].d) << c;
        // After the job every store handle must be closed.
        EXPECT_EQ(sh::store_openhandles(), 0);

        // The restored records, rows, estimates and covariance.
        sh::Drive d;
        std::string err;
        // prepjob prepares the score job without running it, so its objects can be inspected;
        // onstmts on the first statement is what restores the stored source.
        ASSERT_TRUE(kv::prepjob(scorejob(m, member), datadir(m), &d, &err)) << err;
        ModInstance &mi = d.mi();
        ASSERT_EQ(mi.methods->onstmts(&mi, d.run->first()), 0);
        PredSource *ps = nullptr;
        // The last stored source in the list is taken; the job names only one store.
        for (PredSource *p = mi.srchead; p; p = p->next)
            if (p->stored) ps = p;
        ASSERT_NE(ps, nullptr);
        ASSERT_NE(ps->dctx, nullptr);
        // got is the design restored from the store; fit is the one the driver fitted from the
        // data.
        const ModelDesign &got = *ps->dctx->design, &fit = d.fd.md;
        ASSERT_EQ(got.ncef, fit.ncef);
        ASSERT_GT(got.ncef, 0);
        EXPECT_EQ(got.ncols, fit.ncols);
        EXPECT_EQ(got.ready, fit.ready);
        for (int c = 0; c < fit.ncef; ++c) samecef(got, fit, c, m.what);
        for (int e = 0; e < fit.neff; ++e) {
            EXPECT_EQ(vec(got.effects[e].cefm, got.effects[e].ncefm), vec(fit.effects[e].cefm, fit.effects[e].ncefm)) << e;
            EXPECT_STREQ(got.effects[e].name, fit.effects[e].name) << e;
        }
        for (int c = 0; c < fit.ncols; ++c) EXPECT_STREQ(got.colnames[c], fit.colnames[c]) << c;
        // The design rows of both contexts are compared one observation at a time as strings; an
        // empty list would make the loop below vacuous, hence the check.
        std::vector<std::string> a = kv::designrows(ps->dctx), b = kv::designrows(&d.fd.dc);
        ASSERT_EQ(a.size(), b.size());
        ASSERT_FALSE(a.empty());
        for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "observation " << i;
        // The pass is begun and the stored source made current, so ongetitem reads the stored
        // model's estimates and covariance rather than the fitted model's.
        mi.methods->onpassbeg(&mi);
        mi.curstore = ps->store;
        mi.curdctx = ps->dctx;
        mi.curmodel = ps->model;
        ParmRequest e{};
        e.mode = PRQMODE_READ;
        e.kind = HOLDKIND_EST;
        // One estimate per design column.
        e.count = fit.ncols;
        ASSERT_EQ(mi.methods->ongetitem(&mi, &e), 0);
        ASSERT_EQ(size_t(fit.ncols), d.dj.est.size());
        // The restored estimates must equal the driver's d.dj.est bit for bit.
        for (int c = 0; c < fit.ncols; ++c) EXPECT_EQ(mi.fit->esth->data[c], d.dj.est[size_t(c)]) << c;
        ParmRequest v{};
        v.mode = PRQMODE_READ;
        v.kind = HOLDKIND_COV;
        ASSERT_EQ(mi.methods->ongetitem(&mi, &v), 0);
        // The covariance's count is whatever the holder reports; it must match the size of
        // d.dj.cov.
        ASSERT_EQ(size_t(mi.fit->covh->count), d.dj.cov.size());
        for (size_t c = 0; c < d.dj.cov.size(); ++c) EXPECT_EQ(mi.fit->covh->data[c], d.dj.cov[c]) << c;
        // Reset and then terminate the instance; after that no store handle may remain open.
        mi.methods->onreset(&mi);
        mi.methods->onterm(&mi);
        EXPECT_EQ(sh::store_openhandles(), 0);
    }
}

// A second subject table that is not the first records of the subject tree
// cannot be laid out: the writer refuses the store, naming the effect.
TEST_F(CefStore, TheWriterRefusesAnAlternativeTableItCannotLayOut)
{
    Model m{};
    for (const Model &x : models())
        if (std::strcmp(x.what, "lag with an alternative table") == 0) m = x;
    json j = basejob(m, lib_);
    j["store"] = "fits.altbad";
    sh::Drive d;
    std::string err;
    ASSERT_TRUE(kv::prepjob(j, datadir(m), &d, &err)) << err;
    const ModelDesign &md = d.fd.md;
    LagControl *lg = nullptr;
    for (int c = 0; c < md.ncef; ++c)
        if (md.cefs[c].lagctl) lg = md.cefs[c].lagctl;
    ASSERT_NE(lg, nullptr);
    ASSERT_NE(lg->altsubjects, nullptr);
    ASSERT_NE(lg->altsubjects->root, nullptr);
    lg->altsubjects->root->nobs += 1;  // a subject seen a different number of times
    // The run returns 2 when the writer refuses the store, and the reason is kept in storeerr.
    EXPECT_EQ(sh::drive_run(&d), 2);
    EXPECT_NE(d.storeerr.find("lag effect lg: its alternative subjects are not the first"), std::string::npos) << d.storeerr;
    // A refused store leaves no file behind.
    EXPECT_FALSE(fs::exists(lib_ / "altbad.kvstore"));
}

}  // namespace

namespace {

// The restored CLASS and continuous variables that the first statement's
// lists lack are appended to them, each once; those already there are not.
TEST_F(CefStore, RestoredVariablesJoinTheFirstStatementsLists)
{
    Model m{};
    for (const Model &x : models())
        if (std::strcmp(x.what, "union of two CLASS variables") == 0) m = x;  // CLASS sex, ph_ecog; continuous age
    ASSERT_EQ(store(m, "un").rc, 0);
    // classes is the CLASS list given to the score job and model its model statement; the job's
    // own effects are erased so that this statement is used.
    struct Case {
        json classes;
        const char *model;
        std::vector<std::string> cls, cont;  // the lists after onstmts, by name
    } cases[] = {
        {json::array(), "wt_loss", {"ph_ecog", "sex"}, {"wt_loss", "age"}},
        {json::array({{{"var", "sex"}}}), "age sex", {"sex", "ph_ecog"}, {"age"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        json j = scorejob(m, "un");
        j["class"] = c.classes;
        j["model"] = c.model;
        j.erase("effects");
        sh::Drive d;
        std::string err;
        ASSERT_TRUE(kv::prepjob(j, datadir(m), &d, &err)) << err;
        ModInstance &mi = d.mi();
        ASSERT_EQ(mi.methods->onstmts(&mi, d.run->first()), 0);
        auto names = [&](int slot) {
            std::vector<std::string> out;
            // List items are 1-based int32 variable numbers into the data set's names; a number
            // out of range shows as "?" rather than reading past the names.
            const RqListSlot &ls = d.run->first()->info->slot[slot];
            for (int k = 0; k < ls.count; ++k) {
                int32_t v = static_cast<const int32_t *>(ls.items)[k];
                out.push_back(v >= 1 && size_t(v) <= d.run->ds->names.size() ? d.run->ds->names[size_t(v - 1)] : "?");
            }
            return out;
        };
        EXPECT_EQ(names(RQSLOT_CLASS), c.cls);
        EXPECT_EQ(names(RQSLOT_CONT), c.cont);
        mi.methods->onterm(&mi);
    }
}

}  // namespace

namespace {

// Stores with a pass level, as the writer never makes them: the responses
// of each pass under "Depvars/Pass<p>", the CLASS variables, the model's
// effects and "FitInfo" under "Pass<last>". Read as laid out, and checked.
TEST_F(CefStore, StoresWithAPassLevel)
{
    Model m{};
    for (const Model &x : models())
        if (std::strcmp(x.what, "union of two CLASS variables") == 0) m = x;
    ASSERT_EQ(store(m, "un").rc, 0);
    // The bytes of a store the writer made itself; each case below edits a fresh copy of them.
    std::ifstream in(lib_ / "un.kvstore", std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Everything in dir moves into a new dir/<pass>.
    auto level = [](sh::StoreWriter &w, const std::string &dir, const std::string &pass) {
        int d = w.path(dir);
        ASSERT_GE(d, 0) << dir;
        // The children are listed before the new directory is made, so the new directory is not
        // moved into itself.
        std::vector<int> k = w.kids(d);
        int p = w.dir(d, pass);
        for (int e : k) w.move(e, p);
    };
    // All four directories get the same pass name, giving the layout described above for a single
    // pass.
    auto onepass = [&](sh::StoreWriter &w, const char *pass) {
        level(w, "Depvars", pass);
        level(w, "Classvars", pass);
        level(w, "Model/Effects", pass);
        level(w, "Model/FitInfo", pass);
    };
    // The censoring variable as the one response of a second pass (its
    // listidx 0 there).
    auto twopass = [&](sh::StoreWriter &w) {
        onepass(w, "Pass2");
        int dep = w.path("Depvars");
        int p1 = w.dir(dep, "Pass1");
        // time becomes the one response of Pass1, while status stays alone in Pass2.
        w.move(w.path("Depvars/Pass2/time"), p1);
        std::string vi = w.data(w.path("Depvars/Pass2/status/VarInfo"));
        int32_t zero = 0;
        // The int32 at offset 4 + 92 of status's VarInfo is set to 0.
        std::memcpy(&vi[4 + 92], &zero, 4);
        w.setdata(w.path("Depvars/Pass2/status/VarInfo"), vi);
    };
    struct Case {
        const char *what;
        std::function<void(sh::StoreWriter &)> edit;
        std::vector<int> msgs;
        int nresp;  // the restored design's responses; -1: the source is passed over
    } cases[] = {
        {"one pass", [&](sh::StoreWriter &w) { onepass(w, "Pass1"); }, {}, 2},
        {"two passes", twopass, {}, 0},
        {"a second pass whose record counts past its own", [&](sh::StoreWriter &w) {
             twopass(w);
             std::string vi = w.data(w.path("Depvars/Pass2/status/VarInfo"));
             int32_t one = 1;
             // A value of 1 points past the one response of Pass2, so the source is passed over
             // with messages 325 and then 302.
             std::memcpy(&vi[4 + 92], &one, 4);
             w.setdata(w.path("Depvars/Pass2/status/VarInfo"), vi);
         }, {325, 302}, -1},
        {"effects without their pass level", [&](sh::StoreWriter &w) {
             // Model/Effects keeps no pass level while the rest does; this gives message 302 and
             // the source is passed over.
             level(w, "Depvars", "Pass1");
             level(w, "Classvars", "Pass1");
             level(w, "Model/FitInfo", "Pass1");
         }, {302}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh writer is loaded from the good bytes for each case, so edits never accumulate.
        sh::StoreWriter w("x");
        std::string why;
        ASSERT_TRUE(sh::StoreWriter::load(good, &w, &why)) << why;
        c.edit(w);
        // The edited store replaces pass.kvstore entirely before the score job reads it.
        std::ofstream(lib_ / "pass.kvstore", std::ios::binary | std::ios::trunc) << w.bytes();
        Ran r = runjob(scorejob(m, "pass"), datadir(m));
        std::vector<int> got;
        // Only the module's own messages numbered 300 or more are collected, in the order sent.
        for (const sh::Msg &msg : sh::host().msgs)
            if (msg.set == MSGSET_OWN && msg.id >= 300) got.push_back(msg.id);
        EXPECT_EQ(got, c.msgs) << r.text;
        // A passed-over source leaves only the fitted model's row; otherwise both rows must agree
        // on the first six statistics.
        ASSERT_EQ(r.rows.size(), c.nresp < 0 ? 1u : 2u) << r.text;
        for (int k = 0; k < 6 && c.nresp >= 0; ++k) EXPECT_EQ(r.rows[0][size_t(k)].d, r.rows[1][size_t(k)].d) << k;
        EXPECT_EQ(sh::store_openhandles(), 0);
        if (c.nresp < 0) continue;
        sh::Drive d;
        ASSERT_TRUE(kv::prepjob(scorejob(m, "pass"), datadir(m), &d, &why)) << why;
        ModInstance &mi = d.mi();
        ASSERT_EQ(mi.methods->onstmts(&mi, d.run->first()), 0);
        for (PredSource *p = mi.srchead; p; p = p->next)
            if (p->stored) {
                EXPECT_EQ(p->dctx->nresp, c.nresp);
            }
        mi.methods->onterm(&mi);
    }
}

}  // namespace

namespace {

// A stored model of more columns than the fitted one beside it: the host
// hands over the fitted model's estimates only, and the stored source is
// scored with its own, as in its store job.
TEST_F(CefStore, AStoredModelBesideASmallerFittedOne)
{
    Model m{};
    for (const Model &x : models())
        if (std::strcmp(x.what, "split polynomial, standardized") == 0) m = x;
    Ran s = store(m, "pw");
    ASSERT_EQ(s.rc, 0) << s.err;
    ASSERT_EQ(s.rows.size(), 1u);
    json j = scorejob(m, "pw");
    j.erase("effects");
    j["class"] = json::array();
    // The fitted model has age alone, so it has fewer columns than the stored model.
    j["model"] = "age";
    Ran r = runjob(j, datadir(m));
    ASSERT_EQ(r.rc, 0) << r.text;
    ASSERT_EQ(r.rows.size(), 2u) << r.text;
    EXPECT_EQ(r.rows[0].back().s, "Stored");
    // The stored row reproduces the store job's own row, which shows that it used its own
    // estimates; the fitted row differs from it.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(r.rows[0][size_t(k)].d, s.rows[0][size_t(k)].d) << k;
    EXPECT_NE(r.rows[1][0].d, s.rows[0][0].d);
}

}  // namespace
