// BY groups of stored models: the check of the stored BY variables against
// the scoring data (zbycheck), their reading (zbyvars) and binding
// (zbybind), the advance to the next stored group (zbynext), the stored BY
// values (zbyvalues), the index of the stored groups by formatted BY values
// and the lookup of the scoring group in it (zbymatch), the load of one
// stored group for scoring (zbyload), and onterm's BY parts (zbyrelease).
//
// Rules the routines below cite:
//   B1 a "Position" outside 0 to the count - 1, or given twice, names no BY
//      variable: a failing read (zbycheck ends with 5, 1054/301; zbyvars
//      gives 1054/325 and the source is passed over, 1054/302).
//   B2 the scoring data's BY variable takes only the stored format (width,
//      decimals, display width, format-name length, its name buffer and the
//      lookup), and only when the names agree. Names compare byte for byte.
//   B3 "ByValues" entries are mapped to the BY variables by name on every
//      read; an entry beyond the number of BY variables or naming none is
//      passed over; a value longer than its slot is cut to the slot.
//   B4 a stored BY line is cut to LS - 1 characters, so that the title line
//      of LS characters holds it with a blank after it.
//   B5 the BY-line title and the 1054/376 check are made when a group is
//      loaded for scoring (zbyload), not when zbynext advances: in matching
//      mode the group zbynext names is not the one scored, and the walk to
//      the first usable group (quiet) makes no title.
//   B6 closing a group directory also closes and forgets "Model" and the
//      "FitInfo" and "Classvars" directories under it: else the readers go
//      on with the previous group's model.
//   B7 a group load gives the variable records back their stored
//      descriptors, reads the group's model, rebuilds the member lists and
//      names of the design context's design, reads the per-group parts, then
//      the column names and labels (groups differ in columns), and binds the
//      variables to the scoring data again.
//   B8 without a record map the lookup cannot run: the group is unusable
//      (1054/322, quiet, result 0). After a successful lookup the group that
//      was open is not loaded again: the match is the one scored.
//   B9 zbynext keeps the group pool: the level tables stay valid until the
//      next group's read replaces them.
//   B10 a group load reads the group's model records (effects, their nodes,
//      names and lists) into a pool of its own; a load that succeeds gives
//      back the pools of the loads before it, a load that fails part way
//      keeps them (the design may still point into them) until the next
//      one succeeds or onterm. Before, each load left its records in pool A
//      for the life of the instance.
//   B11 the title lines are saved once per instance, by the first stored
//      source that sets a BY line, and every stored source shares that
//      record: its BY line goes into the same title line, so a group's
//      tables show it once however many stored sources score the group, and
//      onterm gives back the titles saved first. A source takes the line
//      back only where its own BY line is shown. Before, each source saved
//      the titles after the one before it had added its BY line: k stored
//      sources showed the line k times, and onterm, giving the titles back
//      in source order, left the last saved ones (a stale BY line) behind.
#include "restore/zby.h"
#include <cstring>
#include "abi/rqdata.h"
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "abi/rqparm.h"
#include "abi/rqsource.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztext.h"
#include "design/zobs.h"
#include "restore/zcefread.h"
#include "restore/zhold.h"
#include "restore/zparms.h"
#include "restore/zrestore.h"
#include "restore/zschema.h"
#include "restore/zstore.h"

namespace {

bool zhasfmt(const RqVarDesc *d) { return d->fmtw != 0 || d->fmtnamelen != 0; }

int32_t zclamp(int32_t v) { return v < 1 ? 1 : v > 32767 ? 32767 : v; }

// Slot lengths and offsets of n BY variables from their stored descriptors.
bool zslots(RqAlloc *a, RqVarDesc *const *descs, int n, int32_t **len, int32_t **off, int32_t *total)
{
    *len = static_cast<int32_t *>(zalloc(a, zmulsize(size_t(n) * 2, 4) + 8, ALLOCF_ZFILL));
    *off = static_cast<int32_t *>(zalloc(a, zmulsize(size_t(n) * 2, 4) + 8, ALLOCF_ZFILL));
    if (!*len || !*off) return false;
    int64_t t = 0;
    for (int k = 0; k < n; ++k) {
        const RqVarDesc *d = descs[k];
        int32_t raw = d->type == 1 ? 8 : zclamp(d->storlen);
        int32_t fmt = zclamp(zhasfmt(d) ? d->dispw : d->type == 2 ? d->displen : 12);
        (*len)[2 * k] = raw;
        (*off)[2 * k] = int32_t(t);
        t += (raw + 7) & ~7;
        (*len)[2 * k + 1] = fmt;
        (*off)[2 * k + 1] = int32_t(t);
        t += (fmt + 7) & ~7;
    }
    *total = int32_t(t);
    return true;
}

// The stored side's layout, made on first use.
ByLayout *zlayout(ModInstance *mi, StoreState *st)
{
    if (st->bylayout) return st->bylayout;
    if (!st->bydescs || st->nbyvars <= 0) return nullptr;
    for (int k = 0; k < st->nbyvars; ++k)
        if (!st->bydescs[k]) return nullptr;
    ByLayout *L = static_cast<ByLayout *>(zalloc(mi->poola, sizeof(ByLayout), ALLOCF_ZFILL));
    if (!L || !zslots(mi->poola, st->bydescs, st->nbyvars, &L->slotlen, &L->slotoff, &L->total)) return nullptr;
    L->nvars = st->nbyvars;
    L->vallen = static_cast<int32_t *>(zalloc(mi->poola, zmulsize(size_t(L->nvars) * 2, 4), ALLOCF_ZFILL));
    L->values = static_cast<char *>(zalloc(mi->poola, size_t(L->total) + 8, ALLOCF_NOFILL));
    if (!L->vallen || !L->values) return nullptr;
    st->bylayout = L;
    return L;
}

// The key of the formatted slots, in position order, each at its length.
void zkey(char *key, const char *values, const int32_t *len, const int32_t *off, int n)
{
    int pos = 0;
    for (int k = 0; k < n; ++k) {
        std::memcpy(key + pos, values + off[2 * k + 1], size_t(len[2 * k + 1]));
        pos += len[2 * k + 1];
    }
}

// A stored value: "i" length L, then L bytes, of which at most room are
// kept at dest (B3). The length kept, or -1 on a failing read.
int32_t zrdvalue(StoreState *st, void *item, char *dest, int32_t room)
{
    char *t = nullptr;
    int32_t n = 0;
    if (zrdtext(st, item, zdefalloc(), ALLOCF_NOFILL, &t, &n, 1 << 20) != 0) return -1;
    int32_t keep = n < room ? n : room;
    if (keep > 0) std::memcpy(dest, t, size_t(keep));
    if (t) zfree(zdefalloc(), t);
    return keep;
}

// The stored descriptors back in the variable records (before a reload).
void zdescback(StoredModel *sm, ModelDesign *md)
{
    if (!sm->descbound || !md) return;
    for (int k = 0; k < md->nclass && sm->stclass; ++k) md->classvars[k].desc = sm->stclass[k];
    for (int k = 0; k < md->nquant && sm->stquant; ++k) md->quantvars[k].desc = sm->stquant[k];
    sm->descbound = 0;
}

// "By.%d" of group n (written here: a host formatting call per group open
// cost about as much as the open).
int32_t zopengroup(StoreState *st, int n, void **out, bool optional)
{
    char name[32] = {'B', 'y', '.'};
    const int l = 3 + zrddec(name + 3, n);
    return zrdopen(st, st->root, name, l, ISKIND_DIR, out, optional);
}

// The name buffer's size from the line size.
int zbufsize(int32_t ls) { return ls >= 255 ? ls + 1 : 256; }

// Both sides have BY variables: the "ByVars" listing against the data's.
int zbycompare(ModInstance *mi, StoreState *st, void *byv, int32_t count, const int32_t *nums)
{
    uint8_t *seen = static_cast<uint8_t *>(zalloc(mi->poola, size_t(count) + 1, ALLOCF_ZFILL));
    if (!seen) return ZRC_NOMEM;
    int32_t counted = 0;
    int32_t rc = zlist(st, byv, [&](const DirEntry &de) -> int32_t {
        void *ed = nullptr, *it = nullptr;
        if (int32_t r = zrdopen(st, byv, de.name, de.namelen, ISKIND_DIR, &ed, false)) return r;
        int32_t p = -1;
        VarInfo vi{};
        int32_t r = zrdopen(st, ed, "Position", 8, ISKIND_ITEM, &it, false);
        if (!r) {
            r = zrdint(st, it, &p);
            zclose(st, it, 0);
        }
        if (!r) r = zrdvarinfo(st, ed, &vi);
        zclose(st, ed, 1);
        if (r) return r;
        ++counted;
        if (count < counted) {
            rqmsgput(MSGSET_OWN, 385, st->storenamelen, st->storename);
            rqsteprc(STEPRC_BADLEN, 0);
        }
        if (!zsbelow(ZSF_BYPOSITION, p, count) || seen[p]) return ZRD_BADVALUE;  // B1
        seen[p] = 1;
        RqVarDesc *dd = nullptr;
        int32_t num = nums[p] < 0 ? -nums[p] : nums[p];
        if (rqvarinfo(st->scoreds, num, &dd) != 0 || !dd || !dd->name) return ZRD_BADVALUE;
        if (dd->namelen != de.namelen || std::memcmp(dd->name, de.name, de.namelen) != 0) {
            rqmsgput(MSGSET_OWN, 373, int(dd->namelen), dd->name, int(de.namelen), de.name);
            rqsteprc(STEPRC_BADLEN, 0);
            return 0;  // B2
        }
        dd->fmtd = vi.fmtd;
        dd->fmtw = vi.fmtw;
        dd->dispw = vi.dispw;
        dd->fmtnamelen = vi.fmtnml;
        if ((vi.fmtw || vi.fmtnml) && vi.fmtlen > 0) {
            if (!dd->fmtname) {
                char *b = static_cast<char *>(zalloc(zdefalloc(), 32, ALLOCF_NOFILL));
                if (b) {
                    std::memset(b, ' ', 32);
                    std::memcpy(b, vi.fmtname, size_t(vi.fmtlen));
                    dd->fmtname = b;
                }
            }
            if (rqfmtfind(ztaskctx(), vi.fmtname, vi.fmtlen, 'F', 0, &dd->fmtword) != 0) {
                rqmsgput(MSGSET_OWN, 379, int(vi.fmtlen), vi.fmtname, int(dd->namelen), dd->name, st->storenamelen,
                         st->storename);
                rqsteprc(STEPRC_BADLEN, 0);
            }
        }
        return 0;
    });
    zfree(mi->poola, seen);
    if (rc) return ZRC_NODESIGN;
    if (counted != count) {
        rqmsgput(MSGSET_OWN, 374, st->storenamelen, st->storename);
        rqsteprc(STEPRC_BADLEN, 0);
    }
    return 0;
}

// The title lines in effect, kept once for the instance (B11); the line
// that carries the BY line.
void zsavetitles(ModInstance *mi, StoreState *st)
{
    if (st->savedtitles) return;
    for (const PredSource *ps = mi->srchead; ps; ps = ps->next) {
        const StoreState *o = ps->store;
        if (!o || o == st || !o->savedtitles) continue;
        st->savedtitles = o->savedtitles;
        st->ntitles = o->ntitles;
        st->bytitle = o->bytitle;
        return;
    }
    SavedTitles *t = static_cast<SavedTitles *>(zalloc(mi->poola, sizeof(SavedTitles), ALLOCF_ZFILL));
    if (!t) return;
    RqTitles *h = nullptr;
    int n = rqtitlecnt(ztaskctx(), &h);
    if (n < 0) n = 0;
    t->handle = h;
    t->n = n;
    if (n > 0) {
        t->lens = static_cast<int32_t *>(zalloc(mi->poola, zmulsize(size_t(n), 4), ALLOCF_ZFILL));
        t->texts = static_cast<char **>(zalloc(mi->poola, zmulsize(size_t(n), 8), ALLOCF_ZFILL));
        if (!t->lens || !t->texts) return;
        for (int i = 0; i < n; ++i) {
            int l = rqtitleget(h, i + 1, nullptr, 0);
            if (l <= 0) continue;
            char *b = static_cast<char *>(zalloc(mi->poola, size_t(l), ALLOCF_NOFILL));
            if (!b) continue;
            t->lens[i] = rqtitleget(h, i + 1, b, l) > 0 ? l : 0;
            t->texts[i] = b;
        }
    }
    st->ntitles = n;
    st->bytitle = zbytitleline(n);
    st->savedtitles = t;
}

// The line that carries the BY line, and those after it, back as they were
// before the first group's title: a group without "Byline", or a scoring
// group no stored group is loaded for, is not shown under another group's
// BY line.
void zbyuntitle(StoreState *st)
{
    SavedTitles *t = st->savedtitles;
    if (!t || (t->shown && t->shown != st)) return;  // B11: another source's line
    t->shown = nullptr;
    for (int k = st->bytitle; k == st->bytitle || k <= t->n; ++k) {
        bool saved = k <= t->n && t->texts && t->lens;
        rqtitleset(t->handle, k, saved ? t->texts[k - 1] : nullptr, saved ? t->lens[k - 1] : 0);
    }
}

// The current group's BY line as a title line, and its check against the
// scoring data's BY line (B4, B5).
void zbytitle(ModInstance *mi, StoreState *st)
{
    void *it = nullptr;
    if (!st->grpdir || zrdopen(st, st->grpdir, "Byline", 6, ISKIND_ITEM, &it, true) != 0) return;
    int32_t t = 0;
    int32_t rc = zrdint(st, it, &t);
    if (!rc && !zsin(ZSF_TEXTLEN, t)) rc = ZRD_BADVALUE;
    int32_t have = t < st->namebufsz ? t : st->namebufsz;
    if (!rc && have > 0) rc = zrdinto(st, it, 'c', have, st->namebuf);
    zclose(st, it, 0);
    if (rc) return;
    zsavetitles(mi, st);
    const int32_t LS = st->linesize;
    if (st->savedtitles && LS > 0) {
        char *line = static_cast<char *>(zalloc(zdefalloc(), size_t(LS), ALLOCF_NOFILL));
        if (line) {
            zbyline(line, LS, st->namebuf, have);
            rqtitleset(st->savedtitles->handle, st->bytitle, line, LS);
            st->savedtitles->shown = st;
            zfree(zdefalloc(), line);
        }
    }
    const char *dt = nullptr;
    int dl = st->scoreds ? rqbyline(st->scoreds, &dt) : 0;
    if (dl > 0 && dt && (dl != t || std::memcmp(dt, st->namebuf, size_t(have)) != 0)) {
        rqmsgput(MSGSET_OWN, 376, st->storenamelen, st->storename, int(have), st->namebuf, dl, dt);
        mi->skip = 1;
    }
}

// A new pool for a group load's model records, the pools of earlier loads
// chained to it (B10). Null when out of memory.
LoadPool *zloadpool(StoreState *st)
{
    RqAlloc *a = nullptr;
    if (rqpoolopen(&a, 0, 1024, POOLF_MODEL, ztaskctx()) != 0 || !a) return nullptr;
    LoadPool *lp = static_cast<LoadPool *>(zalloc(a, sizeof(LoadPool), ALLOCF_ZFILL));
    if (!lp) {
        rqpooldel(a);
        return nullptr;
    }
    lp->pool = a;
    lp->prev = st->loadpool;
    st->loadpool = lp;
    return lp;
}

// The pools of a chain given back (each record lives in its own pool).
void zloaddrop(LoadPool *p)
{
    while (p) {
        LoadPool *n = p->prev;
        rqpooldel(p->pool);
        p = n;
    }
}

// Takes the next node of the index's blocks (a new block of 50 when one is used up).
ByKeyNode *znode(ByGroupIndex *x)
{
    if (!x->curblock || x->used == x->perblock) {
        x->curblock = static_cast<char *>(
            x->blocks->al.alloc(&x->blocks->al, size_t(x->perblock) * size_t(x->nodesize), KPOOLF_BLK));
        x->used = 0;
        if (!x->curblock) return nullptr;
    }
    return reinterpret_cast<ByKeyNode *>(x->curblock + size_t(x->used++) * size_t(x->nodesize));
}

constexpr char16_t kAvl[] = u"rqeavl";

}  // namespace

// ------------------------------------------------------------------ the group index
// The index of the stored groups: every "By.%d" once, the first of equal keys kept.
int zbyindex(ModInstance *mi, StoreState *st)
{
    ByLayout *L = zlayout(mi, st);
    if (!L) return ZRC_FAIL;
    ByGroupIndex *x = static_cast<ByGroupIndex *>(zalloc(mi->poola, sizeof(ByGroupIndex), ALLOCF_ZFILL));
    if (!x) return ZRC_FAIL;
    for (int k = 0; k < L->nvars; ++k) x->keylen += L->slotlen[2 * k + 1];
    x->nodesize = (x->keylen + 47) & ~7;
    x->perblock = 50;
    if (!mi->storetrees && zg_kernel) mi->storetrees = static_cast<RqAvlSvc *>(rqkextload(zg_kernel, kAvl, 6, 0));
    if (!mi->storetrees) return ZRC_FAIL;
    RqTreeDesc d{x->keylen, int32_t(sizeof(ByKeyNode)), RQKEY_BYTES, 1};
    x->tree = mi->storetrees->create(mi->storetrees, &d, nullptr, nullptr);
    if (!x->tree) return ZRC_FAIL;
    st->grpindex = x;  // released at onterm from here on
    x->blocks = rqkpoolnew(zg_kernel, "By group index", KPOOL_NAMED);
    x->keybuf = static_cast<char *>(zalloc(mi->poola, size_t(x->keylen) + 1, ALLOCF_NOFILL));
    if (!x->blocks || !x->keybuf) return ZRC_FAIL;
    int keep = 0;
    if (st->grpdir && st->grpdir != st->root && st->curgroup > 0) {
        keep = st->curgroup;
        zgrpclose(st);
    }
    int result = 0;
    for (int g = 1;; ++g) {
        void *gd = nullptr;
        int32_t rc = zopengroup(st, g, &gd, true);
        if (uint32_t(rc) == ISST_NOTFOUND) break;
        if (rc) {
            result = 11;
            break;
        }
        st->grpdir = gd;
        if (zbyvalues(mi, 0) != 0) {
            zgrpclose(st);
            result = 11;
            break;
        }
        std::memset(x->keybuf, ' ', size_t(x->keylen));
        zkey(x->keybuf, L->values, L->slotlen, L->slotoff, L->nvars);
        ByKeyNode *nd = znode(x);
        if (!nd) {
            zgrpclose(st);
            result = ZRC_FAIL;
            break;
        }
        char *k = reinterpret_cast<char *>(nd) + sizeof(ByKeyNode);
        std::memcpy(k, x->keybuf, size_t(x->keylen));
        nd->group = g;
        nd->key = k;
        if (x->tree->insert(&x->tree->root, nd, nullptr) != nd) --x->used;  // an equal key: the first group wins
        zgrpclose(st);
    }
    if (keep) {
        void *gd = nullptr;
        if (zopengroup(st, keep, &gd, false) == 0) {
            st->grpdir = gd;
            zrdopen(st, gd, "Model", 5, ISKIND_DIR, &st->modeldir, true, &st->modelinfo);
        }
        st->curgroup = keep;
    }
    return result;
}

int zbyfind(const ByGroupIndex *x, const char *key)
{
    const ByKeyNode *nd = static_cast<const ByKeyNode *>(x->tree->find(&x->tree->root, key));
    return nd ? nd->group : 0;
}

// ------------------------------------------------------------------ the BY line
int zbytitleline(int n) { return n <= 0 ? 2 : n <= 8 ? n + 2 : 9; }

void zbyline(char *line, int ls, const char *text, int t)
{
    int tc = t < ls - 1 ? t : ls - 1;  // B4
    if (tc < 0) tc = 0;
    std::memset(line, ' ', size_t(ls));
    int h = (ls - tc) / 2 - 1;
    for (int i = 0; i < h; ++i) line[i] = '-';
    if (tc > 0) std::memcpy(line + h + 1, text, size_t(tc));
    for (int i = h + 2 + tc; i < ls; ++i) line[i] = '-';
}

// ------------------------------------------------------------------ group directories
int32_t zgrpclose(StoreState *st)
{
    int32_t rc = 0;
    void *dirs[3] = {st->fitdir, st->classdir, st->modeldir};
    for (void *d : dirs)
        if (d) rc |= zclose(st, d, 1);
    st->fitdir = st->classdir = st->modeldir = nullptr;
    if (st->grpdir && st->grpdir != st->root) rc |= zclose(st, st->grpdir, 1);
    st->grpdir = nullptr;
    return rc;
}

// ------------------------------------------------------------------ zbycheck
int zbycheck(ModInstance *mi)
{
    StoreState *st = mi->curstore;
    if (!st) return 0;
    int32_t ls = 132;
    if (rqoptbyid(4246, &ls) != 0 || ls <= 0) ls = 132;
    st->linesize = ls;
    st->namebufsz = zbufsize(ls);
    st->namebuf = static_cast<char *>(zmandblk(mi, mi->poola, size_t(st->namebufsz), ALLOCF_NOFILL2));
    if (!st->namebuf) return ZRC_NOMEM;  // after the mandatory-block protocol: out of memory
    st->scoreds = mi->fit ? mi->fit->scoreds : nullptr;
    void *byv = nullptr;
    if (zrdopen(st, st->root, "ByVars", 6, ISKIND_DIR, &byv, true) == 0) st->hasbyvars = 1;
    int result = 0;
    if (st->scoreds) {
        int32_t count = 0;
        const int32_t *nums = nullptr;
        bool databy = rqbyinfo(st->scoreds, &count, &nums, nullptr, nullptr, nullptr, nullptr, nullptr) == 0 &&
                      count > 0 && nums;
        if (!databy && st->hasbyvars) {
            rqmsgput(MSGSET_OWN, 372, st->storenamelen, st->storename);
            st->nbyvars = 0;
            st->curgroup = 1;
            st->byorder = 1;
        } else if (databy && !st->hasbyvars) {
            rqmsgput(MSGSET_OWN, 375, st->storenamelen, st->storename);
            st->nbyvars = 0;
            st->grpdir = st->root;
        } else if (databy) {
            result = zbycompare(mi, st, byv, count, nums);
        }
    }
    zclose(st, byv, 1);
    if (result) return result;
    void *cb = nullptr;
    if (zrdopen(st, st->root, "CreatedBy", 9, ISKIND_ITEM, &cb, true) == 0) {
        // What fits of the creator's text is kept: a longer one is cut (the
        // rest of the item is not read), never a reason to refuse the store.
        int32_t n = 0;
        int32_t rc = zrdint(st, cb, &n);
        if (!rc && !zsin(ZSF_TEXTLEN, n)) rc = ZRD_BADVALUE;
        const int32_t take = n < int32_t(sizeof st->createdby) ? n : int32_t(sizeof st->createdby);
        if (!rc) rc = zrdinto(st, cb, 'c', take, st->createdby);
        if (!rc) st->createdbylen = take;
        // A creator's text that cannot be read is a damaged store, passed
        // over as for any other record (R1 of zrestore.cpp), not a BY check
        // that failed: the BY variables had nothing to do with it.
        if (zclose(st, cb, 0)) rc = rc ? rc : ZRC_FAIL;
        if (rc) {
            rqmsgput(MSGSET_OWN, 325, st->storenamelen, st->storename);
            rqsteprc(STEPRC_ERROR, 0);
            result = ZRC_PASSED;
        }
    }
    zsevup(mi, st->severity);
    return result;
}

// ------------------------------------------------------------------ zbyvars
int zbyvars(ModInstance *mi)
{
    StoreState *st = mi->curstore;
    if (!st || !st->root) return 0;
    void *byv = nullptr;
    if (zrdopen(st, st->root, "ByVars", 6, ISKIND_DIR, &byv, true) != 0) return 0;
    int32_t n = 0;
    bool bad = zcount(st, byv, &n) != 0 || !zsin(ZSF_NBYVARS, n);
    bool misplaced = false;
    if (!bad) {
        st->bydescs = static_cast<RqVarDesc **>(zalloc(mi->poola, zmulsize(size_t(n), 8), ALLOCF_ZFILL));
        bad = !st->bydescs;
    }
    if (!bad) {
        st->nbyvars = n;
        int32_t rc = zlist(st, byv, [&](const DirEntry &de) -> int32_t {
            void *ed = nullptr, *it = nullptr;
            if (int32_t r = zrdopen(st, byv, de.name, de.namelen, ISKIND_DIR, &ed, false)) return r;
            int32_t p = -1;
            int32_t r = zrdopen(st, ed, "Position", 8, ISKIND_ITEM, &it, false);
            if (!r) {
                r = zrdint(st, it, &p);
                zclose(st, it, 0);
            }
            if (!r && (!zsbelow(ZSF_BYPOSITION, p, n) || st->bydescs[p])) {  // B1
                misplaced = true;
                r = ZRD_BADVALUE;
            }
            RqVarDesc *d = nullptr;
            if (!r) {
                d = static_cast<RqVarDesc *>(zalloc(mi->poola, sizeof(RqVarDesc), ALLOCF_ZFILL));
                char *nm = static_cast<char *>(zalloc(mi->poola, size_t(de.namelen) + 1, ALLOCF_NOFILL));
                if (!d || !nm) r = ZRC_NOMEM;
                else {
                    std::memcpy(nm, de.name, de.namelen);
                    nm[de.namelen] = 0;
                    d->name = nm;
                    d->namelen = int16_t(de.namelen);
                }
            }
            if (!r) r = zrdopen(st, ed, "VarInfo", 7, ISKIND_ITEM, &it, false);
            if (!r) {
                int32_t len = 0;
                VarInfo vi{};
                r = zrdint(st, it, &len);
                if (!r && len != int32_t(sizeof(VarInfo))) {
                    rqmsgput(MSGSET_OWN, 305, st->storenamelen, st->storename);
                    rqsteprc(STEPRC_BADLEN, 0);
                    r = ZRD_BADVALUE;
                }
                if (!r) r = zrdinto(st, it, 'b', int64_t(sizeof(VarInfo)), &vi);
                zclose(st, it, 0);
                if (!r && (!zsin(ZSF_VARFMTLEN, vi.fmtlen) || !zsin(ZSF_VARTYPE, vi.vtype))) {
                    misplaced = true;
                    r = ZRD_BADVALUE;
                }
                if (!r) {
                    int v = zvarinfo(st, &vi, nullptr, d, mi->poola, -1);
                    if (v == 2) rqsteprc(STEPRC_BADLEN, 0);
                    if (v) r = ZRD_BADVALUE;
                }
            }
            if (!r && zrdopen(st, ed, "Label", 5, ISKIND_ITEM, &it, true) == 0) {
                char *t = nullptr;
                int32_t tl = 0;
                r = zrdtext(st, it, mi->poola, ALLOCF_NOFILL, &t, &tl, int32_t(zsfields[ZSF_BYLABEL].hi));
                if (!r) {
                    d->label = t;
                    d->labellen = int16_t(tl);
                }
                zclose(st, it, 0);
            }
            zclose(st, ed, 1);
            if (!r) st->bydescs[p] = d;
            return r;
        });
        bad = rc != 0;
    }
    if (int32_t rc = zclose(st, byv, 1)) {
        if (!rqst_soft(rc)) rqsteprc(STEPRC_ERROR, 0);
        bad = true;
    }
    if (misplaced) {
        rqmsgput(MSGSET_OWN, 325, st->storenamelen, st->storename);
        rqsteprc(STEPRC_ERROR, 0);
    }
    if (bad) return ZRC_PASSED;
    st->curgroup = 1;
    void *gd = nullptr;
    if (zopengroup(st, 1, &gd, true) != 0) {
        rqmsgput(MSGSET_OWN, 306, st->storenamelen, st->storename);
        rqsteprc(STEPRC_BADLEN, 0);
        return ZRC_PASSED;
    }
    st->grpdir = gd;
    return 0;
}

// ------------------------------------------------------------------ the binding
int zbybind(ModInstance *mi)
{
    StoreState *st = mi->curstore;
    StoredModel *sm = mi->curmodel;
    ByBinding *by = mi->curby;
    if (!st || !sm || !by || st->nbyvars <= 0 || st->byorder || !st->bydescs) return 0;
    void *ds = sm->scoreds;
    const int n = st->nbyvars;
    int found = 0;
    for (int k = 0; k < n; ++k) {
        int32_t num = 0;
        const RqVarDesc *sd = st->bydescs[k];
        if (sd && rqvarfind(ds, sd->name, sd->namelen, &num, 0) == 0 && num != 0) ++found;
    }
    if (!found) {
        rqmsgput(MSGSET_OWN, 308, sm->srcnamelen, sm->srcname);
        mi->skip = 1;
        return 0;  // kept without a binding: every group is unusable (B8)
    }
    int32_t *len = nullptr, *off = nullptr, total = 0;
    by->bound = static_cast<RqVarDesc **>(zalloc(mi->poola, zmulsize(size_t(n), 8), ALLOCF_ZFILL));
    if (!by->bound || !zslots(mi->poola, st->bydescs, n, &len, &off, &total)) return ZRC_NOMEM;
    by->scoreds = ds;
    for (int k = 0; k < n && !by->failed; ++k) {
        RqVarDesc *sd = st->bydescs[k];
        int32_t num = 0;
        RqVarDesc *dd = nullptr;
        if (rqvarfind(ds, sd->name, sd->namelen, &num, 0) != 0 || num == 0 || rqvarinfo(ds, num, &dd) != 0 || !dd) {
            rqmsgput(MSGSET_OWN, 307, int(sd->namelen), sd->name, sm->srcnamelen, sm->srcname);
            zwhyset(sm, 333, sd->name, sd->namelen);  // R7 of zrestore.cpp
            mi->skip = 1;
            zsevup(mi, SEV_WARN);
            by->failed = 1;
            break;
        }
        rqvarfmtprep(ds, 'F', &num, 1);
        if (dd->type != sd->type) {
            rqmsgput(MSGSET_BIND, 291, int(sd->namelen), sd->name);
            zwhyset(sm, 334, sd->name, sd->namelen);
            zsevup(mi, SEV_HOSTERR);
            by->failed = 1;
            break;
        }
        bool dfmt = zhasfmt(dd), sfmt = zhasfmt(sd);
        if (dfmt && !sfmt) {
            int fl = dd->fmtname ? zlentrim(dd->fmtname, dd->fmtnamelen > 0 && dd->fmtnamelen < 32 ? dd->fmtnamelen : 32) : 0;
            rqmsgput(MSGSET_BIND, 288, fl, dd->fmtname ? dd->fmtname : "", int(sd->namelen), sd->name);
            zwhyset(sm, 335, sd->name, sd->namelen);
            zsevup(mi, SEV_WARN);
            by->failed = 1;
            break;
        }
        if (sfmt && !dfmt) {
            int fl = sd->fmtname ? zlentrim(sd->fmtname, 32) : 0;
            int ok = rqvarsetfmt(ds, dd, sd->fmtname ? sd->fmtname : "", fl);
            dd->dispw = sd->dispw;
            dd->fmtword = sd->fmtword;
            if (ok == 0) {
                dd->fmtw = sd->fmtw;
                dd->fmtd = sd->fmtd;
            } else {
                rqmsgput(MSGSET_BIND, 292, int(sd->namelen), sd->name, fl, sd->fmtname ? sd->fmtname : "");
            }
        }
        by->bound[k] = dd;
    }
    if (by->failed) {
        rqmsgput(MSGSET_OWN, 309, sm->srcnamelen, sm->srcname);
        mi->skip = 1;
        zsevup(mi, SEV_HOSTERR);
        return ZRC_PASSED;
    }
    by->slotlen = len;
    by->slotoff = off;
    by->total = total;
    return 0;
}

// ------------------------------------------------------------------ zbynext
int zbynext(ModInstance *mi)
{
    StoreState *st = mi->curstore;
    if (!st) return 0;
    zsevup(mi, st->severity);
    st->severity = 0;
    if (st->nbyvars == 0) {
        if (st->grpdir) {  // T1 (restore/zstore.cpp)
            int32_t rc = zstoreclose(st, 1);
            return rc && !rqst_soft(rc) ? ZRC_NODESIGN : 0;
        }
        if (!st->root && zstoreopen(st, 1) != 0) return ZRC_NODESIGN;
        st->curgroup = 0;
        st->modelinfo = 1;
        st->grpdir = st->root;
        st->npass = 1;
        void *np = nullptr;
        if (zrdopen(st, st->root, "NPass", 5, ISKIND_ITEM, &np, true) == 0) {
            int32_t v = 1;
            if (zrdint(st, np, &v) == 0) st->npass = v;
            zclose(st, np, 0);
        }
        return 0;
    }
    int result = zgrpclose(st) ? ZRC_NODESIGN : 0;  // B9: the group pool stays
    if (!st->root) {
        int keep = st->curgroup;
        st->curgroup = 0;
        int32_t rc = zstoreopen(st, 1);
        st->curgroup = keep;
        if (rc) return ZRC_NODESIGN;
        st->grpdir = nullptr;
    }
    st->curgroup = st->curgroup < 0 ? 1 : st->curgroup + 1;
    st->modelinfo = 1;
    void *gd = nullptr;
    int32_t rc = zopengroup(st, st->curgroup, &gd, true);
    if (uint32_t(rc) == ISST_NOTFOUND) return result;  // no further stored group
    if (rc) return ZRC_NODESIGN;
    st->grpdir = gd;
    st->npass = 1;
    void *np = nullptr;
    if (zrdopen(st, gd, "NPass", 5, ISKIND_ITEM, &np, true) == 0) {
        int32_t v = 1;
        if (zrdint(st, np, &v) == 0) st->npass = v;
        else result = ZRC_NODESIGN;
        zclose(st, np, 0);
    }
    zrdopen(st, gd, "Model", 5, ISKIND_DIR, &st->modeldir, true, &st->modelinfo);  // absent: onpassbeg says so
    return result;
}

// ------------------------------------------------------------------ zbyvalues
int zbyvalues(ModInstance *mi, int)
{
    StoreState *st = mi->curstore;
    if (!st || st->nbyvars == 0 || !st->grpdir) return 0;
    ByLayout *L = zlayout(mi, st);
    if (!L) return ZRC_NODESIGN;
    std::memset(L->values, ' ', size_t(L->total));
    std::memset(L->vallen, 0, sizeof(int32_t) * size_t(L->nvars) * 2);
    void *bv = nullptr;
    if (zrdopen(st, st->grpdir, "ByValues", 8, ISKIND_DIR, &bv, false)) return ZRC_NODESIGN;
    int k = 0;
    int32_t rc = zlist(st, bv, [&](const DirEntry &de) -> int32_t {
        if (k++ >= L->nvars) return 0;  // B3
        int v = 0;
        while (v < L->nvars && !(st->bydescs[v]->namelen == de.namelen &&
                                 std::memcmp(st->bydescs[v]->name, de.name, de.namelen) == 0))
            ++v;
        if (v == L->nvars) return 0;  // B3
        void *ed = nullptr, *it = nullptr;
        if (int32_t r = zrdopen(st, bv, de.name, de.namelen, ISKIND_DIR, &ed, false)) return r;
        int32_t r = zrdopen(st, ed, "Values", 6, ISKIND_ITEM, &it, false);
        if (!r) {
            int32_t raw = zrdvalue(st, it, L->values + L->slotoff[2 * v], L->slotlen[2 * v]);
            int32_t fmt = raw < 0 ? -1 : zrdvalue(st, it, L->values + L->slotoff[2 * v + 1], L->slotlen[2 * v + 1]);
            if (fmt < 0) r = ZRD_BADVALUE;
            else {
                L->vallen[2 * v] = raw;
                L->vallen[2 * v + 1] = zlentrim(L->values + L->slotoff[2 * v + 1], fmt);
            }
            zclose(st, it, 0);
        }
        zclose(st, ed, 1);
        return r;
    });
    if (zclose(st, bv, 1)) rc = 1;
    return rc ? ZRC_NODESIGN : 0;
}

// ------------------------------------------------------------------ zbyload
int zbyload(ModInstance *mi, int n)
{
    StoreState *st = mi->curstore;
    StoredModel *sm = mi->curmodel;
    DesignCtx *dc = mi->curdctx;
    ModelDesign *md = dc ? dc->design : nullptr;
    bool ok = st && sm && md;
    if (ok) {
        zbyuntitle(st);
        st->curgroup = n;
        st->loadedgrp = 0;
        zdescback(sm, md);
        zgrpclose(st);
        if (!st->root) {
            st->curgroup = 0;
            ok = zstoreopen(st, 1) == 0;
            st->curgroup = n;
            st->grpdir = nullptr;
        }
    }
    void *gd = nullptr;
    if (ok) ok = zopengroup(st, n, &gd, true) == 0;
    if (ok) {
        st->grpdir = gd;
        zbytitle(mi, st);  // B5
        if (mi->methods && mi->methods->onfreeitem) {
            mi->methods->onfreeitem(mi, HOLDKIND_EST);
            mi->methods->onfreeitem(mi, HOLDKIND_COV);
        }
        st->modelinfo = 1;
        const LoadPool *lp = zloadpool(st);  // B10
        ok = lp && zmodread(mi, lp->pool) == 0;  // B7
        // The checks of the first group's read, again for this group.
        if (ok) ok = zmembersok(md) && zcefmembersok(md);
    }
    for (int k = 0; ok && k < md->neff; ++k) {
        GlmEffect *g = &md->effects[k];
        const EffectNode *en = st->effnodes && k < st->neffnodes ? st->effnodes[k] : nullptr;
        if (en) ok = zeffrebuild(g, en, st->loadpool->pool) == 0;
        else g->name = const_cast<char *>("Intercept");
    }
    if (ok) ok = zgrpread(mi) == 0 && zcolnames(mi, st, md) == 0;
    if (ok) {
        int32_t old = dc->maxlev;
        dc->maxlev = 0;
        for (int k = 0; k < md->nclass; ++k)
            if (md->classvars[k].nclasses > dc->maxlev) dc->maxlev = md->classvars[k].nclasses;
        if (dc->maxlev && (!dc->codebuf || dc->maxlev > old)) {
            dc->codebuf = static_cast<double *>(zalloc(mi->poola, zmulsize(size_t(dc->maxlev), 8), ALLOCF_ZFILL));
            ok = dc->codebuf != nullptr;
        }
    }
    if (ok) ok = zbindvars(dc, sm, sm->respcls) == 0;  // B7
    if (ok) ok = mi->ectx != nullptr;
    // A group whose model was read but whose design cannot be rebuilt (its
    // records damaged or not agreeing with the data) is named as such, not
    // as estimates that cannot be loaded.
    const bool rebuild = !ok && st && st->modeldir;
    if (ok) {
        st->quiet = 0;
        zparmget(mi, HOLDKIND_EST);
        if (!zholdhas(mi, HOLDKIND_EST)) {
            if (st->nbyvars == 0) {
                rqmsgput(MSGSET_OWN, 323, st->storenamelen, st->storename);
                zsevup(mi, SEV_WARN);
                mi->skip = 1;
            }
            ok = false;  // the source is passed over for this group, as without covariance
        }
        if (ok) zparmget(mi, HOLDKIND_COV);
        if (ok && !zholdhas(mi, HOLDKIND_COV)) {
            if (st->nbyvars == 0) {
                rqmsgput(MSGSET_OWN, 324, st->storenamelen, st->storename);
                zsevup(mi, SEV_WARN);
                mi->skip = 1;
            }
            ok = false;
        }
    }
    if (st) zgrpclose(st);
    if (!ok) {
        if (rebuild) rqmsgput(MSGSET_OWN, 314, sm ? sm->srcnamelen : 0, sm ? sm->srcname : "", n);
        else rqmsgput(MSGSET_OWN, 313, sm ? sm->srcnamelen : 0, sm ? sm->srcname : "");
        zsevup(mi, SEV_WARN);
        mi->skip = 1;
        if (st) st->quiet = 1;
        return 11;
    }
    zloaddrop(st->loadpool->prev);  // B10
    st->loadpool->prev = nullptr;
    st->loadedgrp = n;
    return 0;
}

// ------------------------------------------------------------------ zbymatch
int zbymatch(ModInstance *mi)
{
    StoreState *st = mi->curstore;
    ByBinding *by = mi->curby;
    if (!st) return ZRC_FAIL;
    st->walked = 0;
    zbyuntitle(st);
    if (by && !by->map && by->slotlen && !by->failed && by->scoreds) {
        by->values = static_cast<char *>(zalloc(mi->poola, size_t(by->total) + 8, ALLOCF_ZFILL));
        RqRecMap *map = nullptr;
        if (by->values && rqrecmapnew(by->scoreds, 2 * st->nbyvars, &map) == 0 && map) {
            bool added = true;
            for (int k = 0; k < st->nbyvars && added; ++k) {
                int32_t num = by->bound[k]->varnum;
                added = rqrecmapadd(map, num, by->slotoff[2 * k], 0, by->slotlen[2 * k], RQMAP_RAW, 0, 0) == 0 &&
                        rqrecmapadd(map, num, by->slotoff[2 * k + 1], 0, by->slotlen[2 * k + 1], RQMAP_FMT, 0, 0) == 0;
            }
            if (rqrecmapend(map) == 0 && added) by->map = map;
        }
    }
    if (!by || !by->map) {  // B8
        rqmsgput(MSGSET_OWN, 322, st->storenamelen, st->storename);
        st->quiet = 1;
        zsevup(mi, SEV_WARN);
        return 0;
    }
    int result = 0;
    if (!st->grpindex) result = zbyindex(mi, st);
    ByGroupIndex *x = st->grpindex;
    if (!result && x) {
        int remembered = 0;
        if (st->grpdir && st->curgroup > 0) {
            remembered = st->curgroup;
            zgrpclose(st);
        } else {
            st->curgroup = -1;
        }
        st->quiet = 0;
        bool looked = false;
        RqReader *rd = static_cast<RqReader *>(by->scoreds);
        if (rqdsrewind(rd, DSREWIND_PASS, nullptr) == 0 && zobsread(rd)) {
            std::memset(by->values, ' ', size_t(by->total));
            if (by->map->fill) by->map->fill(by->map, by->values);
            else rqrecget(by->map, by->values);
            looked = true;
            std::memset(x->keybuf, ' ', size_t(x->keylen));
            zkey(x->keybuf, static_cast<const char *>(by->values), by->slotlen, by->slotoff, st->nbyvars);
            if (int g = zbyfind(x, x->keybuf)) {
                result = zbyload(mi, g);  // B8: the group that was open stays closed
            } else {
                rqmsgput(MSGSET_OWN, 322, st->storenamelen, st->storename);
                st->quiet = 1;
                zsevup(mi, SEV_WARN);
            }
        }
        if (!looked && remembered) result = zbyload(mi, remembered);
    } else if (!result) {
        result = ZRC_FAIL;
    }
    if (result) {
        mi->skip = 1;
        zsevup(mi, SEV_WARN);
        st->quiet = 1;
    }
    return result;
}

// ------------------------------------------------------------------ onterm
void zbyrelease(StoreState *st)
{
    if (SavedTitles *t = st->savedtitles) {
        if (!t->given) {  // B11: once, for every source that shares them
            rqtitleset(t->handle, 1, nullptr, 0);
            for (int i = 0; i < t->n; ++i)
                rqtitleset(t->handle, i + 1, t->texts ? t->texts[i] : nullptr, t->lens ? t->lens[i] : 0);
            t->given = 1;
            t->shown = nullptr;
        }
        st->savedtitles = nullptr;
    }
    if (ByGroupIndex *x = st->grpindex) {
        if (x->tree) {
            if (RqAvlStore *ns = x->tree->nodes) {
                ns->clear(ns, 1, 1);
                x->tree->root = nullptr;
                ns->detach(ns, x->tree);
            } else {
                x->tree->root = nullptr;
            }
            x->tree->release(x->tree);
            x->tree = nullptr;
        }
        st->grpindex = nullptr;
        if (x->blocks) x->blocks->release(x->blocks);
        x->blocks = nullptr;
    }
    zloaddrop(st->loadpool);
    st->loadpool = nullptr;
}
