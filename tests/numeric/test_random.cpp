// Uniform random generator: the component generators against the standard
// library's exact linear congruential engines, the shuffled stream against
// an integer-exact reference written here, seed checks, stream continuation
// and the range of every number.
#include "numeric/zrandom.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int64_t M1 = 2147483563, M2 = 2147483399;
using Gen1 = std::linear_congruential_engine<uint64_t, 40014, 0, M1>;
using Gen2 = std::linear_congruential_engine<uint64_t, 40692, 0, M2>;

// Reference stream in 64-bit integers: the combined generator with a
// shuffle table of 50, filled after ten warm-up steps of generator 1.
struct RefRan {
    Gen1 g1;
    Gen2 g2;
    int64_t tab[50];
    int64_t y;
    explicit RefRan(int32_t seed) : g1(seed), g2(seed) {
        g1.discard(10);
        for (auto &v : tab) v = (int64_t)g1();
        y = tab[0];
    }
    int64_t next() {
        int64_t s = (int64_t)g1(), t = (int64_t)g2();
        int64_t j = y / (1 + (M1 - 1) / 50);
        y = tab[j] - t;
        if (y <= 0) y += M1 - 1;
        tab[j] = s;
        return y;
    }
};

const int32_t SEEDS[] = {1, 2, 12345, 987654321, 2147483397, 2147483398, 40014, 53668};

TEST(Random, InitZeroesWholeRecord)
{
    RandState st;
    std::memset(&st, 0xAB, sizeof st);
    zraninit(&st, 77);
    EXPECT_EQ(st.seed, 77);
    EXPECT_EQ(st.first, 1);
    EXPECT_EQ(st.ntab, 50);
    for (int i = 0; i < 50; i++) EXPECT_EQ(st.tab[i], 0) << "entry " << i;
    EXPECT_EQ(st.s1, 0);
    EXPECT_EQ(st.s2, 0);
    EXPECT_EQ(st.y, 0);
}

TEST(Random, ComponentGeneratorsExact)
{
    // After c numbers generator 1 has taken 10 + 50 + c steps, generator 2 c steps.
    for (size_t c = 0; c < std::size(SEEDS); c++)
        for (int count : {0, 1, 7, 1000}) {
            RandState st;
            zraninit(&st, SEEDS[c]);
            std::vector<double> out(count + 1);
            ASSERT_EQ(zranuni(&st, count, out.data()), 0);
            Gen1 g1(SEEDS[c]);
            Gen2 g2(SEEDS[c]);
            g1.discard(10);
            uint64_t last1 = 0, last2 = (uint64_t)SEEDS[c];  // a state is the last value produced
            for (int i = 0; i < 50; i++) {
                last1 = g1();
                if (count == 0) { EXPECT_EQ(st.tab[i], (int32_t)last1) << "seed case " << c << " table " << i; }
            }
            for (int i = 0; i < count; i++) last1 = g1(), last2 = g2();
            EXPECT_EQ(st.s1, (int32_t)last1) << "seed case " << c << " count " << count;
            EXPECT_EQ(st.s2, (int32_t)last2) << "seed case " << c << " count " << count;
            EXPECT_EQ(st.first, 0);
        }
    // by hand: from seed 1 generator 2 is at 40692 x 1 after the first number
    RandState st;
    zraninit(&st, 1);
    double u;
    ASSERT_EQ(zranuni(&st, 1, &u), 0);
    EXPECT_EQ(st.s2, 40692);
}

TEST(Random, StreamMatchesReference)
{
    const int n = 20000;
    for (size_t c = 0; c < std::size(SEEDS); c++) {
        RandState st;
        zraninit(&st, SEEDS[c]);
        std::vector<double> out(n);
        ASSERT_EQ(zranuni(&st, n, out.data()), 0);
        RefRan ref(SEEDS[c]);
        for (int i = 0; i < n; i++) {
            int64_t y = ref.next();
            ASSERT_EQ(out[i], (double)y * 4.656613057391769e-10) << "seed case " << c << " number " << i;
            ASSERT_NEAR(out[i], (double)y / (double)M1, 2.3e-16) << "seed case " << c << " number " << i;
        }
        EXPECT_EQ(st.y, (int32_t)ref.y) << "seed case " << c;
    }
}

TEST(Random, BadSeedsWriteNothing)
{
    const int32_t bad[] = {0, -1, INT32_MIN, 2147483399, 2147483400, INT32_MAX};
    for (size_t c = 0; c < std::size(bad); c++) {
        RandState st;
        zraninit(&st, bad[c]);
        double out[4] = {-5, -5, -5, -5};
        EXPECT_EQ(zranuni(&st, 4, out), 1) << "case " << c;
        EXPECT_EQ(zranuni(&st, 4, out), 1) << "case " << c << " second call";
        for (double v : out) EXPECT_EQ(v, -5.0) << "case " << c;
    }
    RandState st;
    zraninit(&st, 2147483398);  // the largest accepted seed
    double u[3];
    EXPECT_EQ(zranuni(&st, 3, u), 0);
}

TEST(Random, StreamContinuesAcrossCalls)
{
    struct Case { std::vector<int> chunks; } cases[] = {
        {{5, 5}}, {{0, 10}}, {{1, 2, 3, 4}}, {{9, 0, 1}}, {{3, 3, 3, 1}},
    };
    for (size_t c = 0; c < std::size(cases); c++) {
        RandState a, b;
        zraninit(&a, 424242);
        zraninit(&b, 424242);
        std::vector<double> whole(10), parts(10);
        ASSERT_EQ(zranuni(&a, 10, whole.data()), 0);
        int at = 0;
        for (int k : cases[c].chunks) {
            ASSERT_EQ(zranuni(&b, k, parts.data() + at), 0);
            at += k;
        }
        EXPECT_EQ(whole, parts) << "case " << c;
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "case " << c << ": states differ";
    }
}

TEST(Random, EveryNumberInsideUnitInterval)
{
    // The extreme outputs: y = 1 and y = 2147483562.
    EXPECT_GT(1 * 4.656613057391769e-10, 0.0);
    EXPECT_LT(2147483562 * 4.656613057391769e-10, 1.0);
    const int n = 1000000;
    std::vector<double> out(n);
    RandState st;
    zraninit(&st, 31337);
    ASSERT_EQ(zranuni(&st, n, out.data()), 0);
    double sum = 0;
    for (int i = 0; i < n; i++) {
        ASSERT_GT(out[i], 0.0) << "number " << i;
        ASSERT_LT(out[i], 1.0) << "number " << i;
        sum += out[i];
    }
    // mean of n uniforms: sd sqrt(1/12/n) = 0.00029
    EXPECT_NEAR(sum / n, 0.5, 0.0015);
}

// The unit weights are drawn one per unit: above ZRAN_UNITMAX (2^26) units
// zranexpsums refuses at once and draws nothing (the state stays as it
// was); at most that many it draws, and a record's A is the sum of its
// units' -log u in unit order (the literal per-unit draws).
TEST(Random, ExpSumsUnitBound)
{
    EXPECT_EQ(ZRAN_UNITMAX, 67108864.0);
    RandState st, before;
    zraninit(&st, 4242);
    std::memcpy(&before, &st, sizeof st);
    const double big[2] = {ZRAN_UNITMAX, 1.0};
    double A[3] = {-1, -1, -1}, B[3] = {-1, -1, -1};
    std::vector<int32_t> perm(4);
    for (int quasi : {0, 1}) {
        SCOPED_TRACE(quasi);
        EXPECT_EQ(zranexpsums(&st, quasi, 0, 2, big, ZRAN_UNITMAX + 1.0, A, B, perm.data()), 1);
        EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0) << "nothing drawn";
        EXPECT_EQ(A[0], -1.0);
    }
    const double f[3] = {2, 0, 3};
    ASSERT_EQ(zranexpsums(&st, 0, 0, 3, f, 5.0, A, B, nullptr), 0);
    RandState lit;
    zraninit(&lit, 4242);
    double u[5];
    ASSERT_EQ(zranuni(&lit, 5, u), 0);
    EXPECT_DOUBLE_EQ(A[0], -std::log(u[0]) - std::log(u[1]));
    EXPECT_DOUBLE_EQ(A[1], 0.0);
    EXPECT_DOUBLE_EQ(A[2], -std::log(u[2]) - std::log(u[3]) - std::log(u[4]));
}

}  // namespace
