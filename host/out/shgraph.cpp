// The stand-in host's graph templates (see shgraph.h): method 2826 on the
// parent object, the Graphics.AUCPlot template, drawn with cairo.
#include "host/out/shgraph.h"
#include <cairo-svg.h>
#include <cairo.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include "abi/rqout.h"
#include "host/kernel/shhost.h"
#include "host/out/shout.h"

namespace sh {

namespace {

struct GState {
    std::recursive_mutex mu;
    std::vector<GraphOut> done;
    size_t seen = 0;                       // published tables already looked at
    std::map<std::string, int> written;    // file stem -> count
    bool svg = true, png = false;
    int handle = 0;                        // the graph handle handed out (its address)
};
GState &gs()
{
    static GState g;
    return g;
}

std::string strv(const void *h) { return h ? static_cast<const RqStr *>(h)->s : std::string(); }

std::string valtext(const RqAttr &a)
{
    char b[64];
    switch (a.type) {
    case RQAT_STR: return strv(a.value.p);
    case RQAT_INT: return std::to_string(a.value.i);
    case RQAT_DOUBLE: std::snprintf(b, sizeof b, "%g", a.value.d); return b;
    case RQAT_TEXT: return std::string(a.text ? a.text : "", a.text && a.len > 0 ? size_t(a.len) : 0);
    default: return std::string();
    }
}

double numof(const std::map<std::string, std::string> &v, const char *k, double dflt)
{
    auto it = v.find(k);
    if (it == v.end() || it->second.empty()) return dflt;
    char *e = nullptr;
    double x = std::strtod(it->second.c_str(), &e);
    return e && *e == 0 ? x : dflt;
}
std::string txtof(const std::map<std::string, std::string> &v, const char *k)
{
    auto it = v.find(k);
    return it == v.end() ? std::string() : it->second;
}

// Column j of the table by template column name, else by name; -1 none.
int findcol(const OutTab *t, const std::string &name)
{
    if (!t || name.empty()) return -1;
    for (size_t j = 0; j < t->cols.size(); ++j)
        if (t->cols[j].tmplcol == name) return int(j);
    for (size_t j = 0; j < t->cols.size(); ++j)
        if (t->cols[j].name == name) return int(j);
    return -1;
}

double cellnum(const OutVal &v) { return v.type == 3 ? double(v.i) : v.type == 5 ? v.d : NAN; }
std::string celltext(const OutVal &v)
{
    if (v.type == 6) return v.s;
    char b[40];
    std::snprintf(b, sizeof b, "%g", cellnum(v));
    return b;
}

struct Series {
    std::string id, label;
    std::vector<double> x, y, lo, hi;
};

struct Plot {
    std::string title, title2, foot, xlabel, ylabel;
    double xmin = 0, xmax = 1, ymin = 0, ymax = 1, ref = NAN;
    bool band = false;
    std::vector<Series> series;
};

Plot makeplot(const GraphOut &g, const OutTab *t)
{
    Plot p;
    const auto &v = g.vars;
    p.title = txtof(v, "_TITLE");
    if (p.title.empty()) p.title = g.title;
    p.title2 = txtof(v, "_SECONDTITLE");
    p.foot = txtof(v, "_FOOT");
    p.ylabel = txtof(v, "_YLABEL");
    p.ymin = numof(v, "_VMIN", 0.0);
    p.ymax = 1.0;
    if (!(p.ymin < p.ymax)) p.ymin = p.ymax - 1.0;
    p.ref = numof(v, "_REFLINE", NAN);
    p.band = numof(v, "_PLOTCL", 0.0) == 1.0;
    int cx = findcol(t, txtof(v, "_XVAR")), cy = findcol(t, txtof(v, "_YVAR"));
    int cg = findcol(t, txtof(v, "_GROUPID")), cl = findcol(t, txtof(v, "_GROUP"));
    int clo = findcol(t, txtof(v, "_LOWERC")), chi = findcol(t, txtof(v, "_UPPERC"));
    p.xlabel = cx >= 0 ? (t->cols[size_t(cx)].label.empty() ? t->cols[size_t(cx)].name : t->cols[size_t(cx)].label)
                       : txtof(v, "_XVAR");
    if (!t || cx < 0 || cy < 0) return p;
    bool any = false;
    double xmin = 0, xmax = 0;
    for (const auto &row : t->rows) {
        std::string id = cg >= 0 ? celltext(row[size_t(cg)]) : std::string("1");
        auto it = std::find_if(p.series.begin(), p.series.end(), [&](const Series &s) { return s.id == id; });
        if (it == p.series.end()) {
            p.series.push_back(Series{id, cl >= 0 ? celltext(row[size_t(cl)]) : id, {}, {}, {}, {}});
            it = p.series.end() - 1;
        }
        double x = cellnum(row[size_t(cx)]);
        it->x.push_back(x);
        it->y.push_back(cellnum(row[size_t(cy)]));
        it->lo.push_back(clo >= 0 ? cellnum(row[size_t(clo)]) : NAN);
        it->hi.push_back(chi >= 0 ? cellnum(row[size_t(chi)]) : NAN);
        if (std::isfinite(x)) {
            xmin = any ? std::min(xmin, x) : x;
            xmax = any ? std::max(xmax, x) : x;
            any = true;
        }
    }
    if (any) {
        p.xmin = xmin;
        p.xmax = xmax > xmin ? xmax : xmin + 1.0;
    }
    return p;
}

const double kColors[6][3] = {{0.16, 0.36, 0.71}, {0.80, 0.26, 0.18}, {0.18, 0.58, 0.27},
                              {0.55, 0.27, 0.68}, {0.85, 0.55, 0.10}, {0.25, 0.60, 0.70}};

void text(cairo_t *cr, const std::string &s, double x, double y, double size, int align)
{
    if (s.empty()) return;
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    double x0 = align == 0 ? x : align == 1 ? x - e.x_advance / 2 : x - e.x_advance;
    cairo_move_to(cr, x0, y);
    cairo_show_text(cr, s.c_str());
}

// Returns the number of points drawn per series.
std::vector<int> draw(cairo_t *cr, const Plot &p)
{
    const double W = GRAPH_W, H = GRAPH_H, L = 70, R = 150, T = 70, B = 70;
    const double pw = W - L - R, ph = H - T - B;
    auto X = [&](double x) { return L + (x - p.xmin) / (p.xmax - p.xmin) * pw; };
    auto Y = [&](double y) { return T + (p.ymax - y) / (p.ymax - p.ymin) * ph; };
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_source_rgb(cr, 0, 0, 0);
    text(cr, p.title, W / 2, 28, 16, 1);
    text(cr, p.title2, W / 2, 48, 12, 1);
    text(cr, p.foot, 10, H - 10, 10, 0);
    // Axes with five ticks each.
    cairo_set_line_width(cr, 1.0);
    cairo_rectangle(cr, L, T, pw, ph);
    cairo_stroke(cr);
    for (int k = 0; k <= 4; ++k) {
        double xv = p.xmin + (p.xmax - p.xmin) * k / 4, yv = p.ymin + (p.ymax - p.ymin) * k / 4;
        char b[32];
        cairo_move_to(cr, X(xv), T + ph);
        cairo_line_to(cr, X(xv), T + ph + 5);
        cairo_move_to(cr, L - 5, Y(yv));
        cairo_line_to(cr, L, Y(yv));
        cairo_stroke(cr);
        std::snprintf(b, sizeof b, "%g", xv);
        text(cr, b, X(xv), T + ph + 18, 10, 1);
        std::snprintf(b, sizeof b, "%g", yv);
        text(cr, b, L - 8, Y(yv) + 4, 10, 2);
    }
    text(cr, p.xlabel, L + pw / 2, H - 30, 12, 1);
    if (!p.ylabel.empty()) {
        cairo_save(cr);
        cairo_translate(cr, 18, T + ph / 2);
        cairo_rotate(cr, -M_PI / 2);
        text(cr, p.ylabel, 0, 0, 12, 1);
        cairo_restore(cr);
    }
    if (std::isfinite(p.ref) && p.ref >= p.ymin && p.ref <= p.ymax) {
        const double dash[2] = {6, 4};
        cairo_set_dash(cr, dash, 2, 0);
        cairo_set_source_rgb(cr, 0.45, 0.45, 0.45);
        cairo_move_to(cr, L, Y(p.ref));
        cairo_line_to(cr, L + pw, Y(p.ref));
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
    }
    std::vector<int> npts;
    cairo_rectangle(cr, L, T, pw, ph);
    cairo_clip(cr);
    for (size_t s = 0; s < p.series.size(); ++s) {
        const Series &q = p.series[s];
        const double *c = kColors[s % 6];
        if (p.band) {
            // One filled polygon per run of points with both limits.
            size_t k = 0;
            while (k < q.x.size()) {
                size_t e = k;
                while (e < q.x.size() && std::isfinite(q.lo[e]) && std::isfinite(q.hi[e])) ++e;
                if (e > k) {
                    for (size_t j = k; j < e; ++j) (j == k ? cairo_move_to : cairo_line_to)(cr, X(q.x[j]), Y(q.hi[j]));
                    for (size_t j = e; j-- > k;) cairo_line_to(cr, X(q.x[j]), Y(q.lo[j]));
                    cairo_close_path(cr);
                    cairo_set_source_rgba(cr, c[0], c[1], c[2], 0.2);
                    cairo_fill(cr);
                }
                k = e + 1;
            }
        }
        int n = 0;
        bool pen = false;
        for (size_t j = 0; j < q.x.size(); ++j) {
            if (!std::isfinite(q.y[j]) || !std::isfinite(q.x[j])) {
                pen = false;   // a missing point breaks the line
                continue;
            }
            (pen ? cairo_line_to : cairo_move_to)(cr, X(q.x[j]), Y(q.y[j]));
            pen = true;
            ++n;
        }
        npts.push_back(n);
        if (n == 0) continue;
        cairo_set_source_rgb(cr, c[0], c[1], c[2]);
        cairo_set_line_width(cr, 2.5);
        cairo_stroke(cr);
        cairo_set_line_width(cr, 1.0);
    }
    cairo_reset_clip(cr);
    // Legend.
    for (size_t s = 0; s < p.series.size(); ++s) {
        const double *c = kColors[s % 6];
        double y = T + 12 + 18 * double(s);
        cairo_set_source_rgb(cr, c[0], c[1], c[2]);
        cairo_rectangle(cr, W - R + 12, y - 8, 14, 8);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        text(cr, p.series[s].label, W - R + 32, y, 11, 0);
    }
    return npts;
}

std::string stem(GState &g, const std::string &dir, const std::string &name)
{
    std::string base = name.empty() ? std::string("graph") : name;
    for (char &c : base)
        if (c == '/' || c == '\\' || c == ':' || c == ' ') c = '_';
    int n = ++g.written[base];
    std::string out = dir;
    out.push_back('/');
    out.append(base);
    if (n > 1) {
        out.push_back('_');
        out.append(std::to_string(n));
    }
    return out;
}

int m_render(RqOutObj *obj, void *, int, int count, RqAttr *a)
{
    GState &g = gs();
    std::lock_guard<std::recursive_mutex> lk(g.mu);
    if (int32_t rc = out_enter(RQOM_RENDER, obj, count, a)) return rc;
    GraphOut out;
    RqAttr *target = nullptr, *list = nullptr;
    for (int i = 0; i < count; ++i) {
        RqAttr &e = a[i];
        if (e.num == RQA_NAME && e.type == RQAT_STR) out.name = strv(e.value.p);
        else if (e.num == RQA_LABEL && e.type == RQAT_STR) out.label = strv(e.value.p);
        else if (e.num == RQA_TABLABEL && e.type == RQAT_STR) out.title = strv(e.value.p);
        else if (e.num == RQA_TMPLCOL && e.type == RQAT_STR) out.tmplpath = strv(e.value.p);
        else if (e.num == RQA_GRAPHOUT && e.type == RQAT_OUTTGT) target = &e;
        else if (e.num == RQA_DYNVARS && e.type == RQAT_LIST) list = &e;
    }
    if (out.name.empty() || out.tmplpath.empty() || !target || !target->value.p || !list) return out_answer(OUTST_BADARG);
    size_t dot = out.tmplpath.rfind('.');
    size_t dot2 = dot == std::string::npos || dot == 0 ? std::string::npos : out.tmplpath.rfind('.', dot - 1);
    out.tmpl = dot2 == std::string::npos ? out.tmplpath : out.tmplpath.substr(dot2 + 1);
    if (out.tmpl != "Graphics.AUCPlot") return out_answer(OUTST_BADARG);
    const RqAttr *dv = static_cast<const RqAttr *>(list->value.p);
    for (int k = 0; dv && k + 1 < list->len; k += 2) {
        if (dv[k].num != RQA_ATTRNAME || dv[k].type != RQAT_STR || dv[k + 1].num != RQA_VALUE) return out_answer(OUTST_BADARG);
        out.vars[strv(dv[k].value.p)] = valtext(dv[k + 1]);
    }
    // The table published for this graph since the last render, if any.
    std::vector<OutTab> tabs = out_tables();
    if (tabs.size() < g.seen) g.seen = 0;   // the output objects were reset
    const OutTab *t = nullptr;
    for (size_t k = tabs.size(); k-- > g.seen;)
        if (tabs[k].plotflag == 1) {
            t = &tabs[k];
            break;
        }
    g.seen = tabs.size();
    if (t) out.table = t->name;
    Plot p = makeplot(out, t);
    out.nseries = int(p.series.size());
    *static_cast<void **>(target->value.p) = &g.handle;
    const std::string dir = out_dir();
    int32_t rc = 0;
    if (!dir.empty() && (g.svg || g.png)) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::string base = stem(g, dir, out.name), svgp = base, pngp = base;
        svgp.append(".svg");
        pngp.append(".png");
        if (g.svg) {
            cairo_surface_t *sf = cairo_svg_surface_create(svgp.c_str(), GRAPH_W, GRAPH_H);
            cairo_t *cr = cairo_create(sf);
            out.npoints = draw(cr, p);
            cairo_destroy(cr);
            cairo_surface_finish(sf);
            if (cairo_surface_status(sf) == CAIRO_STATUS_SUCCESS) out.svgpath = svgp;
            else rc = OUTST_IO;
            cairo_surface_destroy(sf);
        }
        if (g.png) {
            cairo_surface_t *sf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, GRAPH_W, GRAPH_H);
            cairo_t *cr = cairo_create(sf);
            out.npoints = draw(cr, p);
            cairo_destroy(cr);
            if (cairo_surface_write_to_png(sf, pngp.c_str()) == CAIRO_STATUS_SUCCESS) out.pngpath = pngp;
            else rc = OUTST_IO;
            cairo_surface_destroy(sf);
        }
    } else {
        for (const Series &s : p.series) {
            int n = 0;
            for (size_t j = 0; j < s.y.size(); ++j) n += std::isfinite(s.y[j]) && std::isfinite(s.x[j]);
            out.npoints.push_back(n);
        }
    }
    g.done.push_back(out);
    return rc ? out_answer(rc) : 0;
}

// Installed on every parent object for the life of the process.
const bool s_installed = [] {
    out_extend(RQOM_RENDER, m_render, nullptr);
    return true;
}();

}  // namespace

void graph_formats(bool svg, bool png)
{
    GState &g = gs();
    std::lock_guard<std::recursive_mutex> lk(g.mu);
    g.svg = svg;
    g.png = png;
}

std::vector<GraphOut> graph_all()
{
    GState &g = gs();
    std::lock_guard<std::recursive_mutex> lk(g.mu);
    return g.done;
}

void graph_reset()
{
    GState &g = gs();
    std::lock_guard<std::recursive_mutex> lk(g.mu);
    g.done.clear();
    g.written.clear();
    g.seen = 0;
}

}  // namespace sh
