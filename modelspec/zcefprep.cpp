// Constructed-effect preparation at data time: percentile files, the
// standardization pass, lag subject tables, then per record the union level
// maps and labels, collection and lag column counts, spline knots, polynomial
// centres and scales and the value arrays.
//   C1: the totals of stdacc and stdaccw and their members' sums start at 0
//       in the pass that fills them (zlev zeroes only the arrays; a repeated
//       preparation must not add twice);
//   C2: with MDFLAG_NOSTD a lag table's switch variable keeps its centre and
//       half-range (its values reach the tables raw anyway, and the same
//       variable may be a spline or range-standardized polynomial variable);
//   C3: an absent altsubjects of a table with a switch variable is made here;
//   C4: a subject number outside its table is passed over, never written;
//   C5: the percentile files are closed after the last record (and on every
//       failure);
//   C6: the design's ready byte is cleared first (as zlev does), so that a
//       repeated preparation's passes do not judge observations by the lag
//       tables being rebuilt.
// Costs: one data pass per step present, O(n (members + log S)); unions
// O(L log L) over their L levels.
#include "modelspec/zcefprep.h"
#include <cmath>
#include <cstring>
#include <initializer_list>
#include "abi/rqbind.h"
#include "base/zavl.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztree.h"
#include "design/levels/zcombpass.h"
#include "design/zobsstat.h"
#include "modelspec/zsplknots.h"

namespace {

RqAlloc *ctxalloc(const DesignCtx *dc)
{
    return dc->obssrc && dc->obssrc->alloc ? dc->obssrc->alloc : zdefalloc();
}

// A zero-filled array of n elements of T; a request for 0 still asks for one element, so an empty
// count does not by itself give a null block.
template <typename T> T *blk(RqAlloc *a, size_t n)
{
    return static_cast<T *>(zoptblk(a, zmulsize(n ? n : 1, sizeof(T)), ALLOCF_ZFILL));
}

// An index outside the quantitative variables, or a variable without a descriptor, gives an empty
// name of length 0.
const char *qname(const ModelDesign *md, int qi, int *len)
{
    const RqVarDesc *d = qi >= 0 && qi < md->nquant ? md->quantvars[qi].desc : nullptr;
    *len = d ? d->namelen : 0;
    return d ? d->name : "";
}

// Issues message id for the effect's statement, adding the switch variable's name when switchq is
// given, raises the design's severity to error and returns rc, so callers can write return
// fail(...).
int fail(ModelDesign *md, const EftVar *ev, int id, int rc, int switchq = -1)
{
    if (switchq >= 0) {
        int len;
        const char *nm = qname(md, switchq, &len);
        rqmsgput(MSGSET_EFF, id, ev->stmtnamelen, ev->stmtname, len, nm);
    } else {
        rqmsgput(MSGSET_EFF, id, ev->stmtnamelen, ev->stmtname);
    }
    zsevup(&md->severity, SEV_ERROR);
    return rc;
}

// A pass that cannot start has read nothing: 174/99 and severity 1012, so
// that the caller fails rather than keep empty sums or tables.
bool startpass(DesignCtx *dc, DcNextFn *next)
{
    DcStartFn start = zmethod<DcStartFn>(dc->startpass);
    *next = zmethod<DcNextFn>(dc->nextobs);
    // Both methods must exist and the start must return 0; otherwise message 99 is issued.
    if (start && *next && start(dc, dc->design, nullptr) == 0) return true;
    rqmsgput(MSGSET_EFF, 99);
    zsevup(&dc->design->severity, SEV_ERROR);
    return false;
}

// ------------------------------------------------------------------ step 2
int stdpass(DesignCtx *dc, ModelDesign *md)
{
    // Accumulates, over the observations, the weighted sums and sums of squares that polyprep
    // turns into centres and scales.
    StdAccum *accs[2] = {md->stdacc, md->stdaccw};
    for (StdAccum *s : accs) {  // C1
        if (!s) continue;
        s->freqsum = s->nobs = s->wgtsum = 0;
        for (int m = 0; m < s->nmembers; ++m) s->sums[s->members[m]] = s->sumsq[s->members[m]] = 0;
    }
    DcNextFn next;
    if (!startpass(dc, &next)) return 3;
    const bool hasf = dc->freq != nullptr, hasw = dc->wgt != nullptr;
    double wgt = 1, freq = 1;
    while (next(dc, md)) {
        // Observations that zobsstat rejects are not counted.
        if (zobsstat(dc, nullptr, hasw ? &wgt : nullptr, hasf ? &freq : nullptr) != 0) continue;
        // A weight that is missing, zero, negative or NaN drops the observation.
        if (hasw && (zismiss(wgt) || !(wgt > 0))) continue;
        double f = 1;
        if (hasf) {
            // Frequencies are truncated: 2.7 counts as 2, and 0.5 becomes 0 and is dropped.
            f = std::floor(freq);
            if (!(f >= 1)) continue;
        }
        for (int k = 0; k < 2; ++k) {
            StdAccum *s = accs[k];
            if (!s) continue;
            // stdacc weighs by frequency only, stdaccw by frequency times weight: f = 2 with
            // weight 1.5 adds 2 and 3.
            const double w = k == 0 ? f : f * (hasw ? wgt : 1);
            s->nobs += 1;
            s->freqsum += f;
            s->wgtsum += w;
            for (int m = 0; m < s->nmembers; ++m) {
                const int q = s->members[m];
                // Deviations are taken from the variable's stored centre; polyprep adds that
                // centre back to the mean.
                const double d = dc->contvals[q] - md->quantvars[q].centre;
                s->sums[q] += w * d;
                s->sumsq[q] += w * d * d;
            }
        }
    }
    return 0;
}

// ------------------------------------------------------------------ lag tables
// The table an observation goes to: null to pass it over (missing switch).
SubjTable *target(const DesignCtx *dc, const ModelDesign *md, LagControl *lg, bool *alt)
{
    *alt = false;
    // Without a valid switch variable or an alternate table, every observation goes to the main
    // table; a missing switch value drops it, a nonzero one sends it to subjects and zero to
    // altsubjects.
    if (lg->splitvar < 0 || lg->splitvar >= md->nquant || !lg->altsubjects) return &lg->subjects;
    const double v = dc->contvals[lg->splitvar];
    if (zismiss(v)) return nullptr;
    if (v != 0) return &lg->subjects;
    *alt = true;
    return lg->altsubjects;
}

// Fills the subject key from the current levels; false when one is negative.
bool fillkey(const DesignCtx *dc, const LagControl *lg, SubjNode *node)
{
    // The key holds one level index per within variable, in order; a negative index means the
    // observation has no subject.
    for (int i = 0; i < lg->nwithin; ++i) {
        const int v = dc->levidx[lg->within[i]];
        if (v < 0) return false;
        node->key[i] = v;
    }
    return true;
}

ZTreeNode **rootof(SubjTable *t) { return reinterpret_cast<ZTreeNode **>(&t->root); }

// Walks the tree in key order, each ZTREORD call giving the next node until null, and numbers the
// subjects 0, 1, … in that order, replacing the insertion numbers given during the pass.
void renumber(SubjTable *t)
{
    if (!t || !t->root) return;
    int k = 0;
    while (ZTreeNode *n = ZTREORD(reinterpret_cast<ZTreeNode *>(t->root))) reinterpret_cast<SubjNode *>(n)->subjno = k++;
}

// Step 3. 0, or 5 when a block cannot be had.
int lagtrees(DesignCtx *dc, ModelDesign *md, RqAlloc *a)
{
    const bool nostd = md->flags & MDFLAG_NOSTD;
    for (int t = 0; t < md->nlagtab; ++t) {
        LagControl *lg = md->lagtabs[t];
        // The key node lagtable later fills for lookups; it lives as long as the design's blocks.
        lg->subjkey = static_cast<SubjNode *>(zoptblk(a, 4 * size_t(lg->nwithin) + 36, ALLOCF_ZFILL));
        if (!lg->subjkey) return 5;
        // Tables are reset so that a repeated preparation starts from empty trees.
        lg->subjects = SubjTable{};
        if (lg->splitvar >= 0 && lg->splitvar < md->nquant) {
            if (!lg->altsubjects && !(lg->altsubjects = blk<SubjTable>(a, 1))) return 5;  // C3
            if (!nostd) {  // C2
                md->quantvars[lg->splitvar].centre = 0;
                md->quantvars[lg->splitvar].halfrange = 1;
            }
        }
        if (lg->altsubjects) *lg->altsubjects = SubjTable{};
    }
    DcNextFn next;
    if (!startpass(dc, &next)) return 5;
    // One node is allocated ahead and kept when its key is already in the tree, so repeated
    // subjects cost no new block.
    SubjNode *spare = nullptr;
    int spareof = -1;
    while (next(dc, md)) {
        zobsstat(dc, nullptr, nullptr, nullptr);
        for (int t = 0; t < md->nlagtab; ++t) {
            LagControl *lg = md->lagtabs[t];
            bool alt;
            SubjTable *tab = target(dc, md, lg, &alt);
            if (!tab) continue;
            if (spare && spareof != lg->nwithin) spare = nullptr;  // a kept node fits its own key length only
            if (!spare) {
                spare = static_cast<SubjNode *>(zoptblk(a, subjnode_size(lg->nwithin), ALLOCF_ZFILL));
                if (!spare) return 5;
                spareof = lg->nwithin;
            }
            // An observation with a negative within level is passed over.
            if (!fillkey(dc, lg, spare)) continue;
            spare->nobs = 1;
            spare->subjno = tab->nsubj;
            // ztrebld inserts spare or returns the node already holding an equal key; the 4 *
            // nwithin key bytes are compared with ztuplecmp.
            ZTreeNode *hit = ztrebld(rootof(tab), reinterpret_cast<ZTreeNode *>(spare), 4 * lg->nwithin, 32, &ztuplecmp);
            // Getting spare back means a new subject: it now belongs to the tree, so a fresh node
            // is needed next time.
            if (hit == reinterpret_cast<ZTreeNode *>(spare)) {
                ++tab->nsubj;
                spare = nullptr;
            } else if (hit) {
                ++reinterpret_cast<SubjNode *>(hit)->nobs;
            }
        }
    }
    // Only after the pass are the subject numbers final, in key order.
    for (int t = 0; t < md->nlagtab; ++t) {
        renumber(&md->lagtabs[t]->subjects);
        renumber(md->lagtabs[t]->altsubjects);
    }
    return 0;
}

// Step 4, lag record ev: the period tables. 0 or 5.
int lagtable(DesignCtx *dc, ModelDesign *md, EftVar *ev, RqAlloc *a)
{
    LagControl *lg = ev->lagctl;
    lg->curlag = -1;
    const bool sw = lg->splitvar >= 0 && lg->splitvar < md->nquant;
    // With no tree, a single within variable and no switch, the subjects are that variable's
    // levels and its level index is the subject number (see the lookup below).
    if (!lg->subjects.root && lg->nwithin == 1 && !sw)
        lg->subjects.nsubj = md->classvars[lg->within[0]].nclasses;
    // No subjects gives message 82, or 83 naming the switch variable.
    if (lg->subjects.nsubj <= 0) return sw ? fail(md, ev, 83, 5, lg->splitvar) : fail(md, ev, 82, 5);
    const size_t np = size_t(lg->nperiods > 0 ? lg->nperiods : 0);
    // Each table gets an nsubj × nperiods array, row per subject; 0 means no observation for that
    // cell.
    for (SubjTable *t : {&lg->subjects, lg->altsubjects}) {
        if (!t) continue;
        t->cells = blk<int32_t>(a, size_t(t->nsubj > 0 ? t->nsubj : 0) * np);
        if (!t->cells) return 5;
    }
    SubjNode *key = lg->subjkey;
    DcNextFn next;
    if (!startpass(dc, &next)) return 5;
    while (next(dc, md)) {
        zobsstat(dc, nullptr, nullptr, nullptr);
        // Observations without a valid period level are passed over.
        const int per = lg->periodvar >= 0 && lg->periodvar < md->nclass ? dc->levidx[lg->periodvar] : -1;
        if (per < 0) continue;
        bool alt;
        SubjTable *tab = target(dc, md, lg, &alt);
        if (!tab) continue;
        // An observation routed to the alternate table is accepted only when at least one
        // continuous value is missing; otherwise message 92 names the switch variable and the
        // preparation fails.
        if (alt) {
            bool anymiss = false;
            for (int q = 0; q < md->nquant && !anymiss; ++q) anymiss = zismiss(dc->contvals[q]);
            if (!anymiss) return fail(md, ev, 92, 5, lg->splitvar);
        }
        int s = -1;
        if (!tab->root) {
            if (lg->nwithin > 0) s = dc->levidx[lg->within[0]];
        } else if (key && fillkey(dc, lg, key)) {
            ZTreeNode *root = reinterpret_cast<ZTreeNode *>(tab->root);
            const ZTreeNode *n = ztrefind(&root, key, 4 * lg->nwithin, 32, &ztuplecmp);
            if (n) s = reinterpret_cast<const SubjNode *>(n)->subjno;
        }
        if (s < 0 || s >= tab->nsubj || size_t(per) >= np) continue;  // C4
        // Example: 4 periods, subject 2, period 1 give cell 9.
        int32_t &cell = tab->cells[size_t(s) * np + size_t(per)];
        // A second observation for the same subject and period fails: message 77 without a switch,
        // 78 for the main table or 79 for the alternate, both naming the switch variable.
        if (cell != 0) {
            if (!sw) return fail(md, ev, 77, 5);
            return fail(md, ev, alt ? 79 : 78, 5, lg->splitvar);
        }
        // The lag level is stored plus 1 so that 0 keeps meaning an empty cell.
        cell = dc->levidx[lg->lagvar] + 1;
    }
    // Set only when the tables are complete (C6).
    md->ready = 1;
    return 0;
}

// ------------------------------------------------------------------ unions
struct UnionNode {
    AvlNode hdr;      // +0
    int32_t col;      // +24 column of the text
    char key[4];      // +28 w bytes, blank-padded
};
constexpr int UNION_KEYOFF = int(offsetof(UnionNode, key));

// The union's columns, labels and level maps. 0, or 1 when a block cannot be had.
int unionprep(ModelDesign *md, EftVar *ev, RqAlloc *a)
{
    // Keys are blank-padded to the widest display width, so level texts of different widths that
    // differ only in trailing blanks give one column.
    int w = 0;
    for (int m = 0; m < ev->ncmembers; ++m)
        if (md->classvars[ev->cmembers[m]].dispw > w) w = md->classvars[ev->cmembers[m]].dispw;
    // A temporary pool holds the tree and probe; it is freed at the end whatever rc is.
    RqAlloc *pool = rqpoolnew(0, 1024, 0);
    if (!pool) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return 1;
    }
    const size_t nodesz = offsetof(UnionNode, key) + size_t(w > 0 ? w : 1);
    AvlNode *root = nullptr;
    UnionNode *node = nullptr;
    int n = 0, rc = 0;
    char *probe = static_cast<char *>(zalloc(pool, size_t(w) + 1, ALLOCF_ZFILL));
    if (!probe) rc = 1;
    for (int m = 0; m < ev->ncmembers && !rc; ++m) {
        const ClassVar &cv = md->classvars[ev->cmembers[m]];
        for (int l = 0; l < cv.nclasses && !rc; ++l) {
            // A node is allocated only after the previous one went into the tree; a duplicate text
            // reuses it.
            if (!node && !(node = static_cast<UnionNode *>(zalloc(pool, nodesz, ALLOCF_ZFILL)))) {
                rc = 1;
                break;
            }
            std::memset(node->key, ' ', size_t(w));
            if (cv.levtexts && cv.levtexts[l]) std::memcpy(node->key, cv.levtexts[l], size_t(cv.dispw));
            // zavlins returns the node itself when it inserted it, and another node when the text
            // is already present.
            if (zavlins(&root, &node->hdr, UNION_KEYOFF, w) == &node->hdr) {
                ++n;
                node = nullptr;
            }
        }
    }
    if (!rc) {
        // One column per distinct text across all members.
        ev->ecols = ev->nvalslots = n;
        ev->elabels = blk<char *>(a, size_t(n));
        ev->lablens = blk<int32_t>(a, size_t(n));
        ev->evalues = blk<double>(a, size_t(n));
        if (!ev->levcolmap) ev->levcolmap = blk<int32_t *>(a, size_t(ev->ncmembers));
        if (!ev->elabels || !ev->lablens || !ev->evalues || !ev->levcolmap) rc = 1;
    }
    if (!rc) {
        ev->maxlablen = 0;
        int c = 0;
        // Columns are numbered in the tree's sorted key order; labels are the keys without
        // trailing blanks.
        for (AvlNode *p = zavlfirst(root); p && !rc; p = zavlnext(p), ++c) {
            UnionNode *u = reinterpret_cast<UnionNode *>(p);
            u->col = c;
            int len = w;
            while (len > 0 && u->key[len - 1] == ' ') --len;
            char *t = blk<char>(a, size_t(len) + 1);
            if (!t) {
                rc = 1;
                break;
            }
            std::memcpy(t, u->key, size_t(len));
            ev->elabels[c] = t;
            ev->lablens[c] = len;
            if (len > ev->maxlablen) ev->maxlablen = len;
        }
    }
    // Each member gets a map from its level index to the column of its padded text; a text not
    // found maps to column 0.
    for (int m = 0; m < ev->ncmembers && !rc; ++m) {
        const ClassVar &cv = md->classvars[ev->cmembers[m]];
        int32_t *map = blk<int32_t>(a, size_t(cv.nclasses > 0 ? cv.nclasses : 0));
        if (!map) {
            rc = 1;
            break;
        }
        for (int l = 0; l < cv.nclasses; ++l) {
            std::memset(probe, ' ', size_t(w));
            if (cv.levtexts && cv.levtexts[l]) std::memcpy(probe, cv.levtexts[l], size_t(cv.dispw));
            AvlNode *hit = zavlfind(root, probe, UNION_KEYOFF, w);
            map[l] = hit ? reinterpret_cast<UnionNode *>(hit)->col : 0;
        }
        ev->levcolmap[m] = map;
    }
    rqpooldel(pool);
    return rc;
}

// ------------------------------------------------------------------ polynomials
int polyprep(ModelDesign *md, EftVar *ev)
{
    PolyControl *pc = ev->polyctl;
    // Nothing is done without a standardization method.
    if (!pc || !pc->stdmethod) return 0;
    const int u = pc->npvars;
    if (pc->stdsource == POLYSRC_FREQ || pc->stdsource == POLYSRC_FREQWGT) {
        const StdAccum *s = pc->stdsource == POLYSRC_FREQ ? md->stdacc : md->stdaccw;
        if (!s) return 0;
        if (pc->centres) {
            // No total weight gives message 70 and rc 4.
            if (s->wgtsum == 0) return fail(md, ev, 70, 4);
            for (int k = 0; k < u; ++k) {
                const int v = pc->termvars[k];
                // Mean deviation plus the stored centre: stored centre 10, sums 6, wgtsum 3 give
                // 12.
                pc->centres[k] = s->sums[v] / s->wgtsum + md->quantvars[v].centre;
            }
        }
        if (pc->scales) {
            // Fewer than 2 frequency units give message 71.
            if (s->freqsum < 2) return fail(md, ev, 71, 4);
            for (int k = 0; k < u; ++k) {
                const int v = pc->termvars[k];
                // Corrected sum of squares over frequency minus 1: deviations 1 and 3 with unit
                // weights give sums 4, sumsq 10, so (10 - 16/2)/(2 - 1) = 2 and a scale of √2.
                pc->scales[k] = std::sqrt((s->sumsq[v] - s->sums[v] * s->sums[v] / s->wgtsum) / (s->freqsum - 1));
            }
        }
    } else if (pc->stdsource == POLYSRC_RANGE) {
        for (int k = 0; k < u; ++k) {
            const QuantVar &q = md->quantvars[pc->termvars[k]];
            if (pc->centres) pc->centres[k] = q.centre;
            if (pc->scales) pc->scales[k] = q.halfrange;
        }
    }
    // A zero scale becomes 1, so polycols's division leaves the values only centred.
    if (pc->scales)
        for (int k = 0; k < u; ++k)
            if (pc->scales[k] == 0) pc->scales[k] = 1;
    return 0;
}

}  // namespace

// Returns 0, or 1 when a union or collection block cannot be had, 3 for percentile,
// standardization-pass or spline failures, 4 for polynomial standardization, 5 for lag tables.
int zcefprep(DesignCtx *dc)
{
    ModelDesign *md = dc ? dc->design : nullptr;
    if (!md) return 3;
    // A design with nothing to prepare returns before its ready byte is touched.
    if (md->ncef <= 0 && !md->stdacc && !md->stdaccw && md->nlagtab <= 0) return 0;
    RqAlloc *a = ctxalloc(dc);
    const bool full = md->flags & MDFLAG_FULLRANK;
    md->ready = 0;  // C6
    // 1.
    PctlFiles pf{};
    // A failure opening the percentile files returns 3 at once.
    if (zsplpctl(dc, &pf) != 0) return 3;
    int rc = 0;
    // 2.
    if (md->stdacc || md->stdaccw) rc = stdpass(dc, md);
    if (rc) {
        zsplpclose(&pf);  // C5
        return rc;
    }
    // 3.
    if (md->nlagtab > 0) rc = lagtrees(dc, md, a);
    // 4.
    int holder = -1;
    // The loop stops at the first failing record.
    for (int c = 0; c < md->ncef && !rc; ++c) {
        EftVar *ev = &md->cefs[c];
        switch (ev->ceftype) {
        case CEFTYPE_UNION:
            if (unionprep(md, ev, a)) rc = 1;
            holder = c;
            break;
        case CEFTYPE_COLLECTION: {
            int n = ev->nqmembers;
            for (int m = 0; m < ev->ncmembers; ++m) {
                const int nc = md->classvars[ev->cmembers[m]].nclasses;
                n += full ? (nc > 0 ? nc - 1 : 0) : nc;
            }
            // Example: 2 continuous members and a CLASS member of 3 levels give 5 columns, or 4
            // under full rank.
            ev->ecols = ev->nvalslots = n;
            if (!(ev->evalues = blk<double>(a, size_t(n)))) rc = 1;
            holder = c;
            break;
        }
        case CEFTYPE_SPLINE: {
            if (ev->sharesvals) {
                ev->ecols = 1;
                ev->nvalslots = 0;
                // A sharing record reads its one value at its distance from the holder: holder 4
                // and record 6 give evalues + 2.
                if (holder >= 0 && md->cefs[holder].evalues) ev->evalues = md->cefs[holder].evalues + (c - holder);
                break;
            }
            SplineControl *sc = ev->splinectl;
            if (!sc) break;
            int krc = sc->basis == SPLBASIS_TPF ? zspltpknots(ev, md, a, &pf) : zsplknots(ev, md, a, &pf);
            if (krc != ZKNOT_OK) {
                rc = 3;
                break;
            }
            if (!(ev->evalues = blk<double>(a, size_t(ev->ecols > 0 ? ev->ecols : 0)))) {
                rc = 3;
                break;
            }
            // nvalslots keeps the full count for zcefcols to clear, while split columns expose
            // one.
            ev->nvalslots = ev->ecols;
            if (sc->splitcols) ev->ecols = 1;
            holder = c;
            break;
        }
        case CEFTYPE_POLY:
            // Sharing polynomial records neither prepare nor become the holder.
            if (!ev->sharesvals) {
                rc = polyprep(md, ev);
                holder = c;
            }
            break;
        case CEFTYPE_LAG: {
            LagControl *lg = ev->lagctl;
            if (!lg) break;
            const int nc = md->classvars[lg->lagvar].nclasses;
            ev->ecols = ev->nvalslots = full ? (nc > 0 ? nc - 1 : 0) : nc;
            if (!(ev->evalues = blk<double>(a, size_t(ev->ecols)))) {
                rc = 5;
                break;
            }
            // The periods are the levels of the period variable and size each table's rows.
            lg->nperiods = md->classvars[lg->periodvar].nclasses;
            holder = c;
            // With MDFLAG_ALTDATA no period tables are built, so this record does not set the
            // ready byte.
            if (md->flags & MDFLAG_ALTDATA) break;
            rc = lagtable(dc, md, ev, a);
            break;
        }
        default:
            break;
        }
    }
    zsplpclose(&pf);  // C5
    return rc;
}
