// Job files: reading and checking the JSON of one procedure use (shjob.h).
// Every refusal names the field in the job's own terms, e.g.
// "roc_options.method: unknown value \"ipwc\" (one of recursive ipcw km nne hz)".
#include "host/proc/shjob.h"
#include "host/proc/shfields.h"
#include "abi/rqreq.h"
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace sh {

using nlohmann::json;

namespace {

constexpr size_t kJobMax = size_t(16) << 20;  // a job file is small: a longer one is not a job

struct Refuse {
    std::string what;
};

[[noreturn]] void refuse(const std::string &field, const std::string &what)
{
    throw Refuse{field + ": " + what};
}

const char *jtype(const json &v)
{
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "true/false";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "a text";
    if (v.is_array()) return "a list";
    return "an object";
}

// Refuses a field that the table of job fields does not list under parent
// ("class[]" for the items of "class").
void only(const json &obj, const std::string &where, const std::string &parent)
{
    if (!obj.is_object()) refuse(where.empty() ? "job" : where, std::string("must be an object, not ") + jtype(obj));
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (!job_isknown(parent, it.key()))
            refuse(where.empty() ? it.key() : where + "." + it.key(), "unknown field (known: " + job_known(parent) + ")");
}

std::string field(const std::string &where, const char *key) { return where.empty() ? key : where + "." + key; }

std::string text(const json &obj, const std::string &where, const char *key, bool required = false)
{
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required) refuse(field(where, key), "missing");
        return {};
    }
    if (!it->is_string()) refuse(field(where, key), std::string("must be a text, not ") + jtype(*it));
    std::string s = it->get<std::string>();
    if (required && s.empty()) refuse(field(where, key), "must not be empty");
    return s;
}

bool flag(const json &obj, const std::string &where, const char *key, bool def = false)
{
    auto it = obj.find(key);
    if (it == obj.end()) return def;
    if (!it->is_boolean()) refuse(field(where, key), std::string("must be true or false, not ") + jtype(*it));
    return it->get<bool>();
}

double number(const json &obj, const std::string &where, const char *key, double def)
{
    auto it = obj.find(key);
    if (it == obj.end()) return def;
    if (!it->is_number()) refuse(field(where, key), std::string("must be a number, not ") + jtype(*it));
    double v = it->get<double>();
    if (!std::isfinite(v)) refuse(field(where, key), "must be a finite number");
    return v;
}

int64_t integer(const json &obj, const std::string &where, const char *key, int64_t def, int64_t lo, int64_t hi)
{
    auto it = obj.find(key);
    if (it == obj.end()) return def;
    // A whole number beyond 64 bits arrives as a double: still a whole number, too large.
    bool whole = it->is_number_integer() ||
                 (it->is_number_float() && std::isfinite(it->get<double>()) &&
                  it->get<double>() == std::floor(it->get<double>()) && std::fabs(it->get<double>()) >= 9.2e18);
    if (!whole) refuse(field(where, key), std::string("must be a whole number, not ") + jtype(*it));
    if (it->is_number_float()) {
        if (it->get<double>() > 0) refuse(field(where, key), "larger than " + std::to_string(hi));
        refuse(field(where, key), "smaller than " + std::to_string(lo));
    }
    int64_t v = it->is_number_unsigned() ? int64_t(std::min<uint64_t>(it->get<uint64_t>(), uint64_t(INT64_MAX)))
                                         : it->get<int64_t>();
    if (v > hi) refuse(field(where, key), "larger than " + std::to_string(hi));
    if (v < lo) refuse(field(where, key), "smaller than " + std::to_string(lo));
    return v;
}

// A probability strictly between 0 and 1 (alpha).
double unitopen(const json &obj, const std::string &where, const char *key, double def)
{
    double v = number(obj, where, key, def);
    if (!(v > 0 && v < 1)) refuse(field(where, key), "must lie strictly between 0 and 1");
    return v;
}

std::vector<double> numbers(const json &obj, const std::string &where, const char *key)
{
    std::vector<double> out;
    auto it = obj.find(key);
    if (it == obj.end()) return out;
    if (!it->is_array()) refuse(field(where, key), std::string("must be a list of numbers, not ") + jtype(*it));
    for (size_t i = 0; i < it->size(); ++i) {
        const json &v = (*it)[i];
        if (!v.is_number() || !std::isfinite(v.get<double>()))
            refuse(field(where, key) + "[" + std::to_string(i) + "]", std::string("must be a number, not ") + jtype(v));
        out.push_back(v.get<double>());
    }
    return out;
}

struct Choice {
    const char *name;
    int code;
};

int choose(const json &obj, const std::string &where, const char *key, std::initializer_list<Choice> choices, int def)
{
    auto it = obj.find(key);
    if (it == obj.end()) return def;
    if (!it->is_string()) refuse(field(where, key), std::string("must be a text, not ") + jtype(*it));
    std::string s = it->get<std::string>();
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string list;
    for (const Choice &c : choices) {
        if (s == c.name) return c.code;
        list += std::string(list.empty() ? "" : " ") + c.name;
    }
    refuse(field(where, key), "unknown value \"" + it->get<std::string>() + "\" (one of " + list + ")");
}

// Seeds: 0 asks for a clock seed; the module keeps 1 to 2147483646.
constexpr int64_t kSeedMax = 2147483646;

const std::initializer_list<Choice> kMethods = {{"recursive", 1}, {"ipcw", 2}, {"km", 3}, {"nne", 4}, {"hz", 5}};
const std::initializer_list<Choice> kTies = {{"breslow", 1}, {"efron", 2}, {"discrete", 3}, {"exact", 4}};
// Distribution name -> DIST_CODE, and whether it is a distribution of log time.
struct Dist {
    const char *name;
    int code;
    bool logtime;
};
const Dist kDists[] = {{"gamma", 1, true},       {"lognormal", 2, true}, {"normal", 2, false},
                       {"loglogistic", 3, true}, {"logistic", 3, false}, {"weibull", 4, true},
                       {"exponential", 4, true}, {"extreme", 4, false}};
const std::initializer_list<Choice> kOrders = {{"data", 'D'},     {"freq", 'F'},         {"internal", 'I'},
                                               {"formatted", 'M'}, {"freqformatted", 'X'}, {"freqdata", 'Y'},
                                               {"freqinternal", 'Z'}};
const std::initializer_list<Choice> kParams = {{"effect", 0}, {"orthef", 1},    {"reference", 2}, {"orthref", 3},
                                               {"poly", 4},   {"orthpoly", 5},  {"glm", 6},       {"ordinal", 7},
                                               {"orthordinal", 8}, {"bath", 9}, {"orthbath", 10}};

void parse_class(const json &c, const std::string &where, JobClass &jc)
{
    only(c, where, "class[]");
    jc.var = text(c, where, "var", true);
    jc.order = char(choose(c, where, "order", kOrders, 'U'));
    jc.param = choose(c, where, "param", kParams, 0);
    auto it = c.find("ref");
    if (it != c.end()) {
        std::string r = text(c, where, "ref");
        std::string low = r;
        for (char &ch : low) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (low == "first") jc.refidx = -1;
        else if (low == "last") jc.refidx = -2;
        else if (r.empty()) refuse(field(where, "ref"), "must not be empty");
        else { jc.refidx = -3; jc.ref = r; }
    }
    jc.descending = flag(c, where, "descending");
    jc.missing = flag(c, where, "missing");
}

void parse_effect(const json &e, const std::string &where, JobEffect &je)
{
    only(e, where, "effects[]");
    je.name = text(e, where, "name", true);
    je.type = choose(e, where, "type", {{"union", 1}, {"collection", 2}, {"spline", 3}, {"poly", 4}, {"lag", 5}}, -1);
    if (je.type < 0) refuse(field(where, "type"), "missing (one of union collection spline poly lag)");
    // A list of one or more variable names.
    auto names = [&](const char *key, const char *what, std::vector<std::string> &out) {
        auto it = e.find(key);
        if (it == e.end() || !it->is_array() || it->empty())
            refuse(field(where, key), std::string("must be a list of one or more ") + what + " names");
        for (size_t i = 0; i < it->size(); ++i) {
            if (!(*it)[i].is_string() || (*it)[i].get<std::string>().empty())
                refuse(field(where, key) + "[" + std::to_string(i) + "]", "must be a variable name");
            out.push_back((*it)[i].get<std::string>());
        }
    };
    names("vars", "variable", je.vars);
    const bool spline = je.type == 3, poly = je.type == 4;
    for (const char *k : {"basis", "knotmethod", "nknots", "knots", "natural", "dataknots", "splitcols", "splitvars",
                          "scalefirst", "scalelast"})
        if (e.contains(k) && !spline) refuse(field(where, k), "only goes with \"type\": \"spline\"");
    for (const char *k : {"standardize", "maxpower", "onepoly"})
        if (e.contains(k) && !poly) refuse(field(where, k), "only goes with \"type\": \"poly\"");
    if (e.contains("degree") && !spline && !poly) refuse(field(where, "degree"), "only goes with spline or poly");
    if (e.contains("weights") && je.type != 1) refuse(field(where, "weights"), "only goes with \"type\": \"union\"");
    for (const char *k : {"period", "within", "nlag", "switch"})
        if (e.contains(k) && je.type != 5) refuse(field(where, k), "only goes with \"type\": \"lag\"");
    if (je.type == 5) {
        if (je.vars.size() != 1) refuse(field(where, "vars"), "a lag effect lags one CLASS variable");
        je.period = text(e, where, "period", true);
        if (je.period.empty()) refuse(field(where, "period"), "must be a variable name");
        names("within", "subject variable", je.within);
        je.nlag = int(integer(e, where, "nlag", 1, 0, 1000));
        je.switchvar = text(e, where, "switch");
    }
    je.degree = int(integer(e, where, "degree", -1, poly ? 1 : 0, 10));
    je.basis = choose(e, where, "basis", {{"bspline", 1}, {"tpf", 2}}, 0);
    je.knotmethod = choose(e, where, "knotmethod", {{"equal", 1}, {"multilevel", 2}, {"list", 3}, {"rangefrac", 4},
                                                    {"percentile", 5}, {"fulllist", 6}}, 0);
    je.nknots = int(integer(e, where, "nknots", -1, 0, 1000));
    // The module's own bound (a spline takes at most 1000 knots), said here
    // before the list is read.
    if (e.contains("knots") && e["knots"].is_array() && e["knots"].size() > 1000)
        refuse(field(where, "knots"), "a spline takes at most 1000 knots (the list has " + std::to_string(e["knots"].size()) + ")");
    je.knots = numbers(e, where, "knots");
    if (je.knotmethod == 5 && !je.knots.empty() && je.nknots >= 0)
        refuse(field(where, "knots"), "percentile knots take \"nknots\" or a list of percentiles, not both");
    je.natural = flag(e, where, "natural");
    je.dataknots = flag(e, where, "dataknots");
    je.splitcols = flag(e, where, "splitcols");
    je.splitvars = flag(e, where, "splitvars");
    for (const char *k : {"scalefirst", "scalelast"})
        if (e.contains(k) && je.knotmethod != 2) refuse(field(where, k), "only goes with \"knotmethod\": \"multilevel\"");
    // Level s has 2^s knots: up to level 10, 1024 knots (the module checks first <= last).
    je.scalefirst = int(integer(e, where, "scalefirst", -1, 0, 10));
    je.scalelast = int(integer(e, where, "scalelast", -1, 0, 10));
    je.standardize = flag(e, where, "standardize");
    je.maxpower = int(integer(e, where, "maxpower", -1, 1, 10));
    je.onepoly = flag(e, where, "onepoly");
    if (e.contains("weights")) names("weights", "continuous variable", je.weights);
}

// A member name as the host's data sets have them: 1 to 32 letters, digits or '_'.
bool plain_member(const std::string &m)
{
    if (m.empty() || m.size() > 32) return false;
    for (char c : m)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// The output a data-set member would overwrite, said as a phrase: a
// table's CSV file (its name, or NAME_2, NAME_3 ... for the later ones) or
// the fit's files, compared without regard to case (a folder may not tell
// them apart); "" when none.
std::string table_file_taken(const std::string &m)
{
    static const char *const kTables[] = {"Concordance", "ConcordanceDiff", "AUC",           "AUCDiff",
                                          "IAUC",        "ROCCurve",        "StoreInfo",     "Fit",
                                          "table",       "fit_estimates",   "fit_covariance"};
    for (const char *t : kTables) {
        size_t n = std::strlen(t);
        if (m.size() < n || strncasecmp(m.c_str(), t, n) != 0) continue;
        bool taken = m.size() == n;
        if (m.size() > n + 1 && m[n] == '_') {
            taken = true;
            for (size_t i = n + 1; i < m.size(); ++i) taken = taken && std::isdigit(static_cast<unsigned char>(m[i]));
        }
        if (taken && t[0] == 'f') return std::string("the fit's ") + m + ".csv";  // a BY group's: fit_estimates_2
        if (taken) return std::string("the table ") + t + "'s " + m + ".csv";
    }
    return {};
}

void parse_roc(const json &r, const std::string &where, JobRoc &jr)
{
    only(r, where, "roc[]");
    int forms = int(r.contains("var")) + int(r.contains("covariates")) + int(r.contains("store"));
    if (forms != 1) refuse(where, "needs exactly one of \"var\", \"covariates\" or \"store\"");
    jr.label = printable(text(r, where, "label"));
    jr.haslabel = r.contains("label");
    jr.before_model = flag(r, where, "before_model");
    if (r.contains("var")) {
        jr.kind = JobRoc::VARIABLE;
        jr.var = text(r, where, "var", true);
    } else if (r.contains("covariates")) {
        jr.kind = JobRoc::COVARIATES;
        const json &cv = r["covariates"];
        if (cv.is_string()) {  // an effect list ("age sex", "a|b")
            if (cv.get<std::string>().empty()) refuse(field(where, "covariates"), "must not be empty");
            jr.covariates.push_back(cv.get<std::string>());
        } else if (!cv.is_array()) {
            refuse(field(where, "covariates"), std::string("must be an effect list or a list of effect names, not ") + jtype(cv));
        }
        for (size_t i = 0; cv.is_array() && i < cv.size(); ++i) {
            std::string f = field(where, "covariates") + "[" + std::to_string(i) + "]";
            if (!cv[i].is_string()) refuse(f, std::string("must be a text, not ") + jtype(cv[i]));
            if (cv[i].get<std::string>().empty()) refuse(f, "must not be empty");
            jr.covariates.push_back(cv[i].get<std::string>());
        }
    } else {
        jr.kind = JobRoc::STORED;
        std::string s = text(r, where, "store", true);
        size_t dot = s.find('.');
        if (dot == std::string::npos) jr.member = s;
        else {
            jr.lib = s.substr(0, dot);
            jr.member = s.substr(dot + 1);
        }
        if (jr.member.empty() || jr.member.find('.') != std::string::npos || jr.lib.size() > 8)
            refuse(field(where, "store"), "must be MEMBER or LIBRARY.MEMBER (a library of at most 8 characters)");
    }
    if (r.contains("fit")) {
        std::string f = field(where, "fit");
        if (jr.kind != JobRoc::COVARIATES) refuse(f, "only goes with \"covariates\"");
        const json &fit = r["fit"];
        only(fit, f, "roc[].fit");
        jr.hasfitest = fit.contains("estimates");
        jr.hasfitcov = fit.contains("covariance");
        jr.fitest = numbers(fit, f, "estimates");
        jr.fitcov = numbers(fit, f, "covariance");
    }
    if (r.contains("storeinfo") && jr.kind != JobRoc::STORED) refuse(field(where, "storeinfo"), "only goes with \"store\"");
    jr.storeinfo = flag(r, where, "storeinfo");
}

void parse_roc_options(const json &o, const std::string &w, Job &job)
{
    only(o, w, "roc_options");
    RocOptions &ro = job.ro;
    ro.method = uint32_t(choose(o, w, "method", kMethods, 0));
    job.hastimes = o.contains("times");
    job.times = numbers(o, w, "times");
    job.mainlabel = printable(text(o, w, "label"));
    ro.flags = (flag(o, w, "curves") ? ROCF_CURVES : 0u) | (flag(o, w, "auc_plot") ? ROCF_AUCPLOT : 0u) |
               (flag(o, w, "aucdiff_plot") ? ROCF_DIFFPLOT : 0u) | (flag(o, w, "panel2") ? ROCF_PANEL2 : 0u);
    ro.curveopt = uint8_t(integer(o, w, "curve_option", 0, 0, 255));
    ro.tlimit = number(o, w, "time_limit", -1.0);
    // Left out, there is no limit: a limit given is a time above 0.
    if (o.contains("time_limit") && !(ro.tlimit > 0)) refuse(field(w, "time_limit"), "must be above 0 (leave it out for no limit)");
    ro.rocseed = uint32_t(integer(o, w, "seed", 0, 0, kSeedMax));
    ro.rocreps = int32_t(integer(o, w, "replicates", 0, 2, INT32_MAX));  // a standard error needs two
    ro.rocalpha = unitopen(o, w, "alpha", 0.05);
    ro.clim = flag(o, w, "clm");
    ro.auctab = flag(o, w, "auc_table");
    ro.aucdifftab = flag(o, w, "aucdiff_table");
    ro.iauctab = flag(o, w, "iauc_table");
    ro.span = number(o, w, "span", 0.0);
    if (ro.span < 0 || ro.span > 1) refuse(field(w, "span"), "must lie between 0 and 1");
    ro.spanround = flag(o, w, "span_round");
    ro.roclattice = flag(o, w, "lattice");
    if (o.contains("hz")) {
        const json &hz = o["hz"];
        if (!hz.is_array() || hz.size() != 2 || !hz[0].is_number_unsigned() || !hz[1].is_number_unsigned())
            refuse(field(w, "hz"), "must be a list of two whole numbers of 0 or more");
        ro.hz1 = uint32_t(hz[0].get<uint64_t>());
        ro.hz2 = uint32_t(hz[1].get<uint64_t>());
    }
    job.rocds = text(o, w, "roc_data");
    job.aucds = text(o, w, "auc_data");
    if (o.contains("roc_data") && job.rocds.empty()) refuse(field(w, "roc_data"), "must not be empty");
    if (o.contains("auc_data") && job.aucds.empty()) refuse(field(w, "auc_data"), "must not be empty");
    // A data set is the file <output folder>/MEMBER.csv: a plain name that
    // no other output of the run takes.
    for (const char *k : {"roc_data", "auc_data"}) {
        const std::string &m = std::strcmp(k, "roc_data") == 0 ? job.rocds : job.aucds;
        if (m.empty()) continue;
        if (!plain_member(m))
            refuse(field(w, k), "\"" + printable(m) + "\" is not a member name (1 to 32 letters, digits or '_')");
        if (std::string t = table_file_taken(m); !t.empty())
            refuse(field(w, k), "\"" + m + "\" is taken by another output of the run (" + t + ")");
    }
    if (!job.rocds.empty() && strcasecmp(job.rocds.c_str(), job.aucds.c_str()) == 0)
        refuse(field(w, "auc_data"), "\"" + job.aucds + "\" is also the ROC-point data set (roc_options.roc_data)");
    // Fields the method does not use are read (and checked) but said to be ignored.
    if (ro.method != ROC_IPCW)
        for (const char *k : {"clm", "seed", "replicates", "lattice"})
            if (o.contains(k)) job.ignored.push_back(field(w, k) + ": ignored unless the method is ipcw");
    if (ro.method != ROC_NNE && ro.method != ROC_HZ)
        for (const char *k : {"span", "span_round"})
            if (o.contains(k)) job.ignored.push_back(field(w, k) + ": ignored unless the method is nne or hz");
    // Only the confidence limits of ipcw resample.
    if (ro.method == ROC_IPCW && !ro.clim)
        for (const char *k : {"seed", "replicates", "lattice"})
            if (o.contains(k)) job.ignored.push_back(field(w, k) + ": ignored unless \"clm\" is true (only the confidence limits resample)");
    if (o.contains("alpha") && !(ro.method == ROC_IPCW && ro.clim))
        job.ignored.push_back(field(w, "alpha") + ": ignored unless confidence limits are asked (the method ipcw with \"clm\": true)");
    if (o.contains("hz") && ro.method != ROC_HZ) job.ignored.push_back(field(w, "hz") + ": ignored unless the method is hz");
    if (!(ro.flags & ROCF_CURVES))
        for (const char *k : {"curve_option", "panel2"})
            if (o.contains(k)) job.ignored.push_back(field(w, k) + ": ignored unless \"curves\" is true");
}

void parse_concordance(const json &o, const std::string &w, Job &job)
{
    only(o, w, "concordance");
    RocOptions &ro = job.ro;
    ro.conctype = uint32_t(choose(o, w, "type", {{"harrell", 1}, {"uno", 2}}, 1));
    ro.concse = flag(o, w, "se");
    ro.concdiff = flag(o, w, "diff");
    ro.concseed = uint32_t(integer(o, w, "seed", 0, 0, kSeedMax));
    ro.concreps = int32_t(integer(o, w, "replicates", 0, 2, INT32_MAX));  // a standard error needs two
    ro.concalpha = unitopen(o, w, "alpha", 0.05);
    ro.conclattice = flag(o, w, "lattice");
    // As for roc_options: fields the type does not use are said to be ignored.
    if (ro.conctype != CONC_UNO)
        for (const char *k : {"diff", "seed", "replicates", "lattice"})
            if (o.contains(k)) job.ignored.push_back(field(w, k) + ": ignored unless the type is uno");
    if (ro.conctype == CONC_UNO && !ro.concse)
        for (const char *k : {"seed", "replicates", "lattice"})
            if (o.contains(k)) job.ignored.push_back(field(w, k) + ": ignored unless \"se\" is true (only the standard errors resample)");
    if (o.contains("alpha")) job.ignored.push_back(field(w, "alpha") + ": ignored (the concordance tables have no confidence limits)");
}

void parse_job(const json &j, const std::string &dir, Job &job)
{
    only(j, "", "");
    job.procedure = text(j, "", "procedure", true);
    for (char &c : job.procedure) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (job.procedure != "VELTA" && job.procedure != "TORVEXA")
        refuse("procedure", "unknown value \"" + j["procedure"].get<std::string>() + "\" (one of VELTA TORVEXA)");
    job.data = text(j, "", "data", true);
    if (job.data[0] != '/' && !dir.empty()) job.data = dir + "/" + job.data;
    if (!j.contains("response")) refuse("response", "missing");
    const json &r = j["response"];
    only(r, "response", "response");
    job.time = text(r, "response", "time", true);
    job.censor = text(r, "response", "censor");
    job.censvals = numbers(r, "response", "censor_values");
    if (!job.censvals.empty() && job.censor.empty()) refuse("response.censor_values", "needs \"censor\"");
    if (!job.censor.empty() && job.censvals.empty()) refuse("response.censor_values", "missing: the values of \"" + job.censor + "\" that mark a censored time");
    job.freq = text(j, "", "freq");
    job.weight = text(j, "", "weight");
    if (j.contains("class")) {
        const json &c = j["class"];
        if (!c.is_array()) refuse("class", std::string("must be a list, not ") + jtype(c));
        for (size_t i = 0; i < c.size(); ++i) {
            job.classes.emplace_back();
            parse_class(c[i], "class[" + std::to_string(i) + "]", job.classes.back());
        }
    }
    if (j.contains("effects")) {
        const json &e = j["effects"];
        if (!e.is_array()) refuse("effects", std::string("must be a list of EFFECT statements, not ") + jtype(e));
        for (size_t i = 0; i < e.size(); ++i) {
            job.effects.emplace_back();
            parse_effect(e[i], "effects[" + std::to_string(i) + "]", job.effects.back());
        }
    }
    job.model = text(j, "", "model");  // none: a MODEL statement of the response alone
    bool velta = job.procedure == "VELTA";
    if (j.contains("ties") && !velta) refuse("ties", "only goes with VELTA");
    if ((j.contains("dist") || j.contains("scale")) && velta) refuse(j.contains("dist") ? "dist" : "scale", "only goes with TORVEXA");
    job.ties = choose(j, "", "ties", kTies, 1);
    if (j.contains("dist")) {
        std::string d = text(j, "", "dist");
        std::string low = d, list;
        for (char &c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
        bool found = false;
        for (const Dist &x : kDists) {
            list += std::string(list.empty() ? "" : " ") + x.name;
            if (low == x.name) { job.dist = x.code; job.logtime = x.logtime; found = true; }
        }
        if (!found) refuse("dist", "unknown value \"" + d + "\" (one of " + list + ")");
        job.fixscale = low == "exponential";  // sigma 1
    }
    job.scale = number(j, "", "scale", 1.0);
    job.fixscale = job.fixscale || j.contains("scale");
    if (!(job.scale > 0)) refuse("scale", "must be above 0");
    if (j.contains("roc")) {
        const json &rs = j["roc"];
        if (!rs.is_array()) refuse("roc", std::string("must be a list of ROC statements, not ") + jtype(rs));
        for (size_t i = 0; i < rs.size(); ++i) {
            job.rocs.emplace_back();
            parse_roc(rs[i], "roc[" + std::to_string(i) + "]", job.rocs.back());
        }
    }
    // Without "roc_options" its defaults hold all the same (no time limit).
    parse_roc_options(j.contains("roc_options") ? j["roc_options"] : json::object(), "roc_options", job);
    if (j.contains("concordance")) parse_concordance(j["concordance"], "concordance", job);
    // The time limit bounds Uno's pairs and the IAUC's times, nothing else.
    if (j.contains("roc_options") && j["roc_options"].contains("time_limit") && job.ro.conctype != CONC_UNO &&
        !(job.ro.method != ROC_NONE && job.ro.iauctab))
        job.ignored.push_back("roc_options.time_limit: ignored unless the concordance is Uno's or the IAUC table is asked "
                              "(the other outputs use every time)");
}

}  // namespace

std::string printable(const std::string &s)
{
    std::string r = s;
    for (char &c : r)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7f) c = '?';
    return r;
}

const char *job_methods() { return "recursive ipcw km nne hz"; }
const char *job_dists() { return "gamma lognormal normal loglogistic logistic weibull exponential extreme"; }

bool json_read(const std::string &text, json *doc, std::string *error)
{
    // The parser's callback keeps the path of the value being read, so that
    // a key given twice in one object is refused by name ("concordance.type").
    struct Frame {
        bool obj;
        std::set<std::string> keys;
        std::string key;
        long idx = -1;
    };
    std::vector<Frame> st;
    auto path = [&] {
        std::string p;
        for (const Frame &f : st) {
            if (f.obj) p += (p.empty() ? "" : ".") + f.key;
            else p += "[" + std::to_string(f.idx) + "]";
        }
        return p;
    };
    auto element = [&] {
        if (!st.empty() && !st.back().obj) ++st.back().idx;
    };
    json::parser_callback_t cb = [&](int, json::parse_event_t ev, json &v) {
        switch (ev) {
        case json::parse_event_t::object_start: element(); st.push_back({true, {}, {}}); break;
        case json::parse_event_t::array_start: element(); st.push_back({false, {}, {}}); break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!st.empty()) st.pop_back();
            break;
        case json::parse_event_t::key:
            if (!st.empty() && st.back().obj) {
                std::string k = v.get<std::string>();
                st.back().key = k;
                if (!st.back().keys.insert(k).second) throw Refuse{path() + ": given twice"};
            }
            break;
        case json::parse_event_t::value: element(); break;
        }
        return true;
    };
    try {
        *doc = json::parse(text, cb);
    } catch (const Refuse &r) {
        if (error) *error = r.what;
        return false;
    } catch (const json::parse_error &e) {
        if (error) *error = std::string("not a JSON document: ") + e.what();
        return false;
    } catch (const json::out_of_range &) {
        // A number beyond the doubles ("1e400"), met while its value is read:
        // the field is the last key of an object, or the next index of a list.
        if (!st.empty() && !st.back().obj) ++st.back().idx;
        std::string p = path();
        if (error) *error = (p.empty() ? std::string("job") : p) + ": a number too large for a double";
        return false;
    }
    return true;
}

bool job_parse(const std::string &textin, const std::string &dir, Job *job, std::string *error)
{
    std::string dummy;
    if (!error) error = &dummy;
    Job j;
    json doc;
    if (!json_read(textin, &doc, error)) return false;
    try {
        parse_job(doc, dir, j);
    } catch (const Refuse &r) {
        *error = r.what;
        return false;
    } catch (const json::exception &e) {
        *error = std::string("job: ") + e.what();
        return false;
    }
    j.file = job->file;
    *job = std::move(j);
    return true;
}

bool file_text(const std::string &path, std::string *text, std::string *error)
{
    auto fail = [&](const char *what, int e) {
        if (error) *error = std::string(what) + " " + path + ": " + std::strerror(e);
        return false;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open", errno);
    struct stat sb {};
    if (::fstat(fd, &sb) != 0) { int e = errno; ::close(fd); return fail("cannot open", e); }
    if (S_ISDIR(sb.st_mode)) { ::close(fd); return fail("cannot open", EISDIR); }
    text->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail("cannot read", e);
        }
        if (n == 0) break;
        text->append(buf, size_t(n));
        if (text->size() > kJobMax) {
            ::close(fd);
            if (error) *error = "cannot read " + path + ": longer than 16 MiB, not a job file";
            return false;
        }
    }
    ::close(fd);
    return true;
}

bool job_text(const std::string &path, std::string *text, std::string *dir, std::string *error)
{
    if (!file_text(path, text, error)) return false;
    size_t slash = path.rfind('/');
    *dir = slash == std::string::npos ? "." : path.substr(0, slash);
    return true;
}

std::string job_outdir(const std::string &path)
{
    std::string text, why;
    if (!file_text(path, &text, &why)) return {};
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    auto it = doc.find("output");
    if (it == doc.end()) return "kovalder-out";
    return it->is_string() ? it->get<std::string>() : std::string();
}

bool job_read(const std::string &path, Job *job, std::string *error)
{
    std::string text, dir;
    if (!job_text(path, &text, &dir, error)) return false;
    job->file = path;
    std::string why;
    if (!job_parse(text, dir, job, &why)) {
        if (error) *error = path + ": " + why;
        return false;
    }
    job->file = path;
    return true;
}

bool job_check(const Job &job, const DataSet *ds, std::string *error)
{
    std::string where = job.data;
    auto need = [&](const std::string &name, const std::string &f) {
        if (dataset_varnum(ds, name)) return;
        std::string as = dataset_readas(ds, name);  // a dotted name, read with _ for .
        throw Refuse{f + ": no variable \"" + name + "\" in " + where +
                     (as.empty() ? "" : " (its column " + name + " is read as " + as + ": name it so)")};
    };
    auto numeric = [&](const std::string &name, const std::string &f) {
        need(name, f);
        const RqVarDesc *d = &ds->vars[size_t(dataset_varnum(ds, name) - 1)];
        if (d->type != 1) throw Refuse{f + ": \"" + name + "\" is a character variable; it must be numeric"};
    };
    try {
        numeric(job.time, "response.time");
        if (!job.censor.empty()) numeric(job.censor, "response.censor");
        if (!job.freq.empty()) numeric(job.freq, "freq");
        if (!job.weight.empty()) numeric(job.weight, "weight");
        for (size_t i = 0; i < job.classes.size(); ++i) need(job.classes[i].var, "class[" + std::to_string(i) + "].var");
        for (size_t i = 0; i < job.effects.size(); ++i)
            for (size_t k = 0; k < job.effects[i].vars.size(); ++k)
                need(job.effects[i].vars[k], "effects[" + std::to_string(i) + "].vars[" + std::to_string(k) + "]");
        for (size_t i = 0; i < job.effects.size(); ++i) {
            const JobEffect &e = job.effects[i];
            const std::string f = "effects[" + std::to_string(i) + "]";
            if (!e.period.empty()) need(e.period, f + ".period");
            for (size_t k = 0; k < e.within.size(); ++k) need(e.within[k], f + ".within[" + std::to_string(k) + "]");
            if (!e.switchvar.empty()) numeric(e.switchvar, f + ".switch");
        }
        // The names of "model" and "covariates" are resolved by the grammar's actions.
        for (size_t i = 0; i < job.rocs.size(); ++i) {
            const JobRoc &r = job.rocs[i];
            std::string f = "roc[" + std::to_string(i) + "]";
            if (r.kind == JobRoc::VARIABLE) numeric(r.var, f + ".var");
        }
    } catch (const Refuse &r) {
        if (error) *error = r.what;
        return false;
    }
    return true;
}

bool job_sources(Job *job, bool main, bool fitted, std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error) *error = why;
        return false;
    };
    // A table shows a name blank-padded: trailing blanks do not tell two apart.
    auto seen = [](std::string s) {
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    };
    struct Name {
        std::string field, name;
    };
    std::vector<Name> names;
    if (!job->mainlabel.empty()) names.push_back({"roc_options.label", job->mainlabel});
    for (size_t i = 0; i < job->rocs.size(); ++i)
        if (!job->rocs[i].label.empty()) names.push_back({"roc[" + std::to_string(i) + "].label", job->rocs[i].label});
    for (const Name &n : names)
        if (n.name.size() > kLabelMax)
            return fail(n.field + ": at most " + std::to_string(kLabelMax) + " characters (bytes; a table keeps no more), \"" +
                        n.name + "\" has " + std::to_string(n.name.size()));
    if (!main && !names.empty() && names.front().field == "roc_options.label") names.erase(names.begin());
    if (main && job->mainlabel.empty()) names.insert(names.begin(), Name{"", "Model"});
    // A data-variable source without a label is named after its variable.
    for (size_t i = 0; i < job->rocs.size(); ++i)
        if (job->rocs[i].kind == JobRoc::VARIABLE && !job->rocs[i].haslabel)
            names.push_back({"roc[" + std::to_string(i) + "].var", job->rocs[i].var});
    for (size_t k = 1; k < names.size(); ++k)
        for (size_t e = 0; e < k; ++e) {
            if (seen(names[k].name) != seen(names[e].name)) continue;
            const std::string other = names[e].field.empty() ? "the fitted model (\"Model\" when roc_options.label is not given)"
                                      : names[e].field == "roc_options.label" ? "the fitted model (roc_options.label)"
                                                                            : names[e].field.substr(0, names[e].field.find('.'));
            return fail(names[k].field + ": \"" + names[k].name + "\" is also the name of " + other +
                        ": each source needs a name of its own in the tables");
        }
    // Uno's differences compare sources: a covariate subset before the model is none.
    int nsrc = main ? 1 : 0;
    for (const JobRoc &r : job->rocs) nsrc += !(r.kind == JobRoc::COVARIATES && r.before_model);
    if (job->ro.conctype == CONC_UNO && job->ro.concdiff && nsrc < 2)
        return fail("concordance.diff: the differences need two or more sources, the job has " + std::to_string(nsrc));
    if (!job->weight.empty() && !fitted)
        job->ignored.push_back("weight: ignored unless the model is fitted here (\"fit\": {\"estimate\": true}); the "
                               "evaluation uses frequencies only");
    return true;
}

std::string job_censwarn(const Job &job, const DataSet *ds)
{
    const int c = job.censor.empty() ? 0 : dataset_varnum(ds, job.censor);
    const int t = dataset_varnum(ds, job.time);
    if (!c || !t || ds->vars[size_t(c - 1)].type != 1) return "";
    // The values of the records with a usable time; the first few are named.
    constexpr size_t kNamed = 10;
    std::set<double> vals;
    for (int64_t i = 0; i < ds->nobs; ++i) {
        const double x = dataset_num(ds, i, c), tm = dataset_num(ds, i, t);
        if (!std::isfinite(x) || !(tm >= 0)) continue;
        for (double v : job.censvals)
            if (x == v) return "";
        if (vals.size() <= kNamed) vals.insert(x);
    }
    if (vals.size() < 2) return "";
    auto num = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.12g", v);
        return std::string(b);
    };
    std::string seen, given;
    size_t n = 0;
    for (double v : vals)
        if (n++ < kNamed) seen += (seen.empty() ? "" : ", ") + num(v);
    if (vals.size() > kNamed) seen += ", ...";
    for (double v : job.censvals) given += (given.empty() ? "" : ", ") + num(v);
    return "response.censor_values: no record is censored: \"" + job.censor + "\" takes the values " + seen +
           ", and none is one of the censor values [" + given + "]; every record counts as an event";
}

}  // namespace sh
