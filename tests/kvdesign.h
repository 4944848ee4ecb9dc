// A continuous fitted design made by hand, for the tests that give a data
// pass or a run model sources of their own without the module's design
// builder: one QuantVar per variable (not standardized), one GlmEffect of one
// column per effect (the product of its members; an intercept has none),
// full rank. The procedure drivers build theirs with zmoddef and zlev.
#pragma once
#include <algorithm>
#include <cctype>
#include <deque>
#include <sstream>
#include <string>
#include <vector>
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "design/zdesrow.h"
#include "design/zobs.h"
#include "design/zobsstat.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"

namespace kv {

struct ContDesign {
    ModelDesign md{};
    std::vector<QuantVar> quant;
    std::vector<GlmEffect> effs;
    std::deque<std::vector<int32_t>> members;
    std::deque<std::string> names;
    std::vector<uint8_t> scratch;     // 16 bytes per effect (the design's effscratch)
    ObsSource os{};
    DesignCtx dc{};
};

inline std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '*') { out.push_back(cur); cur.clear(); }
        else cur += c;
    }
    out.push_back(cur);
    return out;
}

inline std::string upper(std::string s)
{
    for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Effects separated by blanks, each a '*'-joined list of numeric variables
// of ds that are not in classes; intercept: an "Intercept" effect first.
inline bool cont_design(sh::DataSet *ds, const std::string &effects, const std::vector<std::string> &classes,
                        bool intercept, ContDesign *fd, std::string *error)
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
        for (const std::string &v : split(t)) {
            if (v.empty() || v.find_first_of("()|@$-.") != std::string::npos)
                return fail("effect \"" + t + "\": only continuous variables and their crossings (a*b) are evaluated");
            for (const std::string &c : classes)
                if (upper(c) == upper(v)) return fail("effect \"" + t + "\": \"" + v + "\" is a CLASS variable; CLASS effects are not evaluated by this driver");
            int num = sh::dataset_varnum(ds, v);
            RqVarDesc *d = num ? sh::dataset_var(ds, num) : nullptr;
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
        q.desc = sh::dataset_var(ds, qvars[k]);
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
    fd->os.reader = static_cast<RqReader *>(sh::dataset_handle(ds));
    fd->os.alloc = sh::host().rq.defalloc;
    fd->dc = DesignCtx{};
    fd->dc.obssrc = &fd->os;
    fd->dc.design = &md;
    return true;
}

// Every observation's status and design row through the evaluation
// routines, as the bytes of each (the status, then the row's doubles): two
// designs give the same rows exactly when these are equal.
inline std::vector<std::string> designrows(DesignCtx *dc)
{
    std::vector<std::string> out;
    RqAlloc *a = sh::host().rq.defalloc;
    if (zevalinit(dc, a) != 0) return out;
    ModelDesign *md = dc->design;
    std::vector<double> row(size_t(md->ncols > 0 ? md->ncols : 1)), resp(size_t(dc->nresp > 0 ? dc->nresp : 1));
    zobsrewind(dc, md, nullptr);
    while (zobsnext(dc, md) == 1) {
        int st = zobsstat(dc, resp.data(), nullptr, nullptr);
        std::fill(row.begin(), row.end(), 0.0);
        zdesrow(dc, dc->contvals, dc->levidx, row.data());
        std::string b(reinterpret_cast<const char *>(&st), sizeof st);
        b.append(reinterpret_cast<const char *>(row.data()), row.size() * sizeof(double));
        out.push_back(b);
    }
    return out;
}

}  // namespace kv
