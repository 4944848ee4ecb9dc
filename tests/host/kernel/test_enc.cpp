// The stand-in's encoding service: bytes per character, widths and cuts at
// a character boundary, for UTF-8 (id 20) and a single-byte encoding.
#include <gtest/gtest.h>
#include <cstring>
#include "abi/rqenc.h"
#include "host/kernel/shhost.h"

namespace {

TEST(Enc, WidthAndCut)
{
    auto *e = static_cast<RqEncSvc *>(sh::host().kernel.encsvc);
    ASSERT_NE(e, nullptr);
    int32_t n = 0;
    EXPECT_EQ(e->charbytes(e, 20, &n), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(e->charbytes(e, 1, &n), 0);
    EXPECT_EQ(n, 1);
    struct Case { int32_t enc; const char *s; int32_t maxw, width, cut; };
    const Case cases[] = {
        {20, "abc", 2, 3, 2},
        {20, "a\xc3\xa9z", 2, 3, 3},          // a, e-acute (2 bytes), z
        {20, "\xe2\x82\xac\xe2\x82\xac", 1, 2, 3},  // two euro signs, 3 bytes each
        {20, "\xff" "ab", 2, 3, 2},           // a bad byte counts as one
        {20, "\xc3", 5, 1, 1},                // a cut-off character: one bad byte
        {1, "a\xc3\xa9z", 2, 4, 2},           // single-byte: every byte a column
        {20, "", 3, 0, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        RqWidthSvc *w = e->widthsvc(e, c.enc);
        ASSERT_NE(w, nullptr);
        int32_t width = -1, bytes = -1, len = int32_t(std::strlen(c.s));
        EXPECT_EQ(w->width(w, c.s, len, &width), 0);
        EXPECT_EQ(width, c.width) << "case " << i;
        EXPECT_EQ(w->cut(w, c.s, len, c.maxw, &bytes), 0);
        EXPECT_EQ(bytes, c.cut) << "case " << i;
    }
}

}  // namespace
