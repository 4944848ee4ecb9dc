// Level tables: zlevtable, zlevorder, the key-row shell sort and zcentre
// (declared and edge behaviours numbered in design/zlevtab.h).
//
// The level order sorts fixed-width key rows with an index array and
// permutes texts and raw values once at the end. Both shell sorts (key rows
// and the lookup table) are kept exactly as written: their tie order is
// observable (order 'F' leaves tied frequencies where the sort leaves them).
#include "design/levels/zlevtab.h"
#include <cstring>
#include "design/zcode.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztext.h"

// The largest finite double; a cmin still equal to it means no value of the variable was seen,
// which zcentre tests.
static constexpr double kBig = 1.7976931348623157e308;

// Each of the n doubles gets x; an n of zero or below writes nothing.
void zfilld(double x, double *a, int n)
{
    for (int i = 0; i < n; ++i) a[i] = x;
}

// ------------------------------------------------------------------ key rows
static int cmpkind(const uint8_t *a, const uint8_t *b, char kind, int w)
{
    // Returns -1, 0 or 1 for the key field at a against the one at b. An unknown kind, such as the
    // blank of no second key, compares equal, so it never causes a swap.
    switch (kind) {
    case 'D': {
        double x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        const int mx = zismiss(x), my = zismiss(y);
        // A missing value sorts below every number: missing against present gives -1, present
        // against missing 1, and two missing values tie at 0.
        if (mx || my) return mx && my ? 0 : (mx ? -1 : 1);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 'L':
    // For 'X' only the leading int64 is compared here; zsortkeys compares the second key at byte 8
    // itself.
    case 'X': {
        int64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 'S':
        return zkeycmp(a, b, w, 0);
    default:
        return 0;
    }
}

// Strips a leading '-' to get the kind letter; a null spec gives ' ', the same as the " " of no
// second key. Example: "-S" gives 'S', and dirof gives -1.
static char kindof(const char *code) { return code && code[0] == '-' ? code[1] : (code ? code[0] : ' '); }
static int dirof(const char *code) { return code && code[0] == '-' ? -1 : 1; }

// Swaps only the key bytes, byte by byte; bytes past the key, such as the padding up to the row
// width R, stay in place. For 'X' with second 'S', 8 plus w - 8 bytes are swapped, w in all.
void zswapkey(void *a, void *b, char first, char second, int w)
{
    auto swap = [](uint8_t *p, uint8_t *q, int n) {
        for (int i = 0; i < n; ++i) {
            uint8_t t = p[i];
            p[i] = q[i];
            q[i] = t;
        }
    };
    uint8_t *p = static_cast<uint8_t *>(a), *q = static_cast<uint8_t *>(b);
    switch (first) {
    case 'D':
    case 'L': swap(p, q, 8); break;
    case 'S': swap(p, q, w); break;
    case 'X':
        swap(p, q, 8);
        if (second == 'D' || second == 'L') swap(p + 8, q + 8, 8);
        else if (second == 'S') swap(p + 8, q + 8, w - 8);
        break;
    default: break;
    }
}

void zsortkeys(void *rows, int n, int64_t *index, const char *first, const char *second, int w, int R)
{
    uint8_t *base = static_cast<uint8_t *>(rows);
    // Ascending row a must follow b when the comparison is +1, descending when it is -1. Example:
    // "L" with a = 5 and b = 3 gives 1 == d1 and a swap; "-L" gives no swap.
    const char k1 = kindof(first), k2 = kindof(second);
    const int d1 = dirof(first), d2 = dirof(second);
    // The second key follows the int64: w - 8 bytes of text for 'S', otherwise one 8-byte value.
    const int w2 = k2 == 'S' ? w - 8 : 8;
    auto outoforder = [&](const uint8_t *a, const uint8_t *b) {
        int c = cmpkind(a, b, k1, w);
        if (c == d1) return true;
        // Only an 'X' first key has a second key, and it is consulted only when the integers tie.
        if (k1 == 'X' && c == 0 && k2 != ' ') return cmpkind(a + 8, b + 8, k2, w2) == d2;
        return false;
    };
    // Gaps run n/2, n/4, ... down to 1; the gap-1 sweep is an insertion sort, so the rows end
    // fully ordered. Example: n = 5 sweeps with gaps 2 and 1.
    for (int gap = n / 2; gap > 0; gap /= 2) {
        for (int i = gap; i < n; ++i) {
            for (int j = i - gap; j >= 0; j -= gap) {
                // Offsets are computed in size_t so that j times R cannot overflow int for large
                // tables.
                uint8_t *a = base + size_t(j) * size_t(R), *b = base + size_t(j + gap) * size_t(R);
                if (!outoforder(a, b)) break;
                zswapkey(a, b, k1, k2, w);
                // index moves with every row swap, so afterwards index[i] names the original
                // position of the row now at i.
                if (index) {
                    int64_t t = index[j];
                    index[j] = index[j + gap];
                    index[j + gap] = t;
                }
            }
        }
    }
}

// ------------------------------------------------------------------ level order
namespace {

struct OrderKeys {
    const char *first, *second;  // key specifications
    // w is the number of key bytes compared; R is the stride between rows and exceeds w only where
    // keysfor rounds it up.
    int w, R;                    // key and row widths
};

// The level-order key table.
OrderKeys keysfor(int order, bool numeric, bool desc, int dispw, int rawlen)
{
    // Rounds up to a multiple of 8. Example: dispw 13 gives 13 + 8 = 21 key bytes and a row stride
    // of 24.
    auto up8 = [](int x) { return (x + 7) / 8 * 8; };
    switch (order) {
    case 'D': return {desc ? "-L" : "L", " ", 8, 8};
    // Frequency is inverted against the other keys: ascending uses "-L", so the largest counts
    // come first, and descending puts the smallest first.
    case 'F': return {desc ? "L" : "-L", " ", 8, 8};
    case 'I':
        if (numeric) return {desc ? "-D" : "D", " ", 8, 8};
        // A character raw key is rawlen bytes wide; rawkey cuts longer raw texts to it and pads
        // shorter ones.
        return {desc ? "-S" : "S", " ", rawlen, rawlen};
    case 'M': return {desc ? "-S" : "S", " ", dispw, dispw};
    // In the frequency-led orders the first key runs against desc while the second follows it:
    // ascending 'X' is frequency high to low, then text upward.
    case 'X': return {desc ? "X" : "-X", desc ? "-S" : "S", dispw + 8, up8(dispw + 8)};
    case 'Y': return {desc ? "X" : "-X", desc ? "-L" : "L", 16, 16};
    default:  // 'Z'
        if (numeric) return {desc ? "X" : "-X", desc ? "-D" : "D", 16, 16};
        return {desc ? "X" : "-X", desc ? "-S" : "S", rawlen + 8, up8(rawlen + 8)};
    }
}

bool validorder(int o) { return o == 'M' || o == 'F' || o == 'D' || o == 'X' || o == 'Y' || o == 'Z' || o == 'I'; }

// A raw text into a key field of w bytes: copied and blank-padded.
void rawkey(uint8_t *dst, const ClassRaw &r, int w)
{
    // A null text copies nothing. Example: "abc" with w 5 becomes "abc" plus two blanks; a raw
    // text longer than w is cut at w.
    int len = r.text ? (r.len < w ? r.len : w) : 0;
    if (len > 0) std::memcpy(dst, r.text, size_t(len));
    if (len < w) std::memset(dst + len, ' ', size_t(w - len));
}

}  // namespace

int zlevorder(RqAlloc *a, LevelizeCtx *lc, ModelDesign *md, int j, char ***plevtexts)
{
    // levtexts and raws are reordered in place through the arrays they point to; *plevtexts itself
    // is not reassigned.
    ClassVar *cv = &md->classvars[j];
    const int n = lc->levcount[j];
    char **levtexts = *plevtexts;
    ClassRaw *raws = cv->rawvals;
    // A ClassVar without desc is treated as character.
    const bool numeric = cv->desc && cv->desc->type == 1;

    // 1. Normalise.
    if (!validorder(cv->order)) cv->order = md->deforder;
    if (cv->refidx != REFLEV_FIRST && cv->refidx != REFLEV_LAST && cv->refidx != REFLEV_TEXT &&
        (cv->refidx < 0 || cv->refidx >= n))
        cv->refidx = REFLEV_LAST;
    if (cv->descending != 0 && cv->descending != 1) cv->descending = 0;
    const bool desc = cv->descending == 1;

    // 2. 'M' of an unformatted numeric variable orders by raw value.
    int order = cv->order;
    bool mcheck = false;
    if (order == 'M') {
        const bool hasfmt = cv->desc && (cv->desc->fmtw != 0 || cv->desc->fmtnamelen != 0);
        if (numeric && !hasfmt) {
            order = 'I';
            mcheck = true;
        }
    }
    // Zero or one level has nothing to sort. Ascending 'M' skips the sort and leaves the list
    // exactly as rqtreelist produced it.
    const bool sortit = n > 1 && validorder(order) && !(order == 'M' && !desc);

    // 3-6. Key rows, the sort, the numorder check, the permutation.
    if (sortit) {
        // The character raw key width comes from level 0's raw length alone; for numeric variables
        // it is 0 and unused.
        const int rawlen = (!numeric && raws && raws[0].text) ? raws[0].len : 0;
        const OrderKeys k = keysfor(order, numeric, desc, cv->dispw, rawlen);
        // R is at least 1, so each block has a nonzero size even when the key width is 0.
        const size_t R = size_t(k.R > 0 ? k.R : 1);
        RqAlloc *da = zdefalloc();
        uint8_t *rows = static_cast<uint8_t *>(zalloc(da, zmulsize(size_t(n), R), ALLOCF_ZFILL2));
        int64_t *index = static_cast<int64_t *>(zalloc(da, zmulsize(size_t(n), 8), ALLOCF_NOFILL2));
        // copy keeps the unsorted rows only for the 'M'-to-'I' check, which compares them with the
        // sorted rows afterwards.
        uint8_t *copy = mcheck ? static_cast<uint8_t *>(zalloc(da, zmulsize(size_t(n), R), ALLOCF_NOFILL2)) : nullptr;
        char **ptmp = static_cast<char **>(zalloc(da, zmulsize(size_t(n), sizeof(char *)), ALLOCF_NOFILL2));
        ClassRaw *rtmp = static_cast<ClassRaw *>(zalloc(da, zmulsize(size_t(n), sizeof(ClassRaw)), ALLOCF_NOFILL2));
        // If any block fails, all five are released and levtexts and raws keep their list order.
        if (!rows || !index || (mcheck && !copy) || !ptmp || !rtmp) {
            zfree(da, rows);
            zfree(da, index);
            zfree(da, copy);
            zfree(da, ptmp);
            zfree(da, rtmp);
            rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
            return LEVTAB_NOMEM;
        }
        // The list order still stands in the level nodes: walk it again for
        // frequencies and first appearances (texts and raw values are copies).
        const LevTreeNode *node = static_cast<const LevTreeNode *>(lc->levtree[j]);
        // Texts order by the tree key, before justification.
        auto key = [&](const LevTreeNode *p, int i) -> const char * {
            return p ? reinterpret_cast<const char *>(p) + lc->keyoff : levtexts[i];
        };
        // The list runs in the same order in which zlevtable filled levtexts and raws, so row i,
        // index i and level i describe the same level.
        for (int i = 0; i < n; ++i, node = *reinterpret_cast<LevTreeNode *const *>(node)) {
            uint8_t *row = rows + size_t(i) * R;
            index[i] = i;
            // Without a node the frequency is 0 and the list position i stands in for the first
            // appearance.
            const int64_t freq = node ? node->freq : 0, first = node ? node->first : i;
            switch (order) {
            case 'D': std::memcpy(row, &first, 8); break;
            case 'F': std::memcpy(row, &freq, 8); break;
            case 'I':
                if (numeric) std::memcpy(row, &raws[i].num, 8);
                else rawkey(row, raws[i], k.w);
                break;
            case 'M': std::memcpy(row, key(node, i), size_t(k.w)); break;
            case 'X':
                std::memcpy(row, &freq, 8);
                std::memcpy(row + 8, key(node, i), size_t(k.w - 8));
                break;
            case 'Y':
                std::memcpy(row, &freq, 8);
                std::memcpy(row + 8, &first, 8);
                break;
            default:  // 'Z'
                std::memcpy(row, &freq, 8);
                if (numeric) std::memcpy(row + 8, &raws[i].num, 8);
                else rawkey(row + 8, raws[i], k.w - 8);
                break;
            }
        }
        if (mcheck) std::memcpy(copy, rows, size_t(n) * R);
        zsortkeys(rows, n, index, k.first, k.second, k.w, k.R);
        // Any byte difference means the raw-value order differs from the list order, which is what
        // numorder records.
        if (mcheck && std::memcmp(copy, rows, size_t(n) * R) != 0 && !desc && !(md->flags & MDFLAG_NONUMORDER) &&
            cv->numorder == 0)
            cv->numorder = 1;
        // Level i becomes the one originally at index[i]; going through ptmp and rtmp keeps unread
        // entries from being overwritten. Example: index {2, 0, 1} gives old 2, old 0, old 1.
        for (int i = 0; i < n; ++i) {
            ptmp[i] = levtexts[index[i]];
            rtmp[i] = raws[index[i]];
        }
        std::memcpy(levtexts, ptmp, size_t(n) * sizeof(char *));
        std::memcpy(raws, rtmp, size_t(n) * sizeof(ClassRaw));
        zfree(da, rows);
        zfree(da, index);
        zfree(da, copy);
        zfree(da, ptmp);
        zfree(da, rtmp);
    }

    // 7. The reference level. Both searches (the driver's check and this
    // one) compare the left-justified, trimmed reference text.
    int ref = cv->refidx;
    // The codes resolve to positions in the newly ordered list: FIRST to 0, LAST to n - 1.
    if (ref == REFLEV_FIRST) ref = 0;
    else if (ref == REFLEV_LAST) ref = n - 1;
    else if (ref == REFLEV_TEXT) {
        const int len = zstrlen(cv->reflev);
        RqAlloc *da = zdefalloc();
        // want is a counted copy with no terminator; every call after it passes len or wl.
        char *want = len > 0 ? static_cast<char *>(zalloc(da, size_t(len), ALLOCF_NOFILL2)) : nullptr;
        if (len > 0 && !want) {
            rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
            return LEVTAB_NOMEM;
        }
        if (len > 0) std::memcpy(want, cv->reflev, size_t(len));
        // Justified the same way zlevtable justified the level texts, so both sides of the
        // comparison have the same form.
        if (want && !cv->keeptext) zjustify(want, len, 'l', nullptr, nullptr);
        const int wl = zlentrim(want, len);
        ref = -1;
        for (int i = 0; i < n && ref < 0; ++i)
            if (zlentrim(levtexts[i], cv->dispw) == wl && (wl == 0 || std::memcmp(levtexts[i], want, size_t(wl)) == 0))
                ref = i;
        zfree(da, want);
        if (ref < 0) {
            rqmsgput(MSGSET_LEV, 394, cv->desc ? int(cv->desc->namelen) : 0, cv->desc ? cv->desc->name : "");
            rqsteprc(3000, 0);
            return LEVTAB_NOREF;
        }
    }
    // With no levels refidx keeps its normalised code; otherwise it now holds a position.
    if (n > 0) cv->refidx = ref;

    // 8. The reference level moves last (refidx keeps its value).
    if (!(md->flags & MDFLAG_FULLRANK) && n > 0 && ref != n - 1 && cv->refkeep == 0) {
        char *t = levtexts[ref];
        ClassRaw r = raws[ref];
        for (int i = ref; i < n - 1; ++i) {
            levtexts[i] = levtexts[i + 1];
            raws[i] = raws[i + 1];
        }
        levtexts[n - 1] = t;
        raws[n - 1] = r;
    }

    // 9. The coding matrix.
    cv->codemat = nullptr;
    // nclasses is set before zcodemat runs, because zcodemat reads it from cv.
    cv->nclasses = n;
    if (zcodehasmat(cv->param, n)) {
        // The product is computed in double so it cannot overflow int. Example: n = 16384 gives
        // 2147352576 and passes; n = 16385 gives 2147614720 and fails.
        if (double(n) * 8.0 * double(n - 1) > 2147483647.0) {
            rqmsgput(MSGSET_LEV, 405, cv->desc ? int(cv->desc->namelen) : 0, cv->desc ? cv->desc->name : "", n);
            rqsteprc(1012, 0);
            return LEVTAB_NOMEM;
        }
        const size_t cells = size_t(n) * size_t(n - 1);
        RqAlloc *da = zdefalloc();
        // The matrix comes from the caller's allocator a and stays with cv; q and r are scratch
        // blocks from the default allocator, and r holds about half as many cells.
        double *mat = static_cast<double *>(zalloc(a, cells * 8, ALLOCF_NOFILL));
        double *q = static_cast<double *>(zalloc(da, cells * 8, ALLOCF_NOFILL2));
        double *r = static_cast<double *>(zalloc(da, (cells / 2 + 1) * 8, ALLOCF_NOFILL2));
        if (!mat || !q || !r) {
            zfree(a, mat);
            zfree(da, q);
            zfree(da, r);
            rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
            return LEVTAB_NOMEM;
        }
        zcodemat(cv, mat, q, r);
        zfree(da, q);
        zfree(da, r);
        cv->codemat = mat;
    }
    return 0;
}

// ------------------------------------------------------------------ level table
int zlevtable(RqAlloc *a, LevelizeCtx *lc, ModelDesign *md, int j, char ***plevtexts)
{
    ClassVar *cv = &md->classvars[j];
    const int n = lc->levcount[j];
    const int w = cv->dispw;
    const bool numeric = cv->desc && cv->desc->type == 1;
    *plevtexts = nullptr;
    cv->levtexts = nullptr;
    cv->sorttexts = nullptr;
    cv->sortmap = nullptr;
    cv->rawvals = nullptr;
    cv->codemat = nullptr;
    cv->nclasses = 0;

    // 1. Flatten the level tree (the list links through word 0).
    LevTreeNode *list = static_cast<LevTreeNode *>(rqtreelist(&lc->levtree[j]));
    // Zero levels return 0 with nothing allocated.
    if (n <= 0) return 0;
    // A coding matrix that cannot be had stops the table before anything is
    // allocated (zlevorder makes the same test for its direct callers).
    if (zcodehasmat(cv->param, n) && double(n) * 8.0 * double(n - 1) > 2147483647.0) {
        rqmsgput(MSGSET_LEV, 405, cv->desc ? int(cv->desc->namelen) : 0, cv->desc ? cv->desc->name : "", n);
        rqsteprc(1012, 0);
        return LEVTAB_NOMEM;
    }

    // 2. The blocks, carved from one: n level pointers, n sorted pointers,
    // n map entries, n raw values, n texts of dispw bytes.
    const size_t ptrs = size_t(n) * sizeof(char *);
    const size_t raws = size_t(n) * sizeof(ClassRaw);
    // The map of n int32 is rounded to 8 bytes so the text area after it starts on a multiple of
    // 8. Example: n = 3 needs 12 bytes and takes 16.
    const size_t maps = (size_t(n) * 4 + 7) / 8 * 8;
    const size_t texts = zmulsize(size_t(n), size_t(w));
    // A dispw of 0 makes texts 0, so no block is allocated and the result is LEVTAB_NOMEM.
    const size_t total = texts ? 2 * ptrs + raws + maps + texts : 0;
    uint8_t *blk = total ? static_cast<uint8_t *>(zalloc(a, total, ALLOCF_NOFILL)) : nullptr;
    if (!blk) {
        rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
        return LEVTAB_NOMEM;
    }
    char **levtexts = reinterpret_cast<char **>(blk);
    char **sorttexts = reinterpret_cast<char **>(blk + ptrs);
    ClassRaw *rawvals = reinterpret_cast<ClassRaw *>(blk + 2 * ptrs);
    int32_t *sortmap = reinterpret_cast<int32_t *>(blk + 2 * ptrs + raws);
    char *textarea = reinterpret_cast<char *>(blk + 2 * ptrs + raws + maps);

    // 3. Texts and raw values in list order.
    bool ok = true;
    int maxraw = 0;
    const LevTreeNode *node = list;
    for (int i = 0; i < n; ++i) {
        char *t = textarea + size_t(i) * size_t(w);
        // The blank fill leaves a blank text wherever a node is missing.
        std::memset(t, ' ', size_t(w));
        rawvals[i] = ClassRaw{};
        if (node) {
            std::memcpy(t, reinterpret_cast<const char *>(node) + lc->keyoff, size_t(w));
            if (numeric) {
                rawvals[i].num = node->raw.num;
            } else if (node->raw.text && node->rawlen > 0) {
                char *copy = static_cast<char *>(zalloc(a, size_t(node->rawlen), ALLOCF_NOFILL));
                // After a failed copy the loop still runs to the end, so every rawvals entry is
                // set and the cleanup can free each text pointer.
                if (!copy) ok = false;
                else {
                    std::memcpy(copy, node->raw.text, size_t(node->rawlen));
                    rawvals[i].text = copy;
                    rawvals[i].len = node->rawlen;
                    if (node->rawlen > maxraw) maxraw = node->rawlen;
                }
            }
        }
        if (!cv->keeptext) zjustify(t, w, 'l', nullptr, nullptr);
        levtexts[i] = t;
        node = node ? *reinterpret_cast<LevTreeNode *const *>(node) : nullptr;
    }
    cv->rawvals = rawvals;
    if (!numeric) cv->maxrawlen = maxraw;
    // The list is stored back in levtree[j], where zlevorder reads it through lc.
    lc->levtree[j] = list;  // the list stays reachable for zlevorder's keys

    // 4. The level order.
    int rc = ok ? zlevorder(a, lc, md, j, &levtexts) : LEVTAB_NOMEM;
    if (!ok) rqmsgput(MSG_NOMEM_SET, MSG_NOMEM_ID);
    // Cleanup frees the raw copies, any coding matrix and the single block, then clears the fields
    // that point into them.
    if (rc != 0) {
        if (!numeric)
            for (int i = 0; i < n; ++i) zfree(a, const_cast<char *>(rawvals[i].text));
        zfree(a, cv->codemat);
        zfree(a, blk);
        cv->rawvals = nullptr;
        cv->codemat = nullptr;
        cv->nclasses = 0;
        return rc;
    }

    // 6. The sorted lookup table.
    for (int i = 0; i < n; ++i) {
        sorttexts[i] = levtexts[i];
        sortmap[i] = i;
    }
    for (int gap = n / 2; gap > 0; gap /= 2) {
        for (int i = gap; i < n; ++i) {
            // Only a strict > 0 swaps, so equal texts stay where the sweep finds them.
            for (int k = i - gap; k >= 0 && zkeycmp(sorttexts[k], sorttexts[k + gap], w, 0) > 0; k -= gap) {
                char *t = sorttexts[k];
                sorttexts[k] = sorttexts[k + gap];
                sorttexts[k + gap] = t;
                int32_t m = sortmap[k];
                sortmap[k] = sortmap[k + gap];
                sortmap[k + gap] = m;
            }
        }
    }
    cv->levtexts = levtexts;
    cv->sorttexts = sorttexts;
    cv->sortmap = sortmap;
    cv->nclasses = n;
    *plevtexts = levtexts;
    return n;
}

// ------------------------------------------------------------------ centre
int zcentre(RqAlloc *, LevelizeCtx *lc, ModelDesign *, int k, double *centre)
{
    // A cmin still at kBig means no value was seen, and centre is left unwritten.
    const double lo = lc->cmin[k], hi = lc->cmax[k];
    if (lo == kBig) return 0;
    // Example: lo 2 and hi 10 give centre 6, half-range 4 and result 2; lo = hi = 5 give 5, 0 and
    // result 1.
    centre[0] = (hi + lo) * 0.5;
    centre[1] = (hi - lo) * 0.5;
    return centre[1] == 0.0 ? 1 : 2;
}
