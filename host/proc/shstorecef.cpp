// The store writer's constructed effects (shstorecef.h): under "Model",
//   "EftParseInfo": the statement names, in order, each once;
//   "EftVars"/<ename>.<i>/{Sizes, Flags, varLists, primaryName, LevNames,
//       SplineControl/{Sizes, Flags, knotValList, multiLevel},
//       PolyControl/{Sizes, Flags, Vectors, CenterScale},
//       LagControl/{Scalars, Flags, Vectors, Subjects, withinTree, AltSubjects},
//       KnotsForVar, mmMap}
// in the order and forms the restore reads them. The terms of a split
// polynomial after its first keep no term lists of their own (the restore
// takes them from the first record's), so their varLists carry only the
// CLASS members.
#include "host/proc/shstorecef.h"
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>
#include "abi/rqdesign.h"
#include "host/kernel/shitem.h"

namespace sh {

namespace {

// Yields an empty string for a null pointer or a non-positive length.
std::string text_of(const char *p, int n) { return p && n > 0 ? std::string(p, size_t(n)) : std::string(); }

// The nodes of a subject tree (the 24-byte tree header: left at 0, right at 8).
void tree_nodes(const SubjNode *n, std::vector<const SubjNode *> *out)
{
    // In-order walk: left subtree, then the node, then the right subtree. The child pointers are
    // copied out of the raw header bytes with memcpy. Recursion depth equals the tree's height.
    if (!n) return;
    const SubjNode *l = nullptr, *r = nullptr;
    std::memcpy(&l, n->hdr, sizeof l);
    std::memcpy(&r, n->hdr + 8, sizeof r);
    tree_nodes(l, out);
    out->push_back(n);
    tree_nodes(r, out);
}

// A table's tree nodes in subject-number order; false unless they number
// 0 .. S - 1, each once.
bool subjects_in_order(const SubjTable &t, std::vector<const SubjNode *> *out)
{
    // Nodes are appended to *out, so the size check holds only if the caller passes an empty
    // vector. After sorting, subject numbers 0, 2, 1 pass with nsubj 3, while 0, 1, 1 or 0, 1, 3
    // fail.
    tree_nodes(t.root, out);
    std::sort(out->begin(), out->end(), [](const SubjNode *a, const SubjNode *b) { return a->subjno < b->subjno; });
    if (int(out->size()) != t.nsubj) return false;
    for (size_t k = 0; k < out->size(); ++k)
        if ((*out)[k]->subjno != int32_t(k)) return false;
    return true;
}

bool same_node(const SubjNode *a, const SubjNode *b, int nwithin)
{
    // Compares the subject number, the observation count and the first nwithin 4-byte key entries.
    return a->subjno == b->subjno && a->nobs == b->nobs && std::memcmp(a->key, b->key, 4 * size_t(nwithin)) == 0;
}

bool lag_dir(StoreWriter &w, int parent, const EftVar &ev, std::string *why)
{
    const LagControl &lg = *ev.lagctl;
    const std::string nm = text_of(ev.ename, ev.enamelen);
    int ld = w.dir(parent, "LagControl");
    // Scalars and Flags are read by position, so their order must stay as written.
    w.item(ld, "Scalars", ItemBytes().i(lg.nlag).i(lg.nwithin).i(lg.lagvar).i(lg.periodvar).i(lg.nperiods).i(lg.splitvar).i(lg.curlag).b);
    w.item(ld, "Flags", ItemBytes().c(char(lg.lagflag)).c(char(lg.nolag)).b);
    w.item(ld, "Vectors", ItemBytes().ints(lg.within, lg.nwithin).b);
    auto cells = [&](const SubjTable &t) {
        // A table is written as nsubj followed by nsubj × nperiods cell ints, e.g. 4 subjects over
        // 3 periods give 12. A null cells array writes only the count.
        return ItemBytes().i(t.nsubj).ints(t.cells, t.cells ? t.nsubj * lg.nperiods : 0).b;
    };
    w.item(ld, "Subjects", cells(lg.subjects));
    std::vector<const SubjNode *> main;
    if (lg.subjects.root) {
        if (!subjects_in_order(lg.subjects, &main)) {
            *why = "lag effect " + nm + ": its subject tree does not number its subjects 0 to " + std::to_string(lg.subjects.nsubj - 1);
            return false;
        }
        ItemBytes tb;
        // withinTree holds one record per subject in subject order: its number, its observation
        // count and its nwithin key ints.
        for (const SubjNode *n : main) tb.i(n->subjno).i(n->nobs).ints(n->key, lg.nwithin);
        w.item(ld, "withinTree", tb.b);
    }
    if (lg.altsubjects) {
        const SubjTable &alt = *lg.altsubjects;
        // The restore reads the second table's tree from the first m
        // records of "withinTree": it must be exactly those.
        std::vector<const SubjNode *> second;
        // The alternative table may not have more subjects than the main tree. Its sorted nodes
        // must equal the main tree's first nsubj nodes. With nsubj 0, nothing is compared and
        // AltSubjects is written with count 0.
        bool ok = alt.nsubj >= 0 && alt.nsubj <= int(main.size());
        if (ok && alt.nsubj > 0) ok = alt.root && subjects_in_order(alt, &second);
        for (size_t k = 0; ok && k < second.size(); ++k) ok = same_node(second[k], main[k], lg.nwithin);
        if (!ok) {
            *why = "lag effect " + nm + ": its alternative subjects are not the first " + std::to_string(alt.nsubj) +
                   " records of its subject tree";
            return false;
        }
        w.item(ld, "AltSubjects", cells(alt));
    }
    return true;
}

}  // namespace

// Does nothing when there are no constructed effects. Otherwise it writes EftParseInfo, then one
// EftVars directory per record in md.cefs order, and stops at the first record that fails.
bool store_cefs(StoreWriter &w, int mdir, const ModelDesign &md, std::string *why)
{
    if (md.ncef <= 0) return true;
    if (!md.cefs) {
        *why = "the constructed effects have no records";
        return false;
    }
    ItemBytes pi;
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (int c = 0; c < md.ncef; ++c) {
        const EftVar &ev = md.cefs[c];
        std::string s = ev.stmtname ? text_of(ev.stmtname, ev.stmtnamelen) : text_of(ev.ename, ev.enamelen);
        // Each record contributes its statement name, or its own name when it has none. Empty
        // names and repeats are dropped and first-seen order is kept, so a, b, a gives a, b.
        if (!s.empty() && seen.insert(s).second) names.push_back(s);
    }
    pi.i(int32_t(names.size()));
    for (const std::string &s : names) pi.text(s);
    w.item(mdir, "EftParseInfo", pi.b);
    int vd = w.dir(mdir, "EftVars");
    for (int c = 0; c < md.ncef; ++c) {
        const EftVar &ev = md.cefs[c];
        const std::string nm = text_of(ev.ename, ev.enamelen);
        if (nm.empty()) {
            *why = "constructed effect " + std::to_string(c) + " has no name";
            return false;
        }
        const bool poly = ev.ceftype == CEFTYPE_POLY;
        const bool term = poly && ev.grpmember;  // a term of a split polynomial: members from its lead
        // The directory name appends the record's position, e.g. record 4 named s becomes s.4.
        int e = w.dir(vd, nm + "." + std::to_string(c));
        w.item(e, "Sizes", ItemBytes().i(c).i(ev.ceftype).i(ev.nqmembers).i(ev.ncmembers).i(ev.ecols).i(ev.nvalslots)
                               .i(ev.nstmtvars).i(ev.maxlablen).i(ev.grpparts).i(ev.grpfirst).i(ev.grpcount).b);
        // The last flag byte is 0 for a term of a split polynomial and 1 otherwise.
        w.item(e, "Flags", ItemBytes().c(char(ev.grpmember)).c(char(ev.sharesvals)).c(char(ev.grplead)).c(char(ev.sepgiven))
                               .c(char(ev.zerorowok)).c(char(ev.wnormalize)).c(ev.esepchar).c(term ? 0 : 1).b);
        if (ev.nqmembers || ev.ncmembers) {
            ItemBytes vl;
            // For a term, the continuous list is left out entirely, count included, so its
            // varLists begins with the CLASS count.
            if (!term) vl.i(ev.nqmembers).ints(ev.qmembers, ev.nqmembers);
            vl.i(ev.ncmembers).ints(ev.cmembers, ev.ncmembers);
            w.item(e, "varLists", vl.b);
        }
        if (ev.stmtname) w.item(e, "primaryName", ItemBytes().text(text_of(ev.stmtname, ev.stmtnamelen)).b);
        if (ev.elabels && ev.lablens) {
            ItemBytes ln;
            // LevNames holds the ecols lengths, then the label bytes back to back, with
            // zero-length labels skipped. For example, lengths 2, 0, 3 add 5 bytes.
            ln.i(ev.ecols).ints(ev.lablens, ev.ecols);
            for (int k = 0; k < ev.ecols; ++k)
                if (ev.lablens[k] > 0) ln.raw(ev.elabels[k], size_t(ev.lablens[k]));
            w.item(e, "LevNames", ln.b);
        }
        if (const SplineControl *sc = ev.splinectl) {
            int sd = w.dir(e, "SplineControl");
            w.item(sd, "Sizes", ItemBytes().i(sc->scalefirst).i(sc->scalelast).i(sc->nknots).i(sc->totknots).i(sc->degree)
                                    .i(sc->varcols).d(sc->lowerbound).d(sc->upperbound).b);
            w.item(sd, "Flags", ItemBytes().c(char(sc->natural)).c(char(sc->splitvars)).c(char(sc->knotmethod)).c(char(sc->basis))
                                    .c(char(sc->splcols)).c(char(sc->dataknots)).c(char(sc->splitcols)).b);
            if (sc->knotlist && sc->nknots > 0) w.item(sd, "knotValList", ItemBytes().i(sc->nknots).dbls(sc->knotlist, sc->nknots).b);
            // Only the first scalelevel entry is stored.
            if (sc->scalelevel) w.item(sd, "multiLevel", ItemBytes().i(sc->scalelevel[0]).b);
            // KnotsForVar goes under the effect directory, not SplineControl. It holds the member
            // count, then each member's knot count followed by its knots.
            if (!ev.sharesvals && sc->knotvecs && sc->varknots) {  // the group's knot vectors
                ItemBytes kv;
                kv.i(ev.nqmembers);
                for (int j = 0; j < ev.nqmembers; ++j) kv.i(sc->varknots[j]).dbls(sc->knotvecs[j], sc->varknots[j]);
                w.item(e, "KnotsForVar", kv.b);
            }
        }
        // A term that shares values gets no PolyControl.
        if (const PolyControl *pc = ev.polyctl; pc && !(term && ev.sharesvals)) {
            int T = 0;
            // T counts the variable references across all terms, a degree-d term counting d. For
            // example, degcount 3, 2 gives 3·1 + 2·2 = 7, which is how many termvars are written.
            for (int d = 1; d <= pc->pdegree && pc->degcount; ++d) T += d * pc->degcount[d - 1];
            int pd = w.dir(e, "PolyControl");
            w.item(pd, "Sizes", ItemBytes().i(pc->npvars).i(pc->pdegree).i(pc->maxpower).i(pc->nterms).i(T).b);
            w.item(pd, "Flags", ItemBytes().c(char(pc->onepoly)).c(char(pc->stdmethod)).c(0).c(char(pc->expandpow))
                                    .c(char(pc->stmtprefix)).c(char(pc->stdsource)).b);
            if (pc->degcount && pc->degstart && pc->termvars)
                w.item(pd, "Vectors", ItemBytes().ints(pc->degcount, pc->pdegree).ints(pc->degstart, pc->pdegree + 1)
                                          .ints(pc->termnext, pc->termnext ? pc->pdegree * pc->npvars : 0).ints(pc->termvars, T).b);
            if (pc->stdmethod && pc->npvars) {
                ItemBytes cs;
                std::vector<double> zero(size_t(pc->npvars), 0.0);
                // Centres and then scales are written, each with its own count, as stdmethod
                // selects. A missing array is written as zeros.
                if (pc->stdmethod == POLYSTD_CENTER || pc->stdmethod == POLYSTD_BOTH)
                    cs.i(pc->npvars).dbls(pc->centres ? pc->centres : zero.data(), pc->npvars);
                if (pc->stdmethod == POLYSTD_SCALE || pc->stdmethod == POLYSTD_BOTH)
                    cs.i(pc->npvars).dbls(pc->scales ? pc->scales : zero.data(), pc->npvars);
                w.item(pd, "CenterScale", cs.b);
            }
        }
        if (ev.ceftype == CEFTYPE_LAG && ev.lagctl && !lag_dir(w, e, ev, why)) return false;
        // mmMap holds one int per level of each CLASS member, in member order. For example,
        // members with 3 and 2 levels give 5 ints. A member index outside 0..nclass−1 adds
        // nothing, and a null map adds zeros.
        if (ev.ceftype == CEFTYPE_UNION && ev.levcolmap) {  // the group's level maps
            ItemBytes mm;
            for (int j = 0; j < ev.ncmembers; ++j) {
                const int var = ev.cmembers ? ev.cmembers[j] : -1;
                const int nc = var >= 0 && var < md.nclass ? md.classvars[var].nclasses : 0;
                std::vector<int32_t> zero(size_t(nc), 0);
                mm.ints(ev.levcolmap[j] ? ev.levcolmap[j] : zero.data(), nc);
            }
            w.item(e, "mmMap", mm.b);
        }
    }
    return true;
}

}  // namespace sh
