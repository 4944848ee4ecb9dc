// Continuable structured exceptions of the module.
//
// The numerical routines report domain and range errors only by raising one
// of these codes. The host installs a raise hook (RqKernel +0x110); the hook
// records or handles the code and returns, and the raising routine then goes
// on with the value its routine header states. On this platform the
// floating-point exceptions stay masked: where a routine turns hardware flags
// into exceptions it tests the flags itself and raises through zraise.
#pragma once
#include <cstdint>

enum XCODE : uint32_t {
    XC_FLT_OVERFLOW = 0xC0000091u,  // floating-point overflow
    XC_FLT_DIVZERO  = 0xC000008Eu,  // floating-point division by zero
    XC_FLT_INVALID  = 0xC0000090u,  // floating-point invalid operation
    XC_NEGPOW       = 0xE0000001u,  // negative base with a non-integer exponent
};

// Raise code as a continuable exception with no arguments and flags 0.
// Returns when the handler lets execution continue (always, on this platform).
void zraise(uint32_t code);

// Test seam, in the tests' internal library only: a hook that takes
// precedence over the host's (null restores it).
using ZRaiseHook = void (*)(uint32_t code);
void zraisehook(ZRaiseHook hook);

// Raise the first of overflow, division by zero, invalid operation whose
// floating-point flag is set, then clear all flags. Returns the code raised or 0.
uint32_t zraiseflags();
