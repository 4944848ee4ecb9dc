// The stand-in's one named format, "DATETIME": found by rqfmtfind in any
// case, and through rqfmtval a date-time (seconds since 1970-01-01 00:00
// UTC) shown as "YYYY-MM-DD HH:MM" at widths 16 to 18. The dates below are
// worked out by hand from the day counts (365 a year, 366 in leap years).
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <string>
#include "tests/kvtest.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "host/kernel/shfmt.h"

namespace {

TEST(FmtDate, FoundByNameInAnyCase)
{
    kv::handshake();
    int32_t w = -1;
    EXPECT_EQ(rqfmtfind(ztaskctx(), "DATETIME", 8, 'F', 0, &w), 0);
    EXPECT_EQ(w, sh::FMTW_DATETIME);
    w = -1;
    EXPECT_EQ(rqfmtfind(ztaskctx(), "datetime", 8, 'F', 0, &w), 0);
    EXPECT_EQ(w, sh::FMTW_DATETIME);
    EXPECT_NE(rqfmtfind(ztaskctx(), "DATE", 4, 'F', 0, &w), 0);
    EXPECT_EQ(w, 0);
    EXPECT_NE(rqfmtfind(ztaskctx(), "DATETIMEX", 9, 'F', 0, &w), 0);
}

TEST(FmtDate, WidthsValuesAndJustification)
{
    kv::handshake();
    int32_t w = sh::FMTW_DATETIME;
    struct Case {
        double v;
        int width;
        const char *text;  // the width's characters
        int n;             // the result
    } cases[] = {
        {0, 16, "1970-01-01 00:00", 16},
        {0, 18, "  1970-01-01 00:00", 16},
        {0, 17, " 1970-01-01 00:00", 16},
        {0, -18, "1970-01-01 00:00  ", 16},
        {59.9, 16, "1970-01-01 00:00", 16},
        {-1, 16, "1969-12-31 23:59", 16},            // seconds are floored, before 1970 too
        {86400.0 * 365 + 3600 * 13 + 60 * 7, 16, "1971-01-01 13:07", 16},
        {951782400, 16, "2000-02-29 00:00", 16},     // 30 years of days, 7 of them leap, + 59 days
        {1700000000, 18, "  2023-11-14 22:13", 16},  // 19675 days + 80000 s
        {0, 15, "***************", 15},              // too narrow
        {1e300, 18, "******************", 18},       // no year of four digits
        {NAN, 18, "                 .", 1},
        {INFINITY, 16, "               .", 1},
    };
    for (const Case &c : cases) {
        char b[32];
        std::memset(b, '#', sizeof b);
        int n = rqfmtval(&w, c.v, c.width, 0, b);
        int aw = c.width < 0 ? -c.width : c.width;
        EXPECT_EQ(std::string(b, size_t(aw)), c.text) << c.v << " at " << c.width;
        EXPECT_EQ(n, c.n) << c.v << " at " << c.width;
        EXPECT_EQ(b[aw], '#') << "nothing past the width";
    }
    // A null format is still the shortest number.
    char b[18];
    int n = rqfmtval(nullptr, 0.5, -18, 99, b);
    EXPECT_EQ(std::string(b, size_t(n)), "0.5");
}

}  // namespace
