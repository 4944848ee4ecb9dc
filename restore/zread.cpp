// The item-store readers: entry opens, single values, texts and arrays
// (records in restore/zstore.h). A text or an array is never read into more
// room than the reader has for it: counts come from the file, so an array
// grows in chunks of at most 64 KiB as its bytes arrive, and a count larger
// than its item fails at the item's end.
#include <cstring>
#include "restore/zstore.h"
#include "base/zglobal.h"
#include "base/zmem.h"

int32_t zrdfail(StoreState *st, int32_t status)
{
    if (status == 0) return 0;
    if (!st->quiet && status != ZRD_BADVALUE) {
        rqmsgrc(0, status);
        zsevup(&st->severity, status < 0 ? SEV_ERROR : SEV_WARN);
    }
    return status;
}

int32_t zrdopen(StoreState *st, void *parent, const char *name, int len, int kind, void **out, bool optional,
                int32_t *outint)
{
    *out = nullptr;
    if (!parent) return zrdfail(st, int32_t(ISST_HANDLE));
    if (len < 0) len = int(std::strlen(name));
    int32_t rc = rqitemopen(parent, out, name, len, outint, kind, ISMODE_READ, nullptr);
    if (rc == 0) return 0;
    *out = nullptr;
    if (optional && uint32_t(rc) == ISST_NOTFOUND) return rc;
    return zrdfail(st, rc);
}

int32_t zrdint(StoreState *st, void *item, int32_t *v) { return zrdfail(st, rqitemread(item, "i", v)); }
int32_t zrddbl(StoreState *st, void *item, double *v) { return zrdfail(st, rqitemread(item, "d", v)); }

static int zletsize(char letter) { return letter == 'i' || letter == 'l' ? 4 : letter == 'd' ? 8 : 1; }

int zrddec(char *out, int64_t v)
{
    char digits[24];
    int nd = 0, k = 0;
    uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    do {
        digits[nd++] = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) out[k++] = '-';
    while (nd) out[k++] = digits[--nd];
    return k;
}

// One counted read of n elements (n at most 64 KiB of bytes). The format is
// written here: a host formatting call per array cost as much as the read.
static int32_t zrdchunk(StoreState *st, void *item, char letter, int64_t n, void *dest)
{
    char fmt[32];
    int k = zrddec(fmt, n);
    fmt[k++] = letter;
    fmt[k] = 0;
    return zrdfail(st, rqitemread(item, fmt, dest));
}

enum : int64_t { ZRD_CHUNK = 65536 };

int32_t zrdinto(StoreState *st, void *item, char letter, int64_t n, void *dest)
{
    if (n < 0) return ZRD_BADVALUE;
    const int s = zletsize(letter);
    const int64_t per = ZRD_CHUNK / s;
    char *d = static_cast<char *>(dest);
    for (int64_t done = 0; done < n;) {
        int64_t k = n - done < per ? n - done : per;
        if (int32_t rc = zrdchunk(st, item, letter, k, d + done * s)) return rc;
        done += k;
    }
    return 0;
}

int32_t zrdarray(StoreState *st, void *item, char letter, int64_t n, RqAlloc *a, int flags, void **out)
{
    *out = nullptr;
    if (n < 0) return ZRD_BADVALUE;
    if (n == 0) return 0;
    const int s = zletsize(letter);
    if (n > (int64_t(1) << 40) / s) return ZRD_BADVALUE;
    const int64_t total = n * s;
    int64_t cap = total < ZRD_CHUNK ? total : ZRD_CHUNK;
    char *blk = static_cast<char *>(zalloc(a, size_t(cap), flags));
    if (!blk) return ZRC_NOMEM;
    int64_t have = 0;
    while (have < total) {
        if (have == cap) {  // grow: at most twice what has arrived
            int64_t ncap = cap * 2 < total ? cap * 2 : total;
            char *nb = static_cast<char *>(zalloc(a, size_t(ncap), flags));
            if (!nb) {
                zfree(a, blk);
                return ZRC_NOMEM;
            }
            std::memcpy(nb, blk, size_t(have));
            zfree(a, blk);
            blk = nb;
            cap = ncap;
        }
        int64_t k = (cap - have) < ZRD_CHUNK ? (cap - have) : ZRD_CHUNK;
        if (int32_t rc = zrdchunk(st, item, letter, k / s, blk + have)) {
            zfree(a, blk);
            return rc;
        }
        have += k;
    }
    *out = blk;
    return 0;
}

int32_t zrdtext(StoreState *st, void *item, RqAlloc *a, int flags, char **out, int32_t *len, int32_t cap)
{
    *out = nullptr;
    if (len) *len = 0;
    int32_t n = 0;
    if (int32_t rc = zrdint(st, item, &n)) return rc;
    if (n < 0 || (cap >= 0 && n > cap)) return ZRD_BADVALUE;
    if (n <= ZRD_CHUNK) {  // one chunk: read straight into the text's own block
        char *t = static_cast<char *>(zalloc(a, size_t(n) + 1, flags));
        if (!t) return ZRC_NOMEM;
        if (int32_t rc = zrdinto(st, item, 'c', n, t)) {
            zfree(a, t);
            return rc;
        }
        t[n] = 0;
        *out = t;
        if (len) *len = n;
        return 0;
    }
    void *body = nullptr;
    if (int32_t rc = zrdarray(st, item, 'c', n, a, flags, &body)) return rc;
    char *t = static_cast<char *>(zalloc(a, size_t(n) + 1, flags));
    if (!t) {
        zfree(a, body);
        return ZRC_NOMEM;
    }
    if (n) std::memcpy(t, body, size_t(n));
    t[n] = 0;
    zfree(a, body);
    *out = t;
    if (len) *len = n;
    return 0;
}

int zsuffix(const char *name, int len)
{
    const uint8_t *cls = zg_host ? zg_host->chartab : nullptr;
    for (int i = len - 1; i >= 0; --i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '.') return i;
        // Digits are walked over whatever class the host gives them (the
        // suffix is an index); a letter before any point: no suffix.
        if (c >= '0' && c <= '9') continue;
        if (cls && (cls[c] & 0x03)) return len;
    }
    return len;
}
