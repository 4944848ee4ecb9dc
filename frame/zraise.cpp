// The one raise of the module (see zraise.h).
#include "frame/zraise.h"
#include "frame/zglobal.h"
#include <cfenv>

// When set, this hook receives every raised code in place of the kernel's raise, so tests can
// observe raises.
static ZRaiseHook g_testhook = nullptr;

void zraisehook(ZRaiseHook hook) { g_testhook = hook; }

void zraise(uint32_t code)
{
    if (g_testhook) { g_testhook(code); return; }
    RqKernel *k = zg_kernel;
    if (k && k->raise) k->raise(k, code, 0u, 0u, nullptr);
}

uint32_t zraiseflags()
{
    uint32_t code = 0;
    // Only one code is raised: overflow wins over divide-by-zero, which wins over invalid. All
    // flags are cleared either way.
    if (fetestexcept(FE_OVERFLOW)) code = XC_FLT_OVERFLOW;
    else if (fetestexcept(FE_DIVBYZERO)) code = XC_FLT_DIVZERO;
    else if (fetestexcept(FE_INVALID)) code = XC_FLT_INVALID;
    feclearexcept(FE_ALL_EXCEPT);
    if (code) zraise(code);
    return code;
}
