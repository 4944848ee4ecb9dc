// EFFECT statements (modelspec/zeffstmt.h).
#include "modelspec/zeffstmt.h"
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "abi/rqbind.h"
#include "abi/rqeffstmt.h"
#include "abi/rqstmt.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztext.h"
#include "modelspec/zsplopts.h"

namespace {

// Allocates n bytes from the default allocator, zero-filled unless flags say otherwise. A zero
// size gives null with no message, so callers test for null only when the count is nonzero. A
// failed allocation reports 505/72 and gives null.
void *zblk(size_t n, int flags = ALLOCF_ZFILL)
{
    void *p = n ? zalloc(zdefalloc(), n, flags) : nullptr;
    if (n && !p) rqmsgput(505, 72);
    return p;
}

// A text and its byte length; the text need not end in a NUL.
struct Name {
    const char *t;
    int n;
};

// Takes the first entry of the statement's names list as its name, and falls back to an empty name
// when zstrnth fails.
Name stmtname(RqStmt *s)
{
    Name r{"", 0};
    if (zstrnth(rq_effinfo(s)->names, 0, &r.t, &r.n) != 0) r = {"", 0};
    return r;
}

// Copies n bytes into a zero-filled block of n + 1 bytes, so the copy ends in a NUL; null when the
// block cannot be had.
char *copytext(const char *t, int n)
{
    char *c = static_cast<char *>(zblk(size_t(n) + 1));
    if (c) std::memcpy(c, t, size_t(n));
    return c;
}

// The name and length of variable varnum from the descriptor source; "" with length 0 when there
// is no source, no descriptor or no name.
const char *varname(void *ds, int varnum, int *len)
{
    RqVarDesc *d = nullptr;
    if (ds) rqvarinfo(ds, varnum, &d);
    if (!d || !d->name) {
        *len = 0;
        return "";
    }
    *len = d->namelen;
    return d->name;
}

// The option's value as an int when it was given, else def.
int toint(const RqNumOpt &o, int def) { return o.given ? int(o.value) : def; }

// Polynomial terms of u variables up to degree D, no variable more than m
// times: the number of terms (capped at INT_MAX), by counting multisets.
int64_t polycount(int u, int D, int m)
{
    // ways[d]: multisets of size d from the variables seen so far
    int64_t ways[ZPOLY_MAXDEGREE + 2] = {1};
    // Degrees above the fixed table are clamped so ways stays in bounds; zeffstmt's count pass
    // refuses such degrees before any table is built.
    if (D > ZPOLY_MAXDEGREE) D = ZPOLY_MAXDEGREE;
    // Each variable is folded in with d descending, so ways[d - k] still holds the counts without
    // this variable, and the variable adds 1..m copies of itself to each smaller multiset. Example
    // u = 2, D = 2, m = 2: after x ways = {1, 1, 1}, after y {1, 2, 3}, giving 2 + 3 = 5 terms (x,
    // y, x², xy, y²).
    for (int v = 0; v < u; ++v)
        for (int d = D; d >= 1; --d) {
            int64_t add = 0;
            for (int k = 1; k <= m && k <= d; ++k) add += ways[d - k];
            ways[d] += add;
            // Clamping each degree keeps the later sums from overflowing.
            if (ways[d] > INT_MAX) ways[d] = INT_MAX;
        }
    int64_t n = 0;
    for (int d = 1; d <= D; ++d) n += ways[d];
    return n > INT_MAX ? INT_MAX : n;
}

// A multilevel spline is always split (a record per variable and scale
// level, whatever MDFLAG2_NOSPLIT says: one record could hold only one
// level); any other spline is split by its flags unless MDFLAG2_NOSPLIT,
// which zsplopts then clears from the SplineControl too.
bool issplit(const ModelDesign *md, RqStmt *s, const SplineControl &sc)
{
    if (sc.knotmethod == KNOTM_MULTILEVEL) return true;
    bool split = (s->flag28 & (EFFSTF_SPLITVARS | EFFSTF_SPLITCOLS)) || (md->flags2 & MDFLAG2_SPLITCOLS);
    return split && !(md->flags2 & MDFLAG2_NOSPLIT);
}

// Records of one variable at scale level s of a split spline.
int splitparts(const SplineControl &sc, int s)
{
    // Without split columns, each variable and level is one record.
    if (!sc.splitcols) return 1;
    // d is the degree (3 for a natural spline) and q is the knot count.
    const int d = sc.natural ? 3 : sc.degree;
    const int q = sc.nknots;
    // Multilevel knots give d + 2^s + 1 records at level s; e.g. d = 3, s = 2 gives 3 + 4 + 1 = 8.
    if (sc.knotmethod == KNOTM_MULTILEVEL) return d + (1 << s) + 1;
    if (sc.basis == SPLBASIS_BSPLINE) {
        // B-spline basis: with a full knot list q − d + 1 records (q when the degree is 0), e.g. q
        // = 6, d = 3 gives 4; with other knot methods q + d + 1.
        if (sc.knotmethod == KNOTM_FULLLIST) return d == 0 ? q : q - d + 1;
        return q + d + 1;
    }
    // Other bases give q records (q − 2, not below 0, when natural), plus d (1 when natural) when
    // splcols is at least 1, and one more when splcols is 2; e.g. q = 5, d = 3, splcols = 2 gives
    // 9.
    int n = sc.natural ? (q - 2 > 0 ? q - 2 : 0) : q;
    if (sc.splcols >= 1) n += sc.natural ? 1 : d;
    if (sc.splcols == 2) n += 1;
    return n;
}

// The number of scale levels: for multilevel knots scalefirst through scalelast inclusive (0 to 7
// gives 8), else 1.
int levels(const SplineControl &sc) { return sc.knotmethod == KNOTM_MULTILEVEL ? sc.scalelast - sc.scalefirst + 1 : 1; }

// The knot count q behind the column estimate.
int knotcount(const SplineControl &sc)
{
    // Multilevel knots give no count here; every other method uses nknots.
    switch (sc.knotmethod) {
    case KNOTM_MULTILEVEL: return 0;
    default: return sc.nknots;
    }
}

// Reports 174/id with the statement name, raises the design's severity to sev and returns 1, so
// callers can return its value as zeffstmt's failure result.
int refuse(ModelDesign *md, int id, Name nm, int sev = SEV_ERROR)
{
    rqmsgput(174, id, nm.n, nm.t);
    zsevup(&md->severity, sev);
    return 1;
}

// Polynomial term tables of pc (npvars, pdegree, maxpower set) over qidx.
bool polyterms(PolyControl *pc, const int32_t *qidx)
{
    // Builds these tables: degcount[g] is the number of terms of degree g + 1, degstart[g] is the
    // index of the first such term (degstart[D] is the total), termnext[(d − 1)·u + i] is the
    // first degree-d term that variable i extends, and termvars holds the QuantVar indices of
    // every term, d entries per degree-d term, with terms ordered by degree.
    const int u = pc->npvars, D = pc->pdegree, m = pc->maxpower;
    // nt sizes the start table; polycount caps it at INT_MAX.
    int64_t nt = polycount(u, D, m);
    pc->degcount = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(D)));
    pc->degstart = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(D + 1)));
    pc->termnext = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(u) * size_t(D)));
    // positions of every term (d per term), then mapped to QuantVar indices
    int64_t slots = 0;
    {
        // The same multiset count as polycount, unclamped and weighted by degree, gives the total
        // positions over all terms; zeffstmt's count pass has already refused degrees above
        // ZPOLY_MAXDEGREE or below 1.
        int64_t ways[ZPOLY_MAXDEGREE + 2] = {1};
        for (int v = 0; v < u; ++v)
            for (int d = D; d >= 1; --d) {
                int64_t add = 0;
                for (int k = 1; k <= m && k <= d; ++k) add += ways[d - k];
                ways[d] += add;
            }
        for (int d = 1; d <= D; ++d) slots += ways[d] * d;
    }
    // A position total above INT_MAX / 4 is reported as 505/72 and not allocated.
    if (slots > INT_MAX / 4) {
        rqmsgput(505, 72);
        return false;
    }
    // pos holds the variable positions 0..u−1 of each term, and start holds each term's offset in
    // pos; both are scratch and freed before return, while the tables stay with pc.
    auto *pos = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(slots)));
    auto *start = static_cast<int64_t *>(zblk(sizeof(int64_t) * size_t(nt + 1)));
    pc->termvars = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(slots)));
    // zblk gives null for a zero size, so pos and termvars are checked only when slots is nonzero.
    if (!pc->degcount || !pc->degstart || !pc->termnext || (slots && (!pos || !pc->termvars)) || !start) {
        zfree(zdefalloc(), pos);
        zfree(zdefalloc(), start);
        return false;
    }
    int64_t t = 0, w = 0;  // terms and slots written
    // Degree 1: term i is variable i alone, so terms 0..u−1 take positions 0..u−1.
    for (int i = 0; i < u; ++i) {
        start[t++] = w;
        pos[w++] = i;
    }
    pc->degstart[0] = 0;
    pc->degstart[1] = int32_t(t);
    pc->degcount[0] = int32_t(t);
    // Each degree-(d + 1) term is variable i put in front of a degree-d term whose first variable
    // is at least i. So every term lists its variables in non-decreasing order and each multiset
    // is made once. i is skipped when it would then appear more than m times. Example u = 2, m =
    // 2: degree 1 gives {0}, {1}; degree 2 gives {0,0} and {0,1} from i = 0 and {1,1} from i = 1,
    // so degstart = {0, 2, 5}.
    for (int d = 1; d < D; ++d) {
        const int64_t from = pc->degstart[d - 1], to = pc->degstart[d];
        for (int i = 0; i < u; ++i) {
            bool first = true;
            for (int64_t k = from; k < to; ++k) {
                const int32_t *tv = pos + start[k];
                if (tv[0] < i) continue;
                int cnt = 0;
                for (int j = 0; j < d; ++j) cnt += tv[j] == i;
                if (cnt + 1 > m) continue;
                if (first) {
                    // The first degree-d term that variable i extends.
                    pc->termnext[size_t(d - 1) * size_t(u) + size_t(i)] = int32_t(k);
                    first = false;
                }
                start[t++] = w;
                pos[w++] = i;
                for (int j = 0; j < d; ++j) pos[w++] = tv[j];
            }
            // When i extends no term, termnext points at the end of degree d.
            if (first) pc->termnext[size_t(d - 1) * size_t(u) + size_t(i)] = int32_t(to);
        }
        pc->degstart[d + 1] = int32_t(t);
        pc->degcount[d] = int32_t(t - to);
    }
    pc->nterms = pc->degstart[D];
    // Positions become the QuantVar indices that qidx gives for the statement's variables.
    for (int64_t k = 0; k < w; ++k) pc->termvars[k] = qidx[pos[k]];
    zfree(zdefalloc(), pos);
    zfree(zdefalloc(), start);
    return true;
}

// Offset of term k's variables in termvars: the degrees before it.
int64_t termoff(const PolyControl *pc, int k, int *d)
{
    int64_t off = 0;
    for (int g = 1; g <= pc->pdegree; ++g) {
        int lo = pc->degstart[g - 1], hi = pc->degstart[g];
        if (k < hi) {
            *d = g;
            return off + int64_t(k - lo) * g;
        }
        off += int64_t(hi - lo) * g;
    }
    *d = 0;
    return off;
}

}  // namespace

// ------------------------------------------------------------------ helpers
void *zfreeptr(RqAlloc *a, void *block)
{
    // Frees block and returns null, so a pointer can be freed and cleared in one expression.
    zfree(a, block);
    return nullptr;
}

// Removes -1 entries and repeats in place, keeps first occurrences in order, and returns the new
// count: {3, -1, 5, 3} becomes {3, 5} with count 2.
int zuniqints(int32_t *v, int count)
{
    int k = 0;
    for (int i = 0; i < count; ++i) {
        if (v[i] == -1) continue;
        bool seen = false;
        for (int j = 0; j < k && !seen; ++j) seen = v[j] == v[i];
        if (!seen) v[k++] = v[i];
    }
    return k;
}

// Display width: with fmtwidth −1, the descriptor's format width, else the display length of a
// type-2 variable, else 12. fmtwidth 0 gives 16, and any other value is used as it stands.
int zdispw(const ModelDesign *md, const RqVarDesc *d)
{
    if (md->fmtwidth == -1) {
        if (d && d->fmtw) return d->fmtw;
        if (d && d->type == 2) return d->displen;
        return 12;
    }
    return md->fmtwidth == 0 ? 16 : md->fmtwidth;
}

// A linear search of the CLASS list by variable number; -1 when absent.
int zclsindex(const ModelDesign *md, int varnum)
{
    for (int i = 0; i < md->nclass; ++i)
        if (md->classvars[i].desc && md->classvars[i].desc->varnum == varnum) return i;
    return -1;
}

// 1 when any of the count variables is on the CLASS list.
int zclsany(const ModelDesign *md, int count, const int32_t *varnums)
{
    for (int k = 0; k < count; ++k)
        if (zclsindex(md, varnums[k]) >= 0) return 1;
    return 0;
}

// Appends only varnum[0], and only when it is positive and not already listed. The list grows by
// copying into a zero-filled block one entry larger, so the new entry's other fields start at 0;
// if allocation fails the design is left as it was. The entry's format offset is the running total
// totfmtw, which then grows by its width, and maxfmtw keeps the widest.
void zaddclsvar(void *ds, ModelDesign *md, int count, const int32_t *varnum)
{
    if (count < 1 || !varnum || varnum[0] <= 0 || zclsindex(md, varnum[0]) >= 0) return;
    auto *cv = static_cast<ClassVar *>(zblk(sizeof(ClassVar) * size_t(md->nclass + 1)));
    if (!cv) return;
    if (md->nclass) std::memcpy(cv, md->classvars, sizeof(ClassVar) * size_t(md->nclass));
    zfree(zdefalloc(), md->classvars);
    md->classvars = cv;
    ClassVar &c = cv[md->nclass];
    rqvarinfo(ds, varnum[0], &c.desc);
    c.dispw = zdispw(md, c.desc);
    c.fmtoff = md->totfmtw;
    md->totfmtw += c.dispw;
    if (c.dispw > md->maxfmtw) md->maxfmtw = c.dispw;
    md->nclass += 1;
}

// First pass: each positive entry gets in idx the index of its existing QuantVar (and is then set
// to 0), or the index it will take once appended (nquant plus the new entries before it).
// Nonpositive entries take no idx slot. Example: with quantvars {v7, v4} and varnums {7, 9}, idx
// becomes {0, 2} and varnums {0, 9}.
int zaddqntvar(void *ds, ModelDesign *md, int count, int32_t *varnums, int32_t *idx)
{
    int fresh = 0, out = 0;
    for (int k = 0; k < count; ++k) {
        if (varnums[k] <= 0) continue;
        int found = -1;
        for (int q = 0; q < md->nquant && found < 0; ++q)
            if (md->quantvars[q].desc && md->quantvars[q].desc->varnum == varnums[k]) found = q;
        if (found >= 0) {
            idx[out++] = found;
            varnums[k] = 0;
        } else {
            idx[out++] = md->nquant + fresh++;
        }
    }
    if (!fresh) return 0;
    // The second pass appends the new entries in the same order, so the indices written to idx
    // hold. If allocation fails the result is -1 and the design is unchanged.
    auto *qv = static_cast<QuantVar *>(zblk(sizeof(QuantVar) * size_t(md->nquant + fresh)));
    if (!qv) return -1;
    if (md->nquant) std::memcpy(qv, md->quantvars, sizeof(QuantVar) * size_t(md->nquant));
    zfree(zdefalloc(), md->quantvars);
    md->quantvars = qv;
    int rc = 0;
    for (int k = 0; k < count; ++k) {
        if (varnums[k] <= 0) continue;
        QuantVar &q = qv[md->nquant++];
        rqvarinfo(ds, varnums[k], &q.desc);
        // A type-1 descriptor clears its entry. Other entries stay positive and make the result 1,
        // so the caller can report them; every entry is appended to quantvars either way.
        if (q.desc && q.desc->type == 1) varnums[k] = 0;
        else rc = 1;
    }
    return rc;
}

// Builds one term's label from its d QuantVar indices in a 2048-byte buffer; a piece that would
// not fit whole is dropped. Each run of r equal consecutive indices is one factor: the name, with
// the standardization prefix when stdmethod is set, then powmark and r when r > 1, or under
// expandpow the factor repeated r times joined by prodmark. With the defaults, {x, x, y} gives
// "x^2*y", or "x*x*y" under expandpow. Returns 1 when the copy cannot be allocated.
int zcefnamek(const ModelDesign *md, const PolyControl *pc, int d, const int32_t *vars, char **out, int *outlen)
{
    char buf[2048];
    int o = 0;
    auto app = [&](const char *t, int n) {
        if (n > 0 && o + n < int(sizeof buf)) {
            std::memcpy(buf + o, t, size_t(n));
            o += n;
        }
    };
    for (int i = 0; i < d;) {
        int r = 1;
        while (i + r < d && vars[i + r] == vars[i]) ++r;
        const RqVarDesc *vd = md->quantvars[vars[i]].desc;
        auto factor = [&] {
            if (pc->stdmethod) app(pc->stdprefix, pc->stdprefixlen);
            app(vd ? vd->name : "", vd ? vd->namelen : 0);
        };
        if (i) app(pc->prodmark, pc->prodmarklen);
        if (pc->expandpow && r > 1) {
            for (int k = 0; k < r; ++k) {
                if (k) app(pc->prodmark, pc->prodmarklen);
                factor();
            }
        } else {
            factor();
            if (r > 1) {
                app(pc->powmark, pc->powmarklen);
                char num[16];
                app(num, std::snprintf(num, sizeof num, "%d", r));
            }
        }
        i += r;
    }
    *out = copytext(buf, o);
    *outlen = o;
    return *out ? 0 : 1;
}

// Only polynomial effects with a control get labels; others return 0. With term < 0, it fills
// elabels and lablens for every term once (an existing elabels makes this a no-op) and keeps
// maxlablen. Otherwise it names this record after the term, once, prefixed by the statement name
// and '_' when stmtprefix is set: statement p and label x^2 give "p_x^2". Returns 1 after a failed
// allocation.
int zcefname(const ModelDesign *md, EftVar *ev, const char *name, int len, int term)
{
    if (ev->ceftype != CEFTYPE_POLY || !ev->polyctl) return 0;
    const PolyControl *pc = ev->polyctl;
    if (term < 0) {
        if (ev->elabels) return 0;
        ev->elabels = static_cast<char **>(zblk(sizeof(char *) * size_t(pc->nterms)));
        ev->lablens = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(pc->nterms)));
        if (pc->nterms && (!ev->elabels || !ev->lablens)) return 1;
        for (int k = 0; k < pc->nterms; ++k) {
            int d;
            int64_t off = termoff(pc, k, &d);
            int n;
            if (zcefnamek(md, pc, d, pc->termvars + off, &ev->elabels[k], &n) != 0) return 1;
            ev->lablens[k] = n;
            if (n > ev->maxlablen) ev->maxlablen = n;
        }
        return 0;
    }
    if (ev->ename) return 0;
    int d;
    int64_t off = termoff(pc, term, &d);
    char *lab;
    int n;
    if (zcefnamek(md, pc, d, pc->termvars + off, &lab, &n) != 0) return 1;
    if (pc->stmtprefix) {
        char *full = static_cast<char *>(zblk(size_t(len + 1 + n + 1)));
        if (!full) return 1;
        std::memcpy(full, name, size_t(len));
        full[len] = '_';
        std::memcpy(full + len + 1, lab, size_t(n));
        zfree(zdefalloc(), lab);
        lab = full;
        n += len + 1;
    }
    ev->ename = lab;
    ev->enamelen = n;
    return 0;
}

// ------------------------------------------------------------------ zeffstmt
namespace {

// Count pass of one statement: records it makes (> 0), or -1 after a refusal.
int countstmt(ModelDesign *md, RqStmt *s, int *lagtab)
{
    RqEffStmtInfo *in = rq_effinfo(s);
    Name nm = stmtname(s);
    // A statement with no variables is fatal (67).
    if (in->vars.count <= 0) {
        refuse(md, 67, nm, SEV_FATAL);
        return -1;
    }
    // The list is made unique in place and its count is written back to the statement, so the
    // filling pass in zeffstmt reads the same e.
    const int e = in->vars.count = zuniqints(in->vars.items, in->vars.count);
    const int type = int(in->type);
    if (type == CEFTYPE_SPLINE) {
        // Defaults when not given: knot method KNOTM_EQUAL, degree 3.
        int km = toint(in->knotmethod, KNOTM_EQUAL);
        int deg = toint(in->degree, 3);
        // Refused with 73: a negative degree, a negative knot count, or multilevel scales starting
        // below 0 or ending above 30 (the default range is 0 to 7).
        if (deg < 0 || (in->knotform == KNOTFORM_COUNT && in->count < 0) ||
            (km == KNOTM_MULTILEVEL && (toint(in->scalefirst, 0) < 0 || toint(in->scalelast, 7) > 30))) {
            refuse(md, 73, nm);
            return -1;
        }
        // A reversed scale range is reported with both bounds (174/81).
        if (km == KNOTM_MULTILEVEL && toint(in->scalefirst, 0) > toint(in->scalelast, 7)) {
            rqmsgput(174, 81, toint(in->scalefirst, 0), toint(in->scalelast, 7), nm.n, nm.t);
            zsevup(&md->severity, SEV_ERROR);
            return -1;
        }
        // For percentile knots given as a list, each value must lie in 0..100. An empty list only
        // warns (95). Otherwise zsortthin sorts and thins the list using the degree plus one (4
        // for natural splines) and stores the new count, and 174/62 warns when entries were
        // dropped.
        if (km == KNOTM_PERCENTILE && in->knotform != KNOTFORM_NONE && in->knotform != KNOTFORM_COUNT) {
            for (int i = 0; i < in->npctl; ++i)
                if (in->pctl[i] < 0 || in->pctl[i] > 100) {
                    rqmsgput(174, 96, in->pctl[i]);
                    zsevup(&md->severity, SEV_ERROR);
                    return -1;
                }
            if (in->npctl == 0) {
                rqmsgput(174, 95);
                zsevup(&md->severity, SEV_WARN);
            } else {
                bool dropped;
                int d1 = ((s->flag28 & EFFSTF_NATURAL) ? 3 : deg) + 1;
                in->npctl = zsortthin(in->pctl, in->npctl, d1, &dropped);
                if (dropped) {
                    rqmsgput(174, 62, nm.n, nm.t, d1);
                    zsevup(&md->severity, SEV_WARN);
                }
            }
        }
        SplineControl sc{};
        // The last argument 1 marks the count pass; a negative result is a refusal already
        // reported.
        int rc = zsplopts(md, &sc, e, s, nm.t, nm.n, 1);
        if (rc < 0) return -1;
        if (rc == 0) {
            int q = knotcount(sc);
            // 174/86 for a natural spline with fewer than 3 knots is a message only; the severity
            // is not raised.
            if (sc.natural && q < 3) rqmsgput(174, 86, nm.n, nm.t);
            if (zsplvarcols(&sc, q) < 1) {
                refuse(md, 73, nm);
                return -1;
            }
        } else {
            return 1;  // the filling pass reports it
        }
        // An unsplit spline is one record. A split one takes e times the sum of splitparts over
        // its levels; e.g. e = 2, multilevel scales 0 to 1, d = 3 with split columns gives (5 + 6)
        // · 2 = 22.
        if (!issplit(md, s, sc)) return 1;
        int64_t w = 0;
        for (int j = 0; j < levels(sc); ++j) w += splitparts(sc, sc.scalefirst + j);
        w *= e;
        return w > INT_MAX ? INT_MAX : int(w);
    }
    if (type == CEFTYPE_POLY) {
        // The degree defaults to 1, and the maximum power to the degree.
        int D = toint(in->pdegree, 1), m = toint(in->maxpower, D);
        if (D < 1 || m < 1) {
            refuse(md, 73, nm);
            return -1;
        }
        if (D > ZPOLY_MAXDEGREE) {  // the term tables count by degree in fixed arrays
            rqmsgput(174, 98, D, nm.n, nm.t, int(ZPOLY_MAXDEGREE));
            zsevup(&md->severity, SEV_ERROR);
            return -1;
        }
        // One record when the design turns splitting off or ONEPOLY is set; otherwise one record
        // per term, with the power limit clamped to the degree as the filling pass does.
        if ((md->flags2 & MDFLAG2_NOSPLIT) || (s->opt & EFFSTF_ONEPOLY)) return 1;
        return int(polycount(e, D, m < D ? m : D));
    }
    if (type == CEFTYPE_LAG) {
        if (toint(in->lagdist, 1) < 0) {
            refuse(md, 73, nm);
            return -1;
        }
        // Lag statements with two or more subject variables or a switch variable each need a lag
        // table; the filling pass registers lag tables under the same condition.
        if (in->subjects.count >= 2 || in->switchvar.count > 0) ++*lagtab;
    }
    return 1;
}

}  // namespace

// Makes two passes over the host's statements. The first counts records and lag tables and returns
// 1 at the first refusal, before anything is allocated. The second fills the records: each
// statement takes w consecutive records from f, and *map gets two ints per statement, its first
// record and its record count.
int zeffstmt(ModelDesign *md, void *ds, int32_t **map)
{
    RqStmtCtx *ctx = rq_stmtctx(zg_host);
    RqStmt *first = ctx ? ctx->first : nullptr;
    int nstmt = 0, lagtab = 0;
    int64_t ncef = 0;
    for (RqStmt *s = first; s; s = s->next) {
        if (!rq_iseffstmt(s)) continue;
        int w = countstmt(md, s, &lagtab);
        if (w < 0) return 1;
        ++nstmt;
        ncef += w;
    }
    if (ncef > INT_MAX) ncef = INT_MAX;
    md->nlagtab = 0;
    // Without EFFECT statements the design has no records, and *map is left untouched.
    if (nstmt == 0) {
        md->ncef = 0;
        md->cefread = 1;
        return 0;
    }
    // A lagtab of 0 gives a null lags, which the check allows.
    auto *tab = static_cast<int32_t *>(zblk(sizeof(int32_t) * 2 * size_t(nstmt)));
    auto *cefs = static_cast<EftVar *>(zblk(sizeof(EftVar) * size_t(ncef)));
    auto **lags = static_cast<LagControl **>(zblk(sizeof(LagControl *) * size_t(lagtab)));
    if (!tab || !cefs || (lagtab && !lags)) return 1;
    *map = tab;
    md->cefs = cefs;
    md->ncef = int32_t(ncef);
    md->lagtabs = lags;
    // Set when a polynomial statement standardizes with source POLYSRC_FREQ or POLYSRC_FREQWGT, so
    // the matching accumulator is built after all records.
    bool needstd = false, needstdw = false;
    // f is the next free record; k is the statement's pair in tab.
    int f = 0, k = 0;
    for (RqStmt *s = first; s; s = s->next) {
        if (!rq_iseffstmt(s)) continue;
        RqEffStmtInfo *in = rq_effinfo(s);
        Name nm = stmtname(s);
        // e is the deduplicated count that countstmt wrote back.
        const int e = in->vars.count;
        const int type = int(in->type);
        auto *vars = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(e)));
        // qidx receives the QuantVar indices that zaddqntvar gives for whichever list a branch
        // adds: the variables, the weights or a switch variable.
        auto *qidx = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(e + in->weights.count + 1)));
        char *sname = copytext(nm.t, nm.n);
        if (!vars || !qidx || !sname) return 1;
        std::memcpy(vars, in->vars.items, sizeof(int32_t) * size_t(e));
        // The statement's first record, ev, is the group lead; its record count w is 1 unless a
        // branch splits it.
        EftVar *ev = &cefs[f];
        ev->ceftype = type;
        ev->grplead = 1;
        ev->sepgiven = (s->flag28 & EFFSTF_SEP) ? 1 : 0;
        int w = 1;
        // After zaddqntvar, entries still positive are not type-1 variables. Each is reported as
        // 174/25 and the severity is raised once; returns true when there are any.
        auto notnumeric = [&](const int32_t *left, int n) {
            int bad = 0;
            for (int i = 0; i < n; ++i)
                if (left[i] > 0) {
                    int l;
                    const char *vn = varname(ds, left[i], &l);
                    rqmsgput(174, 25, l, vn, nm.n, nm.t);
                    ++bad;
                }
            if (bad) zsevup(&md->severity, SEV_ERROR);
            return bad > 0;
        };
        // Every listed variable a continuous member (indices in qidx); false after 174/25 or without memory.
        auto allquant = [&] {
            // zaddqntvar clears entries in what it is given, so it gets a copy of vars.
            auto *left = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(e)));
            if (!left) return false;
            std::memcpy(left, vars, sizeof(int32_t) * size_t(e));
            int rc = zaddqntvar(ds, md, e, left, qidx);
            bool ok = rc >= 0 && !(rc && notnumeric(left, e));
            zfree(zdefalloc(), left);
            return ok;
        };
        // Records share the one sname block; nothing is copied.
        auto setname = [&](EftVar *r) {
            r->ename = sname;
            r->enamelen = nm.n;
        };
        switch (type) {
        case CEFTYPE_UNION: {
            ev->zerorowok = (s->form & EFFSTF_ZEROROWOK) ? 1 : 0;
            ev->wnormalize = (s->form & EFFSTF_WNORMALIZE) ? 1 : 0;
            setname(ev);
            // Weights, when given, must be one per variable.
            if (in->weights.count != 0 && in->weights.count != e) return refuse(md, 23, nm);
            bool bad = false;
            // Every variable must already be a CLASS variable; each one that is not is reported
            // (174/24) before the statement is refused.
            for (int i = 0; i < e; ++i)
                if (zclsindex(md, vars[i]) < 0) {
                    int l;
                    const char *vn = varname(ds, vars[i], &l);
                    rqmsgput(174, 24, l, vn, nm.n, nm.t);
                    bad = true;
                }
            if (bad) {
                zsevup(&md->severity, SEV_ERROR);
                return 1;
            }
            ev->ncmembers = e;
            ev->cmembers = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(e)));
            ev->levcolmap = static_cast<int32_t **>(zblk(sizeof(int32_t *) * size_t(e)));
            if (!ev->cmembers || !ev->levcolmap) return 1;
            // cmembers holds CLASS indices, and each member's miss2 is set.
            for (int i = 0; i < e; ++i) {
                ev->cmembers[i] = zclsindex(md, vars[i]);
                md->classvars[ev->cmembers[i]].miss2 = 1;
            }
            if (in->weights.count) {
                // The host's list is the statement's: it is read, never
                // changed (zaddqntvar clears what it takes, and every later
                // design built from these statements reads the list again).
                const int nw = in->weights.count;
                auto *wv = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(nw)));
                if (!wv) return 1;
                std::memcpy(wv, in->weights.items, sizeof(int32_t) * size_t(nw));
                for (int i = 0; i < nw; ++i) {
                    // Every weight needs a positive number with a descriptor, else 97.
                    RqVarDesc *wd = nullptr;
                    if (wv[i] > 0) rqvarinfo(ds, wv[i], &wd);
                    if (!wd) {
                        zfree(zdefalloc(), wv);
                        return refuse(md, 97, nm);
                    }
                }
                int rc = zaddqntvar(ds, md, nw, wv, qidx);
                bool bad = rc < 0 || (rc && notnumeric(wv, nw));
                zfree(zdefalloc(), wv);
                if (bad) return 1;
                // qmembers holds the weights' QuantVar indices, in list order.
                ev->nqmembers = in->weights.count;
                ev->qmembers = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(in->weights.count)));
                if (!ev->qmembers) return 1;
                std::memcpy(ev->qmembers, qidx, sizeof(int32_t) * size_t(in->weights.count));
            }
            break;
        }
        case CEFTYPE_COLLECTION: {
            setname(ev);
            auto *cls = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(e)));
            auto *rest = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(e)));
            if (!cls || !rest) return 1;
            int nc = 0, nq = 0;
            // CLASS variables go into cls as CLASS indices; the rest are added as QuantVars.
            for (int i = 0; i < e; ++i) {
                int ci = zclsindex(md, vars[i]);
                if (ci >= 0) cls[nc++] = ci;
                else rest[nq++] = vars[i];
            }
            int rc = nq ? zaddqntvar(ds, md, nq, rest, qidx) : 0;
            if (rc < 0) return 1;
            if (rc && notnumeric(rest, nq)) return 1;
            ev->ncmembers = nc;
            // cls becomes cmembers when it is not empty and is freed otherwise; rest is freed
            // because qmembers holds its indices.
            ev->cmembers = nc ? cls : static_cast<int32_t *>(zfreeptr(zdefalloc(), cls));
            ev->nqmembers = nq;
            // An nq of 0 gives a null qmembers with no message.
            ev->qmembers = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(nq)));
            if (nq && !ev->qmembers) return 1;
            if (nq) std::memcpy(ev->qmembers, qidx, sizeof(int32_t) * size_t(nq));
            zfree(zdefalloc(), rest);
            break;
        }
        case CEFTYPE_SPLINE: {
            if (!allquant()) return 1;
            auto *sc = static_cast<SplineControl *>(zblk(sizeof(SplineControl)));
            if (!sc) return 1;
            // The last argument 0 marks the filling pass; a positive result is returned as it
            // stands as the failure code.
            int src = zsplopts(md, sc, e, s, nm.t, nm.n, 0);
            if (src != 0) return src < 0 ? 1 : src;
            ev->splinectl = sc;
            ev->nstmtvars = e;
            ev->qmembers = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(e)));
            if (!ev->qmembers) return 1;
            std::memcpy(ev->qmembers, qidx, sizeof(int32_t) * size_t(e));
            // Unsplit, or split without per-variable records: one record, named after the
            // statement, with all e members.
            if (!issplit(md, s, *sc) || !sc->splitvars) {
                setname(ev);
                ev->nqmembers = e;
                break;
            }
            // total is the statement's record count: e times the records per variable over all
            // levels, as the count pass computed it.
            const int L = levels(*sc);
            int total = 0;
            for (int j = 0; j < L; ++j) total += splitparts(*sc, sc->scalefirst + j);
            total *= e;
            // Records run from f in variable, level, part order; grp is the first record of a
            // variable's level.
            int r = f;
            for (int v = 0; v < e; ++v)
                for (int j = 0; j < L; ++j) {
                    const int lev = sc->scalefirst + j;
                    const int P = splitparts(*sc, lev);
                    const int grp = r;
                    for (int l = 0; l < P; ++l, ++r) {
                        EftVar *x = &cefs[r];
                        char buf[256];
                        // A name is the statement, then _variable when there are two or more
                        // variables, _S and the level when there are two or more levels, and :part
                        // when there are two or more parts. Statement sp, variable x, level 1 of
                        // two, part 2 of 3 gives "sp_x_S1:2". Names are cut at 255 bytes.
                        int o = std::snprintf(buf, sizeof buf, "%.*s", nm.n, nm.t);
                        if (e >= 2) {
                            int vl;
                            const char *vn = varname(ds, vars[v], &vl);
                            o += std::snprintf(buf + o, sizeof buf - size_t(o), "_%.*s", vl, vn);
                        }
                        if (L >= 2) o += std::snprintf(buf + o, sizeof buf - size_t(o), "_S%d", lev);
                        if (P >= 2) o += std::snprintf(buf + o, sizeof buf - size_t(o), ":%d", l + 1);
                        if (o >= int(sizeof buf)) o = int(sizeof buf) - 1;
                        x->ename = copytext(buf, o);
                        if (!x->ename) return 1;
                        x->enamelen = o;
                        x->grpfirst = grp;
                        x->grpmember = 1;
                        x->grpparts = total;
                        x->nqmembers = 1;
                        x->ceftype = CEFTYPE_SPLINE;
                        x->nstmtvars = e;
                        // With split columns, every part after the first of a level shares values.
                        x->sharesvals = (sc->splitcols && l >= 1) ? 1 : 0;
                        x->sepgiven = ev->sepgiven;
                        SplineControl *xc = sc;
                        // The first record is ev itself: it keeps sc and ev's full member list,
                        // read with nqmembers 1 as variable 0. Later records point into ev's list
                        // at variable v and get their own copy of sc with fresh one-entry varknots
                        // and knotvecs.
                        if (r > f) {
                            x->grplead = 0;
                            x->qmembers = ev->qmembers + v;
                            xc = static_cast<SplineControl *>(zblk(sizeof(SplineControl)));
                            if (!xc) return 1;
                            *xc = *sc;
                            xc->varknots = static_cast<int32_t *>(zblk(sizeof(int32_t)));
                            xc->knotvecs = static_cast<double **>(zblk(sizeof(double *)));
                            if (!xc->varknots || !xc->knotvecs) return 1;
                        }
                        // Each multilevel record gets a one-entry scalelevel holding its level;
                        // for the first record this is written into sc.
                        if (sc->knotmethod == KNOTM_MULTILEVEL) {
                            xc->scalelevel = static_cast<int32_t *>(zblk(sizeof(int32_t)));
                            if (!xc->scalelevel) return 1;
                            xc->scalelevel[0] = lev;
                        }
                        x->splinectl = xc;
                    }
                }
            w = r - f;
            break;
        }
        case CEFTYPE_POLY: {
            // Polynomial variables may not be CLASS variables (69).
            for (int i = 0; i < e; ++i)
                if (zclsindex(md, vars[i]) >= 0) return refuse(md, 69, nm);
            if (!allquant()) return 1;
            auto *pc = static_cast<PolyControl *>(zblk(sizeof(PolyControl)));
            if (!pc) return 1;
            pc->npvars = e;
            pc->pdegree = toint(in->pdegree, 1);
            pc->maxpower = toint(in->maxpower, pc->pdegree);
            // maxpower is clamped to the degree, matching the count pass.
            if (pc->maxpower > pc->pdegree) pc->maxpower = pc->pdegree;
            if (!polyterms(pc, qidx)) return 1;
            pc->onepoly = (s->opt & EFFSTF_ONEPOLY) ? 1 : 0;
            // The standardization method defaults to POLYSTD_BOTH when STANDARDIZE is set, and is
            // 0 otherwise.
            pc->stdmethod = uint8_t((s->opt & EFFSTF_STANDARDIZE) ? toint(in->stdmethod, POLYSTD_BOTH) : 0);
            if (pc->stdmethod) {
                // Prefix: none under NOSTDPREFIX, else the given text (lenp1 is its length plus
                // one), else "s_".
                if (s->opt & EFFSTF_NOSTDPREFIX) {
                    pc->stdprefix = "";
                    pc->stdprefixlen = 0;
                } else if (in->stdprefix.lenp1 > 0) {
                    pc->stdprefix = copytext(in->stdprefix.text, in->stdprefix.lenp1 - 1);
                    pc->stdprefixlen = in->stdprefix.lenp1 - 1;
                } else {
                    pc->stdprefix = "s_";
                    pc->stdprefixlen = 2;
                }
                // centres and scales are allocated by method, e entries each.
                if (pc->stdmethod == POLYSTD_CENTER || pc->stdmethod == POLYSTD_BOTH)
                    pc->centres = static_cast<double *>(zblk(sizeof(double) * size_t(e)));
                if (pc->stdmethod == POLYSTD_SCALE || pc->stdmethod == POLYSTD_BOTH)
                    pc->scales = static_cast<double *>(zblk(sizeof(double) * size_t(e)));
                pc->stdvals = static_cast<double *>(zblk(sizeof(double) * size_t(e)));
                // The source defaults to POLYSRC_RANGE; the frequency sources request the design's
                // accumulators.
                pc->stdsource = uint8_t(toint(in->stdsource, POLYSRC_RANGE));
                if (pc->stdsource == POLYSRC_FREQ) needstd = true;
                if (pc->stdsource == POLYSRC_FREQWGT) needstdw = true;
            }
            // The power mark defaults to "^" and the product mark to "*"; NOPRODMARK gives an
            // empty product mark.
            if (in->powmark.lenp1 > 0) {
                pc->powmark = copytext(in->powmark.text, in->powmark.lenp1 - 1);
                pc->powmarklen = in->powmark.lenp1 - 1;
            } else {
                pc->powmark = "^";
                pc->powmarklen = 1;
            }
            if (s->flag2b & EFFSTF_NOPRODMARK) {
                pc->prodmark = "";
                pc->prodmarklen = 0;
            } else if (in->prodmark.lenp1 > 0) {
                pc->prodmark = copytext(in->prodmark.text, in->prodmark.lenp1 - 1);
                pc->prodmarklen = in->prodmark.lenp1 - 1;
            } else {
                pc->prodmark = "*";
                pc->prodmarklen = 1;
            }
            // One record holds all terms under ONEPOLY or when the design turns splitting off.
            const bool one = pc->onepoly || (md->flags2 & MDFLAG2_NOSPLIT);
            // In this file's calls, zcefname reads stmtprefix only when it names a single term,
            // which happens only for split statements.
            pc->stmtprefix = ((s->flag2b & EFFSTF_STMTPREFIX) && (!pc->onepoly || (md->flags2 & MDFLAG2_NOSPLIT))) ? 1 : 0;
            pc->expandpow = (s->flag2b & EFFSTF_EXPANDPOW) ? 1 : 0;
            // POWMARK turns expansion off and reports 174/72 when expansion was also asked for.
            if (s->opt & EFFSTF_POWMARK) {
                if (pc->expandpow) rqmsgput(174, 72);
                pc->expandpow = 0;
            }
            ev->polyctl = pc;
            ev->nstmtvars = e;
            ev->nqmembers = e;
            ev->qmembers = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(e)));
            // evalues holds one value per term.
            ev->evalues = static_cast<double *>(zblk(sizeof(double) * size_t(pc->nterms)));
            if (!ev->qmembers || (pc->nterms && !ev->evalues)) return 1;
            std::memcpy(ev->qmembers, qidx, sizeof(int32_t) * size_t(e));
            // With one record, its column and value-slot counts equal the term count, and every
            // term gets a label.
            if (one) {
                setname(ev);
                ev->ecols = ev->nvalslots = pc->nterms;
                if (zcefname(md, ev, nm.t, nm.n, -1)) return 1;
                break;
            }
            w = pc->nterms;
            // Otherwise there is one record per term from f. Record 0 is ev, the lead, which does
            // not share values, and its member list is replaced by its term's. Each record uses
            // its term's value slot in ev's evalues, points into termvars at its term's d members,
            // and is named by zcefname.
            for (int t = 0; t < pc->nterms; ++t) {
                EftVar *x = &cefs[f + t];
                int d;
                int64_t off = termoff(pc, t, &d);
                x->ceftype = CEFTYPE_POLY;
                x->grpmember = 1;
                x->sharesvals = t ? 1 : 0;
                x->grplead = t ? 0 : 1;
                x->grpfirst = f;
                x->polyctl = pc;
                x->grpparts = pc->nterms;
                x->nstmtvars = pc->npvars;
                x->evalues = ev->evalues + t;
                x->nqmembers = d;
                x->qmembers = pc->termvars + off;
                x->ecols = x->nvalslots = 1;
                x->sepgiven = ev->sepgiven;
                if (zcefname(md, x, nm.t, nm.n, t)) return 1;
            }
            break;
        }
        case CEFTYPE_LAG: {
            setname(ev);
            auto *lc = static_cast<LagControl *>(zblk(sizeof(LagControl)));
            if (!lc) return 1;
            // The lag distance defaults to 1.
            lc->nlag = toint(in->lagdist, 1);
            lc->nwithin = in->subjects.count;
            // A period and at least one subject variable are required (76, 75).
            if (in->period.count < 1) return refuse(md, 76, nm);
            if (in->subjects.count < 1) return refuse(md, 75, nm);
            // Adds a period or subject variable as a CLASS variable; only a newly added one gets
            // param 2. Returns its CLASS index, or -1 when it could not be added.
            auto addcls = [&](int32_t v) {
                int before = md->nclass;
                zaddclsvar(ds, md, 1, &v);
                if (md->nclass > before) md->classvars[md->nclass - 1].param = 2;  // PCODE_REF
                return zclsindex(md, v);
            };
            lc->periodvar = addcls(in->period.items[0]);
            lc->within = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(lc->nwithin)));
            if (!lc->within || lc->periodvar < 0) return 1;
            for (int i = 0; i < lc->nwithin; ++i) {
                lc->within[i] = addcls(in->subjects.items[i]);
                if (lc->within[i] < 0) return 1;
            }
            // The lag table is registered under the same condition countstmt counted, so lags
            // stays in bounds.
            if (lc->nwithin >= 2 || in->switchvar.count > 0) lags[md->nlagtab++] = lc;
            // The first listed variable must be on the CLASS list by now (74).
            int lv = zclsindex(md, vars[0]);
            if (lv < 0) {
                int l;
                const char *vn = varname(ds, vars[0], &l);
                rqmsgput(174, 74, l, vn, nm.n, nm.t);
                zsevup(&md->severity, SEV_ERROR);
                return 1;
            }
            // A switch variable is added as a QuantVar and its index kept in splitvar; without
            // one, splitvar is -1.
            if (in->switchvar.count > 0) {
                int32_t sv = in->switchvar.items[0];
                int rc = zaddqntvar(ds, md, 1, &sv, qidx);
                if (rc < 0) return 1;
                if (rc && notnumeric(&sv, 1)) return 1;
                lc->splitvar = qidx[0];
                lc->altsubjects = static_cast<SubjTable *>(zblk(sizeof(SubjTable)));
                if (!lc->altsubjects) return 1;
            } else {
                lc->splitvar = -1;
            }
            // lagflag follows the statement's NATURAL flag; curlag starts at -1.
            lc->lagflag = (s->flag28 & EFFSTF_NATURAL) ? 1 : 0;
            lc->lagvar = lv;
            lc->curlag = -1;
            ev->lagctl = lc;
            ev->ncmembers = 1;
            ev->cmembers = static_cast<int32_t *>(zblk(sizeof(int32_t)));
            if (!ev->cmembers) return 1;
            ev->cmembers[0] = lv;
            break;
        }
        default:
            setname(ev);
            break;
        }
        // the separator
        char sep = ' ';
        // The separator is a space unless SEP was given. An empty given separator is reported (65)
        // and stays a space; a longer one keeps its first character and is reported with 64.
        if (ev->sepgiven) {
            int n = in->sep.lenp1 - 1;
            if (n <= 0) rqmsgput(174, 65, ev->enamelen, ev->ename);
            else {
                sep = in->sep.text[0];
                if (n > 1) rqmsgput(174, 64, ev->enamelen, ev->ename);
            }
        }
        // Every record of the statement takes the separator.
        for (int r = f; r < f + w; ++r) cefs[r].esepchar = sep;
        // Statement k's pair in tab: its first record and its record count.
        tab[2 * k] = f;
        tab[2 * k + 1] = w;
        ev->grpcount = w;
        // Several records, or any polynomial statement, get their own copy of the statement name;
        // a single record shares its own name.
        if (w >= 2 || type == CEFTYPE_POLY) {
            ev->stmtname = copytext(nm.t, nm.n);
            if (!ev->stmtname) return 1;
        } else {
            ev->stmtname = ev->ename;
        }
        ev->stmtnamelen = nm.n;
        // vars and qidx are scratch; sname stays, because records point at it.
        zfree(zdefalloc(), vars);
        zfree(zdefalloc(), qidx);
        f += w;
        ++k;
    }
    // standardization accumulators
    auto accum = [&](StdAccum **slot) {
        auto *a = static_cast<StdAccum *>(zblk(sizeof(StdAccum)));
        if (!a) return false;
        a->sums = static_cast<double *>(zblk(sizeof(double) * size_t(md->nquant)));
        a->sumsq = static_cast<double *>(zblk(sizeof(double) * size_t(md->nquant)));
        a->members = static_cast<int32_t *>(zblk(sizeof(int32_t) * size_t(md->nquant)));
        if (md->nquant && (!a->sums || !a->sumsq || !a->members)) return false;
        for (int q = 0; q < md->nquant; ++q) {
            bool member = false;
            for (int c = 0; c < md->ncef && !member; ++c)
                for (int j = 0; j < cefs[c].nqmembers && !member; ++j) member = cefs[c].qmembers[j] == q;
            if (member) a->members[a->nmembers++] = q;
        }
        *slot = a;
        return true;
    };
    // Each accumulator is built only when some statement asked for it.
    if (needstd && !accum(&md->stdacc)) return 1;
    if (needstdw && !accum(&md->stdaccw)) return 1;
    // cefread marks the records as read.
    md->cefread = 1;
    return 0;
}
