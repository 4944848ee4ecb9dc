// Module loading through dlopen and the handshake (see shload.h).
#include "host/kernel/shload.h"
#include <cstring>
#include <dlfcn.h>
#include <cstdlib>
#include <map>
#include <mutex>

#ifndef KV_MODULE_PATH
#define KV_MODULE_PATH "libkovalder.so"
#endif

namespace sh {

static bool check_version(Module *m, std::string *why)
{
    VerCon v;
    std::memset(&v, 0x5a, sizeof v);
    if (m->rqvercn1(&v) != 0) { *why = "rqvercn1 returned non-zero"; return false; }
    for (int i = 0; i < 26; ++i)
        if (v.f[i] != m->image->vercon.f[i]) {
            *why = "version record field " + std::to_string(i) + " differs from the image block";
            return false;
        }
    return true;
}

static Module *load_once(const char *path, std::string *why);

// A process loads the module once, as the host does; later calls get the
// same module record (kept reachable for the life of the process).
Module *load(const char *path, std::string *why)
{
    static std::mutex mu;
    static auto &loaded = *new std::map<std::string, Module *>;  // never destroyed
    std::string dummy;
    if (!why) why = &dummy;
    std::string key = path ? path : KV_MODULE_PATH;
    std::lock_guard<std::mutex> g(mu);
    auto it = loaded.find(key);
    if (it != loaded.end()) return it->second;
    Module *m = load_once(key.c_str(), why);
    if (m) loaded[key] = m;
    return m;
}

// The module calls OpenBLAS only on short vectors, while OpenBLAS's worker
// threads would spin through the whole run: the stand-in runs it on the
// calling thread. The environment setting covers a library that the module
// brings in at load; OpenBLAS's own setting one that the process has already.
static void blas_one_thread(void *dl)
{
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    if (auto set = reinterpret_cast<void (*)(int)>(dlsym(dl, "openblas_set_num_threads"))) set(1);
}

static Module *load_once(const char *path, std::string *why)
{
    Module *m = new Module;
    blas_one_thread(RTLD_DEFAULT);
    m->dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!m->dl) { *why = dlerror(); delete m; return nullptr; }
    blas_one_thread(m->dl);  // the module's own dependency (loaded locally)
    m->mcn_main = reinterpret_cast<McnMainFn>(dlsym(m->dl, "mcn_main"));
    m->rqvercn1 = reinterpret_cast<RqVercnFn>(dlsym(m->dl, "rqvercn1"));
    if (!m->mcn_main || !m->rqvercn1) { *why = "entry points missing"; delete m; return nullptr; }
    m->image = m->mcn_main(&host().rq, &host());
    if (!m->image || m->image->magic != IMAGE_MAGIC ||
        std::memcmp(m->image->marker, "NUV_Image_Information=", 22) != 0) {
        *why = "not an image-information block";
        delete m;
        return nullptr;
    }
    for (const ModuleDesc *const *p = m->image->modlist; p && *p; ++p)
        if (std::memcmp((*p)->name, "kovalder", 8) == 0) { m->desc = *p; break; }
    if (!m->desc) { *why = "no module named kovalder"; delete m; return nullptr; }
    if (!check_version(m, why)) { delete m; return nullptr; }
    return m;
}

int Use::init(bool with_options)
{
    mi.rocopt = with_options ? &ro : nullptr;
    return mod->desc->handler(&mi);
}

}  // namespace sh
