// The stand-in host's system options and numeric symbols: what rqoptnum,
// rqsymscope, rqsymgetn and rqsymsetn serve. The procedure driver sets them
// from the job file, tests set them directly. Names are case-insensitive.
//
// Options start as THREADS = 1 and CPUCOUNT = the machine's processor count,
// the text option VALIDVARNAME as "V7" (rqoptstr); rqnamemax is 32 and
// rqnamenorm makes a name valid under VALIDVARNAME;
// an option that is not set cannot be read (rqoptnum fails). Symbols live in
// the scope of the task context (the stand-in has one task, so one scope);
// an unset symbol cannot be read (rqsymgetn fails). Failure injection:
// sh::host().failsvc with "rqoptnum", "rqsymscope", "rqsymgetn", "rqsymsetn".
#pragma once
#include <cstdint>
#include <map>
#include <vector>
#include <string>

namespace sh {

constexpr int NAMEMAX = 32;  // rqnamemax
constexpr int32_t SYMST_NOTFOUND = int32_t(0x80031004u);  // status of reading an unset symbol or option

void opt_set(const std::string &name, double value);
void opt_unset(const std::string &name);
bool opt_get(const std::string &name, double *value);     // false when not set
void opt_reset();                                         // back to the start options
// Text options (rqoptstr); VALIDVARNAME starts as "V7".
void opt_setstr(const std::string &name, const std::string &value);
bool opt_getstr(const std::string &name, std::string *value);  // false when not set

void sym_set(const std::string &name, double value);      // the task's scope
void sym_setmissing(const std::string &name);             // the module's missing value
void sym_unset(const std::string &name);
bool sym_get(const std::string &name, double *value);     // false when not set
std::map<std::string, double> sym_all();                  // upper-cased names
void sym_reset();                                         // no symbols
// The values the module gave symbol name (rqsymsetn), in order, since sym_reset.
std::vector<double> sym_modsets(const std::string &name);

}  // namespace sh
