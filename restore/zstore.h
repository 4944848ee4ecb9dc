// Stored-model sources: the records that carry one through a run
// (StoreState, StoredModel, ByBinding), the store open and close, the pass
// level, the release at onterm, the BY-group advance of onpassbeg, and
// ongetitem (restore/zstore.cpp); the readers of texts and arrays
// (restore/zread.cpp).
#pragma once
#include <cstdint>
#include "abi/rqmodule.h"
#include "abi/rqparm.h"
#include "abi/rqparse.h"
#include "abi/rqstore.h"
#include "abi/rqstmt.h"
#include "abi/rqbind.h"

struct RqRecMap;

struct DesignCtx;
struct ModelDesign;
struct ClassVar;

// The item-store state of one stored source (pool A, zero-filled).
struct StoreState {
    void *root;                  // the store root; null while closed
    void *grpdir;                // current group directory (the root without BY variables)
    void *scoreds;               // the scoring data set
    void *fitdir;                // last "FitInfo" opened
    void *classdir;              // last "Classvars" opened
    void *contdir;               // last "Contvars" opened
    void *modeldir;              // "Model" of the current group, null when not open
    RqAlloc *grppool;            // level tables of the current group
    char *namebuf;               // entry names and counted formats are built here
    uint8_t readindex;           // "Index" items are read
    uint8_t quiet;               // the current group is unusable: no host status is reported
    int32_t namebufsz;
    int32_t storenamelen;
    int32_t severity;            // running maximum of the readers
    int32_t curgroup;            // 0 none yet, -1 after a lookup left no group open
    int32_t modelinfo;           // the out-int of the "Model" open
    int32_t openmode;            // 1 after a successful root open
    int32_t nbyvars;             // stored BY variables, 0 without
    int16_t memberlen;
    char *member;
    char libname[8];             // blank padded
    char *storename;             // LIBRARY.MEMBER, storenamelen bytes (default allocator)
    EffectNode **effnodes;       // by effect index
    int32_t neffnodes;
    char createdby[56];
    int32_t createdbylen;
    uint8_t storeinfo;           // the "StoreInfo" table is wanted
    void *lastbuf;               // the buffer of the last estimates or covariance read
    int32_t pass;                // "Pass%d" number, 0 no pass level
    int32_t npass;               // "NPass" of the current group
    uint8_t hasbyvars;           // the store has a "ByVars" directory
    uint8_t byorder;             // 1054/372: the stored groups are taken in order from group 1, in either mode
    uint8_t walked;              // left on its first usable group by the restore's walk, not yet scored
    int32_t linesize;            // LS, the host's line size
    int32_t ntitles, bytitle;    // title lines saved, the line that carries the BY line
    int32_t loadedgrp;           // the stored group last loaded for scoring (0 none)
    struct ByLayout *bylayout;   // the stored BY values (restore/zby.h)
    struct SavedTitles *savedtitles;
    RqVarDesc **bydescs;         // nbyvars descriptors of 192 bytes, by position
    struct ByGroupIndex *grpindex;
    struct LoadPool *loadpool;   // the loaded group's model records (restore/zby.cpp)
};

// The restored model (pool A, zero-filled).
struct StoredModel {
    RqStmt *stmt;
    const char *srcname;         // the store name (messages 307, 308, 309, 313)
    int32_t srcnamelen;
    uint8_t bindfailed;
    uint8_t descbound;           // variable records hold the scoring data's descriptors
    RqAlloc *pool;               // own pool (flags 0x5004)
    void *scoreds;
    EffectParseState *parse;
    DesignCtx *dctx;
    ModelDesign *model;
    int32_t nstclass, nstquant, ndescs;
    RqVarDesc *descs;            // ndescs restored descriptors of 192 bytes
    RqVarDesc **bndclass, **bndquant;
    RqVarDesc **stclass, **stquant;
    int32_t respcls, dvk2, dvk3;
    ClassVar *resp;              // this source's response records (its own pool), for "StoreInfo"
    int32_t nresp;
    int32_t whyid;               // why the source cannot be used: a reason of set 1054 (0: its records)
    int32_t whylen;              // length of why
    char why[64];                // the variable the reason names
};

// The first reason a stored source cannot be used (1054/302): message id of
// set 1054, and the variable it names (len 0: none). Later reasons are kept
// out (restore/zrestore.cpp, R7).
void zwhyset(StoredModel *sm, int id, const char *name, int len);

// The binding of the stored BY variables to the scoring data (pool A).
struct ByBinding {
    int32_t total;
    int32_t *slotlen;            // 2 per stored BY variable (raw, formatted); null: no slots
    int32_t *slotoff;
    uint8_t failed;
    void *values;
    RqRecMap *map;
    void *scoreds;
    RqVarDesc **bound;
};

// ------------------------------------------------------------------ open and close
int zstorename(const char *member, int memberlen, const char *lib, int liblen, StoreState *st);
int32_t zstoreopen(StoreState *st, int mode);     // status
int32_t zstoreclose(StoreState *st, int mode);    // status
int32_t zpassdir(StoreState *st, void *dir, void **out, int mode);  // status
// Closes an entry (mode 1 directory, 0 item) unless null; its status.
int32_t zclose(StoreState *st, void *entry, int mode);

// ------------------------------------------------------------------ readers (zread.cpp)
// A failing host status: reported with rqmsgrc unless quiet, severity raised
// (1012 negative, 4 otherwise). Returns the status.
int32_t zrdfail(StoreState *st, int32_t status);
// Opens name (len < 0: strlen) under parent as kind; ISST_NOTFOUND is
// returned without a report when optional, every other failure reported.
int32_t zrdopen(StoreState *st, void *parent, const char *name, int len, int kind, void **out, bool optional,
                int32_t *outint = nullptr);
// A value from the file that fails its check: 2 (callers treat it as a
// failing read of the item); nothing is reported here.
enum : int32_t { ZRD_BADVALUE = 2 };
int32_t zrdint(StoreState *st, void *item, int32_t *v);
int32_t zrddbl(StoreState *st, void *item, double *v);
// n elements of letter ('i' 4, 'd' 8, 'b'/'c' 1 byte) into a new block of a
// (flags), read in chunks of at most 64 KiB into a growing block: a count
// larger than its item fails at its end having allocated about the item's
// size. n = 0 gives null. n < 0 is ZRD_BADVALUE.
int32_t zrdarray(StoreState *st, void *item, char letter, int64_t n, RqAlloc *a, int flags, void **out);
// n elements into a caller's block.
int32_t zrdinto(StoreState *st, void *item, char letter, int64_t n, void *dest);
// A text: "i" length L (0 <= L <= cap when cap >= 0), then L bytes into a new
// block of L + 1 (NUL added).
int32_t zrdtext(StoreState *st, void *item, RqAlloc *a, int flags, char **out, int32_t *len, int32_t cap = -1);
// v in decimal at out (at most 20 characters, no NUL); their number.
int zrddec(char *out, int64_t v);
// Length of a listed entry's name without its "." suffix.
int zsuffix(const char *name, int len);
// A VarInfo item under dir: "i" its length (112 or refused), then its bytes,
// its counts and codes checked (restore/zrestore.cpp).
int32_t zrdvarinfo(StoreState *st, void *dir, VarInfo *vi);

// The entries of an open directory, in listing order, through fn (a non-zero
// result of fn ends the walk; the listing is read to its end, so that the
// next one starts again).
template <typename Fn> int32_t zlist(StoreState *st, void *dir, Fn fn)
{
    DirEntry de;
    for (;;) {
        int32_t rc = rqitemread(dir, "D", &de);
        if (uint32_t(rc) == ISST_ENDLIST) return 0;
        if (rc) return zrdfail(st, rc);
        if (de.namelen == 0 || de.namelen > 255) return ZRD_BADVALUE;
        if (int32_t r = fn(de)) {
            while (rqitemread(dir, "D", &de) == 0) {}
            return r;
        }
    }
}
inline int32_t zcount(StoreState *st, void *dir, int32_t *n)
{
    *n = 0;
    return zlist(st, dir, [&](const DirEntry &) {
        ++*n;
        return 0;
    });
}

// ------------------------------------------------------------------ what the run driver asks
enum ZSTF : uint32_t {                // what the run asks of a stored source's StoreState
    ZSTF_QUIET     = 0x1,             // the current stored group is unusable
    ZSTF_BYVARS    = 0x2,             // the store has BY variables
    ZSTF_STOREINFO = 0x4,             // the "StoreInfo" table is asked for
};
uint32_t zstoreflags(const StoreState *st);                  // ZSTF bits; 0 without a store
const char *zstorenameget(const StoreState *st, int *plen);  // library and member, or null

// ------------------------------------------------------------------ over the life of an instance
void zsrcrelease(ModInstance *mi);   // per stored source: store, pools, records
int zbynext(ModInstance *mi);        // advance the current stored source to its next BY group (restore/zby.cpp)
int zpassnomodel(ModInstance *mi);   // after zbynext: 1 when the current stored group has no model
// onpassbeg's step for the current stored source: zbynext, then the check
// for a model. 0, 3 (the advance failed) or 12 (the group has no model).
int zpassone(ModInstance *mi);
int zgetitem(ModInstance *mi, ParmRequest *req);  // ongetitem
// Releases what zrestore made for the current source (result not 0).
void zrestfree(ModInstance *mi);
