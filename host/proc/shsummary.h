// What the stand-in's procedure prints before the evaluation tables: the
// data set, the response, the frequency and weight variables, and how many
// observations were read and used, with the dropped ones by reason.
//
// The counts are the data pass's own (abi/rqcounts.h: the module fills the
// drive's record at the end of every pass, and the BY groups' passes are
// summed), so that the summary names exactly the records the tables use:
// read, used (a frequency of at least 1), events and censored as sums of
// their frequencies, and each record left out once, under its first
// reason: a missing time, a negative or infinite time, a missing censoring
// value, a frequency missing or below 1 (frequencies are truncated to whole
// numbers), a frequency above 2^31 - 1, a ROC variable missing, a
// continuous covariate of a model missing, a CLASS value missing, a CLASS
// value a stored model has no level for (named with its store and
// observations), a linear predictor that is not finite, a model that cannot
// score it otherwise; with BY groups, the records of a group whose pass did
// not run. A run that stops before its data pass says only what was read.
// The counts are checked against each other as they are read: records read
// that are not the used and the left out, or more than the data hold, are
// an internal error, and the summary then shows no counts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct PassCounts;

namespace sh {

struct Drive;

struct RunSummary {
    int64_t read = 0, used = 0;
    double freqused = 0;                  // sum of the frequencies used
    double events = 0, censored = 0;      // among the used, summed frequencies
    int64_t misstime = 0, negtime = 0, misscens = 0, badfreq = 0, missroc = 0, misscov = 0, missclass = 0, badlp = 0;
    int64_t bigfreq = 0;                  // a frequency above 2^31 - 1
    int64_t unseen = 0;                   // a CLASS level a stored model does not have
    int64_t other = 0;                    // a model cannot score it for another reason
    int64_t notrun = 0;                   // in a BY group passed over or that gave no tables
    std::vector<std::string> unseenlevels;  // "STORE: VAR=level (n)", in order of the first
    bool counted = false;                 // a data pass ran and gave its counts
    bool broken = false;                  // its counts do not add up (read against used and left out, or
                                          // more read than the data hold): said as an internal error, not shown
};

// The counts for a drive whose run is done (d.counts, d.counted).
RunSummary summarize(const Drive &d);
// The printout: a few aligned lines, ending in a blank line.
std::string summary_text(const Drive &d, const RunSummary &s);
// Adds one pass's counts to sum (BY groups), merging the values by store,
// variable and value.
void counts_add(PassCounts *sum, const PassCounts &c);

}  // namespace sh
