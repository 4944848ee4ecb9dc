// The value-formatting extension "rqefmt" (loaded through RqKernel +0x48),
// its engine, the format handle that rqfmtbind leaves in a variable's
// descriptor (RqVarDesc +168), and the converters of the encoding service.
// The host keeps everything behind the fields listed here.
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqhost.h"

// The engine instance; the first method takes the current locale (rqlocale(0)).
struct RqFmtEngine {
    int (*setlocale)(RqFmtEngine *e, void *locale);   // +0x00
    uint8_t pad08[0x10 - 0x08];
    void (*release)(RqFmtEngine *e);                  // +0x10
};
RQ_AT(RqFmtEngine, setlocale, 0x00);
RQ_AT(RqFmtEngine, release, 0x10);

// The extension: slot 0 makes an engine; our reading puts its release at
// +0x10, as the ordered-tree extension's.
struct RqFmtExt {
    RqFmtEngine *(*newengine)(RqFmtExt *x);           // +0x00
    uint8_t pad08[0x10 - 0x08];
    void (*release)(RqFmtExt *x);                     // +0x10
};
RQ_AT(RqFmtExt, newengine, 0x00);
RQ_AT(RqFmtExt, release, 0x10);

// A format handle, one per bind. The caller sets the request fields, calls
// format (handle, 0, width, header) and reads outlen (characters written;
// 0 when nothing was produced). The format routine may be called from any
// thread, one call per handle at a time.
enum : int32_t { FMTH_CONVERT = 2 };  // inconv / outconv: the text must be converted (UTF-16LE)
struct RqFmtHandle {
    int32_t width;          // +0   width to format with
    int32_t decimals;       // +4
    const void *in;         // +8   input: the double, or the text
    int64_t inlen;          // +16  input length (bytes; characters of a converted text)
    char *out;              // +24  output buffer
    int32_t room;           // +32  output room (characters)
    int32_t outlen;         // +36  output length (characters), set by the engine
    uint8_t pad40[56 - 40];
    int64_t zero56;         // +56  0
    uint8_t pad64[140 - 64];
    int32_t inconv;         // +140 FMTH_CONVERT: the input is converted text
    int32_t outconv;        // +144 FMTH_CONVERT: the output is written converted
    uint8_t pad148[0x98 - 148];
    int (*format)(RqFmtHandle *h, int zero, int width, void *header);  // +0x98
    void (*release)(RqFmtHandle *h);                                   // +0xa0 our reading: the handle's own release
};
RQ_AT(RqFmtHandle, width, 0);
RQ_AT(RqFmtHandle, decimals, 4);
RQ_AT(RqFmtHandle, in, 8);
RQ_AT(RqFmtHandle, inlen, 16);
RQ_AT(RqFmtHandle, out, 24);
RQ_AT(RqFmtHandle, room, 32);
RQ_AT(RqFmtHandle, outlen, 36);
RQ_AT(RqFmtHandle, zero56, 56);
RQ_AT(RqFmtHandle, inconv, 140);
RQ_AT(RqFmtHandle, outconv, 144);
RQ_AT(RqFmtHandle, format, 0x98);
RQ_AT(RqFmtHandle, release, 0xa0);

// A converter of the encoding service (RqEncSvc +0x78 input, +0x80 output):
// convert inlen bytes into at most room bytes, *outlen the bytes written;
// 0, RQST_XCODE (a character had no equivalent and was replaced), or a
// failure status.
struct RqConv {
    int32_t (*convert)(RqConv *c, const void *in, int64_t inlen, void *out, int64_t room, int64_t *outlen);  // +0
    void (*release)(RqConv *c);                                                                            // +8
};
RQ_AT(RqConv, convert, 0);
RQ_AT(RqConv, release, 8);
