// The fields of a job file: one table that both the job reader (its lists of
// known fields) and --help (every field with its default) are made from, so
// that a field cannot be read without being documented.
//
// A field is named by its path: "roc_options.time_limit"; "[]" stands for
// the items of a list of objects ("class[].var", "fit.by_groups[].estimates").
#pragma once
#include <cstddef>
#include <string>

namespace sh {

struct JobField {
    const char *path;
    const char *def;   // the default as the help shows it; nullptr: required
    const char *help;  // one or more sentences
};

const JobField *job_fields(size_t *n);

// The names of the fields directly under an object of the job ("" the job
// itself, "roc_options", "class[]"), separated by single spaces, in the
// table's order; "" when the path has no documented fields of its own.
std::string job_known(const std::string &parent);

// true when key is one of job_known(parent)'s names.
bool job_isknown(const std::string &parent, const std::string &key);

// The text --help shows after its options: every field, its default and
// what it does, then the output and the exit status.
std::string job_help();

}  // namespace sh
