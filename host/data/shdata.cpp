// The stand-in host's data sets (see shdata.h): CSV loading with libcsv (streamed), the
// descriptors, the reader and its next routine, record maps, the one value
// formatter, and the data services rqdsrewind, rqobsnext, rqobsrestart,
// rqobsread, rqobsnum, rqobschar, rqobsfmt, rqrecmapnew/add/end, rqrecget,
// rqvarfind, rqvarfmtprep, rqvarinfo and rqrdstatus.
//
// Failure injection: sh::failing(name) for the service names and for
// "rdnext" (the reader's own next routine).
#include "host/data/shdata.h"
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <csv.h>
#include <functional>
#include <string_view>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>
#include "abi/rqdctx.h"
#include "host/data/shoutds.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shbig.h"
#include "host/kernel/shtlcache.h"
#include "host/kernel/shprogress.h"

namespace sh {

static const double kMissing = [] {
    double d;
    uint64_t b = RQ_MISSING_BITS;
    std::memcpy(&d, &b, 8);
    return d;
}();

static bool ismiss(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return ((b >> 52) & 0x7ff) == 0x7ff;
}

// ------------------------------------------------------------------ registry
static std::mutex &regmu() { static std::mutex m; return m; }
static std::set<DataSet *> &registry() { static std::set<DataSet *> s; return s; }
static std::map<const void *, DsOpen *> &openreg() { static std::map<const void *, DsOpen *> s; return s; }

struct MapSlot {
    int varnum, offset, len, kind;
};
struct ShMap {
    RqRecMap rq;              // must stay first: the module sees an RqRecMap
    DataSet *ds;
    RqVarDesc *vars;          // the descriptors of the handle the map was made on
    int cap;                  // slot count given to rqrecmapnew
    bool ended = false;
    std::vector<MapSlot> slots;
};
static std::set<ShMap *> &maps() { static std::set<ShMap *> s; return s; }

void *dataset_handle(DataSet *ds) { return ds ? static_cast<void *>(&ds->rd) : nullptr; }

// The data set, the reader record and the descriptors behind a handle
// (all null when it is none).
struct Behind {
    DataSet *ds = nullptr;
    RqReader *rd = nullptr;
    RqVarDesc *vars = nullptr;
};

// Every data set freed moves the generation on (shtlcache.h): the handles
// and record maps a thread found last are live still while it is the one
// they were found in, so a fetch per observation takes no lock.
static std::atomic<uint64_t> g_dsgen{1};
static thread_local TlCache<const void *, Behind> t_behind;

static Behind behind(const void *handle)
{
    Behind b;
    if (!handle) return b;
    if (t_behind.find(handle, g_dsgen, &b)) return b;
    std::lock_guard<std::mutex> g(regmu());
    struct Put {  // a handle found is cached as it is returned
        const void *h;
        Behind &b;
        ~Put()
        {
            if (b.ds) t_behind.put(h, b, g_dsgen);
        }
    } put{handle, b};
    // rd is the first member, so the handle is the data set's (or the open's) address.
    DataSet *ds = reinterpret_cast<DataSet *>(const_cast<void *>(handle));
    if (registry().count(ds)) {
        b.ds = ds;
        b.rd = &ds->rd;
        b.vars = ds->vars.data();
        return b;
    }
    auto it = openreg().find(handle);
    if (it != openreg().end()) {
        b.ds = it->second->ds;
        b.rd = &it->second->rd;
        b.vars = it->second->vars.data();
    }
    return b;
}

DataSet *dataset_of(const void *handle) { return behind(handle).ds; }

RqVarDesc *handle_var(const void *h, int varnum)
{
    Behind b = behind(h);
    if (!b.ds || varnum < 1 || varnum > b.ds->nvars) return nullptr;
    return &b.vars[size_t(varnum - 1)];
}

void *dataset_open(DataSet *ds)
{
    if (!ds) return nullptr;
    auto o = std::make_unique<DsOpen>();
    o->ds = ds;
    o->rd.ops = ds->rd.ops;
    o->rd.flags = ds->rd.flags;
    o->vars = ds->vars;
    o->fmtnames = ds->fmtnames;
    for (size_t j = 0; j < o->vars.size(); ++j) {
        RqVarDesc &d = o->vars[j];
        if (j < o->fmtnames.size()) d.fmtname = o->fmtnames[j].data();
        d.fmthandle = nullptr;  // bound through the data set's own handle, not this one
        d.flags = uint16_t(d.flags & ~VARF_COPYMARK);
    }
    void *h = &o->rd;
    std::lock_guard<std::mutex> g(regmu());
    if (!registry().count(ds)) return nullptr;
    openreg()[h] = o.get();
    ds->opens.push_back(std::move(o));
    return h;
}

static thread_local TlCache<const ShMap *, bool> t_maps;

static ShMap *map_of(const void *m)
{
    if (!m) return nullptr;
    ShMap *p = reinterpret_cast<ShMap *>(const_cast<void *>(m));
    bool live = false;
    if (t_maps.find(p, g_dsgen, &live)) return p;
    std::lock_guard<std::mutex> g(regmu());
    if (!maps().count(p)) return nullptr;
    t_maps.put(p, true, g_dsgen);
    return p;
}

void dataset_free(DataSet *ds)
{
    if (!ds) return;
    {
        std::lock_guard<std::mutex> g(regmu());
        if (!registry().erase(ds)) return;
        g_dsgen.fetch_add(1, std::memory_order_acq_rel);
        for (const auto &o : ds->opens) openreg().erase(&o->rd);
        for (auto it = maps().begin(); it != maps().end();) {
            if ((*it)->ds == ds) {
                delete *it;
                it = maps().erase(it);
            } else {
                ++it;
            }
        }
    }
    delete ds;
}

// ------------------------------------------------------------------ variables
int dataset_varnum(const DataSet *ds, const std::string &name)
{
    if (!ds) return 0;
    const uint8_t *t = host().colltab;
    for (int v = 0; v < ds->nvars; ++v) {
        const std::string &n = ds->names[size_t(v)];
        if (n.size() != name.size()) continue;
        bool eq = true;
        for (size_t i = 0; i < n.size() && eq; ++i) eq = t[uint8_t(n[i])] == t[uint8_t(name[i])];
        if (eq) return v + 1;
    }
    return 0;
}

std::string dataset_readas(const DataSet *ds, const std::string &name)
{
    if (!ds || dataset_varnum(ds, name)) return {};
    std::string dots = name;
    for (char &ch : dots)
        if (ch == '.') ch = '_';
    const uint8_t *t = host().colltab;
    auto same = [t](const std::string &a, const std::string &b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (t[uint8_t(a[i])] != t[uint8_t(b[i])]) return false;
        return true;
    };
    for (size_t j = 0; j < ds->orignames.size(); ++j)
        if (!ds->orignames[j].empty() && same(ds->orignames[j], name)) return ds->names[j];
    if (int v = dots != name ? dataset_varnum(ds, dots) : 0) return ds->names[size_t(v - 1)];
    return {};
}

RqVarDesc *dataset_var(DataSet *ds, int varnum)
{
    if (!ds || varnum < 1 || varnum > ds->nvars) return nullptr;
    return &ds->vars[size_t(varnum - 1)];
}

// The observation index of a record pointer the reader handed out (the
// record of observation i is &rowtag[i]: the module never reads it).
static int64_t row_of(const DataSet *ds, const void *rec)
{
    return static_cast<const uint8_t *>(rec) - ds->rowtag.data();
}

// The stored bytes of character variable v of observation i: the value,
// blank-padded to the variable's storage length.
static void chr_bytes(const DataSet *ds, int64_t i, int v, char *out, int len)
{
    size_t a = size_t(ds->choff[size_t(v - 1)][size_t(i)]), n = ds->chlen[size_t(v - 1)][size_t(i)];
    size_t k = n < size_t(len) ? n : size_t(len);
    if (k) std::memcpy(out, ds->text.data() + a, k);  // a set of empty values has no text block
    std::memset(out + k, ' ', size_t(len) - k);
}

// The raw value of variable v of the observation of record rec: the double,
// or the blank-padded stored bytes (kept in *scratch).
static const void *raw_of(const DataSet *ds, const void *rec, int v, std::string *scratch)
{
    int64_t i = row_of(ds, rec);
    if (ds->vars[size_t(v - 1)].type == 1) {
        const double x = ds->num[size_t(v - 1)][size_t(i)];
        scratch->resize(sizeof x);
        std::memcpy(scratch->data(), &x, sizeof x);
        return scratch->data();
    }
    scratch->assign(size_t(ds->vars[size_t(v - 1)].storlen), ' ');
    chr_bytes(ds, i, v, scratch->data(), int(scratch->size()));
    return scratch->data();
}

double dataset_num(const DataSet *ds, int64_t obs, int varnum) { return ds->num[size_t(varnum - 1)][size_t(obs)]; }

std::string dataset_chr(const DataSet *ds, int64_t obs, int varnum)
{
    std::string s(size_t(ds->vars[size_t(varnum - 1)].storlen), ' ');
    chr_bytes(ds, obs, varnum, s.data(), int(s.size()));
    return s;
}

// ------------------------------------------------------------------ formatting
// Best-width form: the %.Pg text with the largest P (15 down to 1) that fits
// in w characters; "-0" is written "0"; nothing fits: w asterisks.
static std::string best_text(double x, int w)
{
    if (x == 0) return "0";
    char b[64];
    for (int p = 15; p >= 1; --p) {
        int n = std::snprintf(b, sizeof b, "%.*g", p, x);
        if (n > 0 && n <= w) return b;
    }
    return std::string(size_t(w > 0 ? w : 1), '*');
}

std::string format_value(const RqVarDesc *d, double x)
{
    if (ismiss(x)) return ".";
    if (d && d->fmtw > 0) {
        int w = d->fmtw;
        char b[400];
        for (int dec = d->fmtd > 0 ? d->fmtd : 0; dec >= 0; --dec) {
            int n = std::snprintf(b, sizeof b, "%.*f", dec, x);
            if (n > 0 && n <= w) {
                std::string s(b);
                if (s.find_first_not_of("-0.") == std::string::npos && s[0] == '-') s.erase(0, 1);  // -0.00
                return s;
            }
        }
        return best_text(x, w);
    }
    return best_text(x, BESTW_DEFAULT);
}

void format_value(const RqVarDesc *d, const void *raw, int width, char *out)
{
    if (!out || width <= 0) return;
    std::string s;
    if (d && d->type == 2) {
        const char *p = static_cast<const char *>(raw);
        int n = d->storlen;
        s.assign(p ? p : "", p ? size_t(n) : 0);
        size_t lead = s.find_first_not_of(' ');
        s = lead == std::string::npos ? std::string() : s.substr(lead);
    } else {
        double x = kMissing;
        if (raw) std::memcpy(&x, raw, 8);
        s = format_value(d, x);
    }
    size_t n = s.size() < size_t(width) ? s.size() : size_t(width);
    std::memcpy(out, s.data(), n);
    std::memset(out + n, ' ', size_t(width) - n);
}

// ------------------------------------------------------------------ storage
void col_smallpages(void *p, size_t used, size_t room)
{
    constexpr uintptr_t H = uintptr_t(2) << 20;
    const uintptr_t b = reinterpret_cast<uintptr_t>(p), end = b + used;
    const uintptr_t a = (end & (H - 1)) < H / 2 ? end & ~(H - 1) : (end + H - 1) & ~(H - 1),
                    e = (b + room) & ~uintptr_t(4095);
    if (room >= 2 * H && a >= b && e > a) madvise(reinterpret_cast<void *>(a), e - a, MADV_NOHUGEPAGE);
}

void NumCol::grow(size_t n)
{
    size_t c = cap_ < 512 ? 512 : cap_;
    while (c < n) c = c > SIZE_MAX / 32 ? n : c * 2;
    if (c > SIZE_MAX / 8) throw std::bad_alloc();
    b_.resize(c * size_t(w_));
    cap_ = c;
}

void NumCol::reserve(size_t n)
{
    if (n <= cap_) return;
    grow(n);
    col_smallpages(b_.data(), n * size_t(w_), cap_ * size_t(w_));
}

void NumCol::extend(size_t n)
{
    if (n_ + n > cap_) grow(n_ + n);
    n_ += n;
}

void NumCol::fit()
{
    b_.resize(n_ * size_t(w_));
    b_.shrink_to_fit();
    cap_ = n_;
}

namespace {
// The narrowest width from w on that holds every m in [lo, hi] (none: lo >
// hi), the two least ones apart (the missing value, a negative zero); 8
// when none of 1, 2, 4 does.
int width_for(int w, int64_t lo, int64_t hi)
{
    for (int v : {1, 2, 4})
        if (v >= w && (lo > hi || (lo > -(int64_t(1) << (8 * v - 1)) + 1 && hi < (int64_t(1) << (8 * v - 1))))) return v;
    return 8;
}

// m * 10^d, or false when it leaves the 32-bit range (d from 0 to 9).
bool scaled(int64_t m, int d, int64_t *out)
{
    static constexpr int64_t p[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    const int64_t r = m * p[d];  // |m| < 2^31 and p[d] < 2^30: no overflow
    if (r <= -(int64_t(1) << 31) + 1 || r >= (int64_t(1) << 31)) return false;
    *out = r;
    return true;
}
}  // namespace

void NumCol::widen(double x)
{
    int w = 8, k = k_;
    if (!std::isnan(x))
        for (; k <= 9; ++k) {
            int64_t m, lo = lo_, hi = hi_;
            if (!mant(x, k, &m)) continue;
            if (lo <= hi && (!scaled(lo, k - k_, &lo) || !scaled(hi, k - k_, &hi))) break;
            w = width_for(w_, std::min(lo, m), std::max(hi, m));
            break;
        }
    reform(w, w == 8 ? k_ : k);
}

void NumCol::widen_for(const NumCol &part)
{
    if (w_ == 8) return;
    if (part.w_ == 8) {
        reform(8, k_);
        return;
    }
    const int k = std::max(k_, part.k_);
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const NumCol *c : {static_cast<const NumCol *>(this), &part})
        if (c->lo_ <= c->hi_) {
            int64_t a, b;
            if (!scaled(c->lo_, k - c->k_, &a) || !scaled(c->hi_, k - c->k_, &b)) {
                reform(8, k_);
                return;
            }
            lo = std::min(lo, a);
            hi = std::max(hi, b);
        }
    const int w = width_for(std::max(w_, part.w_), lo, hi);
    reform(w, w == 8 ? k_ : k);
    if (w != 8 && lo <= hi) {
        lo_ = lo;
        hi_ = hi;
    }
}

void NumCol::reform(int w, int k)
{
    if (w == w_ && k == k_) return;
    const int ow = w_, ok = k_;
    if (cap_ && w > ow) b_.resize(cap_ * size_t(w));
    uint8_t *b = b_.data();
    // From the last value back: value i's new place is at or after its old
    // one, and past the old places of the values before it.
    for (size_t i = n_; i-- > 0;) {
        int64_t m;
        switch (ow) {
        case 1: m = reinterpret_cast<const int8_t *>(b)[i]; break;
        case 2: m = reinterpret_cast<const int16_t *>(b)[i]; break;
        default: m = reinterpret_cast<const int32_t *>(b)[i]; break;
        }
        if (w == 8) {
            reinterpret_cast<double *>(b)[i] = m == lowest(ow) ? missing() : m == lowest(ow) + 1 ? -0.0
                                               : ok ? double(m) / pow10(ok) : double(m);
            continue;
        }
        if (m <= lowest(ow) + 1) m = lowest(w) + (m - lowest(ow));
        else scaled(m, k - ok, &m);
        switch (w) {
        case 1: reinterpret_cast<int8_t *>(b)[i] = int8_t(m); break;
        case 2: reinterpret_cast<int16_t *>(b)[i] = int16_t(m); break;
        default: reinterpret_cast<int32_t *>(b)[i] = int32_t(m); break;
        }
    }
    if (lo_ <= hi_ && w != 8) {
        scaled(lo_, k - ok, &lo_);
        scaled(hi_, k - ok, &hi_);
    }
    w_ = w;
    k_ = k;
}

void NumCol::place(size_t at, const NumCol &part)
{
    uint8_t *b = b_.data();
    const uint8_t *pb = part.b_.data();
    for (size_t i = 0; i < part.n_; ++i) {
        if (w_ == 8) {
            reinterpret_cast<double *>(b)[at + i] = part[i];
            continue;
        }
        int64_t m;
        switch (part.w_) {
        case 1: m = reinterpret_cast<const int8_t *>(pb)[i]; break;
        case 2: m = reinterpret_cast<const int16_t *>(pb)[i]; break;
        default: m = reinterpret_cast<const int32_t *>(pb)[i]; break;
        }
        if (m <= lowest(part.w_) + 1) m = lowest(w_) + (m - lowest(part.w_));
        else scaled(m, k_ - part.k_, &m);
        switch (w_) {
        case 1: reinterpret_cast<int8_t *>(b)[at + i] = int8_t(m); break;
        case 2: reinterpret_cast<int16_t *>(b)[at + i] = int16_t(m); break;
        default: reinterpret_cast<int32_t *>(b)[at + i] = int32_t(m); break;
        }
    }
}

RowTags::~RowTags()
{
    if (p_) munmap(p_, n_);
}

void RowTags::make(size_t n)
{
    if (p_) munmap(p_, n_);
    p_ = nullptr;
    n_ = 0;
    if (n == 0) return;
    void *q = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (q == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<uint8_t *>(q);
    n_ = n;
}

// ------------------------------------------------------------------ loading
// The reader streams: the file goes through one buffer, libcsv's callbacks
// receive each field as it ends, and each field goes at once into its
// column (numbers through std::from_chars, texts appended to the one text
// block). The columns are reserved from the file's length after the first
// rows and grow without being copied. Beyond the stored values the loader
// holds the header, one field and a few counters; every number reads back
// exactly as written.
namespace {

constexpr size_t kFieldMax = size_t(1) << 20;   // longest field, and longest header row
constexpr size_t kBufSize = size_t(256) << 10;  // read buffer (kept in the core's cache between read and parse)

// A column as a description (<stem>.meta.json) gives it.
struct MetaVar {
    std::string name, label;
    bool chr = false;
    int len = 0;
};

struct ColSpec {
    std::string name, label;
    std::string orig;          // the header's name when it has a dot, each read as _ (name), else 
    bool chr = false;
    bool numforced = false;    // NAME# or a numeric role of the job: text is refused
    bool role = false;         // numforced by a role of the job (a response variable)
    bool inferred = false;     // character because its values are not all numbers (NA is then missing)
    int w = 0, d = 0;          // declared width and decimals (0: none)
};

// What a first reading found: columns without a suffix holding text, each
// with the line and the text of its first such value.
struct TextCol {
    size_t col;
    long line;
    std::string value;
};

// libcsv grows its field buffer through this routine: a field that would
// need more than kFieldMax bytes is refused (the parser then answers
// CSV_ENOMEM, which the loader reports as a field that is too long).
thread_local bool t_toolong = false;
void *csv_grow(void *p, size_t n)
{
    if (n > kFieldMax + 32768) {
        t_toolong = true;
        return nullptr;
    }
    return std::realloc(p, n);
}

std::string_view trim(std::string_view s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string_view::npos) return {};
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// A numeric cell: empty, ".", "NA" or a not-a-number ("NaN", as R's is.na
// takes it) is missing; otherwise a finite decimal number (a leading '+'
// allowed, subnormal values included) that std::from_chars reads whole.
// (from_chars in the general format reads only decimal digits, a point, an
// exponent and a sign, or "inf", "infinity" and "nan" in any case: nothing
// else passes.) An infinite value ("Inf", "-Inf") is NUM_INF.
enum NumRc { NUM_OK, NUM_BAD, NUM_RANGE, NUM_INF };
NumRc parse_number(std::string_view cell, double *x)
{
    const char *b = cell.data(), *e = b + cell.size();
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
    const size_t n = size_t(e - b);
    if (n == 0 || (n == 1 && *b == '.') || (n == 2 && b[0] == 'N' && b[1] == 'A')) { *x = kMissing; return NUM_OK; }
    if (*b == '+' && n > 1 && b[1] != '-' && b[1] != '+') ++b;
    double v = 0;
    auto r = std::from_chars(b, e, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range && r.ptr == e) return NUM_RANGE;
    if (r.ec != std::errc() || r.ptr != e) return NUM_BAD;
    if (std::isinf(v)) return NUM_INF;
    *x = std::isnan(v) ? kMissing : v;
    return NUM_OK;
}

const char *const kNameRule =
    "a name starts with a letter or _, goes on with letters, digits or _, and has at most 32 characters";

bool parse_spec(std::string_view cell, ColSpec *c, std::string *why)
{
    std::string s(cell);
    size_t eq = s.find('=');
    if (eq != std::string::npos) {
        c->label = std::string(trim(std::string_view(s).substr(eq + 1)));
        s.resize(eq);
    }
    s = std::string(trim(s));
    size_t colon = s.find(':');
    std::string fmt;
    if (colon != std::string::npos) {
        fmt = std::string(trim(std::string_view(s).substr(colon + 1)));
        s = std::string(trim(std::string_view(s).substr(0, colon)));
    }
    if (!s.empty() && s.back() == '$') {
        c->chr = true;
        s = std::string(trim(std::string_view(s).substr(0, s.size() - 1)));
    } else if (!s.empty() && s.back() == '#') {
        c->numforced = true;
        s = std::string(trim(std::string_view(s).substr(0, s.size() - 1)));
    }
    if (s.empty()) { *why = "empty column name"; return false; }
    // R's names (in.subcohort, hos.cat) hold dots: each is read as _ (a
    // name the job and the effect lists can write); begin_data keeps the
    // name apart from the other columns' and the data set's note says it.
    if (s.find('.') != std::string::npos) {
        c->orig = s;
        for (char &ch : s)
            if (ch == '.') ch = '_';
    }
    bool ok = s.size() <= 32;
    for (size_t i = 0; i < s.size() && ok; ++i) {
        unsigned char ch = uint8_t(s[i]);
        ok = std::isalpha(ch) || ch == '_' || (i > 0 && std::isdigit(ch));
    }
    if (!ok) {
        const std::string &shown = c->orig.empty() ? s : c->orig;
        *why = "bad column name \"" + shown.substr(0, 40) + (shown.size() > 40 ? "..." : "") + "\": " + kNameRule;
        return false;
    }
    c->name = s;
    if (colon != std::string::npos) {
        int w = 0, d = 0;
        char tail = 0;
        int n = std::sscanf(fmt.c_str(), "%d.%d%c", &w, &d, &tail);
        bool fok = (n == 1 && fmt.find('.') == std::string::npos) ||
                   (n == 1 && fmt.size() >= 2 && fmt.back() == '.' && fmt.find('.') == fmt.size() - 1) || n == 2;
        if (!fok || w < 1 || w > 32 || d < 0 || d > 31 || d >= w || (c->chr && d != 0) ||
            fmt.find_first_not_of("0123456789.") != std::string::npos) {
            *why = "bad format \"" + fmt + "\" of column " + s + " (W or W.D: a width of 1 to 32, fewer decimals)";
            return false;
        }
        c->w = w;
        c->d = d;
    }
    return true;
}

struct Loader {
    std::string file;
    std::string err;
    long line = 0;             // physical line being fed
    long recstart = 0;         // line on which the current record began
    bool inrec = false;
    bool header = true;
    std::vector<std::string> head;
    size_t headbytes = 0;
    std::vector<ColSpec> cols;
    DataSet *ds = nullptr;
    size_t nf = 0;             // fields of the current record so far
    int64_t nrows = 0;
    uint64_t sizehint = 0;     // bytes of the file, 0 when unknown
    uint64_t fed = 0;          // bytes given to the parser so far
    const std::vector<std::string> *numeric = nullptr;  // names read as numbers whatever the suffix says
    const std::vector<size_t> *astext = nullptr;        // columns a first reading found text in
    const std::vector<MetaVar> *meta = nullptr;         // the file's description, when it has one
    std::string metafile;
    std::vector<TextCol> found;                          // columns without a suffix found holding text
    std::vector<TextCol> infinite;                       // numeric columns holding an infinite value: the first of each
    std::vector<char> istext;                            // per column: in found (its values no longer kept)
    std::vector<char> numok;                             // per column: numeric, its values kept (not in found)
    std::vector<char> logical;                           // per column: a role column that held TRUE or FALSE
    bool rownames = false;                               // the first header cell was empty (R's row names)
    uint64_t cellbytes = 0;                              // bytes of the data rows' fields, a separator each
    // Without lines (a reading that the caller can repeat), the physical
    // lines are not counted: the first failure or text in a numeric column
    // stops the reading with redo set, and the caller reads the file again
    // with lines, which gives the same callbacks and so the same message.
    bool lines = true;
    bool redo = false;
    bool probing = false;      // a column without a suffix holds text: the values are not kept

    void setup(DataSet *d, const std::string &f, uint64_t hint, const std::vector<std::string> *num,
               const std::vector<MetaVar> *m, const std::string &mf)
    {
        file = f;
        ds = d;
        sizehint = hint;
        numeric = num;
        meta = m;
        metafile = mf;
    }
    void fail(long ln, const std::string &what)
    {
        if (!lines) {
            redo = true;
            if (err.empty()) err = "?";
            return;
        }
        if (err.empty()) err = file + ":" + std::to_string(ln) + ": " + what;
    }
    void begin_data();
    void field(std::string_view s);
    void record();
    void reserve();
    void probe();
};

void cb_field(void *s, size_t len, void *data)
{
    Loader *L = static_cast<Loader *>(data);
    if (L->err.empty()) L->field(std::string_view(s ? static_cast<const char *>(s) : "", len));
}

void cb_record(int, void *data)
{
    Loader *L = static_cast<Loader *>(data);
    if (L->err.empty()) L->record();
    L->inrec = false;
}

void Loader::begin_data()
{
    std::string why;
    if (head.empty()) { fail(1, "no header row"); return; }
    cols.assign(head.size(), ColSpec{});
    // R's write.csv heads its column of row names with an empty cell.
    if (head.size() > 1 && trim(head[0]).empty()) {
        head[0] = "rownames";
        rownames = true;
    }
    for (size_t j = 0; j < head.size(); ++j)
        if (!parse_spec(head[j], &cols[j], &why)) { fail(1, why); return; }
    std::set<std::string> seen, given;  // names as dataset_varnum compares them; the header's own
    const uint8_t *t = host().colltab;
    auto key = [t](std::string k) {
        for (char &ch : k) ch = char(t[uint8_t(ch)]);
        return k;
    };
    for (size_t j = 0; j < cols.size(); ++j) {
        const std::string &own = cols[j].orig.empty() ? cols[j].name : cols[j].orig;
        if (!given.insert(key(own)).second) {
            fail(1, "duplicate column name \"" + own + "\"");
            return;
        }
        if (cols[j].orig.empty()) seen.insert(key(cols[j].name));
    }
    // A dotted name read as another column's name (a.b beside a_b) is kept
    // apart as R's make.unique would: a_b_1, a_b_2, ... (the note says so).
    std::string renamed;
    for (size_t j = 0; j < cols.size(); ++j) {
        ColSpec &c = cols[j];
        if (c.orig.empty()) continue;
        std::string base = c.name, taken;
        for (int k = 1; seen.count(key(c.name)) && k < 100000; ++k) {
            taken = base;
            c.name = base + "_" + std::to_string(k);
        }
        if (c.name.size() > 32 || seen.count(key(c.name))) {
            fail(1, "bad column name \"" + c.orig + "\": read as " + base + ", the name of another column, and " +
                        c.name + " is longer than 32 characters");
            return;
        }
        seen.insert(key(c.name));
        renamed += (renamed.empty() ? "" : ", ") + c.orig + " as " + c.name +
                   (taken.empty() ? "" : " (" + taken + " is another column's name)");
    }
    if (!renamed.empty())
        ds->notes.push_back("the names with a dot are read with _ in its place, as a job names them: " + renamed);
    if (meta) {
        // The description holds what the header does not: types, lengths, labels.
        if (meta->size() != cols.size()) {
            fail(1, std::to_string(cols.size()) + " columns, but " + metafile + " describes " +
                        std::to_string(meta->size()));
            return;
        }
        for (size_t j = 0; j < cols.size(); ++j) {
            const MetaVar &m = (*meta)[j];
            if (m.name != cols[j].name) {
                fail(1, "column " + std::to_string(j + 1) + " is " + cols[j].name + ", but " + metafile +
                            " describes " + m.name);
                return;
            }
            cols[j].chr = m.chr;
            cols[j].numforced = !m.chr;
            if (m.chr && m.len > 0) cols[j].w = m.len;
            if (cols[j].label.empty()) cols[j].label = m.label;
        }
    }
    const uint8_t *ct = host().colltab;
    auto same = [ct](const std::string &a, const std::string &b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (ct[uint8_t(a[i])] != ct[uint8_t(b[i])]) return false;
        return true;
    };
    for (ColSpec &c : cols)
        if (numeric && !c.chr)
            for (const std::string &n : *numeric)
                if (same(n, c.name)) c.numforced = c.role = true;
    if (astext)
        for (size_t j : *astext)
            if (j < cols.size()) cols[j].chr = cols[j].inferred = true;
    istext.assign(cols.size(), 0);
    numok.assign(cols.size(), 0);
    logical.assign(cols.size(), 0);
    for (size_t j = 0; j < cols.size(); ++j) numok[j] = !cols[j].chr;
    ds->nvars = int(cols.size());
    ds->names.resize(cols.size());
    for (size_t j = 0; j < cols.size(); ++j) ds->names[j] = cols[j].name;
    ds->orignames.assign(cols.size(), std::string());
    for (size_t j = 0; j < cols.size(); ++j) ds->orignames[j] = cols[j].orig;
    ds->vars.assign(cols.size(), RqVarDesc{});
    ds->labels.resize(cols.size());
    ds->fmtnames.assign(cols.size(), std::string(32, ' '));
    ds->fmtprepped.assign(cols.size(), 0);
    ds->num.resize(cols.size());
    ds->choff.resize(cols.size());
    ds->chlen.resize(cols.size());
    for (size_t j = 0; j < cols.size(); ++j) {
        ds->labels[j] = cols[j].label;
        ds->vars[j].type = cols[j].chr ? 2 : 1;
        ds->vars[j].storlen = cols[j].chr ? (cols[j].w > 0 ? cols[j].w : 1) : 8;
    }
    head.clear();
    head.shrink_to_fit();
}

// After the first rows, the columns are sized for the whole file from its
// length, so that they are not copied as they grow.
void Loader::reserve()
{
    if (!sizehint || !cellbytes || nrows <= 0 || probing) return;
    double per = double(cellbytes) / double(nrows);
    size_t want = size_t(double(sizehint) / per * 1.02) + 16;
    for (size_t j = 0; j < cols.size(); ++j) {
        if (istext[j]) continue;
        if (cols[j].chr) {
            ds->choff[j].reserve(want);
            ds->chlen[j].reserve(want);
        }
        else {
            ds->num[j].reserve(want);
        }
    }
}

void Loader::field(std::string_view s)
{
    // The common case first: a number (or a missing value) in a numeric column.
    if (nf < numok.size() && numok[nf] && s.size() <= kFieldMax) {
        double x;
        if (parse_number(s, &x) == NUM_OK) {
            cellbytes += s.size() + 1;
            if (!probing) ds->num[nf].push_back(x);
            ++nf;
            return;
        }
    }
    if (s.size() > kFieldMax) { fail(header ? 1 : recstart, "field longer than 1 MiB"); return; }
    if (header) {
        headbytes += s.size() + 1;
        if (headbytes > kFieldMax) { fail(1, "header row longer than 1 MiB"); return; }
        head.emplace_back(s);
        return;
    }
    if (nf >= cols.size()) {
        fail(recstart, "ragged row: more than " + std::to_string(cols.size()) + " fields, the header has " +
                           std::to_string(cols.size()));
        return;
    }
    const ColSpec &c = cols[nf];
    const size_t v = nf++;
    cellbytes += s.size() + 1;
    if (c.chr) {
        if (c.w > 0 && s.size() > size_t(c.w)) {
            fail(recstart, "value of " + c.name + " longer than its width " + std::to_string(c.w));
            return;
        }
        if (probing) return;
        if (c.inferred && trim(s) == "NA") s = std::string_view();  // R's missing value
        const size_t at = ds->text.size();
        ds->choff[v].push_back(uint64_t(at));
        ds->chlen[v].push_back(uint32_t(s.size()));
        ds->text.resize(at + s.size());
        if (!s.empty()) std::memcpy(ds->text.data() + at, s.data(), s.size());
        if (int(s.size()) > ds->vars[v].storlen) ds->vars[v].storlen = int(s.size());
        return;
    }
    if (istext[v]) return;  // read again as text
    double x;
    NumRc rc = parse_number(s, &x);
    if (rc == NUM_BAD && !c.numforced) {
        // A column without a suffix holding text is character: the file is
        // read again with it so (its numbers kept as written).
        if (!lines) {
            fail(0, std::string());  // its line is wanted: read with lines
            return;
        }
        istext[v] = 1;
        numok[v] = 0;
        found.push_back({v, recstart, std::string(s.substr(0, 40))});
        probe();
        return;
    }
    if (rc == NUM_BAD && c.role) {
        // R's write.csv writes a logical column as TRUE and FALSE: in a
        // role that takes numbers (an event indicator, mostly) they are 1
        // and 0, and the data set's note says so.
        const std::string_view t = trim(s);
        if (t == "TRUE" || t == "FALSE") {
            logical[v] = 1;
            if (!probing) ds->num[v].push_back(t == "TRUE" ? 1.0 : 0.0);
            return;
        }
    }
    if (rc == NUM_INF) {
        // Refused once the column is known to be numeric (a later text
        // makes it character, "Inf" one of its values).
        const std::string what = "infinite value \"" + std::string(s.substr(0, 40)) + "\" in numeric column " + c.name +
                                 ": a number must be finite (NA, NaN and empty values are missing)";
        if (c.numforced || !lines) {
            fail(recstart, what);
            return;
        }
        bool seen = false;
        for (const TextCol &f : infinite) seen = seen || f.col == v;
        if (!seen) infinite.push_back({v, recstart, what});
        if (!probing) ds->num[v].push_back(kMissing);
        return;
    }
    if (rc != NUM_OK) {
        fail(recstart, "unreadable number \"" + std::string(s.substr(0, 40)) + (s.size() > 40 ? "..." : "") +
                           "\" in numeric column " + c.name + (rc == NUM_RANGE ? " (out of range)" : "") +
                           (c.role ? ": the job's time, censor, freq and weight variables hold numbers; leave missing values empty or NA"
                                   : ": write the column as " + c.name + "$ for text, or leave missing values empty or NA"));
        return;
    }
    if (!probing) ds->num[v].push_back(x);
}

// The file will be read again: from here on the values are only checked
// (for the messages, and for more columns holding text), not kept.
void Loader::probe()
{
    if (probing) return;
    probing = true;
    for (size_t j = 0; j < cols.size(); ++j) {
        NumCol().swap(ds->num[j]);
        Col<uint64_t>().swap(ds->choff[j]);
        Col<uint32_t>().swap(ds->chlen[j]);
    }
    UfBytes().swap(ds->text);
}

void Loader::record()
{
    if (header) {
        header = false;
        begin_data();
        return;
    }
    if (nf != cols.size()) {
        fail(recstart, "ragged row: " + std::to_string(nf) + " fields, the header has " + std::to_string(cols.size()));
        return;
    }
    nf = 0;
    if (++nrows == 4096) reserve();
}

// Feeds one piece of the file to the parser: with lines, line by line (for
// the line numbers of the messages); without, the piece at once.
// bol: the piece starts a physical line.
struct Feeder {
    Loader &L;
    csv_parser &p;
    bool bol = true;
    bool first = true;         // nothing fed yet: a byte-order mark may come

    // One call of the parser over s[0, k); false when it stopped.
    bool parse(const char *s, size_t k)
    {
        t_toolong = false;
        if (csv_parse(&p, s, k, cb_field, cb_record, &L) == k) return true;
        if (csv_error(&p) == CSV_ENOMEM && t_toolong) L.fail(L.inrec ? L.recstart : L.line, "field longer than 1 MiB");
        else if (csv_error(&p) == CSV_ENOMEM) throw std::bad_alloc();
        else L.fail(L.inrec ? L.recstart : L.line, std::string("bad quoting: ") + csv_strerror(csv_error(&p)));
        return false;
    }

    void feed(const char *s, size_t n)
    {
        if (first && n > 0) {
            first = false;
            if (n >= 3 && uint8_t(s[0]) == 0xEF && uint8_t(s[1]) == 0xBB && uint8_t(s[2]) == 0xBF) {
                s += 3;
                n -= 3;
                L.fed += 3;
            }
        }
        if (!L.lines) {
            if (n > 0 && parse(s, n)) L.fed += n;
            return;
        }
        while (n > 0 && L.err.empty()) {
            const char *e = static_cast<const char *>(std::memchr(s, '\n', n));
            size_t k = e ? size_t(e - s) + 1 : n;
            if (bol) {
                ++L.line;
                if (!L.inrec && s[0] != '\n' && s[0] != '\r') {
                    L.recstart = L.line;
                    L.inrec = true;
                }
            }
            parse(s, k);
            L.fed += k;
            bol = e != nullptr;
            s += k;
            n -= k;
        }
    }
};

// The CSV parser of one reading, freed with it.
struct CsvParser {
    csv_parser p;
    CsvParser()
    {
        if (csv_init(&p, CSV_STRICT | CSV_STRICT_FINI) != 0) throw std::bad_alloc();
        csv_set_realloc_func(&p, csv_grow);
        csv_set_blk_size(&p, 16384);
    }
    ~CsvParser() { csv_free(&p); }
    CsvParser(const CsvParser &) = delete;
    CsvParser &operator=(const CsvParser &) = delete;
};

using Source = std::function<long(char *buf, size_t cap, std::string *why)>;  // bytes read, 0 at the end, -1 failed

DataSet *finish(Loader &L, std::unique_ptr<DataSet> ds, const std::vector<TextCol> *found, const std::string &name,
                const std::string &path);

// One reading of the file. Columns without a suffix found holding text go
// to *found (the load then returns null with no error: the caller reads
// the file again with them in astext). Without lines, a reading that needs
// them returns null with *redo set (and nothing else).
DataSet *load_once(const Source &src, uint64_t sizehint, const std::string &file, const std::string &name,
                   const std::string &path, std::string *error, const std::vector<std::string> *numeric,
                   const std::vector<size_t> *astext, std::vector<TextCol> *found,
                   const std::vector<MetaVar> *meta, const std::string &metafile, bool lines, bool *redo)
{
    auto ds = std::make_unique<DataSet>();
    Loader L;
    L.setup(ds.get(), file, sizehint, numeric, meta, metafile);
    L.astext = astext;
    L.lines = lines;
    CsvParser cp;
    Feeder f{L, cp.p};
    std::unique_ptr<char[]> buf(new char[kBufSize]);  // not zero-filled: read() writes it
    for (;;) {
        std::string why;
        long n = src(buf.get(), kBufSize, &why);
        if (n < 0) {
            if (error) *error = "cannot read " + file + ": " + why;
            return nullptr;
        }
        if (n == 0) break;
        f.feed(buf.get(), size_t(n));
        if (!L.err.empty()) break;
    }
    if (L.err.empty() && csv_fini(&cp.p, cb_field, cb_record, &L) != 0)
        L.fail(L.inrec ? L.recstart : L.line, "bad quoting: unterminated quoted field");
    if (L.err.empty() && L.header) L.fail(1, "no header row");
    if (L.err.empty() && L.found.empty())  // the first infinite value of a column that stayed numeric
        for (const TextCol &f : L.infinite)
            if (!L.istext[f.col] && !L.cols[f.col].chr) {
                L.fail(f.line, f.value);
                break;
            }
    if (L.redo) {
        *redo = true;
        return nullptr;
    }
    if (!L.err.empty()) {
        if (error) *error = L.err;
        return nullptr;
    }
    if (!L.found.empty()) {
        *found = std::move(L.found);
        return nullptr;
    }
    return finish(L, std::move(ds), found, name, path);
}

// The data set of a reading that ended well: its notes, descriptors,
// columns fitted, records and reader. found: the columns read as
// character after a first reading (null: none).
DataSet *finish(Loader &L, std::unique_ptr<DataSet> ds, const std::vector<TextCol> *found, const std::string &name,
                const std::string &path)
{
    if (L.rownames)
        ds->notes.push_back("the first column has an empty name, as R's write.csv heads its row names: it is read as "
                            "rownames (R's read.csv names it X)");
    {
        std::string t;
        for (size_t j = 0; j < L.cols.size(); ++j)
            if (L.logical[j]) t += (t.empty() ? "" : ", ") + L.cols[j].name;
        if (!t.empty())
            ds->notes.push_back("the logical values TRUE and FALSE of " + t +
                                " are read as 1 and 0: the job's time, censor, freq and weight variables hold numbers");
    }
    for (size_t j = 0; j < L.cols.size(); ++j)
        if (L.cols[j].inferred) {
            std::string t;
            for (const TextCol &c : found ? *found : std::vector<TextCol>())
                if (c.col == j)
                    t = "column " + L.cols[j].name + " is read as character: \"" + c.value + "\" (line " +
                        std::to_string(c.line) + ") is not a number (NA and empty values are missing)";
            ds->notes.push_back(t);
        }
    ds->name = name;
    ds->path = path;
    ds->nobs = L.nrows;
    for (size_t j = 0; j < L.cols.size(); ++j) {
        RqVarDesc &d = ds->vars[j];
        const ColSpec &c = L.cols[j];
        d.name = ds->names[j].c_str();
        d.namelen = int16_t(ds->names[j].size());
        d.label = ds->labels[j].c_str();
        d.labellen = int16_t(ds->labels[j].size());
        d.fmtw = int16_t(c.w);
        d.fmtd = int16_t(c.d);
        d.displen = c.w > 0 ? c.w : (c.chr ? d.storlen : int(BESTW_DEFAULT));
        d.dispw = int16_t(d.displen);
        d.varnum = int32_t(j + 1);
        d.fmtname = ds->fmtnames[j].data();
        d.fmtnamelen = 0;
        ds->num[j].fit();
        ds->choff[j].fit();
        ds->chlen[j].fit();
    }
    ds->text.shrink_to_fit();
    ds->rowtag.make(size_t(ds->nobs));
    static const RqReaderOps ops = {[](RqObsReq *req) -> int {
        DataSet *d = dataset_of(req ? req->reader : nullptr);
        if (!d) return DSST_BADHANDLE;
        ++d->nextcalls;
        req->record = nullptr;
        d->cur = req->reader;
        if (failing("rdnext")) {
            req->reader->curobs = nullptr;
            return DSST_FAIL;
        }
        if (req->code != OBSREQ_NEXT) return DSST_BADARG;
        if (d->pos + 1 < dataset_hi(d)) {
            ++d->pos;
            req->record = d->rowtag.data() + d->pos;
        } else {
            d->pos = dataset_hi(d);
            req->flags &= ~OBSREQF_COUNT;  // nothing was read: no count, no status to hand over
            req->reader->curobs = nullptr;  // the end of the data, whoever takes the record
        }
        return 0;
    }};
    ds->rd.ops = &ops;
    DataSet *r = ds.release();
    std::lock_guard<std::mutex> g(regmu());
    registry().insert(r);
    return r;
}

// ------------------------------------------------------------------ the parallel reading
// A plain file (no quote, no empty line, no carriage return but before a
// line end, no blank at the ends of a character value, every value of a
// numeric column a number, as many fields in every row as in the header)
// is read on several threads: the header by the reader above, the rows in
// pieces that start at a line, each counted, then parsed straight into
// the columns at its rows' place; character values go to each piece's
// own text, joined in order. Anything else is read by the reader above,
// which gives its messages with their lines: the same values, types and
// notes either way.
int g_loadthreads = 0;                                // dataset_setthreads: 0 every core
constexpr uint64_t kParallelMin = uint64_t(4) << 20;  // smaller files are read on one thread

template <class F>
void parpieces(int T, F f)
{
    std::vector<std::thread> th;
    for (int k = 0; k + 1 < T; ++k) th.emplace_back([k, &f] { f(k); });
    f(T - 1);
    for (std::thread &t : th) t.join();
}

DataSet *load_parallel(const char *buf, size_t size, int T, const std::string &file, const std::string &name,
                       const std::string &path, const std::vector<std::string> *numeric,
                       const std::vector<MetaVar> *meta, const std::string &metafile)
{
    // The header line: an even number of quotes (no line end inside one).
    const char *nl = static_cast<const char *>(std::memchr(buf, '\n', size));
    if (!nl) return nullptr;
    size_t hlen = size_t(nl - buf) + 1, quotes = 0;
    for (size_t i = 0; i < hlen; ++i) quotes += buf[i] == '"';
    if (quotes % 2) return nullptr;
    auto ds = std::make_unique<DataSet>();
    Loader L;
    L.setup(ds.get(), file, size, numeric, meta, metafile);
    CsvParser cp;
    Feeder f{L, cp.p};
    f.feed(buf, hlen);
    if (!L.err.empty() || L.header || L.inrec) return nullptr;
    const size_t ncol = L.cols.size();
    if (ncol == 0) return nullptr;
    std::vector<char> chr(ncol);
    std::vector<int> width(ncol);
    for (size_t j = 0; j < ncol; ++j) {
        chr[j] = L.cols[j].chr;
        width[j] = L.cols[j].w;
        if (L.cols[j].inferred) return nullptr;
    }
    const char *data = buf + hlen;
    const size_t dsize = size - hlen;
    if (dsize == 0) return nullptr;
    // The pieces: T ranges of the rows, each starting after a line end.
    std::vector<size_t> at(size_t(T) + 1, dsize);
    at[0] = 0;
    for (int k = 1; k < T; ++k) {
        size_t s = std::max(at[size_t(k) - 1], dsize * size_t(k) / size_t(T));
        const char *e = s < dsize ? static_cast<const char *>(std::memchr(data + s, '\n', dsize - s)) : nullptr;
        at[size_t(k)] = e ? size_t(e - data) + 1 : dsize;
    }
    // 1. Each piece's rows (lines), and whether it is plain.
    std::vector<int64_t> rows(size_t(T), 0);
    std::atomic<bool> plain{true};
    parpieces(T, [&](int k) {
        const char *b = data + at[size_t(k)], *e = data + at[size_t(k) + 1];
        if (b == e) return;
        if (std::memchr(b, '"', size_t(e - b))) { plain = false; return; }
        int64_t n = 0;
        const char *line = b;
        while (line < e) {
            const char *q = static_cast<const char *>(std::memchr(line, '\n', size_t(e - line)));
            const char *end = q ? q : e;
            if (end == line || (end - line == 1 && *line == '\r')) { plain = false; return; }  // an empty line
            ++n;
            line = q ? q + 1 : e;
        }
        rows[size_t(k)] = n;
    });
    if (!plain) return nullptr;
    std::vector<int64_t> first(size_t(T) + 1, 0);
    for (int k = 0; k < T; ++k) first[size_t(k) + 1] = first[size_t(k)] + rows[size_t(k)];
    const int64_t nrows = first[size_t(T)];
    std::vector<uint64_t *> off(ncol, nullptr);
    std::vector<uint32_t *> len(ncol, nullptr);
    for (size_t j = 0; j < ncol; ++j)
        if (chr[j]) {
            off[j] = ds->choff[j].extend(size_t(nrows));
            len[j] = ds->chlen[j].extend(size_t(nrows));
        }
    // 2. Each piece parsed: its texts into its rows' place, its numbers
    // into columns of its own (each in the form its values take).
    std::vector<std::vector<NumCol>> pnum(static_cast<size_t>(T));
    std::vector<std::string> text(static_cast<size_t>(T));
    std::vector<std::vector<int>> storlen(size_t(T), std::vector<int>(ncol, 0));
    parpieces(T, [&](int k) {
        const char *b = data + at[size_t(k)], *e = data + at[size_t(k) + 1];
        std::string &tx = text[size_t(k)];
        std::vector<int> &sl = storlen[size_t(k)];
        std::vector<NumCol> &num = pnum[size_t(k)];
        num.resize(ncol);
        for (size_t j = 0; j < ncol; ++j)
            if (!chr[j]) num[j].reserve(size_t(rows[size_t(k)]));
        int64_t r = first[size_t(k)];
        const char *line = b;
        while (line < e && plain.load(std::memory_order_relaxed)) {
            const char *q = static_cast<const char *>(std::memchr(line, '\n', size_t(e - line)));
            const char *end = q ? q : e;
            if (end > line && end[-1] == '\r') --end;
            const char *c = line;
            for (size_t j = 0; j < ncol; ++j) {
                const char *d = static_cast<const char *>(std::memchr(c, ',', size_t(end - c)));
                const bool last = j + 1 == ncol;
                if (last ? d != nullptr : d == nullptr) { plain = false; return; }  // another field count
                const char *fe = last ? end : d;
                const std::string_view v(c, size_t(fe - c));
                if (v.size() > kFieldMax || v.find('\r') != std::string_view::npos) { plain = false; return; }
                if (chr[j]) {
                    if ((!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) ||
                        (width[j] > 0 && v.size() > size_t(width[j]))) {
                        plain = false;
                        return;
                    }
                    off[j][r] = uint64_t(tx.size());
                    len[j][r] = uint32_t(v.size());
                    tx.append(v);
                    if (int(v.size()) > sl[j]) sl[j] = int(v.size());
                } else {
                    double x;
                    if (parse_number(v, &x) != NUM_OK) { plain = false; return; }
                    num[j].push_back(x);
                }
                c = fe + 1;
            }
            ++r;
            line = q ? q + 1 : e;
        }
    });
    if (!plain) return nullptr;
    // 3. Each column in a form that holds every piece's values, and the
    // pieces' values moved to their rows.
    for (size_t j = 0; j < ncol; ++j)
        if (!chr[j]) {
            for (int k = 0; k < T; ++k) ds->num[j].widen_for(pnum[size_t(k)][j]);
            ds->num[j].extend(size_t(nrows));
        }
    parpieces(T, [&](int k) {
        for (size_t j = 0; j < ncol; ++j)
            if (!chr[j]) {
                ds->num[j].place(size_t(first[size_t(k)]), pnum[size_t(k)][j]);
                NumCol().swap(pnum[size_t(k)][j]);
            }
    });
    // 4. The texts joined in order, each piece's places moved by the text before it.
    std::vector<uint64_t> base(size_t(T) + 1, 0);
    for (int k = 0; k < T; ++k) base[size_t(k) + 1] = base[size_t(k)] + text[size_t(k)].size();
    if (base[size_t(T)] > 0) {
        ds->text.resize(size_t(base[size_t(T)]));
        parpieces(T, [&](int k) {
            if (!text[size_t(k)].empty())
                std::memcpy(ds->text.data() + base[size_t(k)], text[size_t(k)].data(), text[size_t(k)].size());
            if (base[size_t(k)] == 0) return;
            for (size_t j = 0; j < ncol; ++j)
                if (chr[j])
                    for (int64_t r = first[size_t(k)]; r < first[size_t(k) + 1]; ++r) off[j][r] += base[size_t(k)];
        });
    }
    for (size_t j = 0; j < ncol; ++j)
        if (chr[j])
            for (int k = 0; k < T; ++k) ds->vars[j].storlen = std::max(ds->vars[j].storlen, storlen[size_t(k)][j]);
    L.nrows = nrows;
    return finish(L, std::move(ds), nullptr, name, path);
}

// A file whose columns without a suffix all hold numbers is read once;
// otherwise a second time, those holding text as character. A reading
// that can be repeated (seekable: a file or a text) goes without counting
// lines; one that stops for want of them (a malformed file, text in a
// numeric column) is read again with lines.
DataSet *load(const Source &src, const std::function<bool()> &rewind, bool seekable, uint64_t sizehint,
              const std::string &file, const std::string &name, const std::string &path, std::string *error,
              const std::vector<std::string> *numeric, const std::vector<MetaVar> *meta = nullptr,
              const std::string &metafile = std::string())
{
    auto again = [&] {
        if (rewind()) return true;
        if (error) *error = "cannot read " + file + " again: " + std::strerror(errno);
        return false;
    };
    auto once = [&](const std::vector<size_t> *astext, std::vector<TextCol> *found) -> DataSet * {
        bool redo = false;
        DataSet *ds = load_once(src, sizehint, file, name, path, error, numeric, astext, found, meta, metafile,
                                !seekable, &redo);
        if (!redo) return ds;
        if (!again()) return nullptr;
        return load_once(src, sizehint, file, name, path, error, numeric, astext, found, meta, metafile, true, &redo);
    };
    std::vector<TextCol> found;
    DataSet *ds = once(nullptr, &found);
    if (ds || found.empty()) return ds;
    std::vector<size_t> astext;
    for (const TextCol &c : found) astext.push_back(c.col);
    if (!again()) return nullptr;
    return once(&astext, &found);
}

// Reads the description of a data file; false with *why when it is not one.
bool read_meta(const std::string &file, std::vector<MetaVar> *out, std::string *why)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *why = "cannot open " + file + ": " + std::strerror(errno);
        return false;
    }
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    const char *bad = nullptr;
    if (j.is_discarded() || !j.is_object()) bad = "not a JSON object";
    else if (!j.contains("variables") || !j["variables"].is_array()) bad = "no \"variables\" list";
    if (!bad)
        for (const nlohmann::json &v : j["variables"]) {
            MetaVar m;
            if (!v.is_object() || !v.contains("name") || !v["name"].is_string()) { bad = "a variable without a name"; break; }
            m.name = v["name"].get<std::string>();
            std::string type = v.value("type", std::string("numeric"));
            if (type != "numeric" && type != "character") { bad = "a type that is not numeric or character"; break; }
            m.chr = type == "character";
            if (v.contains("length") && v["length"].is_number_integer()) m.len = v["length"].get<int>();
            if (m.len < 0 || m.len > 32767) { bad = "a length out of range"; break; }
            if (v.contains("label") && v["label"].is_string()) m.label = v["label"].get<std::string>();
            out->push_back(std::move(m));
        }
    if (bad) *why = file + ": " + bad;
    return !bad;
}

}  // namespace

std::string dataset_metapath(const std::string &csvpath)
{
    std::string p = csvpath;
    size_t slash = p.find_last_of('/');
    size_t dot = p.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) p.resize(dot);
    return p + ".meta.json";
}

DataSet *dataset_parse(const std::string &csvtext, const std::string &name, std::string *error,
                       const std::vector<std::string> *numeric)
{
    std::string file = name.empty() ? std::string("(text)") : name;
    size_t at = 0;
    Source src = [&](char *buf, size_t cap, std::string *) -> long {
        size_t n = std::min(cap, csvtext.size() - at);
        std::memcpy(buf, csvtext.data() + at, n);
        at += n;
        return long(n);
    };
    try {
        return load(src, [&] { at = 0; return true; }, true, csvtext.size(), file, name, "", error, numeric);
    } catch (const std::bad_alloc &) {
        throw OutOfMemory("out of memory reading " + file);
    }
}

DataSet *dataset_load(const std::string &csvpath, std::string *error, const std::vector<std::string> *numeric)
{
    std::string why;
    struct stat sb {};
    const int fd = open_input(csvpath, &why, &sb, true);  // a FIFO is refused, not waited on
    if (fd < 0) {
        if (error) *error = "cannot open " + csvpath + ": " + why;
        return nullptr;
    }
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeit{fd};
    std::string stem = csvpath;
    size_t slash = stem.find_last_of('/');
    if (slash != std::string::npos) stem = stem.substr(slash + 1);
    size_t dot = stem.find_last_of('.');
    if (dot != std::string::npos && dot > 0) stem = stem.substr(0, dot);
    // How far the reading is: the bytes read of the file's size.
    int64_t got = 0;
    if (S_ISREG(sb.st_mode) && sb.st_size > 0) progress_count(int64_t(sb.st_size), "", true);
    Source src = [&](char *buf, size_t cap, std::string *why) -> long {
        for (;;) {
            ssize_t n = ::read(fd, buf, cap);
            if (n > 0) progress_done(got += n);
            if (n >= 0) return long(n);
            if (errno == EINTR) continue;
            *why = std::strerror(errno);
            return -1;
        }
    };
    auto rewind = [&] {
        progress_done(got = 0);
        return ::lseek(fd, 0, SEEK_SET) == 0;
    };
    std::vector<MetaVar> meta;
    const std::string metafile = dataset_metapath(csvpath);
    std::error_code ec;
    const bool hasmeta = std::filesystem::is_regular_file(metafile, ec);
    if (hasmeta) {
        std::string why;
        if (!read_meta(metafile, &meta, &why)) {
            if (error) *error = why;
            return nullptr;
        }
    }
    try {
        // A large plain file on several threads (load_parallel), else as it comes.
        int T = g_loadthreads > 0 ? g_loadthreads : usable_cores();
        if (S_ISREG(sb.st_mode) && uint64_t(sb.st_size) >= kParallelMin && T > 1) {
            const size_t n = size_t(sb.st_size);
            void *m = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
            if (m != MAP_FAILED) {
                struct Unmap {
                    void *m;
                    size_t n;
                    ~Unmap() { ::munmap(m, n); }
                } unmapit{m, n};
                ::madvise(m, n, MADV_SEQUENTIAL);
                T = int(std::min<uint64_t>(uint64_t(T), std::max<uint64_t>(n / (uint64_t(1) << 20), 1)));
                if (DataSet *ds = load_parallel(static_cast<const char *>(m), n, T, csvpath, stem, csvpath, numeric,
                                                hasmeta ? &meta : nullptr, metafile)) {
                    progress_done(int64_t(n));
                    return ds;
                }
            }
        }
        return load(src, rewind, S_ISREG(sb.st_mode), S_ISREG(sb.st_mode) ? uint64_t(sb.st_size) : 0, csvpath, stem,
                    csvpath, error, numeric, hasmeta ? &meta : nullptr, metafile);
    } catch (const std::bad_alloc &) {
        throw OutOfMemory("out of memory reading " + csvpath);
    }
}

void dataset_setthreads(int n) { g_loadthreads = n < 0 ? 0 : n; }

int64_t dataset_lo(const DataSet *ds) { return ds->lo; }
int64_t dataset_hi(const DataSet *ds) { return ds->hi < 0 ? ds->nobs : ds->hi; }

void dataset_rewind(DataSet *ds)
{
    ds->pos = ds->lo - 1;
    auto clear = [](RqReader &r) {
        r.curobs = nullptr;
        r.nextobs = nullptr;
        r.status = 0;
    };
    clear(ds->rd);
    for (const auto &o : ds->opens) clear(o->rd);
}

// ------------------------------------------------------------------ services
// The observation that value fetches read, through whichever open: the
// record of the reader that fetched last.
static const void *curobs(const DataSet *ds)
{
    const RqReader *r = ds->cur ? ds->cur : &ds->rd;
    return (r->flags & RDF_VIANEXT) ? r->nextobs : r->curobs;
}

static bool validvar(const DataSet *ds, int v) { return v >= 1 && v <= ds->nvars; }

// Advance without the reader's routine: record or null at the end.
static void *advance(DataSet *ds)
{
    if (ds->pos + 1 < dataset_hi(ds)) {
        ++ds->pos;
        return ds->rowtag.data() + ds->pos;
    }
    ds->pos = dataset_hi(ds);
    return nullptr;
}

static int sh_dsrewind(void *h, int code, void *arg)
{
    Behind b = behind(h);
    DataSet *ds = b.ds;
    if (!ds) return DSST_BADHANDLE;
    if (failing("rqdsrewind")) return DSST_FAIL;
    if (code != DSREWIND_PASS) return DSST_BADARG;
    dataset_rewind(ds);
    ds->cur = b.rd;
    ++ds->rewinds;
    ds->rewindarg = arg;
    return 0;
}

static int sh_obsnext(RqObsReq *req)
{
    DataSet *ds = dataset_of(req ? req->reader : nullptr);
    if (!ds) return DSST_BADHANDLE;
    req->record = nullptr;
    ds->cur = req->reader;
    if (failing("rqobsnext")) {
        req->reader->nextobs = nullptr;
        return DSST_FAIL;
    }
    req->record = advance(ds);
    req->reader->nextobs = req->record;
    return 0;
}

static int sh_obsrestart(RqObsReq *req)
{
    DataSet *ds = dataset_of(req ? req->reader : nullptr);
    if (!ds) return DSST_BADHANDLE;
    if (failing("rqobsrestart")) return DSST_FAIL;
    if (req->code != OBSREQ_START) return DSST_BADARG;
    dataset_rewind(ds);
    ds->cur = req->reader;
    ++ds->rewinds;
    return 0;
}

static int sh_obsread(RqObsReq *req)
{
    DataSet *ds = dataset_of(req ? req->reader : nullptr);
    if (!ds) return DSST_BADHANDLE;
    req->record = nullptr;
    ds->cur = req->reader;
    if (failing("rqobsread")) {
        req->reader->curobs = nullptr;
        return DSST_FAIL;
    }
    if (req->code != OBSREQ_NEXT) return DSST_BADARG;
    req->record = advance(ds);
    req->reader->curobs = req->record;
    return req->record ? 0 : DSST_EOF;
}

// Hands a status to the host: a zero status accepts the request's record as
// the current observation; any other is reported (the host's status message)
// and leaves no current observation.
static int sh_rdstatus(RqObsReq *req, int32_t status, int kind)
{
    DataSet *ds = dataset_of(req ? req->reader : nullptr);
    if (ds) ds->statuses.emplace_back(status, kind);
    else if (req) outds_status(req->reader, status, kind);
    if (ds && kind == RDSTAT_READ) ds->cur = req->reader;
    if (status == 0) {
        if (ds && kind == RDSTAT_READ) req->reader->curobs = req->record;
        return 0;
    }
    if (ds && kind == RDSTAT_READ) req->reader->curobs = nullptr;
    auto msgrc = reinterpret_cast<rqsig_rqmsgrc *>(host().famtable[rqfam_rqmsgrc][rqslot_rqmsgrc]);
    msgrc(0, status);
    return 0;
}

static int sh_obsnum(void *h, int varnum, double *value)
{
    DataSet *ds = dataset_of(h);
    if (!ds) return DSST_BADHANDLE;
    if (!validvar(ds, varnum)) return DSST_NOVAR;
    if (!value) return DSST_BADARG;
    const void *rec = curobs(ds);
    if (ds->vars[size_t(varnum - 1)].type != 1) { *value = kMissing; return DSST_BADARG; }
    if (!rec) { *value = kMissing; return DSST_NOOBS; }
    *value = ds->num[size_t(varnum - 1)][size_t(row_of(ds, rec))];
    return 0;
}

static int sh_obschar(void *h, int varnum, int len, char *buf)
{
    DataSet *ds = dataset_of(h);
    if (!ds) return DSST_BADHANDLE;
    if (!validvar(ds, varnum)) return DSST_NOVAR;
    if (!buf || len < 0) return DSST_BADARG;
    const RqVarDesc &d = ds->vars[size_t(varnum - 1)];
    std::memset(buf, ' ', size_t(len));
    if (d.type != 2) return DSST_BADARG;
    const void *rec = curobs(ds);
    if (!rec) return DSST_NOOBS;
    chr_bytes(ds, row_of(ds, rec), varnum, buf, len < d.storlen ? len : d.storlen);
    return 0;
}

static int sh_obsfmt(void *h, int varnum, int width, char *buf)
{
    Behind b = behind(h);
    DataSet *ds = b.ds;
    if (!ds) return DSST_BADHANDLE;
    if (!validvar(ds, varnum)) return DSST_NOVAR;
    if (!buf || width < 0) return DSST_BADARG;
    const void *rec = curobs(ds);
    if (!rec) { std::memset(buf, ' ', size_t(width)); return DSST_NOOBS; }
    if (!ds->fmtprepped[size_t(varnum - 1)]) ++ds->unprepfmt;
    std::string scratch;
    format_value(&b.vars[size_t(varnum - 1)], raw_of(ds, rec, varnum, &scratch), width, buf);
    return 0;
}

static int sh_varfmtprep(void *h, int code, const int32_t *varnums, int count)
{
    DataSet *ds = dataset_of(h);
    if (!ds) return DSST_BADHANDLE;
    if (failing("rqvarfmtprep")) return DSST_FAIL;
    if (code != FMTPREP_F || count < 0 || (count > 0 && !varnums)) return DSST_BADARG;
    int rc = 0;
    for (int i = 0; i < count; ++i) {
        if (validvar(ds, varnums[i])) ds->fmtprepped[size_t(varnums[i] - 1)] = 1;
        else rc = DSST_NOVAR;
    }
    return rc;
}

static int sh_varinfo(void *h, int varnum, RqVarDesc **desc)
{
    Behind b = behind(h);
    DataSet *ds = b.ds;
    if (desc) *desc = nullptr;
    if (!ds) return DSST_BADHANDLE;
    if (!desc) return DSST_BADARG;
    if (failing("rqvarinfo")) return DSST_FAIL;
    if (!validvar(ds, varnum)) return DSST_NOVAR;
    *desc = &b.vars[size_t(varnum - 1)];
    return 0;
}

static int sh_varfind(void *h, const char *name, int len, int32_t *varnum, int)
{
    DataSet *ds = dataset_of(h);
    if (varnum) *varnum = 0;
    if (!ds) return DSST_BADHANDLE;
    if (!name || !varnum || len < 0) return DSST_BADARG;
    if (failing("rqvarfind")) return DSST_FAIL;
    while (len > 0 && name[len - 1] == ' ') --len;
    int v = dataset_varnum(ds, std::string(name, size_t(len)));
    if (!v) return DSST_NOVAR;
    *varnum = v;
    return 0;
}

static int sh_recmapnew(void *h, int nslots, RqRecMap **map)
{
    if (map) *map = nullptr;
    Behind b = behind(h);
    DataSet *ds = b.ds;
    if (!ds) return DSST_BADHANDLE;
    if (!map || nslots < 0) return DSST_BADARG;
    if (failing("rqrecmapnew")) return DSST_FAIL;
    ShMap *m = new ShMap;
    m->rq.ds = h;
    m->rq.fill = nullptr;
    m->ds = ds;
    m->vars = b.vars;
    m->cap = nslots;
    {
        std::lock_guard<std::mutex> g(regmu());
        maps().insert(m);
    }
    *map = &m->rq;
    return 0;
}

static int sh_recmapadd(RqRecMap *map, int varnum, int offset, int, int len, int kind, int, int)
{
    ShMap *m = map_of(map);
    if (!m) return DSST_BADHANDLE;
    if (m->ended || int(m->slots.size()) >= m->cap || offset < 0 || len < 1) return DSST_BADARG;
    if (!validvar(m->ds, varnum)) return DSST_NOVAR;
    const RqVarDesc &d = m->vars[size_t(varnum - 1)];
    if (kind == RQMAP_RAW) {
        if (d.type == 1 && len != 8) return DSST_BADARG;
    } else if (kind != RQMAP_FMT) {
        return DSST_BADARG;
    }
    m->slots.push_back({varnum, offset, len, kind});
    return 0;
}

static int sh_recmapend(RqRecMap *map)
{
    ShMap *m = map_of(map);
    if (!m) return DSST_BADHANDLE;
    m->ended = true;
    return 0;
}

static int sh_recget(RqRecMap *map, void *row)
{
    ShMap *m = map_of(map);
    if (!m) return DSST_BADHANDLE;
    if (!m->ended || !row) return DSST_BADARG;
    if (failing("rqrecget")) return DSST_FAIL;
    DataSet *ds = m->ds;
    const void *rec = curobs(ds);
    uint8_t *out = static_cast<uint8_t *>(row);
    std::string scratch;
    for (const MapSlot &s : m->slots) {
        const RqVarDesc &d = m->vars[size_t(s.varnum - 1)];
        uint8_t *dst = out + s.offset;
        const uint8_t *src = rec ? static_cast<const uint8_t *>(raw_of(ds, rec, s.varnum, &scratch)) : nullptr;
        if (s.kind == RQMAP_FMT) {
            if (!src) { std::memset(dst, ' ', size_t(s.len)); continue; }
            if (!ds->fmtprepped[size_t(s.varnum - 1)]) ++ds->unprepfmt;
            format_value(&d, src, s.len, reinterpret_cast<char *>(dst));
        } else if (d.type == 1) {
            if (src) std::memcpy(dst, src, 8);
            else std::memcpy(dst, &kMissing, 8);
        } else {
            std::memset(dst, ' ', size_t(s.len));
            if (src) std::memcpy(dst, src, size_t(s.len < d.storlen ? s.len : d.storlen));
        }
    }
    return rec ? 0 : DSST_NOOBS;
}

static Registrar s_data([] {
    SH_PROVIDE(rqdsrewind, sh_dsrewind);
    SH_PROVIDE(rqobsnext, sh_obsnext);
    SH_PROVIDE(rqobsrestart, sh_obsrestart);
    SH_PROVIDE(rqobsread, sh_obsread);
    SH_PROVIDE(rqrdstatus, sh_rdstatus);
    SH_PROVIDE(rqobsnum, sh_obsnum);
    SH_PROVIDE(rqobschar, sh_obschar);
    SH_PROVIDE(rqobsfmt, sh_obsfmt);
    SH_PROVIDE(rqvarfmtprep, sh_varfmtprep);
    SH_PROVIDE(rqvarinfo, sh_varinfo);
    SH_PROVIDE(rqvarfind, sh_varfind);
    SH_PROVIDE(rqrecmapnew, sh_recmapnew);
    SH_PROVIDE(rqrecmapadd, sh_recmapadd);
    SH_PROVIDE(rqrecmapend, sh_recmapend);
    SH_PROVIDE(rqrecget, sh_recget);
});

}  // namespace sh
