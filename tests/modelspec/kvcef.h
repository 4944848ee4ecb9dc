// A design with constructed effects prepared from a small data set: the
// EFFECT statements of a kveff::Proc, zmoddef, then zlev (which runs the
// constructed-effect preparation and labels), and a pass over the rows.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "base/zglobal.h"
#include "base/zmem.h"
#include "design/zdesrow.h"
#include "design/zlev.h"
#include "design/zobsstat.h"
#include "host/data/shfile.h"
#include "modelspec/zmoddef.h"
#include "tests/design/kvlev.h"
#include "tests/modelspec/kveff.h"

namespace kvcef {

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string msgs() { return kveff::msgs() + " | " + sh::lastmsg(); }

struct Cef {
    kveff::Proc p;
    sh::Pool *pool = nullptr;
    ModelDesign md{};
    ObsSource os{};
    DesignCtx dc{};
    ClassVar frq{};
    explicit Cef(const std::string &csv) : p(csv.c_str())
    {
        sh::uf_reset();
        pool = sh::poolnew("cef", nullptr);
    }
    // CLASS list and MODEL text (the EFFECT statements added before); the
    // frequency variable when freq; MDFLAG_NOSTD as the stand-in's designs.
    void build(const std::string &cls, const std::string &model, bool freq, const std::string &fname = "f",
               bool fullrank = false)
    {
        md.fmtwidth = -1;
        std::string err;
        ASSERT_TRUE(p.model(cls, model, &err)) << err;
        RqStmt *m = nullptr;
        for (RqStmt &s : p.nodes)
            if (std::strcmp(s.word, "MODEL") == 0) m = &s;
        ASSERT_EQ(zmoddef(&md, p.ctx.ds, 1, 2, m, 3, 0, fullrank ? 1 : 0), 0) << kveff::msgs();
        md.flags |= MDFLAG_NOSTD;
        os.reader = static_cast<RqReader *>(p.ctx.ds);
        os.alloc = sh::alloc_of(pool);
        dc.obssrc = &os;
        dc.design = &md;
        if (freq) {
            frq.desc = sh::dataset_var(p.ds, p.varnum(fname));
            dc.freq = &frq;
        }
    }
    ~Cef()
    {
        kvlev::freedesign(dc, os);
        sh::pooldel(pool);
    }
    // Calls fn(obs, status) for every observation (1-based) after zobsstat.
    template <typename F> void each(F fn)
    {
        DcStartFn start = zmethod<DcStartFn>(dc.startpass);
        DcNextFn next = zmethod<DcNextFn>(dc.nextobs);
        ASSERT_EQ(start(&dc, &md, nullptr), 0);
        int obs = 0;
        while (next(&dc, &md)) {
            ++obs;
            int st = zobsstat(&dc, nullptr, nullptr, nullptr);
            fn(obs, st);
        }
    }
};

inline std::vector<std::string> labels(const EftVar &ev)
{
    std::vector<std::string> v;
    for (int k = 0; k < ev.ecols; ++k)
        v.push_back(ev.elabels && ev.elabels[k] ? std::string(ev.elabels[k], size_t(ev.lablens[k])) : "<null>");
    return v;
}

}  // namespace kvcef
