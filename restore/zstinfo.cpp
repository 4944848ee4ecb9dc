// The "StoreInfo" table of a stored source: a description column, a value
// column and a hidden key column, one row per thing the store holds.
//
// Rules the routines below cite:
//   S1 a root item ("SourceLabel", "CreatedDS", "CreatedBy") that is missing
//      or cannot be read gives no row and no message; the table is written
//      with the rows that exist. A stored text longer than a value holds is
//      cut to ZSI_VALUEW bytes.
//   S2 the date row is the creation date-time of the first root item named
//      "CreatedBy" or "CreatedDS", shown in the host format "DATETIME" at
//      width 18; without such an item, or when the host lacks the format,
//      no date row.
//   S3 a list of names ends in "..." (or "..") once the next name does not
//      fit in the value; the names before it are kept.
//   S4 no stored item gives a censoring binding (the censoring variable is
//      the second response), so no censoring row is made; no per-name rows.
//   S5 every block comes from the table's own pool, deleted at the end.
#include "restore/zstinfo.h"
#include <cstring>
#include "abi/rqbind.h"
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztext.h"
#include "restore/zrestore.h"
#include "restore/zstore.h"
#include "run/zout.h"

namespace {

enum : int {                      // message 1054 ids of the rows and columns
    SI_CREBY = 343, SI_DATE = 344, SI_CLASS = 345, SI_CLASS1 = 346, SI_DATA = 347, SI_EFFS = 348, SI_EFF1 = 349,
    SI_BY1 = 350, SI_BYS = 351, SI_RESP1 = 352, SI_LABEL = 353, SI_CEFS = 356, SI_CEF1 = 357, SI_CENS = 361,
    SI_RESPS = 364, SI_DESCR = 383, SI_VALUE = 384, SI_RESPX = 395,
};
enum : int { SI_DATEW = 18, SI_ATTRMAX = 41 };

struct ZsiKey {
    int id;
    const char *key;
};
constexpr ZsiKey zsikeys[] = {
    {343, "_Created_By_"}, {344, "_Date_Created_"}, {345, "_Class_"},    {346, "_Class_"},
    {347, "_Input_Data_"}, {348, "_Model_Effects_"}, {349, "_Model_Effects_"}, {350, "_By_"},
    {351, "_By_"},         {352, "_Response_"},     {353, "_Label_"},     {354, "_Distribution_"},
    {355, "_Seed_"},       {356, "_Constructed_Effects_"}, {357, "_Constructed_Effects_"},
    {358, "_Exponent_"},   {359, "_DF_Method_"},    {360, "_Offset_"},    {361, "_Censoring_"},
    {362, "_Weight_"},     {363, "_Frequency_"},
};

// The value is copied before the row is made: a row that cannot have its
// value is not added (never a row showing an empty value).
ZsiRow *zsifixed(ZsiChain *c, RqAlloc *a, int id, const char *text, int len)
{
    char *v = nullptr;
    if (text && len > 0) {
        v = static_cast<char *>(zalloc(a, size_t(len), ALLOCF_NOFILL));
        if (!v) return nullptr;
        std::memcpy(v, text, size_t(len));
    }
    ZsiRow *r = zsirow(c, a, id);
    if (r && v) {
        r->value = v;
        r->valuelen = len;
    }
    return r;
}

// A value under construction: the blank-filled buffer, the cursor, the
// characters used, the names joined and whether it is full (S3).
struct ZsiValue {
    char buf[ZSI_VALUEW];
    char *cur;
    int used;
    int nnames;
    bool full;
    ZsiValue() : cur(buf), used(0), nnames(0), full(false) { std::memset(buf, ' ', sizeof buf); }
    void add(const char *text, int len)
    {
        if (full) return;
        if (zsiappend(text, &cur, len, &used) != 0) full = true;
        else ++nnames;
    }
    void addz(const char *text) { add(text, text ? int(std::strlen(text)) : 0); }
    void adddesc(const RqVarDesc *d)
    {
        if (d) add(d->name, d->namelen);
    }
};

ZsiRow *zsiput(ZsiChain *c, RqAlloc *a, int id, const ZsiValue &v) { return zsifixed(c, a, id, v.buf, v.used); }

// S1: a root item's text (at most ZSI_VALUEW bytes into buf); its length, or
// -1 when the item is missing or a read fails.
int zsiitem(void *root, const char *name, char *buf)
{
    void *item = nullptr;
    int32_t outint = 0;
    if (rqitemopen(root, &item, name, int(std::strlen(name)), &outint, ISKIND_ITEM, ISMODE_READ, nullptr) != 0 || !item)
        return -1;
    int32_t n = 0;
    int len = -1;
    if (rqitemread(item, "i", &n) == 0 && n >= 0) {
        int take = n > ZSI_VALUEW ? ZSI_VALUEW : n;
        if (rqitemread(item, "*b", take, buf) == 0) len = take;
    }
    rqitemclose(item, 0);
    return len;
}

// S2: the date row from the root's listing.
void zsidaterow(ZsiChain *c, RqAlloc *a, void *root)
{
    DirEntry de;
    for (;;) {
        std::memset(&de, 0, sizeof de);
        if (rqitemread(root, "D", &de) != 0) return;
        if (de.kind != ISKIND_ITEM || de.namelen != 9) continue;
        if (std::memcmp(de.name, "CreatedBy", 9) != 0 && std::memcmp(de.name, "CreatedDS", 9) != 0) continue;
        // The rest of the listing is read through, so the next listing of the root starts again.
        DirEntry rest;
        while (rqitemread(root, "D", &rest) == 0) {}
        int32_t fmtword = 0;
        if (rqfmtfind(ztaskctx(), "DATETIME", 8, 'F', 0, &fmtword) != 0) return;
        char b[SI_DATEW];
        std::memset(b, ' ', sizeof b);
        if (rqfmtval(&fmtword, de.created, SI_DATEW, 0, b) < 0) return;
        int n = zjustlen(b, SI_DATEW, 'L');
        zsidate(c, a, b, n);
        return;
    }
}

// Steps 4 to 9: the rows of the BY variables, responses, CLASS variables,
// constructed effects and model effects.
void zsidesign(ModInstance *mi, ZsiChain *c, RqAlloc *a, const StoreState *st, const DesignCtx *dc)
{
    if (st->nbyvars > 0 && st->bydescs) {
        ZsiValue v;
        for (int32_t k = 0; k < st->nbyvars; ++k) v.adddesc(st->bydescs[k]);
        zsiput(c, a, st->nbyvars == 1 ? SI_BY1 : SI_BYS, v);
    }
    // Responses: this source's stored response records (the work words hold
    // only the last source restored), each distinct name once.
    const StoredModel *sm = mi->curmodel && (!dc || mi->curmodel->dctx == dc) ? mi->curmodel : nullptr;
    const ClassVar *resp = sm ? sm->resp : nullptr;
    const int32_t nresp = sm ? sm->nresp : 0;
    ZsiValue rv;
    int32_t distinct = 0;
    for (int32_t k = 0; resp && k < nresp; ++k) {
        const RqVarDesc *d = resp[k].desc;
        if (!d) continue;
        bool seen = false;
        for (int32_t j = 0; j < k && !seen; ++j) {
            const RqVarDesc *e = resp[j].desc;
            seen = e && e->namelen == d->namelen && std::memcmp(e->name, d->name, size_t(d->namelen > 0 ? d->namelen : 0)) == 0;
        }
        if (!seen) {
            rv.adddesc(d);
            ++distinct;
        }
    }
    if (distinct == 1)
        zsiput(c, a, dc && dc->xrole1 && dc->xrole1->desc ? SI_RESPX : SI_RESP1, rv);
    else
        zsiresp(c, a, rv.buf, rv.used);
    // S4: no censoring row.
    const ModelDesign *md = dc ? dc->design : nullptr;
    if (!md) return;
    if (md->nclass > 0 && md->classvars) {
        ZsiValue v;
        // The stored descriptor where no effect bound one to the scoring data.
        for (int32_t k = 0; k < md->nclass; ++k) {
            const RqVarDesc *d = md->classvars[k].desc;
            if (!d && sm && sm->stclass) d = sm->stclass[k];
            v.adddesc(d);
        }
        zsiput(c, a, md->nclass == 1 ? SI_CLASS1 : SI_CLASS, v);
    }
    if (md->ncef > 0 && md->cefs) {
        ZsiValue v;
        for (int32_t k = 0; k < md->ncef; ++k) {
            const EftVar &e = md->cefs[k];
            if (!e.grplead) continue;
            if (!e.grpmember) v.add(e.ename, e.enamelen);
            else if (!e.sharesvals) {
                if (e.stmtname && e.stmtnamelen > 0) v.add(e.stmtname, e.stmtnamelen);
                else v.add(e.ename, e.enamelen);
            }
        }
        zsiput(c, a, v.nnames == 1 ? SI_CEF1 : SI_CEFS, v);
    }
    if (md->neff > 0 && md->effects) {
        ZsiValue v;
        for (int32_t k = 0; k < md->neff; ++k) {
            const GlmEffect &e = md->effects[k];
            bool intercept = e.ncont == 0 && e.nclassm == 0 && e.ncefm == 0;
            if (k == 0 && intercept && !(md->flags & MDFLAG_NOINT)) continue;
            v.addz(e.name);
        }
        zsiput(c, a, v.nnames == 1 ? SI_EFF1 : SI_EFFS, v);
    }
}

}  // namespace

// ------------------------------------------------------------------ rows
const char *zsikey(int id, int *plen)
{
    for (const ZsiKey &k : zsikeys)
        if (k.id == id) {
            *plen = int(std::strlen(k.key));
            return k.key;
        }
    *plen = 0;
    return nullptr;
}

ZsiRow *zsirow(ZsiChain *c, RqAlloc *a, int id)
{
    ZsiRow *r = static_cast<ZsiRow *>(zalloc(a, sizeof(ZsiRow), ALLOCF_ZFILL));
    if (!r) return nullptr;
    if (id > 1) {
        const char *t = nullptr;
        int n = 0;
        if (rqmsgtext(MSGSET_OWN, id, &t, &n) == 0 && t && n > 0) {
            r->desc = t;
            r->desclen = n;
        }
        r->key = zsikey(id, &r->keylen);
    }
    if (c->tail) c->tail->next = r;
    else c->head = r;
    c->tail = r;
    ++c->nrows;
    return r;
}

int zsival(ZsiRow *r, RqAlloc *a, const char *text, int len)
{
    if (!text || len <= 0) return ZRC_OK;
    char *v = static_cast<char *>(zalloc(a, size_t(len), ALLOCF_NOFILL));
    if (!v) return ZRC_NOMEM;
    std::memcpy(v, text, size_t(len));
    r->value = v;
    r->valuelen = len;
    return ZRC_OK;
}

ZsiRow *zsilabel(ZsiChain *c, RqAlloc *a, const char *text, int len) { return zsifixed(c, a, SI_LABEL, text, len); }
ZsiRow *zsidata(ZsiChain *c, RqAlloc *a, const char *text, int len) { return zsifixed(c, a, SI_DATA, text, len); }
ZsiRow *zsicreby(ZsiChain *c, RqAlloc *a, const char *text, int len) { return zsifixed(c, a, SI_CREBY, text, len); }
ZsiRow *zsidate(ZsiChain *c, RqAlloc *a, const char *text, int len) { return zsifixed(c, a, SI_DATE, text, len); }
ZsiRow *zsiresp(ZsiChain *c, RqAlloc *a, const char *text, int len) { return zsifixed(c, a, SI_RESPS, text, len); }
ZsiRow *zsicens(ZsiChain *c, RqAlloc *a, const char *text, int len) { return zsifixed(c, a, SI_CENS, text, len); }

int zsiappend(const char *text, char **cursor, int len, int *used, int limit)
{
    if (!text || len < 0) len = 0;
    if (*used + len < limit) {
        if (len) std::memcpy(*cursor, text, size_t(len));
        *cursor += len;
        *used += len;
        if (*used + 1 < limit) {
            ++*cursor;
            ++*used;
        }
        return 0;
    }
    if (limit - *used >= 3) {
        std::memcpy(*cursor, "...", 3);
        *cursor += 3;
        *used += 3;
    } else {
        int back = *used < 2 ? *used : 2;  // never before the buffer
        *cursor -= back;
        *used -= back;
        int n = limit - *used < 2 ? limit - *used : 2;
        std::memcpy(*cursor, "..", size_t(n));
        *cursor += n;
        *used += n;
    }
    return 1;
}

// ------------------------------------------------------------------ steps 10 and 11
void zsiwrite(OutTable *ot, RqAlloc *a, const ZsiChain *c, const char *name, int namelen)
{
    int wd = 1, wv = 1, wk = 1;
    for (const ZsiRow *r = c->head; r; r = r->next) {
        if (r->desclen > wd) wd = r->desclen;
        if (r->valuelen > wv) wv = r->valuelen;
        if (r->keylen > wk) wk = r->keylen;
    }
    char *cd = static_cast<char *>(zalloc(a, size_t(wd), ALLOCF_NOFILL));
    char *cv = static_cast<char *>(zalloc(a, size_t(wv), ALLOCF_NOFILL));
    char *ck = static_cast<char *>(zalloc(a, size_t(wk), ALLOCF_NOFILL));
    if (!cd || !cv || !ck) return;
    char title[ZSI_VALUEW];
    std::memset(title, ' ', sizeof title);
    int tl = rqfmtbuf(title, int(sizeof title), "Store Information for %*s", namelen > 0 ? namelen : 0,
                      name ? name : "");
    if (tl < 0) tl = int(strnlen(title, sizeof title));
    zotbegin(ot, nullptr, title, tl, "StoreInfo");
    zotcolc(ot, wd, cd, SI_DESCR, "Descr", nullptr);
    zotcolc(ot, wv, cv, SI_VALUE, "Value", nullptr);
    zotcolc(ot, wk, ck, SI_DESCR, "_Descr", nullptr);
    zotattrn(ot, "leftwidth", wd < SI_ATTRMAX ? wd : SI_ATTRMAX);
    zotattrn(ot, "rightwidth", wv < SI_ATTRMAX ? wv : SI_ATTRMAX);
    zotcolend(ot);
    zottmpl(ot, nullptr, rqstrfmt("%k.%k", -1, ot->outpath, rqstrnew("StoreInfo", 9)));
    for (const ZsiRow *r = c->head; r; r = r->next) {
        zcpypad(r->desc, r->desclen, cd, wd);
        zcpypad(r->value, r->valuelen, cv, wv);
        zcpypad(r->key, r->keylen, ck, wk);
        zotrow(ot);
    }
    zotend(ot);
}

// ------------------------------------------------------------------ the table
void zsitable(ModInstance *mi, OutTable *ot)
{
    if (mi->nooutput || mi->notables || !ot || !ot->parent || !ot->outpath) return;
    StoreState *st = mi->curstore;
    if (!st) return;
    // 1. S5: the table's own pool.
    RqAlloc *a = nullptr;
    if (rqpoolopen(&a, 0, 1024, POOLF_REQ, ztaskctx()) != 0 || !a) return;
    ZsiChain c{};
    // 2. S1: label, input data, creator.
    if (st->root) {
        static constexpr struct {
            const char *name;
            ZsiRow *(*make)(ZsiChain *, RqAlloc *, const char *, int);
        } items[] = {{"SourceLabel", zsilabel}, {"CreatedDS", zsidata}, {"CreatedBy", zsicreby}};
        char buf[ZSI_VALUEW];
        for (const auto &it : items) {
            int n = zsiitem(st->root, it.name, buf);
            if (n >= 0) it.make(&c, a, buf, n);
        }
        // 3. S2.
        zsidaterow(&c, a, st->root);
    }
    // 4-9.
    zsidesign(mi, &c, a, st, mi->curdctx);
    // 10-11.
    zsiwrite(ot, a, &c, st->storename, st->storenamelen);
    rqpooldel(a);
}
