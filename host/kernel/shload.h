// Loading the module the way the host does, and driving one procedure use
// through its instance and method table.
#pragma once
#include <string>
#include "host/kernel/shhost.h"

namespace sh {

struct Module {
    void *dl = nullptr;                    // dlopen handle
    McnMainFn mcn_main = nullptr;
    RqVercnFn rqvercn1 = nullptr;
    const ImageInfo *image = nullptr;
    const ModuleDesc *desc = nullptr;      // the descriptor named "kovalder"
    std::string error;                     // why loading failed
};

// Loads the library at path (default: the module built with this host),
// calls mcn_main with the stand-in host object, walks the module list and
// checks the version record. Returns the module, or null with *why set.
Module *load(const char *path = nullptr, std::string *why = nullptr);

// One procedure use: a zero-filled 392-byte instance with its ROC options.
struct Use {
    Module *mod;
    ModInstance mi{};
    RocOptions ro{};
    RocTimes times{};
    int init(bool with_options);           // calls the handler; returns its result
    ModMethods *m() { return mi.methods; }
};

}  // namespace sh
