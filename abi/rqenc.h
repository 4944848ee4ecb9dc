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
};
RQ_AT(RqEncSvc, charbytes, 0);
RQ_AT(RqEncSvc, widthsvc, 8);
RQ_SIZE(RqEncSvc, 16);
