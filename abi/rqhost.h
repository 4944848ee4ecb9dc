// Host records the module reads directly, and the code sets shared by every
// caller of a host service. Both the module and the stand-in host include
// this file; every offset the module relies on is pinned by a static_assert.
#pragma once
#include <cstddef>
#include <cstdint>

#define RQ_AT(T, field, off) static_assert(offsetof(T, field) == (off), #T "." #field)
#define RQ_SIZE(T, n) static_assert(sizeof(T) == (n), "sizeof " #T)

// ------------------------------------------------------------------ code sets
enum MSGSET : int {
    MSGSET_OWN   = 1054,  // the module's own catalogue (ids 100-395)
    MSGSET_LEV   = 172,   // levelization and design
    MSGSET_EFF   = 174,   // effect lists, EFFECT options, worker failures
    MSGSET_BIND  = 183,   // binding of stored variables
    MSGSET_HOST  = 505,   // host messages
};
enum : int { MSG_NOMEM_SET = 505, MSG_NOMEM_ID = 72 };  // host's out-of-memory message

// Host status words: negative is an error; class = st & 0x3ff800, code = st & 0x7ff.
enum RQST : uint32_t {
    RQST_OK       = 0,
    RQST_NOWAIT   = 0x803fc009u,  // nothing to wait on
    RQST_WORKFAIL = 0x803fc002u,  // a worker failed
    RQST_NOMEM    = 0x803fc00au,  // the host ran out of memory inside the service
    RQST_HOSTFAIL = 0x803fc00bu,  // the host failed inside the service
    RQST_XCODE    = 0x803fe807u,
};
constexpr uint32_t rqst_class(int32_t st) { return uint32_t(st) & 0x3ff800u; }
constexpr uint32_t rqst_code(int32_t st) { return uint32_t(st) & 0x7ffu; }
// class 0x1f800 with code 0x35 is tolerated wherever a caller tolerates anything.
constexpr bool rqst_soft(int32_t st) { return rqst_class(st) == 0x1f800u && rqst_code(st) == 0x35u; }

enum STEPRC : int {
    STEPRC_BADLEN = 112,   // stored record of the wrong length
    STEPRC_OUTOBJ = 120,   // output-object failure
    STEPRC_ERROR  = 1012,
    STEPRC_NOMEM  = 1016,  // out of memory
    STEPRC_HOSTIO = 1020,  // host file or store status
    STEPRC_SYNTAX = 2000,  // statement error
    STEPRC_FATAL  = 3000,  // fatal store or level error
};

enum SEV : int {
    SEV_WARN    = 4,
    SEV_BADLEN  = 112,
    SEV_HOSTERR = 1008,
    SEV_ERROR   = 1012,
    SEV_FATAL   = 3000,
};

enum ALLOCF : int {
    ALLOCF_ZERO = 0x2,           // the one bit with a meaning: zero-fill
    // The six flag words the module passes; the host keeps the other bits'
    // meaning to itself, so only the zero-fill shows in the name.
    ALLOCF_ZFILL   = 0x3006,     // zero-filled
    ALLOCF_NOFILL  = 0x3004,     // not zero-filled
    ALLOCF_ZFILL2  = 0x2006,     // zero-filled, second form
    ALLOCF_NOFILL2 = 0x2004,     // not zero-filled, second form
    ALLOCF_ZFILL3  = 0x2002,     // zero-filled, third form
    ALLOCF_NOFILL3 = 0x2000,     // not zero-filled, third form
    POOLF_INST  = 0x4004,        // instance, pass and evaluation pools, store readers
    POOLF_MODEL = 0x5004,        // restored-model pools
    POOLF_REQ   = 0x5006,        // request and effect pools
    POOLF_EFFST = 0x0006,        // effect statements
    POOLNEW_0 = 0, POOLNEW_1002 = 0x1002, POOLNEW_1006 = 0x1006,
    REALLOCF = 0x1006,
};

static_assert((ALLOCF_ZFILL & ALLOCF_ZERO) && (ALLOCF_ZFILL2 & ALLOCF_ZERO) && (ALLOCF_ZFILL3 & ALLOCF_ZERO) &&
                  !(ALLOCF_NOFILL & ALLOCF_ZERO) && !(ALLOCF_NOFILL2 & ALLOCF_ZERO) && !(ALLOCF_NOFILL3 & ALLOCF_ZERO),
              "zero-fill bit");

// ------------------------------------------------------------------ thunks
// A host-callable thunk of a module routine, made by rqcbbind and released by
// rqcbfree. A bound-method slot may also hold a plain routine address that a
// caller installed itself; the magic word tells the two apart (rqthunkfn).
struct RqThunk {
    uint64_t magic;       // RQTHUNK_MAGIC
    void *routine;        // the module routine the thunk calls
    void *hostdata;       // host data pointer given to rqcbbind
};
RQ_AT(RqThunk, magic, 0);
RQ_AT(RqThunk, routine, 8);
RQ_AT(RqThunk, hostdata, 16);
RQ_SIZE(RqThunk, 24);
constexpr uint64_t RQTHUNK_MAGIC = 0x6b767468756e6b31ull;

// ------------------------------------------------------------------ allocator
// An allocator is a record whose first two words are its entry points
// (slot 0 alloc, slot 1 free); a pool is an allocator whose blocks all go
// when the pool is deleted. The host may keep more behind these two words.
struct RqAlloc {
    void *(*alloc)(RqAlloc *a, size_t size, int flags);     // slot 0
    void (*free)(RqAlloc *a, void *block, long m1, int f4);  // slot 1: (a, block, -1, 4)
};
RQ_AT(RqAlloc, alloc, 0x00);
RQ_AT(RqAlloc, free, 0x08);

// ------------------------------------------------------------------ kernel services
struct RqKernel;

// A named pool of the kernel (RqKernel +0x30): an allocator (alloc, free as
// RqAlloc) that the host serves from any thread, released with everything
// taken from it. Our reading: create (kernel, name or null, kind) with kind 0
// for a named pool, 0x10000001 for an unnamed sub-pool.
struct RqKPool {
    RqAlloc al;                                  // +0x00 alloc, +0x08 free
    void (*release)(RqKPool *p);                 // +0x10 release the pool and its blocks
};
RQ_AT(RqKPool, al, 0x00);
RQ_AT(RqKPool, release, 0x10);
enum : int { KPOOL_NAMED = 0, KPOOL_SUB = 0x10000001, KPOOLF_BLK = int(0x80000000u) };

// An event object (RqKernel +0x10). A post releases, and a test or a wait
// that sees the post acquires: what the poster wrote before is visible.
struct RqEvent {
    void (*post)(RqEvent *e, uint32_t word);     // +0x00 post with a status word
    void (*reset)(RqEvent *e);                   // +0x08 back to not posted
    int (*test)(RqEvent *e, uint32_t *word);     // +0x10 1 (word filled when given) when posted, else 0
    void (*release)(RqEvent *e);                 // +0x18
};
RQ_AT(RqEvent, post, 0x00);
RQ_AT(RqEvent, reset, 0x08);
RQ_AT(RqEvent, test, 0x10);
RQ_AT(RqEvent, release, 0x18);
RQ_SIZE(RqEvent, 0x20);

struct RqThread;
// Abort handler (thread, argument, reason) -> 2; the host calls it on the
// aborted thread itself.
typedef int (*RqAbortFn)(RqThread *t, void *arg, int reason);

// What a thread start takes (RqKernel +0x50): the host posts done (status 0)
// after entry has returned.
struct RqThreadSpec {
    int (*entry)(void *arg);                     // +0x00
    void *arg;                                   // +0x08
    RqEvent *done;                               // +0x10 finished event
    uint32_t word;                               // +0x18 0x80000000
};
RQ_AT(RqThreadSpec, entry, 0x00);
RQ_AT(RqThreadSpec, arg, 0x08);
RQ_AT(RqThreadSpec, done, 0x10);
RQ_AT(RqThreadSpec, word, 0x18);
RQ_SIZE(RqThreadSpec, 0x20);
enum : uint32_t { THREADSPEC_WORD = 0x80000000u };

// A thread object, also a wait object (only the wait entry is read of other
// wait objects).
struct RqThread {
    uint8_t pad0[0x50];
    int (*rmabort)(RqThread *t, void *handle);                        // +0x50 remove an abort handler
    void *(*addabort)(RqThread *t, RqAbortFn fn, void *arg);          // +0x58 register one; its handle or null
    uint8_t pad60[0x70 - 0x60];
    int32_t (*wait)(RqThread *w, int count, void **events, int64_t *which, int flag, int timeout);  // +0x70
    uint8_t pad78[0xd0 - 0x78];
    int (*prestop)(RqThread *t, int z1, int z2);                      // +0xd0 called with (0, 0) before a stop
    void (*release)(RqThread *t);                                     // +0xd8 release (the host joins the thread)
};
RQ_AT(RqThread, rmabort, 0x50);
RQ_AT(RqThread, addabort, 0x58);
RQ_AT(RqThread, wait, 0x70);
RQ_AT(RqThread, prestop, 0xd0);
RQ_AT(RqThread, release, 0xd8);

struct RqKernel {
    uint8_t pad0[0x10];
    RqEvent *(*eventnew)(RqKernel *k, int kind);                    // +0x10 create an event (kind 0)
    uint8_t pad18[0x30 - 0x18];
    RqKPool *(*kpoolnew)(RqKernel *k, const char *name, int kind);  // +0x30 create a named pool or sub-pool
    uint8_t pad38[0x48 - 0x38];
    void *(*extload)(RqKernel *k, const char16_t *name, int len, int zero);  // +0x48 load extension
    RqThread *(*threadstart)(RqKernel *k, const RqThreadSpec *ts);  // +0x50 start a thread; null on failure
    RqThread *(*curthread)(RqKernel *k);                            // +0x58 current thread or null
    uint8_t pad60[0x70 - 0x60];
    // +0x70 host property by wide name: (kernel, name, length, kind, out, room) -> 0 or a status
    int (*property)(RqKernel *k, const char16_t *name, int len, int kind, void *out, int room);
    uint8_t pad78[0xd8 - 0x78];
    void *encsvc;                                                   // +0xd8 encoding service
    uint8_t pade0[0x108 - 0xe0];
    int (*kquery)(int code, int *out, int flags);                   // +0x108 kernel query
    // +0x110: raise hook of this platform (stands for the OS's continuable
    // structured exceptions): code, flags, argument count, arguments.
    void (*raise)(RqKernel *k, uint32_t code, uint32_t flags, uint32_t nargs, const uint64_t *args);
    uint8_t pad118[0x5a0 - 0x118];
    RqThread *defwait;                                              // +0x5a0 default wait object, may be null
};
// ------------------------------------------------------------------ task
struct RqTask {
    void *curtask;          // +0x00 word naming the current task (1 = this RqTask)
    uint8_t pad08[0x48 - 0x08];
    void *stmtroot;         // +0x48 -> +0x50 -> +0xa0: the statement context
    uint8_t pad50[0x110 - 0x50];
    void *taskctx;          // +0x110 task context handle (pools, thunks, formats, titles, options, symbols)
};
RQ_AT(RqTask, curtask, 0x00);
RQ_AT(RqTask, stmtroot, 0x48);
RQ_AT(RqTask, taskctx, 0x110);
RQ_SIZE(RqTask, 0x118);

// ------------------------------------------------------------------ host object
struct RqNlsInfo {          // national-language object: +0x18 -> record with byte +0x48
    uint8_t pad0[0x18];
    const uint8_t *rec;     // rec[0x48] != 0: names are compared by rqnlsnamecmp
};
RQ_AT(RqNlsInfo, rec, 0x18);

struct RqLocale {           // locale object
    uint8_t pad0[0x2c];
    int32_t encid;          // +0x2c host's encoding id
};
RQ_AT(RqLocale, encid, 0x2c);

struct RqHost {
    void ***famtable;               // +0x00 family F's slot table is famtable[F]
    uint8_t *useflags;              // +0x08 byte F set to 1 when a service of family F is called
    uint8_t pad10[0x20 - 0x10];
    RqTask *task;                   // +0x20 valid only when notask is 0
    RqAlloc *taskalloc;             // +0x28 task allocator
    // +0x30 and +0x40 are pointers to 256-byte tables (held inline they would
    // run into the fields from +0x68 on).
    const uint8_t *colltab;         // +0x30 collation table for case-insensitive names
    uint8_t pad38[0x40 - 0x38];
    const uint8_t *chartab;         // +0x40 character-class table
    uint8_t pad48[0x68 - 0x48];
    RqNlsInfo *nls;                 // +0x68 national-language object
    uint8_t pad70[0x98 - 0x70];
    RqAlloc *defalloc;              // +0x98 default allocator
    uint8_t pada0[0x108 - 0xa0];
    RqLocale *locale;               // +0x108 locale object
    uint8_t pad110[0x1c0 - 0x110];
    void **curtaskslot;             // +0x1c0 when set, points to the word naming the current task
    uint8_t pad1c8[0x290 - 0x1c8];
    RqKernel *kernel;               // +0x290 kernel-services object
    uint8_t pad298[0x2f8 - 0x298];
    int64_t notask;                 // +0x2f8 non-zero when no task exists
};
RQ_AT(RqHost, famtable, 0x00);
RQ_AT(RqHost, useflags, 0x08);
RQ_AT(RqHost, task, 0x20);
RQ_AT(RqHost, taskalloc, 0x28);
RQ_AT(RqHost, colltab, 0x30);
RQ_AT(RqHost, chartab, 0x40);
RQ_AT(RqHost, nls, 0x68);
RQ_AT(RqHost, defalloc, 0x98);
RQ_AT(RqHost, locale, 0x108);
RQ_AT(RqHost, curtaskslot, 0x1c0);
RQ_AT(RqHost, kernel, 0x290);
RQ_AT(RqHost, notask, 0x2f8);
RQ_SIZE(RqHost, 0x300);

// ------------------------------------------------------------------ variable descriptor
struct RqVarDesc {
    uint8_t pad0[12];
    int16_t fmtw;           // +12 format width; non-zero when the variable has a format
    int16_t fmtd;           // +14 format decimals
    uint8_t pad16[36 - 16];
    int32_t displen;        // +36 display length (character variable)
    int32_t storlen;        // +40 storage length
    int16_t namelen;        // +44
    int16_t labellen;       // +46
    uint8_t type;           // +48 1 numeric, 2 character
    uint8_t pad49[52 - 49];
    int32_t fmtword;        // +52 format word
    uint8_t pad56[72 - 56];
    const char *name;       // +72 name text
    const char *label;      // +80 label text
    int32_t varnum;         // +88 variable number
    int16_t dispw;          // +92 formatted display width
    uint8_t pad94[120 - 94];
    char *fmtname;          // +120 format-name buffer (32 bytes, blank-padded)
    uint8_t pad128[136 - 128];
    int32_t fmtnamelen;     // +136 0 when no named format
    uint8_t pad140[142 - 140];
    uint16_t flags;         // +142 bit 0x400 marks a variable during a definition copy
    uint8_t pad144[168 - 144];
    void *fmthandle;        // +168 the value-formatting engine's handle, after binding
    uint8_t pad176[192 - 176];
};
RQ_AT(RqVarDesc, fmtw, 12);
RQ_AT(RqVarDesc, fmtd, 14);
RQ_AT(RqVarDesc, displen, 36);
RQ_AT(RqVarDesc, storlen, 40);
RQ_AT(RqVarDesc, namelen, 44);
RQ_AT(RqVarDesc, labellen, 46);
RQ_AT(RqVarDesc, type, 48);
RQ_AT(RqVarDesc, fmtword, 52);
RQ_AT(RqVarDesc, name, 72);
RQ_AT(RqVarDesc, label, 80);
RQ_AT(RqVarDesc, varnum, 88);
RQ_AT(RqVarDesc, dispw, 92);
RQ_AT(RqVarDesc, fmtname, 120);
RQ_AT(RqVarDesc, fmtnamelen, 136);
RQ_AT(RqVarDesc, flags, 142);
RQ_AT(RqVarDesc, fmthandle, 168);
RQ_SIZE(RqVarDesc, 192);
enum : uint16_t { VARF_COPYMARK = 0x400 };

// ------------------------------------------------------------------ ordered-tree extension "rqeavl"
// Key types the module uses; the stand-in host compares them as follows.
//   RQKEY_BYTES   count bytes, unsigned;
//   RQKEY_DOUBLE  an 8-byte double, numerically (-0 equals +0; a NaN, which the
//                 module never inserts, sorts after every number);
//   RQKEY_RAWNUM  the 8 raw bytes of a numeric value as one unsigned 64-bit
//                 integer (distinct bit patterns, e.g. special missing values,
//                 are distinct keys);
//   RQKEY_INTS    count signed 32-bit ints, lexicographically;
//   RQKEY_CTEXT   a counted text: text pointer at the key offset, its i32 length
//                 8 bytes after it; bytes unsigned, a shorter prefix first.
enum RQKEY : int32_t { RQKEY_BYTES = 1, RQKEY_DOUBLE = 7, RQKEY_RAWNUM = 8, RQKEY_INTS = 9, RQKEY_CTEXT = 13 };
struct RqTreeDesc {
    int32_t count;          // key length for a byte key, number of ints for RQKEY_INTS, 1 for a single value
    int32_t keyoff;         // key offset from the start of the node (at least RQAVL_LINKS)
    int32_t keytype;        // RQKEY
    int32_t one;            // always 1
};
RQ_SIZE(RqTreeDesc, 16);

// "root" below is the tree's root word (the RqAvlTree +0x18 field), passed by
// address: the host finds the tree (and its key description) from it, and
// insertion rebalances it. Nodes are the caller's records; their first
// RQAVL_LINKS bytes belong to the host (its links), the rest is the caller's
// (the node layouts put their keys at offset 16). Nodes must be 8-byte aligned.
// The "key" argument points at a key laid out as at the key offset of a node;
// insert takes a null key as the node's own key.
enum : int { RQAVL_LINKS = 16 };
// A tree's node store (RqAvlTree +0x20, null when the tree has none): the
// host's record of the nodes it keeps for a tree. Releasing an index empties
// it first: clear(store, 1, 1), the root word cleared, detach(store, tree),
// then the tree's release.
struct RqAvlTree;
struct RqAvlStore {
    uint8_t pad0[0x18];
    int (*clear)(RqAvlStore *s, int all, int keepmem);           // +0x18 forget the nodes (1, 1: every node; their memory stays the caller's)
    int (*detach)(RqAvlStore *s, RqAvlTree *t);                  // +0x20 let go of the tree before it is released
};
RQ_AT(RqAvlStore, clear, 0x18);
RQ_AT(RqAvlStore, detach, 0x20);

struct RqAvlTree {
    uint8_t pad0[0x10];
    void (*release)(RqAvlTree *t);                               // +0x10 release this one tree (nodes stay the caller's)
    void *root;                                                  // +0x18
    RqAvlStore *nodes;                                           // +0x20 node store, null when none
    uint8_t pad28[0x30 - 0x28];
    void *(*insert)(void **root, void *node, const void *key);   // +0x30 node, or the existing equal node
    void *(*find)(void **root, const void *key);                 // +0x38 node or null
    uint8_t pad40[0x50 - 0x40];
    void *(*first)(void **root);                                 // +0x50 smallest node, null when empty
    void *(*last)(void **root);                                  // +0x58 largest node, null when empty
    void *(*next)(void *node);                                   // +0x60 next larger node or null
    void *(*prev)(void *node);                                   // +0x68 next smaller node or null
};
RQ_AT(RqAvlTree, release, 0x10);
RQ_AT(RqAvlTree, root, 0x18);
RQ_AT(RqAvlTree, nodes, 0x20);
RQ_AT(RqAvlTree, insert, 0x30);
RQ_AT(RqAvlTree, find, 0x38);
RQ_AT(RqAvlTree, first, 0x50);
RQ_AT(RqAvlTree, last, 0x58);
RQ_AT(RqAvlTree, next, 0x60);
RQ_AT(RqAvlTree, prev, 0x68);

// The service: release frees the service and every tree it created that was
// not released one by one.
struct RqAvlSvc {
    uint8_t pad0[0x10];
    void (*release)(RqAvlSvc *s);                                                // +0x10
    uint8_t pad18[0x48 - 0x18];
    RqAvlTree *(*create)(RqAvlSvc *s, const RqTreeDesc *d, void *z1, void *z2);  // +0x48 null on a bad description
};
RQ_AT(RqAvlSvc, release, 0x10);
RQ_AT(RqAvlSvc, create, 0x48);

// The module's missing numeric value.
constexpr uint64_t RQ_MISSING_BITS = 0xFFFFD10000000000ull;
