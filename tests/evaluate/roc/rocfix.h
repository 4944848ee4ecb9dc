// Shared set-up of the ROC tests: an instance with its pools, ProcInfo and
// output object, evaluation files made from records by zpredtab as in a
// run, and RocStates built by hand over them (requested times, or every
// event time with the ROC-point cells), for calling the estimator and the
// outputs directly.
#pragma once
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <algorithm>
#include <cfenv>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/znumutil.h"
#include "evaluate/roc/zroc.h"
#include "evaluate/zeval.h"
#include "evaluate/zpredtab.h"
#include "frame/zmodule.h"
#include "host/data/shoutds.h"
#include "host/kernel/shhost.h"
#include "host/out/shout.h"
#include "run/zout.h"
#include "run/zreqlist.h"

extern "C" const ImageInfo *mcn_main(RqHost *host, void *hostdata);

namespace hx {  // tests/evaluate/conc/test_harrell.cpp
std::map<std::string, std::vector<double>> readcsv(const std::string &path);
std::vector<std::map<std::string, std::string>> readrows(const std::string &path);
}  // namespace hx

namespace rocfix {

inline std::string m(int id) { return sh::msgf(1054, id); }

// The count of messages 1054/id sent so far.
inline int msgcount(int id)
{
    int n = 0;
    for (auto &x : sh::host().msgs)
        if (x.set == 1054 && x.id == id) ++n;
    return n;
}

// Paths of the given stroke width in an SVG file and their vertices (M
// and L commands), sorted.
inline std::vector<int> svgpaths(const std::string &svg, const std::string &w)
{
    std::vector<int> out;
    xmlDocPtr doc = xmlReadFile(svg.c_str(), nullptr, XML_PARSE_NONET);
    EXPECT_NE(doc, nullptr) << svg;
    if (!doc) return out;
    std::vector<xmlNodePtr> stack{xmlDocGetRootElement(doc)};
    while (!stack.empty()) {
        xmlNodePtr n = stack.back();
        stack.pop_back();
        for (xmlNodePtr c = n->children; c; c = c->next) stack.push_back(c);
        if (n->type != XML_ELEMENT_NODE || std::string(reinterpret_cast<const char *>(n->name)) != "path") continue;
        auto get = [&](const char *a) {
            xmlChar *v = xmlGetProp(n, reinterpret_cast<const xmlChar *>(a));
            std::string s = v ? reinterpret_cast<const char *>(v) : "";
            xmlFree(v);
            return s;
        };
        std::string style = get("style"), width = get("stroke-width");
        if (style.find("stroke-width:" + w + ";") == std::string::npos && width != w) continue;
        std::string d = get("d");
        int v = 0;
        for (char ch : d) v += ch == 'M' || ch == 'L';
        out.push_back(v);
    }
    xmlFreeDoc(doc);
    std::sort(out.begin(), out.end());
    return out;
}

struct RocFix {
    ModInstance mi{};
    EvalContext *ec = nullptr;
    FitModel fit{};
    ProcInfo proc{};
    std::vector<std::string> names;
    std::vector<SourceDesc> sd;
    RqVarDesc timedesc{};
    std::vector<RocState *> states;

    void setup()
    {
        mcn_main(&sh::host().rq, &sh::host());
        sh::reset();
        sh::out_reset();
        sh::outds_reset();
        ec = new EvalContext{};
        mi.ectx = ec;
        mi.fit = &fit;
        mi.proc = &proc;
        rqpoolopen(&mi.poola, 0, 1024, POOLF_INST, ztaskctx());
        proc.outobj = sh::out_parent();
        std::memcpy(proc.tmplprefix, "Stat", 4);
        proc.tmplprefixlen = 4;
        std::memcpy(proc.procname, "VELTA", 5);
        proc.procnamelen = 5;
        timedesc.name = "days";
        timedesc.namelen = 4;
        timedesc.label = "Days on Study";
        timedesc.labellen = 13;
        timedesc.type = 1;
    }
    void teardown()
    {
        for (RocState *rs : states) {
            for (int32_t k = 0; k < rs->lay.nblk; ++k) rs->lay.timenodes[k].cells = nullptr;
            if (rs->reqtree) rs->reqtree->release(rs->reqtree);
            rqpooldel(rs->pool);
            delete rs;
        }
        states.clear();
        zevalclr(&mi);
        delete ec;
        ec = nullptr;
        if (mi.poola) rqpooldel(mi.poola);
        mi.poola = nullptr;
        sh::out_reset();
    }

    // Evaluation files of records (time, status, f) with one prediction
    // column per entry of cols.
    void load(const std::vector<std::array<double, 3>> &recs, const std::vector<std::vector<double>> &cols,
              const std::vector<std::string> &labels)
    {
        ASSERT_EQ(zevalctx(&mi), 0);
        int32_t mcol = int32_t(cols.size());
        names = labels;
        sd.assign(size_t(mcol), SourceDesc{});
        int32_t lmax = 0;
        for (int32_t i = 0; i < mcol; ++i) {
            sd[size_t(i)].name = names[size_t(i)].c_str();
            sd[size_t(i)].namelen = int16_t(names[size_t(i)].size());
            lmax = std::max<int32_t>(lmax, int32_t(names[size_t(i)].size()));
        }
        ec->nsrc = mcol;
        ec->srcdesc = sd.data();
        ec->labelmax = lmax;
        ec->timedesc = &timedesc;
        RqUfile *f = nullptr;
        ASSERT_EQ(rqufnew(&f, &RQ_UFSPEC, 0, 0), 0);
        ASSERT_EQ(rqufseek(f, RQUF_REWRITE), 0);
        ASSERT_EQ(rqufseek(f, 0), 0);
        std::vector<double> rec(size_t(mcol) + 4);
        for (size_t k = 0; k < recs.size(); ++k) {
            rec[EVO_TIME] = recs[k][0];
            rec[EVO_STATUS] = recs[k][1];
            rec[EVO_FREQ] = recs[k][2];
            rec[EVO_INDEX] = double(k);
            for (int32_t i = 0; i < mcol; ++i) rec[size_t(EVO_PRED + i)] = cols[size_t(i)][k];
            ASSERT_EQ(rqufwrite(f, rec.data(), int(rec.size() * 8)), 0);
        }
        ec->lay.obsfile = f;
        ec->lay.obsreclen = 8 * (mcol + 4);
        ec->lay.blkrecn = mcol + 4;
        ec->lay.nobs = int32_t(recs.size());
        ASSERT_EQ(zpredtab(&mi, ec), 0);
    }

    // The fixture's records with two columns: x ("x") and -x ("negx").
    void fixturexneg()
    {
        auto c = hx::readcsv(std::string(KV_REFDIR) + "/fixture10.csv");
        std::vector<std::array<double, 3>> recs;
        for (size_t i = 0; i < c["time"].size(); ++i) recs.push_back({c["time"][i], c["status"][i], c["f"][i]});
        std::vector<double> neg = c["x"];
        for (double &v : neg) v = -v;
        load(recs, {c["x"], neg}, {"x", "negx"});
    }

    RocState *base(int32_t code)
    {
        auto *rs = new RocState{};
        states.push_back(rs);
        rqpoolopen(&rs->pool, 0, 1024, POOLF_REQ, ztaskctx());
        rs->code = code;
        rs->inst = &mi;
        rs->lay = ec->lay;
        rs->nsrc = ec->nsrc;
        rs->timetree = ec->lay.timetree;
        rs->leveltrees = ec->lay.leveltrees;
        rs->ipcw = static_cast<double *>(rs->pool->alloc(rs->pool, sizeof(double) * size_t(rs->lay.nobs), ALLOCF_ZFILL2));
        return rs;
    }
    static AucCell *cells(RocState *rs, size_t n)
    {
        auto *c = static_cast<AucCell *>(rs->pool->alloc(rs->pool, sizeof(AucCell) * n, ALLOCF_ZFILL2));
        for (size_t k = 0; k < n; ++k) c[k] = AucCell{zmissval(), 0.0, zmissval()};
        return c;
    }

    // A RocState of code 1 with a requested-time tree of the distinct times.
    RocState *state(const std::vector<double> &times, int32_t code = ROCE_AUC_IPCW)
    {
        RocState *rs = base(code);
        const int32_t m = rs->nsrc;
        rs->reqtree = ec->trees->create(ec->trees, &ZEVAL_TREEDESC.d, nullptr, nullptr);
        rs->cellblock = cells(rs, size_t(m) * times.size());
        for (double t : times) {
            if (rs->reqtree->find(&rs->reqtree->root, &t)) continue;
            auto *tn = static_cast<TimeNode *>(rs->pool->alloc(rs->pool, sizeof(TimeNode), ALLOCF_ZFILL2));
            tn->key = tn->time = t;
            tn->cells = rs->cellblock + size_t(rs->nreq++) * size_t(m);
            rs->reqtree->insert(&rs->reqtree->root, tn, nullptr);
        }
        return rs;
    }

    // A RocState of code 9 over every event time, with a CurvePt array of
    // ntimes entries on every LevelNode (tpos counts every TimeNode).
    RocState *curvestate()
    {
        RocState *rs = base(ROCE_CURVE_IPCW);
        const int32_t m = rs->nsrc, nt = rs->lay.ntimes;
        rs->cellblock = cells(rs, size_t(m) * size_t(nt));
        for (int32_t k = 0; k < nt; ++k) {
            TimeNode &tn = rs->lay.timenodes[k];
            tn.cells = tn.events != 0 ? rs->cellblock + size_t(k) * size_t(m) : nullptr;
        }
        for (int32_t i = 0; i < m; ++i) {
            RqAvlTree *t = rs->leveltrees[i];
            for (auto *ln = static_cast<LevelNode *>(t->first(&t->root)); ln; ln = static_cast<LevelNode *>(t->next(ln))) {
                auto *pts = static_cast<CurvePt *>(rs->pool->alloc(rs->pool, sizeof(CurvePt) * size_t(nt), ALLOCF_ZFILL2));
                for (int32_t k = 0; k < nt; ++k) pts[k] = CurvePt{zmissval(), zmissval()};
                ln->points = pts;
            }
        }
        return rs;
    }

    // Every event time of the loaded files gets source cells (the TimeNode tree).
    RocState *allstate(int32_t code = ROCE_AUC_IPCW)
    {
        RocState *rs = base(code);
        const int32_t m = rs->nsrc, nt = rs->lay.ntimes;
        rs->cellblock = cells(rs, size_t(m) * size_t(nt));
        for (int32_t k = 0; k < nt; ++k) {
            TimeNode &tn = rs->lay.timenodes[k];
            tn.cells = tn.events != 0 ? rs->cellblock + size_t(k) * size_t(m) : nullptr;
        }
        return rs;
    }

    static std::vector<double> sorted(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    }

    // Source cell col of the time point t.
    static AucCell &cell(RocState *rs, double t, int32_t col)
    {
        RqAvlTree *tt = zrocpoints(rs);
        auto *tn = static_cast<TimeNode *>(tt->find(&tt->root, &t));
        static AucCell none{};
        if (!tn || !tn->cells) return none;
        return static_cast<AucCell *>(tn->cells)[col];
    }

    // The ROC points of column 0 at position tpos, in ascending value (the
    // points themselves: a test may overwrite them).
    static std::vector<CurvePt *> points(RocState *rs, int32_t tpos)
    {
        std::vector<CurvePt *> v;
        RqAvlTree *t = rs->leveltrees[0];
        for (auto *ln = static_cast<LevelNode *>(t->first(&t->root)); ln; ln = static_cast<LevelNode *>(t->next(ln)))
            if (ln->points) v.push_back(&static_cast<CurvePt *>(ln->points)[tpos]);
        return v;
    }
};

// fn() with the invalid, divide-by-zero and overflow traps armed: a trap
// that fires ends the test program.
template <class Fn>
auto trapped(Fn fn)
{
    std::fenv_t env;
    std::feholdexcept(&env);
    feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
    auto rc = fn();
    fedisableexcept(FE_ALL_EXCEPT);
    std::fesetenv(&env);
    return rc;
}

// got equals want to tol relative (plus 1e-15), or both are missing.
inline bool same(double got, double want, double tol)
{
    if (std::isnan(want)) return std::isnan(got);
    return std::fabs(got - want) <= tol * std::fabs(want) + 1e-15;
}

// A random small set of records (time, status, f) and values x: sometimes a
// censored record first (t = 0.5), tied times with halves between whole
// ones, tied values (or one value), frequencies 0 to 3, sometimes a record
// of frequency 0 with the largest value and the latest time; the first
// record has frequency 1 or more.
inline void randomset(std::mt19937 &g, std::vector<std::array<double, 3>> *recs, std::vector<double> *x)
{
    recs->clear();
    x->clear();
    const int n = 1 + int(g() % 20);
    const bool onevalue = g() % 10 == 0;
    if (g() % 3 == 0) {
        recs->push_back({0.5, 0.0, double(1 + g() % 3)});
        x->push_back(double(g() % 5));
    }
    for (int k = 0; k < n; ++k) {
        double t = double(1 + g() % 8) + (g() % 4 == 0 ? 0.5 : 0.0);
        recs->push_back({t, double(g() % 2), double(g() % 4)});
        x->push_back(onevalue ? 1.0 : double(g() % 6) * 0.5);
    }
    if (g() % 3 == 0) {
        recs->push_back({30.0, 1.0, 0.0});
        x->push_back(99.0);
    }
    (*recs)[0][2] = std::max((*recs)[0][2], 1.0);
}

// A reference data set (KV_REFDIR) with its predictor columns.
inline void loadref(RocFix &f, const std::string &file, const std::vector<std::string> &px)
{
    auto c = hx::readcsv(std::string(KV_REFDIR) + "/" + file);
    std::vector<std::array<double, 3>> recs;
    for (size_t i = 0; i < c["time"].size(); ++i)
        recs.push_back({c["time"][i], c["status"][i], c.count("f") ? c["f"][i] : 1.0});
    std::vector<std::vector<double>> cols;
    for (const std::string &p : px) cols.push_back(c[p]);
    f.load(recs, cols, px);
}

}  // namespace rocfix
