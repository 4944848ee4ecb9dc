// The literal forms of Harrell's concordance kept as test oracles: the
// count over all pairs of records and the double loop of the U-statistic
// standard error (test_harrell.cpp checks the sweeps against them, the
// combination test every Harrell row of a run).
#pragma once
#include <cmath>
#include "tests/evaluate/conc/hx.h"

namespace hx {

// Brute force over all ordered pairs of distinct records, plus the pairs
// among the copies of one event record.
inline Counts brutecounts(const Data &d)
{
    Counts c;
    for (size_t a = 0; a < d.size(); ++a) {
        if (d[a].status == 1.0) c.tiedt += d[a].f * (d[a].f - 1) / 2;
        for (size_t k = 0; k < d.size(); ++k) {
            if (k == a) continue;
            const Rec &p = d[a], &q = d[k];
            double w = p.f * q.f;
            if (p.status == 1.0 && q.status == 1.0 && p.time == q.time) {
                if (a < k) c.tiedt += w;
                continue;
            }
            bool usable = p.status == 1.0 && (p.time < q.time || (p.time == q.time && q.status == 0.0));
            if (!usable) continue;
            if (p.x > q.x) c.conc += w;
            else if (p.x < q.x) c.disc += w;
            else c.tiedx += w;
        }
    }
    return c;
}

// The literal double loop of the standard error over the records.
inline double oraclese(const Data &d)
{
    double n = 0;
    for (const Rec &r : d) n += r.f;
    double b = 0, r = 0, dd = 0, e = 0, g = 0, h = 0, q = 0, S1 = 0, S2 = 0, S3 = 0;
    for (size_t j = 0; j < d.size(); ++j) {
        double uj = 0, tj = 0;
        for (size_t k = 0; k < d.size(); ++k) {
            if (k == j) continue;
            double w = double(d[k].time <= d[j].time && d[k].status == 1.0) -
                       double(d[k].time >= d[j].time && d[j].status == 1.0);
            double s = d[j].x > d[k].x ? 1.0 : (d[j].x < d[k].x ? -1.0 : 0.0);
            double fk = d[k].f, fjk = d[j].f * d[k].f;
            uj += fk * w * w;
            tj += fk * s * w;
            b += fjk * w * w;
            r += fjk * s * w;
            dd += fjk * w * w * w * w;
            e += fjk * (s * w) * (s * w);
            g += fjk * w * w;
            h += fjk * s * w;
            q += fjk * (s * w) * w * w;
        }
        S1 += d[j].f * tj * tj;
        S2 += d[j].f * uj * tj;
        S3 += d[j].f * uj * uj;
    }
    double D = n * (n - 1) * (n - 2) * (n - 3);
    double k = 2 * (2 * n - 3) / (n * (n - 1));
    double o = b / (n * (n - 1)), v = r / (n * (n - 1));
    double A1 = (4 * S1 - 2 * e - k * h * h) / D;
    double A2 = (4 * S2 - k * h * g - 2 * q) / D;
    double A3 = (4 * S3 - 2 * dd - k * g * g) / D;
    double V = ((A1 * o - 2 * A2 * v) * o + A3 * v * v) / (o * o * o * o);
    return (std::isfinite(V) && V > 0) ? std::sqrt(0.25 * V) : NAN;
}

}  // namespace hx
