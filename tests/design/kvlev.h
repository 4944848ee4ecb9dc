// A CLASS design over a small CSV for the level tests: the data set and
// statements, the design made by zmoddef from a CLASS list and a MODEL
// text, its observation source and design context, and the frequency
// variable f when the data has one; all freed with the job's pool.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "base/zglobal.h"
#include "base/zmem.h"
#include "design/zlev.h"
#include "modelspec/zmoddef.h"
#include "tests/modelspec/kveff.h"

namespace kvlev {

// What a design pass leaves in a design context and its observation
// source: the callbacks made for it and the row buffers.
inline void freedesign(DesignCtx &dc, ObsSource &os)
{
    DesignAccess &a = dc.access;
    for (RqThunk **slot : {&dc.fetch, &dc.nextobs, &dc.startpass, &a.usableresp, &a.usablewgt, &a.sscpacc,
                           &a.sscproot, &a.sscpcross, &a.sscpmata, &a.sscpmatb, &a.sscpsolve})
        if (*slot) rqcbfree(*slot);
    zfree(zg_host->defalloc, os.fmtrow);
    zfree(zg_host->defalloc, os.rawrow);
}

// A design context made ready for a pass from nothing: a new pool for the
// observation source (the old one deleted), the design's levels forgotten
// and the context's pointers into the old pool cleared.
inline void freshdesign(DesignCtx &dc, ObsSource &os, ModelDesign &md, sh::Pool *&pool, const char *poolname)
{
    if (pool) sh::pooldel(pool);
    pool = sh::poolnew(poolname, nullptr);
    os.alloc = sh::alloc_of(pool);
    zlevforget(&md);
    dc.contvals = nullptr;
    dc.levidx = nullptr;
    dc.fmtvals = nullptr;
    dc.resplink = nullptr;
    dc.codebuf = nullptr;
    dc.maxlev = 0;
    dc.access.svccache = nullptr;
}

struct LevJob {
    std::string csv;
    kveff::Proc p;
    sh::Pool *pool;
    ModelDesign md{};
    ObsSource os{};
    DesignCtx dc{};
    ClassVar frq{};
    LevJob(std::string text, const char *poolname)
        : csv(std::move(text)), p(csv.c_str()), pool(sh::poolnew(poolname, nullptr))
    {
    }
    LevJob(const LevJob &) = delete;
    LevJob &operator=(const LevJob &) = delete;
    // The design of the CLASS list and MODEL text, every CLASS variable with param.
    void build(const std::string &cls, const std::string &model, int param, bool fullrank)
    {
        md.fmtwidth = -1;
        std::string err;
        ASSERT_TRUE(p.model(cls, model, &err)) << err;
        RqStmt *m = nullptr;
        for (RqStmt &s : p.nodes)
            if (std::strcmp(s.word, "MODEL") == 0) m = &s;
        ASSERT_EQ(zmoddef(&md, p.ctx.ds, 1, 2, m, 3, 0, fullrank ? 1 : 0), 0);
        for (int k = 0; k < md.nclass; ++k) md.classvars[k].param = param;
        md.flags |= MDFLAG_NOSTD;
        os.reader = static_cast<RqReader *>(p.ctx.ds);
        os.alloc = sh::alloc_of(pool);
        dc.obssrc = &os;
        dc.design = &md;
        if (p.varnum("f") > 0) {
            frq.desc = sh::dataset_var(p.ds, p.varnum("f"));
            dc.freq = &frq;
        }
    }
    ~LevJob()
    {
        freedesign(dc, os);
        sh::pooldel(pool);
    }
};

}  // namespace kvlev
