// Design column names and labels: the level scheme (zdesnames: variable
// name prefix plus level text, label plus level text, crossed parts joined)
// and the effect scheme (zeffnames: effect name plus the members' level
// texts or coded labels, names from the label or generated "_X%d").
//
// Edge behaviours (numbered; the code cites them):
//   N1. m, the name length, is the host's limit (rqnamemax), at most 64.
//   N2. Labels hold at most 256 characters, whatever lprefix says.
//   N3. Label widths and the parts written use trimmed texts.
//   N4. The VALIDVARNAME rule: unless the option begins with "ANY" (any
//       case), a text made only of "1234567890.-+E" that does not begin with
//       'E' has '+' -> 'P', '-' -> 'N', '.' -> 'D' (1.5 -> 1D5, -2 -> N2).
//   N5. Column 0 is "Intercept" only when effect 0 is the intercept (no
//       members) and the design has no MDFLAG_NOINT.
//   N6. "%*s%d" of a generated name is a counted text: the first
//       namewidth - 1 characters of nameprefix, then the number.
#pragma once
#include <cstdint>
#include "abi/rqdesign.h"
#include "abi/rqdctx.h"
#include "abi/rqhost.h"

enum : int { COLNAME_MAX = 64, COLLABEL_MAX = 256, COLSHORT = 32 };

struct ColNameRec;

// One level of a CLASS variable, or one column of a constructed effect.
struct LevelLabel {
    LevelLabel *next;                 // next record of the same variable
    char shorttext[COLSHORT];         // level text cut to 32 (blank-padded)
    char longtext[COLLABEL_MAX];      // the same at 256; after zcolnames the level's label
    char codedshort[COLSHORT];        // coded label for names
    char codedlong[COLLABEL_MAX];     // coded label for labels; after zcolnames with the label prefix
    ColNameRec *owner;                // the variable's record
    char colname[COLNAME_MAX];        // the level's column name (blank-padded to m)
};

// One CLASS variable or constructed effect.
struct ColNameRec {
    char name[COLNAME_MAX];           // the variable's (or constructed effect's) name, blank-padded
    char work[COLLABEL_MAX];          // scratch for building labels
    char label[COLLABEL_MAX];         // the variable's label (its name when it has none)
    int32_t reserve;                  // characters kept for the level part of a name (RqVarDesc +12); 0 for effects
    int32_t cprefix;                  // name prefix length; -1 fit
    int32_t lprefix;                  // label prefix length; -1 whole label
    int32_t sepnvlen;                 // separator between label prefix and level text; 0 = one blank
    const char *sepnv;
    LevelLabel *levels;               // the records of its levels (columns)
};

// zcolrecs: count zero-filled records from pool, name/work/label blank,
// cprefix and lprefix -1; null when the block cannot be had.
ColNameRec *zcolrecs(int count, RqAlloc *pool);

// zcolnames: the labels and the column name of every level of each record
// (N1-N4): long label = label prefix + separator + level text, fitted into
// 256; coded long label likewise; coded short and the level suffix
// left-justified in m with the VALIDVARNAME rule; column name = name prefix
// + suffix, at most m, normalized by rqnamenorm.
void zcolnames(ColNameRec *recs, int count);

// One design column while names are built.
enum : int { COLREC_MAXPARTS = 64 };
struct ColRecord {
    char name[COLNAME_MAX];
    char label[COLLABEL_MAX];
    int32_t nparts;                   // CLASS and constructed parts
    int32_t ncont;                    // continuous members
    int32_t ncrossed;                 // constructed members plus crossed members (the first parts)
    int32_t seplen;                   // interaction separator
    const char *sep;
    LevelLabel *parts[COLREC_MAXPARTS];
    const char *contname[COLREC_MAXPARTS];   // blank-padded, COLSHORT
    const char *contlabel[COLREC_MAXPARTS];  // blank-padded, COLLABEL_MAX
};

// zcollabels: combines the parts of every column into its name and label
// (CLASS and constructed parts first, then the continuous members; a lone
// continuous member of a column without parts takes its label, even blank).
void zcollabels(ColRecord *cols, int count);

// zdesnames: the level scheme for dc's design: colnames and collabels (ncols
// NUL-terminated texts from the ObsSource's allocator), maxname, maxlabel.
// Returns 0; 1 (505/72 sent, no names) when a block cannot be had.
int zdesnames(DesignCtx *dc);

// zeffnames: the effect scheme for effect e's columns into md->colnames and
// md->collabels (made with md->ncols entries from a when absent); L is the
// longest effect-name length. Returns 0; 1 (505/72 sent) when a block
// cannot be had.
int zeffnames(ModelDesign *md, RqAlloc *a, int e, int L);

// znamecmp: compares the NUL-terminated names at keyoff of two tree nodes as
// blank-padded texts (zblkcmp); -1, 0 or 1.
int znamecmp(const void *a, const void *b, int ignored, int keyoff);

// zvalidname: the VALIDVARNAME rule (N4) on the text s of n bytes in place.
void zvalidname(char *s, int n);
