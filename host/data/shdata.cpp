// The stand-in host's data sets (see shdata.h): CSV loading with libcsv, the
// descriptors, the reader and its next routine, record maps, the one value
// formatter, and the data services rqdsrewind, rqobsnext, rqobsrestart,
// rqobsread, rqobsnum, rqobschar, rqobsfmt, rqrecmapnew/add/end, rqrecget,
// rqvarfind, rqvarfmtprep, rqvarinfo and rqrdstatus.
//
// Failure injection: sh::failing(name) for the service names and for
// "rdnext" (the reader's own next routine).
#include "host/data/shdata.h"
#include <cstddef>
#include <csv.h>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include "abi/rqdctx.h"
#include "host/kernel/shhost.h"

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

struct MapSlot {
    int varnum, offset, len, kind;
};
struct ShMap {
    RqRecMap rq;              // must stay first: the module sees an RqRecMap
    DataSet *ds;
    int cap;                  // slot count given to rqrecmapnew
    bool ended = false;
    std::vector<MapSlot> slots;
};
static std::set<ShMap *> &maps() { static std::set<ShMap *> s; return s; }

void *dataset_handle(DataSet *ds) { return ds ? static_cast<void *>(&ds->rd) : nullptr; }

DataSet *dataset_of(const void *handle)
{
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> g(regmu());
    // rd is the first member, so the handle is the data set's address.
    DataSet *ds = reinterpret_cast<DataSet *>(const_cast<void *>(handle));
    return registry().count(ds) ? ds : nullptr;
}

static ShMap *map_of(const void *m)
{
    if (!m) return nullptr;
    std::lock_guard<std::mutex> g(regmu());
    ShMap *p = reinterpret_cast<ShMap *>(const_cast<void *>(m));
    return maps().count(p) ? p : nullptr;
}

void dataset_free(DataSet *ds)
{
    if (!ds) return;
    {
        std::lock_guard<std::mutex> g(regmu());
        if (!registry().erase(ds)) return;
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

RqVarDesc *dataset_var(DataSet *ds, int varnum)
{
    if (!ds || varnum < 1 || varnum > ds->nvars) return nullptr;
    return &ds->vars[size_t(varnum - 1)];
}

static const uint8_t *rec_field(const DataSet *ds, const void *rec, int varnum)
{
    return static_cast<const uint8_t *>(rec) + ds->offset[size_t(varnum - 1)];
}

double dataset_num(const DataSet *ds, int64_t obs, int varnum)
{
    double x;
    std::memcpy(&x, ds->data.data() + size_t(obs) * size_t(ds->reclen) + size_t(ds->offset[size_t(varnum - 1)]), 8);
    return x;
}

std::string dataset_chr(const DataSet *ds, int64_t obs, int varnum)
{
    const RqVarDesc &d = ds->vars[size_t(varnum - 1)];
    const char *p = reinterpret_cast<const char *>(ds->data.data() + size_t(obs) * size_t(ds->reclen) +
                                                   size_t(ds->offset[size_t(varnum - 1)]));
    return std::string(p, size_t(d.storlen));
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

// ------------------------------------------------------------------ loading
namespace {

struct ColSpec {
    std::string name, label;
    bool chr = false;
    int w = 0, d = 0;          // declared width and decimals (0: none)
};

struct Loader {
    std::string file;
    std::string err;
    long line = 0;             // physical line being fed
    long recstart = 0;         // line on which the current record began
    bool inrec = false;
    std::vector<std::string> fields;
    std::vector<std::vector<std::string>> rows;
    std::vector<long> rowline;
    bool header = true;
    std::vector<std::string> head;

    void fail(long ln, const std::string &what)
    {
        if (err.empty()) err = file + ":" + std::to_string(ln) + ": " + what;
    }
};

void cb_field(void *s, size_t len, void *data)
{
    Loader *L = static_cast<Loader *>(data);
    L->fields.emplace_back(static_cast<const char *>(s), len);
}

void cb_record(int, void *data)
{
    Loader *L = static_cast<Loader *>(data);
    if (L->header) {
        L->head = std::move(L->fields);
        L->header = false;
    } else {
        L->rows.push_back(std::move(L->fields));
        L->rowline.push_back(L->recstart);
    }
    L->fields.clear();
    L->inrec = false;
}

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

bool parse_spec(const std::string &cell, ColSpec *c, std::string *why)
{
    std::string s = cell;
    size_t eq = s.find('=');
    if (eq != std::string::npos) {
        c->label = trim(s.substr(eq + 1));
        s = s.substr(0, eq);
    }
    s = trim(s);
    size_t colon = s.find(':');
    std::string fmt;
    if (colon != std::string::npos) {
        fmt = trim(s.substr(colon + 1));
        s = trim(s.substr(0, colon));
    }
    if (!s.empty() && s.back() == '$') {
        c->chr = true;
        s = trim(s.substr(0, s.size() - 1));
    }
    if (s.empty()) { *why = "empty column name"; return false; }
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char ch = uint8_t(s[i]);
        bool ok = std::isalpha(ch) || ch == '_' || (i > 0 && std::isdigit(ch));
        if (!ok) { *why = "bad column name \"" + s + "\""; return false; }
    }
    if (s.size() > 32) { *why = "column name longer than 32: \"" + s + "\""; return false; }
    c->name = s;
    if (colon != std::string::npos) {
        int w = 0, d = 0;
        char tail = 0;
        int n = std::sscanf(fmt.c_str(), "%d.%d%c", &w, &d, &tail);
        bool ok = (n == 1 && fmt.find('.') == std::string::npos) ||
                  (n == 1 && fmt.size() >= 2 && fmt.back() == '.' && fmt.find('.') == fmt.size() - 1) || n == 2;
        if (!ok || w < 1 || w > 32 || d < 0 || d > 31 || d >= w || (c->chr && d != 0) ||
            fmt.find_first_not_of("0123456789.") != std::string::npos) {
            *why = "bad format \"" + fmt + "\" of column " + s;
            return false;
        }
        c->w = w;
        c->d = d;
    }
    return true;
}

bool parse_number(const std::string &cell, double *x)
{
    std::string s = trim(cell);
    if (s.empty() || s == ".") { *x = kMissing; return true; }
    if (s.find_first_not_of("+-.0123456789eE") != std::string::npos) return false;
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (!end || *end || end == s.c_str() || errno == ERANGE || !std::isfinite(v)) return false;
    *x = v;
    return true;
}

}  // namespace

static DataSet *build(Loader &L, const std::string &name, const std::string &path, std::string *error)
{
    auto out = [&](DataSet *r) {
        if (!r && error) *error = L.err;
        return r;
    };
    if (!L.err.empty()) return out(nullptr);
    if (L.head.empty()) { L.fail(1, "no header row"); return out(nullptr); }
    std::vector<ColSpec> cols(L.head.size());
    for (size_t j = 0; j < L.head.size(); ++j) {
        std::string why;
        if (!parse_spec(L.head[j], &cols[j], &why)) { L.fail(1, why); return out(nullptr); }
    }
    auto ds = std::make_unique<DataSet>();
    ds->nvars = int(cols.size());
    ds->names.resize(cols.size());
    for (size_t j = 0; j < cols.size(); ++j) {
        ds->names[j] = cols[j].name;
        if (dataset_varnum(ds.get(), cols[j].name) != int(j) + 1) {
            L.fail(1, "duplicate column name \"" + cols[j].name + "\"");
            return out(nullptr);
        }
    }
    // Storage lengths, and the cells checked.
    std::vector<int> storlen(cols.size(), 8);
    for (size_t j = 0; j < cols.size(); ++j)
        if (cols[j].chr) storlen[j] = cols[j].w > 0 ? cols[j].w : 1;
    for (size_t r = 0; r < L.rows.size(); ++r) {
        const auto &row = L.rows[r];
        if (row.size() != cols.size()) {
            L.fail(L.rowline[r], "ragged row: " + std::to_string(row.size()) + " fields, the header has " +
                                     std::to_string(cols.size()));
            return out(nullptr);
        }
        for (size_t j = 0; j < cols.size(); ++j) {
            if (cols[j].chr) {
                int n = int(row[j].size());
                if (cols[j].w > 0 && n > cols[j].w) {
                    L.fail(L.rowline[r], "value of " + cols[j].name + " longer than its width " + std::to_string(cols[j].w));
                    return out(nullptr);
                }
                if (n > storlen[j]) storlen[j] = n;
            } else {
                double x;
                if (!parse_number(row[j], &x)) {
                    L.fail(L.rowline[r], "unreadable number \"" + row[j] + "\" in numeric column " + cols[j].name);
                    return out(nullptr);
                }
            }
        }
    }
    ds->name = name;
    ds->path = path;
    ds->nobs = int64_t(L.rows.size());
    ds->vars.assign(cols.size(), RqVarDesc{});
    ds->labels.resize(cols.size());
    ds->fmtnames.assign(cols.size(), std::string(32, ' '));
    ds->offset.resize(cols.size());
    ds->fmtprepped.assign(cols.size(), 0);
    int off = 0;
    for (size_t j = 0; j < cols.size(); ++j) {
        RqVarDesc &d = ds->vars[j];
        ds->labels[j] = cols[j].label;
        d.name = ds->names[j].c_str();
        d.namelen = int16_t(ds->names[j].size());
        d.label = ds->labels[j].c_str();
        d.labellen = int16_t(ds->labels[j].size());
        d.type = cols[j].chr ? 2 : 1;
        d.storlen = storlen[j];
        d.fmtw = int16_t(cols[j].w);
        d.fmtd = int16_t(cols[j].d);
        d.displen = cols[j].w > 0 ? cols[j].w : (cols[j].chr ? storlen[j] : int(BESTW_DEFAULT));
        d.dispw = int16_t(d.displen);
        d.varnum = int32_t(j + 1);
        d.fmtname = ds->fmtnames[j].data();
        d.fmtnamelen = 0;
        ds->offset[j] = off;
        off += storlen[j];
    }
    ds->reclen = off;
    ds->data.assign(size_t(ds->nobs) * size_t(off), 0);
    for (size_t r = 0; r < L.rows.size(); ++r) {
        uint8_t *rec = ds->data.data() + r * size_t(off);
        for (size_t j = 0; j < cols.size(); ++j) {
            uint8_t *f = rec + ds->offset[j];
            if (cols[j].chr) {
                std::memset(f, ' ', size_t(storlen[j]));
                std::memcpy(f, L.rows[r][j].data(), L.rows[r][j].size());
            } else {
                double x;
                parse_number(L.rows[r][j], &x);
                std::memcpy(f, &x, 8);
            }
        }
    }
    static const RqReaderOps ops = {[](RqObsReq *req) -> int {
        DataSet *d = dataset_of(req ? req->reader : nullptr);
        if (!d) return DSST_BADHANDLE;
        ++d->nextcalls;
        req->record = nullptr;
        if (failing("rdnext")) {
            d->rd.curobs = nullptr;
            return DSST_FAIL;
        }
        if (req->code != OBSREQ_NEXT) return DSST_BADARG;
        if (d->pos + 1 < d->nobs) {
            ++d->pos;
            req->record = d->data.data() + size_t(d->pos) * size_t(d->reclen);
        } else {
            d->pos = d->nobs;
            req->flags &= ~OBSREQF_COUNT;  // nothing was read: no count, no status to hand over
            d->rd.curobs = nullptr;         // the end of the data, whoever takes the record
        }
        return 0;
    }};
    ds->rd.ops = &ops;
    DataSet *p = ds.release();
    std::lock_guard<std::mutex> g(regmu());
    registry().insert(p);
    return p;
}

static DataSet *load_text(const std::string &text, const std::string &file, const std::string &name,
                          const std::string &path, std::string *error)
{
    Loader L;
    L.file = file;
    csv_parser p;
    if (csv_init(&p, CSV_STRICT | CSV_STRICT_FINI) != 0) {
        if (error) *error = file + ": parser could not start";
        return nullptr;
    }
    size_t at = 0;
    while (at < text.size() && L.err.empty()) {
        size_t e = text.find('\n', at);
        size_t n = (e == std::string::npos ? text.size() : e + 1) - at;
        ++L.line;
        bool blank = text.find_first_not_of("\r\n", at) >= at + n;
        if (!L.inrec && !blank) {
            L.recstart = L.line;
            L.inrec = true;
        }
        if (csv_parse(&p, text.data() + at, n, cb_field, cb_record, &L) != n)
            L.fail(L.inrec ? L.recstart : L.line, std::string("bad quoting: ") + csv_strerror(csv_error(&p)));
        at += n;
    }
    if (L.err.empty() && csv_fini(&p, cb_field, cb_record, &L) != 0)
        L.fail(L.inrec ? L.recstart : L.line, "bad quoting: unterminated quoted field");
    csv_free(&p);
    return build(L, name, path, error);
}

DataSet *dataset_parse(const std::string &csvtext, const std::string &name, std::string *error)
{
    return load_text(csvtext, name.empty() ? std::string("(text)") : name, name, "", error);
}

DataSet *dataset_load(const std::string &csvpath, std::string *error)
{
    std::ifstream in(csvpath, std::ios::binary);
    if (!in) {
        if (error) *error = csvpath + ": cannot be read";
        return nullptr;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string stem = csvpath;
    size_t slash = stem.find_last_of('/');
    if (slash != std::string::npos) stem = stem.substr(slash + 1);
    size_t dot = stem.find_last_of('.');
    if (dot != std::string::npos && dot > 0) stem = stem.substr(0, dot);
    return load_text(ss.str(), csvpath, stem, csvpath, error);
}

void dataset_rewind(DataSet *ds)
{
    ds->pos = -1;
    ds->rd.curobs = nullptr;
    ds->rd.nextobs = nullptr;
    ds->rd.status = 0;
}

// ------------------------------------------------------------------ services
// The observation that value fetches read.
static const void *curobs(const DataSet *ds)
{
    return (ds->rd.flags & RDF_VIANEXT) ? ds->rd.nextobs : ds->rd.curobs;
}

static bool validvar(const DataSet *ds, int v) { return v >= 1 && v <= ds->nvars; }

// Advance without the reader's routine: record or null at the end.
static void *advance(DataSet *ds)
{
    if (ds->pos + 1 < ds->nobs) {
        ++ds->pos;
        return ds->data.data() + size_t(ds->pos) * size_t(ds->reclen);
    }
    ds->pos = ds->nobs;
    return nullptr;
}

static int sh_dsrewind(void *h, int code, void *arg)
{
    DataSet *ds = dataset_of(h);
    if (!ds) return DSST_BADHANDLE;
    if (failing("rqdsrewind")) return DSST_FAIL;
    if (code != DSREWIND_PASS) return DSST_BADARG;
    dataset_rewind(ds);
    ++ds->rewinds;
    ds->rewindarg = arg;
    return 0;
}

static int sh_obsnext(RqObsReq *req)
{
    DataSet *ds = dataset_of(req ? req->reader : nullptr);
    if (!ds) return DSST_BADHANDLE;
    req->record = nullptr;
    if (failing("rqobsnext")) {
        ds->rd.nextobs = nullptr;
        return DSST_FAIL;
    }
    req->record = advance(ds);
    ds->rd.nextobs = req->record;
    return 0;
}

static int sh_obsrestart(RqObsReq *req)
{
    DataSet *ds = dataset_of(req ? req->reader : nullptr);
    if (!ds) return DSST_BADHANDLE;
    if (failing("rqobsrestart")) return DSST_FAIL;
    if (req->code != OBSREQ_START) return DSST_BADARG;
    dataset_rewind(ds);
    ++ds->rewinds;
    return 0;
}

static int sh_obsread(RqObsReq *req)
{
    DataSet *ds = dataset_of(req ? req->reader : nullptr);
    if (!ds) return DSST_BADHANDLE;
    req->record = nullptr;
    if (failing("rqobsread")) {
        ds->rd.curobs = nullptr;
        return DSST_FAIL;
    }
    if (req->code != OBSREQ_NEXT) return DSST_BADARG;
    req->record = advance(ds);
    ds->rd.curobs = req->record;
    return req->record ? 0 : DSST_EOF;
}

// Hands a status to the host: a zero status accepts the request's record as
// the current observation; any other is reported (the host's status message)
// and leaves no current observation.
static int sh_rdstatus(RqObsReq *req, int32_t status, int kind)
{
    DataSet *ds = dataset_of(req ? req->reader : nullptr);
    if (ds) ds->statuses.emplace_back(status, kind);
    if (status == 0) {
        if (ds && kind == RDSTAT_READ) ds->rd.curobs = req->record;
        return 0;
    }
    if (ds && kind == RDSTAT_READ) ds->rd.curobs = nullptr;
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
    std::memcpy(value, rec_field(ds, rec, varnum), 8);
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
    std::memcpy(buf, rec_field(ds, rec, varnum), size_t(len < d.storlen ? len : d.storlen));
    return 0;
}

static int sh_obsfmt(void *h, int varnum, int width, char *buf)
{
    DataSet *ds = dataset_of(h);
    if (!ds) return DSST_BADHANDLE;
    if (!validvar(ds, varnum)) return DSST_NOVAR;
    if (!buf || width < 0) return DSST_BADARG;
    const void *rec = curobs(ds);
    if (!rec) { std::memset(buf, ' ', size_t(width)); return DSST_NOOBS; }
    if (!ds->fmtprepped[size_t(varnum - 1)]) ++ds->unprepfmt;
    format_value(&ds->vars[size_t(varnum - 1)], rec_field(ds, rec, varnum), width, buf);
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
    DataSet *ds = dataset_of(h);
    if (desc) *desc = nullptr;
    if (!ds) return DSST_BADHANDLE;
    if (!desc) return DSST_BADARG;
    if (failing("rqvarinfo")) return DSST_FAIL;
    if (!validvar(ds, varnum)) return DSST_NOVAR;
    *desc = &ds->vars[size_t(varnum - 1)];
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
    DataSet *ds = dataset_of(h);
    if (!ds) return DSST_BADHANDLE;
    if (!map || nslots < 0) return DSST_BADARG;
    if (failing("rqrecmapnew")) return DSST_FAIL;
    ShMap *m = new ShMap;
    m->rq.ds = h;
    m->rq.fill = nullptr;
    m->ds = ds;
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
    const RqVarDesc &d = m->ds->vars[size_t(varnum - 1)];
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
    for (const MapSlot &s : m->slots) {
        const RqVarDesc &d = ds->vars[size_t(s.varnum - 1)];
        uint8_t *dst = out + s.offset;
        const uint8_t *src = rec ? rec_field(ds, rec, s.varnum) : nullptr;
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
