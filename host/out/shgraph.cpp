// The stand-in host's graph templates (see shgraph.h): method 2826 on the
// parent object, the Graphics.AUCPlot, ROCPlot and ROCPanel templates, drawn
// with cairo.
#include "host/out/shgraph.h"
#include <cairo-svg.h>
#include <cairo.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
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
    std::set<std::string> used;            // the stems given, in lower case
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
    case RQAT_BYTE: return std::to_string(int(a.value.b));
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

// A graph's title in a BY group: the group's BY line after it, in parentheses.
std::string withby(const std::string &title, const std::string &byline)
{
    if (byline.empty()) return title;
    return title.empty() ? byline : title + " (" + byline + ")";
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
    p.title = withby(p.title, g.byline);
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
    for (size_t r = 0, nr = out_nrows(*t); r < nr; ++r) {
        auto cell = [&](int c) { return out_cell(*t, r, size_t(c)); };
        std::string id = cg >= 0 ? celltext(cell(cg)) : std::string("1");
        auto it = std::find_if(p.series.begin(), p.series.end(), [&](const Series &s) { return s.id == id; });
        if (it == p.series.end()) {
            p.series.push_back(Series{id, cl >= 0 ? celltext(cell(cl)) : id, {}, {}, {}, {}});
            it = p.series.end() - 1;
        }
        double x = cellnum(cell(cx));
        it->x.push_back(x);
        it->y.push_back(cellnum(cell(cy)));
        it->lo.push_back(clo >= 0 ? cellnum(cell(clo)) : NAN);
        it->hi.push_back(chi >= 0 ? cellnum(cell(chi)) : NAN);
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
    if (p.ymin < 0) {
        // Differences: the y axis spans the values drawn (the estimates, and
        // the limits of a band) and 0, a twentieth of the span beyond them.
        double lo = 0, hi = 0;
        for (const Series &q : p.series)
            for (size_t k = 0; k < q.y.size(); ++k)
                for (double y : {q.y[k], p.band ? q.lo[k] : NAN, p.band ? q.hi[k] : NAN})
                    if (std::isfinite(y) && std::isfinite(q.x[k])) {
                        lo = std::min(lo, y);
                        hi = std::max(hi, y);
                    }
        const double pad = hi > lo ? (hi - lo) / 20 : 0.05;
        p.ymin = lo < 0 || !(hi > lo) ? lo - pad : lo;
        p.ymax = hi > 0 || !(hi > lo) ? hi + pad : hi;
    }
    return p;
}

const double kColors[6][3] = {{0.16, 0.36, 0.71}, {0.80, 0.26, 0.18}, {0.18, 0.58, 0.27},
                              {0.55, 0.27, 0.68}, {0.85, 0.55, 0.10}, {0.25, 0.60, 0.70}};

// Round tick values (steps of 1, 2 or 5 times a power of ten) from lo to hi,
// at most about six of them; lo and hi are widened to the ticks around them.
std::vector<double> ticks(double *lo, double *hi)
{
    double span = *hi - *lo;
    if (!(span > 0) || !std::isfinite(span)) return {*lo};
    double raw = span / 5, mag = std::pow(10.0, std::floor(std::log10(raw))), step = mag;
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * mag >= raw * (1 - 1e-9)) {
            step = m * mag;
            break;
        }
    *lo = std::floor(*lo / step + 1e-9) * step;
    *hi = std::ceil(*hi / step - 1e-9) * step;
    std::vector<double> out;
    for (double v = *lo; v <= *hi + step * 1e-6; v += step) out.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
    return out;
}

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

// The size, at most size, at which s is at most w wide (at least 6).
double fitsize(cairo_t *cr, const std::string &s, double size, double w)
{
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    return e.x_advance <= w || e.x_advance <= 0 ? size : std::max(6.0, size * w / e.x_advance);
}

// A white page with the title (at y1, in the given size) and the subtitle
// (at y2), each made smaller where it would not fit the page's width.
void canvas(cairo_t *cr, const std::string &title, const std::string &sub, double y1, double y2, double size)
{
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_source_rgb(cr, 0, 0, 0);
    const double room = GRAPH_W - 20;
    text(cr, title, double(GRAPH_W) / 2, y1, fitsize(cr, title, size, room), 1);
    text(cr, sub, double(GRAPH_W) / 2, y2, fitsize(cr, sub, 12, room), 1);
}

// The legend: a colour swatch and a label per series, from (x, y) down;
// series s has colour s.
void legend(cairo_t *cr, const std::vector<std::string> &labels, double x, double y)
{
    for (size_t s = 0; s < labels.size(); ++s) {
        const double *c = kColors[s % 6];
        double yy = y + 12 + 18 * double(s);
        cairo_set_source_rgb(cr, c[0], c[1], c[2]);
        cairo_rectangle(cr, x + 8, yy - 7, 20, 6);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        text(cr, labels[s], x + 34, yy, 11, 0);
    }
}

// Where an AUC plot's legend goes: in the right margin when it fits there
// (at most 38% of the width, its rows within the plot's height), else under
// the plot in as many columns as fit the width; its labels in a smaller
// size, or cut with "...", where even one column would not fit.
struct LegendPlace {
    bool right = true;
    double size = 11, rowh = 18, colw = 0, w = 0, h = 0;  // font, row, column and box (w x h)
    int ncol = 1, nrow = 0;
    std::vector<std::string> labels;                      // as shown
};

double textwidth(cairo_t *cr, const std::string &s, double size)
{
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    return e.x_advance;
}

LegendPlace placelegend(cairo_t *cr, const std::vector<std::string> &labels, double W, double rightmaxh, double belowmaxh)
{
    LegendPlace lp;
    lp.labels = labels;
    const int n = int(labels.size());
    if (n == 0) return lp;
    const double swatch = 34, pad = 8, room = W - 20 - swatch - pad;  // room: a label's, the page less its edges
    auto widest = [&](double size) {
        double m = 0;
        for (const std::string &l : lp.labels) m = std::max(m, textwidth(cr, l, size));
        return m;
    };
    double mw = widest(lp.size);
    lp.nrow = n;
    lp.w = swatch + mw + pad;
    lp.h = 12 + lp.rowh * n - 6;
    if (lp.w <= 0.38 * W && lp.h <= rightmaxh) return lp;
    lp.right = false;
    // The size at which the widest label fits the width, then smaller
    // until the rows fit their room; a label too wide even at 6 is cut.
    double size = mw > room ? std::max(6.0, std::floor(2 * lp.size * room / mw) / 2) : lp.size;
    for (;; size -= 0.5) {
        lp.size = size;
        lp.rowh = std::max(10.0, size * 18 / 11);
        lp.labels = labels;
        for (std::string &l : lp.labels)
            while (textwidth(cr, l, size) > room && l.size() > 4) {
                l.erase(l.size() - 4);
                l += "...";
            }
        mw = widest(size);
        lp.colw = swatch + mw + 12;
        lp.ncol = std::max(1, std::min(n, int((room + swatch + 12) / lp.colw)));
        lp.nrow = (n + lp.ncol - 1) / lp.ncol;
        lp.w = lp.colw * lp.ncol - 12 + pad;
        lp.h = 12 + lp.rowh * lp.nrow - 6;
        if (lp.h <= belowmaxh || size <= 6) return lp;
    }
}

// The legend in its box, (x, y) its upper left corner: a white box with a
// thin grey frame (stroke width 0.8, nothing else uses that width), a colour
// swatch and a label per series, by rows; series s has colour s.
void drawlegend(cairo_t *cr, const LegendPlace &lp, double x, double y)
{
    if (lp.labels.empty()) return;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, x, y, lp.w, lp.h);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
    cairo_set_line_width(cr, 0.8);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 1.0);
    for (size_t s = 0; s < lp.labels.size(); ++s) {
        const double *c = kColors[s % 6];
        const int r = int(s) / lp.ncol, k = int(s) % lp.ncol;
        const double xx = x + k * lp.colw, yy = y + 12 + lp.rowh * r;
        cairo_set_source_rgb(cr, c[0], c[1], c[2]);
        cairo_rectangle(cr, xx + 8, yy - 7, 20, 6);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        text(cr, lp.labels[s], xx + 34, yy, lp.size, 0);
    }
}

// Returns the number of points drawn per series.
std::vector<int> draw(cairo_t *cr, const Plot &p)
{
    std::vector<std::string> labels;
    for (const Series &q : p.series) labels.push_back(q.label);
    const double W = GRAPH_W, H = GRAPH_H, L = 70, T = 70;
    const LegendPlace lp = placelegend(cr, labels, W, H - T - 70, H - T - 70 - 160);
    // The legend in the right margin widens it; under the plot it takes
    // the room of its rows above the foot.
    const double R = lp.right ? std::max(150.0, lp.w + 12) : 20, B = lp.right ? 70 : 70 + lp.h + 8;
    const double pw = W - L - R, ph = H - T - B;
    double xmin = p.xmin, xmax = p.xmax, ymin = p.ymin, ymax = p.ymax;
    const std::vector<double> xt = ticks(&xmin, &xmax), yt = ticks(&ymin, &ymax);
    auto X = [&](double x) { return L + (x - xmin) / (xmax - xmin) * pw; };
    auto Y = [&](double y) { return T + (ymax - y) / (ymax - ymin) * ph; };
    canvas(cr, p.title, p.title2, 28, 48, 16);
    text(cr, p.foot, 10, H - 10, 11, 0);
    // Axes with ticks at round values.
    cairo_set_line_width(cr, 1.0);
    cairo_rectangle(cr, L, T, pw, ph);
    cairo_stroke(cr);
    for (double xv : xt) {
        char b[32];
        cairo_move_to(cr, X(xv), T + ph);
        cairo_line_to(cr, X(xv), T + ph + 5);
        cairo_stroke(cr);
        std::snprintf(b, sizeof b, "%g", xv);
        text(cr, b, X(xv), T + ph + 18, 11, 1);
    }
    for (double yv : yt) {
        char b[32];
        cairo_move_to(cr, L - 5, Y(yv));
        cairo_line_to(cr, L, Y(yv));
        cairo_stroke(cr);
        std::snprintf(b, sizeof b, "%g", yv);
        text(cr, b, L - 8, Y(yv) + 4, 11, 2);
    }
    text(cr, p.xlabel, L + pw / 2, lp.right ? H - 30 : T + ph + 34, 12, 1);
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
            // AUC(t) is a step function: it keeps its value up to the next time.
            if (pen) cairo_line_to(cr, X(q.x[j]), Y(q.y[j - 1]));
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
    if (lp.right) drawlegend(cr, lp, W - R + 4, T);
    else drawlegend(cr, lp, (W - lp.w) / 2, T + ph + 44);
    return npts;
}

// ------------------------------------------------------------------ ROC plots and panels
// Graphics.ROCPlot: one cell, the unit square with x = FN and y = TP, one
// line per ID from the (1, 1) corner through its points in cutoff order,
// the diagonal, a legend from Source when _MultiCurves = 1, the inset
// (_I1_HEADER, rows _LABELj/_VALUEj) at _I1_VALIGN/_I1_HALIGN, title
// _MainTitle, subtitle 310, axis names _xName and _yName.
// Graphics.ROCPanel: a grid of _nRows x _nColumns cells under _MainTitle and
// the subtitle; cell q plots FNq against TPq per ID under the header
// _AtTimeq, for q up to min(rows x columns, _nplots - _PanelNum x rows x
// columns) when the table has both columns (later panels keep the first
// panel's _AtTime list, so the bound and the columns decide).
// The stand-in draws a panel's cells as large squares in the grid that
// fits the canvas best (empty grid rows dropped), each with its axis titles
// (_xName and _yName, else the headers of its FN and TP columns) and the
// area under each drawn curve, its AUC, in its lower right corner. A
// source has one colour in every cell, keyed by the legend. A subtitle
// that the title already ends with ("... at time = 365") is not repeated.
// Graphics.ROCPanel2 has no layout of its own here: it is drawn as ROCPanel.
// A point within half a pixel (in both directions) of the last one drawn is
// merged into it, so a curve of 10^6 cutoffs stays a small file; each curve
// is one path of stroke width 2.5, the diagonal one of width 1.25.

// A curve's points are read from its table where they are (its rows, or
// its store): runs of rows [first, last) of its ID, in table order.
struct RocCurve {
    std::string id, label;
    const OutTab *t = nullptr;
    int cfn = -1, ctp = -1;                            // the columns of FN and TP
    std::vector<std::pair<size_t, size_t>> runs;
    int colour = 0;        // the source's place in the figure's legend
    template <class F> void each(F f) const            // f(fn, tp) per point
    {
        for (const auto &r : runs)
            for (size_t k = r.first; k < r.second; ++k) f(cellnum(out_cell(*t, k, size_t(cfn))), cellnum(out_cell(*t, k, size_t(ctp))));
    }
};
struct RocCell {
    std::string header;
    std::vector<RocCurve> curves;
};
struct RocFig {
    std::string title, sub, xname, yname, inseth, valign, halign;
    bool legend = false, inset = false;
    std::vector<std::pair<std::string, std::string>> insetrows;
    int rows = 1, cols = 1;
    std::vector<RocCell> cells;
    std::vector<std::string> ids, labels;   // every source of the figure, in order of first appearance
};

// Each curve takes the colour of its source, the same in every cell.
void keycolours(RocFig *f)
{
    for (RocCell &c : f->cells)
        for (RocCurve &q : c.curves) {
            auto it = std::find(f->ids.begin(), f->ids.end(), q.id);
            if (it == f->ids.end()) {
                f->ids.push_back(q.id);
                f->labels.push_back(q.label);
                it = f->ids.end() - 1;
            }
            q.colour = int(it - f->ids.begin());
        }
}

// The area under a curve as drawn: from (1, 1) through its points to
// (0, 0), by trapezoids; NaN without points.
double curvearea(const RocCurve &q)
{
    double a = 0, lx = 1, ly = 1;
    int n = 0;
    q.each([&](double fn, double tp) {
        if (!std::isfinite(fn) || !std::isfinite(tp)) return;
        a += (lx - fn) * (ly + tp) / 2;
        lx = fn;
        ly = tp;
        ++n;
    });
    a += lx * ly / 2;
    return n ? a : NAN;
}

RocCell roccell(const OutTab *t, int cfn, int ctp, const std::string &header)
{
    RocCell c;
    c.header = header;
    int cg = findcol(t, "ID"), cl = findcol(t, "Source");
    for (size_t r = 0, nr = out_nrows(*t); r < nr; ++r) {
        auto cell = [&](int k) { return out_cell(*t, r, size_t(k)); };
        std::string id = cg >= 0 ? celltext(cell(cg)) : std::string("1");
        auto it = std::find_if(c.curves.begin(), c.curves.end(), [&](const RocCurve &q) { return q.id == id; });
        if (it == c.curves.end()) {
            c.curves.push_back(RocCurve{id, cl >= 0 ? celltext(cell(cl)) : id, t, cfn, ctp, {}});
            it = c.curves.end() - 1;
        }
        if (!it->runs.empty() && it->runs.back().second == r) ++it->runs.back().second;
        else it->runs.push_back({r, r + 1});
    }
    return c;
}

RocFig makeroc(const GraphOut &g, const OutTab *t)
{
    RocFig f;
    const auto &v = g.vars;
    f.title = txtof(v, "_MainTitle");
    f.sub = g.title;
    // A subtitle that the title already ends with is not said twice.
    if (!f.sub.empty() && f.title.size() >= f.sub.size() &&
        f.title.compare(f.title.size() - f.sub.size(), f.sub.size(), f.sub) == 0)
        f.sub.clear();
    f.title = withby(f.title, g.byline);
    f.xname = txtof(v, "_xName");
    f.yname = txtof(v, "_yName");
    f.legend = numof(v, "_MultiCurves", 0.0) == 1.0;
    if (g.tmpl == "Graphics.ROCPlot") {
        f.inset = numof(v, "_INSET1", 0.0) == 1.0;
        f.inseth = txtof(v, "_I1_HEADER");
        f.valign = txtof(v, "_I1_VALIGN");
        f.halign = txtof(v, "_I1_HALIGN");
        for (int j = 1; v.count("_LABEL" + std::to_string(j)); ++j)
            f.insetrows.push_back({txtof(v, ("_LABEL" + std::to_string(j)).c_str()), txtof(v, ("_VALUE" + std::to_string(j)).c_str())});
        int cfn = findcol(t, "FN"), ctp = findcol(t, "TP");
        f.cells.push_back(t && cfn >= 0 && ctp >= 0 ? roccell(t, cfn, ctp, "") : RocCell{});
        keycolours(&f);
        return f;
    }
    f.rows = std::max(1, int(numof(v, "_nRows", 1.0)));
    f.cols = std::max(1, int(numof(v, "_nColumns", 1.0)));
    const int cap = f.rows * f.cols;
    const int bound = std::min(cap, int(numof(v, "_nplots", 0.0)) - int(numof(v, "_PanelNum", 0.0)) * cap);
    for (int q = 1; q <= bound; ++q) {
        int cfn = findcol(t, "FN" + std::to_string(q)), ctp = findcol(t, "TP" + std::to_string(q));
        if (!t || cfn < 0 || ctp < 0) break;
        f.cells.push_back(roccell(t, cfn, ctp, txtof(v, ("_AtTime" + std::to_string(q)).c_str())));
        // Without axis names the cells' axes take the headers of the columns drawn.
        if (f.xname.empty()) f.xname = t->cols[size_t(cfn)].label;
        if (f.yname.empty()) f.yname = t->cols[size_t(ctp)].label;
    }
    keycolours(&f);
    return f;
}

// One cell in the rectangle (x0, y0, w, h); appends the vertices of each curve.
void drawcell(cairo_t *cr, const RocCell &c, double x0, double y0, double w, double h, bool small, std::vector<int> *npts,
              std::vector<Polyline> *drawn)
{
    drawn->assign(1, Polyline{{0.0, 0.0}, {1.0, 1.0}});  // the diagonal
    auto X = [&](double x) { return x0 + x * w; };
    auto Y = [&](double y) { return y0 + (1.0 - y) * h; };
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1.0);
    cairo_rectangle(cr, x0, y0, w, h);
    cairo_stroke(cr);
    for (int k = 0; k <= 5; k += small ? 5 : 1) {
        char b[16];
        double u = k / 5.0;
        std::snprintf(b, sizeof b, "%g", u);
        cairo_move_to(cr, X(u), y0 + h);
        cairo_line_to(cr, X(u), y0 + h + 4);
        cairo_move_to(cr, x0 - 4, Y(u));
        cairo_line_to(cr, x0, Y(u));
        cairo_stroke(cr);
        text(cr, b, X(u), y0 + h + 15, 11, 1);
        text(cr, b, x0 - 6, Y(u) + 4, 11, 2);
    }
    text(cr, c.header, x0 + w / 2, y0 - 5, 11, 1);
    // Nothing of the curves leaves the cell's square.
    cairo_save(cr);
    cairo_rectangle(cr, x0, y0, w, h);
    cairo_clip(cr);
    const double dash[2] = {5, 4};
    cairo_set_dash(cr, dash, 2, 0);
    cairo_set_source_rgb(cr, 0.45, 0.45, 0.45);
    cairo_set_line_width(cr, 1.25);
    cairo_move_to(cr, X(0), Y(0));
    cairo_line_to(cr, X(1), Y(1));
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
    for (size_t s = 0; s < c.curves.size(); ++s) {
        const RocCurve &q = c.curves[s];
        const double *col = kColors[q.colour % 6];
        double lx = X(1), ly = Y(1);
        cairo_move_to(cr, lx, ly);
        drawn->push_back(Polyline{{1.0, 1.0}});
        int n = 1;
        q.each([&](double fn, double tp) {
            if (!std::isfinite(fn) || !std::isfinite(tp)) return;   // a missing point is skipped
            double px = X(fn), py = Y(tp);
            if (std::fabs(px - lx) < 0.5 && std::fabs(py - ly) < 0.5) return;
            cairo_line_to(cr, px, py);
            drawn->back().push_back({fn, tp});
            lx = px;
            ly = py;
            ++n;
        });
        cairo_set_source_rgb(cr, col[0], col[1], col[2]);
        cairo_set_line_width(cr, 2.5);
        cairo_stroke(cr);
        npts->push_back(n);
    }
    cairo_restore(cr);
    cairo_set_line_width(cr, 1.0);
}

// The AUC of each source in a cell of a panel: the area under its curve,
// one line per source in its colour ("Cox model  0.700"), in the cell's
// lower right corner or else where no drawn line passes (roc_labelbox);
// when the lines with the sources' names find no free place, the values
// alone (the colour names the source, as in the legend) where they do.
void cellaucs(cairo_t *cr, const RocCell &c, double x0, double y0, double w, double h, const std::vector<Polyline> &drawn)
{
    struct Line {
        std::string full, value;
        const double *colour;
    };
    std::vector<Line> lines;
    for (const RocCurve &q : c.curves) {
        double a = curvearea(q);
        if (!std::isfinite(a)) continue;
        char b[32];
        std::snprintf(b, sizeof b, "%.3f", a);
        lines.push_back({q.label + "  " + b, b, kColors[q.colour % 6]});
    }
    if (lines.empty()) return;
    cairo_set_font_size(cr, 11);
    auto width = [&](bool full) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, "AUC", &e);
        double iw = e.x_advance;
        for (const Line &l : lines) {
            cairo_text_extents(cr, (full ? l.full : l.value).c_str(), &e);
            iw = std::max(iw, e.x_advance);
        }
        return iw;
    };
    const double lh = 13, ih = lh * double(lines.size() + 1) + 4, pad = 4;
    // Text only, and placed where no curve passes, so that none is hidden.
    bool full = true;
    double iw = width(true);
    UnitBox b = roc_labelbox(drawn, (iw + 2 * pad) / w, ih / h, 4 / w);
    if (b.crossed > 0) {
        const double vw = width(false);
        UnitBox v = roc_labelbox(drawn, (vw + 2 * pad) / w, ih / h, 4 / w);
        if (v.crossed < b.crossed) {
            full = false;
            iw = vw;
            b = v;
        }
    }
    const double ix = x0 + b.x * w + pad, iy = y0 + (1.0 - b.y - b.h) * h - 2;
    cairo_set_source_rgb(cr, 0, 0, 0);
    text(cr, "AUC", ix + iw, iy + lh, 11, 2);
    for (size_t j = 0; j < lines.size(); ++j) {
        cairo_set_source_rgb(cr, lines[j].colour[0], lines[j].colour[1], lines[j].colour[2]);
        text(cr, full ? lines[j].full : lines[j].value, ix + iw, iy + lh * double(j + 2), 11, 2);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
}

// The axis titles of a cell: under its tick labels, and left of them turned.
void celltitles(cairo_t *cr, const RocFig &f, double x0, double y0, double w, double h, double below, double left)
{
    cairo_set_source_rgb(cr, 0, 0, 0);
    text(cr, f.xname, x0 + w / 2, y0 + h + below, 11, 1);
    cairo_save(cr);
    cairo_translate(cr, x0 - left, y0 + h / 2);
    cairo_rotate(cr, -M_PI / 2);
    text(cr, f.yname, 0, 0, 11, 1);
    cairo_restore(cr);
}

std::vector<int> drawroc(cairo_t *cr, const RocFig &f)
{
    const double W = GRAPH_W, H = GRAPH_H;
    const std::string &sub = f.sub;
    canvas(cr, f.title, sub, 24, 42, 15);
    const double T = sub.empty() ? 40 : 52;
    std::vector<int> npts;
    const bool panel = f.rows * f.cols > 1;
    if (!panel) {
        const double L = 60, R = f.legend ? 150 : 30, B = 50;
        const double side = std::min(W - L - R, H - T - 12 - B);
        const double x0 = L, y0 = T + 12;
        for (const RocCell &c : f.cells) {
            std::vector<Polyline> drawn;
            drawcell(cr, c, x0, y0, side, side, false, &npts, &drawn);
            cairo_set_source_rgb(cr, 0, 0, 0);
            if (f.inset && !f.insetrows.empty()) {
                // The inset in its corner of the unit square.
                cairo_set_font_size(cr, 11);
                double iw = 20, lh = 14;
                for (auto &e : f.insetrows) {
                    cairo_text_extents_t ex;
                    cairo_text_extents(cr, (e.first + "  " + e.second).c_str(), &ex);
                    iw = std::max(iw, ex.x_advance + 12);
                }
                double ih = lh * double(f.insetrows.size() + 1) + 6;
                double ix = f.halign == "LEFT" ? x0 + 6 : x0 + side - iw - 6;
                double iy = f.valign == "TOP" ? y0 + 6 : y0 + side - ih - 6;
                cairo_set_source_rgb(cr, 1, 1, 1);
                cairo_rectangle(cr, ix, iy, iw, ih);
                cairo_fill_preserve(cr);
                cairo_set_source_rgb(cr, 0, 0, 0);
                cairo_set_line_width(cr, 1.0);
                cairo_stroke(cr);
                text(cr, f.inseth, ix + iw / 2, iy + lh, 11, 1);
                for (size_t j = 0; j < f.insetrows.size(); ++j) {
                    text(cr, f.insetrows[j].first, ix + 6, iy + lh * double(j + 2), 11, 0);
                    text(cr, f.insetrows[j].second, ix + iw - 6, iy + lh * double(j + 2), 11, 2);
                }
            } else if (f.cells.size() == 1 && !c.header.empty()) {
                cellaucs(cr, c, x0, y0, side, side, drawn);
            }
            celltitles(cr, f, x0, y0, side, side, 32, 40);
        }
        if (f.legend) legend(cr, f.labels, W - R, T + 12);
        return npts;
    }
    // A panel: its cells, square, in the grid of as many columns as makes
    // them largest on the canvas (a panel of fewer cells than its grid so
    // fills the canvas); the legend takes an empty place of the grid, else
    // the right margin. Cell q keeps its reading order, row by row.
    const int n = std::max(1, int(f.cells.size()));
    const double padl = 44, padr = 10, padt = 18, padb = 34, legw = 140;
    int cols = 1, rows = n;
    double side = 0;
    bool legright = f.legend;
    for (int c = 1; c <= n; ++c) {
        const int r = (n + c - 1) / c;
        const bool spare = r * c > n;
        const double right = f.legend && !spare ? legw : 0;
        const double s = std::min((W - 10 - right) / c - padl - padr, (H - T - 6) / r - padt - padb);
        if (s > side) {
            side = s;
            cols = c;
            rows = r;
            legright = f.legend && !spare;
        }
    }
    const double right = legright ? legw : 0;
    // The grid's places just hold their cells; the grid is centred in the
    // room it has (no wide gap between the columns of a height-bound grid).
    const double gw = padl + side + padr, gh = padt + side + padb;
    const double gx = 10 + ((W - 10 - right) - cols * gw) / 2, gy = T + ((H - T - 6) - rows * gh) / 2;
    for (size_t q = 0; q < f.cells.size(); ++q) {
        const int r = int(q) / cols, c = int(q) % cols;
        const double x0 = gx + c * gw + padl;
        const double y0 = gy + r * gh + padt;
        std::vector<Polyline> drawn;
        drawcell(cr, f.cells[q], x0, y0, side, side, side < 150, &npts, &drawn);
        cellaucs(cr, f.cells[q], x0, y0, side, side, drawn);
        celltitles(cr, f, x0, y0, side, side, 28, 30);
    }
    if (f.legend) {
        if (legright) legend(cr, f.labels, W - right, gy + padt);  // level with the grid's first row
        else {
            // the first empty place of the grid
            const int q = n, r = q / cols, c = q % cols;
            legend(cr, f.labels, gx + c * gw + padl, gy + r * gh + padt + 10);
        }
    }
    return npts;
}

// A graph's file name without its suffix: the object name, in a BY group
// followed by the group's variables and values ("ROCPanel_sex=1",
// "ROCPlot_sex=1_stage=II"), each byte that is not a letter, a digit or one
// of "._+=-" made "_" and the group's part cut at 160 bytes; a later graph
// of the same name gets _2, _3, ..., and a name given before (in any case
// of its letters) is never given again.
std::string stem(GState &g, const std::string &name, const std::vector<std::pair<std::string, std::string>> &by)
{
    std::string base = name.empty() ? std::string("graph") : name, grp;
    for (const auto &[var, val] : by) grp += "_" + var + "=" + val;
    base += grp.substr(0, 160);
    for (char &c : base)
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("._+=-", c)) c = '_';
    for (;;) {
        const int n = ++g.written[base];
        std::string out = n > 1 ? base + "_" + std::to_string(n) : base, low = out;
        for (char &c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (g.used.insert(low).second) return out;
    }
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
    const bool isroc = out.tmpl == "Graphics.ROCPlot" || out.tmpl == "Graphics.ROCPanel" || out.tmpl == "Graphics.ROCPanel2";
    if (out.tmpl != "Graphics.AUCPlot" && !isroc) return out_answer(OUTST_BADARG);
    // Dynamic variables given as top-level {311 name, 287 value} pairs.
    for (int i = 0; i + 1 < count; ++i)
        if (a[i].num == RQA_ATTRNAME && a[i].type == RQAT_STR && a[i + 1].num == RQA_VALUE)
            out.vars[strv(a[i].value.p)] = valtext(a[i + 1]);
    const RqAttr *dv = static_cast<const RqAttr *>(list->value.p);
    for (int k = 0; dv && k + 1 < list->len; k += 2) {
        if (dv[k].num != RQA_ATTRNAME || dv[k].type != RQAT_STR || dv[k + 1].num != RQA_VALUE) return out_answer(OUTST_BADARG);
        out.vars[strv(dv[k].value.p)] = valtext(dv[k + 1]);
    }
    // The table published for this graph since the last render, if any
    // (that one table copied: its rows kept, its store shared).
    OutTab drawn;
    const OutTab *t = out_plottable(&g.seen, &drawn) ? &drawn : nullptr;
    if (t) out.table = t->name;
    out.group = out_group();
    const std::vector<std::pair<std::string, std::string>> by = out_byvars();
    out.byline = out_byline();
    Plot p;
    RocFig f;
    if (isroc) {
        f = makeroc(out, t);
        out.ncells = int(f.cells.size());
        out.nseries = f.cells.empty() ? 0 : int(f.cells[0].curves.size());
        out.heading = f.title;
        out.subtitle = f.sub;
    } else {
        p = makeplot(out, t);
        out.nseries = int(p.series.size());
        out.heading = p.title;
        out.subtitle = p.title2;
    }
    auto render = [&](cairo_t *cr) { return isroc ? drawroc(cr, f) : draw(cr, p); };
    *static_cast<void **>(target->value.p) = &g.handle;
    const std::string dir = out_dir();
    int32_t rc = 0;
    if (!dir.empty() && (g.svg || g.png)) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::string base = dir + "/" + stem(g, out.name, by), svgp = base, pngp = base;
        svgp.append(".svg");
        pngp.append(".png");
        // Each file is drawn into memory and written whole under a temporary
        // name, then renamed: a graph under its final name is complete.
        auto sink = [](void *closure, const unsigned char *data, unsigned int len) {
            static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), len);
            return CAIRO_STATUS_SUCCESS;
        };
        auto save = [&](const std::string &path, const std::string &bytes, bool drawn, std::string *dest) {
            std::string why = "cairo could not draw it";
            if (drawn && out_writefile(path, bytes, &why)) {
                *dest = path;
                return;
            }
            out_failwrite(path, why);
            rc = OUTST_IO;
        };
        if (g.svg) {
            std::string bytes;
            cairo_surface_t *sf = cairo_svg_surface_create_for_stream(sink, &bytes, GRAPH_W, GRAPH_H);
            cairo_t *cr = cairo_create(sf);
            out.npoints = render(cr);
            cairo_destroy(cr);
            cairo_surface_finish(sf);
            bool drawn = cairo_surface_status(sf) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(sf);
            save(svgp, bytes, drawn, &out.svgpath);
        }
        if (g.png) {
            std::string bytes;
            cairo_surface_t *sf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, PNG_SCALE * GRAPH_W, PNG_SCALE * GRAPH_H);
            cairo_t *cr = cairo_create(sf);
            cairo_scale(cr, PNG_SCALE, PNG_SCALE);
            out.npoints = render(cr);
            cairo_destroy(cr);
            bool drawn = cairo_surface_write_to_png_stream(sf, sink, &bytes) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(sf);
            save(pngp, bytes, drawn, &out.pngpath);
        }
    } else if (isroc) {
        cairo_surface_t *sf = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
        cairo_t *cr = cairo_create(sf);
        out.npoints = render(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(sf);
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

namespace {

// The bounding box of a run of points.
struct Span {
    double x0, x1, y0, y1;
};
constexpr size_t kSpan = 16;  // segments a span of a line covers

// Wholly left of the box, right of it, below or above it.
bool beyond(const Span &s, const UnitBox &b, double right, double top)
{
    return s.x1 < b.x || s.x0 > right || s.y1 < b.y || s.y0 > top;
}

// polyline_inside. With spans (the boxes of the line's runs of kSpan
// segments), a run, or a segment, whose points all lie beyond the same
// edge of the box is passed over unclipped. That is exact where every
// coordinate is finite and moderate (no difference or length overflows):
// at that edge the clip gives t0 >= 1 or t1 < 0 (the rounded ratio of two
// rounded differences keeps their order), so the segment adds +0 or
// nothing, and the sum is the same to the bit.
double inside(const Polyline &l, const UnitBox &b, const Span *spans)
{
    // Liang-Barsky clipping of each segment to the box.
    double len = 0;
    const double right = b.x + b.w, top = b.y + b.h;
    for (size_t k = 1, s = 0; k < l.size(); ++s) {
        const size_t end = std::min(k + kSpan, l.size());
        if (spans && beyond(spans[s], b, right, top)) {
            k = end;
            continue;
        }
        for (; k < end; ++k) {
            const double x1 = l[k - 1].first, y1 = l[k - 1].second, x2 = l[k].first, y2 = l[k].second;
            if (spans && beyond({std::min(x1, x2), std::max(x1, x2), std::min(y1, y2), std::max(y1, y2)}, b, right, top))
                continue;
            const double dx = x2 - x1, dy = y2 - y1;
            double t0 = 0, t1 = 1;
            const double p[4] = {-dx, dx, -dy, dy}, q[4] = {x1 - b.x, right - x1, y1 - b.y, top - y1};
            bool out = false;
            for (int i = 0; i < 4 && !out; ++i) {
                if (p[i] == 0) {
                    out = q[i] < 0;
                    continue;
                }
                const double r = q[i] / p[i];
                if (p[i] < 0) t0 = std::max(t0, r);
                else t1 = std::min(t1, r);
                out = t0 > t1;
            }
            if (!out) len += (t1 - t0) * std::hypot(dx, dy);
        }
    }
    return len;
}

// The spans of a line: span s covers segments 1 + s kSpan .. (s + 1) kSpan.
std::vector<Span> spans_of(const Polyline &l)
{
    std::vector<Span> v;
    for (size_t k = 1; k < l.size(); k += kSpan) {
        Span s{l[k - 1].first, l[k - 1].first, l[k - 1].second, l[k - 1].second};
        for (size_t j = k; j < std::min(k + kSpan, l.size()); ++j) {
            s.x0 = std::min(s.x0, l[j].first);
            s.x1 = std::max(s.x1, l[j].first);
            s.y0 = std::min(s.y0, l[j].second);
            s.y1 = std::max(s.y1, l[j].second);
        }
        v.push_back(s);
    }
    return v;
}

// Every coordinate finite and at most 1e150 in size: the pretest is exact.
bool moderate(double v) { return std::fabs(v) <= 1e150; }

}  // namespace

double polyline_inside(const Polyline &l, const UnitBox &b) { return inside(l, b, nullptr); }

UnitBox roc_labelbox(const std::vector<Polyline> &lines, double w, double h, double m)
{
    UnitBox best;
    best.w = w;
    best.h = h;
    const double xmax = 1 - m - w, ymin = m;
    best.x = xmax;
    best.y = ymin;
    if (xmax < m || 1 - m - h < ymin) return best;  // no room to move in
    // Most places (some 8,000 when none is free) lie beyond most segments:
    // those are passed over without clipping where that is exact.
    bool pretest = moderate(w) && moderate(h) && moderate(m);
    for (const Polyline &l : lines)
        for (const auto &[x, y] : l) pretest = pretest && moderate(x) && moderate(y);
    std::vector<std::vector<Span>> spans(lines.size());
    for (size_t i = 0; pretest && i < lines.size(); ++i) spans[i] = spans_of(lines[i]);
    // A line that only touches the box's edge does not pass through it.
    auto cost = [&](const UnitBox &b) {
        double c = 0;
        for (size_t i = 0; i < lines.size(); ++i) c += inside(lines[i], b, pretest ? spans[i].data() : nullptr);
        return c > 1e-9 ? c : 0.0;
    };
    double bestc = best.crossed = cost(best);
    if (bestc == 0) return best;
    // Every place on a grid of 0.01, nearest to the lower right corner first.
    struct Cand {
        double d, x, y;
    };
    std::vector<Cand> cands;
    const int nx = int(std::floor((xmax - m) / 0.01)), ny = int(std::floor((1 - m - h - ymin) / 0.01));
    for (int i = 0; i <= nx; ++i)
        for (int j = 0; j <= ny; ++j) cands.push_back({double(i) * i + double(j) * j, xmax - 0.01 * i, ymin + 0.01 * j});
    std::stable_sort(cands.begin(), cands.end(), [](const Cand &a, const Cand &b) { return a.d < b.d; });
    for (const Cand &k : cands) {
        UnitBox b = best;
        b.x = k.x;
        b.y = k.y;
        const double c = cost(b);
        if (c < bestc) {
            best = b;
            bestc = best.crossed = c;
            if (c == 0) break;
        }
    }
    return best;
}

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
    g.used.clear();
    g.seen = 0;
}

}  // namespace sh
