// The kernel's encoding service (abi/rqenc.h) for the session encodings of
// this host: 20 is UTF-8 (up to 4 bytes a character, one column each),
// every other id a single-byte encoding. A text that is not valid UTF-8 is
// measured byte by byte from the first bad byte on, so nothing is ever cut
// inside a well-formed character.
#include <cstring>
#include "abi/rqenc.h"
#include "host/kernel/shhost.h"

namespace sh {
namespace {

constexpr int32_t ENC_UTF8 = 20;

// Bytes of the character starting at s[0] (at most len), 1 for a bad byte.
int charlen(const unsigned char *s, int len)
{
    unsigned c = s[0];
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (n > len) return 1;
    for (int i = 1; i < n; ++i)
        if ((s[i] & 0xc0) != 0x80) return 1;
    return n;
}

struct Width {
    RqWidthSvc svc;
    bool utf8;
};

int32_t w_width(RqWidthSvc *w, const char *s, int32_t len, int32_t *width)
{
    if (failing("rqwidth")) return int32_t(0x80000001u);
    if (!width || len < 0 || (!s && len > 0)) return int32_t(0x80000002u);
    bool utf8 = reinterpret_cast<Width *>(w)->utf8;
    int32_t n = 0;
    for (int i = 0; i < len; ++n) i += utf8 ? charlen(reinterpret_cast<const unsigned char *>(s) + i, len - i) : 1;
    *width = n;
    return 0;
}

int32_t w_cut(RqWidthSvc *w, const char *s, int32_t len, int32_t maxw, int32_t *bytes)
{
    if (failing("rqwidth")) return int32_t(0x80000001u);
    if (!bytes || len < 0 || (!s && len > 0)) return int32_t(0x80000002u);
    bool utf8 = reinterpret_cast<Width *>(w)->utf8;
    int i = 0;
    for (int n = 0; i < len && n < maxw; ++n) i += utf8 ? charlen(reinterpret_cast<const unsigned char *>(s) + i, len - i) : 1;
    *bytes = i;
    return 0;
}

Width g_utf8{{w_width, w_cut}, true};
Width g_byte{{w_width, w_cut}, false};

int32_t e_charbytes(RqEncSvc *, int32_t encid, int32_t *n)
{
    if (failing("rqcharbytes")) return int32_t(0x80000001u);
    if (!n) return int32_t(0x80000002u);
    *n = encid == ENC_UTF8 ? 4 : 1;
    return 0;
}

RqWidthSvc *e_widthsvc(RqEncSvc *, int32_t encid)
{
    if (failing("rqwidthsvc")) return nullptr;
    return encid == ENC_UTF8 ? &g_utf8.svc : &g_byte.svc;
}

RqEncSvc g_enc{e_charbytes, e_widthsvc, {}, nullptr, nullptr};

}  // namespace
// The converters of the formatting engine (host/kernel/shfmt.cpp).
RqConv *enc_inconv(RqEncSvc *e, const void *cei);
RqConv *enc_outconv(RqEncSvc *e, const void *cei);
namespace {

Registrar s_enc([] {
    g_enc.inconv = enc_inconv;
    g_enc.outconv = enc_outconv;
    host().kernel.encsvc = &g_enc;
});

}  // namespace
}  // namespace sh
