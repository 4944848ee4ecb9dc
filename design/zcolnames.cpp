// Design column names and labels (declared, with edge behaviours N1-N6, in
// design/zcolnames.h).
#include "design/zcolnames.h"
#include <cmath>
#include <cstring>
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztext.h"
#include "design/zcode.h"
#include "design/zobs.h"

namespace {

// N1: the host's name length, 1 .. COLNAME_MAX.
int namemax()
{
    // Takes the host's name length; a non-positive answer falls back to 32, and the result is
    // capped at COLNAME_MAX, so 0 gives 32 and 200 gives COLNAME_MAX.
    int m = rqnamemax();
    if (m <= 0) m = 32;
    return m > COLNAME_MAX ? COLNAME_MAX : m;
}

// Is VALIDVARNAME "ANY..." (N4)?
bool anynames()
{
    char v[16];
    // Reads the option into a 16-byte buffer and uses the returned length; fewer than three bytes
    // means the option cannot start with ANY. The letters are compared without regard to case, so
    // "any" also matches.
    int n = rqoptstr("VALIDVARNAME", 12, v, int(sizeof v));
    if (n < 3) return false;
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; };
    return up(v[0]) == 'A' && up(v[1]) == 'N' && up(v[2]) == 'Y';
}

// Decimal digits of v (v >= 0) appended at p; returns the count written.
int putint(char *p, int v)
{
    char d[12];
    int n = 0;
    // The do-while writes one digit even for v = 0, giving "0". Digits are collected lowest first
    // and reversed, so 305 gives "503" and then "305", returning 3. No NUL is written, and at most
    // 11 digits are produced.
    do {
        d[n++] = char('0' + v % 10);
        v /= 10;
    } while (v > 0 && n < 11);
    for (int i = 0; i < n; ++i) p[i] = d[n - 1 - i];
    return n;
}

// A blank-padded field of width w: text s of n bytes (cut), blanks after.
void setfield(char *f, int w, const char *s, int n)
{
    // A negative length is treated as 0 before the text is copied and padded to width w.
    zcpypad(s, n < 0 ? 0 : n, f, w);
}

// Appends the trimmed text s (n bytes) to the text of length *len in buf (cap
// bytes), cut at cap.
void append(char *buf, int *len, int cap, const char *s, int n)
{
    // Trailing blanks are dropped, and the copy is cut to the room left. For example, cap 8, *len
    // 6 and s "ABC  " trims to 3 bytes and writes 2. Nothing is written when the buffer is full,
    // and no terminator is added.
    n = zlentrim(s, n);
    if (n > cap - *len) n = cap - *len;
    if (n > 0) {
        std::memcpy(buf + *len, s, size_t(n));
        *len += n;
    }
}

// Left-justify in m characters, blank from the first NUL on, the VALIDVARNAME rule.
void suffixfield(char *dst, const char *src, int srclen, int m, bool any)
{
    // The field is blank-filled first, so bytes past srclen are blanks before left-justification.
    // After that, everything from the first NUL on becomes blank. The numeric-looking rewrite is
    // skipped under VALIDVARNAME=ANY.
    std::memset(dst, ' ', size_t(m));
    int n = srclen < m ? srclen : m;
    std::memcpy(dst, src, size_t(n));
    zjustify(dst, m, 'l', nullptr, nullptr);
    for (int i = 0; i < m; ++i)
        if (dst[i] == 0) {
            std::memset(dst + i, ' ', size_t(m - i));
            break;
        }
    if (!any) zvalidname(dst, m);
}

// The name prefix length of a record (zcolnames step 1).
int nameprefix(const ColNameRec *r, int m)
{
    // A set cprefix (>= 0) is used as given. Under -1, the prefix is m minus the format reserve
    // clamped to 2 .. m: with m 32, reserve 8 gives 24, reserve 0 gives 30 and reserve 50 gives 0.
    // A non-zero prefix is then cut to the trimmed name, so "COLOR" with 24 gives 5.
    int p = r->cprefix >= 0 ? r->cprefix : m - std::min(std::max(int(r->reserve), 2), m);
    if (p != 0) {
        int t = zlentrim(r->name, m);
        if (p > t) p = t;
    }
    return p < 0 ? 0 : p;
}

// label[0..w) + separator + text, fitted into 256 (zcolnames step 2).
void fitlabel(const ColNameRec *r, const char *text, char *out)
{
    // The label part w is the trimmed record label, cut to lprefix when that is set. The separator
    // counts only when the label is non-empty, and defaults to one blank.
    int w = zlentrim(r->label, COLLABEL_MAX);
    if (r->lprefix >= 0 && w > r->lprefix) w = r->lprefix;
    const char *sep = r->sepnvlen > 0 ? r->sepnv : " ";
    int s = w > 0 ? (r->sepnvlen > 0 ? r->sepnvlen : 1) : 0;
    int B = zlentrim(text, COLLABEL_MAX);
    // Automatic fitting runs only when lprefix is -1 and label, separator and text together exceed
    // COLLABEL_MAX; a set lprefix skips it and relies on the final cut.
    if (r->lprefix == -1 && w + s + B > COLLABEL_MAX) {
        if (B > 128 - s) {
            // For a long text with a label of at most 128, the text takes all remaining room. For
            // example, w 50, s 1, B 250 gives B = 256 - 50 - 1 = 205. When both are long, each is
            // held to about half.
            if (w <= 128) B = COLLABEL_MAX - w - s;
            else {
                B = 128 - s;
                w = 128;
            }
        } else if (w > 128) {
            // For a short text with a long label, the label takes the rest: w 200, s 1, B 100
            // gives w = 155, for a total of exactly 256.
            w = COLLABEL_MAX - s - B;
        }
        // Shrinks the longer parts one byte per round, never below 8. The before/after check stops
        // the loop once no part may shrink, leaving the overflow to the cut below.
        while (w + s + B > COLLABEL_MAX) {
            const int before = w + s + B;
            if (w >= B && w > 8) --w;
            if (B >= w && B > 8) --B;
            if (s > w && s > B && s > 8) --s;
            if (w + s + B == before) break;  // nothing may shrink: cut below
        }
    }
    char buf[3 * COLLABEL_MAX];
    int n = 0;
    std::memcpy(buf, r->label, size_t(w));
    n = w;
    if (s > 0) {
        std::memcpy(buf + n, sep, size_t(s));
        n += s;
    }
    if (B > 0) std::memcpy(buf + n, text, size_t(B));
    n += B;
    if (n > COLLABEL_MAX) n = COLLABEL_MAX;  // N2
    setfield(out, COLLABEL_MAX, buf, n);
}

// The stem of a coded label ("OEFF" ...), null for codes whose labels are level texts.
const char *codestem(int param)
{
    // Only the orthogonal codes and POLY get a stem. Codes 0, 2, 6, 7 and 9 get null because their
    // columns are labelled by level text.
    switch (param) {
    case PCODE_OEFF: return "OEFF";
    case PCODE_OREF: return "OREF";
    case PCODE_POLY: return "POLY";
    case PCODE_OPOLY: return "OPOLY";
    case PCODE_OORD: return "OORD";
    case PCODE_OBATH: return "OBATH";
    default: return nullptr;
    }
}

// Coded labels by PCODE: the short form into 32, the long form into 256.
void codedlabels(LevelLabel *l, int param, int level)
{
    // The short form has no blank and the long form has one, both using the one-based level, so
    // OPOLY level 2 gives "OPOLY3" and "OPOLY 3". The 24-byte buffer holds a five-letter stem, a
    // blank and up to 11 digits.
    const char *stem = codestem(param);
    if (stem) {
        char b[24];
        int n = int(std::strlen(stem));
        std::memcpy(b, stem, size_t(n));
        int k = putint(b + n, level + 1);
        setfield(l->codedshort, COLSHORT, b, n + k);
        b[n] = ' ';
        k = putint(b + n + 1, level + 1);
        setfield(l->codedlong, COLLABEL_MAX, b, n + 1 + k);
        return;
    }
    switch (param) {
    case PCODE_EFFECT:
    case PCODE_REF:
    case PCODE_GLM:   // one column per level: the level's own text
    case PCODE_ORD:
    case PCODE_BATH:
        // Non-orthogonal codes copy the level's own short and long texts as the coded texts.
        std::memcpy(l->codedshort, l->shorttext, COLSHORT);
        std::memcpy(l->codedlong, l->longtext, COLLABEL_MAX);
        return;
    default:  // unknown codes: blank
        std::memset(l->codedshort, ' ', COLSHORT);
        std::memset(l->codedlong, ' ', COLLABEL_MAX);
        return;
    }
}

}  // namespace

void zvalidname(char *s, int n)
{
    // Only text that reads like a number is rewritten. It must not start with 'E', and every byte
    // must be a digit, '.', '-', '+' or 'E'; anything else leaves the name untouched.
    n = zlentrim(s, n);
    if (n <= 0 || s[0] == 'E') return;
    for (int i = 0; i < n; ++i)
        if (!std::strchr("1234567890.-+E", s[i]) || s[i] == 0) return;
    for (int i = 0; i < n; ++i) {
        char c = s[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') continue;
        // '+', '-' and '.' become 'P', 'N' and 'D', while digits and 'E' stay, so "-1.5" becomes
        // "N1D5".
        s[i] = c == '+' ? 'P' : c == '-' ? 'N' : c == '.' ? 'D' : '_';
    }
}

ColNameRec *zcolrecs(int count, RqAlloc *pool)
{
    if (count <= 0) return nullptr;
    // The records are zero-filled, then the text fields are blank-filled. Both prefixes are set to
    // -1, the value nameprefix and fitlabel treat as automatic. A count of zero or less, or a
    // failed allocation, gives null.
    ColNameRec *r = static_cast<ColNameRec *>(zalloc(pool, zmulsize(size_t(count), sizeof(ColNameRec)), ALLOCF_ZFILL));
    if (!r) return nullptr;
    for (int i = 0; i < count; ++i) {
        std::memset(r[i].name, ' ', sizeof r[i].name);
        std::memset(r[i].work, ' ', sizeof r[i].work);
        std::memset(r[i].label, ' ', sizeof r[i].label);
        r[i].cprefix = -1;
        r[i].lprefix = -1;
    }
    return r;
}

void zcolnames(ColNameRec *recs, int count)
{
    const int m = namemax();
    const bool any = anynames();
    // For each level of each record: the long and coded-long labels are fitted with the record
    // label, the coded short text is made name-safe, and the level's column name is built.
    // zcollabels reads all of these afterwards.
    for (int i = 0; i < count; ++i) {
        ColNameRec *r = &recs[i];
        const int p = nameprefix(r, m);
        for (LevelLabel *l = r->levels; l; l = l->next) {
            // 2, 3: the long labels.
            std::memcpy(r->work, l->longtext, COLLABEL_MAX);
            fitlabel(r, r->work, l->longtext);
            std::memcpy(r->work, l->codedlong, COLLABEL_MAX);
            fitlabel(r, r->work, l->codedlong);
            // 4: the coded short text for names.
            char f[COLNAME_MAX];
            // The coded short text is justified and validated to width m, then stored back, cut to
            // COLSHORT.
            suffixfield(f, l->codedshort, COLSHORT, m, any);
            setfield(l->codedshort, COLSHORT, f, m < COLSHORT ? m : COLSHORT);
            // 5, 6: the level's column name.
            char suf[COLNAME_MAX];
            suffixfield(suf, l->shorttext, COLSHORT, m, any);
            char nm[COLNAME_MAX];
            int n = 0;
            // The column name is the record name's prefix of p bytes plus the level suffix, held
            // within m and then normalized by the host; the returned length is used.
            append(nm, &n, m, r->name, p);
            append(nm, &n, m, suf, m);
            n = rqnamenorm(nm, n, m);
            setfield(l->colname, COLNAME_MAX, nm, n);
        }
    }
}

void zcollabels(ColRecord *cols, int count)
{
    const int m = namemax();
    for (int c = 0; c < count; ++c) {
        ColRecord *col = &cols[c];
        char N[COLNAME_MAX], B[COLLABEL_MAX], Nc[COLNAME_MAX], Bc[COLLABEL_MAX];
        int nN = 0, nB = 0, nNc = 0, nBc = 0;
        // Parts of a column label are joined by the design's interaction separator, or by " * "
        // when none is set.
        const char *sep = col->seplen > 0 ? col->sep : " * ";
        const int seplen = col->seplen > 0 ? col->seplen : 3;
        auto labelpart = [&](char *buf, int *len, const char *s, int n) {
            if (zlentrim(s, n) == 0) return;
            // The separator is added only after some text is already present, so the label never
            // starts with it. It is copied byte for byte until the label is full.
            for (int i = 0; *len > 0 && i < seplen && *len < COLLABEL_MAX; ++i) buf[(*len)++] = sep[i];  // kept as given
            append(buf, len, COLLABEL_MAX, s, n);
        };
        // 1. CLASS and constructed parts.
        for (int k = 0; k < col->nparts; ++k) {
            const LevelLabel *l = col->parts[k];
            // A null part comes from an out-of-range index in zdesnames and adds nothing.
            if (!l) continue;
            // Crossed parts contribute the owner's name prefix plus the coded short text: owner
            // "COLOR" with prefix 5 and coded text "RED" gives "COLORRED". Other parts use the
            // level's column name and long label.
            if (k < col->ncrossed) {
                if (l->owner) append(N, &nN, m, l->owner->name, nameprefix(l->owner, m));
                append(N, &nN, m, l->codedshort, COLSHORT);
                labelpart(B, &nB, l->codedlong, COLLABEL_MAX);
            } else {
                append(N, &nN, m, l->colname, COLNAME_MAX);
                labelpart(B, &nB, l->longtext, COLLABEL_MAX);
            }
        }
        // 2. Continuous members.
        const int K = col->ncont;
        for (int i = 0; i < K; ++i) {
            // Continuous names share the room left in m, keeping one byte for each later member.
            // For example, m 32, K 2, nN 20 gives the first name 11 bytes, and once that is used
            // the second gets 1.
            int room = m - K + i - nN - nNc + 1;
            if (room > 0) {
                int before = nNc;
                append(Nc, &nNc, COLNAME_MAX, col->contname[i], COLSHORT);
                if (nNc - before > room) nNc = before + room;
            }
            const char *lab = col->contlabel[i];
            // A column made of a single continuous variable uses only its label, so an empty label
            // leaves the column label blank. Otherwise an empty label falls back to the variable's
            // name.
            if (K == 1 && col->nparts == 0) labelpart(Bc, &nBc, lab, COLLABEL_MAX);
            else if (zlentrim(lab, COLLABEL_MAX) > 0) labelpart(Bc, &nBc, lab, COLLABEL_MAX);
            else labelpart(Bc, &nBc, col->contname[i], COLSHORT);
        }
        // 3. Name and label.
        append(N, &nN, m, Nc, nNc);
        setfield(col->name, COLNAME_MAX, N, nN);
        labelpart(B, &nB, Bc, nBc);
        setfield(col->label, COLLABEL_MAX, B, nB);
    }
}

// ------------------------------------------------------------------ the level scheme
namespace {

// A NUL-terminated copy of the trimmed text s (at most n bytes) from a.
char *ntcopy(RqAlloc *a, const char *s, int n)
{
    n = zlentrim(s, n);
    char *t = static_cast<char *>(zalloc(a, size_t(n) + 1, ALLOCF_NOFILL));
    if (!t) return nullptr;
    if (n > 0) std::memcpy(t, s, size_t(n));
    t[n] = 0;
    return t;
}

bool isintercept(const GlmEffect *g) { return g->ncont == 0 && g->nclassm == 0 && g->ncefm == 0; }

}  // namespace

int zdesnames(DesignCtx *dc)
{
    ModelDesign *md = dc->design;
    RqAlloc *out = dc->obssrc ? dc->obssrc->alloc : nullptr;
    // Working records and level labels live in the temporary pool tp, which is deleted on every
    // exit. Only the final name and label strings come from the observation source's allocator.
    RqAlloc *tp = rqpoolnew(0, 1024, POOLNEW_0);
    const int m = namemax();
    // Records for constructed effects come first and CLASS variables follow, so clsl points ncef
    // entries into the same zero-filled array as cefl.
    const int nrec = md->ncef + md->nclass;
    ColNameRec *recs = tp && nrec > 0 ? zcolrecs(nrec, tp) : nullptr;
    bool ok = tp && (nrec == 0 || recs);
    LevelLabel **cefl = nullptr, **clsl = nullptr;  // first LevelLabel of each record
    if (ok && nrec > 0) {
        cefl = static_cast<LevelLabel **>(zalloc(tp, size_t(nrec) * sizeof(LevelLabel *), ALLOCF_ZFILL));
        ok = cefl != nullptr;
        clsl = cefl + md->ncef;
    }
    // 2. Constructed effects.
    for (int c = 0; ok && c < md->ncef; ++c) {
        const EftVar *ev = &md->cefs[c];
        ColNameRec *r = &recs[c];
        // The record name is cut to the host name length, while the label keeps the full effect
        // name.
        setfield(r->name, COLNAME_MAX, ev->ename, ev->enamelen < m ? ev->enamelen : m);
        setfield(r->label, COLLABEL_MAX, ev->ename, ev->enamelen);
        if (ev->ecols <= 0) continue;
        LevelLabel *l = static_cast<LevelLabel *>(zalloc(tp, size_t(ev->ecols) * sizeof(LevelLabel), ALLOCF_ZFILL));
        if (!l) {
            ok = false;
            break;
        }
        for (int k = 0; k < ev->ecols; ++k) {
            // Without label texts a level gets length 0 and blank fields. Constructed levels use
            // their plain texts as their coded texts.
            const char *t = ev->elabels ? ev->elabels[k] : nullptr;
            const int n = t && ev->lablens ? ev->lablens[k] : 0;
            setfield(l[k].shorttext, COLSHORT, t, n);
            setfield(l[k].longtext, COLLABEL_MAX, t, n);
            std::memcpy(l[k].codedshort, l[k].shorttext, COLSHORT);
            std::memcpy(l[k].codedlong, l[k].longtext, COLLABEL_MAX);
            std::memset(l[k].colname, ' ', COLNAME_MAX);
            l[k].owner = r;
            l[k].next = k + 1 < ev->ecols ? &l[k + 1] : nullptr;
        }
        r->levels = l;
        cefl[c] = l;
    }
    // 3. CLASS variables with levels.
    for (int j = 0; ok && j < md->nclass; ++j) {
        const ClassVar *cv = &md->classvars[j];
        ColNameRec *r = &recs[md->ncef + j];
        // CLASS variables without levels or description keep a null first level, so column parts
        // that refer to them become null.
        if (cv->nclasses <= 0 || !cv->desc) continue;
        const RqVarDesc *d = cv->desc;
        setfield(r->name, COLNAME_MAX, d->name, d->namelen < m ? d->namelen : m);
        if (d->label && d->labellen > 0) setfield(r->label, COLLABEL_MAX, d->label, d->labellen);
        else setfield(r->label, COLLABEL_MAX, d->name, d->namelen);
        // The display format width becomes the reserve that nameprefix subtracts from m when
        // cprefix is -1.
        r->reserve = d->fmtw;
        r->cprefix = cv->cprefix;
        r->lprefix = cv->lprefix;
        LevelLabel *l = static_cast<LevelLabel *>(zalloc(tp, zmulsize(size_t(cv->nclasses), sizeof(LevelLabel)), ALLOCF_ZFILL));
        if (!l) {
            ok = false;
            break;
        }
        for (int k = 0; k < cv->nclasses; ++k) {
            const char *t = cv->levtexts ? cv->levtexts[k] : nullptr;
            const int n = t ? cv->dispw : 0;
            setfield(l[k].shorttext, COLSHORT, t, n < COLSHORT ? n : COLSHORT);
            setfield(l[k].longtext, COLLABEL_MAX, t, n < COLLABEL_MAX ? n : COLLABEL_MAX);
            codedlabels(&l[k], cv->param, k);
            std::memset(l[k].colname, ' ', COLNAME_MAX);
            l[k].owner = r;
            l[k].next = k + 1 < cv->nclasses ? &l[k + 1] : nullptr;
        }
        r->levels = l;
        clsl[j] = l;
    }
    // 4. Continuous variables: name (32) and label (256).
    char *qtext = nullptr;
    if (ok && md->nquant > 0) {
        // Each continuous variable gets one contiguous block: a COLSHORT name followed by a
        // COLLABEL_MAX label.
        qtext = static_cast<char *>(zalloc(tp, size_t(md->nquant) * (COLSHORT + COLLABEL_MAX), ALLOCF_NOFILL));
        ok = qtext != nullptr;
        for (int q = 0; ok && q < md->nquant; ++q) {
            const RqVarDesc *d = md->quantvars[q].desc;
            char *nm = qtext + size_t(q) * (COLSHORT + COLLABEL_MAX);
            setfield(nm, COLSHORT, d ? d->name : nullptr, d ? d->namelen : 0);
            setfield(nm + COLSHORT, COLLABEL_MAX, d ? d->label : nullptr, d && d->label ? d->labellen : 0);
        }
    }
    // 5. Column records.
    const int ncols = md->ncols;
    ColRecord *cols = nullptr;
    if (ok && ncols > 0) {
        cols = static_cast<ColRecord *>(zalloc(tp, zmulsize(size_t(ncols), sizeof(ColRecord)), ALLOCF_ZFILL));
        ok = cols != nullptr;
    }
    int filled = 0;
    for (int e = 0; ok && e < md->neff; ++e) {
        const GlmEffect *g = &md->effects[e];
        // Row k of colcombo holds ncefm constructed-level entries followed by nclassm CLASS-level
        // entries; combostride, when positive, overrides the row length.
        const int stride = g->combostride > 0 ? g->combostride : g->ncefm + g->nclassm;
        for (int k = 0; k < g->effcols; ++k) {
            const int c = g->firstcol + k;
            if (c < 0 || c >= ncols) continue;
            ColRecord *col = &cols[c];
            col->sep = md->sepintlen > 0 ? md->sepint : nullptr;
            // The separator length used is one less than sepintlen.
            col->seplen = md->sepintlen > 0 ? md->sepintlen - 1 : 0;
            const int32_t *row = g->colcombo ? g->colcombo + size_t(k) * size_t(stride) : nullptr;
            int np = 0;
            for (int i = 0; i < g->ncefm && row && np < COLREC_MAXPARTS; ++i) {
                const int ci = g->cefm[i], ent = row[i];
                const EftVar *ev = ci >= 0 && ci < md->ncef ? &md->cefs[ci] : nullptr;
                // An out-of-range member or level index, or a member without levels, stores a null
                // part rather than skipping it, so the part positions still line up with the
                // members.
                col->parts[np++] = ev && ent >= 0 && ent < ev->ecols && cefl[ci] ? &cefl[ci][ent] : nullptr;
            }
            for (int i = 0; i < g->nclassm && row && np < COLREC_MAXPARTS; ++i) {
                const int vj = g->classm[i], ent = row[g->ncefm + i];
                const ClassVar *cv = vj >= 0 && vj < md->nclass ? &md->classvars[vj] : nullptr;
                col->parts[np++] = cv && ent >= 0 && ent < cv->nclasses && clsl[vj] ? &clsl[vj][ent] : nullptr;
            }
            col->nparts = np;
            // The first ncefm + ncross parts are treated as crossed and get coded texts in
            // zcollabels.
            col->ncrossed = g->ncefm + g->ncross;
            for (int i = 0; i < g->ncont && i < COLREC_MAXPARTS; ++i) {
                const int q = g->contm[i];
                // Continuous member indices outside 0 .. nquant - 1 are skipped; this also keeps
                // qtext, null when nquant is 0, from being read.
                if (q < 0 || q >= md->nquant) continue;
                char *nm = qtext + size_t(q) * (COLSHORT + COLLABEL_MAX);
                col->contname[col->ncont] = nm;
                col->contlabel[col->ncont] = nm + COLSHORT;
                ++col->ncont;
            }
            ++filled;
        }
    }
    // 6. Names of the levels, then of the columns.
    if (ok) {
        // Level names must be built before the column pass, because zcollabels reads the
        // codedshort, codedlong and colname fields that zcolnames writes.
        zcolnames(recs, nrec);
        zcollabels(cols, ncols);
    }
    // 7. The design's names and labels.
    char **names = nullptr, **labels = nullptr;
    if (ok && ncols > 0) {
        names = static_cast<char **>(zalloc(out, zmulsize(size_t(ncols), sizeof(char *)), ALLOCF_ZFILL));
        labels = static_cast<char **>(zalloc(out, zmulsize(size_t(ncols), sizeof(char *)), ALLOCF_ZFILL));
        ok = names && labels;
    }
    // Column 0 is named "Intercept" only when the model keeps an intercept and its first effect
    // has no members and starts at column 0.
    const bool intercept = md->neff > 0 && !(md->flags & MDFLAG_NOINT) && isintercept(&md->effects[0]) &&
                           md->effects[0].firstcol == 0;  // N5
    int maxname = 0, maxlabel = 0;
    for (int c = 0; ok && c < ncols; ++c) {
        if (c == 0 && intercept) {
            names[c] = ntcopy(out, "Intercept", 9);
            labels[c] = ntcopy(out, "Intercept", 9);
        } else {
            char nm[COLNAME_MAX];
            // Each column name is trimmed to m, normalized by the host, then copied out with a
            // terminator.
            int n = zlentrim(cols[c].name, m);
            std::memcpy(nm, cols[c].name, size_t(n));
            n = rqnamenorm(nm, n, m);
            names[c] = ntcopy(out, nm, n);
            labels[c] = ntcopy(out, cols[c].label, COLLABEL_MAX);
        }
        if (!names[c] || !labels[c]) {
            ok = false;
            break;
        }
        maxname = std::max(maxname, zstrlen(names[c]));
        maxlabel = std::max(maxlabel, zstrlen(labels[c]));
    }
    // On any failed allocation, the strings already copied and both arrays are released, the pool
    // is deleted and an out-of-memory message is issued.
    if (!ok) {
        if (names)
            for (int c = 0; c < ncols; ++c) zfree(out, names[c]);
        if (labels)
            for (int c = 0; c < ncols; ++c) zfree(out, labels[c]);
        zfree(out, names);
        zfree(out, labels);
        if (tp) rqpooldel(tp);
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return ZRC_NOMEM;
    }
    // On success the design takes the new arrays and the longest name and label lengths.
    md->colnames = names;
    md->collabels = labels;
    md->maxname = maxname;
    md->maxlabel = maxlabel;
    rqpooldel(tp);
    return 0;
}

// ------------------------------------------------------------------ the effect scheme
int zeffnames(ModelDesign *md, RqAlloc *a, int e, int L)
{
    // An effect index out of range returns 0 and changes nothing. Missing name and label arrays
    // are created first, zero-filled, so the frees below see null entries.
    if (e < 0 || e >= md->neff) return 0;
    const GlmEffect *g = &md->effects[e];
    if (!md->colnames || !md->collabels) {
        if (md->ncols <= 0) return 0;
        char **n = static_cast<char **>(zalloc(a, zmulsize(size_t(md->ncols), sizeof(char *)), ALLOCF_ZFILL));
        char **l = static_cast<char **>(zalloc(a, zmulsize(size_t(md->ncols), sizeof(char *)), ALLOCF_ZFILL));
        if (!n || !l) {
            zfree(a, n);
            zfree(a, l);
            rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
            return ZRC_NOMEM;
        }
        md->colnames = n;
        md->collabels = l;
    }
    // The first CLASS part is preceded by a blank and later ones by sepchar, which defaults to a
    // blank.
    const char sepchar = md->sepchar ? md->sepchar : ' ';
    auto shown = [&](int i) {
        const int vj = g->classm[i];
        return vj >= 0 && vj < md->nclass && md->classvars[vj].hidelabel == 0;
    };
    // 1. Label width (N3: trimmed texts).
    int width = L;
    for (int i = 0; i < g->ncefm; ++i) {
        const int ci = g->cefm[i];
        if (ci >= 0 && ci < md->ncef) width += md->cefs[ci].maxlablen + 1;
    }
    for (int i = 0; i < g->nclassm; ++i) {
        if (!shown(i)) continue;
        const ClassVar *cv = &md->classvars[g->classm[i]];
        int pw;
        switch (cv->param) {
        case PCODE_OEFF:
        case PCODE_OREF:
        case PCODE_POLY:
        // Stem codes get the stem plus the digits of nclasses: 12 levels gives int(log10 12.5) =
        // 1, so 1 + 5 = 6, that is "OEFF" plus 2 digits. OPOLY and OBATH have five-letter stems
        // and need 6.
        case PCODE_OORD: pw = int(std::log10(cv->nclasses + 0.5)) + 5; break;
        case PCODE_OPOLY:
        case PCODE_OBATH: pw = int(std::log10(cv->nclasses + 0.5)) + 6; break;
        default:
            pw = 0;
            // Other codes take the longest trimmed level text; each class member adds one more
            // byte for its separator.
            for (int k = 0; k < cv->nclasses; ++k)
                if (cv->levtexts) pw = std::max(pw, zlentrim(cv->levtexts[k], cv->dispw));
        }
        width += pw + 1;
    }
    const int namelen = zstrlen(g->name);
    // The buffer is at least as wide as the effect name, so the name itself is never cut.
    if (width < namelen) width = namelen;
    const int stride = g->combostride > 0 ? g->combostride : g->ncefm + g->nclassm;
    char *buf = static_cast<char *>(zalloc(zdefalloc(), size_t(width) + 1, ALLOCF_NOFILL2));
    if (!buf) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return ZRC_NOMEM;
    }
    int rc = 0;
    for (int j = 0; j < g->effcols && rc == 0; ++j) {
        const int c = g->firstcol + j;
        if (c < 0 || c >= md->ncols) continue;
        const int32_t *row = g->colcombo ? g->colcombo + size_t(j) * size_t(stride) : nullptr;
        // 3.1 The label.
        std::memset(buf, ' ', size_t(width));
        int n = 0;
        append(buf, &n, width, g->name, namelen);
        // When effcolnames is 1, the blank-filled buffer pads the name to L bytes, capped at
        // width.
        if (md->effcolnames == 1 && L > n) n = std::min(L, width);
        for (int i = 0; i < g->ncefm && row; ++i) {
            const int ci = g->cefm[i];
            if (ci < 0 || ci >= md->ncef) continue;
            const EftVar *ev = &md->cefs[ci];
            // A constructed member whose labels are all empty adds nothing, not even a blank.
            if (ev->maxlablen == 0) continue;
            const int ent = row[i];
            if (n < width) buf[n++] = ' ';
            if (ev->elabels && ev->lablens && ent >= 0 && ent < ev->ecols)
                append(buf, &n, width, ev->elabels[ent], ev->lablens[ent]);
        }
        bool firstpart = true;
        for (int i = 0; i < g->nclassm && row; ++i) {
            if (!shown(i)) continue;
            const ClassVar *cv = &md->classvars[g->classm[i]];
            const int ent = row[g->ncefm + i];
            if (n < width) buf[n++] = firstpart ? ' ' : sepchar;
            firstpart = false;
            const char *stem = codestem(cv->param);
            if (stem) {
                char b[24];
                int s = int(std::strlen(stem));
                std::memcpy(b, stem, size_t(s));
                // Stem codes write the stem and the one-based level with no blank, for example
                // "OEFF3".
                s += putint(b + s, ent + 1);
                append(buf, &n, width, b, s);
            } else if (cv->levtexts && ent >= 0 && ent < cv->nclasses) {
                append(buf, &n, width, cv->levtexts[ent], cv->dispw);
            }
        }
        // The label drops trailing blanks and is capped at COLLABEL_MAX.
        const int lablen = std::min(zlentrim(buf, n), int(COLLABEL_MAX));  // N2
        char *label = ntcopy(a, buf, lablen);
        // 3.2 The name.
        char nm[COLNAME_MAX + 16];
        int nl = 0;
        if (md->gennames) {
            if (md->namewidth != 0) {  // N6
                // Generated names use up to namewidth - 1 bytes of the prefix, then j + 1:
                // namewidth 4 and prefix "COL" gives "COL1". Without a width, the names are "_X1",
                // "_X2" and so on.
                const int pl = std::min(std::max(md->namewidth - 1, 0), std::min(zstrlen(md->nameprefix), int(COLNAME_MAX)));
                if (pl > 0) std::memcpy(nm, md->nameprefix, size_t(pl));
                nl = pl + putint(nm + pl, j + 1);
            } else {
                std::memcpy(nm, "_X", 2);
                nl = 2 + putint(nm + 2, j + 1);
            }
        } else {
            // Otherwise the name is the label's first COLSHORT bytes, normalized by the host.
            nl = std::min(lablen, int(COLSHORT));
            std::memcpy(nm, buf, size_t(nl));
            nl = rqnamenorm(nm, nl, COLSHORT);
        }
        char *name = ntcopy(a, nm, nl);
        if (!label || !name) {
            zfree(a, label);
            zfree(a, name);
            rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
            rc = ZRC_NOMEM;
            break;
        }
        // The column's previous strings are freed before replacement; maxname and maxlabel only
        // grow here.
        zfree(a, md->colnames[c]);
        zfree(a, md->collabels[c]);
        md->colnames[c] = name;
        md->collabels[c] = label;
        md->maxname = std::max(md->maxname, zstrlen(name));
        md->maxlabel = std::max(md->maxlabel, zstrlen(label));
    }
    zfree(zdefalloc(), buf);
    return rc;
}

int znamecmp(const void *a, const void *b, int, int keyoff)
{
    // Compares the strings found at keyoff in each record by their lengths and contents, and
    // reduces the result to -1, 0 or 1.
    const char *p = static_cast<const char *>(a) + keyoff;
    const char *q = static_cast<const char *>(b) + keyoff;
    const int c = zblkcmp(p, zstrlen(p), q, zstrlen(q));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
