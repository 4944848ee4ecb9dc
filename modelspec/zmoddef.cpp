// Building the design description of a model (modelspec/zmoddef.h).
#include "modelspec/zmoddef.h"
#include <climits>
#include <cstring>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztext.h"
#include "modelspec/zeffchain.h"
#include "modelspec/zeffstmt.h"

namespace {

// Zero bytes yields null with no message, so callers test a null result only together with a
// nonzero count; a failed nonzero request posts message 505 and returns null.
void *zblk(size_t n, int flags)
{
    void *p = n ? zalloc(zdefalloc(), n, flags) : nullptr;
    if (n && !p) rqmsgput(505, 72);
    return p;
}

// A missing descriptor or name gives an empty string of length 0, so zeffname can append any
// member without its own null checks.
const char *descname(const RqVarDesc *d, int *len)
{
    *len = d && d->name ? d->namelen : 0;
    return d && d->name ? d->name : "";
}

}  // namespace

// Linear bytewise search over count entries of width bytes each; a miss returns count, not -1, so
// callers test the result with "< count".
int zfindfixed(const void *table, int count, const void *key, int width)
{
    const char *t = static_cast<const char *>(table);
    for (int i = 0; i < count; ++i)
        if (std::memcmp(t + size_t(i) * size_t(width), key, size_t(width)) == 0) return i;
    return count;
}

// Joins continuous names, constructed-member enames and crossed CLASS names with "*", then the
// nested names in parentheses; for continuous X, crossed A and nested B the buffer goes "X*A*",
// then "X*A(", then "X*A(B*", and ends as "X*A(B)". On allocation failure g->name is left as it
// was.
void zeffname(ModelDesign *md, GlmEffect *g)
{
    char buf[4096];
    int o = 0;
    auto app = [&](const char *t, int n) {
        // A piece that would not fit, with one byte kept spare, is dropped whole rather than cut,
        // so an over-long name simply loses its later parts.
        if (n > 0 && o + n < int(sizeof buf) - 1) {
            std::memcpy(buf + o, t, size_t(n));
            o += n;
        }
    };
    int n;
    for (int i = 0; i < g->ncont; ++i) {
        const char *t = descname(md->quantvars[g->contm[i]].desc, &n);
        app(t, n);
        app("*", 1);
    }
    for (int i = 0; i < g->ncefm; ++i) {
        const EftVar &e = md->cefs[g->cefm[i]];
        app(e.ename, e.enamelen);
        app("*", 1);
    }
    for (int i = 0; i < g->ncross; ++i) {
        const char *t = descname(md->classvars[g->crossm[i]].desc, &n);
        app(t, n);
        app("*", 1);
    }
    if (g->nnest > 0) {
        // The trailing "*" of the preceding part becomes the "("; with no preceding part the "("
        // is appended instead, giving "(B)".
        if (o > 0) buf[o - 1] = '(';
        else app("(", 1);
        for (int i = 0; i < g->nnest; ++i) {
            const char *t = descname(md->classvars[g->nestm[i]].desc, &n);
            app(t, n);
            app("*", 1);
        }
        // The "*" after the last nested name becomes the ")".
        buf[o - 1] = ')';
    } else if (o > 0) {
        // Without a nested part, only the trailing "*" is dropped.
        --o;
    }
    // The finished name, parentheses included, is cut to namelimit characters, which zmoddef sets
    // to 20 unless the statement context gives another value.
    if (md->namelimit > 0 && o > md->namelimit) o = md->namelimit;
    char *name = static_cast<char *>(zblk(size_t(o) + 1, ALLOCF_NOFILL));
    if (!name) return;
    std::memcpy(name, buf, size_t(o));
    name[o] = 0;
    g->name = name;
}

namespace {

// Step 2: the continuous variables, the listed ones (their descriptors) and
// the extra ones after them. 3: a listed variable is character.
int zmdquant(ModelDesign *md, void *ds, const RqListSlot *cl, bool listed)
{
    const ExtraVars *xv = md->extravars;
    const int ncontl = cl ? cl->count : 0;
    if (!listed && !(xv && xv->ncont > 0)) return 0;
    int n = ncontl + (xv ? xv->ncont : 0);
    // Zero-filled, so QuantVar fields that are not set here start at zero; with n of 0 this is
    // null and the function still succeeds with nquant 0.
    auto *q = static_cast<QuantVar *>(zblk(zmulsize(size_t(n), sizeof(QuantVar)), ALLOCF_ZFILL));
    if (n && !q) return 1;
    for (int i = 0; i < ncontl; ++i) {
        int vn = static_cast<const int32_t *>(cl->items)[i];
        q[i].desc = nullptr;
        rqvarinfo(ds, vn, &q[i].desc);
        if (!q[i].desc) return 1;  // a listed variable without descriptor
        // The descriptor records the variable number it was looked up by.
        q[i].desc->varnum = vn;
        if (q[i].desc->type != 1) {  // its text has no number: it belongs in the CLASS list
            rqmsgput(MSGSET_OWN, 222, int(q[i].desc->namelen), q[i].desc->name);
            return 3;
        }
    }
    // One counter, starting at zero, is passed by address to every fill call for the extra
    // variables.
    int32_t counter = 0;
    for (int i = ncontl; i < n; ++i) xv->fill(xv->contctx, ds, &q[i], &counter);
    md->nquant = n;
    md->quantvars = q;
    return 0;
}

// Step 3: the CLASS variables, listed then extra, with the defaults of
// step 1 and their display widths.
int zmdclass(ModelDesign *md, void *ds, const RqListSlot *kl, bool listed)
{
    const ExtraVars *xv = md->extravars;
    const int nclsl = kl ? kl->count : 0;
    if (!listed && !(xv && xv->nclass > 0)) return 0;
    // Format preparation covers only the listed variables, before their descriptors are read.
    if (nclsl > 0) rqvarfmtprep(ds, 70, static_cast<const int32_t *>(kl->items), nclsl);
    int n = nclsl + (xv ? xv->nclass : 0);
    auto *c = static_cast<ClassVar *>(zblk(zmulsize(size_t(n), sizeof(ClassVar)), ALLOCF_ZFILL));
    if (n && !c) return 1;
    // fmtoff is the running sum of earlier display widths: widths 3, 5 and 2 give offsets 0, 3 and
    // 8, totfmtw 10 and maxfmtw 5.
    md->totfmtw = md->maxfmtw = 0;
    int32_t counter = 0;
    for (int i = 0; i < n; ++i) {
        ClassVar &v = c[i];
        // Every variable starts with order 'U', not md->deforder; parameterization, missing level,
        // reference and descending come from the step-1 defaults.
        v.order = 'U';
        v.param = md->defparam;
        v.misslevel = md->defmiss;
        v.refidx = md->defref;
        v.descending = md->defdesc;
        v.cprefix = v.lprefix = -1;
        if (i < nclsl) {
            int vn = static_cast<const int32_t *>(kl->items)[i];
            rqvarinfo(ds, vn, &v.desc);
            if (!v.desc) return 1;
            v.desc->varnum = vn;
        } else {
            xv->fill(xv->classctx, ds, &v, &counter);
        }
        v.dispw = zdispw(md, v.desc);
        v.fmtoff = md->totfmtw;
        md->totfmtw += v.dispw;
        if (v.dispw > md->maxfmtw) md->maxfmtw = v.dispw;
    }
    md->nclass = n;
    md->classvars = c;
    return 0;
}

// Step 5: the expansions: split[k], the records the k-th listed effect
// becomes (the product of its constructed members' record counts), and
// *neff their sum.
int zmdsplit(const ModelDesign *md, const EffectNode *head, int32_t *split, int64_t *neff)
{
    *neff = 0;
    int k = 0;
    for (const EffectNode *e = head; e; e = e->next, ++k) {
        int64_t x = 1;
        const int32_t *cv = static_cast<const int32_t *>(e->crossvars.items);
        for (int i = 0; i < e->crossvars.count; ++i)
            if (varcode_cef(cv[i])) {
                // A constructed code maps to its pair in ceftab, the statement map from zeffstmt
                // (first record, records made); the second entry is the record count.
                int64_t c = -int64_t(cv[i]) + VARCODE_CEF0;
                x *= md->ceftab ? md->ceftab[2 * c + 1] : 0;
                // Clamping after every factor keeps the product from overflowing int64: members
                // making 3 and 2 records give split 6.
                if (x > INT_MAX) x = INT_MAX;
            }
        // Also taken when ceftab is null, since each factor is then 0.
        if (x < 1) return 1;  // a constructed member that made no record
        split[k] = int32_t(x);
        *neff += x;
    }
    return 0;
}

// Step 6: pending names become the extra continuous variables (after the
// ncontl listed ones; npend of them).
int zmdpending(GlmEffect &r, int ncontl, int npend)
{
    int32_t *lists[] = {r.contm, r.classm};
    int counts[] = {r.ncont, r.ncross + r.nnest};
    for (int l = 0; l < 2; ++l)
        for (int i = 0; i < counts[l]; ++i)
            if (varcode_pending(lists[l][i])) {
                // A pending code v names extra variable -v-2; with ncontl 4, code -3 gives pending
                // index 1 and QuantVar index 5, the second extra variable after the listed ones.
                int pi = -lists[l][i] - 2;
                if (pi >= npend) return 1;  // a pending name without an extra variable
                lists[l][i] = ncontl + pi;
            }
    return 0;
}

// Step 7: constructed members out of the CLASS block into cefm; the
// crossed, nested and radix parts of what is left.
int zmdcefs(ModelDesign *md, GlmEffect &r)
{
    int nc = 0;
    // Only the crossed part is scanned; nested entries are never taken as constructed members.
    for (int i = 0; i < r.ncross; ++i) nc += varcode_cef(r.classm[i]);
    if (nc) {
        r.cefm = static_cast<int32_t *>(zblk(size_t(nc) * 4, ALLOCF_NOFILL));
        if (!r.cefm) return 1;
        int w = 0, c = 0;
        // Compacts classm in place: constructed crossed entries go to cefm as the first record
        // index of their pair, all others shift down keeping their order, nested entries included.
        for (int i = 0; i < r.ncross + r.nnest; ++i) {
            int32_t v = r.classm[i];
            if (i < r.ncross && varcode_cef(v)) r.cefm[c++] = md->ceftab[2 * (-int64_t(v) + VARCODE_CEF0)];
            else r.classm[w++] = v;
        }
        r.ncefm = nc;
        r.ncross -= nc;
        r.cefowner = &md->ncef;
    }
    r.nclassm = r.ncross + r.nnest;
    // An effect left with no CLASS members frees its block, so crossm, nestm and radix all become
    // null.
    if (r.nclassm == 0) {
        zfree(zdefalloc(), r.classm);
        r.classm = nullptr;
    }
    r.crossm = r.classm;
    r.nestm = r.classm ? r.classm + r.ncross : nullptr;
    // radix starts right after the nclassm used entries, inside the block zmdeffect allocated at
    // twice the member count.
    r.radix = r.classm ? r.classm + r.nclassm : nullptr;
    return 0;
}

// Step 8: the name: "Intercept" for an intercept effect, else a copy of
// the effect's own.
int zmdname(GlmEffect &r, const EffectNode *e)
{
    // Matched case-insensitively, first at exact length 9, then after trimming; both paths store a
    // static literal that is not to be freed.
    if (e->name && e->namelen == 9 && rqnamecmpi(e->name, 9, "INTERCEPT", 9) == 0) {
        r.name = const_cast<char *>("Intercept");
        return 0;
    }
    int len = e->name ? zlentrim(e->name, e->namelen) : 0;
    if (len == 9 && rqnamecmpi(e->name, 9, "INTERCEPT", 9) == 0) {
        r.name = const_cast<char *>("Intercept");
        return 0;
    }
    // Zero-filled with one extra byte, so the copy of the untrimmed name is always terminated.
    r.name = static_cast<char *>(zblk(size_t(e->namelen > 0 ? e->namelen : 0) + 1, ALLOCF_ZFILL));
    if (!r.name) return 1;
    if (e->namelen > 0) std::memcpy(r.name, e->name, size_t(e->namelen));
    return 0;
}

// Step 10: split copies: an effect of x >= 2 records becomes x copies of
// g[0], each with its own constructed members and its name; one record
// with constructed members is named after them.
int zmdcopies(ModelDesign *md, GlmEffect *g, int x)
{
    GlmEffect &r = g[0];
    if (x < 2) {
        if (r.ncefm > 0) {
            zeffname(md, &r);
            if (!r.name) return 1;
        }
        return 0;
    }
    // Each constructed member is one mixed-radix digit, the last varying fastest: grpparts 3 and 2
    // give U {3,2} and S {2,1}, so copy 3 takes offsets (3/2)%3 = 1 and 3%2 = 1 from the first
    // records.
    int32_t U[64], S[64];
    const int nm = r.ncefm < 64 ? r.ncefm : 64;
    for (int j = 0; j < nm; ++j) {
        int parts = md->cefs[r.cefm[j]].grpparts;
        U[j] = parts > 0 ? parts : 1;
    }
    for (int j = nm - 1; j >= 0; --j) S[j] = j == nm - 1 ? 1 : S[j + 1] * U[j + 1];
    // base keeps g[0]'s original cefm, because g[0] gets a fresh array at c = 0 before the others
    // copy it.
    const int32_t *base = r.cefm;
    for (int c = 0; c < x; ++c) {
        GlmEffect &cp = g[c];
        if (c) {
            // A bitwise copy of g[0], so contm, classm and the other arrays stay shared with g[0];
            // only cefm and name become the copy's own.
            std::memcpy(static_cast<void *>(&cp), &r, sizeof r);
            cp.splitcopy = 1;
        }
        cp.cefm = static_cast<int32_t *>(zblk(size_t(r.ncefm) * 4, ALLOCF_NOFILL));
        if (!cp.cefm) return 1;
        // Members past the 64th keep their first record in every copy.
        for (int j = 0; j < r.ncefm; ++j) cp.cefm[j] = base[j] + (j < nm ? (c / S[j]) % U[j] : 0);
    }
    for (int c = 0; c < x; ++c) {
        // Cleared first because the copies inherited g[0]'s name, and zeffname leaves it untouched
        // on failure.
        g[c].name = nullptr;
        zeffname(md, &g[c]);
        if (!g[c].name) return 1;
    }
    return 0;
}

// Steps 6 to 10 for one listed effect e: its record g[0], then its split
// copies g[1 .. x-1].
int zmdeffect(ModelDesign *md, const EffectNode *e, GlmEffect *g, int x, int ncontl, int npend)
{
    GlmEffect &r = *g;
    r.effnode = const_cast<EffectNode *>(e);
    r.design = md;
    r.ncont = e->contvars.count;
    r.ncross = e->crossvars.count;
    r.nnest = e->nestvars.count;
    r.contm = static_cast<int32_t *>(zblk(zmulsize(size_t(r.ncont), 4), ALLOCF_NOFILL));
    // Room for twice the CLASS members, zero-filled, so the radix area after them exists.
    r.classm = static_cast<int32_t *>(zblk(zmulsize(size_t(r.ncross + r.nnest) * 2, 4), ALLOCF_ZFILL));
    if ((r.ncont && !r.contm) || ((r.ncross + r.nnest) && !r.classm)) return 1;
    if (r.ncont) std::memcpy(r.contm, e->contvars.items, size_t(r.ncont) * 4);
    if (r.ncross) std::memcpy(r.classm, e->crossvars.items, size_t(r.ncross) * 4);
    if (r.nnest) std::memcpy(r.classm + r.ncross, e->nestvars.items, size_t(r.nnest) * 4);
    // Pending names are resolved before constructed members are moved out; zmdcefs reads
    // md->ceftab, so step 4 must have run.
    if (zmdpending(r, ncontl, npend) || zmdcefs(md, r) || zmdname(r, e)) return 1;
    // Kept before zmdcopies may replace name with a member-built one.
    r.basename = r.name;  // 9. basename
    return zmdcopies(md, g, x);
}

// Steps 5 to 12: the statement's effect list in slot efflist as GlmEffect
// records, the intercept's in front unless noint.
int zmdeffects(ModelDesign *md, RqStmt *stmt, int efflist, int noint, int fullrank, int ncontl)
{
    if (!stmt || !stmt->info || efflist >= RQSTMT_NSLOTS) return 1;
    const RqListSlot &el = stmt->info->slot[efflist];
    // The slot's first item is the head of the EffectNode chain.
    const EffectNode *head = el.count > 0 && el.items ? *static_cast<EffectNode *const *>(el.items) : nullptr;
    // 5. expansions
    int nlisted = 0;
    for (const EffectNode *e = head; e; e = e->next) ++nlisted;
    auto *split = static_cast<int32_t *>(zblk(zmulsize(size_t(nlisted), sizeof(int32_t)), ALLOCF_ZFILL));
    if (nlisted && !split) return 1;
    int64_t neff = 0;
    if (zmdsplit(md, head, split, &neff)) return 1;
    // Rejects a record block whose byte size would exceed INT_MAX.
    if (neff + 1 > INT_MAX / int64_t(sizeof(GlmEffect))) return 1;
    // recs[0] is reserved for the intercept, so the listed effects start at recs + 1.
    auto *recs = static_cast<GlmEffect *>(zblk(size_t(neff + 1) * sizeof(GlmEffect), ALLOCF_ZFILL));
    if (!recs) return 1;
    md->nhosteff = nlisted;
    // The design takes ownership of split, one count per listed effect.
    md->effsplit = split;
    // 6-10. each listed effect
    GlmEffect *g = recs + 1;
    const int npend = md->extravars ? md->extravars->ncont : 0;
    int k = 0;
    for (const EffectNode *e = head; e; e = e->next, ++k) {
        if (zmdeffect(md, e, g, split[k], ncontl, npend)) return 1;
        g += split[k];
    }
    // 11. flags and the intercept
    md->flags = uint8_t((md->flags & ~(MDFLAG_NOINT | MDFLAG_FULLRANK)) | (noint ? MDFLAG_NOINT : 0) |
                        (fullrank ? MDFLAG_FULLRANK : 0));
    if (!noint) {
        recs[0].name = const_cast<char *>("Intercept");
        recs[0].basename = recs[0].name;
        recs[0].design = md;
        md->effects = recs;
        md->neff = int32_t(neff + 1);
    } else {
        // With noint, recs[0] stays allocated but outside the effect list.
        md->effects = recs + 1;
        md->neff = int32_t(neff);
    }
    // 12. scratch
    md->effscratch = static_cast<uint8_t *>(zblk(size_t(md->neff) * 16, ALLOCF_ZFILL));
    if (md->neff && !md->effscratch) return 1;
    return 0;
}

// Step 13: allclass: each effect's CLASS variables with its constructed
// members' CLASS members in front (each once).
int zmdallclass(ModelDesign *md)
{
    for (int i = 0; i < md->neff; ++i) {
        GlmEffect &r = md->effects[i];
        int extra = 0;
        // An upper bound that counts duplicates too; the loop below may fill fewer.
        for (int j = 0; j < r.ncefm; ++j) extra += md->cefs[r.cefm[j]].ncmembers;
        // Without constructed members allclass shares the classm block rather than copying it.
        if (!extra) {
            r.allclass = r.classm;
            r.nallclass = r.nclassm;
            continue;
        }
        auto *a = static_cast<int32_t *>(zblk(size_t(extra + r.nclassm) * 4, ALLOCF_NOFILL));
        if (!a) return 1;
        int n = 0;
        for (int j = 0; j < r.ncefm; ++j) {
            const EftVar &ev = md->cefs[r.cefm[j]];
            for (int m = 0; m < ev.ncmembers; ++m) {
                int32_t c = ev.cmembers[m];
                // A member already added, or present among the effect's own CLASS members, is
                // skipped: members {A,B} with classm {B,C} give allclass {A,B,C}, nallclass 3.
                if (zfindfixed(a, n, &c, 4) < n) continue;
                if (r.classm && zfindfixed(r.classm, r.nclassm, &c, 4) < r.nclassm) continue;
                a[n++] = c;
            }
        }
        if (r.nclassm) std::memcpy(a + n, r.classm, size_t(r.nclassm) * 4);
        r.allclass = a;
        r.nallclass = n + r.nclassm;
    }
    return 0;
}

}  // namespace

int zmoddef(ModelDesign *md, void *ds, int contlist, int classlist, RqStmt *stmt, int efflist, int noint, int fullrank)
{
    RqStmtCtx *ctx = rq_stmtctx(zg_host);
    // 1. limits and defaults
    md->namelimit = ctx && ctx->parse ? *static_cast<const int32_t *>(ctx->parse) : 20;
    md->severity = 0;
    md->defdesc = 0;
    md->deforder = 'M';
    md->defparam = 0;
    md->defmiss = 0;
    md->defref = REFLEV_LAST;
    md->sepchar = ' ';
    RqStmtInfo *first = ctx && ctx->first ? ctx->first->info : nullptr;
    // 2. continuous variables
    const RqListSlot *cl = (contlist >= 0 && contlist < RQSTMT_NSLOTS && first) ? &first->slot[contlist] : nullptr;
    // Any nonzero result, such as 3 for a character variable, is passed straight to the caller.
    if (int rc = zmdquant(md, ds, cl, contlist >= 0)) return rc;
    // 3. CLASS variables
    const RqListSlot *kl = (classlist >= 0 && classlist < RQSTMT_NSLOTS && first) ? &first->slot[classlist] : nullptr;
    if (int rc = zmdclass(md, ds, kl, classlist >= 0)) return rc;
    // 4. EFFECT statements, once
    if (!md->cefread) {
        int rc = zeffstmt(md, ds, &md->ceftab);
        if (rc != 0) return rc;
    }
    // 5-12. the effects
    if (efflist >= 0 && zmdeffects(md, stmt, efflist, noint, fullrank, cl ? cl->count : 0)) return 1;
    // 13. allclass
    return zmdallclass(md);
}
