// The stand-in host's output data sets (host/data/shoutds.cpp).
//
// A procedure hands the module an output data set as a target: an
// RqReader-shaped record (abi/rqdata.h) whose next routine answers a status
// for each observation written (0 unless a test sets one). rqdsnew(target,
// number of variables, 32) makes the data set; rqvardefinit, rqdsaddvar and
// rqdsnewend define its variables, each bound to a value cell of the
// module; rqdsput appends one observation of the cells' current values.
//
// With an output folder (out_dir) the data set is the file
// <folder>/<member>.csv: a header of the variables' own names (_ID_,
// _Source_, ...), then one row per observation, so rows accumulate across
// requests and runs for as long as the module keeps the data set. Missing
// values are "NA", so that R's read.csv(f, check.names = FALSE) reads the
// file as it is. Types, lengths and labels go beside it to
// <folder>/<member>.meta.json (outds_meta), which dataset_load reads with
// the file. Both are written whole by outds_flush (each under a temporary
// name, then renamed; the description first), never row by row.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "abi/rqdata.h"
#include "abi/rqhost.h"

namespace sh {

// Host status words of the output data services (negative; class 0x1a800).
enum : int32_t {
    DSST_OUT_BADHANDLE = int32_t(0x8001a801u),  // not a target / data set of this host
    DSST_OUT_STATE     = int32_t(0x8001a802u),  // out of order, too many variables, bad type
    DSST_OUT_IO        = int32_t(0x8001a803u),  // the file could not be written
};

struct OutDsTarget {
    RqReader rd{};                    // must stay first: &rd is the handle in RocOptions
    std::string member;               // member name: the file stem
    long nextcalls = 0;               // observations the next routine was called for
    int32_t answer = 0;               // status the next routine answers
    std::vector<std::pair<int32_t, int>> statuses;  // (status, kind) handed to rqrdstatus
};

struct DataSet;
struct OutStore;
struct OutDsVar {
    std::string name, label;
    int type = 1;                     // 1 numeric, 2 character
    int len = 8;                      // storage length
    const void *cell = nullptr;
    // A definition copied (rqdscopyvars) from variable srcvar of src: each
    // observation takes its value in src's current BY group (the group's
    // first observation; without groups, the current one).
    const DataSet *src = nullptr;
    int srcvar = 0;
};

struct OutDsRow {
    std::vector<double> num;          // per variable (character: 0)
    std::vector<std::string> chr;     // per variable (numeric: ""), trailing blanks removed
};

struct OutDsState {
    RqOutDs rq{};                     // must stay first: the handle the module keeps
    OutDsTarget *target = nullptr;
    int declared = 0;                 // number of variables given to rqdsnew
    int width = 0;                    // third argument of rqdsnew
    bool ended = false;               // rqdsnewend was called
    std::vector<OutDsVar> vars;
    std::vector<OutDsRow> rows;       // the observations kept as rows (outds_keeprows): every one, or the first
    size_t nrows = 0;                 // observations written
    std::shared_ptr<OutStore> store;  // every observation, once there are more than the rows kept
    std::string path;                 // file written, "" when none
    std::string metapath;             // its description (<member>.meta.json), "" when none
    bool dirty = false;               // rows since the file was last written
};

// Observations a data set keeps as OutDsRow rows: every one (the start;
// SIZE_MAX), or the first n; a data set with more keeps all of them in its
// store instead, by variable (numbers as doubles, texts as runs of one text),
// and its file is written from the store in pieces. outds_reset keeps it.
void outds_keeprows(size_t n);
// Observation i of a data set (from its rows or its store).
OutDsRow outds_row(const OutDsState &d, size_t i);
// A target for member; it lives until outds_reset.
OutDsTarget *outds_target(const std::string &member);
// The data sets made since outds_reset, in order of creation.
std::vector<const OutDsState *> outds_all();
// Writes every data set with rows not yet in its file, whole (a failure is
// the host's ERROR naming the file, the path forgotten and added to
// *failed); false when one failed.
bool outds_flush(std::vector<std::string> *failed = nullptr);
// Forget every target and data set (handles become invalid).
void outds_reset();
// rqrdstatus for a target: records the status; false when p is not a target.
bool outds_status(const void *p, int32_t status, int kind);
// rqdscopyvars into an output data set: appends a copy of definition d of
// data set src's variable (values as OutDsVar says); null when out is not a
// data set under construction. Returns a status.
bool outds_is(void *out);
int32_t outds_copydef(void *out, const RqVarDesc &d, const DataSet *src);
// The CSV text of a data set (header and rows), as written to its file.
std::string outds_csv(const OutDsState &d);
// The description written beside it: {"member": M, "variables": [{"name",
// "type": "numeric" | "character", "length", "label"}, ...]} in column order.
std::string outds_meta(const OutDsState &d);

}  // namespace sh
