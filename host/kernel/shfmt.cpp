// The stand-in's "rqefmt" and "rqeaa" extensions, rqfmtbind, rqfmtfree,
// rqlocale, the encoding converters and rqdsattr attribute 3 (shfmt.h).
#include "host/kernel/shfmt.h"
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <iconv.h>
#include <map>
#include <mutex>
#include <string>
#include "abi/rqbind.h"
#include "abi/rqenc.h"
#include "abi/rqfmt.h"
#include "host/data/shdata.h"
#include "host/data/shfile.h"
#include "host/kernel/shhost.h"

namespace sh {
namespace {

// Live-object counters read by live_fmthandles and live_extensions. g_handles rises in sh_fmtbind
// and falls in h_release. g_exts counts both extension objects and engines.
std::atomic<long> g_handles{0}, g_exts{0};
// Set by fmt_convert and cleared by fmt_reset. sh_fmtbind copies them into each new handle, so a
// change only affects handles bound after it.
std::atomic<bool> g_convin{false}, g_convout{false};

// ------------------------------------------------------------------ converters (iconv of libc)
struct Conv {
    // cv_convert and cv_release cast the RqConv pointer handed out by newconv back to Conv, which
    // only works while rc sits at offset zero.
    RqConv rc{};                         // must stay first
    iconv_t cd = iconv_t(-1);
};

// Negative lengths count as zero. A null outlen is allowed. Any iconv stop, such as bad input or
// too little room, gives 0x803fe802.
int32_t cv_convert(RqConv *c, const void *in, int64_t inlen, void *out, int64_t room, int64_t *outlen)
{
    Conv *x = reinterpret_cast<Conv *>(c);
    if (failing("rqconvert")) return int32_t(0x803fe801u);
    char *ip = const_cast<char *>(static_cast<const char *>(in));
    char *op = static_cast<char *>(out);
    size_t il = size_t(inlen > 0 ? inlen : 0), ol = size_t(room > 0 ? room : 0);
    // Resetting the shift state first makes every call independent of any earlier call that
    // stopped part way.
    iconv(x->cd, nullptr, nullptr, nullptr, nullptr);
    size_t r = iconv(x->cd, &ip, &il, &op, &ol);
    // Reports the bytes already written even when iconv stopped early, so a caller can see how far
    // it got.
    if (outlen) *outlen = int64_t(op - static_cast<char *>(out));
    return r == size_t(-1) ? int32_t(0x803fe802u) : 0;
}

void cv_release(RqConv *c)
{
    Conv *x = reinterpret_cast<Conv *>(c);
    iconv_close(x->cd);
    delete x;
}

// On failure no Conv is allocated and nullptr comes back. A non-null result must be freed through
// its release, which closes the descriptor.
RqConv *newconv(const char *to, const char *from)
{
    if (failing("rqconv")) return nullptr;
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) return nullptr;
    Conv *x = new Conv;
    x->cd = cd;
    x->rc.convert = cv_convert;
    x->rc.release = cv_release;
    return &x->rc;
}

// A null cei reads as id 0. Id 20 (the same value as ENC_UTF8 in shenc.cpp) selects UTF-8, and
// every other id selects ISO-8859-1.
const char *sessenc(const void *cei)
{
    int64_t id = 0;
    if (cei) std::memcpy(&id, cei, 8);
    return id == 20 ? "UTF-8" : "ISO-8859-1";
}

// ------------------------------------------------------------------ format handles
struct Handle {
    // h_format and h_release cast the RqFmtHandle pointer back to Handle, so h must stay at offset
    // zero.
    RqFmtHandle h{};                     // must stay first
    const RqVarDesc *desc = nullptr;
};

// A lead byte whose sequence would run past the end, or a byte that is not a valid lead, becomes
// one unit with the byte's own value. For example, C3 A9 decodes to 0xE9, and U+1F600 becomes the
// surrogate pair D83D DE00.
std::u16string to16(const std::string &s)
{
    std::u16string o;
    for (size_t i = 0; i < s.size();) {
        unsigned c = static_cast<unsigned char>(s[i]);
        char32_t cp = c;
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (n > 1 && i + size_t(n) <= s.size()) {
            // The mask keeps only the payload bits of the lead byte: 0x1f for 2 bytes, 0x0f for 3,
            // 0x07 for 4.
            cp = c & (0x7f >> n);
            for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + size_t(k)]) & 0x3f);
        } else {
            n = 1;
        }
        i += size_t(n);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            o.push_back(char16_t(0xd800 + (cp >> 10)));
            o.push_back(char16_t(0xdc00 + (cp & 0x3ff)));
        } else {
            o.push_back(char16_t(cp));
        }
    }
    return o;
}

std::string from16(const char16_t *p, size_t n)
{
    std::string o;
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = p[i];
        // A high surrogate is joined with the next unit when one exists. For example, D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate is written as a 3-byte
        // sequence.
        if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < n) cp = 0x10000 + ((cp - 0xd800) << 10) + (p[++i] - 0xdc00);
        if (cp < 0x80) {
            o.push_back(char(cp));
        } else if (cp < 0x800) {
            o.push_back(char(0xc0 | (cp >> 6)));
            o.push_back(char(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            o.push_back(char(0xe0 | (cp >> 12)));
            o.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            o.push_back(char(0x80 | (cp & 0x3f)));
        } else {
            o.push_back(char(0xf0 | (cp >> 18)));
            o.push_back(char(0x80 | ((cp >> 12) & 0x3f)));
            o.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            o.push_back(char(0x80 | (cp & 0x3f)));
        }
    }
    return o;
}

// (handle, 0, width, header): the text of rqobsfmt at this width without
// its trailing blanks; outlen 0 when nothing is left.
int h_format(RqFmtHandle *h, int, int width, void *)
{
    Handle *x = reinterpret_cast<Handle *>(h);
    h->outlen = 0;
    // Every early exit leaves outlen 0 and returns 1.
    if (!x->desc || width <= 0 || !h->out || failing("rqefmt.format")) return 1;
    std::string raw;
    const void *rawp = h->in;
    // For types other than 1, the value is padded with blanks or cut to storlen bytes (at least
    // 1), so format_value sees a fixed-length field. Type 1 input is passed through unchanged.
    if (x->desc->type != 1) {
        // With conversion on, inlen counts UTF-16 units rather than bytes.
        if (h->inconv == FMTH_CONVERT) raw = from16(static_cast<const char16_t *>(h->in), size_t(h->inlen));
        else raw.assign(static_cast<const char *>(h->in), size_t(h->inlen));
        int sl = x->desc->storlen > 0 ? x->desc->storlen : 1;
        raw.resize(size_t(sl), ' ');
        rawp = raw.data();
    }
    // format_value writes into a width-sized blank field, and rtrim then drops the trailing
    // blanks.
    std::string out(size_t(width), ' ');
    format_value(x->desc, rawp, width, out.data());
    out = rtrim(std::move(out));
    if (h->outconv == FMTH_CONVERT) {
        std::u16string w = to16(out);
        // Copies at most room units, treating a negative room as zero. Room counts UTF-16 units
        // here and bytes in the other branch.
        size_t k = w.size() < size_t(h->room > 0 ? h->room : 0) ? w.size() : size_t(h->room > 0 ? h->room : 0);
        std::memcpy(h->out, w.data(), 2 * k);
        h->outlen = int32_t(k);
    } else {
        size_t k = out.size() < size_t(h->room > 0 ? h->room : 0) ? out.size() : size_t(h->room > 0 ? h->room : 0);
        std::memcpy(h->out, out.data(), k);
        h->outlen = int32_t(k);
    }
    return 0;
}

void h_release(RqFmtHandle *h)
{
    if (!h) return;
    delete reinterpret_cast<Handle *>(h);
    g_handles.fetch_sub(1);
}

// ------------------------------------------------------------------ the extension and its engine
int en_setlocale(RqFmtEngine *, void *) { return 0; }
void en_release(RqFmtEngine *e)
{
    delete e;
    g_exts.fetch_sub(1);
}
// Engines are counted in g_exts as well, so live_extensions includes them.
RqFmtEngine *x_newengine(RqFmtExt *)
{
    if (failing("rqefmt.engine")) return nullptr;
    RqFmtEngine *e = new RqFmtEngine{};
    e->setlocale = en_setlocale;
    e->release = en_release;
    g_exts.fetch_add(1);
    return e;
}
void x_release(RqFmtExt *x)
{
    delete x;
    g_exts.fetch_sub(1);
}
void *make_fmt()
{
    RqFmtExt *x = new RqFmtExt{};
    x->newengine = x_newengine;
    x->release = x_release;
    g_exts.fetch_add(1);
    return x;
}

// "rqeaa": the module only loads and releases it (release at +0x10).
struct Assoc {
    uint8_t pad0[0x10];
    void (*release)(Assoc *a);
    std::map<std::string, int> map;
};
void aa_release(Assoc *a)
{
    delete a;
    g_exts.fetch_sub(1);
}
void *make_aa()
{
    // Value-initialisation zeroes the padding in front of release.
    Assoc *a = new Assoc{};
    a->release = aa_release;
    g_exts.fetch_add(1);
    return a;
}

// ------------------------------------------------------------------ services
int sh_fmtbind(void *, void *, void *ds, int code, const int32_t *varnums, int count, int, void *fmtext)
{
    // Logs the first variable number, or 0 when there is none.
    logcall("rqfmtbind", ds, varnums && count > 0 ? varnums[0] : 0);
    if (failing("rqfmtbind")) return int(0x803fc00eu);
    DataSet *d = dataset_of(ds);
    // Only code 70 with exactly one variable and a non-null fmtext is accepted. Every other shape
    // returns the same 0x803fc00f.
    if (!d || code != 70 || !varnums || count != 1 || !fmtext) return int(0x803fc00fu);
    RqVarDesc *v = handle_var(ds, varnums[0]);  // the descriptor of the handle bound through
    if (!v) return int(0x803fc00fu);
    // The descriptor holds the handle through fmthandle. It is freed only through h.release, since
    // sh_fmtfree just zeroes the word.
    Handle *x = new Handle;
    x->desc = v;
    x->h.format = h_format;
    x->h.release = h_release;
    x->h.inconv = g_convin ? FMTH_CONVERT : 0;
    x->h.outconv = g_convout ? FMTH_CONVERT : 0;
    v->fmthandle = &x->h;
    v->fmtword = 1;
    g_handles.fetch_add(1);
    return 0;
}

// Never fails. A null fmtword is ignored.
int sh_fmtfree(void *, int32_t *fmtword, void *, RqVarDesc *desc)
{
    logcall("rqfmtfree", desc, 0);
    if (fmtword) *fmtword = 0;
    return 0;
}

void *sh_locale(int) { return &host().locale; }

int32_t attr_nobs(void *ds, DsView *, void *answer)
{
    DataSet *d = dataset_of(ds);
    if (!d || !answer) return int32_t(0x8002b801u);
    // The answer is written as 8 bytes, hi minus lo.
    int64_t n = dataset_hi(d) - dataset_lo(d);  // the current BY group's
    std::memcpy(answer, &n, 8);
    return 0;
}

// Runs on host reset. It clears the conversion flags but leaves the live counters unchanged.
void fmt_reset()
{
    g_convin = false;
    g_convout = false;
}

Registrar s_fmt([] {
    register_extension(u"rqefmt", make_fmt);
    register_extension(u"rqeaa", make_aa);
    SH_PROVIDE(rqfmtbind, sh_fmtbind);
    SH_PROVIDE(rqfmtfree, sh_fmtfree);
    SH_PROVIDE(rqlocale, sh_locale);
    dsattr_provide(3, attr_nobs);
    on_reset(fmt_reset);
});

}  // namespace

// Each call opens a new iconv descriptor and may return nullptr. inconv turns the session encoding
// into UTF-16LE, and outconv does the reverse.
RqConv *enc_inconv(RqEncSvc *, const void *cei) { return newconv("UTF-16LE", sessenc(cei)); }
RqConv *enc_outconv(RqEncSvc *, const void *cei) { return newconv(sessenc(cei), "UTF-16LE"); }

void fmt_convert(bool in, bool out)
{
    g_convin = in;
    g_convout = out;
}
long live_fmthandles() { return g_handles.load(); }
long live_extensions() { return g_exts.load(); }

// A negative width left-aligns, a positive one right-aligns, and 0 uses the text's own length.
// Non-finite values print ".". Returns the text length, or w when stars fill the field. For
// example, v=0 at width 20 gives four blanks and then "1970-01-01 00:00", returning 16. At width
// 10 it gives ten stars and returns 10.
int fmt_datetime(double v, int width, char *buf)
{
    int w = width < 0 ? -width : width;
    char s[40] = ".";
    bool stars = false;
    if (std::isfinite(v)) {
        stars = !(v >= -62135596800.0 && v < 253402300800.0);  // years 1 to 9999 only
        // Flooring rounds negative fractions down, so -0.5 becomes 1969-12-31 23:59.
        std::time_t t = stars ? 0 : std::time_t(std::floor(v));
        std::tm tm{};
        // If gmtime_r fails, s keeps "." and that is what is printed.
        if (!stars && gmtime_r(&t, &tm))
            std::snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min);
    }
    int n = int(std::strlen(s));
    if (w == 0) w = n;
    if (stars || n > w) {
        std::memset(buf, '*', size_t(w));
        return w;
    }
    std::memset(buf, ' ', size_t(w));
    std::memcpy(buf + (width < 0 ? 0 : w - n), s, size_t(n));
    return n;
}

}  // namespace sh
