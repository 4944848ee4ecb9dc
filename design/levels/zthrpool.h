// The thread pool of the two threaded data passes (levels, then level
// combinations): the LevelizePool kept with a DesignCtx, its workers, row
// buffers and per-worker trees, the hand-over protocol of the reading thread,
// the worker loop and the stop sequence (design/levels/zthrpool.cpp).
//
// Concurrency: the reading (calling) thread owns a buffer while its
// worker's evready is reset; the worker owns it from the post to the reset.
// No lock is taken: a post releases and the test or wait that sees it
// acquires, so what one side wrote before its post is what the other reads.
#pragma once
#include <cstdint>
#include "abi/rqhost.h"
#include "design/levels/zfmtpool.h"
#include "design/levels/zlevpass.h"

struct LevelizePool;

enum : int {
    LEV_RECOVER = 656,      // bytes of a worker's recovery point
    LEV_BLKCAP = 50,        // tree nodes per block
    LEV_RAWCAP = 25,        // raw-value nodes per block
    LEV_MINROWS = 20,       // rows per buffer of the level pass, at least
    LEV_MAXWORKERS = 1024,  // more workers fall back to the calling thread
};

struct LevelizeBuf {
    int32_t nrows;          // rows filled
    int32_t caprows;        // rows
    int32_t handovers;      // times handed to the worker in this pass
    int32_t worker;         // owning worker
    int32_t rowsize;        // bytes per row
    int32_t *rawoff;        // per ClassVar: offset of the raw value in a row (-1: no descriptor)
    int32_t *rawsize;       // per ClassVar: 8, or the storage length
    uint8_t *rowdata;       // rowsize x caprows bytes
    uint8_t *rowptr;        // write position of the reader
    uint8_t *rowuse;        // per row one byte per ClassVar (usef), only with a hook
    ModelDesign *design;
    LevelizeCtx *lctx;
};

struct LevelizeWorker {
    LevelizeBuf *buf;       // the worker's own buffer
    FmtRec *fmtrec;         // its formatter record (level pass)
    LevelizePool *pool;     // the pool it belongs to
    int32_t index;          // worker number
    uint8_t **nodeblk;      // per tree: current block of tree nodes
    uint8_t **rawblk;       // per ClassVar: current block of raw-value nodes
    RqEvent *evready;       // work ready: posted by the reader, reset by the worker when done
    RqEvent *evstatus;      // posted by the worker, with an RQST word, when it fails
    RqEvent *evdone;        // posted by the host when the thread has ended
    RqEvent *evstop;        // posted to make the worker leave its loop
    RqThread *thread;
    RqAvlTree **trees;      // per tree slot: level trees (or combination trees)
    RqAvlTree **rawtrees;   // per ClassVar: raw-value trees
    RqKPool **nodepools;    // per tree slot
    RqKPool **rawpools;     // per ClassVar
    void *recover;          // LEV_RECOVER bytes: the recovery point
    int32_t abortcode;      // 0, or the host's abort reason + 1
    void *aborth;           // the abort handler's handle, null once removed
    int32_t *blkused;       // per tree: nodes used in the current block
    int32_t *rawused;       // per ClassVar: raw nodes used in the current block
    int32_t *rowscratch;    // copy of the current row (combination pass)
    char *padbuf;           // maxchar bytes: a raw text padded with blanks
    uint8_t started;        // its thread was started and not yet stopped
};

struct LevelizePool {
    uint64_t nread;         // observations read in the current pass
    uint8_t busy;           // buffers were handed over in this pass: the stop sequence must run
    uint8_t merge;          // a combination pass follows: worker 0's raw trees are kept and completed
    uint8_t levready;       // the level-pass set-up is complete
    uint8_t comboready;     // the combination-pass set-up is complete
    uint8_t started;        // worker threads exist
    uint8_t rawkept;        // worker 0's raw trees are kept for the combination pass
    uint8_t combo;          // the current pass is the combination pass
    int32_t rowsize;        // bytes per row
    int32_t failcode;       // 0 ok; 1 set-up failed; else the id of a 174 message (43 to 56)
    int32_t ntrees;         // trees per worker
    int32_t nworkers;       // workers and buffers; 0: no threaded pass
    int32_t maxchar;        // longest storage length of a character CLASS variable
    int32_t rows;           // rows per buffer
    int32_t nclass;         // CLASS variables of the design
    int32_t *rawoff, *rawsize;  // per ClassVar (row layout of the level pass)
    int32_t *nodesz;        // per tree: node size
    int32_t *rawnodesz;     // per ClassVar: raw node size
    int32_t *treeeff;       // combination pass: effect of each tree slot
    RqKPool *kpool;         // "Levelize pool"
    RqAvlSvc *avlsvc;       // "rqeavl"
    void *assocext;         // "rqeaa" (only with merge)
    LevelizeBuf *bufs;      // nworkers buffers
    LevelizeWorker *workers;
    FormatPool *fmtpool;    // formatters of the level pass
    int (*process)(LevelizeWorker *w);  // the worker's step: zlevbuf or zcombins
};

// Nodes of the workers' trees (links in the first RQAVL_LINKS bytes).
struct WLevNode {           // a level (key: the formatted text padded to maxfmtw)
    uint8_t links[16];
    int64_t freq;           // +16
    int64_t first;          // +24 first observation number
    double num;             // +32 raw value (numeric)
    int32_t rawlen;         // +40 raw text length (character)
    uint8_t pad44[4];
    char *rawtext;          // +48 raw text (character; stored after the key)
    char *keyp;             // +56
    char key[8];            // +64 maxfmtw bytes, then the raw text
};
static_assert(offsetof(WLevNode, freq) == 16 && offsetof(WLevNode, first) == 24 && offsetof(WLevNode, num) == 32 &&
                  offsetof(WLevNode, rawlen) == 40 && offsetof(WLevNode, rawtext) == 48 &&
                  offsetof(WLevNode, key) == 64,
              "WLevNode");
struct WRawNode {           // a raw value (key: the double's bits, or the text padded to maxchar)
    uint8_t links[16];
    double num;             // +16 numeric key
    int32_t levidx;         // +24 level index (zlevrawidx), -1 when unknown
    uint8_t pad28[4];
    WLevNode *lev;          // +32 the worker's level node of its text
    char text[8];           // +40 character key (maxchar bytes), then the formatted text (dispw, with merge)
};
static_assert(offsetof(WRawNode, num) == 16 && offsetof(WRawNode, levidx) == 24 && offsetof(WRawNode, lev) == 32 &&
                  offsetof(WRawNode, text) == 40,
              "WRawNode");
enum : int { WLEV_KEYOFF = 64, WRAW_NUMKEY = 16, WRAW_CHRKEY = 40, WCOMBO_KEYOFF = 24 };

// zlevpool: sets up the threads, trees, buffers and formatters of the
//   threaded level pass of dc (usethreads 1, CLASS variables all with a
//   variable number > 0, THREADS on). 1 ready; 0 otherwise, with usethreads
//   cleared (and failcode 1, nworkers 0 when the pool exists).
int zlevpool(DesignCtx *dc, LevelizeCtx *lc);
// zlevbuf: the level pass's processing of one buffer (zlevthr.cpp): 0 done,
//   1 a node block could not be had, 2 a value could not be formatted.
int zlevbuf(LevelizeWorker *w);
// zlevwork / zcombwork: the worker loop (thread entry) with zlevbuf or zcombins.
int zlevwork(void *worker);
// zthrjump: the abort handler of a worker: abortcode = reason + 1, resume at
//   the recovery point.
int zthrjump(RqThread *t, void *worker, int reason);
// zlevfree: stops the workers when busy (174/66 and 174/failcode on
//   failure, severity 1012), releases per-worker resources and, with all 1
//   or without merge, everything of the pool but the record itself.
void zlevfree(LevelizePool *p, ModelDesign *md, int all);
// zlevstartthreads: creates worker k's events and starts its thread on the
//   pool's loop. 0, or 1 on failure.
int zlevstartthreads(LevelizePool *p);
// Hand-over protocol of the reading thread. zlevbegin resets the buffers
//   and makes buffer 0 current; zlevhand hands the current buffer over and
//   finds a free worker (returns its buffer, null on a worker failure with
//   failcode 55 or 56); zlevidle waits until every worker is idle (0, or 1
//   on a failure).
LevelizeBuf *zlevbegin(LevelizePool *p);
LevelizeBuf *zlevhand(LevelizePool *p, LevelizeBuf *cur);
int zlevidle(LevelizePool *p);
// The worker's next node of tree slot t (a block of LEV_BLKCAP from its
//   sub-pool when used up): null when a block cannot be had.
uint8_t *zlevnode(LevelizeWorker *w, int t);
