// The item store's records in one table, the ranges the readers take from
// it and the check pass of every group read (restore/zschema.h).
//
// Rules the routines below cite:
//   K1 a count that another record determines is the one it determines:
//      an effect's columns and base columns are the ones its levels and
//      constructed members give (design/zlev.h zeffcols, the rule
//      levelization counts with), its first column follows the effects
//      before it, the estimates number the columns and the covariance
//      their p(p + 1)/2 cells, a constructed effect has members, and a
//      spline's total knots, columns per variable, columns and knot
//      vectors are the ones its degree, knot count and members give
//      (modelspec/zsplknots.h zsplshape, the rule the fit builds with).
//   K2 an index or a name two records both carry is the same in both: an
//      effect's index in its "Sizes", in its "GLMEF" and in its folder's
//      name (e.2), a constructed effect's in its "Sizes" and its folder's
//      name, a CLASS or continuous variable's list index in its VarInfo
//      and its folder's name (sex.1), and an effect's name against the
//      names of its members.
//   K3 a disagreement names the store, the item (its path from the store's
//      root) and what disagrees; the group is not used (the caller passes
//      the source over: 1054/302 or 314). Before, each of these stores was
//      scored without a word: a base column count of 0 wrote no row, two
//      swapped "Sizes" or "VarInfo" records scored a model the store does
//      not hold, a spline of no members or of another shape was built.
#include "restore/zschema.h"
#include <cstdio>
#include <cstring>
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztext.h"
#include "design/zlev.h"
#include "modelspec/zsplknots.h"
#include "restore/zstore.h"

const ZsRecord zsrecords[ZSR_N] = {
    {ZSR_HEADER, "", "6 bytes", ZSC_ONE},
    {ZSR_CREATEDBY, "CreatedBy", "i*b", ZSC_OPT},
    {ZSR_BYVARDIR, "ByVars/*", "D", ZSC_ENTRY},
    {ZSR_BYPOSITION, "ByVars/*/Position", "i", ZSC_ENTRY},
    {ZSR_BYVARINFO, "ByVars/*/VarInfo", "i*b", ZSC_ENTRY},
    {ZSR_BYLABEL, "ByVars/*/Label", "i*b", ZSC_OPT},
    {ZSR_GROUPDIR, "By.*", "D", ZSC_ENTRY},
    {ZSR_BYVALUES, "By.*/ByValues/*/Values", "i*bi*b", ZSC_ENTRY},
    {ZSR_BYLINE, "By.*/Byline", "i*c", ZSC_OPT},
    {ZSR_CONTVARINFO, "Contvars/*/VarInfo", "i*b", ZSC_ENTRY},
    {ZSR_VARLABEL, "Contvars/*/Label", "i*c", ZSC_OPT},
    {ZSR_DEPVARINFO, "Depvars/*/VarInfo", "i*b", ZSC_ENTRY},
    {ZSR_CLSVARINFO, "Classvars/*/VarInfo", "i*b", ZSC_NCLASS},
    {ZSR_CLSLEVELS, "Classvars/*/Levels", "i%db", ZSC_NCLASS},
    {ZSR_CLSINDEX, "Classvars/*/Index", "%di", ZSC_NCLASS},
    {ZSR_CLSORTHO, "Classvars/*/OrthoColMat", "%dd", ZSC_NCLASS},
    {ZSR_DVKINFO, "DVKInfo", "iii", ZSC_ONE},
    {ZSR_PARMNAMES, "ParmNames", "i*c", ZSC_OPT},
    {ZSR_MODELDIR, "Model", "D", ZSC_ONE},
    {ZSR_ZLEVMOD, "Model/ZLEVMOD", "iiiiiiiiiiiiii9ccc", ZSC_ONE},
    {ZSR_STDDIZE, "Model/stddize", "dddiccc%dd%dd%di", ZSC_OPT},
    {ZSR_GLMEF, "Model/Effects/*/GLMEF", "i*ci*ii*ii*ii*iiii", ZSC_NEFF},
    {ZSR_EFFSIZES, "Model/Effects/*/Sizes", "iiiiiiiiiiicc", ZSC_NEFF},
    {ZSR_EFFVARLISTS, "Model/Effects/*/varLists", "i%dii%di", ZSC_NEFF},
    {ZSR_EFFLEVELS, "Model/Effects/*/Levels", "%di", ZSC_NEFF},
    {ZSR_EFFCT, "Model/Effects/*/EftVarInfo/EfCt", "%di", ZSC_OPT},
    {ZSR_PARSEINFO, "Model/EftParseInfo", "i*c", ZSC_ONE},
    {ZSR_EFTVARS, "Model/EftVars", "D", ZSC_ONE},
    {ZSR_CEFSIZES, "Model/EftVars/*/Sizes", "iiiiiiiiiii", ZSC_NCEF},
    {ZSR_CEFVARLISTS, "Model/EftVars/*/varLists", "i%dii%di", ZSC_NCEF},
    {ZSR_CEFLABELS, "Model/EftVars/*/LevNames", "i%di%dc", ZSC_NCEF},
    {ZSR_LEVELMAP, "Model/EftVars/*/mmMap", "%di", ZSC_OPT},
    {ZSR_SPLSIZES, "Model/EftVars/*/SplineControl/Sizes", "iiiiiidd", ZSC_ENTRY},
    {ZSR_SPLFLAGS, "Model/EftVars/*/SplineControl/Flags", "ccccccc", ZSC_ENTRY},
    {ZSR_SPLKNOTS, "Model/EftVars/*/KnotsForVar", "ii%dd", ZSC_ENTRY},
    {ZSR_POLYSIZES, "Model/EftVars/*/PolyControl/Sizes", "iiiii", ZSC_ENTRY},
    {ZSR_POLYVECTORS, "Model/EftVars/*/PolyControl/Vectors", "%di%di%di%di", ZSC_ENTRY},
    {ZSR_POLYCENTER, "Model/EftVars/*/PolyControl/CenterScale", "i%ddi%dd", ZSC_ENTRY},
    {ZSR_LAGSCALARS, "Model/EftVars/*/LagControl/Scalars", "iiiiiii", ZSC_ENTRY},
    {ZSR_LAGVECTORS, "Model/EftVars/*/LagControl/Vectors", "%di", ZSC_ENTRY},
    {ZSR_LAGTREE, "Model/EftVars/*/LagControl/withinTree", "ii%di", ZSC_OPT},
    {ZSR_LAGSUBJECTS, "Model/EftVars/*/LagControl/Subjects", "i%di", ZSC_ENTRY},
    {ZSR_PARAMETERS, "Model/FitInfo/Parameters", "ll%ldb", ZSC_ONE},
    {ZSR_COVARIANCE, "Model/FitInfo/Covariance", "ll%ldb", ZSC_ONE},
};

const ZsFieldRow zsfields[ZSF_N] = {
    {ZSF_NBYVARS, ZSR_BYVARINFO, "the BY variable count", 1, 4096, ZSB_NUM},
    {ZSF_BYPOSITION, ZSR_BYPOSITION, "the position", 0, 0, ZSB_NUM},  // below the BY variables: zsbelow
    {ZSF_TEXTLEN, ZSR_BYVARINFO, "a text's length", 0, INT32_MAX, ZSB_NUM},
    {ZSF_NAMELEN, ZSR_GLMEF, "a name's length", 0, ZS_MAXTEXT, ZSB_NUM},
    {ZSF_LABELLEN, ZSR_CONTVARINFO, "a label's length", 0, INT32_MAX, ZSB_NUM},
    {ZSF_BYLABEL, ZSR_BYVARINFO, "a label's length", 0, 256, ZSB_NUM},
    {ZSF_COLTEXT, ZSR_PARAMETERS, "a column name's length", 0, ZS_MAXTEXT, ZSB_NUM},
    {ZSF_VARLISTIDX, ZSR_CLSVARINFO, "the list index", 0, 0, ZSB_NUM},  // below its records: zsbelow
    {ZSF_VARFMTLEN, ZSR_CLSVARINFO, "the format name's length", 0, 32, ZSB_NUM},
    {ZSF_VARNCLASSES, ZSR_CLSVARINFO, "the level count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_VARTYPE, ZSR_CLSVARINFO, "the type", 1, 2, ZSB_NUM},
    {ZSF_CLSLEVELS, ZSR_CLSLEVELS, "the level count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_CLSDISPW, ZSR_CLSLEVELS, "the level width", 1, 32767, ZSB_NUM},
    {ZSF_CLSINDEX, ZSR_CLSINDEX, "a level", 0, 0, ZSB_NUM},  // below nclasses: zsbelow
    {ZSF_CLSTRUELEN, ZSR_CLSLEVELS, "a level's raw value length", 0, 32767, ZSB_NUM},
    {ZSF_NPASS, ZSR_DEPVARINFO, "the pass count", 0, ZS_MAXPASS, ZSB_NUM},
    {ZSF_NRESP, ZSR_DEPVARINFO, "the response count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_NEFF, ZSR_ZLEVMOD, "the effect count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_NCEF, ZSR_ZLEVMOD, "the constructed-effect count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_NHOSTEFF, ZSR_ZLEVMOD, "the host's effect count", 0, INT32_MAX, ZSB_NUM},
    {ZSF_STDMEMBER, ZSR_STDDIZE, "a member", 0, 0, ZSB_NQUANT},
    {ZSF_GLMEFINDEX, ZSR_GLMEF, "the effect index", 0, 0, ZSB_NEFF},
    {ZSF_GLMEFLIST, ZSR_GLMEF, "a member count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_EFFINDEX, ZSR_EFFSIZES, "the effect index", 0, 0, ZSB_NEFF},
    {ZSF_EFFFIRSTCOL, ZSR_EFFSIZES, "the first column", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_EFFCOLS, ZSR_EFFSIZES, "the column count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_EFFBASECOLS, ZSR_EFFSIZES, "the base column count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_EFFNCOMBOS, ZSR_EFFSIZES, "the level-combination count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_EFFSTRIDE, ZSR_EFFSIZES, "the combination stride", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_EFFNCLASSM, ZSR_EFFSIZES, "the CLASS member count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_EFFNCONT, ZSR_EFFSIZES, "the continuous member count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_EFFNCEFM, ZSR_EFFSIZES, "the constructed member count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_EFFCONTM, ZSR_EFFVARLISTS, "a continuous member", 0, 0, ZSB_NQUANT},
    {ZSF_EFFCLASSM, ZSR_EFFVARLISTS, "a CLASS member", 0, 0, ZSB_NCLASS},
    {ZSF_EFFCEFM, ZSR_EFFVARLISTS, "a constructed member", 0, 0, ZSB_NCEF},
    {ZSF_EFFLEVEL, ZSR_EFFLEVELS, "a level", 0, 0, ZSB_NUM},  // below the member's levels: zsbelow
    {ZSF_CEFNAMES, ZSR_PARSEINFO, "the name count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_CEFINDEX, ZSR_CEFSIZES, "the record index", 0, 0, ZSB_NCEF},
    {ZSF_CEFNQ, ZSR_CEFSIZES, "the continuous member count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_CEFNC, ZSR_CEFSIZES, "the CLASS member count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_CEFMEMBERS, ZSR_CEFSIZES, "the member count", 1, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_CEFECOLS, ZSR_CEFSIZES, "the column count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_CEFVALSLOTS, ZSR_CEFSIZES, "the value count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_CEFLABLEN, ZSR_CEFLABELS, "a label's length", 0, 65536, ZSB_NUM},
    {ZSF_CEFGRPFIRST, ZSR_CEFSIZES, "the record holding its values", 0, 0, ZSB_NCEF},
    {ZSF_CEFQMEMBER, ZSR_CEFVARLISTS, "a continuous member", 0, 0, ZSB_NQUANT},
    {ZSF_CEFCMEMBER, ZSR_CEFVARLISTS, "a CLASS member", 0, 0, ZSB_NCLASS},
    {ZSF_CEFLEVCOL, ZSR_CEFSIZES, "a level's column", 0, 0, ZSB_NUM},  // below ecols: zsbelow
    {ZSF_SPLDEGREE, ZSR_SPLSIZES, "the degree", 0, ZS_MAXDEGREE, ZSB_NUM},
    {ZSF_SPLCOUNT, ZSR_SPLSIZES, "a knot or column count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_SPLBASIS, ZSR_SPLFLAGS, "the basis", SPLBASIS_BSPLINE, SPLBASIS_TPF, ZSB_NUM},
    {ZSF_SPLCOLS, ZSR_SPLFLAGS, "the columns asked for", 0, SPLCOLS_ALL, ZSB_NUM},
    {ZSF_SPLVARS, ZSR_SPLKNOTS, "the knot vector count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_POLYDEGREE, ZSR_POLYSIZES, "the degree", 1, ZS_MAXDEGREE, ZSB_NUM},
    {ZSF_POLYCOUNT, ZSR_POLYSIZES, "a variable or term count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_POLYSTD, ZSR_POLYSIZES, "the standardization", 0, POLYSTD_BOTH, ZSB_NUM},
    {ZSF_POLYTERM, ZSR_POLYVECTORS, "a term", 0, 0, ZSB_NUM},  // at most nterms: zsbelow nterms + 1
    {ZSF_LAGWITHIN, ZSR_LAGSCALARS, "the subject variable count", 0, 4096, ZSB_NUM},
    {ZSF_LAGCOUNT, ZSR_LAGSCALARS, "a lag, period or subject count", 0, ZS_MAXCOUNT, ZSB_NUM},
    {ZSF_LAGSPLIT, ZSR_LAGSCALARS, "the table switch", -1, INT32_MAX, ZSB_NUM},
    {ZSF_LAGSUBJNO, ZSR_LAGSUBJECTS, "a subject", 0, 0, ZSB_NUM},  // below the table's subjects: zsbelow
    {ZSF_LAGOBS, ZSR_LAGSUBJECTS, "an observation count", 0, INT32_MAX, ZSB_NUM},
    {ZSF_LAGCELL, ZSR_LAGSUBJECTS, "a lagged level", 0, 0, ZSB_NUM},  // at most nclasses: zsbelow nclasses + 1
};

bool zsin(ZsField f, int64_t v, const ModelDesign *md)
{
    const ZsFieldRow &r = zsfields[f];
    if (v < r.lo) return false;
    switch (r.bound) {
    case ZSB_NUM: return v <= r.hi;
    case ZSB_NEFF: return md && v < md->neff;
    case ZSB_NCEF: return md && v < md->ncef;
    case ZSB_NCLASS: return md && v < md->nclass;
    case ZSB_NQUANT: return md && v < md->nquant;
    }
    return false;
}

bool zsbelow(ZsField f, int64_t v, int64_t n) { return v >= zsfields[f].lo && v < n; }

// ------------------------------------------------------------------ the pass
struct ZsPass {
    ModInstance *mi;
    StoreState *st;
    ModelDesign *md;
    char grp[32];        // the group directory's path from the root ("By.2/"), or ""
    char pass[32];       // the pass level ("Pass1/"), or ""
    char **effdir;       // per effect its folder's name (group pool), null when not met
};

namespace {

constexpr int ZS_PATHCAP = 600;

const char *zsfield(ZsField f) { return zsfields[f].name; }

// K3: 1054/337, the item's value against what another record gives.
int zsdisagree(ZsPass &p, const char *item, const char *what, int64_t v, const char *by, int64_t want)
{
    StoreState *st = p.st;
    rqmsgput(MSGSET_OWN, 337, st->storenamelen, st->storename, int(std::strlen(item)), item, int(std::strlen(what)), what,
             int(v), int(std::strlen(by)), by, int(want));
    zsevup(p.mi, SEV_WARN);
    return 2;
}

// K3: 1054/338, the item's value outside its range.
int zsoutside(ZsPass &p, const char *item, ZsField f, int64_t v)
{
    StoreState *st = p.st;
    const ZsFieldRow &r = zsfields[f];
    int64_t hi = r.hi;
    switch (r.bound) {
    case ZSB_NUM: break;
    case ZSB_NEFF: hi = p.md->neff - 1; break;
    case ZSB_NCEF: hi = p.md->ncef - 1; break;
    case ZSB_NCLASS: hi = p.md->nclass - 1; break;
    case ZSB_NQUANT: hi = p.md->nquant - 1; break;
    }
    rqmsgput(MSGSET_OWN, 338, st->storenamelen, st->storename, int(std::strlen(item)), item, int(std::strlen(r.name)),
             r.name, int(v), int(r.lo), int(hi));
    zsevup(p.mi, SEV_WARN);
    return 2;
}

// The index a folder's name carries after its last point (e.3: 3), or -1.
int64_t zsfolderidx(const char *name, int len)
{
    int dot = len - 1;
    while (dot >= 0 && name[dot] != '.') --dot;
    if (dot < 0 || dot == len - 1) return -1;
    int64_t v = 0;
    for (int i = dot + 1; i < len; ++i) {
        if (name[i] < '0' || name[i] > '9' || v > ZS_MAXCOUNT) return -1;
        v = v * 10 + (name[i] - '0');
    }
    return v;
}

// The path of effect e's item from the root.
void zseffitem(const ZsPass &p, int e, const char *item, char *out)
{
    const char *dir = p.effdir && p.effdir[e] ? p.effdir[e] : "?";
    std::snprintf(out, ZS_PATHCAP, "%sModel/Effects/%s%s/%s", p.grp, p.pass, dir, item);
}

// The path of constructed-effect record i's item ("SplineControl/Sizes").
void zscefitem(const ZsPass &p, int i, const char *item, char *out)
{
    const EftVar &ev = p.md->cefs[i];
    std::snprintf(out, ZS_PATHCAP, "%sModel/EftVars/%.*s.%d/%s", p.grp, ev.enamelen, ev.ename ? ev.ename : "", i, item);
}

// Lists directory name under parent (through the pass level when pass),
// each entry directory opened for fn(entry, its name). 0 or fn's result.
template <typename Fn> int zswalk(ZsPass &p, void *parent, const char *name, bool pass, Fn fn)
{
    StoreState *st = p.st;
    void *dir = nullptr, *pd = nullptr;
    if (!parent || zrdopen(st, parent, name, -1, ISKIND_DIR, &dir, true) != 0) return 0;
    int rc = pass ? (zpassdir(st, dir, &pd, 1) == 0 ? 0 : 2) : 0;
    if (!pass) pd = dir;
    if (!rc) rc = zlist(st, pd, [&](const DirEntry &de) -> int32_t {
        if (de.kind != ISKIND_DIR) return 0;
        void *ed = nullptr;
        if (zrdopen(st, pd, de.name, de.namelen, ISKIND_DIR, &ed, true) != 0) return 0;
        int r = fn(ed, de);
        zclose(st, ed, 1);
        return r;
    });
    if (pd && pd != dir) zclose(st, pd, 1);
    zclose(st, dir, 1);
    return rc;
}

// The first int of item name under dir into *v: 0, or ISST_NOTFOUND when absent.
int32_t zsfirstint(StoreState *st, void *dir, const char *name, int32_t *v)
{
    void *it = nullptr;
    if (int32_t rc = zrdopen(st, dir, name, -1, ISKIND_ITEM, &it, true)) return rc;
    int32_t rc = zrdint(st, it, v);
    zclose(st, it, 0);
    return rc;
}

// ------------------------------------------------------------------ the rules
// K2: each effect folder's "Sizes" index against its "GLMEF" and its name.
int zseffindex(ZsPass &p)
{
    ModelDesign *md = p.md;
    StoreState *st = p.st;
    if (md->neff <= 0) return 0;
    p.effdir = static_cast<char **>(zalloc(st->grppool, zmulsize(size_t(md->neff), 8), ALLOCF_ZFILL));
    if (!p.effdir) return 2;
    return zswalk(p, st->modeldir, "Effects", true, [&](void *ed, const DirEntry &de) -> int {
        char item[ZS_PATHCAP], by[ZS_PATHCAP];
        std::snprintf(item, sizeof item, "%sModel/Effects/%s%.*s/Sizes", p.grp, p.pass, int(de.namelen), de.name);
        int32_t k = -1, kg = -1;
        if (zsfirstint(st, ed, "Sizes", &k) != 0) return 0;  // the reader refused it
        if (!zsin(ZSF_EFFINDEX, k, md)) return zsoutside(p, item, ZSF_EFFINDEX, k);
        if (zsfirstint(st, ed, "GLMEF", &kg) == 0 && kg != k) {
            std::snprintf(by, sizeof by, "%sModel/Effects/%s%.*s/GLMEF gives", p.grp, p.pass, int(de.namelen), de.name);
            return zsdisagree(p, item, zsfield(ZSF_EFFINDEX), k, by, kg);
        }
        const int64_t n = zsfolderidx(de.name, de.namelen);
        if (n >= 0 && n != k) return zsdisagree(p, item, zsfield(ZSF_EFFINDEX), k, "its folder's name gives", n);
        if (!p.effdir[k]) {
            p.effdir[k] = static_cast<char *>(zalloc(st->grppool, size_t(de.namelen) + 1, ALLOCF_NOFILL));
            if (!p.effdir[k]) return 2;
            std::memcpy(p.effdir[k], de.name, de.namelen);
            p.effdir[k][de.namelen] = 0;
        }
        return 0;
    });
}

// K1: each effect's columns and base columns against its levels (327).
int zseffcols(ZsPass &p)
{
    const ModelDesign *md = p.md;
    for (int e = 0; e < md->neff; ++e) {
        const GlmEffect *g = &md->effects[e];
        const ZEffCols want = zeffcols(md, e);
        if (want.cols != g->effcols) {
            const char *nm = g->name ? g->name : "";
            rqmsgput(MSGSET_OWN, 327, p.st->storenamelen, p.st->storename, int(std::strlen(nm)), nm, g->effcols,
                     want.cols < 0 ? 0 : int(want.cols));
            zsevup(p.mi, SEV_WARN);
            return 2;
        }
        // An effect without columns writes nothing, whatever its base.
        if (g->effcols > 0 && want.base != g->basecols) {
            char item[ZS_PATHCAP];
            zseffitem(p, e, "Sizes", item);
            return zsdisagree(p, item, zsfield(ZSF_EFFBASECOLS), g->basecols, "the effect's levels give", want.base);
        }
    }
    return 0;
}

// K1: each effect's first column just after the columns of those before it.
int zsfirstcol(ZsPass &p)
{
    const ModelDesign *md = p.md;
    int64_t at = 0;
    for (int e = 0; e < md->neff; ++e) {
        const GlmEffect *g = &md->effects[e];
        if (g->firstcol != at) {
            char item[ZS_PATHCAP];
            zseffitem(p, e, "Sizes", item);
            return zsdisagree(p, item, zsfield(ZSF_EFFFIRSTCOL), g->firstcol, "the columns of the effects before it give", at);
        }
        at += g->effcols;
    }
    return 0;
}

// The descriptor name of a member variable, or null.
const RqVarDesc *zsmemberdesc(const ModelDesign *md, bool cls, int idx)
{
    if (cls) return idx >= 0 && idx < md->nclass ? md->classvars[idx].desc : nullptr;
    return idx >= 0 && idx < md->nquant ? md->quantvars[idx].desc : nullptr;
}

// K2: an effect's stored name against its members' names: the names the
// name is made of ("a*b", "a(b)", "a*b(c d)") are its members, each once.
// Effects of constructed members, names that may be cut at the name limit
// and names with level values (a(b=1)) are not compared.
int zseffname(ZsPass &p)
{
    const ModelDesign *md = p.md;
    for (int e = 0; e < md->neff; ++e) {
        const GlmEffect *g = &md->effects[e];
        const int nm = g->ncont + g->nclassm;
        if (!g->name || g->ncefm || nm == 0 || nm > 64 || !g->effnode) continue;
        const int len = int(std::strlen(g->name));
        if ((md->namelimit > 0 && len >= md->namelimit) || std::strchr(g->name, '=')) continue;
        const RqVarDesc *mem[64];
        bool used[64] = {};
        bool ok = true;
        for (int m = 0; m < nm && ok; ++m) {
            mem[m] = m < g->ncont ? zsmemberdesc(md, false, g->contm ? g->contm[m] : -1)
                                  : zsmemberdesc(md, true, g->classm ? g->classm[m - g->ncont] : -1);
            if (!mem[m] || !mem[m]->name) ok = false;
        }
        if (!ok) continue;  // the binding of members is the readers' (R1)
        int tokens = 0;
        for (int i = 0; i < len && ok;) {
            while (i < len && std::strchr("*() ", g->name[i])) ++i;
            int j = i;
            while (j < len && !std::strchr("*() ", g->name[j])) ++j;
            if (j == i) break;
            ++tokens;
            int hit = -1;
            for (int m = 0; m < nm && hit < 0; ++m)
                if (!used[m] && zcollcmp(g->name + i, j - i, mem[m]->name, mem[m]->namelen, 0) == 0) hit = m;
            if (hit < 0) ok = false;
            else used[hit] = true;
            i = j;
        }
        if (ok && tokens == nm) continue;
        char names[ZS_PATHCAP];
        int o = 0;
        for (int m = 0; m < nm && o < ZS_PATHCAP - 2; ++m)
            o += std::snprintf(names + o, size_t(ZS_PATHCAP - o), "%s%.*s", m ? "*" : "", int(mem[m]->namelen), mem[m]->name);
        rqmsgput(MSGSET_OWN, 339, p.st->storenamelen, p.st->storename, len, g->name, int(std::strlen(names)), names);
        zsevup(p.mi, SEV_WARN);
        return 2;
    }
    return 0;
}

// K2: the list index of each variable whose folder's name carries one.
int zsvarindex(ZsPass &p, void *parent, const char *dirname, bool pass)
{
    StoreState *st = p.st;
    return zswalk(p, parent, dirname, pass, [&](void *ed, const DirEntry &de) -> int {
        const int64_t n = zsfolderidx(de.name, de.namelen);
        VarInfo vi{};
        if (n < 0 || zrdvarinfo(st, ed, &vi) != 0 || vi.listidx == n) return 0;
        char item[ZS_PATHCAP];
        std::snprintf(item, sizeof item, "%s%s/%s%.*s/VarInfo", parent == st->root ? "" : p.grp, dirname,
                      pass ? p.pass : "", int(de.namelen), de.name);
        return zsdisagree(p, item, "the list index", vi.listidx, "its folder's name gives", n);
    });
}
int zsclsindex(ZsPass &p) { return p.md->nclass > 0 ? zsvarindex(p, p.st->grpdir, "Classvars", true) : 0; }
int zscontindex(ZsPass &p) { return p.md->nquant > 0 ? zsvarindex(p, p.st->root, "Contvars", false) : 0; }

// K2: each constructed-effect folder's "Sizes" index against its name.
int zscefindex(ZsPass &p)
{
    StoreState *st = p.st;
    if (p.md->ncef <= 0) return 0;
    return zswalk(p, st->modeldir, "EftVars", false, [&](void *ed, const DirEntry &de) -> int {
        int32_t i = -1;
        const int64_t n = zsfolderidx(de.name, de.namelen);
        if (n < 0 || zsfirstint(st, ed, "Sizes", &i) != 0 || i == n) return 0;
        char item[ZS_PATHCAP];
        std::snprintf(item, sizeof item, "%sModel/EftVars/%.*s/Sizes", p.grp, int(de.namelen), de.name);
        return zsdisagree(p, item, zsfield(ZSF_CEFINDEX), i, "its folder's name gives", n);
    });
}

// K1: a constructed effect is made of members.
int zscefmembers(ZsPass &p)
{
    for (int i = 0; i < p.md->ncef; ++i) {
        const EftVar &ev = p.md->cefs[i];
        const int64_t n = int64_t(ev.nqmembers) + ev.ncmembers;
        if (zsin(ZSF_CEFMEMBERS, n)) continue;
        char item[ZS_PATHCAP];
        zscefitem(p, i, "Sizes", item);
        return zsoutside(p, item, ZSF_CEFMEMBERS, n);
    }
    return 0;
}

// K1: a spline's knots and columns against its degree, knot count and members.
int zssplshape(ZsPass &p)
{
    for (int i = 0; i < p.md->ncef; ++i) {
        const EftVar &ev = p.md->cefs[i];
        const SplineControl *sc = ev.splinectl;
        if (ev.ceftype != CEFTYPE_SPLINE || !sc || ev.sharesvals) continue;
        const ZSplShape s = zsplshape(sc);
        if (s.knots < 0) continue;
        char item[ZS_PATHCAP];
        zscefitem(p, i, "SplineControl/Sizes", item);
        if (sc->totknots != s.knots * ev.nqmembers)
            return zsdisagree(p, item, "the total knot count", sc->totknots, "its degree, knot count and members give",
                              s.knots * ev.nqmembers);
        if (sc->varcols != s.cols)
            return zsdisagree(p, item, "the column count of a variable", sc->varcols, "its degree and knot count give", s.cols);
        if (!sc->splitcols && ev.ecols != s.cols * ev.nqmembers) {
            zscefitem(p, i, "Sizes", item);
            return zsdisagree(p, item, zsfield(ZSF_CEFECOLS), ev.ecols, "its spline's columns and members give",
                              s.cols * ev.nqmembers);
        }
        for (int j = 0; sc->varknots && j < ev.nqmembers; ++j)
            if (sc->varknots[j] != s.knots) {
                zscefitem(p, i, "KnotsForVar", item);
                return zsdisagree(p, item, "the knot count of a variable", sc->varknots[j], "its spline's Sizes give", s.knots);
            }
    }
    return 0;
}

// "ll" of item name under the group's "FitInfo" (its pass level): the
// element count, or -1 when the item is absent or cannot be read (its load
// says so later: 323, 324).
int64_t zsfitcount(StoreState *st, const char *name)
{
    void *fit = nullptr, *pd = nullptr, *item = nullptr;
    int64_t n = -1;
    if (!st->modeldir || zrdopen(st, st->modeldir, "FitInfo", 7, ISKIND_DIR, &fit, true) != 0) return -1;
    if (zpassdir(st, fit, &pd, 1) == 0) {
        if (zrdopen(st, pd, name, -1, ISKIND_ITEM, &item, true) == 0) {
            int32_t s = 0, c = 0;
            if (rqitemread(item, "ll", &s, &c) == 0 && c >= 0) n = c;
            zclose(st, item, 0);
        }
        if (pd != fit) zclose(st, pd, 1);
    }
    zclose(st, fit, 1);
    return n;
}

// K1: the estimates number the columns, the covariance their cells (328, 329;
// the counts as they are: n columns need more than 2^31 cells from n = 65536).
int zsfitcounts(ZsPass &p)
{
    StoreState *st = p.st;
    const int64_t n = p.md->ncols;
    const int64_t nest = zsfitcount(st, "Parameters");
    if (nest >= 0 && nest != n) {
        rqmsgput(MSGSET_OWN, 328, st->storenamelen, st->storename, double(nest), double(n));
        zsevup(p.mi, SEV_WARN);
        return 2;
    }
    const int64_t ncov = zsfitcount(st, "Covariance");
    if (ncov >= 0 && ncov != n * (n + 1) / 2) {
        rqmsgput(MSGSET_OWN, 329, st->storenamelen, st->storename, double(ncov), double(n), double(n * (n + 1) / 2));
        zsevup(p.mi, SEV_WARN);
        return 2;
    }
    return 0;
}

}  // namespace

const ZsRule zsrules[] = {
    {ZSR_EFFSIZES, "its GLMEF and its folder's name (the effect index)", zseffindex},
    {ZSR_EFFSIZES, "the effect's levels and constructed members (its columns and base columns)", zseffcols},
    {ZSR_EFFSIZES, "the columns of the effects before it (its first column)", zsfirstcol},
    {ZSR_GLMEF, "the names of its members (its name)", zseffname},
    {ZSR_CLSVARINFO, "its folder's name (the list index)", zsclsindex},
    {ZSR_CONTVARINFO, "its folder's name (the list index)", zscontindex},
    {ZSR_CEFSIZES, "its folder's name (the record index)", zscefindex},
    {ZSR_CEFSIZES, "its type (a member at least)", zscefmembers},
    {ZSR_SPLSIZES, "its degree, knot count and members (knots and columns)", zssplshape},
    {ZSR_PARAMETERS, "the design's columns (the estimates and covariance cells)", zsfitcounts},
};
const int zsnrules = int(sizeof zsrules / sizeof *zsrules);

int zschemacheck(ModInstance *mi, StoreState *st, ModelDesign *md)
{
    ZsPass p{mi, st, md, {}, {}, nullptr};
    if (st->nbyvars > 0 && st->curgroup > 0) std::snprintf(p.grp, sizeof p.grp, "By.%d/", st->curgroup);
    if (st->pass > 0) std::snprintf(p.pass, sizeof p.pass, "Pass%d/", st->pass);
    for (int r = 0; r < zsnrules; ++r)
        if (int rc = zsrules[r].check(p)) return rc;
    return 0;
}
