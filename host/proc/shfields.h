// The fields of a job file: one row per field (its name, type, default,
// bounds, the fields it requires or is ignored without, where its value
// goes in the job's record, its help), one reader that walks the rows, and
// --help printed from them. A new field is a row here and its use.
//
// A field is named by its path: "roc_options.time_limit"; "[]" stands for
// the items of a list of objects ("class[].var", "fit.by_groups[].estimates").
#pragma once
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace sh {

struct Job;
struct JobReading;  // the reader's state: the record, the object being read and its item
struct FieldValue;  // a field's value as its type reads it (or its default)

enum class FieldType : uint8_t {
    OBJECT,   // an object read by the rows under it
    ITEMS,    // a list of objects, each read by the rows under PATH[]
    TEXT,     // a text
    FLAG,     // true or false
    NUMBER,   // a finite number within the bounds
    WHOLE,    // a whole number within the bounds
    NUMBERS,  // a list of finite numbers
    NAMES,    // a list of one or more names (none empty)
    CHOICE,   // a text, one of the row's choices in any case
    CUSTOM,   // read by its put (a list of texts, a map, a pair)
};

enum : uint8_t {
    FIELD_REQUIRED = 1,  // refused when missing (and a TEXT when empty)
    FIELD_OPEN = 2,      // NUMBER: the bounds themselves are outside
    FIELD_NONEMPTY = 4,  // ITEMS: an empty list is refused
    FIELD_PATH = 8,      // TEXT: a file or folder path (no NUL byte)
    FIELD_SKIP = 16,     // OBJECT: left out, its fields are not read (no defaults)
};

// The conditions under which a field is used: one it is given without is
// said to be ignored (a WARNING), condition by condition in this order
// (IPCW for "clm", IPCWRS the same for the resampling fields said after it).
enum class Unless : uint8_t { NONE, IPCW, IPCWRS, NNEHZ, CLM, CONFLIM, HZ, CURVES, UNO, UNOSE, CONCALPHA, TLIMIT };

struct FieldChoice {
    const char *name;
    int code;
};

struct JobField {
    const char *path;
    FieldType type = FieldType::CUSTOM;
    uint8_t flags = 0;
    const char *def = nullptr;        // the default as --help shows it; nullptr: dv or dtext as it is
    double dv = 0;                    // the default of a FLAG, NUMBER, WHOLE (and a CHOICE's code)
    const char *dtext = "";           // the default of a TEXT
    double lo = -1e308, hi = 1e308;   // NUMBER, WHOLE: the bounds
    const FieldChoice *choices = nullptr;  // CHOICE: ended by {nullptr}
    const char *bad = nullptr;        // what a value of the wrong type is told ("%s": what it is); nullptr: the type's words
    const char *range = nullptr;      // what a value beyond the bounds is told; nullptr: "larger than HI" / "smaller than LO"
    // requires: when given, refused with these words ("only goes with ...").
    const char *(*need)(const JobReading &) = nullptr;
    // a rule between fields, after the field is read: the whole refusal, "" none.
    std::string (*check)(const JobReading &) = nullptr;
    Unless unless[2] = {};            // ignored unless: the first that does not hold is said
    void (*put)(JobReading &, const FieldValue &) = nullptr;  // where the value (or the default) goes
    const char *help = "";            // one or more sentences
};

const JobField *job_fields(size_t *n);

// The names of the fields directly under an object of the job ("" the job
// itself, "roc_options", "class[]"), separated by single spaces, in the
// table's order; "" when the path has no documented fields of its own.
std::string job_known(const std::string &parent);

// true when key is one of job_known(parent)'s names.
bool job_isknown(const std::string &parent, const std::string &key);

// The default of a field as --help shows it ("" for a required field).
std::string job_default(const JobField &f);

// kovalder-run's exit statuses: what the program returns, what --help
// says of each and README.md's table (a test holds the table to these rows).
enum Exit : int { EXIT_DONE = 0, EXIT_RUNFAIL = 1, EXIT_REFUSED = 2, EXIT_INTERNAL = 3, EXIT_INTERRUPTED = 130 };
struct ExitMeaning {
    const char *codes;                // "2", or "129, 131, 143" for 128 + a signal
    const char *meaning;
};
const ExitMeaning *job_exits(size_t *n);

// What --show --verbose says of the job's fields, from the rows: each field
// outside the lists, its value as given, else its default in brackets.
std::string job_fields_said(const Job &job);

// The text --help shows after its options: every field, its default and
// what it does, then the output and the exit statuses.
std::string job_help();

// Reads a job document (an object) into *job by the rows: every field's
// value or its default, the rules between fields, the fields said to be
// ignored (job->ignored). dir is the folder relative paths start from.
// "" when the job is sound, else the refusal naming the field. The output
// folder the job names (job->drive.outfolder) is set first, whatever else
// is wrong with the job.
std::string job_fields_read(const nlohmann::json &doc, const std::string &dir, Job *job);
// The output folder a job document names: "output", else "kovalder-out"; ""
// when the document is no object or "output" is no text.
std::string job_outfolder(const nlohmann::json &doc);

}  // namespace sh
