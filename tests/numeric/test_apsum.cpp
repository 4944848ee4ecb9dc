// The sums over an arithmetic progression (zapsums) against the literal
// term-by-term sums in double, over progressions that end near 0, far from
// it, with a step of 0 and with few terms (then exactly the literal sums).
#include "numeric/zapsum.h"
#include <gtest/gtest.h>
#include <cmath>

namespace {

TEST(Apsum, AgainstLiteralSums)
{
    struct Case {
        double y0, d, m;
    };
    // Efron's shape: y0 = S0, d = E0 / D, D terms; the last y is S0 - E0 (D - 1)/D.
    const Case cases[] = {{1000, 1, 1000},       {5000.5, 1, 5000},   {1e6, 0.3, 3000},   {7.0, 7.0 / 3000, 3000},
                          {2.5, 1e-4, 20000},    {3e5, 1e-4, 1e5},    {12.0, 0.01, 1025}, {1e-3, 1e-3 / 4096 * 0.9, 4096},
                          {40.0, 0.25, 64},      {9.0, 0.0, 5000},    {1.0, 1.0 / 3, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.y0 << " " << c.d << " " << c.m);
        double s1 = 0, s2 = 0, sl = 0;
        for (double r = c.m - 1; r >= 0; r -= 1) {  // smallest terms last: the sums of the largest first, as zapsums
            const double y = c.y0 - r * c.d;
            s1 += 1 / y;
            s2 += 1 / (y * y);
            sl += std::log(y);
        }
        const ZapSums z = zapsums(c.y0, c.d, c.m);
        if (c.d == 0) {  // every term alike: the products, which the long literal sums only approach
            EXPECT_EQ(z.s1, c.m / c.y0);
            EXPECT_EQ(z.s2, c.m / (c.y0 * c.y0));
            EXPECT_EQ(z.sl, c.m * std::log(c.y0));
            continue;
        }
        EXPECT_NEAR(z.s1, s1, 1e-13 * s1);
        EXPECT_NEAR(z.s2, s2, 1e-13 * s2);
        EXPECT_NEAR(z.sl, sl, 1e-13 * std::max(1.0, std::fabs(sl)));
        if (c.m <= ZAP_LITERAL && c.d > 0) {
            EXPECT_EQ(z.s1, s1) << "few terms: the literal sums";
            EXPECT_EQ(z.s2, s2);
            EXPECT_EQ(z.sl, sl);
        }
    }
    const ZapSums none = zapsums(3.0, 1.0, 0.0);
    EXPECT_EQ(none.s1, 0.0);
    EXPECT_EQ(none.sl, 0.0);
}

}  // namespace
