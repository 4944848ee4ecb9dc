// Counted texts in fixed-width blank-padded fields: comparison (plain bytes,
// host collation, record keys in the host's missing-value order), trimming,
// copying, justification, searching, string-block lookup and integer fields.
//
// Texts are byte strings with an explicit length (no terminator); a blank is
// 0x20. A null text or a negative length counts as the empty text throughout.
// The number helpers live in base/znumutil.h.
#pragma once
#include <cstdint>

// ------------------------------------------------------------------ comparison
// The text comparisons return 0 for equal, else ±(p + 1) where p (from 0) is
// the position of the first difference; negative when the first operand is
// the smaller.

// zblkcmp: compare two blank-padded texts.
//   a, la / b, lb   the texts (null = empty).
//   Bytes are compared unsigned over the common length. When that part is
//   equal and the lengths differ, the tail of the longer text is compared with
//   blanks: its first non-blank byte decides (below a blank: that text is the
//   smaller). Trailing blanks therefore never matter: "AB" equals "AB  ".
int zblkcmp(const char *a, int la, const char *b, int lb);

// zcollcmp: compare two names under the host's collation.
//   a, la / b, lb   the names; extra is handed to the host unchanged.
//   With the host's national-language flag on (RqHost nls -> rec[0x48]) the
//   result is rqnlsnamecmp(a, la, b, lb, extra). Otherwise every byte is
//   translated through the host's 256-byte collation table (RqHost colltab)
//   and the translated texts are compared as by zblkcmp, the tail of the
//   longer name against the value 32. A host without a collation table
//   compares the bytes untranslated.
int zcollcmp(const char *a, int la, const char *b, int lb, int extra);

// zkeycmp: compare the keys of two records at keyoff; -1, 0 or 1.
//   keylen > 0   NUL-terminated byte strings over at most keylen bytes (unsigned).
//   keylen == 0  signed 32-bit ints.
//   keylen < 0   doubles in the host's missing-value order:
//     1. a double whose exponent bits are all ones is a missing value (the
//        infinities and NaNs included); c = ~(byte 5, bits 40-47);
//     2. its rank: c = 45 -> 1, c = 46 -> 2 (the module's missing value),
//        any other c -> c - 62;
//     3. a number is larger than every missing value; two numbers compare
//        numerically; two missing values compare by rank;
//     4. a first operand with c = 62 counts as a number: it equals every number
//        and is larger than every missing value (one with c = 62 included);
//     5. a second operand with c = 62 is larger than every missing first operand.
//   Has the signature of a tree compare function (base/ztree.h).
int zkeycmp(const void *a, const void *b, int keylen, int keyoff);

// ------------------------------------------------------------------ fields
// zlentrim: length of s without its trailing blanks; 0 for null or len <= 0.
int zlentrim(const char *s, int len);

// zcpyfld: copy a text into a field.
//   width >= 0   copies min(len, width) bytes and blank-pads to width bytes.
//   width = -w   the field is a buffer of w bytes: copies min(len, w - 1)
//                bytes and a NUL after them (no padding).
//   A null text copies nothing (blank field, or an empty terminated one).
//   Returns the number of text bytes copied.
int zcpyfld(const char *s, int len, char *field, int width);

// zcpypad: copy min(len, width) bytes of s into field and blank-pad it to
// width bytes; a null text or len <= 0 gives a blank field.
void zcpypad(const char *s, int len, char *field, int width);

// zjustify: justify the text of a blank-padded field in place.
//   mode 'C'/'c' centres (left padding floor((width - n) / 2)), 'L'/'l' moves
//   the text to the left edge, 'R'/'r' to the right edge, any other mode leaves
//   it where it is. Leading and trailing blanks are not part of the text; the
//   vacated bytes become blanks.
//   *ptrim = n, the text's length without its blanks; *pstart = the offset at
//   which it now starts; both 0 for an all-blank or empty field. Either
//   pointer may be null.
void zjustify(char *field, int width, int mode, int *ptrim, int *pstart);

// zjustlen: zjustify, returning only the trimmed length.
int zjustlen(char *field, int width, int mode);

// ------------------------------------------------------------------ searching
// zchrpos: index of the first byte equal to ch (taken as unsigned char) in
// buf; -1 when absent, for a null buffer or len <= 0.
int zchrpos(const char *buf, int len, int ch);

// zspnpos: index of the first byte of s that is not in set.
//   -1 when the text is empty or every byte is in the set; 0 when the set is
//   empty (and the text is not).
int zspnpos(const char *s, int len, const char *set, int setlen);

// zallbyte: 1 when every byte of buf equals ch (taken as unsigned char), else
// 0. An empty (or null) buffer gives 1.
int zallbyte(int ch, const char *buf, int len);

// zwcslen: number of 16-bit units before the terminating 0; 0 for null.
int zwcslen(const char16_t *w);

// String blocks: a chain of host records, each holding counted strings
// (a length byte and that many bytes) from +0x18 on. The strings are numbered
// from 0 across the chain; each block knows the number of its last string.
struct ZStrBlock {
    void *word0;            // +0x00 host's
    ZStrBlock *next;        // +0x08 next block of the chain, or null
    int32_t word10;         // +0x10 host's
    int32_t last;           // +0x14 number of the block's last string
    // +0x18 the strings
};
static_assert(sizeof(ZStrBlock) == 0x18, "ZStrBlock header");
enum : int { ZSTRBLOCK_DATA = 0x18 };

// zstrnth: find string number idx (from 0) of the chain starting at blk.
//   Returns 0 with *ptext (pointer into the block) and *plen set, or 1 when idx
//   lies beyond the last block (also for a null chain or idx < 0); *ptext is
//   then null and *plen 0.
int zstrnth(const ZStrBlock *blk, int idx, const char **ptext, int *plen);

// ------------------------------------------------------------------ integer fields
enum : uint32_t { ZITOAF_NOFIT = 0x8000200du };  // the value does not fit the field

// zitoaf: write v right-justified into field[0 .. width): digits, with a
// leading '-' for a negative value, blanks on the left. When it does not fit
// (or width < 1) the whole field becomes '*' and the result is ZITOAF_NOFIT,
// else 0. INT_MIN is written as its 11 characters.
uint32_t zitoaf(int v, char *field, int width);
