// The observation summary of a run (shsummary.h).
#include "host/proc/shsummary.h"
#include <cstdio>
#include <cstring>
#include "abi/rqcounts.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"
#include "host/proc/shdriver.h"
#include "host/proc/shjob.h"

namespace sh {

namespace {

// Copies the n bytes of a fixed-width field and drops its trailing blanks; a field that is all
// blanks gives an empty string.
std::string trimmed(const char *f, size_t n)
{
    std::string t(f, n);
    size_t e = t.find_last_not_of(' ');
    return e == std::string::npos ? std::string() : t.substr(0, e + 1);
}

}  // namespace

// Adds one pass's counts into sum field by field. The level list is merged by key: a level already
// in sum adds its count, a new one is appended while fewer than PASSLEV_MAX are held, and past
// that its count goes to levelsmore so that no record is lost from the totals. For example, with
// sum holding 2 levels and c bringing one of them and one new, the first gains c's count and the
// second becomes sum's third.
void counts_add(PassCounts *sum, const PassCounts &c)
{
    sum->read += c.read;
    sum->used += c.used;
    sum->freqused += c.freqused;
    sum->events += c.events;
    sum->censored += c.censored;
    for (int k = 0; k < PASSDROP_N; ++k) sum->drop[k] += c.drop[k];
    sum->levelsmore += c.levelsmore;
    for (int i = 0; i < c.nlevels; ++i) {
        const PassLevel &e = c.levels[i];
        int at = 0;
        while (at < sum->nlevels && std::memcmp(sum->levels[at].source, e.source, 32 + 32 + PASSLEV_TEXT) != 0) ++at;
        if (at < sum->nlevels) sum->levels[at].count += e.count;
        else if (sum->nlevels < PASSLEV_MAX) sum->levels[sum->nlevels++] = e;
        else sum->levelsmore += e.count;
    }
}

// Read comes from the data set's own number of observations, not from the pass, so it is filled
// even when no pass ran and only it is shown.
RunSummary summarize(const Drive &d)
{
    RunSummary s;
    s.read = d.run->ds->nobs;
    s.counted = d.counted;
    if (!d.counted) return s;
    const PassCounts &c = d.counts;
    s.used = c.used;
    s.freqused = c.freqused;
    s.events = c.events;
    s.censored = c.censored;
    s.misstime = c.drop[PASSDROP_TIMEMISS];
    s.negtime = c.drop[PASSDROP_TIMEBAD];
    s.misscens = c.drop[PASSDROP_CENSMISS];
    s.badfreq = c.drop[PASSDROP_FREQLOW];
    s.bigfreq = c.drop[PASSDROP_FREQBIG];
    s.missroc = c.drop[PASSDROP_VARMISS];
    s.misscov = c.drop[PASSDROP_COVMISS];
    s.missclass = c.drop[PASSDROP_CLSMISS];
    s.unseen = c.drop[PASSDROP_NEWLEVEL];
    s.badlp = c.drop[PASSDROP_LPBAD];
    s.other = c.drop[PASSDROP_OTHER];
    // For example, 100 records in the data and passes that read 80 give notrun 20; a negative
    // value means the passes read more than the data hold.
    s.notrun = s.read - c.read;  // BY groups passed over, or whose run gave no tables (drive_run)
    // The counts another record determines: every record read is used or
    // left out under one reason, and no pass read more than the data hold.
    // A pass whose counts do not add up is said (an internal error), and
    // the summary gives no counts rather than wrong ones.
    int64_t parts = c.used;
    // Example: 70 used and 10 left out make 80, which must equal the 80 read; any other total
    // marks the summary broken.
    for (int k = 0; k < PASSDROP_N; ++k) parts += c.drop[k];
    if (c.read != parts || s.notrun < 0) {
        char b[200];
        std::snprintf(b, sizeof b, "the data pass's counts do not add up: %lld read, %lld used or left out, %lld in the data",
                      static_cast<long long>(c.read), static_cast<long long>(parts), static_cast<long long>(s.read));
        interr(b);
        s.counted = false;
        s.broken = true;
        return s;
    }
    // Each merged level becomes one line of the form "STORE: VAR=level (n)", with blanks trimmed
    // from all three fields; the overflow count follows as a single line.
    for (int i = 0; i < c.nlevels; ++i) {
        const PassLevel &e = c.levels[i];
        s.unseenlevels.push_back(trimmed(e.source, 32) + ": " + trimmed(e.var, 32) + "=" +
                                 trimmed(e.value, PASSLEV_TEXT) + " (" + std::to_string(e.count) + ")");
    }
    if (c.levelsmore > 0)
        s.unseenlevels.push_back("other values (" + std::to_string(c.levelsmore) + ")");
    return s;
}
std::string summary_text(const Drive &d, const RunSummary &s)
{
    const Job &j = d.run->job;
    std::string o;
    char b[512];
    // Pads each label to 30 columns; a line longer than the 512-byte buffer is cut short.
    auto line = [&](const char *label, const std::string &value) {
        std::snprintf(b, sizeof b, "%-30s %s\n", label, value.c_str());
        o += b;
    };
    // Counts are printed with no decimals, so summed frequencies held as doubles show as whole
    // numbers.
    auto count = [](double x) {
        char t[48];
        std::snprintf(t, sizeof t, "%.0f", x);
        return std::string(t);
    };
    o += "Model Information\n\n";
    line("Data Set", d.run->ds->name + " (" + j.data + ")");
    line("Procedure", j.procedure);
    line("Time Variable", j.time);
    if (!j.censor.empty()) {
        std::string vals;
        for (double v : j.censvals) {
            char t[40];
            std::snprintf(t, sizeof t, "%.15g", v);
            if (!vals.empty()) vals += ' ';
            vals += t;
        }
        line("Censoring Variable", j.censor);
        line("Censoring Value(s)", vals);
    }
    if (!j.freq.empty()) line("Frequency Variable", j.freq);
    if (!j.weight.empty()) line("Weight Variable", j.weight + " (used by the fit; the evaluation uses frequencies only)");
    o += "\n";
    line("Number of Observations Read", count(double(s.read)));
    // A broken pass shows only the number read, never counts that do not add up.
    if (s.broken) return o + "The observations used are not shown: the data pass's counts do not add up (an internal error).\n\n";
    // nreq distinguishes a job that asked for no output from a run that stopped early.
    if (!s.counted)  // no data pass: none asked for, or the run stopped before it
        return o + (d.nreq == 0 ? "The data were not evaluated (the job asks for no concordance and no ROC output).\n\n"
                                : "The data were not evaluated (the run stopped before its data pass).\n\n");
    line("Number of Observations Used", count(double(s.used)));
    if (!j.freq.empty()) line("Sum of Frequencies Used", count(s.freqused));
    line("Number of Events", count(s.events));
    line("Number of Censored", count(s.censored));
    // Reasons are printed in this order; a reason with a zero count is skipped, and the header is
    // printed once, before the first nonzero reason.
    struct Why {
        int64_t n;
        const char *what;
    } why[] = {{s.misstime, "missing time"},
               {s.negtime, "negative or infinite time"},
               {s.misscens, "missing censoring value"},
               {s.badfreq, "frequency missing or below 1"},
               {s.bigfreq, "frequency above 2147483647"},
               {s.missroc, "ROC variable missing"},
               {s.misscov, "model covariate missing"},
               {s.missclass, "CLASS variable missing"},
               {s.unseen, "CLASS level not in store"},
               {s.badlp, "linear predictor not finite"},
               {s.other, "a model cannot score it"},
               {s.notrun, "in a BY group not evaluated"}};
    bool any = false;
    for (const Why &w : why) {
        if (!w.n) continue;
        if (!any) o += "Observations not used:\n";
        any = true;
        std::snprintf(b, sizeof b, "  %-28s %lld\n", w.what, static_cast<long long>(w.n));
        o += b;
        // The unseen-level lines are placed under their reason by matching its text, so that text
        // must stay the same as in the table above.
        if (std::strcmp(w.what, "CLASS level not in store") == 0)
            for (const std::string &l : s.unseenlevels) o += "    " + l + "\n";
    }
    return o + "\n";
}

}  // namespace sh
