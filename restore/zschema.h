// The item store's records as the restore reads them, in one table: each
// record's path in the layout, its format, how many a store holds, the
// ranges of its fields and the records it must agree with (the readers:
// restore/zrestore.cpp, zcefread.cpp, zby.cpp, zread.cpp; the file itself:
// host/kernel/shitem.h). The readers take every field's range from the
// table (zsin) before they use a value; the check pass (zschemacheck),
// run at the end of every group read (the first group's and each BY
// group's load), holds every count another record determines, and every
// index and name two records both carry, against that record.
#pragma once
#include <cstdint>
#include "abi/rqmodule.h"

struct ModelDesign;
struct StoreState;

// ------------------------------------------------------------------ records
enum ZsRec : int {
    ZSR_HEADER,       // the root's header bytes
    ZSR_CREATEDBY,    // CreatedBy
    ZSR_BYVARDIR,     // ByVars/*
    ZSR_BYPOSITION,   // ByVars/*/Position
    ZSR_BYVARINFO,    // ByVars/*/VarInfo
    ZSR_BYLABEL,      // ByVars/*/Label
    ZSR_GROUPDIR,     // By.*
    ZSR_BYVALUES,     // By.*/ByValues/*/Values
    ZSR_BYLINE,       // By.*/Byline
    ZSR_CONTVARINFO,  // Contvars/*/VarInfo
    ZSR_VARLABEL,     // Contvars/*/Label
    ZSR_DEPVARINFO,   // Depvars/*/VarInfo
    ZSR_CLSVARINFO,   // Classvars/*/VarInfo
    ZSR_CLSLEVELS,    // Classvars/*/Levels
    ZSR_CLSINDEX,     // Classvars/*/Index
    ZSR_CLSORTHO,     // Classvars/*/OrthoColMat
    ZSR_DVKINFO,      // DVKInfo
    ZSR_PARMNAMES,    // ParmNames
    ZSR_MODELDIR,     // Model
    ZSR_ZLEVMOD,      // Model/ZLEVMOD
    ZSR_STDDIZE,      // Model/stddize
    ZSR_GLMEF,        // Model/Effects/*/GLMEF
    ZSR_EFFSIZES,     // Model/Effects/*/Sizes
    ZSR_EFFVARLISTS,  // Model/Effects/*/varLists
    ZSR_EFFLEVELS,    // Model/Effects/*/Levels
    ZSR_EFFCT,        // Model/Effects/*/EftVarInfo/EfCt
    ZSR_PARSEINFO,    // Model/EftParseInfo
    ZSR_EFTVARS,      // Model/EftVars
    ZSR_CEFSIZES,     // Model/EftVars/*/Sizes
    ZSR_CEFVARLISTS,  // Model/EftVars/*/varLists
    ZSR_CEFLABELS,    // Model/EftVars/*/LevNames
    ZSR_LEVELMAP,     // Model/EftVars/*/mmMap
    ZSR_SPLSIZES,     // Model/EftVars/*/SplineControl/Sizes
    ZSR_SPLFLAGS,     // Model/EftVars/*/SplineControl/Flags
    ZSR_SPLKNOTS,     // Model/EftVars/*/KnotsForVar
    ZSR_POLYSIZES,    // Model/EftVars/*/PolyControl/Sizes
    ZSR_POLYVECTORS,  // Model/EftVars/*/PolyControl/Vectors
    ZSR_POLYCENTER,   // Model/EftVars/*/PolyControl/CenterScale
    ZSR_LAGSCALARS,   // Model/EftVars/*/LagControl/Scalars
    ZSR_LAGVECTORS,   // Model/EftVars/*/LagControl/Vectors
    ZSR_LAGTREE,      // Model/EftVars/*/LagControl/withinTree
    ZSR_LAGSUBJECTS,  // Model/EftVars/*/LagControl/Subjects and AltSubjects
    ZSR_PARAMETERS,   // Model/FitInfo/Parameters
    ZSR_COVARIANCE,   // Model/FitInfo/Covariance
    ZSR_N
};

// How many of a record a store holds.
enum ZsCount : int {
    ZSC_ONE,          // one, required
    ZSC_OPT,          // one when present
    ZSC_ENTRY,        // one per entry of its directory
    ZSC_NEFF,         // one per model effect (ZLEVMOD neff)
    ZSC_NCEF,         // one per constructed-effect record (ZLEVMOD ncef)
    ZSC_NCLASS,       // one per CLASS variable
};

struct ZsRecord {
    ZsRec id;
    const char *path;    // in the layout from the group directory (or the root); * an entry of its directory
    const char *format;  // the format letters of its reads
    ZsCount count;
};
extern const ZsRecord zsrecords[ZSR_N];

// ------------------------------------------------------------------ field ranges
// The upper end of a range: a number, or a count of the design read so far.
enum ZsBound : int {
    ZSB_NUM,          // hi as given
    ZSB_NEFF,         // below neff
    ZSB_NCEF,         // below ncef
    ZSB_NCLASS,       // below nclass
    ZSB_NQUANT,       // below nquant
};
enum : int64_t {
    ZS_MAXCOUNT = int64_t(1) << 24,  // more records, members, columns or cells than a design holds
    ZS_MAXTEXT = 4096,               // a stored name or text
    ZS_MAXDEGREE = 1000,             // a spline's or polynomial's degree
    ZS_MAXPASS = 1024,               // fitting passes a store may hold
};

enum ZsField : int {
    ZSF_NBYVARS,          // ByVars entries
    ZSF_BYPOSITION,       // ByVars position, below the BY variables
    ZSF_TEXTLEN,          // a text cut to its room (CreatedBy, Byline)
    ZSF_NAMELEN,          // a stored name (an effect's, a constructed effect's)
    ZSF_LABELLEN,         // a variable's Label (cut at 256)
    ZSF_BYLABEL,          // a BY variable's Label
    ZSF_COLTEXT,          // a ParmNames or ParmLabels text
    ZSF_VARLISTIDX,       // VarInfo listidx, below its records
    ZSF_VARFMTLEN,        // VarInfo fmtlen
    ZSF_VARNCLASSES,      // VarInfo nclasses
    ZSF_VARTYPE,          // VarInfo vtype
    ZSF_CLSLEVELS,        // Classvars Levels count
    ZSF_CLSDISPW,         // the level texts' width
    ZSF_CLSINDEX,         // a sorted text's level, below nclasses (hi given by the reader)
    ZSF_CLSTRUELEN,       // a character level's raw value
    ZSF_NPASS,            // Depvars Pass%d directories
    ZSF_NRESP,            // response entries over all passes
    ZSF_NEFF,             // ZLEVMOD neff
    ZSF_NCEF,             // ZLEVMOD ncef
    ZSF_NHOSTEFF,         // ZLEVMOD nhosteff
    ZSF_STDMEMBER,        // stddize member, below nquant
    ZSF_GLMEFINDEX,       // GLMEF index, below neff
    ZSF_GLMEFLIST,        // a GLMEF member-list count
    ZSF_EFFINDEX,         // Sizes index, below neff
    ZSF_EFFFIRSTCOL,      // Sizes firstcol
    ZSF_EFFCOLS,          // Sizes effcols
    ZSF_EFFBASECOLS,      // Sizes basecols
    ZSF_EFFNCOMBOS,       // Sizes ncombos
    ZSF_EFFSTRIDE,        // Sizes combostride
    ZSF_EFFNCLASSM,       // Sizes nclassm
    ZSF_EFFNCONT,         // Sizes ncont
    ZSF_EFFNCEFM,         // Sizes ncefm
    ZSF_EFFCONTM,         // a continuous member, below nquant
    ZSF_EFFCLASSM,        // a CLASS member, below nclass
    ZSF_EFFCEFM,          // a constructed member, below ncef
    ZSF_EFFLEVEL,         // a level combination's level, below its member's nclasses
    ZSF_CEFNAMES,         // EftParseInfo count
    ZSF_CEFINDEX,         // EftVars Sizes index, below ncef
    ZSF_CEFNQ,            // nqmembers
    ZSF_CEFNC,            // ncmembers
    ZSF_CEFMEMBERS,       // nqmembers + ncmembers
    ZSF_CEFECOLS,         // ecols
    ZSF_CEFVALSLOTS,      // nvalslots
    ZSF_CEFLABLEN,        // maxlablen, and each label's length
    ZSF_CEFGRPFIRST,      // grpfirst, below ncef
    ZSF_CEFQMEMBER,       // a continuous member, below nquant
    ZSF_CEFCMEMBER,       // a CLASS member, below nclass
    ZSF_CEFLEVCOL,        // a union's level map entry, below its columns
    ZSF_SPLDEGREE,        // SplineControl degree
    ZSF_SPLCOUNT,         // nknots, totknots, varcols
    ZSF_SPLBASIS,         // Flags basis
    ZSF_SPLCOLS,          // Flags splcols
    ZSF_SPLVARS,          // KnotsForVar vectors
    ZSF_POLYDEGREE,       // PolyControl pdegree
    ZSF_POLYCOUNT,        // npvars, nterms, termvars length
    ZSF_POLYSTD,          // Flags stdmethod
    ZSF_POLYTERM,         // a degstart or termnext entry, at most nterms
    ZSF_LAGWITHIN,        // LagControl nwithin
    ZSF_LAGCOUNT,         // nlag, nperiods, subjects
    ZSF_LAGSPLIT,         // splitvar (-1 none)
    ZSF_LAGSUBJNO,        // withinTree subject number, below the table's subjects
    ZSF_LAGOBS,           // withinTree observation count
    ZSF_LAGCELL,          // a Subjects cell: a level of the lagged variable + 1, or 0
    ZSF_N
};

struct ZsFieldRow {
    ZsField id;
    ZsRec rec;
    const char *name;    // as messages name it
    int64_t lo, hi;      // lo <= v <= hi (ZSB_NUM), or lo <= v < the bound
    ZsBound bound;
};
extern const ZsFieldRow zsfields[ZSF_N];

// v inside the range of field f (its bound from md; null md: ZSB_NUM only,
// a bounded field is then out of range).
bool zsin(ZsField f, int64_t v, const ModelDesign *md = nullptr);
// The same with the upper end given by the caller (hi exclusive): an index
// below a count the reader holds.
bool zsbelow(ZsField f, int64_t v, int64_t n);

// ------------------------------------------------------------------ agreements
// A check between records, run by the pass in table order: 0, or 2 after
// its message (the first disagreement found ends the pass).
struct ZsPass;
struct ZsRule {
    ZsRec rec;           // the record checked
    const char *what;    // what it must agree with
    int (*check)(ZsPass &p);
};
extern const ZsRule zsrules[];
extern const int zsnrules;

// zschemacheck: the check pass of the group just read into md (the current
// stored source's StoreState st): every rule of zsrules. 0, or 2 after one
// of 1054/327, 328, 329, 337, 338, 339 naming the store, the item and what
// disagrees (worst severity at least 4).
int zschemacheck(ModInstance *mi, StoreState *st, ModelDesign *md);
