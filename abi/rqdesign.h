// Design description records: one model's design (ModelDesign) with its
// CLASS and continuous variables, model effects, usage mask, standardization
// accumulators, and the constructed-effect records (EftVar) with their spline,
// polynomial and lag control blocks. The calling procedure builds these records
// for the fitted model in exactly this layout, so every offset and size below
// is pinned. Little-endian, 8-byte pointers; a field not named is reserved and
// stays zero (records come zero-filled from their pools).
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqhost.h"

struct ClassVar;
struct QuantVar;
struct GlmEffect;
struct EftVar;
struct UsageMask;
struct StdAccum;
struct LagControl;
struct SplineControl;
struct PolyControl;
struct ModelDesign;
struct EffectNode;

// ------------------------------------------------------------------ code sets
enum MDFLAG : uint8_t {               // bits of ModelDesign.flags
    MDFLAG_NONAMES    = 0x01,         // no column names wanted
    MDFLAG_ALTDATA    = 0x02,         // the alternate data access
    MDFLAG_NONUMORDER = 0x04,         // level order never marks a numeric order differing from the text order
    MDFLAG_NOROLES    = 0x08,         // the combination pass fetches no responses, weight or frequency
    MDFLAG_FULLRANK   = 0x10,         // full-rank columns
    MDFLAG_NOSTD      = 0x20,         // continuous values are not standardized
    MDFLAG_NOINT      = 0x40,         // no intercept
};
enum MDFLAG2 : uint8_t {              // bits of ModelDesign.flags2
    MDFLAG2_NOSPLIT   = 0x04,         // no EFFECT statement is split into several records
    MDFLAG2_ZEROWGT   = 0x10,         // zero weight or frequency allowed
    MDFLAG2_SPLITCOLS = 0x20,         // every spline is split into one record per column
    MDFLAG2_KEEPALL   = 0x40,         // unknown levels kept out of the combinations only; early level checks skipped
    MDFLAG2_UNIQUE    = 0x80,         // column names were made unique
};
enum REFLEV : int32_t {               // ClassVar.refidx values that are not a level index
    REFLEV_FIRST = -1,
    REFLEV_LAST  = -2,                // the design default (defref)
    REFLEV_TEXT  = -3,                // given as text in reflev
};
enum QSTATUS : int32_t {              // QuantVar.status
    QSTATUS_NODATA = 0,               // no data seen
    QSTATUS_ZERORANGE = 1,            // all values equal
    QSTATUS_USABLE = 2,
};
enum CEFTYPE : int32_t {              // EftVar.ceftype; any other value is an empty record
    CEFTYPE_UNION      = 1,
    CEFTYPE_COLLECTION = 2,
    CEFTYPE_SPLINE     = 3,
    CEFTYPE_POLY       = 4,
    CEFTYPE_LAG        = 5,
};
enum KNOTM : uint8_t {                // SplineControl.knotmethod
    KNOTM_EQUAL      = 1,             // nknots knots equally spaced inside the data range
    KNOTM_MULTILEVEL = 2,             // 2^level equally spaced knots for each scale level
    KNOTM_LIST       = 3,             // the listed values
    KNOTM_RANGEFRAC  = 4,             // minimum plus each listed fraction of the range
    KNOTM_PERCENTILE = 5,             // percentiles of the data
    KNOTM_FULLLIST   = 6,             // the listed sequence is the whole knot vector
};
enum SPLBASIS : uint8_t {             // SplineControl.basis
    SPLBASIS_BSPLINE = 1,
    SPLBASIS_TPF     = 2,             // truncated power functions
    SPLBASIS_AUTO    = 3,             // statement default: TPF for a natural spline, else B-spline
};
enum SPLCOLS : uint8_t {              // SplineControl.splcols
    SPLCOLS_KNOTS   = 0,              // only the knot terms
    SPLCOLS_NOCONST = 1,              // polynomial and knot terms, no constant
    SPLCOLS_ALL     = 2,              // constant, polynomial and knot terms
};
enum POLYSTD : uint8_t {              // PolyControl.stdmethod
    POLYSTD_NONE   = 0,
    POLYSTD_CENTER = 1,               // subtract the centre
    POLYSTD_SCALE  = 2,               // divide by the scale
    POLYSTD_BOTH   = 3,               // default once the standardize option is present
};
enum POLYSRC : uint8_t {              // PolyControl.stdsource
    POLYSRC_FREQ    = 1,              // mean and sd with frequency weights ("stddize")
    POLYSRC_FREQWGT = 2,              // with frequency x weight ("stddizew")
    POLYSRC_RANGE   = 3,              // QuantVar centre and halfrange
};

// ------------------------------------------------------------------ CLASS variable (160 bytes)
// Also the layout of the response and role records of a design context, of
// which only desc is used.
struct ClassRaw {                     // one raw level value (16 bytes)
    union {
        double num;                   // numeric variable
        const char *text;             // character variable: the raw text
    };
    int32_t len;                      // character variable: length of text
};
RQ_AT(ClassRaw, num, 0);
RQ_AT(ClassRaw, len, 8);
RQ_SIZE(ClassRaw, 16);

struct ClassVar {
    RqVarDesc *desc;                  // +0   the host's descriptor of the variable
    int32_t levfixed;                 // +8   levels given (a stored model's): a value longer than dispw is no level
    int32_t nclasses;                 // +12  number of levels (levelization)
    char **levtexts;                  // +16  formatted level texts (dispw bytes each) in level order
    uint8_t pad24[8];
    char **sorttexts;                 // +32  level texts in sorted order
    int32_t *sortmap;                 // +40  level index of each sorted text
    int32_t dispw;                    // +48  display width of the formatted values
    int32_t labw;                     // +52  printed width of the level labels
    int32_t maxrawlen;                // +56  largest raw text length among the levels (character variable)
    int32_t fmtoff;                   // +60  offset of the value in the per-observation formatted-value buffer
    int32_t order;                    // +64  level order, a LEVORD character; 'U' unset (deforder applies)
    int32_t keeptext;                 // +68  keep the formatted text as it is
    int32_t numorder;                 // +72  the numeric order differs from the text order
    int32_t widthwarned;              // +76  the width warning was given
    int32_t warnmsg[2];               // +80  message set and number of that warning (172, 14)
    int32_t param;                    // +88  parameterization, a PCODE value
    int32_t misslevel;                // +92  missing values form a level
    int32_t miss2;                    // +96  second missing-value flag
    uint8_t pad100[4];
    const char *reflev;               // +104 reference level given as text, NUL-terminated; null when none
    int32_t refidx;                   // +112 reference level: level index or REFLEV value
    int32_t refgiven;                 // +116 refidx as given, before levelization
    int32_t refkeep;                  // +120 keep the reference level in its place
    int32_t descending;               // +124 descending order (other than 0 and 1 count as 0)
    int32_t cprefix;                  // +128 column-name prefix length; -1 fit to the host name limit
    int32_t lprefix;                  // +132 label prefix length; -1 whole label
    int32_t hidelabel;                // +136 left out of the labels of effect-scheme column names
    uint8_t pad140[4];
    double *codemat;                  // +144 coding matrix (levels x columns) of the orthogonal codings
    ClassRaw *rawvals;                // +152 raw level values, one per level
};
RQ_AT(ClassVar, desc, 0);
RQ_AT(ClassVar, levfixed, 8);
RQ_AT(ClassVar, nclasses, 12);
RQ_AT(ClassVar, levtexts, 16);
RQ_AT(ClassVar, sorttexts, 32);
RQ_AT(ClassVar, sortmap, 40);
RQ_AT(ClassVar, dispw, 48);
RQ_AT(ClassVar, labw, 52);
RQ_AT(ClassVar, maxrawlen, 56);
RQ_AT(ClassVar, fmtoff, 60);
RQ_AT(ClassVar, order, 64);
RQ_AT(ClassVar, keeptext, 68);
RQ_AT(ClassVar, numorder, 72);
RQ_AT(ClassVar, widthwarned, 76);
RQ_AT(ClassVar, warnmsg, 80);
RQ_AT(ClassVar, param, 88);
RQ_AT(ClassVar, misslevel, 92);
RQ_AT(ClassVar, miss2, 96);
RQ_AT(ClassVar, reflev, 104);
RQ_AT(ClassVar, refidx, 112);
RQ_AT(ClassVar, refgiven, 116);
RQ_AT(ClassVar, refkeep, 120);
RQ_AT(ClassVar, descending, 124);
RQ_AT(ClassVar, cprefix, 128);
RQ_AT(ClassVar, lprefix, 132);
RQ_AT(ClassVar, hidelabel, 136);
RQ_AT(ClassVar, codemat, 144);
RQ_AT(ClassVar, rawvals, 152);
RQ_SIZE(ClassVar, 160);

// ------------------------------------------------------------------ continuous variable (160 bytes)
struct QuantVar {
    RqVarDesc *desc;                  // +0   the host's descriptor of the variable
    uint8_t pad8[4];
    int32_t status;                   // +12  QSTATUS
    double centre;                    // +16  (min + max) / 2 of the data
    double halfrange;                 // +24  (max - min) / 2 of the data
    uint8_t pad32[160 - 32];
};
RQ_AT(QuantVar, desc, 0);
RQ_AT(QuantVar, status, 12);
RQ_AT(QuantVar, centre, 16);
RQ_AT(QuantVar, halfrange, 24);
RQ_SIZE(QuantVar, 160);

// ------------------------------------------------------------------ model effect (216 bytes)
// Member lists hold indexes: contm into quantvars, classm/crossm/nestm into
// classvars, cefm into cefs.
struct GlmEffect {
    char *name;                       // +0   the effect's name, NUL-terminated
    char *basename;                   // +8   name of the listed effect it came from
    int32_t firstcol;                 // +16  first design column
    int32_t effcols;                  // +20  number of design columns
    int32_t basecols;                 // +24  columns before crossing with the constructed members
    int32_t ncont;                    // +28  continuous members
    int32_t *contm;                   // +32
    int32_t ncross;                   // +40  crossed CLASS members
    uint8_t pad44[4];
    int32_t *crossm;                  // +48  start of classm
    int32_t nnest;                    // +56  nesting CLASS members
    uint8_t pad60[4];
    int32_t *nestm;                   // +64  classm after the crossed ones
    int32_t ncefm;                    // +72  constructed members
    uint8_t pad76[4];
    int32_t *cefm;                    // +80
    int32_t nclassm;                  // +88  ncross + nnest
    uint8_t pad92[4];
    int32_t *classm;                  // +96  crossed then nesting members; block of 2 x nclassm, second half radix
    int32_t ncombos;                  // +104 number of level combinations (combination pass)
    int32_t sizew108;                 // +108 word stored and restored with the effect's sizes
    int32_t combostride;              // +112 row stride of the combination table
    uint8_t pad116[4];
    int32_t *combos;                  // +120 combination table
    int32_t *comboenum;               // +128 enumerated combination table (zcombenum)
    int32_t *colcombo;                // +136 combination of each column
    int32_t *radix;                   // +144 mixed-radix multiplier of each CLASS member
    int32_t nallclass;                // +152 entries of allclass
    uint8_t pad156[4];
    int32_t *allclass;                // +160 CLASS variables whose combinations are recorded for this effect
    int32_t *cefowner;                // +168 address of the owning design's ncef (followed by cefs)
    ModelDesign *design;              // +176 the owning design
    uint8_t pad184[8];
    double *means;                    // +192 per-column means of a restored effect (kept, not used)
    uint8_t zerorow;                  // +200 the row is zero for the current observation
    uint8_t splitcopy;                // +201 1 on the second and later records of one listed effect
    uint8_t pad202[6];
    EffectNode *effnode;              // +208 the effect-list node it was built from
};
RQ_AT(GlmEffect, name, 0);
RQ_AT(GlmEffect, basename, 8);
RQ_AT(GlmEffect, firstcol, 16);
RQ_AT(GlmEffect, effcols, 20);
RQ_AT(GlmEffect, basecols, 24);
RQ_AT(GlmEffect, ncont, 28);
RQ_AT(GlmEffect, contm, 32);
RQ_AT(GlmEffect, ncross, 40);
RQ_AT(GlmEffect, crossm, 48);
RQ_AT(GlmEffect, nnest, 56);
RQ_AT(GlmEffect, nestm, 64);
RQ_AT(GlmEffect, ncefm, 72);
RQ_AT(GlmEffect, cefm, 80);
RQ_AT(GlmEffect, nclassm, 88);
RQ_AT(GlmEffect, classm, 96);
RQ_AT(GlmEffect, ncombos, 104);
RQ_AT(GlmEffect, sizew108, 108);
RQ_AT(GlmEffect, combostride, 112);
RQ_AT(GlmEffect, combos, 120);
RQ_AT(GlmEffect, comboenum, 128);
RQ_AT(GlmEffect, colcombo, 136);
RQ_AT(GlmEffect, radix, 144);
RQ_AT(GlmEffect, nallclass, 152);
RQ_AT(GlmEffect, allclass, 160);
RQ_AT(GlmEffect, cefowner, 168);
RQ_AT(GlmEffect, design, 176);
RQ_AT(GlmEffect, means, 192);
RQ_AT(GlmEffect, zerorow, 200);
RQ_AT(GlmEffect, splitcopy, 201);
RQ_AT(GlmEffect, effnode, 208);
RQ_SIZE(GlmEffect, 216);

// ------------------------------------------------------------------ usage mask (40 bytes)
// '0'/'1' characters; while active == '1' the design row skips what is '0'.
struct UsageMask {
    char active;                      // +0   '1' when the mask is in force, else '0'
    uint8_t pad1[7];
    char *effmask;                    // +8   one per GlmEffect
    char *cefmask;                    // +16  one per EftVar
    char *quantmask;                  // +24  one per QuantVar
    char *classmask;                  // +32  one per ClassVar
};
RQ_AT(UsageMask, active, 0);
RQ_AT(UsageMask, effmask, 8);
RQ_AT(UsageMask, cefmask, 16);
RQ_AT(UsageMask, quantmask, 24);
RQ_AT(UsageMask, classmask, 32);
RQ_SIZE(UsageMask, 40);

// ------------------------------------------------------------------ standardization accumulator (56 bytes)
// Stored as "dddiccc" (stdacc) or "dddi" (stdaccw): the three totals, the
// member count, then one presence character per array.
struct StdAccum {
    double *sums;                     // +0   per QuantVar: weighted sum of deviations from centre
    double *sumsq;                    // +8   per QuantVar: weighted sum of squared deviations
    double freqsum;                   // +16  frequency sum
    double nobs;                      // +24  observation count
    double wgtsum;                    // +32  weight total
    int32_t nmembers;                 // +40  member variables
    uint8_t pad44[4];
    int32_t *members;                 // +48  their QuantVar indices
};
RQ_AT(StdAccum, sums, 0);
RQ_AT(StdAccum, sumsq, 8);
RQ_AT(StdAccum, freqsum, 16);
RQ_AT(StdAccum, nobs, 24);
RQ_AT(StdAccum, wgtsum, 32);
RQ_AT(StdAccum, nmembers, 40);
RQ_AT(StdAccum, members, 48);
RQ_SIZE(StdAccum, 56);

// ------------------------------------------------------------------ extra-variable provider (procedure-made)
// fill(context, data set, variable record to fill, counter): the counter is 0
// before the first record of each list and is left to the routine; the
// result is ignored.
struct ExtraVars {
    int32_t ncont;                    // +0   extra continuous variables (the pending names, in order)
    int32_t nclass;                   // +4   extra CLASS variables
    void *contctx;                    // +8   context for continuous variables
    void *classctx;                   // +16  context for CLASS variables
    int32_t (*fill)(void *ctx, void *ds, void *rec, int32_t *counter);  // +24
};
RQ_AT(ExtraVars, ncont, 0);
RQ_AT(ExtraVars, nclass, 4);
RQ_AT(ExtraVars, contctx, 8);
RQ_AT(ExtraVars, classctx, 16);
RQ_AT(ExtraVars, fill, 24);
RQ_SIZE(ExtraVars, 32);

// ------------------------------------------------------------------ design description (312 bytes)
struct ModelDesign {
    int32_t ncols;                    // +0   total design columns (sum of effcols; levelization)
    uint8_t flags;                    // +4   MDFLAG bits
    uint8_t flags2;                   // +5   MDFLAG2 bits
    uint8_t flagsx[7];                // +6   further flag bytes, carried with flags/flags2 as one 9-byte block
    uint8_t pad13[3];
    int32_t nclass;                   // +16  CLASS variables
    uint8_t pad20[4];
    ClassVar *classvars;              // +24
    int32_t nquant;                   // +32  continuous variables
    uint8_t pad36[4];
    QuantVar *quantvars;              // +40
    ClassVar *freqvar;                // +48  frequency role record (only desc used); null without one
    double freqval;                   // +56  frequency of the current observation
    int32_t ncef;                     // +64  constructed effects
    uint8_t cefread;                  // +68  the EFFECT statements have been read into cefs
    uint8_t pad69[3];
    EftVar *cefs;                     // +72  ncef records
    int32_t nhosteff;                 // +80  effects in the effect list the design was built from
    uint8_t pad84[4];
    int32_t *effsplit;                // +88  per listed effect: how many GlmEffect records it became
    int32_t *ceftab;                  // +96  per EFFECT statement a pair: first EftVar index, number of parts
    int32_t neff;                     // +104 model effects
    uint8_t pad108[4];
    GlmEffect *effects;               // +112 neff records
    uint8_t *effscratch;              // +120 16 zero bytes per effect: design-row scratch
    int32_t deforder;                 // +128 level order for CLASS variables with order unset: 'M'
    int32_t defparam;                 // +132 parameterization for new CLASS variables: 0
    int32_t defmiss;                  // +136 missing-as-level flag for new CLASS variables: 0
    int32_t defref;                   // +140 reference index for new CLASS variables: REFLEV_LAST
    int32_t keepw[2];                 // +144 two words stored and restored with the design
    char sepchar;                     // +152 separator of effect names and labels: blank
    uint8_t pad153[3];
    int32_t defdesc;                  // +156 descending flag for new CLASS variables: 0
    char **colnames;                  // +160 ncols column names, NUL-terminated
    char **collabels;                 // +168 ncols column labels, NUL-terminated
    int32_t maxname;                  // +176 longest column name
    int32_t maxlabel;                 // +180 longest column label
    int32_t fmtwidth;                 // +184 CLASS display width: -1 from the variable, 0 = 16, else itself
    int32_t maxfmtw;                  // +188 largest dispw of the CLASS variables
    int32_t totfmtw;                  // +192 sum of dispw: size of the formatted-value buffer
    int32_t namelimit;                // +196 effect-name length limit: the host's, else 20
    UsageMask *usemask;               // +200 null until first needed
    uint8_t effcolnames;              // +208 column names built per effect
    uint8_t gennames;                 // +209 column names are generated
    uint8_t pad210[6];
    char *nameprefix;                 // +216 prefix of generated column names
    int32_t namewidth;                // +224 width used with nameprefix
    uint8_t pad228[4];
    char *sepint;                     // +232 separator joining the labels of crossed levels
    int32_t sepintlen;                // +240 length of sepint plus one; 0 means " * "
    uint8_t pad244[4];
    ExtraVars *extravars;             // +248 provider of extra variables; null when absent
    StdAccum *stdacc;                 // +256 frequency-weighted ("stddize")
    StdAccum *stdaccw;                // +264 frequency x weight ("stddizew")
    int32_t nlagtab;                  // +272 lag tables
    uint8_t pad276[4];
    LagControl **lagtabs;             // +280 the LagControl records whose subject tables need a data pass
    uint8_t ready;                    // +288 prepared for the data (lag tables built)
    uint8_t pad289[7];
    void *owner;                      // +296 caller record handed to the design context's clshook
    int32_t severity;                 // +304 running maximum severity: 0, 4, 112, 1012 or 3000
    uint8_t pad308[4];
};
RQ_AT(ModelDesign, ncols, 0);
RQ_AT(ModelDesign, flags, 4);
RQ_AT(ModelDesign, flags2, 5);
RQ_AT(ModelDesign, flagsx, 6);
RQ_AT(ModelDesign, nclass, 16);
RQ_AT(ModelDesign, classvars, 24);
RQ_AT(ModelDesign, nquant, 32);
RQ_AT(ModelDesign, quantvars, 40);
RQ_AT(ModelDesign, freqvar, 48);
RQ_AT(ModelDesign, freqval, 56);
RQ_AT(ModelDesign, ncef, 64);
RQ_AT(ModelDesign, cefread, 68);
RQ_AT(ModelDesign, cefs, 72);
RQ_AT(ModelDesign, nhosteff, 80);
RQ_AT(ModelDesign, effsplit, 88);
RQ_AT(ModelDesign, ceftab, 96);
RQ_AT(ModelDesign, neff, 104);
RQ_AT(ModelDesign, effects, 112);
RQ_AT(ModelDesign, effscratch, 120);
RQ_AT(ModelDesign, deforder, 128);
RQ_AT(ModelDesign, defparam, 132);
RQ_AT(ModelDesign, defmiss, 136);
RQ_AT(ModelDesign, defref, 140);
RQ_AT(ModelDesign, keepw, 144);
RQ_AT(ModelDesign, sepchar, 152);
RQ_AT(ModelDesign, defdesc, 156);
RQ_AT(ModelDesign, colnames, 160);
RQ_AT(ModelDesign, collabels, 168);
RQ_AT(ModelDesign, maxname, 176);
RQ_AT(ModelDesign, maxlabel, 180);
RQ_AT(ModelDesign, fmtwidth, 184);
RQ_AT(ModelDesign, maxfmtw, 188);
RQ_AT(ModelDesign, totfmtw, 192);
RQ_AT(ModelDesign, namelimit, 196);
RQ_AT(ModelDesign, usemask, 200);
RQ_AT(ModelDesign, effcolnames, 208);
RQ_AT(ModelDesign, gennames, 209);
RQ_AT(ModelDesign, nameprefix, 216);
RQ_AT(ModelDesign, namewidth, 224);
RQ_AT(ModelDesign, sepint, 232);
RQ_AT(ModelDesign, sepintlen, 240);
RQ_AT(ModelDesign, extravars, 248);
RQ_AT(ModelDesign, stdacc, 256);
RQ_AT(ModelDesign, stdaccw, 264);
RQ_AT(ModelDesign, nlagtab, 272);
RQ_AT(ModelDesign, lagtabs, 280);
RQ_AT(ModelDesign, ready, 288);
RQ_AT(ModelDesign, owner, 296);
RQ_AT(ModelDesign, severity, 304);
RQ_SIZE(ModelDesign, 312);

// ------------------------------------------------------------------ constructed effect (208 bytes)
struct EftVar {
    const char *ename;                // +0   name as effect lists use it
    int32_t enamelen;                 // +8
    uint8_t pad12[4];
    const char *stmtname;             // +16  the statement's name (shares ename's text unless split or polynomial)
    int32_t stmtnamelen;              // +24  messages quote this name
    uint8_t pad28[4];
    int32_t ceftype;                  // +32  CEFTYPE
    int32_t nqmembers;                // +36  continuous members
    int32_t *qmembers;                // +40  their QuantVar indices
    int32_t ncmembers;                // +48  CLASS members
    uint8_t pad52[4];
    int32_t *cmembers;                // +56  their ClassVar indices
    int32_t ecols;                    // +64  design columns this record contributes
    int32_t nvalslots;                // +68  leading evalues cleared before each computation
    int32_t nstmtvars;                // +72  distinct variables on the statement (spline, polynomial)
    uint8_t pad76[4];
    int32_t **levcolmap;              // +80  union: per CLASS member, level index to column
    uint8_t pad88[16];
    int32_t maxlablen;                // +104 longest column label
    uint8_t pad108[4];
    int32_t *lablens;                 // +112 length of each column label
    int32_t grpparts;                 // +120 records made from the statement (split statements; else 0)
    int32_t grpfirst;                 // +124 index in cefs of the record holding this record's values
    int32_t grpcount;                 // +128 on the statement's first record: records made from it
    uint8_t grpmember;                // +132 made by splitting a statement
    uint8_t sharesvals;               // +133 values live in the record grpfirst
    uint8_t grplead;                  // +134 first record of a statement: owns member lists and control block
    uint8_t valsdone;                 // +135 on grpfirst: shared values of this observation computed
    uint8_t sepgiven;                 // +136 the statement carries the separator option
    uint8_t zerorowok;                // +137 union: all members missing gives a zero row
    uint8_t wnormalize;               // +138 union: each row divided by the sum of its weights
    uint8_t pad139[5];
    char **elabels;                   // +144 one label per column
    uint8_t pad152[8];
    double *evalues;                  // +160 column values of the current observation
    double wsum;                      // +168 union: sum of the weights of present members
    char esepchar;                    // +176 the statement's separator character; blank by default
    uint8_t pad177[7];
    SplineControl *splinectl;         // +184
    PolyControl *polyctl;             // +192 shared by all terms of a split polynomial
    LagControl *lagctl;               // +200
};
RQ_AT(EftVar, ename, 0);
RQ_AT(EftVar, enamelen, 8);
RQ_AT(EftVar, stmtname, 16);
RQ_AT(EftVar, stmtnamelen, 24);
RQ_AT(EftVar, ceftype, 32);
RQ_AT(EftVar, nqmembers, 36);
RQ_AT(EftVar, qmembers, 40);
RQ_AT(EftVar, ncmembers, 48);
RQ_AT(EftVar, cmembers, 56);
RQ_AT(EftVar, ecols, 64);
RQ_AT(EftVar, nvalslots, 68);
RQ_AT(EftVar, nstmtvars, 72);
RQ_AT(EftVar, levcolmap, 80);
RQ_AT(EftVar, maxlablen, 104);
RQ_AT(EftVar, lablens, 112);
RQ_AT(EftVar, grpparts, 120);
RQ_AT(EftVar, grpfirst, 124);
RQ_AT(EftVar, grpcount, 128);
RQ_AT(EftVar, grpmember, 132);
RQ_AT(EftVar, sharesvals, 133);
RQ_AT(EftVar, grplead, 134);
RQ_AT(EftVar, valsdone, 135);
RQ_AT(EftVar, sepgiven, 136);
RQ_AT(EftVar, zerorowok, 137);
RQ_AT(EftVar, wnormalize, 138);
RQ_AT(EftVar, elabels, 144);
RQ_AT(EftVar, evalues, 160);
RQ_AT(EftVar, wsum, 168);
RQ_AT(EftVar, esepchar, 176);
RQ_AT(EftVar, splinectl, 184);
RQ_AT(EftVar, polyctl, 192);
RQ_AT(EftVar, lagctl, 200);
RQ_SIZE(EftVar, 208);

// ------------------------------------------------------------------ spline control (112 bytes)
struct SplineControl {
    uint8_t natural;                  // +0   natural cubic spline: degree 3, truncated power basis
    uint8_t splitvars;                // +1   one record per variable (and per scale level)
    uint8_t knotmethod;               // +2   KNOTM, default 1
    uint8_t basis;                    // +3   SPLBASIS after resolution: 1 or 2
    uint8_t splcols;                  // +4   SPLCOLS, default 2
    uint8_t dataknots;                // +5   equally spaced B-spline: boundary knots at the data range
    uint8_t splitcols;                // +6   one record per column
    uint8_t pad7;
    int32_t scalefirst;               // +8   KNOTM_MULTILEVEL scale levels, default 0
    int32_t scalelast;                // +12  default 7
    int32_t nknots;                   // +16  knots given or requested
    int32_t totknots;                 // +20  sum of the knot-vector lengths (data time)
    int32_t *varknots;                // +24  knot-vector length of each variable
    int32_t *scalelevel;              // +32  one element: scale level of a split multilevel record
    int32_t degree;                   // +40  default 3
    int32_t varcols;                  // +44  columns per variable (data time)
    double *basiswork;                // +48  degree + 1 basis values of one evaluation
    double lowerbound;                // +56  boundary values; the missing value when not given
    double upperbound;                // +64
    double *knotlist;                 // +72  the statement's list, sorted ascending (nknots values)
    double *bsplwork;                 // +80  2 x degree doubles for the B-spline routine
    double **knotvecs;                // +88  per variable, the knot vector the basis uses
    int32_t pctlmode;                 // +96  2 equally spaced percentiles (count nknots), else pctllist
    uint8_t pad100[4];
    double *pctllist;                 // +104 percentiles, 0 to 100, sorted
};
RQ_AT(SplineControl, natural, 0);
RQ_AT(SplineControl, splitvars, 1);
RQ_AT(SplineControl, knotmethod, 2);
RQ_AT(SplineControl, basis, 3);
RQ_AT(SplineControl, splcols, 4);
RQ_AT(SplineControl, dataknots, 5);
RQ_AT(SplineControl, splitcols, 6);
RQ_AT(SplineControl, scalefirst, 8);
RQ_AT(SplineControl, scalelast, 12);
RQ_AT(SplineControl, nknots, 16);
RQ_AT(SplineControl, totknots, 20);
RQ_AT(SplineControl, varknots, 24);
RQ_AT(SplineControl, scalelevel, 32);
RQ_AT(SplineControl, degree, 40);
RQ_AT(SplineControl, varcols, 44);
RQ_AT(SplineControl, basiswork, 48);
RQ_AT(SplineControl, lowerbound, 56);
RQ_AT(SplineControl, upperbound, 64);
RQ_AT(SplineControl, knotlist, 72);
RQ_AT(SplineControl, bsplwork, 80);
RQ_AT(SplineControl, knotvecs, 88);
RQ_AT(SplineControl, pctlmode, 96);
RQ_AT(SplineControl, pctllist, 104);
RQ_SIZE(SplineControl, 112);

// ------------------------------------------------------------------ polynomial control (136 bytes)
struct PolyControl {
    uint8_t onepoly;                  // +0   all terms form one record
    uint8_t stdmethod;                // +1   POLYSTD
    uint8_t pad2;
    uint8_t expandpow;                // +3   labels repeat the factor instead of the power mark
    uint8_t stmtprefix;               // +4   labels of split terms begin with the statement name and "_"
    uint8_t stdsource;                // +5   POLYSRC, default 3
    uint8_t pad6[2];
    int32_t npvars;                   // +8   variables u
    int32_t pdegree;                  // +12  degree D, default 1
    int32_t maxpower;                 // +16  largest exponent of one variable in a term, default D
    int32_t nterms;                   // +20  terms = columns
    int32_t *degcount;                // +24  D: terms of each degree 1..D
    int32_t *degstart;                // +32  D + 1: terms of degree at most d
    int32_t *termvars;                // +40  the variable lists of all terms, in term order
    int32_t *termnext;                // +48  u x D: first degree-d term a variable may extend
    uint8_t pad56[8];
    double *centres;                  // +64  u: centre of each variable
    double *scales;                   // +72  u: scale of each variable
    double *stdvals;                  // +80  u: standardized values of the current observation
    const char *stdprefix;            // +88  label prefix of standardized variables, default "s_"
    int32_t stdprefixlen;             // +96  0 when suppressed
    uint8_t pad100[4];
    const char *powmark;              // +104 default "^"
    int32_t powmarklen;               // +112
    uint8_t pad116[4];
    const char *prodmark;             // +120 default "*"
    int32_t prodmarklen;              // +128 0 when suppressed
    uint8_t pad132[4];
};
RQ_AT(PolyControl, onepoly, 0);
RQ_AT(PolyControl, stdmethod, 1);
RQ_AT(PolyControl, expandpow, 3);
RQ_AT(PolyControl, stmtprefix, 4);
RQ_AT(PolyControl, stdsource, 5);
RQ_AT(PolyControl, npvars, 8);
RQ_AT(PolyControl, pdegree, 12);
RQ_AT(PolyControl, maxpower, 16);
RQ_AT(PolyControl, nterms, 20);
RQ_AT(PolyControl, degcount, 24);
RQ_AT(PolyControl, degstart, 32);
RQ_AT(PolyControl, termvars, 40);
RQ_AT(PolyControl, termnext, 48);
RQ_AT(PolyControl, centres, 64);
RQ_AT(PolyControl, scales, 72);
RQ_AT(PolyControl, stdvals, 80);
RQ_AT(PolyControl, stdprefix, 88);
RQ_AT(PolyControl, stdprefixlen, 96);
RQ_AT(PolyControl, powmark, 104);
RQ_AT(PolyControl, powmarklen, 112);
RQ_AT(PolyControl, prodmark, 120);
RQ_AT(PolyControl, prodmarklen, 128);
RQ_SIZE(PolyControl, 136);

// ------------------------------------------------------------------ lag subjects
struct SubjNode;
struct SubjTable {                    // 24 bytes
    int32_t nsubj;                    // +0   number of subjects S
    uint8_t pad4[4];
    int32_t *cells;                   // +8   S x nperiods: lagged variable's level index + 1 (0 none)
    SubjNode *root;                   // +16  subject tree; absent when keyed by one subject variable's level
};
RQ_AT(SubjTable, nsubj, 0);
RQ_AT(SubjTable, cells, 8);
RQ_AT(SubjTable, root, 16);
RQ_SIZE(SubjTable, 24);

// A node of a subject tree (base/ztree.h's 24-byte header in front), followed
// by nwithin int32 level indices, the key.
struct SubjNode {
    uint8_t hdr[24];                  // +0   tree node header (ZTreeNode)
    int32_t subjno;                   // +24  subject number, in key order once the table is complete
    int32_t nobs;                     // +28  observations of the subject
    int32_t key[1];                   // +32  nwithin level indices (compared as a tuple)
};
RQ_AT(SubjNode, subjno, 24);
RQ_AT(SubjNode, nobs, 28);
RQ_AT(SubjNode, key, 32);
constexpr size_t subjnode_size(int nwithin) { return 32 + 4 * size_t(nwithin); }

// ------------------------------------------------------------------ lag control (88 bytes)
struct LagControl {
    int32_t nlag;                     // +0   lag distance in periods, default 1
    int32_t nwithin;                  // +4   subject variables
    int32_t *within;                  // +8   their ClassVar indices
    int32_t lagvar;                   // +16  ClassVar index of the lagged variable
    int32_t periodvar;                // +20  ClassVar index of the period variable
    int32_t nperiods;                 // +24  its number of levels (data time)
    int32_t splitvar;                 // +28  QuantVar index of the table-switch variable, -1 none
    int32_t curlag;                   // +32  lagged level of this observation: -1 none/unknown, -2 early period
    uint8_t lagflag;                  // +36  statement flag bit 6
    uint8_t nolag;                    // +37  no observation has a lag value (restored records)
    uint8_t pad38[2];
    SubjNode *subjkey;                // +40  key node being filled for the next lookup
    SubjTable subjects;               // +48  main subject table
    SubjTable *altsubjects;           // +72  observations whose switch value is zero
    SubjTable *lagsubjover;           // +80  when set, used for every observation
};
RQ_AT(LagControl, nlag, 0);
RQ_AT(LagControl, nwithin, 4);
RQ_AT(LagControl, within, 8);
RQ_AT(LagControl, lagvar, 16);
RQ_AT(LagControl, periodvar, 20);
RQ_AT(LagControl, nperiods, 24);
RQ_AT(LagControl, splitvar, 28);
RQ_AT(LagControl, curlag, 32);
RQ_AT(LagControl, lagflag, 36);
RQ_AT(LagControl, nolag, 37);
RQ_AT(LagControl, subjkey, 40);
RQ_AT(LagControl, subjects, 48);
RQ_AT(LagControl, altsubjects, 72);
RQ_AT(LagControl, lagsubjover, 80);
RQ_SIZE(LagControl, 88);
