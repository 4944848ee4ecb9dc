// The level pass: the LevelizeCtx of one pass over the data, its level
// nodes and default methods (design/levels/zlevpass.cpp).
//   LevelizeCtx methods: lstart, lnext, lfetch (lc, design) -> int; lhook (lc) -> int
#pragma once
#include "design/zobs.h"

// ------------------------------------------------------------------ level pass
// A level node (the host tree service links it; offsets pinned).
struct LevTreeNode {
    uint8_t hdr[24];    // +0  tree links (after flattening, the word at 0 links the list)
    union {
        double num;     // +24 raw value (numeric)
        char *text;     // +24 copy of the raw text (character)
    } raw;
    int32_t rawlen;     // +32 raw text length (character)
    uint8_t pad36[4];
    int64_t freq;       // +40 frequency
    int64_t first;      // +48 levels the variable had when this one was first seen
    char key[8];        // +56 formatted text, dispw bytes (the node is nodesize bytes)
};
static_assert(offsetof(LevTreeNode, raw) == 24 && offsetof(LevTreeNode, rawlen) == 32 &&
                  offsetof(LevTreeNode, freq) == 40 && offsetof(LevTreeNode, first) == 48 &&
                  offsetof(LevTreeNode, key) == 56,
              "LevTreeNode");
enum : int { LEVNODE_KEYOFF = 56 };

struct LevelizeCtx {
    RqAlloc *lpool;         // pool holding the context and everything below
    uint32_t keyoff;        // 56: offset of the key in a level node
    int32_t nodesize;       // maxfmtw + 63
    int32_t *levcount;      // per ClassVar: levels collected
    void **levtree;         // per ClassVar: level tree root (host tree service)
    LevelizePool *levpool;  // thread pool of a threaded pass, else null
    double *cmin;           // per QuantVar: smallest value seen (starts at DBL_MAX)
    double *cmax;           // per QuantVar: largest value seen (starts at -DBL_MAX)
    int32_t nnum;           // numeric CLASS variables (descriptor type 1)
    int32_t nchar;          // character CLASS variables
    int32_t *numidx;        // ClassVar index of each numeric CLASS variable
    int32_t *charidx;       // ClassVar index of each character CLASS variable
    int32_t *usef;          // per ClassVar: collected on this observation (the clshook may clear it)
    double *contbuf;        // per QuantVar: continuous values of the observation
    char **fmtbuf;          // per ClassVar: dispw bytes, formatted value of the observation
    double *numraw;         // per numeric CLASS variable: raw value
    ZCharRaw *charraw;      // per character CLASS variable: raw text buffer (storage length)
    void *lctx;             // context word of the methods: the data set, then the DesignCtx
    uint8_t fmtwanted;      // formatted values are fetched on this pass
    RqThunk *lstart;        // (lc, design) -> nonzero on failure
    RqThunk *lnext;         // (lc, design) -> nonzero when an observation was read
    RqThunk *lfetch;        // (lc, design) -> nonzero on success
    RqThunk *lhook;         // (lc) -> 0 skips the observation; optional
};
typedef int (*LcMethodFn)(LevelizeCtx *lc, ModelDesign *md);
typedef int (*LcHookFn)(LevelizeCtx *lc);

// zlevctx: creates the pass context in a pool of its own (rqpoolnew 0, 1024,
//   0x1006); sets the design's maxfmtw and totfmtw and each ClassVar's dispw
//   (0 -> 16, -1 -> format width or display length) and fmtoff; a refidx of 0
//   becomes REFLEV_LAST; binds the default methods with ctxword as lctx.
//   Null (505/72 sent, pool deleted) when memory fails.
LevelizeCtx *zlevctx(void *ctxword, ModelDesign *md);
// zlevpass: one pass over the data collecting levels and continuous ranges.
//   Threaded (zlevthrpass) when the context has a pool that runs it; else on
//   the calling thread. Returns 0; 3 when the pass could not start (the
//   levels are then empty); 1 (505/72 sent) when a node could not be allocated
//   (the levels collected so far remain).
int zlevpass(void *ds, LevelizeCtx *lc, ModelDesign *md);
// zlevobs: levelizes the current observation. 1 used, 0 skipped (hook or
//   usability), -1 a node or text could not be allocated, the host could
//   not insert a node (the level would be lost) or the fetch gave 0 (the
//   observation could not be read). *last receives the
//   last level node touched; *spare carries an unused node between calls.
int zlevobs(void *ds, LevelizeCtx *lc, ModelDesign *md, LevTreeNode **last, LevTreeNode **spare);
// Steps of zlevobs shared with the threaded reader: the usability test
//   (true: the observation is rejected), the continuous minimum and maximum,
//   and the frequency rule (1 without freqvar; 0 when f is missing, below 1
//   or above 2^63; else f truncated).
bool zlevreject(const LevelizeCtx *lc, const ModelDesign *md);
void zlevminmax(LevelizeCtx *lc, const ModelDesign *md);
int64_t zlevfreqof(const ModelDesign *md, double f);
// zlevfind: level index of a formatted text of dispw bytes (left-justified in
//   place unless keeptext), -1 when absent or the variable has no levels.
int zlevfind(ClassVar *cv, char *text);
// Default methods of zlevctx (lctx is the data set).
int zlvdstart(LevelizeCtx *lc, ModelDesign *md);
int zlvdnext(LevelizeCtx *lc, ModelDesign *md);
int zlvdfetch(LevelizeCtx *lc, ModelDesign *md);
