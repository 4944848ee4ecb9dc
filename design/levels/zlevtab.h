// Level tables of CLASS variables after the level pass: the level texts and
// raw values in level order (LEVORD, optionally descending), the reference
// level resolved and moved last, the sorted lookup table of zlevfind and the
// coding matrix of the orthogonal codings; the key-row sort behind the
// ordering and the centre and half-range of a continuous variable.
#pragma once
#include <cstdint>
#include "design/levels/zlevpass.h"

// LEVORD: the ClassVar field order, a character code. Frequencies order from
// the largest down; every other key upward; descending = 1 reverses every key.
enum LEVORD : int32_t {
    LEVORD_DATA = 'D',     // first appearance
    LEVORD_FREQ = 'F',     // frequency
    LEVORD_RAW = 'I',      // raw value (raw text of a character variable)
    LEVORD_TEXT = 'M',     // formatted text
    LEVORD_FREQTEXT = 'X', // frequency, then formatted text
    LEVORD_FREQDATA = 'Y', // frequency, then first appearance
    LEVORD_FREQRAW = 'Z',  // frequency, then raw value
};

// Results of zlevtable below 0.
enum : int {
    LEVTAB_NOMEM = -1,     // a block could not be had (505/72 sent), or the coding matrix is too large (172/405)
    LEVTAB_NOREF = -2,     // the reference text names no level (172/394 sent, step code 3000)
};

// zlevtable: the level table of ClassVar j from its level tree in lc
//   (flattened by rqtreelist; the tree is gone afterwards).
//   a        allocator of every block of the table
//   Blocks (flags 0x3004, none for 0 levels): *levtexts (n texts of dispw
//   bytes, left-justified unless keeptext), rawvals (16 bytes per level;
//   a character level owns a copy of its raw text), sorttexts and sortmap
//   (the lookup table: texts sorted by zkeycmp with a shell sort, each
//   with its level index), codemat when the coding has a matrix.
//   Returns n, the number of levels (the caller writes nclasses; zlevtable
//   sets it too, zcodemat needs it). On failure everything it allocated is
//   freed, the ClassVar's table fields are null and nclasses 0:
//   LEVTAB_NOMEM or LEVTAB_NOREF.
int zlevtable(RqAlloc *a, LevelizeCtx *lc, ModelDesign *md, int j, char ***levtexts);

// zlevorder: orders the n = lc->levcount[j] levels of *levtexts and
//   cv->rawvals (the tree's list order on entry), resolves the reference,
//   moves it last unless MDFLAG_FULLRANK or refkeep, builds the coding
//   matrix. Edge behaviours:
//   1. order outside D F I M X Y Z becomes deforder; refidx outside -1..-3
//      and 0..n-1 becomes REFLEV_LAST; descending other than 0/1 becomes 0;
//   2. 'M' of a numeric variable without a format orders as 'I' and sets
//      numorder when that order differs from the text order (unless
//      descending, MDFLAG_NONUMORDER or numorder already set); 'M'
//      ascending otherwise keeps the list order;
//   3. REFLEV_TEXT: reflev is copied, left-justified unless keeptext and
//      trimmed; the first level whose trimmed text equals it is the
//      reference (an empty reflev matches the first blank level). No match:
//      172/394 with the variable's name, step code 3000, nothing moved,
//      result LEVTAB_NOREF;
//   4. n x 8 x (n - 1) above 2^31 - 1 for a matrix coding: 172/405, step
//      code 1012, no matrix, result LEVTAB_NOMEM; a failed matrix, Q or
//      scratch block: 505/72, LEVTAB_NOMEM.
//   Returns 0 on success.
int zlevorder(RqAlloc *a, LevelizeCtx *lc, ModelDesign *md, int j, char ***levtexts);

// zsortkeys: sorts n rows of R bytes in place by a shell sort (gap n/2,
//   halved each sweep). first/second are key specifications: a kind letter
//   'D' (double; missing lowest, two missing equal), 'L' (int64), 'S'
//   (zkeycmp over w bytes), 'X' (int64, then at byte 8 a second key of the
//   kind `second` names, w - 8 bytes for 'S'), optionally after '-' for
//   descending; " " is no second key. Equal keys never move, so the tie
//   order is the shell sort's, not a stable sort's. index (n int64, or
//   null) moves along.
void zsortkeys(void *rows, int n, int64_t *index, const char *first, const char *second, int w, int R);

// zswapkey: exchanges the key fields of rows a and b (8 bytes for 'D'/'L',
// w for 'S', for 'X' the integer and the second key); other bytes stay.
void zswapkey(void *a, void *b, char first, char second, int w);

// zcentre: centre and half-range of QuantVar k from lc's cmin/cmax into
//   centre[0] and centre[1] (the caller passes &QuantVar.centre, which
//   halfrange follows). Returns 0 when no value was seen (cmin still
//   DBL_MAX; nothing written), 1 for a zero range, 2 otherwise.
int zcentre(RqAlloc *a, LevelizeCtx *lc, ModelDesign *md, int k, double *centre);

// zfilld: a[0..n-1] = x.
void zfilld(double x, double *a, int n);
