// The format pool: one formatter record per worker thread of the threaded
// level pass, each with a format handle per CLASS variable bound through
// the host's value-formatting engine ("rqefmt"), so that workers format raw
// values without the host's per-observation services (zfmtpool.cpp).
#pragma once
#include <cstdint>
#include "abi/rqfmt.h"
#include "abi/rqhost.h"

struct FormatPool;

// One formatter record per thread; a worker touches only its own.
struct FmtRec {
    char *text;             // output text: inbuf + maxin
    int64_t textlen;        // length of the output text (bytes)
    double value;           // the numeric value to format
    char *inbuf;            // maxin + maxw bytes: input text of a character value, then the output text
    int32_t inlen;          // length of the input text (bytes)
    char *work;             // 2 x maxw bytes: the engine's output
    char *conv;             // 2 x max(maxw, maxin) bytes when some variable is character: converted input
    RqFmtHandle **handles;  // per variable: the engine handle bound for this record
    FormatPool *fmthdr;     // the header
    RqConv *outconv;        // made on first need
    RqConv *inconv;         // made on first need
};

struct FormatPool {
    uint8_t cei[8];         // "RQNLS.ZOR_SESSION_CEI" (kind 3): handed to the converters
    int32_t nthr;           // formatter records
    int32_t nvars;          // variables
    int32_t maxw;           // largest display width
    int32_t maxin;          // largest input width
    int32_t *vtype;         // per variable: 1 numeric, else character
    int32_t *vdispw;        // per variable: display width of the formatted value
    int32_t *vfmtw;         // per variable: format width (RqVarDesc +92)
    int32_t *vfmtd;         // per variable: format decimals (RqVarDesc +14)
    int32_t *vnum;          // per variable: variable number
    void *dataset;          // the data set of the variables
    RqKPool *fkpool;        // the named pool "Format pool" holding everything
    RqFmtExt *fmtext;       // "rqefmt"
    struct RqEncSvc *encsvc;  // the kernel's encoding service
    FmtRec *recs;           // nthr records
    RqFmtEngine *engine;    // made by the extension
};

enum FMTERR : int {
    FMTERR_OK = 0,
    FMTERR_FAIL = 1,        // any failure but these two
    FMTERR_ARGS = 2,        // no variable numbers, nvars <= 0 or nthreads <= 0
    FMTERR_PROP = 3,        // the session-encoding property could not be read
};
enum FMTVAL : int {
    FMTVAL_OK = 0,          // text, textlen
    FMTVAL_NOPOOL = 1,      // no header, or a converter could not be made
    FMTVAL_INDEX = 2,       // variable index out of range (textlen untouched)
    FMTVAL_EMPTY = 3,       // the engine produced nothing (textlen 0: a blank text)
    FMTVAL_CONV = 4,        // the output conversion failed (textlen 0)
};

// zfmtpool: a pool of nthreads records for the nvars variables varnums of
//   data set ds. dispw setting s (the design's fmtwidth): -1 the format
//   width, else the display length (character) or 12 (numeric); -2 the
//   format width, input the display length; otherwise s, 16 for 0. Null
//   with *error FMTERR_* on failure (everything made is released); the
//   variables then keep their own format preparation. widths (may be null):
//   each variable's display width instead of the setting's, so that the
//   workers' texts equal the calling thread's.
FormatPool *zfmtpool(void *ds, const int32_t *varnums, int nvars, int nthreads, int *error, int dispw,
                     const int32_t *widths = nullptr);
// zfmtval: formats value (numeric) or inbuf/inlen (character) of variable i
//   with record r into text/textlen. Without conversion the text is
//   left-justified as the engine gives it; with output conversion a numeric
//   value is formatted at its format width (at vdispw when longer) and
//   right-justified with blanks to vdispw. Returns FMTVAL_*.
int zfmtval(FmtRec *r, int i);
// zfmtfree: releases the handles, converters, engine and extension, gives
//   each variable its ordinary format preparation back, releases the pool
//   and clears *fp. Nothing when *fp is null.
void zfmtfree(FormatPool **fp);
