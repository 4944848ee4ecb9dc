// The stand-in host's data sets: CSV files read into memory, their 192-byte
// variable descriptors, the reader the module advances, record maps, the
// value formatting, and the data services of families 212, 48 and 39 that
// reach them (host/data/shdata.cpp).
//
// CSV layout: a header row, then one row per observation. A header cell is
//     NAME[$|#][:W[.D]][=LABEL]
// NAME alone is a numeric variable (doubles; an empty cell, ".", "NA" or
// "NaN" is the module's missing value 0xFFFFD10000000000) when every value
// is a number, quoted or not ("Inf" and "-Inf" count as numbers, and the
// file is then refused naming the first one's line: a value must be
// finite); a column NAME whose values are not all numbers is
// character (the file is read a second time, its values kept as written, an
// "NA" value missing, and one note in ds->notes names it), as a file
// written by R reads (an empty first header cell, R's row names, names the
// column "rownames"). "NAME#" is numeric whatever it holds: text in it is
// refused with its line and the fix. "NAME$" a character variable
// (bytes, blank-padded to the longest value, or to W when ":W" is given);
// ":W.D" gives a numeric variable the format W.D (width W, D decimals), and
// without it the best-width default (BESTW_DEFAULT) applies. Names compare
// case-insensitively. A dot in a name, as R writes them (in.subcohort), is
// read as _ (in_subcohort; a_b_1, a_b_2, ... when another column is a_b),
// and one note in ds->notes lists the names so read. A malformed file loads nothing; the error names its
// line: ragged row, unreadable number in a numeric column, duplicate column
// name, bad header cell (the message says the rule of names), a value longer
// than its declared width, bad quoting, a field or a header row longer than
// 1 MiB (so an endless file is refused instead of exhausting memory). A
// UTF-8 byte-order mark is passed over. Numbers are read with
// std::from_chars and read back exactly; subnormal values are numbers.
// The reader streams the file through one buffer; the values are kept by
// column (numbers as one compact array per variable, NumCol, that gives
// back each value's double exactly; texts in one block).
//
// Handles: the module sees a data set only as a handle, the address of an
// RqReader (abi/rqdata.h). dataset_handle(ds) is the data set's own (the
// fitted design's ObsSource +0 and the statements' context take it);
// dataset_open(ds) makes a further open of the same data (FitModel +0x20,
// the scoring data set, is one): a reader record and variable descriptors of
// its own, copies of the data set's when opened, so that what is attached to
// a descriptor through one handle (rqvarsetfmt, rqfmtbind, the copy marks)
// is seen through that handle alone. The values, the BY groups and the
// reading position are the data set's: every open sees the observation that
// any of them fetched last.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include "abi/rqdata.h"
#include "abi/rqhost.h"
#include "host/data/shfile.h"

namespace sh {

enum : int { BESTW_DEFAULT = 12 };  // width of the best-width default format

// Host status words of the data services (negative; class 0x1a000).
enum : int32_t {
    DSST_BADHANDLE = int32_t(0x8001a001u),  // not a data set / map of this host
    DSST_NOVAR     = int32_t(0x8001a002u),  // no such variable
    DSST_NOOBS     = int32_t(0x8001a003u),  // no current observation
    DSST_FAIL      = int32_t(0x8001a004u),  // injected failure
    DSST_BADARG    = int32_t(0x8001a005u),  // bad code, length or kind
    DSST_EOF       = 0x0001a006,            // rqobsread at the end of the data (not an error)
    DSST_NOFMT     = int32_t(0x8001a007u),  // rqvarsetfmt: a format the host cannot attach
};

struct DataSet;

// For a column of room bytes at p of which about used will be filled: the
// room past used, and the 2 MiB page that used ends in when less than half
// of it would be filled, take small pages, so that the column does not hold
// (nor the peak count) a large page of which little is used.
void col_smallpages(void *p, size_t used, size_t room);

// A column: one T per observation (a double of a numeric variable, the
// place and length of a character value), in bytes of a utility file's kind
// (UfBytes, shfile.h): from 256 KiB a mapping of its own that grows by
// mremap without copying the values, in 2 MiB pages from 4 MiB.
template <class T> class Col {
public:
    Col() = default;
    Col(Col &&o) noexcept { swap(o); }
    Col &operator=(Col &&o) noexcept
    {
        Col t;
        t.swap(o);
        swap(t);
        return *this;
    }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const T *data() const { return p_; }
    const T &operator[](size_t i) const { return p_[i]; }
    void push_back(T x)
    {
        if (n_ == cap_) grow(n_ + 1);
        p_[n_++] = x;
    }
    // Room for n values in all (an estimate): past its end the room takes
    // small pages (col_smallpages).
    void reserve(size_t n)
    {
        if (n <= cap_) return;
        grow(n);
        col_smallpages(p_, n * sizeof(T), cap_ * sizeof(T));
    }
    // n more values, uninitialised, at the end: their place (written by the caller).
    T *extend(size_t n)
    {
        if (n_ + n > cap_) grow(n_ + n);
        T *at = p_ + n_;
        n_ += n;
        return at;
    }
    T *data() { return p_; }
    void fit()  // the room past the values given back
    {
        b_.resize(n_ * sizeof(T));
        b_.shrink_to_fit();
        p_ = reinterpret_cast<T *>(b_.data());
        cap_ = n_;
    }
    void swap(Col &o) noexcept
    {
        b_.swap(o.b_);
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        std::swap(cap_, o.cap_);
    }

private:
    void grow(size_t n)
    {
        size_t c = cap_ < 512 ? 512 : cap_;
        while (c < n) c = c > SIZE_MAX / 32 ? n : c * 2;
        if (c > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        b_.resize(c * sizeof(T));
        p_ = reinterpret_cast<T *>(b_.data());
        cap_ = c;
    }
    UfBytes b_;                  // its size is the room: cap_ values
    T *p_ = nullptr;
    size_t n_ = 0, cap_ = 0;
};
// A numeric column, kept compact. While each of its values x is m / 10^k
// for a whole m that a narrow integer holds (k, the same for the whole
// column, at most 9), the column holds the m, in 1, 2 or 4 bytes each, and
// gives back m / 10^k (m when k is 0): the very double x was, since both
// are the double nearest to m / 10^k (m and 10^k are exact doubles, the
// division is rounded correctly, and so is the reading of a decimal text).
// The missing value is the narrow type's least value, a negative zero
// (as "-0.000" reads) the next one. A value that the form does not hold
// widens the column (its values rewritten once per widening); a value that
// none holds (more decimals, a long mantissa, an exponent beyond them, a
// NaN other than the missing value) makes it a column of doubles. A file of decimals as people write
// them takes a quarter of the room of its doubles.
class NumCol {
public:
    NumCol() = default;
    NumCol(NumCol &&o) noexcept { swap(o); }
    NumCol &operator=(NumCol &&o) noexcept
    {
        NumCol t;
        t.swap(o);
        swap(t);
        return *this;
    }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    double operator[](size_t i) const
    {
        int64_t m;
        switch (w_) {
        case 1: m = reinterpret_cast<const int8_t *>(b_.data())[i]; break;
        case 2: m = reinterpret_cast<const int16_t *>(b_.data())[i]; break;
        case 4: m = reinterpret_cast<const int32_t *>(b_.data())[i]; break;
        default: return reinterpret_cast<const double *>(b_.data())[i];
        }
        if (m <= lowest(w_) + 1) return m == lowest(w_) ? missing() : -0.0;
        return k_ ? double(m) / pow10(k_) : double(m);
    }
    void push_back(double x)
    {
        if (n_ == cap_) grow(n_ + 1);
        if (!put(n_, x)) {
            widen(x);
            put(n_, x);
        }
        ++n_;
    }
    // Room for n values in all (an estimate): past its end the room takes
    // small pages (col_smallpages).
    void reserve(size_t n);
    // The values of each part, one after the other from value at on (the
    // column sized for them beforehand: extend), in a form that holds all
    // of them (widen_for first); a part's values are moved by one thread,
    // the parts by several at once.
    void extend(size_t n);
    void widen_for(const NumCol &part);
    void place(size_t at, const NumCol &part);
    void fit();  // the room past the values given back
    void swap(NumCol &o) noexcept
    {
        b_.swap(o.b_);
        std::swap(n_, o.n_);
        std::swap(cap_, o.cap_);
        std::swap(w_, o.w_);
        std::swap(k_, o.k_);
        std::swap(lo_, o.lo_);
        std::swap(hi_, o.hi_);
    }
    int width() const { return w_; }     // bytes a value (8: doubles)
    int decimals() const { return k_; }  // k of a narrow form

private:
    static constexpr int64_t lowest(int w) { return -(int64_t(1) << (8 * w - 1)); }
    static double pow10(int k)
    {
        static constexpr double p[10] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
        return p[k];
    }
    static double missing()
    {
        const uint64_t b = RQ_MISSING_BITS;
        double d;
        std::memcpy(&d, &b, 8);
        return d;
    }
    static bool ismissing(double x)
    {
        uint64_t b;
        std::memcpy(&b, &x, 8);
        return b == RQ_MISSING_BITS;
    }
    // The m of x in k decimals, when there is one (|m| < 2^31; a negative
    // zero has none).
    static bool mant(double x, int k, int64_t *m)
    {
        const double y = k ? x * pow10(k) : x;
        if (!(y > -2147483647.0 && y < 2147483647.0)) return false;
        const int64_t r = int64_t(y + std::copysign(0.5, y));  // the nearest whole number (checked below)
        if ((k ? double(r) / pow10(k) : double(r)) != x || (r == 0 && std::signbit(x))) return false;
        *m = r;
        return true;
    }
    static bool negzero(double x) { return x == 0 && std::signbit(x); }
    // Writes x as value i in the present form; false when the form does not hold it.
    bool put(size_t i, double x)
    {
        if (w_ == 8) {
            reinterpret_cast<double *>(b_.data())[i] = x;
            return true;
        }
        int64_t m;
        if (ismissing(x)) m = lowest(w_);
        else if (negzero(x)) m = lowest(w_) + 1;
        else if (!mant(x, k_, &m) || m <= lowest(w_) + 1 || m >= -lowest(w_)) return false;
        else {
            if (m < lo_) lo_ = m;
            if (m > hi_) hi_ = m;
        }
        switch (w_) {
        case 1: reinterpret_cast<int8_t *>(b_.data())[i] = int8_t(m); break;
        case 2: reinterpret_cast<int16_t *>(b_.data())[i] = int16_t(m); break;
        default: reinterpret_cast<int32_t *>(b_.data())[i] = int32_t(m); break;
        }
        return true;
    }
    void grow(size_t n);
    void widen(double x);                 // to a form that holds the values and x
    void reform(int w, int k);            // the values rewritten in width w, k decimals
    UfBytes b_;                           // its size is the room: cap_ values of w_ bytes
    size_t n_ = 0, cap_ = 0;
    int w_ = 1, k_ = 0;                   // 1, 2, 4 or 8 (doubles); decimals
    int64_t lo_ = INT64_MAX, hi_ = INT64_MIN;  // the least and greatest m (narrow forms)
};
// The records the reader hands out, one byte per observation (the module
// never reads them: they are addresses): a mapping that is never touched,
// so it takes no memory.
class RowTags {
public:
    RowTags() = default;
    RowTags(const RowTags &) = delete;
    RowTags &operator=(const RowTags &) = delete;
    ~RowTags();
    void make(size_t n);         // n tags (the old ones let go); throws std::bad_alloc
    uint8_t *data() const { return p_; }

private:
    uint8_t *p_ = nullptr;
    size_t n_ = 0;
};

// A further open of a data set (dataset_open).
struct DsOpen {
    RqReader rd{};                          // must stay first: &rd is the handle
    DataSet *ds = nullptr;
    std::vector<RqVarDesc> vars;            // its descriptors (never reallocated)
    std::vector<std::string> fmtnames;      // and their format-name buffers
    std::string byline;                     // rqbyline's text through this open
};

struct DataSet {
    RqReader rd{};                          // must stay first: &rd is the handle the module sees
    std::string name;                       // member name (file stem)
    std::string path;                       // file read, "" for text
    int nvars = 0;
    int64_t nobs = 0;
    std::vector<RqVarDesc> vars;            // descriptor of variable v at vars[v - 1] (never reallocated)
    std::vector<std::string> names, labels; // texts the descriptors point to
    std::vector<std::string> orignames;     // per variable: the header's name when it had a dot (names: each read as _), else ""
    std::vector<std::string> fmtnames;      // 32-byte blank format-name buffers
    std::vector<NumCol> num;                // numeric variable v: num[v - 1], one value per observation
    UfBytes text;                           // the values of every character variable, one after the other
    std::vector<Col<uint64_t>> choff;       // character variable v: where each value starts in text
    std::vector<Col<uint32_t>> chlen;       // and its length
    RowTags rowtag;                         // one byte per observation: the record of observation i is &rowtag.data()[i]
    int64_t pos = -1;                       // index of the current observation, -1 before the first
    std::vector<uint8_t> fmtprepped;        // per variable: rqvarfmtprep was called
    long unprepfmt = 0;                     // formatted fetches of variables not prepared (should stay 0)
    long rewinds = 0;                       // rqdsrewind calls
    void *rewindarg = nullptr;              // reader argument of the last rqdsrewind
    long nextcalls = 0;                     // calls of the reader's own next routine
    std::vector<std::pair<int32_t, int>> statuses;  // (status, kind) handed to rqrdstatus
    // BY groups (dataset_setby, shby.cpp): the reader then sees one group at a time.
    std::vector<int32_t> byvars;            // signed variable numbers in BY order (negative: descending)
    std::vector<int64_t> grpstart;          // first observation of each group, then nobs
    int curgrp = -1;                        // current group (from 0); -1 every observation
    int64_t lo = 0, hi = -1;                // what the reader sees: observations lo .. hi - 1 (hi -1: to nobs)
    std::string byline;                     // rqbyline's text for the current group
    std::vector<std::string> notes;         // the reader's notes (a column read as character), one per column
    std::vector<std::unique_ptr<DsOpen>> opens;  // further opens, freed with the data set
    RqReader *cur = nullptr;                // the reader of the last fetch (null: rd): its record is current
};

// Out of memory while a data set is read: what() is "out of memory reading FILE".
struct OutOfMemory : std::bad_alloc {
    std::string msg;
    explicit OutOfMemory(std::string m) : msg(std::move(m)) {}
    const char *what() const noexcept override { return msg.c_str(); }
};

// Loading. Null with *error set ("<file>:<line>: <what>") when malformed, or
// "cannot open FILE: <system reason>" (also for a folder); throws
// OutOfMemory when the values do not fit.
// numeric: names of columns read as numbers whatever their header cell says
// (text in them is refused with its line), e.g. the job's time variable.
// A file with a description beside it (dataset_metapath: an output data
// set of this host) takes each column's type, length and label from it; the
// description must name the header's columns in order, or nothing loads.
DataSet *dataset_load(const std::string &csvpath, std::string *error,
                      const std::vector<std::string> *numeric = nullptr);
// The threads of dataset_load: 0 (the default) every core, 1 the calling
// thread alone. A large plain file is read in pieces, a thread each; any
// count gives the same data set and the same messages.
void dataset_setthreads(int n);
// The description of the variables of the data file csvpath:
// <folder>/<stem>.meta.json (see outds_meta in shoutds.h).
std::string dataset_metapath(const std::string &csvpath);
DataSet *dataset_parse(const std::string &csvtext, const std::string &name, std::string *error,
                       const std::vector<std::string> *numeric = nullptr);
void dataset_free(DataSet *ds);             // the handle becomes invalid

void *dataset_handle(DataSet *ds);          // the data set's own handle (&ds->rd)
void *dataset_open(DataSet *ds);            // a further open of ds (see Handles above); lives as long as ds
DataSet *dataset_of(const void *handle);    // the data set of a handle or of an open, null when not one
// The descriptor of variable varnum as seen through handle h (the data
// set's own, or the open's); null when h is no handle or varnum out of range.
RqVarDesc *handle_var(const void *h, int varnum);

// Variables: numbers run from 1 in column order; 0 = none.
int dataset_varnum(const DataSet *ds, const std::string &name);
// For a name that is not one of ds's: the name under which ds reads the
// column that name means (the header's dotted name, or the name with each
// . read as _), e.g. "in_subcohort" for "in.subcohort"; else "".
std::string dataset_readas(const DataSet *ds, const std::string &name);
RqVarDesc *dataset_var(DataSet *ds, int varnum);  // null when out of range
double dataset_num(const DataSet *ds, int64_t obs, int varnum);       // obs from 0
std::string dataset_chr(const DataSet *ds, int64_t obs, int varnum);  // blank-padded bytes

// The reader: rewind to before the first observation of the current BY
// group, or of the data (what rqdsrewind does).
void dataset_rewind(DataSet *ds);
int64_t dataset_lo(const DataSet *ds);   // first observation the reader sees
int64_t dataset_hi(const DataSet *ds);   // one past the last

// BY groups. dataset_setby checks that the data is in the order of the BY
// variables (name, descending) and splits it into groups where any BY value
// changes; false with *error naming the first observation out of order:
//   "observation 5 (line 6) is out of BY order: sex=1 grp=B after sex=2 grp=A"
// or a variable the data lacks. The group 0 is then current; an empty data
// set has no group. Values compare as the host orders BY values: numbers by
// value (missing first), texts by bytes (trailing blanks do not count).
struct ByVar {
    std::string var;
    bool descending = false;
};
bool dataset_setby(DataSet *ds, const std::vector<ByVar> &by, std::string *error);
int dataset_ngroups(const DataSet *ds);       // 0 without BY variables
// Makes group g (from 0) current: the reader, rqdsattr's observation count
// and rqbyline see it alone, and the reader is rewound to its first observation.
bool dataset_group(DataSet *ds, int g);
// The formatted value of BY variable v for observation obs as the module's
// formatted record-map slot holds it (format width when the variable has a
// format, else the character display length, else 12), trailing blanks
// removed; and that slot length. d: the descriptor to show it by (null: the
// data set's own).
int by_fmtlen(const RqVarDesc *d);
std::string by_fmtvalue(DataSet *ds, int64_t obs, int varnum, const RqVarDesc *d = nullptr);

// The one formatting routine of the host: the display text of a value of
// variable d, left-justified and blank-padded (or cut) to exactly width
// bytes in out. raw points to the double (numeric) or to storlen bytes
// (character). Numeric: missing "."; with a format W.D fixed point with D
// decimals in at most W characters (fewer decimals, then the best-width form,
// then W asterisks when it does not fit); without a format the best-width
// form in BESTW_DEFAULT characters: the %.Pg text with the largest P (15 down
// to 1) that fits, 0 for either zero. Character: the stored bytes without
// their leading blanks.
void format_value(const RqVarDesc *d, const void *raw, int width, char *out);
std::string format_value(const RqVarDesc *d, double x);  // numeric text without padding

}  // namespace sh
