// The detail block of an "EFFECT " statement as the host's grammar leaves
// it: the statement's name, type, variables and options at fixed offsets
// (the same 0x300-byte block as RqStmtInfo, read through this view), and
// the option flag bits of the statement node (RqStmt +0x28 to +0x2b).
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqhost.h"
#include "abi/rqstmt.h"

struct ZStrBlock;

struct RqNumOpt {                     // a number option: given flag, value 8 bytes later
    uint8_t given;
    uint8_t pad1[7];
    double value;                     // converted to int by truncation where an int is meant
};
RQ_SIZE(RqNumOpt, 16);
struct RqIntList {                    // a list of int32: count, elements 8 bytes later
    int32_t count;
    uint8_t pad4[4];
    int32_t *items;
};
RQ_SIZE(RqIntList, 16);
struct RqDblList {                    // a list of doubles
    int32_t count;
    uint8_t pad4[4];
    double *items;
};
RQ_SIZE(RqDblList, 16);
struct RqTextOpt {                    // a text: length plus one (0 = not given), characters 8 bytes later
    int32_t lenp1;
    uint8_t pad4[4];
    const char *text;
};
RQ_SIZE(RqTextOpt, 16);

enum EFFSTF28 : uint8_t {             // RqStmt +0x28
    EFFSTF_DATAKNOTS = 0x01, EFFSTF_KNOTSONLY = 0x02, EFFSTF_NOCONST = 0x04, EFFSTF_SEP = 0x08,
    EFFSTF_SPLITCOLS = 0x10, EFFSTF_SPLITVARS = 0x20, EFFSTF_NATURAL = 0x40,  // lag: lagflag
};
enum EFFSTF29 : uint8_t { EFFSTF_WNORMALIZE = 0x40, EFFSTF_ZEROROWOK = 0x80 };   // RqStmt +0x29
enum EFFSTF2A : uint8_t {             // RqStmt +0x2a
    EFFSTF_POWMARK = 0x01, EFFSTF_NOSTDPREFIX = 0x02, EFFSTF_STANDARDIZE = 0x04, EFFSTF_ONEPOLY = 0x08,
};
enum EFFSTF2B : uint8_t { EFFSTF_NOPRODMARK = 0x20, EFFSTF_STMTPREFIX = 0x40, EFFSTF_EXPANDPOW = 0x80 };  // +0x2b

enum : uint8_t { KNOTFORM_NONE = 0, KNOTFORM_COUNT = 2 };  // +0xc0: other nonzero = a percentile list

struct RqEffStmtInfo {
    uint8_t pad0[0x28];
    ZStrBlock *names;                 // +0x28 string blocks; string 0 is the statement's name (slot 1 items)
    uint8_t pad30[8];
    double type;                      // +0x38 CEFTYPE
    uint8_t pad40[0x10];
    RqIntList vars;                   // +0x50 listed variables
    uint8_t pad60[8];
    RqIntList weights;                // +0x68 union weights
    RqNumOpt degree;                  // +0x78 spline degree (3)
    uint8_t pad88[8];
    RqNumOpt lower;                   // +0x90 spline lower bound (missing)
    uint8_t padA0[8];
    RqNumOpt upper;                   // +0xa8 spline upper bound (missing)
    uint8_t padB8[8];
    uint8_t knotform;                 // +0xc0 0 none, 2 a count, else a percentile list
    uint8_t padC1[7];
    union {
        double count;                 // +0xc8 knot or percentile count (form 2)
        int32_t npctl;                // +0xc8 percentiles in the list
    };
    double *pctl;                     // +0xd0 the percentiles
    uint8_t padD8[8];
    RqDblList knots;                  // +0xe0 knot list, range fractions or full knot sequence
    RqNumOpt basis;                   // +0xf0 SPLBASIS (3)
    uint8_t pad100[8];
    RqNumOpt scalefirst;              // +0x108 (0)
    uint8_t pad118[8];
    RqNumOpt scalelast;               // +0x120 (7)
    uint8_t pad130[8];
    RqNumOpt knotmethod;              // +0x138 KNOTM (1)
    uint8_t pad148[0x10];
    RqTextOpt sep;                    // +0x158 separator character (blank)
    RqNumOpt pdegree;                 // +0x168 polynomial degree (1)
    uint8_t pad178[8];
    RqNumOpt stdmethod;               // +0x180 POLYSTD, used with EFFSTF_STANDARDIZE (3)
    uint8_t pad190[0x10];
    RqTextOpt stdprefix;              // +0x1a0 ("s_")
    uint8_t pad1b0[8];
    RqTextOpt powmark;                // +0x1b8 ("^")
    uint8_t pad1c8[8];
    RqTextOpt prodmark;               // +0x1d0 ("*")
    RqNumOpt stdsource;               // +0x1e0 POLYSRC (3)
    uint8_t pad1f0[8];
    RqNumOpt maxpower;                // +0x1f8 (the degree)
    uint8_t pad208[8];
    RqNumOpt lagdist;                 // +0x210 (1)
    uint8_t pad220[0x10];
    RqIntList subjects;               // +0x230 lag subject variables
    uint8_t pad240[8];
    RqIntList period;                 // +0x248 lag period variable (first element)
    uint8_t pad258[8];
    RqIntList switchvar;              // +0x260 lag table-switch variable (first element)
    uint8_t pad270[0x300 - 0x270];
};
RQ_AT(RqEffStmtInfo, names, 0x28);
RQ_AT(RqEffStmtInfo, type, 0x38);
RQ_AT(RqEffStmtInfo, vars, 0x50);
RQ_AT(RqEffStmtInfo, weights, 0x68);
RQ_AT(RqEffStmtInfo, degree, 0x78);
RQ_AT(RqEffStmtInfo, lower, 0x90);
RQ_AT(RqEffStmtInfo, upper, 0xa8);
RQ_AT(RqEffStmtInfo, knotform, 0xc0);
RQ_AT(RqEffStmtInfo, count, 0xc8);
RQ_AT(RqEffStmtInfo, pctl, 0xd0);
RQ_AT(RqEffStmtInfo, knots, 0xe0);
RQ_AT(RqEffStmtInfo, basis, 0xf0);
RQ_AT(RqEffStmtInfo, scalefirst, 0x108);
RQ_AT(RqEffStmtInfo, scalelast, 0x120);
RQ_AT(RqEffStmtInfo, knotmethod, 0x138);
RQ_AT(RqEffStmtInfo, sep, 0x158);
RQ_AT(RqEffStmtInfo, pdegree, 0x168);
RQ_AT(RqEffStmtInfo, stdmethod, 0x180);
RQ_AT(RqEffStmtInfo, stdprefix, 0x1a0);
RQ_AT(RqEffStmtInfo, powmark, 0x1b8);
RQ_AT(RqEffStmtInfo, prodmark, 0x1d0);
RQ_AT(RqEffStmtInfo, stdsource, 0x1e0);
RQ_AT(RqEffStmtInfo, maxpower, 0x1f8);
RQ_AT(RqEffStmtInfo, lagdist, 0x210);
RQ_AT(RqEffStmtInfo, subjects, 0x230);
RQ_AT(RqEffStmtInfo, period, 0x248);
RQ_AT(RqEffStmtInfo, switchvar, 0x260);
RQ_SIZE(RqEffStmtInfo, sizeof(RqStmtInfo));

inline RqEffStmtInfo *rq_effinfo(RqStmt *s) { return reinterpret_cast<RqEffStmtInfo *>(s->info); }
inline bool rq_iseffstmt(const RqStmt *s) { return s && s->info && __builtin_memcmp(s->word, "EFFECT ", 7) == 0; }
