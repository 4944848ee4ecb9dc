// The fields of a job: the table, the reader that walks it and the help made
// from it (shfields.h). Every refusal names the field in the job's own terms,
// e.g. "roc_options.method: unknown value \"ipwc\" (one of recursive ipcw km nne hz)".
#include "host/proc/shfields.h"
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <strings.h>
#include <vector>
#include "abi/rqreq.h"
#include "host/kernel/shitem.h"
#include "host/proc/shjob.h"

namespace sh {

using nlohmann::json;

// A field's value as its row's type reads it, or the row's default.
struct FieldValue {
    // Points at the JSON value in the parsed document, so the document must outlive the value. For
    // an ITEMS row read_field points it at the current list item rather than at the whole list. It
    // stays null when the field was left out, and take then fills the row's default instead.
    const json *j = nullptr;          // the value given (an item of a list of objects), null when left out
    // Set by read_field whenever the key is present. Puts use it to tell a given value from a
    // default: "fit.covariance" turns it into hascov, and "roc[].label" turns it into haslabel.
    bool given = false;
    bool b = false;
    double d = 0;
    // For an ITEMS row read_field stores the item's index here (0 for the first item) before it
    // calls the row's put.
    int64_t i = 0;                    // WHOLE; CHOICE: the choice's code
    // For a CHOICE field this holds the table's own lower-case name, not the text as typed. "dist"
    // compares it with "exponential", so "Exponential" in a job still matches.
    std::string s;                    // TEXT; CHOICE: the choice's name
    std::vector<double> nums;         // NUMBERS
    std::vector<std::string> names;   // NAMES
};

// The reader's state: the record, the object being read (its path: where)
// and the field (at), and the item of each list being read.
struct JobReading {
    // The record being filled. Every put writes into it or into dj, and each check reads it after
    // the put has run.
    Job &job;
    DriveJob &dj;                     // job.drive
    const std::string &dir;           // relative paths start here
    // where is the path of the object being read: "" at the top, "class[2]" inside an item. at is
    // the full path of the current field, as every refusal names it. read_field sets at before
    // each need, put and check, because those use it for their messages.
    std::string where, at;
    // The object whose rows are being read. Checks use it to see whether a sibling key was
    // present; for example, "fit.estimate" looks for "estimates" in the same "fit" object.
    const json *obj = nullptr;
    // Cursors to the last item made by an ITEMS row's put (class, effects, roc, fit.by_groups).
    // The rows of that item's fields write through them, so each put must run before its item's
    // fields are read.
    JobClass *cls = nullptr;
    JobEffect *eff = nullptr;
    JobRoc *roc = nullptr;
    // Points at a local ByVar inside byvars while one BY item is read through the "by[]" rows. It
    // is null at every other time.
    ByVar *by = nullptr;
    DriveJob::GroupFit *group = nullptr;
    // The rows given, holding only paths without "[]". After reading, job_fields_read scans this
    // set for fields that were given where their conditions make them ignored.
    std::set<const JobField *> given;  // the fields given, but those of list items
};

namespace {

// The one exception the reader throws. job_fields_read catches it and returns its text as the
// job's refusal, so the first fault found stops the reading.
struct Refuse {
    std::string what;
};

// Prefixes the field's path to the words, so that refuse("passes", "larger than 1000") throws
// "passes: larger than 1000".
[[noreturn]] void refuse(const std::string &field, const std::string &what) { throw Refuse{field + ": " + what}; }

// Names a JSON value's kind in the words a refusal uses, as in "must be a text, not a list". Every
// kind not tested first counts as an object.
const char *jtype(const json &v)
{
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "true/false";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "a text";
    if (v.is_array()) return "a list";
    return "an object";
}

// A row's words for a wrong value, "%s" made what the value is.
std::string said(const char *words, const json &v)
{
    // Only the first "%s" is replaced. For example, said("must be a text, not %s", 5) gives "must
    // be a text, not a number", and a row's words without "%s" pass unchanged.
    std::string s = words;
    if (size_t at = s.find("%s"); at != std::string::npos) s.replace(at, 2, jtype(v));
    return s;
}

// An empty where means a top-level field, which is named bare. field("response", "time") gives
// "response.time", and field("", "data") gives "data".
std::string field(const std::string &where, const std::string &key) { return where.empty() ? key : where + "." + key; }

std::string lower(std::string s)
{
    // Each char is cast to unsigned char first, because std::tolower is undefined for negative
    // values other than EOF, and bytes above 127 are negative as plain char.
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A whole number from lo to hi; bad and range: the row's words, when it has its own.
int64_t whole(const json &v, const std::string &at, int64_t lo, int64_t hi, const char *bad = nullptr,
              const char *range = nullptr)
{
    // A whole number beyond 64 bits arrives as a double: still a whole number, too large.
    bool isw = v.is_number_integer() || (v.is_number_float() && std::isfinite(v.get<double>()) &&
                                          v.get<double>() == std::floor(v.get<double>()) && std::fabs(v.get<double>()) >= 9.2e18);
    // An integer token passes this test. A float token passes only when it is whole and at least
    // 9.2e18 in size. So 2.5 is refused here, and so is 2.0, because the JSON parser keeps it as a
    // float.
    if (!isw) refuse(at, said(bad ? bad : "must be a whole number, not %s", v));
    // Gives the row's own range words when it has them; otherwise it names the bound crossed. With
    // lo 0 and hi 10, a value of 11 gives "larger than 10".
    auto beyond = [&](bool above) {
        refuse(at, range ? std::string(range) : above ? "larger than " + std::to_string(hi) : "smaller than " + std::to_string(lo));
    };
    // Any float that reached this line lies beyond the 64-bit range. It is refused by its sign
    // alone, and is never converted to an integer.
    if (v.is_number_float()) beyond(v.get<double>() > 0);
    // An unsigned value above INT64_MAX is clamped to INT64_MAX. It is then refused as larger than
    // hi by the next test, instead of wrapping to a negative number that could pass the lower
    // bound.
    int64_t x = v.is_number_unsigned() ? int64_t(std::min<uint64_t>(v.get<uint64_t>(), uint64_t(INT64_MAX))) : v.get<int64_t>();
    if (x > hi) beyond(true);
    if (x < lo) beyond(false);
    return x;
}

// A list of finite numbers; bad: the row's words for any fault (else an item is named).
std::vector<double> numbers(const json &v, const std::string &at, const char *bad)
{
    // With the row's words in bad, every fault gets those same words, with "%s" filled by the kind
    // of the value at fault. Without them, a bad item is named by its index, for example
    // "fit.estimates[2]: must be a number, not a text".
    if (!v.is_array()) refuse(at, said(bad ? bad : "must be a list of numbers, not %s", v));
    std::vector<double> out;
    for (size_t i = 0; i < v.size(); ++i) {
        const json &x = v[i];
        // Non-numbers and non-finite numbers are refused alike. The first bad item stops the
        // reading, so out is either returned whole or not at all.
        if (!x.is_number() || !std::isfinite(x.get<double>())) {
            if (bad) refuse(at, said(bad, x));
            refuse(at + "[" + std::to_string(i) + "]", std::string("must be a number, not ") + jtype(x));
        }
        out.push_back(x.get<double>());
    }
    return out;
}

// A path is a C string to the system: a NUL byte would end it early, and
// the file opened or made would be another.
const char *const kNulPath = "holds a NUL byte (\\u0000), which ends a path: no file is named so";

// Seeds: 0 asks for a clock seed; the module keeps 1 to 2147483646.
constexpr int64_t kSeedMax = 2147483646;

// Each choice table ends at a null name, which is where choicelist, take and job_default stop. The
// codes are what the rows' puts store, for example into ro.method.
const FieldChoice kMethods[] = {{"recursive", 1}, {"ipcw", 2}, {"km", 3}, {"nne", 4}, {"hz", 5}, {nullptr, 0}};
const FieldChoice kTies[] = {{"breslow", 1}, {"efron", 2}, {"discrete", 3}, {"exact", 4}, {nullptr, 0}};
// These codes are characters, stored as char in cls->order. The "class[].order" row's default 'U'
// is none of them, so a class without "order" keeps a code that no name in this table gives.
const FieldChoice kOrders[] = {{"data", 'D'},          {"freq", 'F'},     {"internal", 'I'},     {"formatted", 'M'},
                               {"freqformatted", 'X'}, {"freqdata", 'Y'}, {"freqinternal", 'Z'}, {nullptr, 0}};
// The code is stored as cls->param. The coding named "glm" is the one the design code treats
// apart, as full rank only when every CLASS variable uses it.
const FieldChoice kParams[] = {{"effect", 0},      {"orthef", 1}, {"reference", 2}, {"orthref", 3},
                               {"poly", 4},        {"orthpoly", 5}, {"glm", 6},     {"ordinal", 7},
                               {"orthordinal", 8}, {"bath", 9},   {"orthbath", 10}, {nullptr, 0}};
// spline_only, poly_only, lag_only and multilevel_only test these codes: 1 union, 3 spline, 4
// poly, 5 lag. The "weights" and "degree" rows test them as well.
const FieldChoice kEffectTypes[] = {{"union", 1}, {"collection", 2}, {"spline", 3}, {"poly", 4}, {"lag", 5}, {nullptr, 0}};
const FieldChoice kBases[] = {{"bspline", 1}, {"tpf", 2}, {nullptr, 0}};
// The code 2 (multilevel) is tested by multilevel_only, and the code 5 (percentile) by the check
// of "effects[].knots".
const FieldChoice kKnotMethods[] = {{"equal", 1},     {"multilevel", 2}, {"list", 3}, {"rangefrac", 4},
                                    {"percentile", 5}, {"fulllist", 6},  {nullptr, 0}};
// The code is stored as ro.conctype. The Unless rules compare it with CONC_UNO.
const FieldChoice kConcTypes[] = {{"harrell", 1}, {"uno", 2}, {nullptr, 0}};
// A distribution's choice code is its place in kDistInfo: its DIST_CODE and
// whether it is a distribution of log time.
const FieldChoice kDists[] = {{"gamma", 0},    {"lognormal", 1},   {"normal", 2},      {"loglogistic", 3}, {"logistic", 4},
                              {"weibull", 5},  {"exponential", 6}, {"extreme", 7},     {nullptr, 0}};
// What a distribution name stands for: the code stored in job.dist, and whether the model is one
// of log time (job.logtime).
struct DistInfo {
    int code;
    bool logtime;
};
// Indexed by the kDists code, so its order must follow kDists entry by entry. For example,
// "weibull" has code 5, which gives {4, true}, and "normal" has code 2, which gives {2, false}.
const DistInfo kDistInfo[] = {{1, true}, {2, true}, {2, false}, {3, true}, {3, false}, {4, true}, {4, true}, {4, false}};

std::string choicelist(const FieldChoice *c)
{
    // The names are joined by single blanks for refusals and help text. For kTies this gives
    // "breslow efron discrete exact".
    std::string list;
    for (; c->name; ++c) list += std::string(list.empty() ? "" : " ") + c->name;
    return list;
}

// ---------------------------------------------------------------- the fields read by their own puts

std::string procedure(const JobReading &r, const std::string &given)
{
    // The procedure name is matched without regard to case and returned in upper case. This is why
    // later rows can compare job.procedure with "VELTA" exactly; for example, "velta" is stored as
    // "VELTA".
    std::string p = given;
    for (char &c : p) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (p != "VELTA" && p != "TORVEXA") refuse(r.at, "unknown value \"" + given + "\" (one of VELTA TORVEXA)");
    return p;
}

void reflevel(JobReading &r, const FieldValue &v)
{
    // refidx holds codes: -1 for the first level, -2 for the last, -3 for a named level kept in
    // ref. The code is set to last before the given test, so a class without "ref" still gets a
    // code.
    r.cls->refidx = -2;  // last
    if (!v.given) return;
    if (!v.j->is_string()) refuse(r.at, std::string("must be a text, not ") + jtype(*v.j));
    // "first" and "last" are matched without regard to case. Any other text is kept exactly as
    // given and used as a level's formatted text. An empty text is refused only after those two
    // words have been tried.
    const std::string t = v.j->get<std::string>(), low = lower(t);
    if (low == "first") r.cls->refidx = -1;
    else if (low == "last") r.cls->refidx = -2;
    else if (t.empty()) refuse(r.at, "must not be empty");
    else {
        // A named reference is stored as text here. fit_design later looks it up among the levels
        // and refuses with "no level" when it is absent.
        r.cls->refidx = -3;
        r.cls->ref = t;
    }
}

// A ROC statement: its form is the one of "var", "covariates" or "store" it has.
void rocitem(JobReading &r, const json &item)
{
    // The put of "roc" runs before the item's own fields are read. So the roc[] rows write through
    // r.roc, and the needs of "storeinfo" and "fit" can already see kind.
    r.roc = &r.job.rocs.emplace_back();
    // This counts keys that are present, not their values. {"var": ""} counts as the variable
    // form, and "roc[].var" then refuses the empty text.
    int forms = int(item.contains("var")) + int(item.contains("covariates")) + int(item.contains("store"));
    if (forms != 1) refuse(r.at, "needs exactly one of \"var\", \"covariates\" or \"store\"");
    // Exactly one form is present at this point, so the first key found decides the kind.
    r.roc->kind = item.contains("var") ? JobRoc::VARIABLE : item.contains("covariates") ? JobRoc::COVARIATES : JobRoc::STORED;
}

void covariates(JobReading &r, const json &cv)
{
    // A text is stored as a single entry holding the whole effect list, such as "age sex". A list
    // stores one entry per effect name.
    if (cv.is_string()) {  // an effect list ("age sex", "a|b")
        if (cv.get<std::string>().empty()) refuse(r.at, "must not be empty");
        r.roc->covariates.push_back(cv.get<std::string>());
    } else if (!cv.is_array()) {
        refuse(r.at, std::string("must be an effect list or a list of effect names, not ") + jtype(cv));
    }
    // The loop runs only for a list. A text has already been stored above, and any other kind has
    // been refused.
    for (size_t i = 0; cv.is_array() && i < cv.size(); ++i) {
        std::string f = r.at + "[" + std::to_string(i) + "]";
        if (!cv[i].is_string()) refuse(f, std::string("must be a text, not ") + jtype(cv[i]));
        if (cv[i].get<std::string>().empty()) refuse(f, "must not be empty");
        r.roc->covariates.push_back(cv[i].get<std::string>());
    }
}

void storename(JobReading &r, const json &v)
{
    // The store name is read by hand, because its put must split it into a library and a member.
    if (!v.is_string()) refuse(r.at, std::string("must be a text, not ") + jtype(v));
    const std::string s = v.get<std::string>();
    if (s.empty()) refuse(r.at, "must not be empty");
    if (s.find('\0') != std::string::npos) refuse(r.at, kNulPath);
    // The split is made at the first dot: "work.m1" gives lib "work" and member "m1", while "m1"
    // sets only the member. A second dot stays in the member and is refused below, as are an empty
    // member ("work.") and a library longer than 8.
    size_t dot = s.find('.');
    if (dot == std::string::npos) r.roc->member = s;
    else {
        r.roc->lib = s.substr(0, dot);
        r.roc->member = s.substr(dot + 1);
    }
    if (r.roc->member.empty() || r.roc->member.find('.') != std::string::npos || r.roc->lib.size() > 8)
        refuse(r.at, "must be MEMBER or LIBRARY.MEMBER (a library of at most 8 characters)");
}

// A member name as the host's data sets have them: 1 to 32 letters, digits or '_'.
bool plain_member(const std::string &m)
{
    // A member name must be 1 to 32 characters long. Each byte is tested through unsigned char, so
    // a non-ASCII byte counts as neither letter nor digit.
    if (m.empty() || m.size() > 32) return false;
    for (char c : m)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// A data set is the file <output folder>/MEMBER.csv: a plain name that no
// other output of the run takes. The refusal, "" when m is sound.
std::string member(const JobReading &r, const std::string &m)
{
    // The last name in r.at, such as "roc_data" from "roc_options.roc_data", must be a key of the
    // object being read. A data set that was not asked for needs no check. With no dot in r.at,
    // rfind returns npos, npos + 1 wraps to 0, and the whole path is used.
    if (!r.obj->contains(r.at.substr(r.at.rfind('.') + 1))) return "";
    // An empty member name given outright is refused. The row's empty default never reaches this
    // line, because of the test above.
    if (m.empty()) return r.at + ": must not be empty";
    if (!plain_member(m)) return r.at + ": \"" + printable(m) + "\" is not a member name (1 to 32 letters, digits or '_')";
    // A non-empty answer from output_member_taken names the other output of the run that already
    // uses this member name.
    if (std::string t = output_member_taken(m); !t.empty()) return r.at + ": \"" + m + "\" is taken by another output of the run (" + t + ")";
    return "";
}

std::string upper(std::string s)
{
    for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

void byvars(JobReading &r, const json &b);

// The library table is rebuilt from nothing each time, so a job starts with only what this put
// makes.
void libraries(JobReading &r, const FieldValue &v)
{
    r.dj.libraries.clear();
    // LOCAL is set even when "libraries" is left out. Because it is set first, a job's own "LOCAL"
    // entry is assigned afterwards and replaces it; with no job folder, LOCAL is ".".
    r.dj.libraries["LOCAL"] = r.dir.empty() ? "." : r.dir;
    if (!v.given) return;
    const json &l = *v.j;
    if (!l.is_object()) refuse(r.at, "must be an object of library name -> folder");
    for (auto it = l.begin(); it != l.end(); ++it) {
        const std::string &name = it.key();
        bool ok = !name.empty() && name.size() <= 8;
        // The name rule is the same as plain_member's, except that a library name is at most 8
        // characters long.
        for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
        if (!ok) refuse(r.at + "." + name, "a library name is 1 to 8 letters, digits or '_'");
        if (!it->is_string()) refuse(r.at + "." + name, "must be a folder (text)");
        if (it->get<std::string>().find('\0') != std::string::npos) refuse(r.at + "." + name, kNulPath);
        std::filesystem::path p(it->get<std::string>());
        // A relative folder is joined to the job file's folder, so "stores" in a job under "jobs"
        // becomes "jobs/stores". An absolute folder is kept as given.
        if (p.is_relative() && !r.dir.empty()) p = std::filesystem::path(r.dir) / p;
        r.dj.libraries[name] = p.string();
    }
}

// The store the fitted model goes to names a library of the job's.
std::string storepath(const JobReading &r)
{
    // This runs as the check of "libraries". The "store" row comes earlier in the table, so
    // dj.store has already been read by the time it runs.
    if (r.dj.store.empty()) return "";
    // The store module's library table is reset to exactly this job's libraries, so store_path
    // resolves "LIB.MEMBER" against them and not against those of an earlier job.
    store_libclear();
    for (const auto &l : r.dj.libraries) store_libset(l.first, l.second);
    std::string path, why;
    // The result is "" when the store's path can be resolved; otherwise it is a refusal of the
    // form "store: " followed by the store module's reason.
    return store_path(r.dj.store, &path, &why) ? "" : "store: " + why;
}

void titles(JobReading &r, const json &t)
{
    // Any list longer than 10, or any value that is not a list, is refused with the same words.
    // The items are then checked one by one.
    if (!t.is_array() || t.size() > 10) refuse(r.at, "must be a list of at most 10 texts");
    for (const json &e : t) {
        if (!e.is_string()) refuse(r.at, "must be a text");
        // Each title is passed through printable before it is stored, since titles are printed on
        // the terminal.
        r.dj.titles.push_back(printable(e.get<std::string>()));
    }
}

void options(JobReading &r, const json &o)
{
    // Each key becomes one host option whose value must be a finite number. CPUCOUNT is also
    // limited to whole numbers from 1 to 1073741823, so that twice its value still fits an int.
    if (!o.is_object()) refuse(r.at, "must be an object of numbers");
    for (auto it = o.begin(); it != o.end(); ++it) {
        const std::string at = r.at + "." + it.key();
        if (!it->is_number()) refuse(at, "must be a number");
        double v = it->get<double>();
        if (!std::isfinite(v)) refuse(at, "must be a finite number");
        // 2 x CPUCOUNT workers: the count is a whole number the module can double as an int.
        if (upper(it.key()) == "CPUCOUNT" && (v != std::floor(v) || v < 1 || v > 1073741823))
            refuse(at, "must be a whole number from 1 to 1073741823");
        // The key is kept in the case it was given, while the CPUCOUNT test upper-cases it, so
        // "cpucount" is checked too. A key given twice keeps the last value read.
        r.dj.options[it.key()] = v;
    }
}

void symbols(JobReading &r, const json &o)
{
    if (!o.is_object()) refuse(r.at, "must be an object of numbers");
    for (auto it = o.begin(); it != o.end(); ++it) {
        // The first member of the pair marks a symbol given as null; a number is stored with that
        // mark false.
        if (it->is_null()) r.dj.symbols[it.key()] = {true, 0};
        else if (it->is_number()) r.dj.symbols[it.key()] = {false, it->get<double>()};
        else refuse(r.at + "." + it.key(), "must be a number or null");
    }
}

void graphs(JobReading &r, const json &g)
{
    // An empty list is refused, so a job cannot turn off every graph format this way.
    if (!g.is_array() || g.empty()) refuse(r.at, "must be a list of \"svg\" and \"png\"");
    // Both formats are cleared first, so the given list alone decides. ["png"] gives PNG only, and
    // a format repeated in the list is simply set again.
    r.dj.svg = r.dj.png = false;
    for (const json &e : g) {
        std::string f = e.is_string() ? e.get<std::string>() : std::string();
        if (f == "svg") r.dj.svg = true;
        else if (f == "png") r.dj.png = true;
        else refuse(r.at, "must be a list of \"svg\" and \"png\" (got " + e.dump() + ")");
    }
}

// The fields that go with one procedure or one type of EFFECT statement
// only (kEffectTypes).
const char *spline_only(const JobReading &r) { return r.eff->type == 3 ? nullptr : "only goes with \"type\": \"spline\""; }
// A need function returns null when the field is allowed here, or otherwise the words of the
// refusal. read_field calls it only for a field that was given. Because "type" comes earlier in
// the table, eff->type has been read by then.
const char *poly_only(const JobReading &r) { return r.eff->type == 4 ? nullptr : "only goes with \"type\": \"poly\""; }
const char *lag_only(const JobReading &r) { return r.eff->type == 5 ? nullptr : "only goes with \"type\": \"lag\""; }
const char *torvexa_only(const JobReading &r) { return r.job.procedure != "VELTA" ? nullptr : "only goes with TORVEXA"; }
const char *multilevel_only(const JobReading &r)
{
    // The type is tested first, so a non-spline effect is told about the type rather than about
    // the knot method. "knotmethod" is read before "scalefirst", so its code is known here.
    return r.eff->type != 3 ? "only goes with \"type\": \"spline\""
           : r.eff->knotmethod != 2 ? "only goes with \"knotmethod\": \"multilevel\"" : nullptr;
}

// In the order --help shows them. A field read anywhere in the stand-in is
// a row here: the reader walks these rows and nothing else.
const JobField kFields[] = {
    // ---------------------------------------------------------------- required
    {.path = "procedure", .type = FieldType::TEXT, .flags = FIELD_REQUIRED,
     .put = [](JobReading &r, const FieldValue &v) { r.job.procedure = procedure(r, v.s); },
     .help = "\"VELTA\" (proportional hazards) or \"TORVEXA\" (parametric survival)."},
    {.path = "data", .type = FieldType::TEXT, .flags = FIELD_REQUIRED | FIELD_PATH,
     .put = [](JobReading &r, const FieldValue &v) { r.job.data = v.s[0] != '/' && !r.dir.empty() ? r.dir + "/" + v.s : v.s; },
     .help = "The CSV data set, with a header row; a file written by R's write.csv or readr's write_csv reads as it "
             "is. A column whose values are all numbers (quoted or not; empty, \".\", NA or NaN missing; Inf and -Inf "
             "are refused with their line) is numeric, "
             "any other column character (one NOTE names it, NA is then blank). A column named NAME$ is character, "
             "NAME# numeric (text in it is refused with its line), NAME$:32 gives the length, NAME:w.d a format and "
             "NAME=LABEL a label. The response's variables are always read as numbers. A dot in a name is read as _ "
             "(in.subcohort as in_subcohort; one NOTE lists them), and the job names the column so."},
    {.path = "response", .type = FieldType::OBJECT, .flags = FIELD_REQUIRED,
     .help = "{\"time\": VAR, \"censor\": VAR, \"censor_values\": [0]}: the response."},
    {.path = "response.time", .type = FieldType::TEXT, .flags = FIELD_REQUIRED,
     .put = [](JobReading &r, const FieldValue &v) { r.job.time = v.s; },
     .help = "The numeric time variable."},
    {.path = "response.censor", .type = FieldType::TEXT, .def = "none: every time is an event",
     .put = [](JobReading &r, const FieldValue &v) { r.job.censor = v.s; },
     .help = "The numeric censoring variable."},
    {.path = "response.censor_values", .type = FieldType::NUMBERS, .def = "none; required with \"censor\"",
     .check = [](const JobReading &r) -> std::string {
         // This runs after the put of "response.censor_values", and "response.censor" has already
         // been read, so both directions can be checked: values without a censoring variable, and
         // a censoring variable without values.
         if (!r.job.censvals.empty() && r.job.censor.empty()) return r.at + ": needs \"censor\"";
         if (!r.job.censor.empty() && r.job.censvals.empty())
             return r.at + ": missing: the values of \"" + r.job.censor + "\" that mark a censored time";
         return "";
     },
     .put = [](JobReading &r, const FieldValue &v) { r.job.censvals = v.nums; },
     .help = "The values of \"censor\" that mark a censored time, e.g. [0]."},
    {.path = "model", .type = FieldType::TEXT, .def = "none: the response only",
     .put = [](JobReading &r, const FieldValue &v) { r.job.model = v.s; },
     .help = "The effect list, e.g. \"age sex ph_ecog\", \"age bmi age*bmi\", \"A B(A) A|B|C@2 x1-x3\" (crossings *, "
             "nesting (), bars | with a limit @n, ranges - and --). A character variable in it must be listed "
             "under \"class\"."},
    // ----------------------------------------------------------------- the fit
    {.path = "fit", .type = FieldType::OBJECT, .def = "none: no fitted model", .bad = "must be an object",
     .put = [](JobReading &r, const FieldValue &v) {
         // The put of an OBJECT row runs after its fields have been read. A left-out "fit" still
         // has its fields read from an empty object, which gives them their defaults. This line
         // then sets nomain, overriding the false that "fit.no_main" left there.
         if (!v.given) r.dj.nomain = r.dj.nofit = true;  // only the ROC sources are evaluated
     },
     .help = "The fitted model: its estimates (and covariance) given, or \"estimate\": true to fit it here. "
             "Without a fit only the ROC sources are evaluated (no main source; \"model\" may be left out)."},
    {.path = "fit.estimates", .type = FieldType::NUMBERS, .def = "none", .bad = "must be a list of numbers",
     .put = [](JobReading &r, const FieldValue &v) { r.dj.est = v.nums; },
     .help = "One value per design column (TORVEXA: the intercept first), in the order --show lists the columns. "
             "The model's predictor is the linear predictor x'b of these columns as they are (TORVEXA: -x'b), not centred (R's "
             "predict(type = \"lp\") is)."},
    {.path = "fit.covariance", .type = FieldType::NUMBERS, .def = "none: no standard errors that need it",
     .bad = "must be a list of numbers",
     .put = [](JobReading &r, const FieldValue &v) {
         // hascov records whether a covariance was given at all, so that an empty list given
         // outright can be told from one left out.
         r.dj.cov = v.nums;
         r.dj.hascov = v.given;
     },
     .help = "The covariance of the estimates, the packed lower triangle by rows."},
    {.path = "fit.no_main", .type = FieldType::FLAG, .def = "false", .bad = "must be true or false",
     .put = [](JobReading &r, const FieldValue &v) { r.dj.nomain = v.b; },
     .help = "true: the fitted model is not a prediction source (its statements are still made)."},
    {.path = "fit.estimate", .type = FieldType::FLAG, .def = "false", .bad = "must be true or false",
     .check = [](const JobReading &r) -> std::string {
         // The check looks in the "fit" object itself for a given "estimates" or "covariance". It
         // names whichever is present, preferring "estimates" when both are there.
         if (!r.dj.estimate || !(r.obj->contains("estimates") || r.obj->contains("covariance"))) return "";
         return r.at + ": refused together with fit." + (r.obj->contains("estimates") ? "estimates" : "covariance") +
                ": the model is either fitted here or its fit is given";
     },
     .put = [](JobReading &r, const FieldValue &v) { r.dj.estimate = v.b; },
     .help = "true: the model is fitted here (Newton-Raphson; VELTA ties breslow or efron; TORVEXA not gamma) "
             "and the \"Fit\" table, fit_estimates.csv and fit_covariance.csv come first (with \"by\" a table per "
             "group, and each file holds every group's rows led by the BY variables); covariate subsets are "
             "refitted on the columns they select. Not with \"estimates\" or \"covariance\"."},
    {.path = "fit.max_iter", .type = FieldType::WHOLE, .dv = 30, .lo = 1, .hi = 1000,
     .bad = "must be a whole number from 1 to 1000", .range = "must be a whole number from 1 to 1000",
     .check = [](const JobReading &r) -> std::string { return r.obj->contains("max_iter") && !r.dj.estimate ? r.at + ": goes with \"estimate\": true" : ""; },
     .put = [](JobReading &r, const FieldValue &v) { r.dj.maxiter = int(v.i); },
     .help = "The fit's iteration limit, 1 to 1000; goes with \"estimate\": true."},
    {.path = "fit.by_groups", .type = FieldType::ITEMS, .flags = FIELD_NONEMPTY, .def = "none",
     .bad = "must be a list of {\"estimates\", \"covariance\"}, one per BY group",
     .range = "must be {\"estimates\": [...], \"covariance\": [...]}",
     .need = [](const JobReading &r) -> const char * {
         // r.obj is the "fit" object here, so a per-group fit is refused when the same object also
         // holds a fit for the whole data.
         const json &f = *r.obj;
         return f.contains("estimates") || f.contains("covariance") || f.contains("estimate")
                    ? "given with fit.estimates, fit.covariance or fit.estimate (one of them serves)" : nullptr;
     },
     .put = [](JobReading &r, const FieldValue &v) {
         // This put runs before the item's fields are read, so an item without "estimates" is
         // refused here, with the whole item's words, ahead of the "required" rule of
         // "fit.by_groups[].estimates".
         if (!v.j->contains("estimates")) refuse(r.at, "must be {\"estimates\": [...], \"covariance\": [...]}");
         // The group records are made in list order. drive_group then takes the one at each BY
         // group's place.
         r.group = &r.dj.bygroups.emplace_back();
     },
     .help = "With \"by\": the fit of each BY group, in the groups' order: [{\"estimates\", \"covariance\"}, ...]."},
    {.path = "fit.by_groups[].estimates", .type = FieldType::NUMBERS, .flags = FIELD_REQUIRED,
     .bad = "must be a list of numbers",
     .put = [](JobReading &r, const FieldValue &v) { r.group->est = v.nums; },
     .help = "The group's estimates, one per design column of the group."},
    {.path = "fit.by_groups[].covariance", .type = FieldType::NUMBERS, .def = "none",
     .bad = "must be a list of numbers",
     .put = [](JobReading &r, const FieldValue &v) {
         // hascov records whether the group's covariance was given, as it does for the whole-data
         // fit.
         r.group->cov = v.nums;
         r.group->hascov = v.given;
     },
     .help = "The group's covariance, the packed lower triangle by rows."},
    // --------------------------------------------------------------- variables
    {.path = "freq", .type = FieldType::TEXT, .def = "none: every observation counts once",
     .put = [](JobReading &r, const FieldValue &v) { r.job.freq = v.s; },
     .help = "The frequency variable: a record of frequency f counts as f records (replication), in the fit and in "
             "every statistic; values are truncated to whole numbers, and one below 1 adds no weight (a CLASS level "
             "seen only on such records is still a level, its column aliased). VELTA's Efron "
             "fit with frequencies is R's coxph on the rows repeated f times, not coxph(weights = f)."},
    {.path = "weight", .type = FieldType::TEXT, .def = "none",
     .put = [](JobReading &r, const FieldValue &v) { r.job.weight = v.s; },
     .help = "Used by the fit only (the evaluation uses frequencies only): the case weight variable, which "
             "changes the statistics only through the fitted estimates. The resampled standard errors and limits "
             "perturb a weighted fit's estimates by its weighted score."},
    {.path = "class", .type = FieldType::ITEMS, .def = "[]",
     .put = [](JobReading &r, const FieldValue &v) { r.cls = &r.job.classes.emplace_back(); },
     .help = "The CLASS variables: [{\"var\", \"order\", \"param\", \"ref\", \"descending\", \"missing\"}]."},
    {.path = "class[].var", .type = FieldType::TEXT, .flags = FIELD_REQUIRED,
     .put = [](JobReading &r, const FieldValue &v) { r.cls->var = v.s; },
     .help = "The variable (numeric or character)."},
    {.path = "class[].order", .type = FieldType::CHOICE, .def = "the procedure's default", .dv = 'U',
     .choices = kOrders,
     .put = [](JobReading &r, const FieldValue &v) { r.cls->order = char(v.i); },
     .help = "The order of the levels: data, freq, internal, formatted, freqformatted, freqdata or freqinternal."},
    {.path = "class[].param", .type = FieldType::CHOICE, .dv = 0, .choices = kParams,
     .put = [](JobReading &r, const FieldValue &v) { r.cls->param = int(v.i); },
     .help = "The coding: effect, orthef, reference, orthref, poly, orthpoly, glm, ordinal, orthordinal, bath or "
             "orthbath; glm for every CLASS variable or none (less than full rank)."},
    {.path = "class[].ref", .def = "last",
     .put = [](JobReading &r, const FieldValue &v) { reflevel(r, v); },
     .help = "The reference level: \"first\", \"last\" or a level's formatted text."},
    {.path = "class[].descending", .type = FieldType::FLAG,
     .put = [](JobReading &r, const FieldValue &v) { r.cls->descending = v.b; },
     .help = "true: the levels in reverse order."},
    {.path = "class[].missing", .type = FieldType::FLAG,
     .put = [](JobReading &r, const FieldValue &v) { r.cls->missing = v.b; },
     .help = "true: a missing value is a level of its own, not a reason to drop the row."},
    {.path = "effects", .type = FieldType::ITEMS, .def = "[]", .bad = "must be a list of EFFECT statements, not %s",
     .put = [](JobReading &r, const FieldValue &v) { r.eff = &r.job.effects.emplace_back(); },
     .help = "EFFECT statements: constructed effects named in \"model\" and \"covariates\", "
             "[{\"name\", \"type\", \"vars\", ...}]."},
    {.path = "effects[].name", .type = FieldType::TEXT, .flags = FIELD_REQUIRED,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->name = v.s; },
     .help = "The effect's name, as \"model\" uses it."},
    {.path = "effects[].type", .type = FieldType::CHOICE, .flags = FIELD_REQUIRED, .choices = kEffectTypes,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->type = int(v.i); },
     .help = "union, collection, spline, poly or lag."},
    {.path = "effects[].vars", .type = FieldType::NAMES, .flags = FIELD_REQUIRED,
     .bad = "must be a list of one or more variable names",
     .check = [](const JobReading &r) -> std::string { return r.eff->type == 5 && r.eff->vars.size() != 1 ? r.at + ": a lag effect lags one CLASS variable" : ""; },
     .put = [](JobReading &r, const FieldValue &v) { r.eff->vars = v.names; },
     .help = "The variables of the effect (a lag lags one CLASS variable)."},
    {.path = "effects[].weights", .type = FieldType::NAMES, .def = "none: 1 each",
     .bad = "must be a list of one or more continuous variable names",
     .need = [](const JobReading &r) -> const char * { return r.eff->type == 1 ? nullptr : "only goes with \"type\": \"union\""; },
     .put = [](JobReading &r, const FieldValue &v) { r.eff->weights = v.names; },
     .help = "union: a numeric weight variable per CLASS variable, by name."},
    {.path = "effects[].degree", .def = "the statement's default",
     .need = [](const JobReading &r) -> const char * { return r.eff->type == 3 || r.eff->type == 4 ? nullptr : "only goes with spline or poly"; },
     .put = [](JobReading &r, const FieldValue &v) { r.eff->degree = v.given ? int(whole(*v.j, r.at, r.eff->type == 4 ? 1 : 0, 10)) : -1; },
     .help = "spline: the degree, 0 to 10; poly: the highest total degree, 1 to 10."},
    {.path = "effects[].basis", .type = FieldType::CHOICE, .def = "the statement's default", .dv = 0,
     .choices = kBases,
     .need = spline_only,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->basis = int(v.i); },
     .help = "spline: bspline or tpf (truncated power function)."},
    {.path = "effects[].knotmethod", .type = FieldType::CHOICE, .def = "the statement's default", .dv = 0,
     .choices = kKnotMethods,
     .need = spline_only,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->knotmethod = int(v.i); },
     .help = "spline: how the knots are placed: equal, multilevel, list, rangefrac, percentile or fulllist."},
    {.path = "effects[].nknots", .type = FieldType::WHOLE, .def = "the statement's default", .dv = -1, .lo = 0,
     .hi = 1000,
     .need = spline_only,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->nknots = int(v.i); },
     .help = "spline: the number of knots for equal, multilevel and percentile, 0 to 1000."},
    {.path = "effects[].knots", .def = "none",
     .need = spline_only,
     .check = [](const JobReading &r) -> std::string {
         // Percentile knots can take a count or a list, but not both. nknots keeps its default of
         // -1 when it is left out, so any value of 0 or more means it was given. For example,
         // "nknots": 4 together with "knots": [25, 75] is refused.
         const JobEffect &e = *r.eff;
         return e.knotmethod == 5 && !e.knots.empty() && e.nknots >= 0
                    ? r.at + ": percentile knots take \"nknots\" or a list of percentiles, not both" : "";
     },
     .put = [](JobReading &r, const FieldValue &v) {
         // The module's own bound (a spline takes at most 1000 knots), said before the list is read.
         if (v.given && v.j->is_array() && v.j->size() > 1000)
             refuse(r.at, "a spline takes at most 1000 knots (the list has " + std::to_string(v.j->size()) + ")");
         // A list longer than 1000 has already been refused without reading it. A value that is
         // not a list is refused by numbers, with its default words.
         r.eff->knots = v.given ? numbers(*v.j, r.at, nullptr) : std::vector<double>();
     },
     .help = "spline: the knots for list and fulllist, the range fractions for rangefrac, or the percentiles "
             "(0 to 100) for percentile."},
    {.path = "effects[].natural", .type = FieldType::FLAG,
     .need = spline_only,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->natural = v.b; },
     .help = "spline: true for a natural cubic spline (linear beyond the boundary knots)."},
    {.path = "effects[].dataknots", .type = FieldType::FLAG,
     .need = spline_only,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->dataknots = v.b; },
     .help = "spline: true to place the boundary knots at the data's range."},
    {.path = "effects[].splitcols", .type = FieldType::FLAG,
     .need = spline_only,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->splitcols = v.b; },
     .help = "spline: true for one effect per column of the basis."},
    {.path = "effects[].splitvars", .type = FieldType::FLAG,
     .need = spline_only,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->splitvars = v.b; },
     .help = "spline: true for one effect per variable."},
    {.path = "effects[].scalefirst", .type = FieldType::WHOLE, .def = "0", .dv = -1, .lo = 0, .hi = 10,
     .need = multilevel_only,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->scalefirst = int(v.i); },
     .help = "spline, multilevel knots: the first scale level, 0 to 10 (level s places 2^s knots)."},
    {.path = "effects[].scalelast", .type = FieldType::WHOLE, .def = "7", .dv = -1, .lo = 0, .hi = 10,
     .need = multilevel_only,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->scalelast = int(v.i); },
     .help = "spline, multilevel knots: the last scale level, 0 to 10, not below the first."},
    {.path = "effects[].standardize", .type = FieldType::FLAG,
     .need = poly_only,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->standardize = v.b; },
     .help = "poly: true to centre and scale each variable before the powers."},
    {.path = "effects[].maxpower", .type = FieldType::WHOLE, .def = "the degree", .dv = -1, .lo = 1, .hi = 10,
     .need = poly_only,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->maxpower = int(v.i); },
     .help = "poly: the highest power of any one variable, 1 to 10."},
    {.path = "effects[].onepoly", .type = FieldType::FLAG,
     .need = poly_only,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->onepoly = v.b; },
     .help = "poly: true to keep every term in one effect (else one effect per term)."},
    {.path = "effects[].period", .type = FieldType::TEXT, .def = "required",
     .need = lag_only,
     .check = [](const JobReading &r) -> std::string {
         // The check runs for every effect, so it first passes over effects that are not lags. It
         // then tells a given empty text ("must not be empty") apart from a key that is missing.
         if (r.eff->type != 5 || !r.eff->period.empty()) return "";
         return r.at + (r.obj->contains("period") ? ": must not be empty" : ": missing");
     },
     .put = [](JobReading &r, const FieldValue &v) { r.eff->period = v.s; },
     .help = "lag: the variable that orders the periods (required)."},
    {.path = "effects[].within", .type = FieldType::NAMES, .def = "required",
     .bad = "must be a list of one or more subject variable names",
     .need = lag_only,
     .check = [](const JobReading &r) -> std::string { return r.eff->type == 5 && r.eff->within.empty() ? r.at + ": must be a list of one or more subject variable names" : ""; },
     .put = [](JobReading &r, const FieldValue &v) { r.eff->within = v.names; },
     .help = "lag: the subject variables, e.g. [\"id\"] (required)."},
    {.path = "effects[].nlag", .type = FieldType::WHOLE, .dv = 1, .lo = 0, .hi = 1000,
     .need = lag_only,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->nlag = int(v.i); },
     .help = "lag: how many periods back, 0 to 1000."},
    {.path = "effects[].switch", .type = FieldType::TEXT, .def = "none",
     .need = lag_only,
     .put = [](JobReading &r, const FieldValue &v) { r.eff->switchvar = v.s; },
     .help = "lag: a numeric variable whose value selects the lag table."},
    {.path = "ties", .type = FieldType::CHOICE, .dv = 1, .choices = kTies,
     .need = [](const JobReading &r) -> const char * { return r.job.procedure == "VELTA" ? nullptr : "only goes with VELTA"; },
     .put = [](JobReading &r, const FieldValue &v) { r.job.ties = int(v.i); },
     .help = "VELTA: the handling of tied times, breslow, efron, discrete or exact."},
    {.path = "dist", .type = FieldType::CHOICE, .dv = 5, .choices = kDists,
     .need = torvexa_only,
     .put = [](JobReading &r, const FieldValue &v) {
         // The choice code is the index into kDistInfo. The row's default of 5 gives Weibull, {4,
         // true}, when "dist" is left out.
         r.job.dist = kDistInfo[v.i].code;
         r.job.logtime = kDistInfo[v.i].logtime;
         // The scale is fixed only for a "dist" given by name as exponential. v.s is set only when
         // a choice matched, so when "dist" is left out v.s is empty.
         r.job.fixscale = v.given && v.s == "exponential";  // sigma 1
     },
     .help = "TORVEXA: the distribution, gamma, lognormal, normal, loglogistic, logistic, weibull, exponential "
             "or extreme."},
    {.path = "scale", .type = FieldType::NUMBER, .flags = FIELD_OPEN, .dv = 1, .lo = 0, .range = "must be above 0",
     .need = torvexa_only,
     .put = [](JobReading &r, const FieldValue &v) {
         // The "scale" row is read after "dist", and so the OR keeps the fixed scale set by
         // exponential. For example, exponential without "scale" gives scale 1 and fixscale true.
         r.job.scale = v.d;
         r.job.fixscale = r.job.fixscale || v.given;  // a fit keeps a scale given
     },
     .help = "TORVEXA: the scale, above 0; giving it fixes it (exponential: fixed at 1)."},
    // ----------------------------------------------------------------- sources
    {.path = "roc", .type = FieldType::ITEMS, .def = "[]", .bad = "must be a list of ROC statements, not %s",
     .put = [](JobReading &r, const FieldValue &v) { rocitem(r, *v.j); },
     .help = "Prediction sources besides the fitted model: a numeric data variable {\"var\": VAR} (this is where "
             "data-variable sources go), a covariate subset {\"covariates\": \"EFFECT LIST\"} and its refit on the "
             "columns it selects, or a stored model {\"store\": \"LIB.MEMBER\"}."},
    {.path = "roc[].var", .type = FieldType::TEXT, .def = "none",
     .put = [](JobReading &r, const FieldValue &v) {
         // The key must be present for the text to be refused as empty. A left-out "var" reaches
         // this line as empty but not given, and is stored as "".
         if (v.given && v.s.empty()) refuse(r.at, "must not be empty");
         r.roc->var = v.s;
     },
     .help = "A numeric data variable, its values the predictor."},
    {.path = "roc[].covariates", .def = "none",
     .put = [](JobReading &r, const FieldValue &v) { if (v.given) covariates(r, *v.j); },
     .help = "An effect list (\"age sex\") or a list of effect names of the model."},
    {.path = "roc[].store", .def = "none",
     .put = [](JobReading &r, const FieldValue &v) { if (v.given) storename(r, *v.j); },
     .help = "A stored model, MEMBER or LIBRARY.MEMBER (see \"libraries\")."},
    {.path = "roc[].label", .type = FieldType::TEXT,
     .def = "a variable's name; else ROC1, ROC2, ... by the statement's place",
     .put = [](JobReading &r, const FieldValue &v) {
         // haslabel records whether a label was given. A label given as "" is stored as given, and
         // per the row's help it then takes the ROC1, ROC2 style of name.
         r.roc->label = printable(v.s);
         r.roc->haslabel = v.given;
     },
     .help = "The source's name in the tables and plots (\"\": ROC1, ROC2, ... for a variable too): at most 31 "
             "characters, and no other source's name."},
    {.path = "roc[].storeinfo", .type = FieldType::FLAG,
     .need = [](const JobReading &r) -> const char * { return r.roc->kind == JobRoc::STORED ? nullptr : "only goes with \"store\""; },
     .put = [](JobReading &r, const FieldValue &v) { r.roc->storeinfo = v.b; },
     .help = "With \"store\": true also prints the stored model's \"StoreInfo\" table."},
    {.path = "roc[].before_model", .type = FieldType::FLAG,
     .put = [](JobReading &r, const FieldValue &v) { r.roc->before_model = v.b; },
     .help = "true: the statement comes before MODEL (its source is listed first)."},
    {.path = "roc[].fit", .type = FieldType::OBJECT, .flags = FIELD_SKIP,
     .def = "refitted here when the model is fitted, else none",
     .need = [](const JobReading &r) -> const char * { return r.roc->kind == JobRoc::COVARIATES ? nullptr : "only goes with \"covariates\""; },
     .help = "With \"covariates\": the subset's own fit, {\"estimates\", \"covariance\"}."},
    {.path = "roc[].fit.estimates", .type = FieldType::NUMBERS, .def = "none",
     .put = [](JobReading &r, const FieldValue &v) {
         // hasfitest records whether the estimates were given. The driver's SubFit records the
         // same with hasest and hascov.
         r.roc->fitest = v.nums;
         r.roc->hasfitest = v.given;
     },
     .help = "One value per design column the subset selects."},
    {.path = "roc[].fit.covariance", .type = FieldType::NUMBERS, .def = "none",
     .put = [](JobReading &r, const FieldValue &v) {
         // hasfitcov records whether the subset's covariance was given, as the row above does for
         // its estimates.
         r.roc->fitcov = v.nums;
         r.roc->hasfitcov = v.given;
     },
     .help = "The packed lower triangle by rows."},
    // ------------------------------------------------------------- ROC options
    {.path = "roc_options", .type = FieldType::OBJECT, .def = "{}",
     .help = "Time-dependent ROC curves and AUC; one example of each output below."},
    {.path = "roc_options.method", .type = FieldType::CHOICE, .def = "none: no ROC output", .dv = 0,
     .choices = kMethods,
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.method = uint32_t(v.i); },
     .help = "The estimator of AUC(t): recursive, ipcw, km, nne or hz. recursive: the AUC is the recursive "
             "estimate of the pair probability P(case predictor > control predictor), cases the events at or "
             "before t, controls event-free after t; with censoring it is not the area under the ROC points drawn "
             "at t (each case meets the risk set of its own event time, the points the controls known at t); a pair tied "
             "in the predictor counts 0 in it, where ipcw, km and nne count it 1/2. hz is read but has no "
             "estimator here: its requests are skipped with a WARNING."},
    {.path = "roc_options.times", .type = FieldType::NUMBERS, .def = "none",
     .put = [](JobReading &r, const FieldValue &v) {
         // hastimes records whether "times" was given, so that an empty list given outright can be
         // told from one left out.
         r.job.times = v.nums;
         r.job.hastimes = v.given;
     },
     .help = "The times of the \"AUC\" table, the curves and the ROC-point data set, e.g. [180, 365]."},
    {.path = "roc_options.label", .type = FieldType::TEXT, .def = "\"Model\"",
     .put = [](JobReading &r, const FieldValue &v) { r.job.mainlabel = printable(v.s); },
     .help = "The fitted model's name in the tables and plots: at most 31 characters, and no other source's name."},
    {.path = "roc_options.auc_table", .type = FieldType::FLAG,
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.auctab = v.b; },
     .help = "true with \"times\": the \"AUC\" table (\"times\": [180, 365], \"auc_table\": true)."},
    {.path = "roc_options.aucdiff_table", .type = FieldType::FLAG,
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.aucdifftab = v.b; },
     .help = "true with \"times\" and two or more sources: the \"AUCDiff\" table, each pair's AUC(t) difference "
             "with its standard error (ipcw); a row \"A - B\" is AUC(A) - AUC(B), A the source with the smaller "
             "SourceID (riskRegression's Score reports model minus reference)."},
    {.path = "roc_options.iauc_table", .type = FieldType::FLAG,
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.iauctab = v.b; },
     .help = "true: the \"IAUC\" table: AUC(t) at every event time up to \"time_limit\" weighted by the "
             "Kaplan-Meier mass of the time, over the times where AUC(t) is defined: a missing AUC(t) (as at a "
             "last event time without controls) is left out with its mass, and a NOTE says how many times and how "
             "much mass; no time with an AUC(t) gives \".\"."},
    {.path = "roc_options.curves", .type = FieldType::FLAG,
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.flags = v.b ? r.job.ro.flags | ROCF_CURVES : r.job.ro.flags & ~ROCF_CURVES; },
     .help = "true with \"times\": ROC curves in panels of up to six times, ROCPanel.svg (ROCPanel_2.svg, ...), "
             "with a \"ROCCurve\" table each. The point of a cutoff v counts a predictor greater than v as "
             "positive; a fitted model's cutoffs are its linear predictor x'b, not centred."},
    {.path = "roc_options.curve_option", .type = FieldType::WHOLE, .dv = 0, .lo = 0, .hi = 255,
     .unless = {Unless::CURVES},
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.curveopt = uint8_t(v.i); },
     .help = "0 the panels; 1 one ROCPlot.svg per time (ROCPlot_2.svg, ...) under the heading \"ROC Plot\"."},
    {.path = "roc_options.panel2", .type = FieldType::FLAG, .unless = {Unless::CURVES},
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.flags = v.b ? r.job.ro.flags | ROCF_PANEL2 : r.job.ro.flags & ~ROCF_PANEL2; },
     .help = "true: the panels drawn with the second panel template."},
    {.path = "roc_options.auc_plot", .type = FieldType::FLAG,
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.flags = v.b ? r.job.ro.flags | ROCF_AUCPLOT : r.job.ro.flags & ~ROCF_AUCPLOT; },
     .help = "true without \"times\": AUC(t) at every event time as a plot, AUCPlot.svg."},
    {.path = "roc_options.aucdiff_plot", .type = FieldType::FLAG,
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.flags = v.b ? r.job.ro.flags | ROCF_DIFFPLOT : r.job.ro.flags & ~ROCF_DIFFPLOT; },
     .help = "true without \"times\": the AUC(t) difference of every pair of sources at every event time, as the "
             "\"AUCDiff\" table gives them (one line \"A - B\" per pair, A the source with the smaller SourceID; "
             "its limits as a band with clm), as a plot, AUCDiffPlot.svg; the y axis spans the differences drawn "
             "and 0, with a dashed line at 0."},
    {.path = "roc_options.time_limit", .type = FieldType::NUMBER, .flags = FIELD_OPEN,
     .def = "none: every event time", .dv = -1, .lo = 0, .range = "must be above 0 (leave it out for no limit)",
     .unless = {Unless::TLIMIT},
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.tlimit = v.d; },
     .help = "The last time that counts, above 0: the IAUC uses the event times up to it (the AUC tables, plots and data "
             "sets show every time, as asked); Uno's "
             "concordance uses pairs whose earlier time t is strictly below it (t < tau), and its note line "
             "states the tau used."},
    {.path = "roc_options.seed", .type = FieldType::WHOLE, .def = "0: from the clock", .dv = 0, .lo = 0,
     .hi = kSeedMax, .unless = {Unless::IPCWRS, Unless::CLM},
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.rocseed = uint32_t(v.i); },
     .help = "ipcw: the seed of the resampling, 0 to 2147483646; a seed taken from the clock is said in a NOTE."},
    {.path = "roc_options.replicates", .type = FieldType::WHOLE, .def = "50", .dv = 0, .lo = 2, .hi = INT32_MAX,
     .unless = {Unless::IPCWRS, Unless::CLM},
     .put = [](JobReading &r, const FieldValue &v) {
         // The row's lower bound of 2 is what keeps this count at two or more.
         r.job.ro.rocreps = int32_t(v.i);  // a standard error needs two
     },
     .help = "ipcw: the number of resamples, at least 2 and at most 2147483647 (2^31 - 1). Each recomputes "
             "every AUC(t), so a large count runs long: the progress line shows the time taken and Ctrl-C stops "
             "the run (exit 130). Each draws one weight per unit of frequency, at most 67108864 (2^26) units: "
             "above that total frequency a WARNING says the limits are not computed."},
    {.path = "roc_options.alpha", .type = FieldType::NUMBER, .flags = FIELD_OPEN, .dv = 0.05, .lo = 0, .hi = 1,
     .range = "must lie strictly between 0 and 1", .unless = {Unless::CONFLIM},
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.rocalpha = v.d; },
     .help = "The level of the confidence limits, strictly between 0 and 1."},
    {.path = "roc_options.clm", .type = FieldType::FLAG, .unless = {Unless::IPCW},
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.clim = v.b; },
     .help = "ipcw: true adds the standard error and confidence limits of AUC(t) to the \"AUC\" table and "
             "the AUC data set."},
    {.path = "roc_options.lattice", .type = FieldType::FLAG, .unless = {Unless::IPCWRS, Unless::CLM},
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.roclattice = v.b; },
     .help = "ipcw: true takes the resampling weights from a stratified lattice: each replicate puts one "
             "uniform in each of N equal strata, in an order and with a shift drawn from the seed."},
    {.path = "roc_options.span", .type = FieldType::NUMBER, .def = "NNE: 0.05", .dv = 0, .lo = 0, .hi = 1,
     .range = "must lie between 0 and 1", .unless = {Unless::NNEHZ},
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.span = v.d; },
     .help = "nne and hz: the nearest-neighbour span, from 0 to 1. Each value's window holds the larger values up "
             "to the G-th record above it, G = span x n rounded, and the smaller values up to 1.00001 times that "
             "distance below it."},
    {.path = "roc_options.span_round", .type = FieldType::FLAG, .unless = {Unless::NNEHZ},
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.spanround = v.b; },
     .help = "nne and hz: true takes G = floor(span x n) and makes the window one-sided: each value and the larger "
             "values only (survivalROC's window = \"asymmetric\")."},
    {.path = "roc_options.hz", .def = "[0, 0]", .unless = {Unless::HZ},
     .put = [](JobReading &r, const FieldValue &v) {
         // When "hz" is left out the put returns at once, so hz1 and hz2 keep whatever values the
         // record already holds.
         if (!v.given) return;
         const json &hz = *v.j;
         // A JSON parser yields an unsigned integer only for a non-negative integer token, so -1,
         // 1.5 and "1" are all refused here. The list must also hold exactly two items.
         if (!hz.is_array() || hz.size() != 2 || !hz[0].is_number_unsigned() || !hz[1].is_number_unsigned())
             refuse(r.at, "must be a list of two whole numbers of 0 or more");
         r.job.ro.hz1 = uint32_t(hz[0].get<uint64_t>());
         r.job.ro.hz2 = uint32_t(hz[1].get<uint64_t>());
     },
     .help = "hz: the estimator's two settings, whole numbers of 0 or more."},
    {.path = "roc_options.roc_data", .type = FieldType::TEXT, .def = "none",
     .check = [](const JobReading &r) -> std::string { return member(r, r.job.rocds); },
     .put = [](JobReading &r, const FieldValue &v) { r.job.rocds = v.s; },
     .help = "With \"times\": MEMBER, the ROC-point data set <folder>/MEMBER.csv: the time, source, cutoff, "
             "specificity and sensitivity of every value at every time. A member name is 1 to 32 letters, digits "
             "or _, and not the name of another output of the run (a table's CSV file, the fit's files)."},
    {.path = "roc_options.auc_data", .type = FieldType::TEXT, .def = "none",
     .check = [](const JobReading &r) -> std::string {
         // The member is checked first. Because "roc_data" is read earlier, its name is already
         // known, and the two data sets are compared without regard to case: "Pts" and "PTS" would
         // name the same file.
         if (std::string m = member(r, r.job.aucds); !m.empty()) return m;
         if (!r.job.rocds.empty() && strcasecmp(r.job.rocds.c_str(), r.job.aucds.c_str()) == 0)
             return r.at + ": \"" + r.job.aucds + "\" is also the ROC-point data set (roc_options.roc_data)";
         return "";
     },
     .put = [](JobReading &r, const FieldValue &v) { r.job.aucds = v.s; },
     .help = "Without \"times\": MEMBER, the AUC data set <folder>/MEMBER.csv (AUC(t) at every event time); "
             "a member name as for roc_data."},
    // ------------------------------------------------------------- concordance
    {.path = "concordance", .type = FieldType::OBJECT, .flags = FIELD_SKIP, .def = "{}",
     .help = "The \"Concordance\" table of every source."},
    {.path = "concordance.type", .type = FieldType::CHOICE, .dv = 1, .choices = kConcTypes,
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.conctype = uint32_t(v.i); },
     .help = "harrell or uno."},
    {.path = "concordance.se", .type = FieldType::FLAG,
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.concse = v.b; },
     .help = "true: the standard errors (Uno's by perturbation resampling)."},
    {.path = "concordance.diff", .type = FieldType::FLAG, .unless = {Unless::UNO},
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.concdiff = v.b; },
     .help = "Uno's only (Harrell's concordance has no differences): true gives the \"ConcordanceDiff\" table "
             "of every pair of sources (two or more) in place of the estimates table."},
    {.path = "concordance.seed", .type = FieldType::WHOLE, .def = "0: from the clock", .dv = 0, .lo = 0,
     .hi = kSeedMax, .unless = {Unless::UNO, Unless::UNOSE},
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.concseed = uint32_t(v.i); },
     .help = "Uno: the seed of the resampling, 0 to 2147483646; a seed taken from the clock is said in a NOTE."},
    {.path = "concordance.replicates", .type = FieldType::WHOLE, .def = "50", .dv = 0, .lo = 2, .hi = INT32_MAX,
     .unless = {Unless::UNO, Unless::UNOSE},
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.concreps = int32_t(v.i); },
     .help = "Uno: the number of resamples, at least 2 and at most 2147483647 (2^31 - 1). Each recomputes "
             "the estimate, so a large count runs long: the progress line shows the time taken and Ctrl-C stops "
             "the run (exit 130). Each draws one weight per unit of frequency, at most 67108864 (2^26) units: "
             "above that total frequency a WARNING says the standard errors are not computed."},
    {.path = "concordance.alpha", .type = FieldType::NUMBER, .flags = FIELD_OPEN, .dv = 0.05, .lo = 0, .hi = 1,
     .range = "must lie strictly between 0 and 1", .unless = {Unless::CONCALPHA},
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.concalpha = v.d; },
     .help = "Read and checked (strictly between 0 and 1), but the concordance tables have no confidence limits: "
             "a WARNING says it is ignored."},
    {.path = "concordance.lattice", .type = FieldType::FLAG, .unless = {Unless::UNO, Unless::UNOSE},
     .put = [](JobReading &r, const FieldValue &v) { r.job.ro.conclattice = v.b; },
     .help = "Uno: true takes the resampling weights from a stratified lattice (as roc_options.lattice)."},
    // --------------------------------------------------------- runs and groups
    {.path = "passes", .type = FieldType::WHOLE, .dv = 1, .lo = 1, .hi = 1000,
     .bad = "must be a whole number from 1 to 1000", .range = "must be a whole number from 1 to 1000",
     .put = [](JobReading &r, const FieldValue &v) {
         // passesgiven records whether "passes" was given at all, so the check of "by" can refuse
         // passes: 1 given outright.
         r.dj.passes = int(v.i);
         r.dj.passesgiven = v.given;
     },
     .help = "Runs of the use, as BY groups of one data set, 1 to 1000; not with \"by\"."},
    {.path = "by", .def = "none",
     .check = [](const JobReading &r) -> std::string {
         // This check runs after the "by" put. "passes" and the whole "fit" object come earlier in
         // the table, so both are known by this point.
         if (r.dj.passesgiven && !r.dj.by.empty()) return "passes: not given with by (one pass per BY group)";
         if (!r.dj.bygroups.empty() && r.dj.by.empty()) return "fit.by_groups: given without by";
         return "";
     },
     .put = [](JobReading &r, const FieldValue &v) { if (v.given) byvars(r, *v.j); },
     .help = "BY variables [\"sex\", {\"var\": \"grp\", \"descending\": true}]: the data must be in their order; "
             "one pass per group, fitted per group (\"fit\": {\"estimate\": true}) or given per group "
             "(\"fit\": {\"by_groups\": [...]}). Each table is printed under its group's BY line, and its CSV "
             "file holds every group's rows, led by the BY variables."},
    {.path = "by[].var", .type = FieldType::TEXT, .def = "required", .bad = "must be a text",
     .put = [](JobReading &r, const FieldValue &v) { r.by->var = v.s; },
     .help = "The BY variable."},
    {.path = "by[].descending", .type = FieldType::FLAG, .bad = "must be true or false",
     .put = [](JobReading &r, const FieldValue &v) { r.by->descending = v.b; },
     .help = "true: the data are in descending order of it."},
    {.path = "by_match", .type = FieldType::FLAG, .dv = 1, .bad = "must be true or false",
     .put = [](JobReading &r, const FieldValue &v) { r.dj.bymatch = v.b; },
     .help = "true: stored BY groups are matched by value, not taken in order."},
    // ------------------------------------------------------------------ stores
    {.path = "store", .type = FieldType::TEXT, .flags = FIELD_PATH, .def = "none", .bad = "must be a text",
     .put = [](JobReading &r, const FieldValue &v) { r.dj.store = v.s; },
     .help = "LIB.MEMBER: the fitted model is kept in that item store after the run."},
    {.path = "store_label", .type = FieldType::TEXT, .def = "none", .bad = "must be a text",
     .check = [](const JobReading &r) -> std::string { return r.dj.storelabel.size() > 256 ? r.at + ": at most 256 characters" : ""; },
     .put = [](JobReading &r, const FieldValue &v) { r.dj.storelabel = v.s; },
     .help = "The stored model's label, at most 256 characters."},
    {.path = "libraries", .def = "{\"LOCAL\": the job file's folder}",
     .check = [](const JobReading &r) -> std::string { return storepath(r); },
     .put = [](JobReading &r, const FieldValue &v) { libraries(r, v); },
     .help = "Library names (1 to 8 letters, digits or '_') -> folders, e.g. {\"work\": \"stores\"}; relative "
             "folders from the job file's folder."},
    // ---------------------------------------------------------------- the host
    {.path = "titles", .def = "none",
     .put = [](JobReading &r, const FieldValue &v) { if (v.given) titles(r, *v.j); },
     .help = "Title lines above every table, at most 10."},
    {.path = "title2", .type = FieldType::TEXT, .def = "none", .bad = "must be a text",
     .put = [](JobReading &r, const FieldValue &v) {
         // printable is applied here, as it is to the titles, because this text reaches the
         // terminal.
         r.dj.title2 = printable(v.s);  // titles reach the terminal: no control characters
     },
     .help = "A second title line of the tables."},
    {.path = "note", .type = FieldType::TEXT, .def = "none", .bad = "must be a text",
     .put = [](JobReading &r, const FieldValue &v) { r.dj.note = printable(v.s); },
     .help = "A note line under the tables."},
    {.path = "template_prefix", .type = FieldType::TEXT, .dtext = "Surv", .bad = "must be a text",
     .check = [](const JobReading &r) -> std::string { return r.dj.prefix.size() > 32 ? r.at + ": at most 32 characters" : ""; },
     .put = [](JobReading &r, const FieldValue &v) { r.dj.prefix = v.s; },
     .help = "The prefix of the table and graph templates, at most 32 characters."},
    {.path = "options", .def = "{}",
     .put = [](JobReading &r, const FieldValue &v) { if (v.given) options(r, *v.j); },
     .help = "Host options, e.g. {\"THREADS\": 0, \"CPUCOUNT\": 2} (numbers)."},
    {.path = "symbols", .def = "{}",
     .put = [](JobReading &r, const FieldValue &v) { if (v.given) symbols(r, *v.j); },
     .help = "Host symbols, name -> number or null."},
    {.path = "output", .type = FieldType::TEXT, .flags = FIELD_PATH, .def = "\"kovalder-out\"",
     .bad = "must be a text",
     .put = [](JobReading &r, const FieldValue &v) {
         // Unlike "data" and the library folders, this path is not joined to the job's folder.
         r.dj.outdir = v.s;  // taken from the current directory, as a command-line path is
     },
     .help = "The folder of the output files, from the current directory; --out wins."},
    {.path = "no_tables", .type = FieldType::FLAG, .bad = "must be true or false",
     .put = [](JobReading &r, const FieldValue &v) { r.dj.notables = v.b; },
     .help = "true: no tables on the terminal or as CSV (plots and output data sets are still written)."},
    {.path = "no_output", .type = FieldType::FLAG, .bad = "must be true or false",
     .put = [](JobReading &r, const FieldValue &v) { r.dj.nooutput = v.b; },
     .help = "true: neither tables nor plots (output data sets are still written)."},
    {.path = "graphs", .def = "[\"svg\"]",
     .put = [](JobReading &r, const FieldValue &v) { if (v.given) graphs(r, *v.j); },
     .help = "The graph files written: \"svg\" and/or \"png\"."},
};

// The count of rows, used by job_fields to report the table's size.
constexpr size_t kNFields = sizeof kFields / sizeof kFields[0];

// The parent path of a field and its own name: "class[].var" -> "class[]", "var".
void split(const char *path, std::string *parent, std::string *name)
{
    // The path is split at its last dot. "fit.by_groups[].estimates" gives the parent
    // "fit.by_groups[]" and the name "estimates", while "procedure" gives "" and "procedure".
    const char *dot = std::strrchr(path, '.');
    if (!dot) {
        parent->clear();
        *name = path;
        return;
    }
    parent->assign(path, size_t(dot - path));
    *name = dot + 1;
}

// The rows directly under each object, in the table's order, with their names.
struct Child {
    // A row, together with the name it has as a key inside its parent object.
    const JobField *f;
    std::string name;
};
const std::map<std::string, std::vector<Child>> &children()
{
    // The map is built once, on first use; a function-local static is initialised a single time.
    // It is keyed by parent path: "" holds the top-level rows and "class[]" the fields of a class
    // item, each list in table order.
    static const std::map<std::string, std::vector<Child>> m = [] {
        std::map<std::string, std::vector<Child>> out;
        std::string p, name;
        for (const JobField &f : kFields) {
            split(f.path, &p, &name);
            out[p].push_back({&f, name});
        }
        return out;
    }();
    return m;
}

// An unknown parent gets a static empty list, so callers can loop over it without testing first.
const std::vector<Child> &rows_under(const std::string &parent)
{
    // This static empty list is the one returned for any parent that has no rows.
    static const std::vector<Child> none;
    auto it = children().find(parent);
    return it == children().end() ? none : it->second;
}

// The conditions of Unless, in the order their warnings are said.
struct UnlessRule {
    // holds says whether the condition is met by the job as read. said holds the words of the
    // warning given when it is not met.
    bool (*holds)(const Job &);
    const char *said;
};
// The table is indexed by the Unless value. Entry 0 stands for NONE, and the warning loop starts
// at 1, so entry 0 is never used. Two of the conditions share one test and one set of words.
const UnlessRule kUnless[] = {
    {nullptr, ""},
    {[](const Job &j) { return j.ro.method == ROC_IPCW; }, "ignored unless the method is ipcw"},
    {[](const Job &j) { return j.ro.method == ROC_IPCW; }, "ignored unless the method is ipcw"},
    {[](const Job &j) { return j.ro.method == ROC_NNE || j.ro.method == ROC_HZ; }, "ignored unless the method is nne or hz"},
    // Only the confidence limits of ipcw resample.
    {[](const Job &j) { return j.ro.clim != 0; }, "ignored unless \"clm\" is true (only the confidence limits resample)"},
    {[](const Job &j) { return j.ro.method == ROC_IPCW && j.ro.clim; },
     "ignored unless confidence limits are asked (the method ipcw with \"clm\": true)"},
    {[](const Job &j) { return j.ro.method == ROC_HZ; }, "ignored unless the method is hz"},
    {[](const Job &j) { return (j.ro.flags & ROCF_CURVES) != 0; }, "ignored unless \"curves\" is true"},
    {[](const Job &j) { return j.ro.conctype == CONC_UNO; }, "ignored unless the type is uno"},
    {[](const Job &j) { return j.ro.concse != 0; }, "ignored unless \"se\" is true (only the standard errors resample)"},
    {[](const Job &) { return false; }, "ignored (the concordance tables have no confidence limits)"},
    // The time limit bounds Uno's pairs and the IAUC's times, nothing else.
    {[](const Job &j) { return j.ro.conctype == CONC_UNO || (j.ro.method != ROC_NONE && j.ro.iauctab); },
     "ignored unless the concordance is Uno's or the IAUC table is asked (the other outputs use every time)"},
};
// This ties the table's length to TLIMIT, the last condition, so that adding a condition without
// adding its rule stops the build.
static_assert(sizeof kUnless / sizeof kUnless[0] == size_t(Unless::TLIMIT) + 1, "a rule per condition");

// Refuses a field that the table does not list under parent ("class[]" for
// the items of "class").
void only(const json &obj, const std::string &where, const std::string &parent)
{
    // Anything that is not an object is refused; the top level is then named "job".
    if (!obj.is_object()) refuse(where.empty() ? "job" : where, std::string("must be an object, not ") + jtype(obj));
    // Each key must be a row listed under parent, and the comparison is case-sensitive:
    // "Procedure" is refused. The refusal lists the known names.
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (!job_isknown(parent, it.key()))
            refuse(where.empty() ? it.key() : where + "." + it.key(), "unknown field (known: " + job_known(parent) + ")");
}

// A field's value by its row's type (the default when it is left out).
void take(const JobField &f, const std::string &at, FieldValue &v)
{
    const json *j = v.j;
    // FIELD_REQUIRED is enforced here for text, choice and object rows; NAMES rows enforce their
    // own version below.
    const bool req = f.flags & FIELD_REQUIRED;
    switch (f.type) {
    case FieldType::TEXT:
        // A left-out text gets the row's default text, which is the only place dtext is used.
        if (!j) {
            if (req) refuse(at, "missing");
            v.s = f.dtext;
            break;
        }
        if (!j->is_string()) refuse(at, said(f.bad ? f.bad : "must be a text, not %s", *j));
        v.s = j->get<std::string>();
        // Only a required text is refused when empty. An optional one given as "" is kept as "".
        if (req && v.s.empty()) refuse(at, "must not be empty");
        // The NUL test is made only for rows flagged as paths, since those strings are handed to
        // the system.
        if ((f.flags & FIELD_PATH) && v.s.find('\0') != std::string::npos) refuse(at, kNulPath);
        break;
    case FieldType::FLAG:
        // A left-out flag takes its default from dv. For "by_match", with dv = 1, that gives true.
        if (!j) v.b = f.dv != 0;
        else if (!j->is_boolean()) refuse(at, said(f.bad ? f.bad : "must be true or false, not %s", *j));
        else v.b = j->get<bool>();
        break;
    case FieldType::NUMBER: {
        if (!j) {
            v.d = f.dv;
            break;
        }
        if (!j->is_number()) refuse(at, said(f.bad ? f.bad : "must be a number, not %s", *j));
        v.d = j->get<double>();
        if (!std::isfinite(v.d)) refuse(at, "must be a finite number");
        // FIELD_OPEN excludes both bounds. With alpha's bounds 0 and 1, 0.05 passes while 0 and 1
        // are refused. "span" is not open, so 0 and 1 both pass there.
        bool in = f.flags & FIELD_OPEN ? v.d > f.lo && v.d < f.hi : v.d >= f.lo && v.d <= f.hi;
        // Without the row's own words, the refusal says "too large" for a value above hi and "too
        // small" otherwise.
        if (!in) refuse(at, f.range ? f.range : v.d > f.hi ? "too large" : "too small");
        break;
    }
    case FieldType::WHOLE:
        // A left-out whole number takes dv, converted without range checks. "nknots" uses -1 this
        // way to mean "not given", below its own lower bound of 0.
        v.i = j ? whole(*j, at, int64_t(f.lo), int64_t(f.hi), f.bad, f.range) : int64_t(f.dv);
        break;
    case FieldType::NUMBERS:
        // A left-out list stays empty. Puts then tell it apart from an empty list given outright
        // through v.given.
        if (j) v.nums = numbers(*j, at, f.bad);
        break;
    case FieldType::NAMES:
        // Every NAMES row has its own words in bad, and those are what this refusal says.
        if (!j && !req) break;
        // A required list that is missing, and any value that is not a non-empty list, are refused
        // with the row's own words.
        if (!j || !j->is_array() || j->empty()) refuse(at, f.bad);
        // Each item must be a non-empty text, and the refusal names the item's index.
        for (size_t i = 0; i < j->size(); ++i) {
            if (!(*j)[i].is_string() || (*j)[i].get<std::string>().empty())
                refuse(at + "[" + std::to_string(i) + "]", "must be a variable name");
            v.names.push_back((*j)[i].get<std::string>());
        }
        break;
    case FieldType::CHOICE: {
        if (!j) {
            if (req) refuse(at, "missing (one of " + choicelist(f.choices) + ")");
            v.i = int64_t(f.dv);
            break;
        }
        if (!j->is_string()) refuse(at, std::string("must be a text, not ") + jtype(*j));
        // Choice names are matched without regard to case, but an unknown value is quoted back
        // exactly as it was given.
        const std::string s = lower(j->get<std::string>());
        for (const FieldChoice *c = f.choices; c->name; ++c)
            if (s == c->name) {
                v.i = c->code;
                v.s = c->name;
                // This return skips the refusal below. Since refuse never returns, no choice can
                // fall through into the OBJECT case.
                return;
            }
        refuse(at, "unknown value \"" + j->get<std::string>() + "\" (one of " + choicelist(f.choices) + ")");
    }
    // An OBJECT row is only checked for its kind here; read_field reads its fields afterwards.
    case FieldType::OBJECT:
        if (!j && req) refuse(at, "missing");
        if (j && !j->is_object()) refuse(at, said(f.bad ? f.bad : "must be an object, not %s", *j));
        break;
    case FieldType::ITEMS:
        // FIELD_NONEMPTY refuses an empty list, so "fit.by_groups": [] is refused while "class":
        // [] passes.
        if (j && (!j->is_array() || ((f.flags & FIELD_NONEMPTY) && j->empty())))
            refuse(at, said(f.bad ? f.bad : "must be a list, not %s", *j));
        break;
    // For rows of this type the puts read v.j themselves, as "ref", "by", "libraries" and "knots"
    // do.
    case FieldType::CUSTOM:
        break;
    }
}

void read_object(JobReading &r, const json &obj, const std::string &where, const std::string &parent);

void read_field(JobReading &r, const JobField &f, const std::string &name)
{
    // A left-out object is read as this empty object, so its fields still take their defaults and
    // run their checks.
    static const json kEmpty = json::object();
    auto it = r.obj->find(name);
    const bool given = it != r.obj->end();
    const std::string at = field(r.where, name);
    r.at = at;
    // A need is checked only for a field that was given, so a left-out field never meets one. This
    // is why a poly-only field may be absent from a spline effect.
    if (given && f.need)
        if (const char *why = f.need(r)) refuse(at, why);
    FieldValue v;
    v.given = given;
    v.j = given ? &*it : nullptr;
    take(f, at, v);
    // The fields of list items are left out here, because a row's path names every item at once.
    if (given && !std::strstr(f.path, "[]")) {
        r.given.insert(&f);
        // The value is kept as JSON text, for example "3" or "\"efron\"", and job_fields_said
        // prints it that way.
        if (f.type != FieldType::OBJECT) r.job.given[f.path] = it->dump();
    }
    if (f.type == FieldType::OBJECT) {
        // An object flagged FIELD_SKIP that was left out is not read at all. Its fields then keep
        // the record's values rather than their rows' defaults.
        if (given || !(f.flags & FIELD_SKIP)) read_object(r, given ? *it : kEmpty, at, f.path);
        // r.at is restored because reading the object's fields moved it, while the put and the
        // check below must name the object itself.
        r.at = at;
        if (f.put) f.put(r, v);
    } else if (f.type == FieldType::ITEMS) {
        const std::string items = std::string(f.path) + "[]";
        for (size_t i = 0; given && i < it->size(); ++i) {
            const json &item = (*it)[i];
            const std::string w = at + "[" + std::to_string(i) + "]";
            // An item that is not an object is refused with the row's range words when it has
            // them. "fit.by_groups" uses this, for example.
            if (!item.is_object()) refuse(w, f.range ? std::string(f.range) : std::string("must be an object, not ") + jtype(item));
            // The item's unknown keys are refused before the put runs, so nothing is recorded for
            // an item with a misspelt field.
            only(item, w, items);
            FieldValue iv;
            iv.given = true;
            iv.j = &item;
            iv.i = int64_t(i);
            r.at = w;
            // The put makes the item's record, setting the cursor, and only then are its fields
            // read through that cursor.
            f.put(r, iv);
            read_object(r, item, w, items);
        }
        r.at = at;
    } else {
        // The put runs whether or not the field was given, so a default always lands in the
        // record.
        f.put(r, v);
    }
    // The check runs after the put, given or not, and returns the whole message with its path,
    // which is thrown as it stands.
    if (f.check)
        if (std::string why = f.check(r); !why.empty()) throw Refuse{why};
}

void read_object(JobReading &r, const json &obj, const std::string &where, const std::string &parent)
{
    only(obj, where, parent);
    // The reader's object and path are saved here and restored after the loop, so that reading a
    // nested object resumes its parent's rows in the right place.
    const json *obj0 = r.obj;
    const std::string where0 = r.where;
    r.obj = &obj;
    r.where = where;
    // Rows are read in table order. Every need and check that reads a sibling depends on that
    // order, for example "type" before "knots", or "dist" before "scale".
    for (const Child &c : rows_under(parent)) read_field(r, *c.f, c.name);
    r.obj = obj0;
    r.where = where0;
}

// BY variables: a name, or {"var", "descending"} read by the rows of "by[]".
void byvars(JobReading &r, const json &b)
{
    // The list must be non-empty. Each item is either a name or an object with "var".
    if (!b.is_array() || b.empty()) refuse(r.at, "must be a list of variables (\"sex\" or {\"var\": \"sex\", \"descending\": true})");
    const std::string at = r.at;
    for (size_t k = 0; k < b.size(); ++k) {
        const std::string w = at + "[" + std::to_string(k) + "]";
        ByVar v;
        // The "by[]" rows write through r.by into this local ByVar, which is copied into dj.by
        // once it has been checked.
        r.by = &v;
        // A plain name is the shorthand form: it keeps the default order and is not read through
        // any rows.
        if (b[k].is_string()) v.var = b[k].get<std::string>();
        else if (b[k].is_object() && b[k].contains("var")) read_object(r, b[k], w, "by[]");
        else refuse(w, "must be a variable name or {\"var\": ..., \"descending\": ...}");
        // Names are compared without regard to case, so ["sex", "SEX"] is refused at "by[1]".
        for (const ByVar &o : r.dj.by)
            if (upper(o.var) == upper(v.var)) refuse(w, "\"" + v.var + "\" is given twice");
        r.dj.by.push_back(v);
    }
    // The cursor is cleared because it pointed at a local that is now gone, and r.at is reset to
    // "by" for the row's check.
    r.by = nullptr;
    r.at = at;
}

// A field shown under "Required fields": required, and so is every object
// it is in ("response.time"; not "by[].var", required only in each item).
bool toplevel_required(const JobField &f)
{
    // Only a row flagged FIELD_REQUIRED can qualify at all.
    if (!(f.flags & FIELD_REQUIRED)) return false;
    std::string p, name;
    split(f.path, &p, &name);
    // The loop climbs the parents. "response.time" qualifies because "response" is required and
    // the climb reaches "". "class[].var" does not, because no row is named "class[]".
    while (!p.empty()) {
        bool req = false;
        // Every row is scanned for the parent's exact path. A parent that has no row, like an item
        // path, counts as not required.
        for (const JobField &g : kFields) req = req || (g.path == p && (g.flags & FIELD_REQUIRED));
        if (!req) return false;
        std::string up;
        split(p.c_str(), &up, &name);
        p = up;
    }
    return true;
}

// Words wrapped into lines of at most width characters, each after indent.
std::string wrap(const std::string &text, size_t indent, size_t width)
{
    std::string out, line;
    size_t i = 0;
    // Words are split at single blanks, so a double blank yields an empty word and keeps its two
    // spaces in the line.
    while (i < text.size()) {
        size_t j = text.find(' ', i);
        if (j == std::string::npos) j = text.size();
        std::string word = text.substr(i, j - i);
        // A line is broken before a word that would push it past width. A line holds at most width
        // - indent characters, 72 with indent 6 and width 78. A longer word still takes a line of
        // its own.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        i = j + 1;
    }
    // The last partial line is added here; empty text gives an empty result.
    if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
    return out;
}

// This text opens the help that job_help builds.
const char *const kIntro = R"(
A job file (JSON) describes one use of a survival procedure. Relative paths
in it are taken from the job file's folder, except "output", which is taken
from the current directory. A field the reader does not know refuses the job,
naming it and the known fields.
)";

// "@EXITS@" on its own line is where job_help puts the wrapped exit statuses.
const char *const kOutro = R"(
The "Concordance" table: a larger predictor means a higher risk, so a
protective variable shows C below 0.5; the standard error of Harrell's
concordance is that of its U-statistic; "Tied in Time" counts the pairs of
two events at one time, which are not usable pairs and are not in the
estimate. Uno's concordance pairs an event only with records of later times
(an event and a censoring at one time do not pair, where Harrell's counts
the censored record as later), its censoring survival's risk set at a time
keeps that time's events, and its tau is strict (survival's ymax keeps an
event at ymax); see README.md for survival's timewt = "n/G2". The standard
errors of model sources (Uno's concordance, AUC(t) limits and both
differences) include the estimation of the coefficients; R's functions hold
them fixed.

Output: the summary and the tables on standard output, warnings and errors
on standard error; each table also as <folder>/<table name>.csv, and
<folder>/run.log with the job, the exit status, every message and the files
this run wrote (each file is written under a temporary name and renamed when
complete).

@EXITS@
On a terminal, standard error shows a progress line while a run takes longer
than two seconds (what is being done, such as the number of resamples; how
far: the share of the data file read, the fit's iteration, the BY group and
the request of the run; the time taken and, with a count, the time left);
nothing when standard error is a file or a pipe. The resamples done are not
counted: the module does not report them.
Example: kovalder-run examples/lung/lung.json --out build/lung
)";

// Each entry pairs one or more exit codes with what they mean. job_help joins them into one
// wrapped paragraph, and job_exits hands them out.
const ExitMeaning kExits[] = {
    {"0", "done"},
    {"1", "the run failed, or failed in part (an ERROR was sent, the module set a step code, an output or the printed "
          "output could not be written (a full disk; a closed pipe: SIGPIPE is ignored, so a closed pipe is a failed "
          "write), a BY "
          "group gave no tables, or no observation used has an event: the tables of the other sources and groups are "
          "still written, and run.log lists them beside the errors, with what each BY group gave)"},
    {"2", "the job or its data was refused (one line names the culprit; run.log says so when the output folder "
          "exists), or the command line was wrong"},
    {"3", "an internal failure (the module cannot be loaded, an internal error, out of memory)"},
    {"130", "interrupted (Ctrl-C: run.log says so and lists the files written whole; no file is left half-written)"},
    {"129, 131, 143", "stopped by SIGHUP, SIGQUIT or SIGTERM (128 + the signal), as Ctrl-C stops it: run.log names "
                      "the signal; a signal that comes after the run's own run.log is written writes it again with "
                      "the signal's status"},
};

}  // namespace

// This returns the exit table together with its count.
const ExitMeaning *job_exits(size_t *n)
{
    *n = std::size(kExits);
    return kExits;
}

// This returns the row table together with its count, in help order.
const JobField *job_fields(size_t *n)
{
    *n = kNFields;
    return kFields;
}

// The names are given in table order, joined by blanks. For "response" this gives "time censor
// censor_values".
std::string job_known(const std::string &parent)
{
    std::string list;
    for (const Child &c : rows_under(parent)) list += (list.empty() ? "" : " ") + c.name;
    return list;
}

// The match is exact and case-sensitive, as only() relies on.
bool job_isknown(const std::string &parent, const std::string &key)
{
    for (const Child &c : rows_under(parent))
        if (c.name == key) return true;
    return false;
}

std::string job_default(const JobField &f)
{
    // A row's own default text wins. A required row with no such text has no default to show.
    if (f.def) return f.def;
    if (f.flags & FIELD_REQUIRED) return "";
    // %g of any double fits in these 32 bytes.
    char b[32];
    switch (f.type) {
    case FieldType::FLAG: return f.dv != 0 ? "true" : "false";
    case FieldType::NUMBER:
    // %g prints 30 as "30" and 0.05 as "0.05", and 2147483646 in its exponent form.
    case FieldType::WHOLE: std::snprintf(b, sizeof b, "%g", f.dv); return b;
    case FieldType::TEXT: return std::string("\"") + f.dtext + "\"";
    case FieldType::CHOICE:
        // The choice whose code equals dv is looked up by that code. If no entry has it, the
        // default is shown as "none".
        for (const FieldChoice *c = f.choices; c && c->name; ++c)
            if (c->code == int(f.dv)) return c->name;
        return "none";
    default: return "none";
    }
}

std::string job_fields_said(const Job &job)
{
    std::string out = "job fields (given, else the default):\n";
    // One line is made per plain field; list items and objects are passed over.
    for (const JobField &f : kFields) {
        if (std::strstr(f.path, "[]") || f.type == FieldType::OBJECT) continue;
        auto g = job.given.find(f.path);
        // A given value is shown as its JSON text and a default in parentheses, as in "  ties
        // \"efron\"" or "  passes (1)".
        out += std::string("  ") + f.path + " " + (g != job.given.end() ? g->second : "(" + job_default(f) + ")") + "\n";
    }
    return out;
}

std::string job_help()
{
    std::string h = kIntro;
    // There are two passes over the table, the required fields first and then the rest, each in
    // table order.
    for (int required = 1; required >= 0; --required) {
        h += required ? "\nRequired fields:\n" : "\nOptional fields (default):\n";
        for (const JobField &f : kFields) {
            if (toplevel_required(f) != bool(required)) continue;
            std::string head = std::string("  ") + f.path;
            // In the optional section, a field that is required only within its item says so, as
            // "class[].var (required)".
            if (!required) head += " (" + (f.flags & FIELD_REQUIRED ? std::string("required") : job_default(f)) + ")";
            h += head + "\n" + wrap(f.help, 6, 78);
        }
    }
    std::string outro = kOutro, exits = "Exit status:";
    // Entries are separated by commas and the last ends with a period, so that the list wraps as
    // one sentence.
    for (const ExitMeaning &e : kExits) exits += std::string(" ") + e.codes + " " + e.meaning + (&e == std::end(kExits) - 1 ? "." : ",");
    // The eight characters of "@EXITS@" and its newline are replaced, and the wrapped paragraph
    // brings its own newline.
    outro.replace(outro.find("@EXITS@\n"), 8, wrap(exits, 0, 78));
    return h + outro;
}

std::string job_outfolder(const json &doc)
{
    // The raw document is read directly, before any other reading, so that even a job refused
    // later knows its output folder. A document that is not an object gives "".
    if (!doc.is_object()) return "";
    auto o = doc.find("output");
    // A left-out "output" gives the same default the "output" row shows.
    if (o == doc.end()) return "kovalder-out";
    // A value that is not a text, or one holding a NUL, gives "", leaving the caller with no
    // folder from the job.
    if (!o->is_string() || o->get<std::string>().find('\0') != std::string::npos) return "";
    return o->get<std::string>();
}

std::string job_fields_read(const json &doc, const std::string &dir, Job *job)
{
    // Where a refused job's run.log goes, as far as the job can be read.
    DriveJob &dj = job->drive;
    dj.outfolder = job_outfolder(doc);
    // The cursors start null and the path starts empty, which is the top level.
    JobReading r{*job, dj, dir, {}, {}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}};
    try {
        // The whole document is read against the rows whose parent is "". The first refusal ends
        // the reading and leaves the record partly filled.
        read_object(r, doc, "", "");
        // The fields given where they are not used, condition by condition.
        for (size_t c = 1; c < sizeof kUnless / sizeof kUnless[0]; ++c)
            for (const JobField &f : kFields) {
                // The conditions are taken in table order, so the warnings come out grouped by
                // condition. Only a field that was given at the top level can be warned about.
                if (!r.given.count(&f)) continue;
                Unless first = Unless::NONE;
                for (Unless u : f.unless)
                    if (u != Unless::NONE && first == Unless::NONE && !kUnless[size_t(u)].holds(*job)) first = u;
                // The warning reads as the field's path followed by the rule's words, for example
                // "roc_options.seed: ignored unless the method is ipcw".
                if (size_t(first) == c) job->ignored.push_back(std::string(f.path) + ": " + kUnless[c].said);
            }
    } catch (const Refuse &e) {
        // The refusal's text is returned as it is, naming its field.
        return e.what;
    } catch (const json::exception &e) {
        // A JSON error that was not already turned into a refusal above is returned under the name
        // "job".
        return std::string("job: ") + e.what();
    }
    // "" means the job was read whole. Its warnings are in job->ignored.
    return "";
}

}  // namespace sh
