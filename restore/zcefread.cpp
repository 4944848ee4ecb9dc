// The constructed effects of a stored model: zcefread rebuilds the EftVar
// records and their spline, polynomial and lag control blocks from "Model"
// ("EftParseInfo", "EftVars"), zcefgroup reads the parts that differ per
// stored group (union level maps, spline knot vectors, value arrays),
// zcefmembersok checks the member indices once the variables are counted,
// and zsubjcmp orders the subject trees of lag effects.
//
// Rules the routines below cite:
//   C1 every value from the file is checked before it is used (restore R1),
//      against its range in the store's table (restore/zschema.h): counts
//      at least 0 and bounded, each record given once, a sharing
//      record's value offset inside its lead's array, knot vectors of at
//      least 2 x degree knots (B-spline basis), degstart and termnext at most nterms, a
//      subject number inside its table, every column a record computes
//      inside the value array it writes. A failure is a failing read of the
//      item (ZRD_BADVALUE): the group is unusable.
//   C2 texts are kept terminated (one byte more than the stored length) and
//      an empty label is an empty text, never null, as the fitted records
//      have them.
//   C3 a lag table read with a subject tree gets the key node its lookups
//      fill (the preparation makes one for the tables it builds).
#include "restore/zcefread.h"
#include <cstring>
#include "abi/rqdesign.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztree.h"
#include "restore/zschema.h"
#include "restore/zstore.h"

namespace {

// Compares as unsigned because the status constants are unsigned while the read routines return
// int32_t.
bool zabsent(int32_t rc) { return uint32_t(rc) == ISST_NOTFOUND; }

// Opens item name under dir, runs fn on it and closes it. Absent optional
// items give ISST_NOTFOUND (nothing reported).
template <typename Fn> int32_t zwithitem(StoreState *st, void *dir, const char *name, bool optional, Fn fn)
{
    void *it = nullptr;
    // A failing open is returned as it stands, so an absent optional item reaches the caller as
    // ISST_NOTFOUND, and the caller turns that into 0 with zabsent.
    if (int32_t rc = zrdopen(st, dir, name, -1, ISKIND_ITEM, &it, optional)) return rc;
    int32_t rc = fn(it);
    zclose(st, it, 0);
    // The item is closed whatever fn returned. A not-found status from inside fn becomes
    // ZRD_BADVALUE, so a caller's zabsent test sees only the item's own absence, never a part
    // missing within it.
    return zabsent(rc) ? ZRD_BADVALUE : rc;  // only the item itself may be absent
}

template <typename T> T *zrec(RqAlloc *a, size_t n = 1)
{
    // Zero-filled, so fields an optional item never sets stay null or 0. A count of 0 still
    // allocates one element and gives a non-null pointer.
    return static_cast<T *>(zalloc(a, zmulsize(n ? n : 1, sizeof(T)), ALLOCF_ZFILL));
}

// A counted int array: "i" n (in the range of field f; equal to want when
// want >= 0), then n ints.
int32_t zrdlist(StoreState *st, void *it, RqAlloc *a, ZsField f, int32_t want, int32_t *n, int32_t **out)
{
    // The count is read and checked before any array is read. For example, with want 3 and a
    // stored count of 4, ZRD_BADVALUE comes back and no ints are read; n may be null when the
    // caller needs no count.
    int32_t k = 0;
    if (int32_t rc = zrdint(st, it, &k)) return rc;
    if (!zsin(f, k) || (want >= 0 && k != want)) return ZRD_BADVALUE;
    if (n) *n = k;
    return zrdarray(st, it, 'i', k, a, ALLOCF_NOFILL, reinterpret_cast<void **>(out));
}

// A counted text of at most cap bytes, kept terminated (C2).
int32_t zrdchars(StoreState *st, void *it, RqAlloc *a, int32_t len, char **out)
{
    *out = static_cast<char *>(zalloc(a, size_t(len) + 1, ALLOCF_NOFILL));
    // len + 1 bytes, with the terminator written before the read, so the text ends in 0 once
    // zrdinto fills the first len bytes.
    if (!*out) return ZRC_NOMEM;
    (*out)[len] = 0;
    return zrdinto(st, it, 'c', len, *out);
}

// "SplineControl": its sizes, flags, knot list and scale level.
int32_t zrdspline(StoreState *st, RqAlloc *a, void *dir, SplineControl **out)
{
    // Zero-filled: when "knotValList" or "multiLevel" is absent, knotlist and scalelevel stay
    // null.
    SplineControl *sc = zrec<SplineControl>(a);
    if (!sc) return ZRC_NOMEM;
    *out = sc;
    // "Sizes" must be present; degree and the three counts are range-checked, while the scale
    // indices and bounds are kept as read.
    int32_t rc = zwithitem(st, dir, "Sizes", false, [&](void *it) {
        int32_t r = zrdfail(st, rqitemread(it, "iiiiiidd", &sc->scalefirst, &sc->scalelast, &sc->nknots, &sc->totknots,
                                           &sc->degree, &sc->varcols, &sc->lowerbound, &sc->upperbound));
        if (!r && (!zsin(ZSF_SPLDEGREE, sc->degree) || !zsin(ZSF_SPLCOUNT, sc->varcols) || !zsin(ZSF_SPLCOUNT, sc->nknots) ||
                   !zsin(ZSF_SPLCOUNT, sc->totknots)))
            r = ZRD_BADVALUE;
        return r;
    });
    // "Flags" must be present too; only basis and splcols have ranges to check.
    if (!rc) rc = zwithitem(st, dir, "Flags", false, [&](void *it) {
        int32_t r = zrdfail(st, rqitemread(it, "ccccccc", &sc->natural, &sc->splitvars, &sc->knotmethod, &sc->basis,
                                           &sc->splcols, &sc->dataknots, &sc->splitcols));
        if (!r && (!zsin(ZSF_SPLBASIS, sc->basis) || !zsin(ZSF_SPLCOLS, sc->splcols))) r = ZRD_BADVALUE;
        return r;
    });
    if (!rc) {
        // Optional; when present, its own count replaces the nknots read from "Sizes". Any failure
        // inside, including a count out of range, counts as ZRD_BADVALUE.
        rc = zwithitem(st, dir, "knotValList", true, [&](void *it) {
            return zrdlist(st, it, a, ZSF_SPLCOUNT, -1, &sc->nknots, reinterpret_cast<int32_t **>(&sc->knotlist)) ? ZRD_BADVALUE : 0;
        });
        if (zabsent(rc)) rc = 0;
    }
    if (!rc) {
        rc = zwithitem(st, dir, "multiLevel", true, [&](void *it) {
            // The scale level is a single int, allocated only when the item exists.
            sc->scalelevel = static_cast<int32_t *>(zalloc(a, 4, ALLOCF_NOFILL));
            return sc->scalelevel ? zrdint(st, it, sc->scalelevel) : ZRC_NOMEM;
        });
        if (zabsent(rc)) rc = 0;
    }
    return rc;
}

// "PolyControl": sizes, flags, term tables and standardization (C1).
int32_t zrdpoly(StoreState *st, RqAlloc *a, void *dir, PolyControl **out, bool *split)
{
    PolyControl *pc = zrec<PolyControl>(a);
    if (!pc) return ZRC_NOMEM;
    *out = pc;
    // T, the length of the termvars array, is kept only locally. It and nterms must each cover
    // npvars, and npvars x pdegree (the size of termnext) must be in range, computed in 64 bits.
    int32_t T = 0;
    int32_t rc = zwithitem(st, dir, "Sizes", false, [&](void *it) {
        int32_t r = zrdfail(st, rqitemread(it, "iiiii", &pc->npvars, &pc->pdegree, &pc->maxpower, &pc->nterms, &T));
        if (!r && (!zsin(ZSF_POLYCOUNT, pc->npvars) || !zsin(ZSF_POLYDEGREE, pc->pdegree) || !zsin(ZSF_POLYCOUNT, pc->nterms) ||
                   !zsin(ZSF_POLYCOUNT, T) || T < pc->npvars || pc->nterms < pc->npvars ||
                   !zsin(ZSF_POLYCOUNT, int64_t(pc->npvars) * pc->pdegree)))
            r = ZRD_BADVALUE;
        return r;
    });
    if (!rc) rc = zwithitem(st, dir, "Flags", false, [&](void *it) {
        char unused = 0;
        int32_t r = zrdfail(st, rqitemread(it, "cccccc", &pc->onepoly, &pc->stdmethod, &unused, &pc->expandpow,
                                           &pc->stmtprefix, &pc->stdsource));
        if (!r && !zsin(ZSF_POLYSTD, pc->stdmethod)) r = ZRD_BADVALUE;
        return r;
    });
    if (rc) return rc;
    // A polynomial split over several records tells zcefread to run zsplitpoly once all records
    // are read.
    if (!pc->onepoly) *split = true;
    const int32_t u = pc->npvars, D = pc->pdegree, nt = pc->nterms;
    // Read in this order: degcount (D ints), degstart (D + 1), termnext (D x u) and termvars (T).
    rc = zwithitem(st, dir, "Vectors", true, [&](void *it) {
        int32_t r = zrdarray(st, it, 'i', D, a, ALLOCF_NOFILL, reinterpret_cast<void **>(&pc->degcount));
        if (!r) r = zrdarray(st, it, 'i', int64_t(D) + 1, a, ALLOCF_NOFILL, reinterpret_cast<void **>(&pc->degstart));
        if (!r) r = zrdarray(st, it, 'i', int64_t(D) * u, a, ALLOCF_NOFILL, reinterpret_cast<void **>(&pc->termnext));
        if (!r) r = zrdarray(st, it, 'i', T, a, ALLOCF_NOFILL, reinterpret_cast<void **>(&pc->termvars));
        // Each degstart and termnext entry must be in 0..nterms. For example, with nterms 5 the
        // value 5 passes and 6 fails.
        for (int k = 0; !r && k <= D; ++k)
            if (!zsbelow(ZSF_POLYTERM, pc->degstart[k], int64_t(nt) + 1)) r = ZRD_BADVALUE;
        for (int64_t k = 0; !r && k < int64_t(D) * u; ++k)
            if (!zsbelow(ZSF_POLYTERM, pc->termnext[k], int64_t(nt) + 1)) r = ZRD_BADVALUE;
        return r;
    });
    // Without "Vectors" the record is usable only when it has no variables.
    if (zabsent(rc)) rc = u > 0 ? ZRD_BADVALUE : 0;  // the values need the term tables
    // Read only for a standardized polynomial with variables. Centre and scale each hold u
    // doubles, read in that order when the method asks for both.
    if (!rc && pc->stdmethod && u) {
        rc = zwithitem(st, dir, "CenterScale", false, [&](void *it) {
            int32_t r = 0, unused = 0;
            if (pc->stdmethod == POLYSTD_CENTER || pc->stdmethod == POLYSTD_BOTH) {
                r = zrdint(st, it, &unused);
                if (!r) r = zrdarray(st, it, 'd', u, a, ALLOCF_NOFILL, reinterpret_cast<void **>(&pc->centres));
            }
            if (!r && (pc->stdmethod == POLYSTD_SCALE || pc->stdmethod == POLYSTD_BOTH)) {
                r = zrdint(st, it, &unused);
                if (!r) r = zrdarray(st, it, 'd', u, a, ALLOCF_NOFILL, reinterpret_cast<void **>(&pc->scales));
            }
            return r;
        });
        if (!rc) {
            // A work buffer of u doubles, not filled here.
            pc->stdvals = static_cast<double *>(zalloc(a, zmulsize(size_t(u), 8), ALLOCF_NOFILL));
            if (!pc->stdvals) rc = ZRC_NOMEM;
        }
    }
    return rc;
}

// S subject records of "withinTree" into the tree of table t (C1, C3).
int32_t zrdtree(StoreState *st, RqAlloc *a, void *it, LagControl *lg, SubjTable *t, int32_t S)
{
    for (int32_t k = 0; k < S; ++k) {
        // Four bytes more than the node are allocated, but only the node size is cleared before
        // subjno, nobs and the nwithin key ints are read into it.
        SubjNode *n = static_cast<SubjNode *>(zalloc(a, subjnode_size(lg->nwithin) + 4, ALLOCF_NOFILL3));
        if (!n) return ZRC_NOMEM;
        std::memset(n, 0, subjnode_size(lg->nwithin));
        if (int32_t rc = zrdfail(st, rqitemread(it, "ii", &n->subjno, &n->nobs))) return rc;
        if (int32_t rc = zrdinto(st, it, 'i', lg->nwithin, n->key)) return rc;
        // subjno is bounded by t->nsubj, so the table's cells (zrdcells) must be read before its
        // tree.
        if (!zsbelow(ZSF_LAGSUBJNO, n->subjno, t->nsubj) || !zsin(ZSF_LAGOBS, n->nobs)) return ZRD_BADVALUE;
        // The tree is ordered by 4 x nwithin key bytes at offset 32 using zsubjcmp. Any node
        // returned other than n means that key was already present.
        ZTreeNode *hit = ztrebld(reinterpret_cast<ZTreeNode **>(&t->root), reinterpret_cast<ZTreeNode *>(n),
                                 4 * lg->nwithin, 32, &zsubjcmp);
        if (hit != reinterpret_cast<ZTreeNode *>(n)) return ZRD_BADVALUE;  // a key given twice
    }
    // One zero-filled key node per LagControl, made at the first table read with subjects and used
    // by both tables' lookups (C3).
    if (S > 0 && !lg->subjkey) {
        lg->subjkey = static_cast<SubjNode *>(zalloc(a, subjnode_size(lg->nwithin) + 4, ALLOCF_ZFILL));
        if (!lg->subjkey) return ZRC_NOMEM;
    }
    return 0;
}

// "Subjects" or "AltSubjects": the count S and the S x nperiods cells.
int32_t zrdcells(StoreState *st, RqAlloc *a, void *it, const LagControl *lg, SubjTable *t)
{
    int32_t S = 0;
    if (int32_t rc = zrdint(st, it, &S)) return rc;
    // The S x nperiods product is checked in 64 bits before it sizes the read. For example, S 3
    // with nperiods 4 reads 12 ints.
    if (!zsin(ZSF_LAGCOUNT, S) || !zsin(ZSF_LAGCOUNT, int64_t(S) * lg->nperiods)) return ZRD_BADVALUE;
    t->nsubj = S;
    return zrdarray(st, it, 'i', int64_t(S) * lg->nperiods, a, ALLOCF_NOFILL, reinterpret_cast<void **>(&t->cells));
}

// "LagControl": scalars, flags, subject variables and the subject tables.
int32_t zrdlag(StoreState *st, RqAlloc *a, void *dir, LagControl **out)
{
    LagControl *lg = zrec<LagControl>(a);
    if (!lg) return ZRC_NOMEM;
    *out = lg;
    int32_t rc = zwithitem(st, dir, "Scalars", false, [&](void *it) {
        int32_t r = zrdfail(st, rqitemread(it, "iiiiiii", &lg->nlag, &lg->nwithin, &lg->lagvar, &lg->periodvar,
                                           &lg->nperiods, &lg->splitvar, &lg->curlag));
        if (!r && (!zsin(ZSF_LAGCOUNT, lg->nlag) || !zsin(ZSF_LAGWITHIN, lg->nwithin) || !zsin(ZSF_LAGCOUNT, lg->nperiods) ||
                   !zsin(ZSF_LAGSPLIT, lg->splitvar)))
            r = ZRD_BADVALUE;
        // Whatever curlag the file holds, the control starts with no current lag.
        lg->curlag = -1;
        return r;
    });
    if (!rc) rc = zwithitem(st, dir, "Flags", false, [&](void *it) {
        return zrdfail(st, rqitemread(it, "cc", &lg->lagflag, &lg->nolag));
    });
    if (!rc) rc = zwithitem(st, dir, "Vectors", false, [&](void *it) {
        // The nwithin variable indices that make up a subject's key.
        return zrdarray(st, it, 'i', lg->nwithin, a, ALLOCF_NOFILL, reinterpret_cast<void **>(&lg->within));
    });
    // "Subjects" comes before "withinTree" because zrdtree bounds subject numbers by
    // subjects.nsubj.
    if (!rc) rc = zwithitem(st, dir, "Subjects", false, [&](void *it) { return zrdcells(st, a, it, lg, &lg->subjects); });
    if (!rc) {
        // When present, the main table's tree takes as many records as it has subjects.
        rc = zwithitem(st, dir, "withinTree", true, [&](void *it) { return zrdtree(st, a, it, lg, &lg->subjects, lg->subjects.nsubj); });
        if (zabsent(rc)) rc = 0;
    }
    if (!rc) {
        // The alternate table is allocated only when the item exists, so lg->altsubjects stays
        // null otherwise.
        rc = zwithitem(st, dir, "AltSubjects", true, [&](void *it) {
            lg->altsubjects = zrec<SubjTable>(a);
            return lg->altsubjects ? zrdcells(st, a, it, lg, lg->altsubjects) : ZRC_NOMEM;
        });
        if (zabsent(rc)) rc = 0;
        else if (!rc && lg->altsubjects->nsubj > 0) {  // its tree: the first m records of "withinTree"
            SubjTable *t = lg->altsubjects;
            rc = zwithitem(st, dir, "withinTree", false, [&](void *it) { return zrdtree(st, a, it, lg, t, t->nsubj); });
        }
    }
    return rc;
}

// One entry of "EftVars".
int32_t zrdcef(ModelDesign *md, StoreState *st, RqAlloc *a, void *ed, const DirEntry &de, uint8_t *seen, bool *split)
{
    EftVar *ev = nullptr;
    int32_t rc = zwithitem(st, ed, "Sizes", false, [&](void *it) {
        // The record index comes first. It must be in range for md and not taken earlier, so seen
        // marks each index at most once.
        int32_t i = -1;
        int32_t r = zrdint(st, it, &i);
        if (!r && (!zsin(ZSF_CEFINDEX, i, md) || seen[i])) r = ZRD_BADVALUE;
        if (r) return r;
        seen[i] = 1;
        ev = &md->cefs[i];
        r = zrdfail(st, rqitemread(it, "iiiiiiiiii", &ev->ceftype, &ev->nqmembers, &ev->ncmembers, &ev->ecols,
                                   &ev->nvalslots, &ev->nstmtvars, &ev->maxlablen, &ev->grpparts, &ev->grpfirst,
                                   &ev->grpcount));
        // Only these fields are range-checked; grpfirst is checked against md like the index.
        if (!r && (!zsin(ZSF_CEFNQ, ev->nqmembers) || !zsin(ZSF_CEFNC, ev->ncmembers) || !zsin(ZSF_CEFECOLS, ev->ecols) ||
                   !zsin(ZSF_CEFVALSLOTS, ev->nvalslots) || !zsin(ZSF_CEFLABLEN, ev->maxlablen) ||
                   !zsin(ZSF_CEFGRPFIRST, ev->grpfirst, md)))
            r = ZRD_BADVALUE;
        return r;
    });
    // The last flag; it stays 1 when it is absent from the read, so the q list is expected.
    char qlisted = 1;
    if (!rc) rc = zwithitem(st, ed, "Flags", false, [&](void *it) {
        return zrdfail(st, rqitemread(it, "cccccccc", &ev->grpmember, &ev->sharesvals, &ev->grplead, &ev->sepgiven,
                                      &ev->zerorowok, &ev->wnormalize, &ev->esepchar, &qlisted));
    });
    // Each list's count must equal the count from "Sizes". A polynomial whose flag says the q list
    // is not stored reads only the c list.
    if (!rc && (ev->nqmembers || ev->ncmembers)) rc = zwithitem(st, ed, "varLists", false, [&](void *it) {
        int32_t r = 0;
        if (!(ev->ceftype == CEFTYPE_POLY && !qlisted)) r = zrdlist(st, it, a, ZSF_CEFNQ, ev->nqmembers, nullptr, &ev->qmembers);
        if (!r) r = zrdlist(st, it, a, ZSF_CEFNC, ev->ncmembers, nullptr, &ev->cmembers);
        return r;
    });
    if (rc) return rc;
    // ename holds the first nl bytes of the directory entry's name, with nl given by zsuffix.
    // zcefgroup later opens the record's group directory as ename, a dot and the record index.
    const int nl = zsuffix(de.name, de.namelen);
    char *en = static_cast<char *>(zalloc(a, size_t(nl) + 1, ALLOCF_NOFILL));
    if (!en) return ZRC_NOMEM;
    std::memcpy(en, de.name, size_t(nl));
    en[nl] = 0;
    ev->ename = en;
    ev->enamelen = nl;
    // Optional: a length in range, then that many characters, kept terminated (C2).
    rc = zwithitem(st, ed, "primaryName", true, [&](void *it) {
        int32_t n = 0;
        int32_t r = zrdint(st, it, &n);
        if (!r && !zsin(ZSF_NAMELEN, n)) r = ZRD_BADVALUE;
        char *t = nullptr;
        if (!r) r = zrdchars(st, it, a, n, &t);
        if (!r) {
            ev->stmtname = t;
            ev->stmtnamelen = n;
        }
        return r;
    });
    // Without "primaryName", a group lead takes its entry name as the statement name; other
    // records keep the null stmtname from the zero-filled array.
    if (zabsent(rc)) {
        rc = 0;
        if (ev->grplead) {
            ev->stmtname = ev->ename;
            ev->stmtnamelen = ev->enamelen;
        }
    }
    if (!rc) {
        // Optional: the label count must equal ecols, and each label length is checked before its
        // text is read.
        rc = zwithitem(st, ed, "LevNames", true, [&](void *it) {
            int32_t n = 0;
            int32_t r = zrdlist(st, it, a, ZSF_CEFECOLS, -1, &n, &ev->lablens);
            if (!r && n != ev->ecols) r = ZRD_BADVALUE;  // one label per column
            if (!r) {
                ev->elabels = zrec<char *>(a, size_t(n));
                if (!ev->elabels) r = ZRC_NOMEM;
            }
            for (int k = 0; !r && k < n; ++k) {
                if (!zsin(ZSF_CEFLABLEN, ev->lablens[k])) r = ZRD_BADVALUE;
                else r = zrdchars(st, it, a, ev->lablens[k], &ev->elabels[k]);
            }
            return r;
        });
        if (zabsent(rc)) rc = 0;
    }
    // The control blocks, each when present (an absent block is no failure;
    // a failure inside one is).
    auto block = [&](const char *name, auto read) -> int32_t {
        void *cd = nullptr;
        int32_t r = zrdopen(st, ed, name, -1, ISKIND_DIR, &cd, true);
        if (zabsent(r)) return 0;
        if (r) return r;
        r = read(cd);
        zclose(st, cd, 1);
        return r;
    };
    // Spline, polynomial and lag controls are read in turn onto the same record; the polynomial
    // read may set split.
    if (!rc) rc = block("SplineControl", [&](void *cd) { return zrdspline(st, a, cd, &ev->splinectl); });
    if (!rc) rc = block("PolyControl", [&](void *cd) { return zrdpoly(st, a, cd, &ev->polyctl, split); });
    if (!rc) rc = block("LagControl", [&](void *cd) { return zrdlag(st, a, cd, &ev->lagctl); });
    return rc;
}

// Step 4: the terms of split polynomials read their members and values from
// their lead (C1: offsets inside the lead's term lists and values).
int32_t zsplitpoly(ModelDesign *md, RqAlloc *a)
{
    // lead and lix are the last record that owns a split polynomial's values; pos is the next
    // unused position in its termvars and count the number of sharers so far.
    EftVar *lead = nullptr;
    int lix = -1;
    int64_t pos = 0, count = 0;
    for (int c = 0; c < md->ncef; ++c) {
        EftVar *ev = &md->cefs[c];
        if (ev->ceftype != CEFTYPE_POLY || !ev->grpmember) continue;
        // A non-sharing member becomes the lead: it needs its term tables and gets nterms doubles
        // of values, and the positions restart at 0.
        if (!ev->sharesvals) {
            PolyControl *pc = ev->polyctl;
            if (!pc || !pc->termvars) return ZRD_BADVALUE;
            lead = ev;
            lix = c;
            ev->qmembers = pc->termvars;
            ev->evalues = static_cast<double *>(zalloc(a, zmulsize(size_t(pc->nterms ? pc->nterms : 1), 8), ALLOCF_NOFILL));
            if (!ev->evalues) return ZRC_NOMEM;
            pos = count = 0;
        } else {
            // A sharer must name the current lead in grpfirst and takes the next value slot after
            // the lead's. For example, with nterms 4 the sharers get slots 1, 2 and 3, and a
            // fourth fails because count + 1 = 4.
            if (!lead || ev->grpfirst != lix) return ZRD_BADVALUE;
            const PolyControl *pc = lead->polyctl;
            if (count + 1 >= pc->nterms) return ZRD_BADVALUE;
            // A sharer uses the lead's PolyControl and has one column.
            ev->polyctl = lead->polyctl;
            ev->ecols = ev->nvalslots = 1;
            ev->evalues = lead->evalues + (count + 1);
            ++count;
        }
        int64_t T = 0;  // the length of termvars: terms of degree d hold d members
        // Terms of degree d list d members, so T = sum of d x degcount[d - 1]. For example,
        // pdegree 2 with degcount {2, 3} gives 2 + 6 = 8.
        for (int d = 1; d <= lead->polyctl->pdegree && lead->polyctl->degcount; ++d) T += int64_t(d) * lead->polyctl->degcount[d - 1];
        // Each member, the lead included, takes the next nqmembers entries of the lead's termvars,
        // and together they must fit within T.
        if (pos + ev->nqmembers > T) return ZRD_BADVALUE;
        ev->qmembers = lead->polyctl->termvars + pos;
        pos += ev->nqmembers;
    }
    return 0;
}

}  // namespace

// Compares keylen / 4 signed ints at keyoff in both nodes, in order, and the first difference
// decides. For example, {1, 5} against {1, 7} gives -1; bytes past a multiple of 4 are not
// compared.
int zsubjcmp(const void *a, const void *b, int keylen, int keyoff)
{
    const int32_t *x = reinterpret_cast<const int32_t *>(static_cast<const char *>(a) + keyoff);
    const int32_t *y = reinterpret_cast<const int32_t *>(static_cast<const char *>(b) + keyoff);
    for (int k = 0; k < keylen / 4; ++k)
        if (x[k] != y[k]) return x[k] < y[k] ? -1 : 1;
    return 0;
}

int32_t zcefread(ModelDesign *md, StoreState *st, RqAlloc *a, EffectParseState *ps)
{
    // A model directory is required, with a constructed-effect count that is positive and in
    // range.
    if (!st->modeldir || md->ncef <= 0 || !zsin(ZSF_NCEF, md->ncef)) return ZRD_BADVALUE;
    // 1. The names of the constructed effects.
    char **names = nullptr;
    int32_t nnames = 0;
    // "EftParseInfo": a name count, then for each name a length and its characters, each kept
    // terminated.
    int32_t rc = zwithitem(st, st->modeldir, "EftParseInfo", false, [&](void *it) {
        int32_t r = zrdint(st, it, &nnames);
        if (!r && !zsin(ZSF_CEFNAMES, nnames)) r = ZRD_BADVALUE;
        if (!r) {
            names = zrec<char *>(a, size_t(nnames));
            if (!names) r = ZRC_NOMEM;
        }
        for (int k = 0; !r && k < nnames; ++k) {
            int32_t n = 0;
            r = zrdint(st, it, &n);
            if (!r && !zsin(ZSF_NAMELEN, n)) r = ZRD_BADVALUE;
            if (!r) r = zrdchars(st, it, a, n, &names[k]);
        }
        return r;
    });
    if (rc) return rc;
    // The names go to the parse state when one is given; otherwise they stay only in pool a.
    if (ps) {
        ps->cefnames = names;
        ps->ncefnames = nnames;
        ps->cefnamesdone = 1;
    }
    // 2.
    void *evd = nullptr;
    // The entries of "EftVars" are listed one by one; the name is passed with its length of 7.
    if ((rc = zrdopen(st, st->modeldir, "EftVars", 7, ISKIND_DIR, &evd, false))) return rc;
    // Zero-filled records, plus one seen byte per record index.
    md->cefs = zrec<EftVar>(a, size_t(md->ncef));
    uint8_t *seen = static_cast<uint8_t *>(zalloc(a, size_t(md->ncef), ALLOCF_ZFILL));
    // Cleared here; zcefgroup sets it when a lag effect is present.
    md->ready = 0;
    if (!md->cefs || !seen) rc = ZRC_NOMEM;
    // 3. Each listed entry.
    bool split = false;
    DirEntry de;
    // Each "D" read gives the next directory entry, and ISST_ENDLIST ends the listing.
    while (!rc) {
        int32_t r = rqitemread(evd, "D", &de);
        if (uint32_t(r) == ISST_ENDLIST) break;
        if ((rc = zrdfail(st, r))) break;
        // A name that is empty or over 255 bytes fails the read. The continue goes back to the
        // loop test, so a failure ends the loop and non-directory entries are passed over.
        if (de.namelen == 0 || de.namelen > 255) rc = ZRD_BADVALUE;
        if (rc || de.kind != ISKIND_DIR) continue;
        void *ed = nullptr;
        if ((rc = zrdopen(st, evd, de.name, de.namelen, ISKIND_DIR, &ed, false))) break;
        rc = zrdcef(md, st, a, ed, de, seen, &split);
        zclose(st, ed, 1);
    }
    // Reads the remaining entries until a read returns nonzero.
    if (rc) {  // finish the listing so the next one starts again
        while (rqitemread(evd, "D", &de) == 0) {}
    }
    // Together with the duplicate check in zrdcef, every index 0..ncef - 1 must have come from
    // exactly one entry.
    for (int k = 0; !rc && k < md->ncef; ++k)
        if (!seen[k]) rc = ZRD_BADVALUE;  // each record given once (C1)
    zfree(a, seen);
    // 4.
    if (!rc && split) rc = zsplitpoly(md, a);
    // 5.
    zclose(st, evd, 1);
    return rc;
}

// Returns false at the first member index out of range for md; it is run again on each group load
// by zcefgroup.
bool zcefmembersok(const ModelDesign *md)
{
    for (int e = 0; e < md->neff; ++e) {
        const GlmEffect &g = md->effects[e];
        for (int m = 0; m < g.ncefm; ++m)
            if (!g.cefm || !zsin(ZSF_EFFCEFM, g.cefm[m], md)) return false;
    }
    for (int c = 0; c < md->ncef; ++c) {
        const EftVar &ev = md->cefs[c];
        for (int m = 0; m < ev.nqmembers; ++m)
            if (!ev.qmembers || !zsin(ZSF_CEFQMEMBER, ev.qmembers[m], md)) return false;
        for (int m = 0; m < ev.ncmembers; ++m)
            if (!ev.cmembers || !zsin(ZSF_CEFCMEMBER, ev.cmembers[m], md)) return false;
        // A union whose members are weighted needs at least one weight per c member; zero q
        // members means no weights.
        if (ev.ceftype == CEFTYPE_UNION && ev.nqmembers && ev.nqmembers < ev.ncmembers) return false;  // one weight per member
        if (ev.ceftype == CEFTYPE_LAG && !ev.lagctl) return false;
        if (const PolyControl *pc = ev.polyctl) {
            int64_t T = 0;
            for (int d = 1; d <= pc->pdegree && pc->degcount; ++d) T += int64_t(d) * pc->degcount[d - 1];
            // The termvars entries, over the same T as in zsplitpoly, must name q members.
            for (int64_t k = 0; k < T && pc->termvars; ++k)
                if (!zsin(ZSF_CEFQMEMBER, pc->termvars[k], md)) return false;
        }
        if (const LagControl *lg = ev.lagctl) {
            if (!zsin(ZSF_CEFCMEMBER, lg->lagvar, md) || !zsin(ZSF_CEFCMEMBER, lg->periodvar, md)) return false;
            // A negative split variable means none.
            if (lg->splitvar >= 0 && !zsin(ZSF_CEFQMEMBER, lg->splitvar, md)) return false;
            if (lg->nwithin < 1 || !lg->within) return false;
            for (int m = 0; m < lg->nwithin; ++m)
                if (!zsin(ZSF_CEFCMEMBER, lg->within[m], md)) return false;
            // A lag effect has exactly one c member, and it is the lagged variable.
            if (ev.ncmembers != 1 || ev.cmembers[0] != lg->lagvar) return false;
        }
    }
    return true;
}

// The values a record computes, against the array it writes (C1); nclasses
// of the group just read.
static bool zcefsizeok(const ModelDesign *md, const EftVar &ev, int64_t have)
{
    // With full rank a class variable gives one column fewer than its classes: 4 classes give 3
    // and 0 give 0; otherwise it gives all of them.
    const bool full = md->flags & MDFLAG_FULLRANK;
    auto cols = [&](int var) -> int64_t {
        int nc = md->classvars[var].nclasses;
        return full ? (nc > 0 ? nc - 1 : 0) : nc;
    };
    // have is the number of value slots the record may write; types without a rule pass.
    if (ev.nvalslots > have) return false;
    int64_t need = 0;
    switch (ev.ceftype) {
    case CEFTYPE_UNION:
        need = ev.ecols;
        break;
    case CEFTYPE_COLLECTION:
        need = ev.nqmembers;
        // For example, a collection with 2 q members and one c member of 5 classes under full rank
        // needs 2 + 4 = 6 slots.
        for (int m = 0; m < ev.ncmembers; ++m) need += cols(ev.cmembers[m]);
        break;
    case CEFTYPE_SPLINE: {
        const SplineControl *sc = ev.splinectl;
        if (!sc) return true;
        // For a spline only the variables times their columns are counted here; a spline without a
        // control passes.
        need = int64_t(ev.nqmembers) * sc->varcols;  // its shape against its knots: the check pass (restore/zschema.h)
        break;
    }
    case CEFTYPE_POLY:
        need = ev.polyctl ? ev.polyctl->nterms : 0;
        break;
    case CEFTYPE_LAG:
        need = cols(ev.lagctl->lagvar);
        break;
    default:
        return true;
    }
    // Both the columns the type computes and ecols must fit within have.
    return need <= have && ev.ecols <= have;
}

int32_t zcefgroup(ModelDesign *md, StoreState *st)
{
    // The per-group arrays are allocated from the store's group pool.
    RqAlloc *gp = st->grppool;
    if (!md->cefs || !zcefmembersok(md)) return ZRD_BADVALUE;  // a reloaded model is checked again
    void *evd = nullptr;
    if (int32_t rc = zrdopen(st, st->modeldir, "EftVars", 7, ISKIND_DIR, &evd, false)) return rc;
    int32_t rc = 0;
    // dbls allocates at least one double, so a count of 0 still gives a pointer.
    auto dbls = [&](int64_t n) { return static_cast<double *>(zalloc(gp, zmulsize(size_t(n > 0 ? n : 1), 8), ALLOCF_NOFILL)); };
    // The sharing state runs across records in index order: each non-sharing spline or polynomial
    // starts a new lead, and later sharers take its slots.
    const EftVar *lead = nullptr;
    int lix = -1;
    int64_t count = 0, leadsize = 0;
    for (int i = 0; !rc && i < md->ncef; ++i) {
        EftVar *ev = &md->cefs[i];
        int64_t have = 0;
        auto share = [&]() -> int32_t {  // a value inside the lead's array (C1)
            // A sharer's ecols values start right after the count slots already handed out and
            // must end within the lead's array. For example, with leadsize 10, count 0 and ecols
            // 3: 1 + 3 = 4 fits, evalues starts at slot 1, count becomes 1 and have 9.
            if (!lead || ev->grpfirst != lix || count + 1 + ev->ecols > leadsize) return ZRD_BADVALUE;
            ev->evalues = lead->evalues + (count + 1);
            ++count;
            have = leadsize - count;
            return 0;
        };
        auto entry = [&](bool optional, void **out) {
            // The group entry is named ename, a dot and the record index, formatted into the
            // store's name buffer.
            int n = rqfmtbuf(st->namebuf, st->namebufsz, "%*s.%d", ev->enamelen, ev->ename, i);
            return zrdopen(st, evd, st->namebuf, n, ISKIND_DIR, out, optional);
        };
        switch (ev->ceftype) {
        case CEFTYPE_UNION: {
            void *ed = nullptr;
            if ((rc = entry(false, &ed))) break;
            // Optional: for each c member, one column per class level, each below ecols.
            rc = zwithitem(st, ed, "mmMap", true, [&](void *it) {
                ev->levcolmap = static_cast<int32_t **>(zalloc(gp, zmulsize(size_t(ev->ncmembers ? ev->ncmembers : 1), 8), ALLOCF_ZFILL));
                if (!ev->levcolmap) return int32_t(ZRC_NOMEM);
                for (int j = 0; j < ev->ncmembers; ++j) {
                    const int nc = md->classvars[ev->cmembers[j]].nclasses;
                    if (int32_t r = zrdarray(st, it, 'i', nc, gp, ALLOCF_NOFILL, reinterpret_cast<void **>(&ev->levcolmap[j])))
                        return r;
                    for (int l = 0; l < nc; ++l)
                        if (!zsbelow(ZSF_CEFLEVCOL, ev->levcolmap[j][l], ev->ecols)) return int32_t(ZRD_BADVALUE);
                }
                return int32_t(0);
            });
            if (zabsent(rc)) rc = 0;
            zclose(st, ed, 1);
            // A union gets ecols doubles of values.
            if (!rc && !(ev->evalues = dbls(have = ev->ecols))) rc = ZRC_NOMEM;
            break;
        }
        case CEFTYPE_COLLECTION:
        case CEFTYPE_LAG:
            // Only for a lag effect: its presence marks the design ready, since the lag tables
            // come from the store already built.
            if (ev->ceftype == CEFTYPE_LAG) md->ready = 1;  // the lag tables come built
            if (!(ev->evalues = dbls(have = ev->ecols))) rc = ZRC_NOMEM;
            break;
        case CEFTYPE_SPLINE: {
            if (ev->sharesvals) {
                rc = share();
            } else {
                // A non-sharing spline becomes the lead, with nvalslots value slots.
                if (!(ev->evalues = dbls(have = ev->nvalslots))) { rc = ZRC_NOMEM; break; }
                lead = ev;
                lix = i;
                leadsize = ev->nvalslots;
                count = 0;
            }
            SplineControl *sc = ev->splinectl;
            if (rc || !sc) break;
            void *ed = nullptr, *sd = nullptr;
            if ((rc = entry(false, &ed))) break;
            // The group entry is only probed for a "SplineControl" directory; knots are read only
            // when it is there and the record owns its values.
            const bool hasctl = zrdopen(st, ed, "SplineControl", -1, ISKIND_DIR, &sd, true) == 0;
            zclose(st, sd, 1);
            if (hasctl && !ev->sharesvals) {
                rc = zwithitem(st, ed, "KnotsForVar", true, [&](void *it) {
                    int32_t V = 0;
                    int32_t r = zrdint(st, it, &V);
                    // There must be at least one knot vector per q member.
                    if (!r && (!zsin(ZSF_SPLVARS, V) || V < ev->nqmembers)) r = ZRD_BADVALUE;  // a vector per variable
                    if (!r) {
                        sc->varknots = static_cast<int32_t *>(zalloc(gp, zmulsize(size_t(V ? V : 1), 4), ALLOCF_NOFILL));
                        sc->knotvecs = static_cast<double **>(zalloc(gp, zmulsize(size_t(V ? V : 1), 8), ALLOCF_ZFILL));
                        if (!sc->varknots || !sc->knotvecs) r = ZRC_NOMEM;
                    }
                    for (int j = 0; !r && j < V; ++j) {
                        r = zrdint(st, it, &sc->varknots[j]);
                        const int32_t K = sc->varknots[j];
                        // the B-spline basis reads 2 x degree knots (at least one for degree 0);
                        // truncated power functions one column per knot (checked with the columns)
                        const bool bsp = sc->basis == SPLBASIS_BSPLINE;
                        // For example, a B-spline of degree 3 needs at least 6 knots per variable,
                        // and degree 0 at least 1.
                        if (!r && (!zsin(ZSF_SPLCOUNT, K) || (bsp && (K < 2 * sc->degree || K < 1)))) r = ZRD_BADVALUE;
                        if (!r) r = zrdarray(st, it, 'd', K, gp, ALLOCF_NOFILL, reinterpret_cast<void **>(&sc->knotvecs[j]));
                    }
                    return r;
                });
                // Without "KnotsForVar" the values need the knots, so only a spline with no q
                // members is usable.
                if (zabsent(rc)) rc = ev->nqmembers ? ZRD_BADVALUE : 0;  // the values need the knots
            }
            zclose(st, ed, 1);
            if (rc) break;
            // Work buffers: 2 x degree doubles, and degree + 1 for a B-spline basis or varcols for
            // truncated powers.
            sc->bsplwork = dbls(2 * int64_t(sc->degree));
            sc->basiswork = dbls(sc->basis == SPLBASIS_BSPLINE ? int64_t(sc->degree) + 1 : sc->varcols);
            if (!sc->bsplwork || !sc->basiswork) rc = ZRC_NOMEM;
            break;
        }
        case CEFTYPE_POLY:
            if (ev->sharesvals) {
                rc = share();
            } else if (ev->polyctl) {
                // A polynomial lead gets nterms value slots; a non-sharing polynomial with no
                // control fails.
                if (!(ev->evalues = dbls(have = ev->polyctl->nterms))) { rc = ZRC_NOMEM; break; }
                lead = ev;
                lix = i;
                leadsize = ev->polyctl->nterms;
                count = 0;
            } else {
                rc = ZRD_BADVALUE;
            }
            break;
        default:
            break;
        }
        // Sharers were bounded in share(); the other records have their array size checked here.
        if (!rc && !ev->sharesvals && !zcefsizeok(md, *ev, have)) rc = ZRD_BADVALUE;
        // A spline that owns its values and has q members cannot be used without knot vectors.
        if (!rc && ev->ceftype == CEFTYPE_SPLINE && !ev->sharesvals && ev->splinectl && !ev->splinectl->knotvecs && ev->nqmembers)
            rc = ZRD_BADVALUE;
        // The number of periods may not exceed the period variable's classes. Each cell in both
        // tables must be in 0..nc: with 3 levels, 0 to 3 pass and 4 fails. A missing alternate
        // table is skipped.
        if (!rc && ev->ceftype == CEFTYPE_LAG) {  // cells: a level of the lagged variable + 1, or 0
            const LagControl *lg = ev->lagctl;
            const int nc = md->classvars[lg->lagvar].nclasses;
            if (lg->nperiods > md->classvars[lg->periodvar].nclasses) rc = ZRD_BADVALUE;
            for (const SubjTable *t : {&lg->subjects, static_cast<const SubjTable *>(lg->altsubjects)}) {
                if (rc || !t) continue;
                for (int64_t k = 0; k < int64_t(t->nsubj) * lg->nperiods; ++k)
                    if (!zsbelow(ZSF_LAGCELL, t->cells[k], int64_t(nc) + 1)) rc = ZRD_BADVALUE;
            }
        }
    }
    // The "EftVars" directory is closed whatever the result.
    zclose(st, evd, 1);
    return rc;
}
