// The counts of the evaluation data pass, in a record the host owns: the
// host points FitModel +0x30 at it (null: none kept) and the module fills it
// at the end of every data pass (each BY group's pass anew), so that what a
// host says of the observations is what the pass did with them.
#pragma once
#include <cstddef>
#include <cstdint>
#include "abi/rqhost.h"

// Why the data pass left an observation out; each counts once, under the
// first reason in this order (the order of the pass's own tests).
enum PASSDROP : int32_t {
    PASSDROP_TIMEMISS = 0,            // the time is missing
    PASSDROP_TIMEBAD  = 1,            // the time is negative or not finite
    PASSDROP_CENSMISS = 2,            // the censoring value is missing
    PASSDROP_FREQLOW  = 3,            // the frequency is missing or below 1 (from 0 to 1: written with frequency 0)
    PASSDROP_FREQBIG  = 4,            // the frequency is above 2^31 - 1
    PASSDROP_VARMISS  = 5,            // a data-variable predictor is missing or not finite
    PASSDROP_COVMISS  = 6,            // a continuous variable of a model source is missing
    PASSDROP_CLSMISS  = 7,            // a CLASS value of a model source is missing (and no level)
    PASSDROP_NEWLEVEL = 8,            // a CLASS value is not among a stored model's levels (PassLevel)
    PASSDROP_LPBAD    = 9,            // a linear predictor is not finite
    PASSDROP_OTHER    = 10,           // a model source cannot score it for another reason
    PASSDROP_N        = 11,
};

// One CLASS value a stored model has no level for, with the observations
// that had it (the first such value of each observation): 128 bytes.
enum : int32_t { PASSLEV_TEXT = 48, PASSLEV_MAX = 16 };
struct PassLevel {
    char source[32];                  // +0   the store's name (library.member), blank-padded
    char var[32];                     // +32  the variable's name, blank-padded
    char value[PASSLEV_TEXT];         // +64  the formatted value, left-justified, blank-padded (cut to 48)
    int32_t cut;                      // +112 1: longer than the stored levels' width (they would cut it)
    int32_t width;                    // +116 that width (dispw)
    int64_t count;                    // +120 observations
};
RQ_AT(PassLevel, source, 0);
RQ_AT(PassLevel, var, 32);
RQ_AT(PassLevel, value, 64);
RQ_AT(PassLevel, cut, 112);
RQ_AT(PassLevel, width, 116);
RQ_AT(PassLevel, count, 120);
RQ_SIZE(PassLevel, 128);

struct PassCounts {
    int64_t read;                     // +0    observations read
    int64_t used;                     // +8    written with a frequency of at least 1
    double freqused;                  // +16   their frequencies, summed
    double events;                    // +24   ... of the events among them
    double censored;                  // +32   ... of the censored among them
    int64_t drop[PASSDROP_N];         // +40   observations left out, by reason
    int32_t nlevels;                  // +128  entries of levels
    uint8_t pad132[4];
    int64_t levelsmore;               // +136  observations of values beyond the PASSLEV_MAX entries
    PassLevel levels[PASSLEV_MAX];    // +144  in order of first appearance
};
RQ_AT(PassCounts, read, 0);
RQ_AT(PassCounts, used, 8);
RQ_AT(PassCounts, freqused, 16);
RQ_AT(PassCounts, events, 24);
RQ_AT(PassCounts, censored, 32);
RQ_AT(PassCounts, drop, 40);
RQ_AT(PassCounts, nlevels, 128);
RQ_AT(PassCounts, levelsmore, 136);
RQ_AT(PassCounts, levels, 144);
RQ_SIZE(PassCounts, 144 + 128 * 16);
