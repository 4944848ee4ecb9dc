// Job files: reading and checking the JSON of one procedure use (shjob.h).
// Every refusal names the field in the job's own terms, e.g.
// "roc_options.method: unknown value \"ipwc\" (one of recursive ipcw km nne hz)".
#include "host/proc/shjob.h"
#include "host/proc/shfields.h"
#include "abi/rqreq.h"
#include "host/kernel/shhost.h"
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
#include <string_view>
#include <unordered_map>
#include <sstream>

namespace sh {

using nlohmann::json;

namespace {

// Limit of 16 MiB on a job file's text; file_text stops reading and refuses the file once the text
// read so far passes it.
constexpr size_t kJobMax = size_t(16) << 20;  // a job file is small: a longer one is not a job

// Carries the refusal message thrown from job_check's need and numeric lambdas, so the first
// failing field ends all checks at once and reaches the catch as *error.
struct Refuse {
    std::string what;
};

}  // namespace

// Matches case-insensitively against each table name, then against that name plus "_" and one or
// more digits. "Concordance" is tried before "ConcordanceDiff", but for "ConcordanceDiff" the
// character after the shorter name is 'D', not '_', so the loop goes on to the longer name. "AUC_"
// with no digits is not taken.
std::string output_member_taken(const std::string &m, std::string *name)
{
    static const char *const kTables[] = {"Concordance", "ConcordanceDiff", "AUC",           "AUCDiff",
                                          "IAUC",        "ROCCurve",        "StoreInfo",     "Fit",
                                          "table",       "fit_estimates",   "fit_covariance"};
    for (const char *t : kTables) {
        size_t n = std::strlen(t);
        if (m.size() < n || strncasecmp(m.c_str(), t, n) != 0) continue;
        // An exact match is taken; otherwise only a '_' followed by digits only, so "AUC_2a" and
        // "AUC_" are free.
        bool taken = m.size() == n;
        if (m.size() > n + 1 && m[n] == '_') {
            taken = true;
            for (size_t i = n + 1; i < m.size(); ++i) taken = taken && std::isdigit(static_cast<unsigned char>(m[i]));
        }
        if (!taken) continue;
        // The name keeps the table's own case and the member's suffix: "auc_2" gives "AUC_2".
        if (name) *name = t + m.substr(n);
        // Only fit_estimates and fit_covariance start with a lowercase 'f'; "Fit" has a capital F
        // and is said as a table.
        if (t[0] == 'f') return std::string("the fit's ") + m + ".csv";  // a BY group's: fit_estimates_2
        return std::string("the table ") + t + "'s " + m + ".csv";
    }
    return {};
}

// Checks run.log, then CSV names (tables, the fit's files, the two output data sets), then graph
// files. Each match must pass can(), so a name belongs to an output only when this job can write
// it.
std::string output_file_taken(const Job &job, bool fitted, const std::string &file, std::string *name)
{
    // Only the outputs the job can make: a name of one it cannot is free.
    auto can = [&](const std::string &out) {
        // The output's kind is the name up to its first '_' or '.': "AUCDiff_2" gives "AUCDiff",
        // and "fit_estimates" gives "fit". So "Fit" and both fit files depend only on fitted.
        const std::string o = out.substr(0, out.find_first_of("_."));
        const bool roc = job.ro.method != ROC_NONE;
        if (o == "Concordance" || o == "ConcordanceDiff") return job.ro.conctype != 0;
        if (o == "AUC" || o == "AUCDiff" || o == "IAUC" || o == "ROCCurve") return roc;
        if (o == "Fit" || o == "fit") return fitted;
        if (o == "StoreInfo") {
            bool info = false;
            for (const JobRoc &r : job.rocs) info = info || r.storeinfo;
            return info;
        }
        if (o == "AUCPlot") return roc && (job.ro.flags & ROCF_AUCPLOT);
        if (o == "AUCDiffPlot") return roc && (job.ro.flags & ROCF_DIFFPLOT);
        if (o == "ROCPanel" || o == "ROCPlot") return roc && (job.ro.flags & ROCF_CURVES);
        // Kinds with no condition here, "table" and "graph", are always counted as outputs.
        return true;
    };
    const size_t dot = file.rfind('.');
    // A name with no dot has an empty extension and can match only run.log.
    const std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : file.substr(dot + 1);
    if (strcasecmp(file.c_str(), "run.log") == 0) {
        *name = "run.log";
        return "the run's run.log";
    }
    if (strcasecmp(ext.c_str(), "csv") == 0) {
        // *name comes back as, e.g., "AUC_2", so can() judges it by "AUC", and a ROC-less job
        // leaves "auc_2.csv" free.
        if (std::string t = output_member_taken(stem, name); !t.empty() && can(*name)) {
            *name += ".csv";
            return t;
        }
        // Only names that are not empty are compared, so a job without roc_data or auc_data claims
        // no CSV name here.
        for (const auto &[m, what] : {std::pair{&job.rocds, "the ROC-point data set (roc_options.roc_data)"},
                                      std::pair{&job.aucds, "the AUC data set (roc_options.auc_data)"}})
            if (!m->empty() && strcasecmp(m->c_str(), stem.c_str()) == 0) {
                *name = *m + ".csv";
                return what;
            }
    }
    // A graph's file: its template's name, NAME_2 ... for the later ones.
    if (strcasecmp(ext.c_str(), "svg") == 0 || strcasecmp(ext.c_str(), "png") == 0)
        for (const char *g : {"AUCPlot", "AUCDiffPlot", "ROCPanel", "ROCPlot", "graph"}) {
            const size_t n = std::strlen(g);
            if (stem.size() < n || strncasecmp(stem.c_str(), g, n) != 0) continue;
            bool taken = stem.size() == n;
            if (stem.size() > n + 1 && stem[n] == '_') {
                taken = true;
                for (size_t i = n + 1; i < stem.size(); ++i) taken = taken && std::isdigit(static_cast<unsigned char>(stem[i]));
            }
            if (!taken || !can(g)) continue;
            *name = g + stem.substr(n) + "." + ext;
            return std::string("the graph ") + g + "'s " + *name;
        }
    return {};
}

// Works byte by byte, so bytes of 0x80 and above, such as UTF-8 sequences, pass through unchanged.
std::string printable(const std::string &s)
{
    std::string r = s;
    for (char &c : r)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7f) c = '?';
    return r;
}

// These texts are shown in messages as the allowed values, e.g. after "unknown value" for
// roc_options.method.
const char *job_methods() { return "recursive ipcw km nne hz"; }
const char *job_dists() { return "gamma lognormal normal loglogistic logistic weibull exponential extreme"; }

namespace {

// A reading of a JSON text that keeps the path of the value being read
// (nlohmann's SAX events), so that a key given twice in one object is
// named ("concordance.type"), and so is a number beyond the doubles. It
// builds nothing: the document is then parsed without a callback (the
// library's callback parser looks through a list at each object's end,
// which grows as the square of the items).
struct KeyCheck {
    // One open object or array: obj tells which; keys holds the keys seen so far in an object; key
    // is the current key; idx is the index of the current array element, -1 before the first.
    struct Frame {
        bool obj;
        std::set<std::string> keys;
        std::string key;
        long idx = -1;
    };
    std::vector<Frame> st;
    std::string twice;  // the first key given twice
    std::string error;  // why the text is no JSON document
    // Joins the open frames into the field's name, e.g. "roc[1].label": object keys joined by '.',
    // array indexes in brackets.
    std::string path() const
    {
        std::string p;
        for (const Frame &f : st) {
            if (f.obj) {
                if (!p.empty()) p += '.';
                p += f.key;
            } else {
                p += '[';
                p += std::to_string(f.idx);
                p += ']';
            }
        }
        return p;
    }
    // Each value, and each object or array, is one element of an enclosing array, so its index is
    // advanced before the value is read. Inside an object the key event has already named it.
    bool element()
    {
        if (!st.empty() && !st.back().obj) ++st.back().idx;
        return true;
    }
    bool null() { return element(); }
    bool boolean(bool) { return element(); }
    bool number_integer(json::number_integer_t) { return element(); }
    bool number_unsigned(json::number_unsigned_t) { return element(); }
    bool number_float(json::number_float_t, const std::string &) { return element(); }
    bool string(std::string &) { return element(); }
    bool binary(json::binary_t &) { return element(); }
    bool start_object(std::size_t)
    {
        // The new object counts as an element of the array around it before its own frame is
        // pushed, so a path into it carries the right index.
        element();
        st.push_back({true, {}, {}});
        return true;
    }
    bool key(std::string &k)
    {
        st.back().key = k;
        // Only the first key given twice is kept; parsing goes on so that errors later in the text
        // are still found.
        if (!st.back().keys.insert(k).second && twice.empty()) twice = path() + ": given twice";
        return true;
    }
    bool end_object()
    {
        st.pop_back();
        return true;
    }
    bool start_array(std::size_t)
    {
        element();
        st.push_back({false, {}, {}});
        return true;
    }
    bool end_array()
    {
        st.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e)
    {
        // The library reports a number too large for a double as out_of_range. element() advances
        // an array's index to the value being read, so the path names it.
        if (dynamic_cast<const json::out_of_range *>(&e)) {
            // A number beyond the doubles ("1e400"), met while its value is read:
            // the field is the last key of an object, or the next index of a list.
            element();
            const std::string p = path();
            error = (p.empty() ? std::string("job") : p) + ": a number too large for a double";
        } else {
            error = std::string("not a JSON document: ") + e.what();
        }
        // Returning false ends the SAX parse, and sax_parse then returns false.
        return false;
    }
};

}  // namespace

bool json_read(const std::string &text, json *doc, std::string *error)
{
    KeyCheck check;
    // The SAX pass checks syntax, large numbers and repeated keys without building anything; only
    // a text that passes is parsed into *doc.
    if (!json::sax_parse(text, &check)) {
        if (error) *error = check.error;
        return false;
    }
    *doc = json::parse(text);
    // The repeated-key refusal comes after the parse, so *doc still holds the document, with each
    // repeated key's last value.
    if (!check.twice.empty()) {
        if (error) *error = check.twice;
        return false;
    }
    return true;
}

bool job_parse(const std::string &textin, const std::string &dir, Job *job, std::string *error)
{
    // A null error is sent to a local string, so the code below can always write to *error.
    std::string dummy;
    if (!error) error = &dummy;
    json doc;
    if (!json_read(textin, &doc, error)) {
        // Even a document that fails may name an output folder, so the refused job's run.log knows
        // where to go.
        job->drive.outfolder = job_outfolder(doc);
        return false;
    }
    // The fields are read into a fresh Job, so a refused job leaves *job unchanged except for
    // drive.outfolder.
    Job j;
    j.file = job->file;
    if (std::string why = job_fields_read(doc, dir, &j); !why.empty()) {
        job->drive.outfolder = j.drive.outfolder;
        *error = why;
        return false;
    }
    *job = std::move(j);
    return true;
}

bool file_text(const std::string &path, std::string *text, std::string *error)
{
    auto fail = [&](const char *what, int e) {
        if (error) *error = std::string(what) + " " + path + ": " + std::strerror(e);
        return false;
    };
    std::string why;
    // open_input is told to refuse a FIFO, so reading never blocks on a pipe with no writer.
    const int fd = open_input(path, &why, nullptr, true);  // a FIFO is refused, not waited on
    if (fd < 0) {
        if (error) *error = "cannot open " + path + ": " + why;
        return false;
    }
    text->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read broken by a signal is retried; any other error closes the file and gives
            // "cannot read PATH: <reason>".
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail("cannot read", e);
        }
        if (n == 0) break;
        text->append(buf, size_t(n));
        // The size is checked after each 64 KiB chunk, so at most one chunk more than the limit is
        // held before the refusal.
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
    // Relative data paths start from the job's folder, e.g. "jobs/a.json" gives "jobs", and a bare
    // "a.json" gives ".".
    size_t slash = path.rfind('/');
    *dir = slash == std::string::npos ? "." : path.substr(0, slash);
    return true;
}

bool job_read(const std::string &path, Job *job, std::string *error)
{
    std::string text, dir;
    if (!job_text(path, &text, &dir, error)) return false;
    job->file = path;
    std::string why;
    // Parse errors are prefixed with the job's path, while errors from reading already name the
    // path.
    if (!job_parse(text, dir, job, &why)) {
        if (error) *error = path + ": " + why;
        return false;
    }
    job->file = path;
    return true;
}

// The order of checks sets which field is named first: response, freq and weight, CLASS, effect
// variables, lag fields, then ROC variables. dataset_varnum is 1-based, with 0 for a missing
// variable.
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
        // Type 1 marks a numeric variable; time, censor, freq, weight, a lag's switch and a ROC
        // variable must be numeric.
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
    auto seen = [](const std::string &s) {
        // With trailing blanks dropped, "Age " and "Age" count as the same name.
        size_t n = s.size();
        while (n > 0 && s[n - 1] == ' ') --n;
        return std::string_view(s.data(), n);
    };
    // Each source's name and the field it comes from (said only in a message).
    enum From { MODEL, MAINLABEL, LABEL, VAR };
    struct Name {
        From from;
        size_t roc;                   // LABEL, VAR: the statement
        const std::string *name;
    };
    auto field = [](const Name &n) {
        switch (n.from) {
        case MODEL: return std::string();
        case MAINLABEL: return std::string("roc_options.label");
        case LABEL: return "roc[" + std::to_string(n.roc) + "].label";
        default: return "roc[" + std::to_string(n.roc) + "].var";
        }
    };
    static const std::string kModel = "Model";
    std::vector<Name> names;
    names.reserve(job->rocs.size() + 1);
    if (!job->mainlabel.empty()) names.push_back({MAINLABEL, 0, &job->mainlabel});
    for (size_t i = 0; i < job->rocs.size(); ++i)
        if (!job->rocs[i].label.empty()) names.push_back({LABEL, i, &job->rocs[i].label});
    // Every label, including roc_options.label when the fitted model is no source, must fit in
    // kLabelMax bytes.
    for (const Name &n : names)
        if (n.name->size() > kLabelMax)
            return fail(field(n) + ": at most " + std::to_string(kLabelMax) + " characters (bytes; a table keeps no more), \"" +
                        *n.name + "\" has " + std::to_string(n.name->size()));
    // When the fitted model is no source but has a label, that label (names[0]) is left out of the
    // duplicate search.
    const bool mainfirst = main || job->mainlabel.empty();  // the fitted model's name, when it is a source
    const size_t from = mainfirst ? 0 : 1;
    // A data-variable source without a label is named after its variable.
    for (size_t i = 0; i < job->rocs.size(); ++i)
        if (job->rocs[i].kind == JobRoc::VARIABLE && !job->rocs[i].haslabel) names.push_back({VAR, i, &job->rocs[i].var});
    // Each name against the first of the earlier ones it equals: one look-up a name.
    std::unordered_map<std::string_view, size_t> first;
    first.reserve(names.size() + 1);
    // SIZE_MAX marks the fitted model's default name "Model", which has no entry in names.
    if (main && job->mainlabel.empty()) first.emplace(kModel, SIZE_MAX);
    for (size_t k = from; k < names.size(); ++k) {
        // Labels come before variable names, so for a clash between roc[2].label and roc[0]'s
        // variable the message names the later entry in names.
        auto [at, fresh] = first.emplace(seen(*names[k].name), k);
        if (fresh) continue;
        const std::string other = at->second == SIZE_MAX               ? "the fitted model (\"Model\" when roc_options.label is not given)"
                                  : names[at->second].from == MAINLABEL ? "the fitted model (roc_options.label)"
                                                                        : "roc[" + std::to_string(names[at->second].roc) + "]";
        return fail(field(names[k]) + ": \"" + *names[k].name + "\" is also the name of " + other +
                    ": each source needs a name of its own in the tables");
    }
    // Uno's differences compare sources: a covariate subset before the model is none.
    int nsrc = main ? 1 : 0;
    // Every ROC statement counts except a covariate subset placed before MODEL. Example: a fitted
    // main model plus one "var" source gives nsrc 2, so differences are allowed.
    for (const JobRoc &r : job->rocs) nsrc += !(r.kind == JobRoc::COVARIATES && r.before_model);
    if (job->ro.conctype == CONC_UNO && job->ro.concdiff && nsrc < 2)
        return fail("concordance.diff: the differences need two or more sources, the job has " + std::to_string(nsrc));
    // A weight is only noted as ignored, not refused.
    if (!job->weight.empty() && !fitted)
        job->ignored.push_back("weight: ignored unless the model is fitted here (\"fit\": {\"estimate\": true}); the "
                               "evaluation uses frequencies only");
    return true;
}

std::string job_censwarn(const Job &job, const DataSet *ds)
{
    // A number of 0 means no variable, so a missing censor or time variable, or a character censor
    // variable, gives no warning.
    const int c = job.censor.empty() ? 0 : dataset_varnum(ds, job.censor);
    const int t = dataset_varnum(ds, job.time);
    if (!c || !t || ds->vars[size_t(c - 1)].type != 1) return "";
    // The values of the records with a usable time; the first few are named.
    constexpr size_t kNamed = 10;
    std::set<double> vals;
    for (int64_t i = 0; i < ds->nobs; ++i) {
        const double x = dataset_num(ds, i, c), tm = dataset_num(ds, i, t);
        // Records with a missing censor value or a time that is not a number at least 0 are
        // skipped; NaN fails the test.
        if (!std::isfinite(x) || !(tm >= 0)) continue;
        for (double v : job.censvals)
            if (x == v) return "";
        // Up to eleven distinct values are kept: ten to name, and one more to show that there are
        // more than ten.
        if (vals.size() <= kNamed) vals.insert(x);
    }
    // A single value seen is no sign of a wrong censor_values, so it gives no warning. Example:
    // values 1 and 2 with censor_values [0] give "takes the values 1, 2, and none is one of the
    // censor values [0]".
    if (vals.size() < 2) return "";
    auto num = [](double v) {
        char b[32];
        // %.12g prints 1 as "1" and 0.5 as "0.5", without trailing zeros.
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
