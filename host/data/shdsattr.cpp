// Data-set attributes (rqdsattr) and definition copies (rqdscopyvars) of the
// stand-in host, for every data-set handle with a registered sh::DsView.
//
// rqdsattr answers attribute 95 (number of variables) and 128 (the marking
// switch of definition copies), each as one int32, and any attribute added
// with sh::dsattr_provide. rqdscopyvars(out, in, list, count, extra) copies the
// definitions of in's variables |list[i]|, i < count (without a list, 1 ..
// count) to out, in that order; every number is checked before anything is
// copied (RQST_DS_VARNUM), and the first failing addition ends the copy.
#include <cstdlib>
#include <map>
#include <mutex>
#include "host/data/shdata.h"
#include "host/data/shfile.h"
#include "host/data/shoutds.h"

namespace sh {

namespace {
struct DsState {
    std::mutex mu;
    std::map<void *, DsView *> views;
    std::map<int, DsAttrFn> attrs;
};
DsState &dss()
{
    static DsState *s = new DsState;
    return *s;
}
}  // namespace

void dsview_add(void *handle, DsView *view)
{
    DsState &s = dss();
    std::lock_guard<std::mutex> g(s.mu);
    s.views[handle] = view;
}

void dsview_drop(void *handle)
{
    DsState &s = dss();
    std::lock_guard<std::mutex> g(s.mu);
    s.views.erase(handle);
}

DsView *dsview(void *handle)
{
    DsState &s = dss();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.views.find(handle);
    return it == s.views.end() ? nullptr : it->second;
}

void dsattr_provide(int attr, DsAttrFn fn)
{
    DsState &s = dss();
    std::lock_guard<std::mutex> g(s.mu);
    s.attrs[attr] = fn;
}

}  // namespace sh

using namespace sh;

static int sh_dsattr(void *ds, int attr, void *answer)
{
    logcall("rqdsattr", ds, attr);
    DsView *v = dsview(ds);
    DsAttrFn fn = nullptr;
    {
        DsState &s = dss();
        std::lock_guard<std::mutex> g(s.mu);
        auto it = s.attrs.find(attr);
        if (it != s.attrs.end()) fn = it->second;
    }
    if (fn) return fn(ds, v, answer);
    if (!v) return int(RQST_DS_HANDLE);
    if (!answer) return int(RQST_DS_ATTR);
    int32_t a;
    if (attr == DSATTR_NVARS) a = v->nvars();
    else if (attr == DSATTR_COPYMARK) a = v->copymark();
    else return int(RQST_DS_ATTR);
    *static_cast<int32_t *>(answer) = a;
    return 0;
}

// The views every data set and output data set of the stand-in has when no
// other is registered: the variables of a data set as rqvarinfo gives them;
// an output data set under construction takes copies whose values come from
// the data set copied from.
struct DataView : DsView {
    DataSet *ds;
    void *h;  // the handle asked: its own descriptors (an open's, see shdata.h)
    DataView(DataSet *d, void *handle) : ds(d), h(handle) {}
    int nvars() override { return ds->nvars; }
    RqVarDesc *var(int varnum) override { return handle_var(h, varnum); }
};
struct OutView : DsView {
    void *out;
    const DataSet *from;
    OutView(void *o, const DataSet *f) : out(o), from(f) {}
    int nvars() override { return 0; }
    RqVarDesc *var(int) override { return nullptr; }
    int32_t adddef(const RqVarDesc &d, bool, int) override { return outds_copydef(out, d, from); }
};

static int sh_dscopyvars(void *out, void *in, const int32_t *list, int count, int extra)
{
    logcall("rqdscopyvars", in, count);
    DsView *src = dsview(in), *dst = dsview(out);
    DataSet *data = src ? nullptr : dataset_of(in);
    DataView dv(data, in);
    if (data) src = &dv;
    OutView ov(out, data);
    if (!dst && outds_is(out)) dst = &ov;
    if (!src || !dst) return int(RQST_DS_HANDLE);
    if (failing("rqdscopyvars")) return int(RQST_DS_COPY);
    int nv = src->nvars();
    if (count < 0 || (!list && count > nv)) return int(RQST_DS_VARNUM);
    auto varno = [&](int i) -> int64_t { return list ? std::llabs(int64_t(list[i])) : int64_t(i) + 1; };
    for (int i = 0; i < count; ++i) {
        int64_t v = varno(i);
        if (v < 1 || v > nv || !src->var(int(v))) return int(RQST_DS_VARNUM);
    }
    for (int i = 0; i < count; ++i) {
        const RqVarDesc *d = src->var(int(varno(i)));
        int32_t st = dst->adddef(*d, (d->flags & VARF_COPYMARK) != 0, extra);
        if (st != 0) return st;
    }
    return 0;
}

static Registrar s_dsattr([] {
    SH_PROVIDE(rqdsattr, sh_dsattr);
    SH_PROVIDE(rqdscopyvars, sh_dscopyvars);
});
