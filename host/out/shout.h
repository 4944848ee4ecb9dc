// The stand-in host's output objects: the procedure's parent object, tables,
// notes and template handles, with class records, hashed method buckets and
// typed attribute entries (abi/rqout.h).
//
// Methods: the parent object has 147 (create a table or a note), 422 (bind a
// template to a table), 428 (publish); tables have 338 (define a column), 298
// (end the columns), 329 (emit a row: every bound cell is read by its declared
// type), 299 (close) and the attribute setter (310, the label line); every
// object has 316 (named attribute) through the common class record at the end
// of its chain; notes have a release entry. A method called out of order or
// with a missing entry answers a negative status and does nothing.
//
// Publishing renders the table as text (title lines, column headers, aligned
// numbers in the column's format, the note under the table) and as CSV; with
// an output folder set, the CSV goes to <folder>/<table name>.csv (a later
// table of the same name: <name>_2.csv, ...), written under a temporary name
// and renamed when complete. In BY groups (out_setby) the names are counted
// within each group, and a later group's rows are added to the file of the
// first group's table, so that one file holds every group's rows, led by the
// BY variables: under the same header at the file's end (append_whole, all
// of them or none), else bound with the file read back (out_csvbind). CSV cells: texts quoted when they hold a comma,
// a quote, a line break or edge blanks (quotes doubled); whole numbers as
// integers; other numbers in the shortest form that reads back exactly; a
// missing value as an empty cell. A column whose name starts with "_" is in
// the CSV only, not in the rendered text. Every call is logged (but the row
// calls beyond the rows a table keeps: out_keeprows).
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "abi/rqout.h"

namespace sh {

enum : int { OUT_SETTER = -1, OUT_RELEASE = -2 };  // pseudo method numbers in the log and for out_fail

enum : int32_t {                                   // statuses of the stand-in's output methods
    OUTST_BADARG   = int32_t(0x80008003u),         // an entry is missing or of the wrong type or object
    OUTST_STATE    = int32_t(0x80008004u),         // called out of order (a column after 298, a row before it, ...)
    OUTST_IO       = int32_t(0x80008005u),         // the CSV file could not be written
    OUTST_RELEASED = int32_t(0x80008006u),         // a note object that was released
};

struct OutAttrLog {           // one attribute entry as the method saw it
    int num, type;
    long i;                   // int or byte value; the count of a list or out-target
    double d;                 // double value
    std::string s;            // text of a counted text or string handle; object name ("T1", "out" when null)
    const void *p;            // pointer value (cell, object, handle)
};

struct OutCall {
    int method;               // method number, OUT_SETTER or OUT_RELEASE
    std::string target;       // P1.. parent, T1.. table, N1.. note, M1.. template
    std::vector<OutAttrLog> attrs;
    int32_t rc;               // the status the method answered
    // "147 P1 {143 t:qxr, 146 t:data, 144 o:out, 148 i:-1, 138 s:AUC, 296 s:Title}";
    // entries: i: int, d: double, o: object, b: byte, cell, t: counted text,
    // s: string handle, g: graph handle (g:null or g:set), w: an out-target
    // (w:null, or w:1 with its count), l: a list [entries].
    std::string text() const;
};

struct OutVal {               // one cell as read on a row
    int type;                 // 3 int, 5 double, 6 character
    int32_t i;
    double d;
    std::string s;            // character value, trailing blanks removed
};

struct OutCol {
    std::string name, label, tmplcol, format;  // 138, 296, 339, 340
    int celltype = 0;                          // 103
    int charwidth = 0;                         // 289
    int fmtwidth = 0;                          // 272
    const void *cell = nullptr;                // 285
};

// Every row of a table that has more rows than the tables keep
// (out_keeprows), by column, in blocks that are never moved: a number
// column as the values that differ (bit for bit) from the row before and a
// bit per row saying where a new one starts (a curve's coordinates stay
// the same on about half of its rows), a character column as runs of one
// text (first row, text). The copies of a table share it.
struct OutStore {
    struct Col {
        int type = 5;
        std::deque<double> d;                            // type 5: the values that start a run
        std::deque<int32_t> i;                           // type 3: the same
        std::deque<uint64_t> bits;                       // types 3, 5: bit r % 64 of word r / 64: row r starts a run
        std::deque<size_t> before;                       // the runs started before each word
        std::vector<std::pair<size_t, std::string>> s;   // type 6: the runs
    };
    std::vector<Col> cols;
    size_t n = 0;
    void add(const std::vector<OutVal> &row);
    OutVal at(size_t row, size_t col) const;
};

// The notation a numeric column is printed in: chosen on publishing from
// every row of every table of its name published so far (the times and BY
// groups that print a table of one name print its columns alike), the
// earlier tables printed again when a later one changes it.
struct OutNotation {
    char kind = 0;            // 0: from the table's own rows; 'w' whole numbers, 'f' 4 decimals, 'e' E notation
    double zero = 0;          // a value of smaller magnitude is 0 but for rounding: shown as 0
    bool whole = true;        // every value so far whole (rounding counted as 0)
    bool sci = false;         // a value so far at or above 1e8, or below 1e-4 and not 0
};

struct OutTab {
    std::string name;                          // 138 at creation
    std::string title, title2;                 // "Title" (or the creation label), "Title2"
    std::string label;                         // 310
    std::string note;                          // published with the table
    std::string tmplpath;                      // 339 of method 422
    int plotflag = 0;                          // 2640 of method 422: a graph will be drawn from it
    std::map<std::string, std::string> attrs;  // named attributes (316), values as text
    std::vector<OutCol> cols;
    std::vector<OutNotation> notation;         // per column, set on publishing
    std::vector<std::vector<OutVal>> rows;      // the rows kept (out_keeprows): every row, or the first ones
    size_t nrows = 0;                          // rows emitted
    std::shared_ptr<OutStore> store;           // every row, once there are more than the rows kept
    bool colsdone = false, closed = false;
    std::string text;                          // rendered (on publishing)
    std::string csv;                           // CSV text (on publishing; "" with a store: written in pieces)
    std::string csvpath;                       // file written, "" when none
    std::string group;                         // label of the titled group it was published in, "" none
    std::string titles;                        // the task's title lines when it was published (shtitle.h), shown above it
    bool hidden = false;                       // published while out_hide was on: not shown, no CSV
};

// A new parent output object for one procedure use (ProcInfo +0x00). It lives
// until out_reset.
RqOutObj *out_parent();
// The BY group whose tables are published now: its BY line goes above each
// table, under the title lines and centred in dashes (unless a title line
// already shows it), and its BY variables with their values lead each row
// of the table's CSV file (unless the table has such a column). An empty
// line and list: no BY group.
void out_setby(const std::string &byline, const std::vector<std::pair<std::string, std::string>> &vars);
// The BY group of out_setby: its line and its variables with their values.
std::string out_byline();
std::vector<std::pair<std::string, std::string>> out_byvars();
// Forget every object, table, call and injected failure (objects handed out
// before are invalid afterwards); the output folder stays.
void out_reset();
// Titled groups (method 300 on the parent: 144 the group object out, 296
// its label): the label is printed as a heading over the first table
// published after it, and every table and graph until the group ends is in
// it. The module never closes a group: the next group, out_groupend (the
// end of a run) or out_reset ends it. out_group: the open group's label.
void out_groupend();
std::string out_group();
// Output folder for the CSV files; "" (the start) writes no files.
void out_setdir(const std::string &dir);
// Hidden tables (the job's "no_tables"): published and kept for the graphs
// drawn from them, never written as CSV, marked hidden for the terminal.
void out_hide(bool hide);
std::string out_dir();
// Rows a table keeps as OutVal rows (`rows`): every row (the start; SIZE_MAX),
// or the first n. A table with more rows keeps them all in its `store`
// instead (its CSV and graphs are made from it), logs only the row calls
// of the rows it keeps, renders only the rows it keeps as its text, and
// lets go of the store once published unless a graph may be drawn from it
// (the plot flag). Outside BY groups such a table's CSV file is written as
// its rows come, under a temporary name until the table is published; the
// store is then kept only for the plot flag. out_reset keeps the setting.
void out_keeprows(size_t n);
// Every row of a table (store or rows): their number and one cell.
size_t out_nrows(const OutTab &t);
OutVal out_cell(const OutTab &t, size_t row, size_t col);

// The last table published with the plot flag (2640 = 1) after the first
// *from published tables, copied into *t (its kept rows; its store is
// shared); *from becomes the number published. False when there is none.
// A *from beyond the tables published (out_reset since) counts from 0.
bool out_plottable(size_t *from, OutTab *t);

std::vector<OutCall> out_calls();        // every call since out_reset, in order
std::vector<std::string> out_calltext(); // the same as OutCall::text lines
std::vector<OutTab> out_tables();        // published tables, in order
std::string out_text();                  // their texts, separated by one blank line

// Make the nth call (1-based; 0 = every call) of method (or OUT_SETTER) answer
// status without doing anything; counted from this call on.
void out_fail(int method, int32_t status, int nth = 0);
void out_failclear();

// Give the parent objects' class one more method (e.g. 300 or 2826), for
// the rest of the process (out_reset keeps it); a later one of the same
// number hides an earlier one.
void out_extend(int method, RqOutFn fn, void *mdata);

// Writes a file whole under a temporary name in its folder and renames it
// when complete (sync: the file and the rename are on disk before it
// returns). False with the system's reason in *error, the earlier file of
// that name untouched.
bool out_writefile(const std::string &path, const std::string &text, std::string *error, bool sync = false);
// Says that an output file could not be written (the host's ERROR message
// 505/202, naming the file and why, out_writefile's reason): the run has
// failed in part.
void out_failwrite(const std::string &file, const std::string &why);
// Log a call of an extended method (out_extend) on obj as the built-in
// methods log theirs; answers the injected failure status, or 0.
int32_t out_enter(int method, RqOutObj *obj, int count, RqAttr *attrs);
// Answer status for the call logged last (its rc in the log).
int32_t out_answer(int32_t status);

// Rendering (also used on publishing).
std::string out_render(const OutTab &t);
// The CSV text; lead: columns (name, value) put first on every row.
std::string out_csv(const OutTab &t, const std::vector<std::pair<std::string, std::string>> &lead = {});
// Two CSV texts of this host as one: b's rows under a's, under the columns
// of a followed by those of b that a lacks (a row has an empty cell, NA to
// R's read.csv, for a column its table did not have); a when b is empty.
std::string out_csvbind(const std::string &a, const std::string &b);
// A value in format BEST of width w: the most digits that fit, whole numbers
// without decimals, E notation when nothing else fits, w stars at worst.
std::string out_best(double v, int w);

}  // namespace sh
