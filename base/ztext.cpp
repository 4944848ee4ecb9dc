// Counted-text helpers (see ztext.h for each routine's rules).
//
// Everything here works on explicit lengths and never reads past them; the
// only host state read is the collation table and the national-language flag
// of zg_host (zcollcmp), and the only host call is rqnlsnamecmp.
#include "base/ztext.h"
#include <cstring>
#include "abi/rqbind.h"
#include "base/zglobal.h"

namespace {

inline int clen(const char *s, int len) { return (s == nullptr || len < 0) ? 0 : len; }

// Shared body of zblkcmp and zcollcmp: tr maps a byte to its collating value
// (identity when null); the tail of the longer text is compared with 32.
int blkcmp(const uint8_t *a, int la, const uint8_t *b, int lb, const uint8_t *tr)
{
    int n = la < lb ? la : lb;
    for (int i = 0; i < n; i++) {
        int ca = tr ? tr[a[i]] : a[i];
        int cb = tr ? tr[b[i]] : b[i];
        if (ca != cb) return ca < cb ? -(i + 1) : i + 1;
    }
    // The longer text's tail against blanks: a byte above the blank makes it
    // the larger, one below the smaller.
    const uint8_t *p = la > lb ? a : b;
    int m = la > lb ? la : lb;
    int sign = la > lb ? 1 : -1;
    for (int i = n; i < m; i++) {
        int c = tr ? tr[p[i]] : p[i];
        if (c != 32) return c > 32 ? sign * (i + 1) : -sign * (i + 1);
    }
    return 0;
}


// strncmp on unsigned bytes, -1/0/1.
int strkeycmp(const uint8_t *a, const uint8_t *b, int n)
{
    for (int i = 0; i < n; i++) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0) break;
    }
    return 0;
}

// Host missing-value order: c of a double, or -1 for a number.
inline int misscode(double x)
{
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    if (((u >> 52) & 0x7ff) != 0x7ff) return -1;
    return int(~(u >> 40) & 0xff);
}

inline int missrank(int c) { return c == 45 ? 1 : c == 46 ? 2 : c - 62; }

}  // namespace

int zblkcmp(const char *a, int la, const char *b, int lb)
{
    return blkcmp(reinterpret_cast<const uint8_t *>(a), clen(a, la), reinterpret_cast<const uint8_t *>(b),
                  clen(b, lb), nullptr);
}

int zcollcmp(const char *a, int la, const char *b, int lb, int extra)
{
    const RqHost *h = zg_host;
    if (h && h->nls && h->nls->rec && h->nls->rec[0x48] != 0) return rqnlsnamecmp(a, la, b, lb, extra);
    return blkcmp(reinterpret_cast<const uint8_t *>(a), clen(a, la), reinterpret_cast<const uint8_t *>(b),
                  clen(b, lb), h ? h->colltab : nullptr);
}

int zkeycmp(const void *a, const void *b, int keylen, int keyoff)
{
    const uint8_t *pa = static_cast<const uint8_t *>(a) + keyoff;
    const uint8_t *pb = static_cast<const uint8_t *>(b) + keyoff;
    if (keylen > 0) return strkeycmp(pa, pb, keylen);
    if (keylen == 0) {
        int32_t ia, ib;
        std::memcpy(&ia, pa, 4);
        std::memcpy(&ib, pb, 4);
        return (ia > ib) - (ia < ib);
    }
    double x, y;
    std::memcpy(&x, pa, 8);
    std::memcpy(&y, pb, 8);
    int ca = misscode(x), cb = misscode(y);
    if (ca < 0 || ca == 62) {             // rules 3, 4: a is a number
        if (cb >= 0) return 1;            // every missing b, c = 62 included
        return x < y ? -1 : x > y ? 1 : 0;  // a NaN with c = 62 equals every number
    }
    if (cb < 0 || cb == 62) return -1;    // rules 3, 5
    int ra = missrank(ca), rb = missrank(cb);
    return (ra > rb) - (ra < rb);
}

int zlentrim(const char *s, int len)
{
    int n = clen(s, len);
    while (n > 0 && s[n - 1] == ' ') n--;
    return n;
}

int zcpyfld(const char *s, int len, char *field, int width)
{
    int n = clen(s, len);
    if (width >= 0) {
        if (n > width) n = width;
        if (n > 0) std::memmove(field, s, size_t(n));
        if (width > n) std::memset(field + n, ' ', size_t(width - n));
        return n;
    }
    int64_t cap = -int64_t(width) - 1;  // room before the NUL
    if (n > cap) n = int(cap);
    if (n > 0) std::memmove(field, s, size_t(n));
    field[n] = '\0';
    return n;
}

void zcpypad(const char *s, int len, char *field, int width)
{
    if (width <= 0) return;
    int n = clen(s, len);
    if (n > width) n = width;
    if (n > 0) std::memmove(field, s, size_t(n));
    std::memset(field + n, ' ', size_t(width - n));
}

void zjustify(char *field, int width, int mode, int *ptrim, int *pstart)
{
    int lo = 0, hi = (field && width > 0) ? width : 0;
    while (lo < hi && field[lo] == ' ') lo++;
    while (hi > lo && field[hi - 1] == ' ') hi--;
    int n = hi - lo;
    int at = lo;
    if (n == 0) {
        at = 0;
    } else {
        switch (mode) {
        case 'C': case 'c': at = (width - n) / 2; break;
        case 'L': case 'l': at = 0; break;
        case 'R': case 'r': at = width - n; break;
        default: break;
        }
        if (at != lo) {
            std::memmove(field + at, field + lo, size_t(n));
            // Blank what the text left: before it and after it.
            std::memset(field, ' ', size_t(at));
            std::memset(field + at + n, ' ', size_t(width - at - n));
        }
    }
    if (ptrim) *ptrim = n;
    if (pstart) *pstart = at;
}

int zjustlen(char *field, int width, int mode)
{
    int n = 0;
    zjustify(field, width, mode, &n, nullptr);
    return n;
}

int zchrpos(const char *buf, int len, int ch)
{
    int n = clen(buf, len);
    if (n == 0) return -1;
    const void *p = std::memchr(buf, ch & 0xff, size_t(n));
    return p ? int(static_cast<const char *>(p) - buf) : -1;
}

int zspnpos(const char *s, int len, const char *set, int setlen)
{
    int n = clen(s, len);
    int m = clen(set, setlen);
    if (n == 0) return -1;
    if (m == 0) return 0;
    bool in[256] = {};
    for (int j = 0; j < m; j++) in[uint8_t(set[j])] = true;
    for (int i = 0; i < n; i++)
        if (!in[uint8_t(s[i])]) return i;
    return -1;
}

int zallbyte(int ch, const char *buf, int len)
{
    int n = clen(buf, len);
    char c = char(ch & 0xff);
    for (int i = 0; i < n; i++)
        if (buf[i] != c) return 0;
    return 1;
}

int zwcslen(const char16_t *w)
{
    if (!w) return 0;
    int n = 0;
    while (w[n] != 0) n++;
    return n;
}

int zstrnth(const ZStrBlock *blk, int idx, const char **ptext, int *plen)
{
    *ptext = nullptr;
    *plen = 0;
    if (idx < 0) return 1;
    int first = 0;  // number of the block's first string
    for (; blk; blk = blk->next) {
        if (idx <= blk->last) {
            const uint8_t *p = reinterpret_cast<const uint8_t *>(blk) + ZSTRBLOCK_DATA;
            for (int k = first; k < idx; k++) p += 1 + p[0];
            *ptext = reinterpret_cast<const char *>(p + 1);
            *plen = p[0];
            return 0;
        }
        first = blk->last + 1;
    }
    return 1;
}

uint32_t zitoaf(int v, char *field, int width)
{
    if (width < 1) return ZITOAF_NOFIT;
    // 64-bit magnitude: -INT_MIN does not fit an int.
    int64_t m = v < 0 ? -int64_t(v) : int64_t(v);
    char digits[24];
    int nd = 0;
    do {
        digits[nd++] = char('0' + m % 10);
        m /= 10;
    } while (m != 0);
    int need = nd + (v < 0 ? 1 : 0);
    if (need > width) {
        std::memset(field, '*', size_t(width));
        return ZITOAF_NOFIT;
    }
    int pad = width - need;
    std::memset(field, ' ', size_t(pad));
    char *p = field + pad;
    if (v < 0) *p++ = '-';
    while (nd > 0) *p++ = digits[--nd];
    return 0;
}
