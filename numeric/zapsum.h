// Sums over an arithmetic progression of positive numbers in closed form
// (numeric/zapsum.cpp): the per-unit sums of Efron's tie correction when a
// time's tied events carry many units of frequency.
#pragma once

// The sums over y_r = y0 - r d, r = 0 .. m - 1 (d >= 0, every y_r > 0).
struct ZapSums {
    double s1;   // sum of 1 / y_r
    double s2;   // sum of 1 / y_r^2
    double sl;   // sum of ln y_r
};

// zapsums: up to ZAP_LITERAL terms, and the terms whose y_r is below
// ZAP_NEAR d, one by one; the rest by the Euler-Maclaurin formula to the
// sixth derivative, whose remainder there is below 1e-15 of the sum. m is
// a whole number.
constexpr double ZAP_LITERAL = 64.0;
constexpr double ZAP_NEAR = 64.0;
ZapSums zapsums(double y0, double d, double m);
