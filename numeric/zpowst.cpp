// zpowst: a^b with a status (numeric/zpowst.h); the rules' numbers are cited.
#include "numeric/zpowst.h"
#include <cmath>
#include "base/znumutil.h"
#include "numeric/zelem.h"

double zpowst(double a, double b, int *pstatus)
{
    // st stays ZPOWST_OK unless a branch sets another code, and every branch assigns r before the
    // status is stored.
    int st = ZPOWST_OK;
    double r;
    if (std::isnan(a) || std::isnan(b)) {           // 1
        st = ZPOWST_DOM; r = zmissval();
    } else if (a == 0.0) {                          // 2
        if (b <= 0.0) { st = ZPOWST_DOM; r = zmissval(); }
        else r = 0.0;
    } else if (b == 1.0) {                          // 3
        r = a;
    } else if (b == 0.0) {
        r = 1.0;
    } else {
        bool bneg = a < 0.0;
        // From here the work is on |a|; bneg restores the sign later, through the -1 of rule 5 or
        // the negation after the power.
        a = std::fabs(a);
        double c = std::fabs(b);
        int d = 0;
        bool bint = false;
        // Larger |b| never count as integers, so for example a = -2, b = 3e9 gives ZPOWST_NEG.
        if (c < 2147483647.0) {                     // 4: the conversion is defined here
            d = int(c);
            bint = double(d) == c;
        }
        // For b = -3: c = 3, d = 3, bint and bodd are true.
        bool bodd = bint && (d & 1);
        if (bneg && !bint) {
            st = ZPOWST_NEG; r = zmissval();
        } else if (a == 1.0) {                      // 5
            r = (bneg && bodd) ? -1.0 : 1.0;
        } else if (c >= 1.3407807929943e154) {      // 6
            if ((a > 1.0) == (b > 0.0)) { st = ZPOWST_OVER; r = zmissval(); }
            else r = 0.0;
        } else {
            double f = 1.0000000000000007 * b * std::log(a);  // 7
            if (f >= 709.782712893384) {
                st = ZPOWST_OVER; r = zmissval();
            } else if (f <= -708.3964185) {
                r = 0.0;
            } else {
                if (bint && std::fabs(f) < 72.0873067782343) {  // 8: no overflow possible
                    double p = 1.0, q = a;
                    // Squaring on m = |d|, for example d = 5 (binary 101): p = a, q = a^2; m = 2,
                    // q = a^4; m = 1, p = a^5.
                    for (unsigned m = unsigned(d);;) {
                        if (m & 1u) p *= q;
                        m >>= 1;
                        if (!m) break;
                        q *= q;
                    }
                    r = b < 0.0 ? 1.0 / p : p;
                } else {
                    r = zpow(a, b);
                }
                if (bneg && bodd) r = -r;
            }
        }
    }
    // A null pstatus only skips storing the status; r is returned either way.
    if (pstatus) *pstatus = st;
    return r;
}
