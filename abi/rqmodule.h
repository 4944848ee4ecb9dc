// Records the host and the module exchange: the load-handshake blocks, the
// per-use instance with its method table, the fitted model, the procedure's
// identity and its ROC options. Host-made records and module records the
// host reads are pinned here by offset.
#pragma once
#include <cstdint>
#include "abi/rqhost.h"

struct RqStr;
struct RqOutObj;
struct RqOutDs;
struct ParmHolder;
struct ParmRequest;
struct DesignCtx;
struct EvalContext;
struct SubsetSource;
struct VarSource;
struct PredSource;
struct AnalysisReq;
struct ByBinding;
struct ModelDesign;
struct StoredModel;
struct StoreState;
struct HoldMarks;

// ------------------------------------------------------------------ load handshake
struct VerCon {                  // 26 fields of 8 bytes; field 3 is a number
    const char *f[26];
};
RQ_SIZE(VerCon, 208);

struct ModInstance;
struct ModuleDesc {
    uint16_t w0;                 // 0
    uint16_t w2;                 // 0xffff
    uint32_t w4;                 // 0x400
    uint32_t w8;                 // 0x400
    char name[8];                // "kovalder", no terminator
    uint32_t w14;                // 0
    int (*handler)(ModInstance *);  // zmodinit
    uint32_t w20;                // 1
    uint32_t w24;                // 9683
    uint32_t w28;                // 0x20019576
    uint32_t w2c;                // 15
};
RQ_AT(ModuleDesc, w2, 0x02);
RQ_AT(ModuleDesc, w4, 0x04);
RQ_AT(ModuleDesc, w8, 0x08);
RQ_AT(ModuleDesc, name, 0x0c);
RQ_AT(ModuleDesc, w14, 0x14);
RQ_AT(ModuleDesc, handler, 0x18);
RQ_AT(ModuleDesc, w20, 0x20);
RQ_AT(ModuleDesc, w24, 0x24);
RQ_AT(ModuleDesc, w28, 0x28);
RQ_AT(ModuleDesc, w2c, 0x2c);
RQ_SIZE(ModuleDesc, 48);

struct ImageInfo {
    char marker[24];             // "NUV_Image_Information=", NUL-padded
    uint32_t magic;              // 0xb0bdebed
    uint32_t eight;              // 8
    char version[6];             // product version text
    char release[20];            // release identifier text
    char builddate[30];          // build date text
    const ModuleDesc *const *modlist;  // +0x58 -> modules below
    const char *notice;          // +0x60 maker's notice text
    char tag[8];                 // +0x68 "001"
    const ModuleDesc *modules[2];  // +0x70 the one descriptor, then null
    VerCon vercon;               // +0x80
};
RQ_AT(ImageInfo, magic, 0x18);
RQ_AT(ImageInfo, eight, 0x1c);
RQ_AT(ImageInfo, version, 0x20);
RQ_AT(ImageInfo, release, 0x26);
RQ_AT(ImageInfo, builddate, 0x3a);
RQ_AT(ImageInfo, modlist, 0x58);
RQ_AT(ImageInfo, notice, 0x60);
RQ_AT(ImageInfo, tag, 0x68);
RQ_AT(ImageInfo, modules, 0x70);
RQ_AT(ImageInfo, vercon, 0x80);
RQ_SIZE(ImageInfo, 336);

constexpr uint32_t IMAGE_MAGIC = 0xb0bdebedu;

// ------------------------------------------------------------------ ROC options (host-made)
struct RocTimes {
    const char *label;           // +0x00 label text of the main source, may be null
    int32_t ntimes;              // +0x08 number of requested times
    double *times;               // +0x10 the requested times
};
RQ_AT(RocTimes, ntimes, 0x08);
RQ_AT(RocTimes, times, 0x10);

enum ROCF : uint32_t { ROCF_CURVES = 1u, ROCF_AUCPLOT = 2u, ROCF_DIFFPLOT = 4u, ROCF_PANEL2 = 8u };

struct RocOptions {
    uint32_t flags;              // +0x00 ROCF choice flags
    uint8_t curveopt;            // +0x04 0 panels, non-zero one plot per time
    double tlimit;               // +0x08 time limit; negative: none
    uint32_t conctype;           // +0x10 CONC_TYPE, 0 none
    uint32_t concseed;           // +0x14
    int32_t concreps;            // +0x18 below 1: 50
    uint8_t concse;              // +0x1c concordance standard errors
    uint8_t concdiff;            // +0x1d concordance differences
    double concalpha;            // +0x20
    uint8_t conclattice;         // +0x28 lattice resampling weights
    void *rocds;                 // +0x30 output data set of ROC points
    void *aucds;                 // +0x38 output data set of AUC over time
    uint8_t auctab;              // +0x40 AUC table
    uint8_t aucdifftab;          // +0x41 AUCDiff table
    uint8_t iauctab;             // +0x42 IAUC table
    uint8_t clim;                // +0x43 confidence limits
    uint8_t spanround;           // +0x44 NNE span rounding
    uint32_t hz1;                // +0x48 first HZ setting
    uint32_t method;             // +0x4c ROC_METHOD, 0 none
    uint32_t rocseed;            // +0x50
    int32_t rocreps;             // +0x54 below 1: 50
    double rocalpha;             // +0x58
    double span;                 // +0x60 NNE span; 0 means 0.05 (written back)
    uint32_t hz2;                // +0x68 second HZ setting
    uint8_t roclattice;          // +0x6c lattice replicate weights
    RocTimes *times;             // +0x70
};
RQ_AT(RocOptions, curveopt, 0x04);
RQ_AT(RocOptions, tlimit, 0x08);
RQ_AT(RocOptions, conctype, 0x10);
RQ_AT(RocOptions, concseed, 0x14);
RQ_AT(RocOptions, concreps, 0x18);
RQ_AT(RocOptions, concse, 0x1c);
RQ_AT(RocOptions, concdiff, 0x1d);
RQ_AT(RocOptions, concalpha, 0x20);
RQ_AT(RocOptions, conclattice, 0x28);
RQ_AT(RocOptions, rocds, 0x30);
RQ_AT(RocOptions, aucds, 0x38);
RQ_AT(RocOptions, auctab, 0x40);
RQ_AT(RocOptions, aucdifftab, 0x41);
RQ_AT(RocOptions, iauctab, 0x42);
RQ_AT(RocOptions, clim, 0x43);
RQ_AT(RocOptions, spanround, 0x44);
RQ_AT(RocOptions, hz1, 0x48);
RQ_AT(RocOptions, method, 0x4c);
RQ_AT(RocOptions, rocseed, 0x50);
RQ_AT(RocOptions, rocreps, 0x54);
RQ_AT(RocOptions, rocalpha, 0x58);
RQ_AT(RocOptions, span, 0x60);
RQ_AT(RocOptions, hz2, 0x68);
RQ_AT(RocOptions, roclattice, 0x6c);
RQ_AT(RocOptions, times, 0x70);
RQ_SIZE(RocOptions, 120);

// ------------------------------------------------------------------ method table
struct RqStmt;
struct ModMethods {              // slot order is the host's
    int (*onterm)(ModInstance *mi);                                      // 0 zterm
    int (*ongetitem)(ModInstance *mi, ParmRequest *req);                  // 1 zgetitem
    int (*onputitem)(ModInstance *mi, int kind, double *data, int mode);  // 2 zputitem
    int (*onfreeitem)(ModInstance *mi, int kind);                         // 3 zfreeitem
    int (*onpassbeg)(ModInstance *mi);                                   // 4 zpassbeg
    int (*onstmts)(ModInstance *mi, RqStmt *first);                       // 5 zstmts
    int (*onbindsub)(ModInstance *mi, ModelDesign *md);                   // 6 zbindsub
    int (*onrun)(ModInstance *mi, int keep);                              // 7 zrun
    int (*onreset)(ModInstance *mi);                                     // 8 zreset
};
RQ_SIZE(ModMethods, 72);

// ------------------------------------------------------------------ fitted model
struct FitModel {
    ParmHolder *esth;            // +0x00 holder of the estimates (kind 2)
    ParmHolder *covh;            // +0x08 holder of the packed covariance (kind 3)
    double *est;                 // +0x10 estimates, one per design column
    double *cov;                 // +0x18 covariance, packed lower triangle by rows
    void *scoreds;               // +0x20 scoring data set handle: an open of its own (own descriptors, values shared)
    DesignCtx *dctx;             // +0x28 design context of the fit
    struct PassCounts *counts;   // +0x30 the host's record of the data pass's counts (abi/rqcounts.h), null none
    int32_t dist;                // +0x38 DIST_CODE (TORVEXA)
    double scale;                // +0x40 scale (TORVEXA)
    uint8_t logtime;             // +0x48 log-time flag (TORVEXA)
    int32_t ties;                // +0x4c ties code (VELTA)
    uint8_t nomain;              // +0x50 the fitted model is not evaluated
};
RQ_AT(FitModel, covh, 0x08);
RQ_AT(FitModel, est, 0x10);
RQ_AT(FitModel, cov, 0x18);
RQ_AT(FitModel, scoreds, 0x20);
RQ_AT(FitModel, dctx, 0x28);
RQ_AT(FitModel, counts, 0x30);
RQ_AT(FitModel, dist, 0x38);
RQ_AT(FitModel, scale, 0x40);
RQ_AT(FitModel, logtime, 0x48);
RQ_AT(FitModel, ties, 0x4c);
RQ_AT(FitModel, nomain, 0x50);
RQ_SIZE(FitModel, 88);

// ------------------------------------------------------------------ procedure identity
struct ProcInfo {
    RqOutObj *outobj;            // +0x00 parent output object; no tables when null
    char tmplprefix[32];         // +0x08 template-path prefix
    int32_t tmplprefixlen;       // +0x28
    char procname[32];           // +0x2c "VELTA" or "TORVEXA"
    int32_t procnamelen;         // +0x4c
    RqStr *title2;               // +0x50 second title line
    RqStr *note;                 // +0x58 note text
};
RQ_AT(ProcInfo, tmplprefix, 0x08);
RQ_AT(ProcInfo, tmplprefixlen, 0x28);
RQ_AT(ProcInfo, procname, 0x2c);
RQ_AT(ProcInfo, procnamelen, 0x4c);
RQ_AT(ProcInfo, title2, 0x50);
RQ_AT(ProcInfo, note, 0x58);
RQ_SIZE(ProcInfo, 96);

struct MethodLabel {
    char name[32];               // +0x00 NUL-terminated
    char label[256];             // +0x20 NUL-terminated
    int32_t namelen;             // +0x120
    int32_t labellen;            // +0x124
};
RQ_AT(MethodLabel, label, 0x20);
RQ_AT(MethodLabel, namelen, 0x120);
RQ_AT(MethodLabel, labellen, 0x124);
RQ_SIZE(MethodLabel, 296);

// ------------------------------------------------------------------ the instance (host-made, 392 bytes)
struct ModInstance {
    uint8_t bymatch;             // +0x00 match stored BY groups to the scoring BY group
    uint8_t pad01;
    uint8_t notables;            // +0x02 host-set: no output tables
    uint8_t pad03[2];
    uint8_t firstmodel;          // +0x05 first stored group's model record read
    uint8_t nounose;             // +0x06 host-set: Uno standard errors off
    uint8_t pad07;
    uint8_t nooutput;            // +0x08 host-set: neither tables nor plots
    uint8_t pad09[0x18 - 0x09];
    int32_t severity;            // +0x18 worst severity (only raised)
    uint8_t pad1c[4];
    RqAlloc *poola;              // +0x20 instance pool
    RqAlloc *poolb;              // +0x28 pass pool
    RqAlloc *poolc;              // +0x30 stored parameter names
    int32_t memkb1;              // +0x38 first memory figure of the last failed mandatory allocation, KB
    int32_t memkb2;              // +0x3c second memory figure, KB
    uint8_t skip;                // +0x40 stored BY group has no model
    uint8_t pad41[7];
    const char *mainlabel;       // +0x48 label text of the main source
    uint32_t extravar;           // +0x50 extra variable number supplied by the host
    uint32_t wgtvar;             // +0x54 weight variable number of a fit the host made with case weights (0: none); zinfl weighs the score by it
    FitModel *fit;               // +0x58
    ModMethods *methods;         // +0x60
    EvalContext *ectx;           // +0x68
    SubsetSource *subhead;       // +0x70
    SubsetSource *subtail;       // +0x78
    RocOptions *rocopt;          // +0x80 host-made
    ProcInfo *proc;              // +0x88
    AnalysisReq *reqhead;        // +0x90
    RqAvlSvc *storetrees;        // +0x98 tree service of the stored-model restore
    RqOutDs *aucds;              // +0xa0 AUC output data set
    RqOutDs *rocds;              // +0xa8 ROC-point output data set
    void *lastblock;             // +0xb0 block most recently returned by a frame allocation
    uint8_t restorework[0xe8 - 0xb8];  // +0xb8..+0xe0 work fields of the stored-model restore
    ByBinding *curby;            // +0xe8
    HoldMarks *curmarks;         // +0xf0 the run's marks of the handed-over items (restore/zhold.h; set by zevalctx)
    ModelDesign *curdesign;      // +0xf8
    StoredModel *curmodel;       // +0x100
    StoreState *curstore;        // +0x108
    DesignCtx *curdctx;          // +0x110
    int32_t curord;              // +0x118
    uint8_t pad11c[4];
    VarSource *varhead;          // +0x120
    VarSource *vartail;          // +0x128
    PredSource *srchead;         // +0x130
    PredSource *srctail;         // +0x138
    PredSource *mainsrc;         // +0x140
    int32_t nvarstmt;            // +0x148 data-variable ROC statements
    int32_t nstorestmt;          // +0x14c stored-model ROC statements (+1 once the main source exists)
    int32_t nsubstmt;            // +0x150 accepted covariate-subset ROC statements
    uint8_t pad154[4];
    void *namelimit;             // +0x158 replacement effect-name length limit
    uint8_t pad160[0x180 - 0x160];
    MethodLabel *mlabel;         // +0x180
};
RQ_AT(ModInstance, notables, 0x02);
RQ_AT(ModInstance, firstmodel, 0x05);
RQ_AT(ModInstance, nounose, 0x06);
RQ_AT(ModInstance, nooutput, 0x08);
RQ_AT(ModInstance, severity, 0x18);
RQ_AT(ModInstance, poola, 0x20);
RQ_AT(ModInstance, poolb, 0x28);
RQ_AT(ModInstance, poolc, 0x30);
RQ_AT(ModInstance, memkb1, 0x38);
RQ_AT(ModInstance, memkb2, 0x3c);
RQ_AT(ModInstance, skip, 0x40);
RQ_AT(ModInstance, mainlabel, 0x48);
RQ_AT(ModInstance, extravar, 0x50);
RQ_AT(ModInstance, wgtvar, 0x54);
RQ_AT(ModInstance, fit, 0x58);
RQ_AT(ModInstance, methods, 0x60);
RQ_AT(ModInstance, ectx, 0x68);
RQ_AT(ModInstance, subhead, 0x70);
RQ_AT(ModInstance, subtail, 0x78);
RQ_AT(ModInstance, rocopt, 0x80);
RQ_AT(ModInstance, proc, 0x88);
RQ_AT(ModInstance, reqhead, 0x90);
RQ_AT(ModInstance, storetrees, 0x98);
RQ_AT(ModInstance, aucds, 0xa0);
RQ_AT(ModInstance, rocds, 0xa8);
RQ_AT(ModInstance, lastblock, 0xb0);
RQ_AT(ModInstance, restorework, 0xb8);
RQ_AT(ModInstance, curby, 0xe8);
RQ_AT(ModInstance, curmarks, 0xf0);
RQ_AT(ModInstance, curdesign, 0xf8);
RQ_AT(ModInstance, curmodel, 0x100);
RQ_AT(ModInstance, curstore, 0x108);
RQ_AT(ModInstance, curdctx, 0x110);
RQ_AT(ModInstance, curord, 0x118);
RQ_AT(ModInstance, varhead, 0x120);
RQ_AT(ModInstance, vartail, 0x128);
RQ_AT(ModInstance, srchead, 0x130);
RQ_AT(ModInstance, srctail, 0x138);
RQ_AT(ModInstance, mainsrc, 0x140);
RQ_AT(ModInstance, nvarstmt, 0x148);
RQ_AT(ModInstance, nstorestmt, 0x14c);
RQ_AT(ModInstance, nsubstmt, 0x150);
RQ_AT(ModInstance, namelimit, 0x158);
RQ_AT(ModInstance, mlabel, 0x180);
RQ_SIZE(ModInstance, 392);

// The module's exported entry points (the only two symbols of the library).
extern "C" {
typedef const ImageInfo *(*McnMainFn)(RqHost *host, void *hostdata);
typedef int (*RqVercnFn)(void *buffer);
}
