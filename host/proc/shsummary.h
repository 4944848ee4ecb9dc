// What the stand-in's procedure prints before the evaluation tables: the
// data set, the response, the frequency and weight variables, and how many
// observations were read and used, with the dropped ones by reason.
//
// The counts follow the data pass's rules (an observation is used only when
// every source can score it) as far as the stand-in knows them: a missing
// time, a negative time, a missing censoring value, a frequency that is
// missing or below 1 (it adds nothing: frequencies are truncated to whole
// numbers), a frequency above 2^31 - 1 (the data pass drops it), a ROC variable that is missing, a continuous covariate of the
// model that is missing, a CLASS variable of the model that is missing (a
// blank text or a missing number, unless its "missing" option makes that a
// level), a CLASS value a stored source's model has no level for (its
// levels are read from the store's raw values: such a row has no
// prediction), a linear predictor that is not finite. Each dropped observation
// counts once, under the first reason in that order. Events and censored are
// sums of frequencies over the used observations.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sh {

struct Drive;

struct RunSummary {
    int64_t read = 0, used = 0;
    double freqused = 0;                  // sum of the frequencies used
    double events = 0, censored = 0;      // among the used, summed frequencies
    int64_t misstime = 0, negtime = 0, misscens = 0, badfreq = 0, missroc = 0, misscov = 0, missclass = 0, badlp = 0;
    int64_t bigfreq = 0;                  // a frequency above 2^31 - 1, which the data pass drops
    int64_t unseen = 0;                   // a CLASS level a stored model does not have
    std::vector<std::string> unseenlevels;  // "STORE: VAR=level (n)", in order of the first

    bool lpchecked = false;               // the linear predictor could be formed by the stand-in
};

// The counts for a drive whose job and data are read (d.run, d.fd).
RunSummary summarize(const Drive &d);
// The printout: a few aligned lines, ending in a blank line.
std::string summary_text(const Drive &d, const RunSummary &s);

}  // namespace sh
