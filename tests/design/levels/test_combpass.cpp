// The level-combination pass on the calling thread (zcombpass): levels from
// the level pass over tests/data/combopass.csv (A in {1, 2}, B in {x, y};
// data (1,x), (2,y), (2,x)), then the pass over the same or another data set.
// An unknown level is status 0x0A (zobsstat), so the observation is left out
// unless KEEPALL; only KEEPALL reaches the tuples holding -1 (passed over).
#include <gtest/gtest.h>
#include <cstring>
#include <deque>
#include <string>
#include <vector>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "design/levels/zcombpass.h"
#include "design/levels/zlevpass.h"
#include "design/levels/zlevtab.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"
#include "tests/kvtest.h"

namespace {

const std::string kData = std::string(KV_SOURCE_DIR) + "/tests/data/";

using Rows = std::vector<std::vector<int>>;

struct Combo {
    sh::DataSet *ds = nullptr, *ds2 = nullptr;
    sh::Pool *pool = nullptr;
    RqAlloc *a = nullptr;
    ClassVar cls[2]{};
    std::vector<GlmEffect> eff;
    std::deque<std::vector<int32_t>> ints;
    ModelDesign md{};
    DesignCtx dc{};

    void build(const char *levelsfile, const char *passfile)
    {
        std::string err;
        ds = sh::dataset_load(kData + levelsfile, &err);
        ASSERT_NE(ds, nullptr) << err;
        ds2 = sh::dataset_load(kData + passfile, &err);
        ASSERT_NE(ds2, nullptr) << err;
        pool = sh::poolnew("combo test", nullptr);
        a = sh::alloc_of(pool);
        const char *names[2] = {"A", "B"};
        for (int k = 0; k < 2; ++k) {
            cls[k].desc = sh::dataset_var(ds, sh::dataset_varnum(ds, names[k]));
            cls[k].dispw = -1;
            cls[k].order = 'M';
        }
        md.nclass = 2;
        md.classvars = cls;
        LevelizeCtx *lc = zlevctx(sh::dataset_handle(ds), &md);
        ASSERT_NE(lc, nullptr);
        ASSERT_EQ(zlevpass(sh::dataset_handle(ds), lc, &md), 0);
        for (int j = 0; j < 2; ++j) {
            char **t = nullptr;
            ASSERT_EQ(zlevtable(a, lc, &md, j, &t), 2);
        }
        for (RqThunk *t : {lc->lstart, lc->lnext, lc->lfetch})
            if (t && rqthunkfn(t) != static_cast<void *>(t)) rqcbfree(t);
        rqpooldel(lc->lpool);
        // The pass data set's descriptors are those of ds2.
        for (int k = 0; k < 2; ++k) cls[k].desc = sh::dataset_var(ds2, sh::dataset_varnum(ds2, names[k]));
    }
    int32_t *list(std::vector<int32_t> v)
    {
        ints.push_back(std::move(v));
        return ints.back().data();
    }
    void effect(std::vector<int32_t> cross, std::vector<int32_t> nest)
    {
        GlmEffect g{};
        std::vector<int32_t> cm = cross;
        cm.insert(cm.end(), nest.begin(), nest.end());
        g.ncross = int(cross.size());
        g.nnest = int(nest.size());
        g.nclassm = int(cm.size());
        g.classm = list(cm);
        g.crossm = g.classm;
        g.nestm = g.classm + g.ncross;
        g.effcols = 1;
        eff.push_back(g);
    }
    void ready()
    {
        md.neff = int(eff.size());
        md.effects = eff.data();
        dc.design = &md;
        ASSERT_EQ(zevalinit(&dc, a), 0);
        dc.obssrc->reader = static_cast<RqReader *>(sh::dataset_handle(ds2));
    }
    Rows table(int e)
    {
        Rows out;
        const GlmEffect &g = eff[size_t(e)];
        for (int r = 0; r < g.ncombos; ++r) {
            std::vector<int> row;
            for (int m = 0; m < g.nclassm; ++m) row.push_back(g.combos[size_t(r) * size_t(g.nclassm) + size_t(m)]);
            out.push_back(row);
        }
        return out;
    }
    ~Combo()
    {
        for (RqThunk **slot : {&dc.fetch, &dc.startpass, &dc.nextobs})
            if (*slot && rqthunkfn(*slot) != static_cast<void *>(*slot)) rqcbfree(*slot);
        if (dc.obssrc) {
            zfree(zdefalloc(), dc.obssrc->fmtrow);
            zfree(zdefalloc(), dc.obssrc->rawrow);
        }
        if (pool) sh::pooldel(pool);
        sh::dataset_free(ds);
        sh::dataset_free(ds2);
    }
};

class CombPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
    }
};

}  // namespace

TEST_F(CombPass, CrossedNestedAndPlainEffects)
{
    Combo c;
    c.build("combopass.csv", "combopass.csv");
    c.effect({}, {});          // no CLASS members
    c.effect({0}, {});         // A
    c.effect({0, 1}, {});      // A*B
    c.effect({1}, {0});        // B(A)
    c.effect({1, 0}, {});      // B*A
    c.ready();
    ASSERT_EQ(zcombpass(&c.dc), 0);
    // Levels: A 1 -> 0, 2 -> 1; B x -> 0, y -> 1.
    EXPECT_EQ(c.eff[0].ncombos, 1);
    EXPECT_EQ(c.eff[0].combos, nullptr);
    EXPECT_EQ(c.table(1), (Rows{{0}, {1}}));
    EXPECT_EQ(c.table(2), (Rows{{0, 0}, {1, 0}, {1, 1}})) << "(1,x), (2,x), (2,y)";
    EXPECT_EQ(c.table(3), (Rows{{0, 0}, {0, 1}, {1, 1}})) << "B first, sorted by A then B: (x,1), (x,2), (y,2)";
    EXPECT_EQ(c.table(4), (Rows{{0, 0}, {0, 1}, {1, 1}})) << "B*A: (x,1), (x,2), (y,2)";
}

TEST_F(CombPass, UnknownLevelsAndKeepAll)
{
    // combopass2.csv: (1,x), (3,y) with A = 3 unknown, (2,x), (1,z) with
    // B = z unknown, (2,y).
    for (int keepall = 0; keepall < 2; ++keepall) {
        SCOPED_TRACE(keepall ? "KEEPALL" : "default");
        sh::reset();
        Combo c;
        c.build("combopass.csv", "combopass2.csv");
        c.effect({0, 1}, {});
        c.ready();
        if (keepall) c.md.flags2 |= MDFLAG2_KEEPALL;
        ASSERT_EQ(zcombpass(&c.dc), 0);
        if (keepall) EXPECT_EQ(c.table(0), (Rows{{0, 0}, {1, 0}, {1, 1}})) << "tuples with -1 passed over";
        else EXPECT_EQ(c.table(0), (Rows{{0, 0}, {1, 0}, {1, 1}})) << "status 0x0A: the observation is not used";
    }
}

TEST_F(CombPass, AllocationFailuresLeaveNoTables)
{
    for (long k = 1;; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        sh::reset();
        Combo c;
        c.build("combopass.csv", "combopass.csv");
        c.effect({0, 1}, {});
        c.effect({1}, {0});
        c.ready();
        const size_t live = sh::live_blocks(c.pool);
        sh::host().failnth = sh::alloc_count() + k;
        int rc = zcombpass(&c.dc);
        const bool hit = sh::alloc_count() >= sh::host().failnth;
        sh::host().failnth = 0;
        // A result of 0 is the whole table (a block the pass can do without,
        // such as the unformatted record map); the formatted record map
        // among the failures: the observation would come out missing, so
        // the pass fails rather than finding fewer combinations.
        if (rc == 0) {
            EXPECT_EQ(c.table(0), (Rows{{0, 0}, {1, 0}, {1, 1}}));
            EXPECT_EQ(c.eff[1].ncombos, 3);
            if (!hit) break;
            continue;
        }
        EXPECT_EQ(rc, ZRC_NOMEM);
        EXPECT_TRUE(sh::sent(505, 72));
        for (auto &g : c.eff) {
            EXPECT_EQ(g.ncombos, 0);
            EXPECT_EQ(g.combos, nullptr);
        }
        EXPECT_EQ(sh::live_blocks(c.pool), live) << "no table is left";
        ASSERT_LT(k, 60);
    }
}

// A pass that cannot start has read nothing: result 3, no tables.
static int nostart(DesignCtx *, ModelDesign *, void *) { return 1; }

TEST_F(CombPass, FailedStartLeavesNoTables)
{
    Combo c;
    c.build("combopass.csv", "combopass.csv");
    c.effect({0, 1}, {});
    c.ready();
    if (c.dc.startpass) rqcbfree(c.dc.startpass);
    c.dc.startpass = nullptr;
    ASSERT_EQ(zbindm(reinterpret_cast<void *>(&nostart), &c.dc.startpass), 0);
    EXPECT_EQ(zcombpass(&c.dc), ZRC_FAIL);
    EXPECT_EQ(c.eff[0].ncombos, 0);
    EXPECT_EQ(c.eff[0].combos, nullptr);
}
