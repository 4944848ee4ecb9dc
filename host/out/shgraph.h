// The stand-in host's graph templates: method 2826 on the parent output
// object (installed with out_extend at start-up) renders a template with
// dynamic variables into SVG and/or PNG files drawn with cairo
// (host/out/shgraph.cpp).
//
// Call: 138 object name, 296 graph label, 310 title, 339 template path,
// 2829 (out-target) the graph handle it writes, 174 (list) the dynamic
// variables as {311 name, 287 value} pairs (string, int or double values).
// The template is found by the last two components of the path
// ("Graphics.AUCPlot"). It draws from the table published with the plot
// flag (2640 = 1) since the last render; with none it draws empty titled
// axes, never an older table. Columns are found by template column name,
// else by name.
//
// Graphics.AUCPlot: x = _XVAR, y = _YVAR, one line per value of _GROUPID
// (legend: _GROUP; a missing point breaks the line), a band _LOWERC to
// _UPPERC when _PLOTCL = 1, the y axis from _VMIN to 1 (a _VMIN below 0,
// the differences' plot: over the values drawn, the band's too, and 0), a
// dashed line at _REFLINE, the title _TITLE, _SECONDTITLE under it, _FOOT at
// the bottom. The legend is a framed box (stroke width 0.8) in the right
// margin, or under the plot in columns when it does not fit there, in a
// smaller size or its labels cut with "..." when even that does not fit:
// it never leaves the page. A title too wide for the page is drawn smaller.
// Each source's line is one path of stroke width 2.5, nothing else uses that
// width; its vertices are the points of the line.
//
// Graphics.ROCPlot, Graphics.ROCPanel and Graphics.ROCPanel2 (drawn as
// ROCPanel): see the notes in host/out/shgraph.cpp. Dynamic variables may
// also come as top-level {311 name, 287 value} pairs of the call.
//
// Files: <output folder>/<object name>.svg (.png); in a BY group the name
// is followed by the group's variables and values, ROCPanel_sex=1.svg, and
// the title by the BY line in parentheses. A later graph of the same name
// gets _2, _3, ... like tables. Without an output folder nothing is
// written.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace sh {

struct GraphOut {
    std::string name, label, title, tmplpath, tmpl;   // 138, 296, 310, 339; tmpl = last two components
    std::map<std::string, std::string> vars;          // dynamic variables, values as text
    std::string table;                                // name of the table drawn from, "" none
    int nseries = 0;                                  // lines drawn (ROC: curves of the first cell)
    std::vector<int> npoints;                         // points per line (ROC: vertices per curve, the
                                                      // (1, 1) start included, cell after cell)
    int ncells = 0;                                   // ROC: cells drawn
    std::string group;                                // label of the open titled group, "" none
    std::string byline;                               // the BY group's line (out_setby), "" none
    std::string heading, subtitle;                    // the title and the subtitle as drawn ("" none); in a
                                                      // BY group the title ends with " (<BY line>)"
    std::string svgpath, pngpath;                     // files written, "" none
};

// Formats written by later renders: SVG (the start) and/or PNG.
void graph_formats(bool svg, bool png);
// Renders since graph_reset (graph_reset also forgets the file counters).
std::vector<GraphOut> graph_all();
void graph_reset();

// The place of a ROC cell's AUC lines: a box of w x h (fractions of the
// cell's side) in the unit square (x to the right, y up), given by its
// lower left corner (x, y). The lines are the polylines drawn in the cell
// (the curves and the diagonal). The preferred place is the lower right
// corner, m from both edges; when a line passes through it, the nearest
// place of the square (in steps of 0.01) that no line passes through; when
// there is none, the place that the lines pass through least (the length
// of line inside the box), nearest first.
struct UnitBox {
    double x = 0, y = 0, w = 0, h = 0;
    double crossed = 0;   // roc_labelbox: the length of line inside (0: free)
};
using Polyline = std::vector<std::pair<double, double>>;
UnitBox roc_labelbox(const std::vector<Polyline> &lines, double w, double h, double m);
// The length of the polyline inside the box.
double polyline_inside(const Polyline &l, const UnitBox &b);

enum : int { GRAPH_W = 640, GRAPH_H = 480 };          // size of every graph, in pixels
constexpr int PNG_SCALE = 2;                          // a PNG is drawn at twice that size (1280 x 960)

}  // namespace sh
