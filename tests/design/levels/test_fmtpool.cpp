// The format pool: widths by the display-width setting, texts equal to the
// host's own formatted values (rqobsfmt), both conversion paths of the
// engine (UTF-16LE through the encoding service's converters), failures
// that leave nothing bound, and the release that gives each variable its
// ordinary format preparation back.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "abi/rqbind.h"
#include "design/levels/zfmtpool.h"
#include "host/data/shdata.h"
#include "host/kernel/shfmt.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shthread.h"
#include "tests/kvtest.h"

namespace {

// x: numeric 8.3; y: numeric without a format; c: character (display 6).
const char *kCsv =
    "x:8.3,y,c$:6\n"
    "1234.567,0.1,  ab\n"
    "2,1e-300,\xc3\xa9t\xc3\xa9\n"
    ".,-3,\n";

class FmtPool : public ::testing::Test {
protected:
    sh::DataSet *ds = nullptr;
    void *h = nullptr;
    int32_t vn[3] = {1, 2, 3};
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        std::string err;
        ds = sh::dataset_parse(kCsv, "fmt", &err);
        ASSERT_NE(ds, nullptr) << err;
        h = sh::dataset_handle(ds);
    }
    void TearDown() override
    {
        EXPECT_EQ(sh::live_fmthandles(), 0);
        EXPECT_EQ(sh::live_kpools(), 0);
        EXPECT_EQ(sh::live_extensions(), 0);
        sh::fmt_convert(false, false);
        sh::dataset_free(ds);
    }
    // Text of variable j at observation obs through record r.
    std::string fmt(FmtRec *r, int j, int64_t obs, int *rc = nullptr)
    {
        const RqVarDesc *d = sh::dataset_var(ds, vn[j]);
        if (d->type == 1) {
            r->value = sh::dataset_num(ds, obs, vn[j]);
        } else {
            std::string s = sh::dataset_chr(ds, obs, vn[j]);
            std::memcpy(r->inbuf, s.data(), s.size());
            r->inlen = int32_t(s.size());
        }
        int k = zfmtval(r, j);
        if (rc) *rc = k;
        return std::string(r->text, size_t(r->textlen));
    }
    // The host's own text at width w, without trailing blanks.
    std::string host(int j, int64_t obs, int w)
    {
        const RqVarDesc *d = sh::dataset_var(ds, vn[j]);
        std::string raw;
        double x = 0;
        const void *p;
        if (d->type == 1) {
            x = sh::dataset_num(ds, obs, vn[j]);
            p = &x;
        } else {
            raw = sh::dataset_chr(ds, obs, vn[j]);
            p = raw.data();
        }
        std::string out(size_t(w), ' ');
        sh::format_value(d, p, w, out.data());
        size_t n = out.find_last_not_of(' ');
        return n == std::string::npos ? "" : out.substr(0, n + 1);
    }
};

}  // namespace

TEST_F(FmtPool, WidthsBySetting)
{
    const struct {
        int setting;
        std::vector<int> vdispw;
    } cases[] = {
        {0, {16, 16, 16}},   // 0: 16 for every variable
        {-1, {8, 12, 6}},    // -1: format width; numeric without one 12; character its display length
        {-2, {8, 12, 6}},    // -2: the format width (the display length where there is none)
        {10, {10, 10, 10}},
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        int err = -1;
        FormatPool *fp = zfmtpool(h, vn, 3, 2, &err, cases[c].setting);
        ASSERT_NE(fp, nullptr) << "case " << c;
        EXPECT_EQ(err, 0);
        EXPECT_EQ(std::vector<int>(fp->vdispw, fp->vdispw + 3), cases[c].vdispw) << "case " << c;
        EXPECT_EQ(fp->nthr, 2);
        EXPECT_EQ(sh::live_fmthandles(), 6) << "one handle per record and variable";
        zfmtfree(&fp);
        EXPECT_EQ(fp, nullptr);
    }
}

TEST_F(FmtPool, TextsEqualTheHostsOwnAndIndexChecks)
{
    int err = -1;
    FormatPool *fp = zfmtpool(h, vn, 3, 3, &err, -1);
    ASSERT_NE(fp, nullptr);
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 3; ++j)
            for (int64_t o = 0; o < 3; ++o) {
                int rc = -1;
                std::string t = fmt(&fp->recs[r], j, o, &rc);
                std::string want = host(j, o, fp->vdispw[j]);
                EXPECT_EQ(t, want) << "record " << r << " var " << j << " obs " << o;
                EXPECT_EQ(rc, want.empty() ? FMTVAL_EMPTY : FMTVAL_OK);
            }
    FmtRec *r = &fp->recs[0];
    r->textlen = 77;
    EXPECT_EQ(zfmtval(r, 3), FMTVAL_INDEX) << "index nvars";
    EXPECT_EQ(zfmtval(r, -1), FMTVAL_INDEX);
    EXPECT_EQ(r->textlen, 77) << "left as it was";
    FmtRec none{};
    EXPECT_EQ(zfmtval(&none, 0), FMTVAL_NOPOOL);
    zfmtfree(&fp);
    zfmtfree(&fp);  // nothing when null
    for (int j = 0; j < 3; ++j) {
        const RqVarDesc *d = sh::dataset_var(ds, vn[j]);
        EXPECT_EQ(d->fmthandle, nullptr);
        EXPECT_EQ(d->fmtword, 0);
        EXPECT_TRUE(ds->fmtprepped[size_t(j)]) << "the ordinary preparation is back";
    }
}

TEST_F(FmtPool, BothConversionPaths)
{
    sh::fmt_convert(true, true);
    int err = -1;
    FormatPool *fp = zfmtpool(h, vn, 3, 1, &err, 10);
    ASSERT_NE(fp, nullptr);
    FmtRec *r = &fp->recs[0];
    // Numeric with output conversion: the format width, right-justified to vdispw.
    EXPECT_EQ(fmt(r, 0, 1), "     2.000");
    EXPECT_EQ(fmt(r, 0, 0), "  1234.567");
    EXPECT_EQ(fmt(r, 1, 0), "       0.1") << "no format: the display width 12, then right-justified";
    // Character through both converters: the bytes come back as they were.
    EXPECT_EQ(fmt(r, 2, 1), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(fmt(r, 2, 0), "ab");
    int rc = -1;
    EXPECT_EQ(fmt(r, 2, 2, &rc), "");
    EXPECT_EQ(rc, FMTVAL_EMPTY) << "a blank value is a blank text";
    EXPECT_NE(r->inconv, nullptr);
    EXPECT_NE(r->outconv, nullptr);
    zfmtfree(&fp);

    // Only the input converted: the text is copied from the engine's output.
    sh::fmt_convert(true, false);
    fp = zfmtpool(h, vn, 1, 1, &err, 10);  // just x
    ASSERT_NE(fp, nullptr);
    zfmtfree(&fp);
    int32_t cv[1] = {3};
    fp = zfmtpool(h, cv, 1, 1, &err, 10);
    ASSERT_NE(fp, nullptr);
    r = &fp->recs[0];
    std::string s = sh::dataset_chr(ds, 1, 3);
    std::memcpy(r->inbuf, s.data(), s.size());
    r->inlen = int32_t(s.size());
    ASSERT_EQ(zfmtval(r, 0), FMTVAL_OK);
    EXPECT_EQ(std::string(r->text, size_t(r->textlen)), "\xc3\xa9t\xc3\xa9");
    zfmtfree(&fp);
}

TEST_F(FmtPool, LongerThanTheDisplayWidth)
{
    // 1234.567 at its format width 8 is longer than vdispw 4: formatted again at 4.
    sh::fmt_convert(false, true);
    int err = -1;
    FormatPool *fp = zfmtpool(h, vn, 1, 1, &err, 4);
    ASSERT_NE(fp, nullptr);
    FmtRec *r = &fp->recs[0];
    std::memset(r->inbuf, 'Q', size_t(fp->maxin));
    EXPECT_EQ(fmt(r, 0, 0), "1234");
    for (int i = 0; i < fp->maxin; ++i) ASSERT_EQ(r->inbuf[i], 'Q') << "nothing written before text";
    zfmtfree(&fp);
}

TEST_F(FmtPool, FailuresLeaveNothingBound)
{
    int err = -1;
    EXPECT_EQ(zfmtpool(h, nullptr, 3, 1, &err, 0), nullptr);
    EXPECT_EQ(err, FMTERR_ARGS);
    EXPECT_EQ(zfmtpool(h, vn, 0, 1, &err, 0), nullptr);
    EXPECT_EQ(err, FMTERR_ARGS);
    EXPECT_EQ(zfmtpool(h, vn, 3, 0, &err, 0), nullptr);
    EXPECT_EQ(err, FMTERR_ARGS);
    sh::kfail("property", 1);
    EXPECT_EQ(zfmtpool(h, vn, 3, 2, &err, 0), nullptr);
    EXPECT_EQ(err, FMTERR_PROP);
    sh::kfail("property", 0);
    sh::kfail("extension", 1);
    EXPECT_EQ(zfmtpool(h, vn, 3, 2, &err, 0), nullptr);
    EXPECT_EQ(err, FMTERR_FAIL);
    sh::kfail("extension", 0);
    sh::host().failsvc.insert("rqfmtbind");
    EXPECT_EQ(zfmtpool(h, vn, 3, 2, &err, 0), nullptr);
    EXPECT_EQ(err, FMTERR_FAIL);
    sh::host().failsvc.clear();
    // Every allocation in turn.
    for (long n = 1;; ++n) {
        sh::host().failnth = sh::alloc_count() + n;
        FormatPool *fp = zfmtpool(h, vn, 3, 2, &err, -1);
        sh::host().failnth = 0;
        if (fp) {
            EXPECT_EQ(err, 0);
            zfmtfree(&fp);
            break;
        }
        EXPECT_EQ(err, FMTERR_FAIL) << "allocation " << n;
        EXPECT_EQ(sh::live_fmthandles(), 0) << "allocation " << n;
        EXPECT_EQ(sh::live_kpools(), 0) << "allocation " << n;
        for (int j = 0; j < 3; ++j) EXPECT_EQ(sh::dataset_var(ds, vn[j])->fmthandle, nullptr);
        ASSERT_LT(n, 100);
    }
}
