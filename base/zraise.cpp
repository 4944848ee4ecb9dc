// The one raise of the module (see zraise.h).
#include "base/zraise.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include <cfenv>

#ifdef KV_SEAMS
static ZRaiseHook g_testhook = nullptr;

void zraisehook(ZRaiseHook hook) { g_testhook = hook; }
#endif

void zraise(uint32_t code)
{
#ifdef KV_SEAMS
    // An installed test hook replaces the host raise entirely, and the kernel is not called.
    if (g_testhook) { g_testhook(code); return; }
#endif
    RqKernel *k = zg_kernel;
    // Before the kernel word is set, a raise does nothing.
    if (k) rqkraise(k, code, 0u, 0u, nullptr);
}

uint32_t zraiseflags()
{
    uint32_t code = 0;
    // Only one code is raised even when several flags are set: overflow beats division by zero,
    // which beats invalid.
    if (fetestexcept(FE_OVERFLOW)) code = XC_FLT_OVERFLOW;
    else if (fetestexcept(FE_DIVBYZERO)) code = XC_FLT_DIVZERO;
    else if (fetestexcept(FE_INVALID)) code = XC_FLT_INVALID;
    // All flags are cleared before the raise, whether or not one was found.
    feclearexcept(FE_ALL_EXCEPT);
    if (code) zraise(code);
    return code;
}
