// The kernel's encoding service (RqKernel +0xd8) and the width service it
// hands out for one encoding: how many bytes a character of the session
// encoding may take, how wide a text prints, and where a text is cut so that
// it fits a width without splitting a character. The encoding id is the
// locale object's (RqHost +0x108, its +0x2c).
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqhost.h"

struct RqWidthSvc {
    // Display width (columns) of len bytes of s into *width; 0, else a host status.
    int32_t (*width)(RqWidthSvc *w, const char *s, int32_t len, int32_t *width);   // +0
    // Bytes of the longest leading part of s (len bytes) whose width is at most
    // maxw and that ends at a character boundary, into *bytes; 0, else a status.
    int32_t (*cut)(RqWidthSvc *w, const char *s, int32_t len, int32_t maxw, int32_t *bytes);  // +8
};
RQ_AT(RqWidthSvc, width, 0);
RQ_AT(RqWidthSvc, cut, 8);
RQ_SIZE(RqWidthSvc, 16);

struct RqEncSvc {
    // Largest number of bytes per character of encoding encid into *n; 0, else a status.
    int32_t (*charbytes)(RqEncSvc *e, int32_t encid, int32_t *n);    // +0
    // The width service of encoding encid; null when the host has none for it.
    RqWidthSvc *(*widthsvc)(RqEncSvc *e, int32_t encid);              // +8
    uint8_t pad10[0x78 - 0x10];
    // Converters for the formatting engine, from the session's encoding id
    // (the "RQNLS.ZOR_SESSION_CEI" property): session text to the engine's
    // UTF-16LE (+0x78), and back (+0x80). Null on failure.
    struct RqConv *(*inconv)(RqEncSvc *e, const void *cei);          // +0x78
    struct RqConv *(*outconv)(RqEncSvc *e, const void *cei);         // +0x80
};
RQ_AT(RqEncSvc, charbytes, 0);
RQ_AT(RqEncSvc, widthsvc, 8);
RQ_AT(RqEncSvc, inconv, 0x78);
RQ_AT(RqEncSvc, outconv, 0x80);
RQ_SIZE(RqEncSvc, 0x88);
