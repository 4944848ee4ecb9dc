// BY groups of the stand-in's data sets (shdata.h): the order check, the
// groups the reader walks one at a time, and the services rqbyinfo,
// rqbyline and rqvarsetfmt.
#include <cmath>
#include <cstring>
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"

namespace sh {

namespace {

// <0, 0, >0: observation a before, with, after b in variable v's ascending order.
int cmpvalue(const DataSet *ds, int v, int64_t a, int64_t b)
{
    if (ds->vars[size_t(v - 1)].type == 1) {
        double x = dataset_num(ds, a, v), y = dataset_num(ds, b, v);
        bool mx = std::isnan(x), my = std::isnan(y);
        if (mx || my) return mx && my ? 0 : mx ? -1 : 1;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    std::string x = rtrim(dataset_chr(ds, a, v)), y = rtrim(dataset_chr(ds, b, v));
    int c = std::memcmp(x.data(), y.data(), x.size() < y.size() ? x.size() : y.size());
    return c ? c : x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

// The BY line of observation obs, the values shown as handle h shows them
// (null: the data set's own).
std::string linetext(DataSet *ds, int64_t obs, const void *h = nullptr)
{
    std::string r;
    for (int32_t sv : ds->byvars) {
        int v = sv < 0 ? -sv : sv;
        if (!r.empty()) r.push_back(' ');
        r += ds->names[size_t(v - 1)] + "=" + by_fmtvalue(ds, obs, v, h ? handle_var(h, v) : nullptr);
    }
    return r;
}

// rqbyinfo(data set, &count, &numbers, 0 ...): 0 and the BY variables, or 1.
int sh_byinfo(void *h, int32_t *count, const int32_t **varnums, void *, void *, void *, void *, void *)
{
    logcall("rqbyinfo", h, 0);
    if (count) *count = 0;
    if (varnums) *varnums = nullptr;
    DataSet *ds = dataset_of(h);
    if (!ds) return DSST_BADHANDLE;
    if (failing("rqbyinfo") || ds->byvars.empty()) return 1;
    if (count) *count = int32_t(ds->byvars.size());
    if (varnums) *varnums = ds->byvars.data();
    return 0;
}

// rqbyline(data set, &text): the current group's line, 0 when none; through
// a further open, with the values as that open shows them.
int sh_byline(void *h, const char **text)
{
    logcall("rqbyline", h, 0);
    if (text) *text = nullptr;
    DataSet *ds = dataset_of(h);
    if (!ds || !text || ds->curgrp < 0 || failing("rqbyline")) return 0;
    const std::string *line = &ds->byline;
    for (const auto &o : ds->opens)
        if (&o->rd == h) {
            o->byline = linetext(ds, ds->lo, h);
            line = &o->byline;
        }
    *text = line->c_str();
    return int(line->size());
}

// rqvarsetfmt(data set, descriptor, name, length): attaches a format to the
// descriptor, which must be one that rqvarinfo hands out for the same handle
// (so it changes what that handle alone shows, see shdata.h). The stand-in
// formats a variable's values only by width and decimals: the plain W.D
// (no name) is known, and the caller sets its width and decimals; a named
// format is refused (DATETIME too: rqfmtfind knows it for rqfmtval, but no
// data value is shown by it).
int sh_varsetfmt(void *h, RqVarDesc *desc, const char *name, int len)
{
    logcall("rqvarsetfmt", desc, len);
    DataSet *ds = dataset_of(h);
    if (!ds) return DSST_BADHANDLE;
    if (!desc || len < 0 || (len > 0 && !name)) return DSST_BADARG;
    // One of the handle's descriptors: they stand in one array, variable v at [v - 1].
    const uintptr_t at = uintptr_t(desc), first = uintptr_t(handle_var(h, 1));
    if (!first || at < first || (at - first) % sizeof(RqVarDesc) != 0 ||
        (at - first) / sizeof(RqVarDesc) >= size_t(ds->nvars))
        return DSST_BADARG;
    if (failing("rqvarsetfmt")) return DSST_FAIL;
    while (len > 0 && name[len - 1] == ' ') --len;
    if (len > 0) {
        status_note(DSST_NOFMT, "no format named " + std::string(name, size_t(len)));
        return DSST_NOFMT;
    }
    return 0;
}

Registrar s_by([] {
    SH_PROVIDE(rqbyinfo, sh_byinfo);
    SH_PROVIDE(rqbyline, sh_byline);
    SH_PROVIDE(rqvarsetfmt, sh_varsetfmt);
});

}  // namespace

int by_fmtlen(const RqVarDesc *d)
{
    if (d->fmtw != 0 || d->fmtnamelen != 0) return d->dispw;
    return d->type == 2 ? d->displen : int(BESTW_DEFAULT);
}

std::string by_fmtvalue(DataSet *ds, int64_t obs, int varnum, const RqVarDesc *d)
{
    if (!d) d = &ds->vars[size_t(varnum - 1)];
    int w = by_fmtlen(d);
    if (w < 1) return std::string();
    std::string out(size_t(w), ' ');
    if (d->type == 1) {
        double x = dataset_num(ds, obs, varnum);
        format_value(d, &x, w, out.data());
    } else {
        std::string raw = dataset_chr(ds, obs, varnum);
        format_value(d, raw.data(), w, out.data());
    }
    return rtrim(out);
}

bool dataset_setby(DataSet *ds, const std::vector<ByVar> &by, std::string *error)
{
    std::vector<int32_t> nums;
    for (const ByVar &b : by) {
        int v = dataset_varnum(ds, b.var);
        if (!v) {
            if (error) *error = "no variable \"" + b.var + "\" in " + ds->name;
            return false;
        }
        nums.push_back(b.descending ? -v : v);
    }
    std::vector<int64_t> starts;
    for (int64_t i = 0; i < ds->nobs; ++i) {
        bool fresh = i == 0;
        for (size_t k = 0; !fresh && k < nums.size(); ++k) {
            int v = nums[k] < 0 ? -nums[k] : nums[k];
            int c = cmpvalue(ds, v, i - 1, i);
            if (nums[k] < 0) c = -c;
            if (c > 0) {
                ds->byvars = nums;  // for the texts of the message
                if (error) {
                    const std::string &name = ds->names[size_t(v - 1)];
                    const bool chr = ds->vars[size_t(v - 1)].type != 1;
                    std::string how;
                    if (nums[k] < 0)
                        how = name + " is given descending: its values must not rise";
                    else
                        how = std::string("the data must be in ascending order of the BY variables (") +
                              (chr ? "character values in byte order: \"B\" before \"a\"" : "missing values first") +
                              "): sort them so, or give {\"var\": \"" + name +
                              "\", \"descending\": true} for data in descending order of " + name;
                    *error = "observation " + std::to_string(i + 1) + " (line " + std::to_string(i + 2) +
                             ") is out of BY order: " + linetext(ds, i) + " after " + linetext(ds, i - 1) + "; " + how;
                }
                ds->byvars.clear();
                return false;
            }
            if (c < 0) fresh = true;
        }
        if (fresh) starts.push_back(i);
    }
    starts.push_back(ds->nobs);
    ds->byvars = nums;
    ds->grpstart = starts;
    ds->curgrp = -1;
    if (dataset_ngroups(ds) > 0) dataset_group(ds, 0);
    return true;
}

int dataset_ngroups(const DataSet *ds) { return ds->grpstart.empty() ? 0 : int(ds->grpstart.size()) - 1; }

bool dataset_group(DataSet *ds, int g)
{
    if (g < 0 || g >= dataset_ngroups(ds)) return false;
    ds->curgrp = g;
    ds->lo = ds->grpstart[size_t(g)];
    ds->hi = ds->grpstart[size_t(g) + 1];
    ds->byline = linetext(ds, ds->lo);
    dataset_rewind(ds);
    return true;
}

}  // namespace sh
