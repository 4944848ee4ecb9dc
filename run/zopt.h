// The host configuration the rest of the module reads: the system options
// THREADS and CPUCOUNT, the "_testthread" switches, and the random seed a
// request uses, published in the host symbol "SYSRANDOM".
#pragma once
#include <cstdint>

// zthreadopt: *threads = 1 when the option THREADS is not 0, else 0;
//   *ncpu = the option CPUCOUNT truncated to an int. A failed read writes the
//   internal-error line "problem with global threads option" (or "... cpucount
//   option"), sets step code 1012 and goes on with threads off (0) or a count
//   of 1. A count that is not a number, or below 1, gives 1; one beyond the
//   int range gives INT32_MAX.
void zthreadopt(uint8_t *threads, int32_t *ncpu);

// ztestthr: the user's switch for the threaded path of routine name (len
//   bytes; len 0 or a null name: the global switch alone).
//   -1  neither "_testthread" nor "_testthread<name>" is set: the THREADS
//       option decides;
//    0  the single-thread path is forced;
//    1  the threaded path is forced.
//   The global symbol gives -1 (unreadable or missing value), 1 (not 0) or 0;
//   a readable, non-missing routine symbol with flag t (1 when not 0) makes
//   the result max(result, t): a global 1 cannot be switched off for one
//   routine, a routine 1 switches it on over a global 0 or unset.
int ztestthr(const char *name, int len);

// zseed: a seed below 1 or above 2147483646 is replaced by one drawn from the
//   host clock (ms): x = ms * 0.001, seed = floor((x - floor(x)) * 1e9) + 1,
//   from 1 to 1000000000 (a clock that is not finite gives 1). Then the
//   symbol "SYSRANDOM" of the current task's scope is set to the seed (kept or
//   replaced). kind is 1, the only form the module uses.
void zseed(int32_t *seed, int kind);
