// The stand-in procedure's store writer: after the run, a job with
//   "store": "LIB.MEMBER", "store_label": "..."        (label optional)
// keeps its fitted model in that item store, in the layout the module's
// restore reads (the stored variables, the model and its effects, the level
// tables, the parameter names, estimates and covariance). A job reaches its
// libraries through
//   "libraries": {"fits": "some/folder"}               (relative to the job file)
// and LOCAL, the default library, is the job file's folder.
#pragma once
#include <map>
#include <string>

namespace sh {

struct Drive;
struct DriveJob;

// Makes the job's libraries known to the item-store services.
void store_libraries(const DriveJob &dj);
// Writes the fitted model of a drive into dj.store. False with *error.
bool store_fit(Drive *d, std::string *error);
// With BY groups: group g's items after its pass (g 0 also starts the store
// with its root items and "ByVars"), then store_end saves the file.
struct StorePending;
bool store_group(Drive *d, int g, std::string *error);
bool store_end(Drive *d, std::string *error);

}  // namespace sh
