// Observation access: the fetch by role letters over the host record maps,
// the pass methods, evaluation set-up and the display-width warning, on the
// small data set tests/data/fetch.csv:
//
//   x    y   g   n     w1 w2 w3 f  r1 r2 r3
//   1.5  10  ab  3     2  4  6  5  30 20 40
//   .    .   ""  .     2  .  1  .  .  .  .
//   -2   1   zz  12.25 1  2  6  1  31 21 41
//
// The design: QuantVars x and one without a descriptor; ClassVars g
// (character, dispw 4), one without a descriptor (dispw 3) and n (format
// 6.2, dispw 4: its 12.25 formats to "12.25" and is cut to "12.2");
// responses y and g; weights w1, w2 (w3 too in the three-weight cases);
// frequency f; extra roles r1, r2, r3.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "design/levels/zlevpass.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"


namespace {

const std::string kData = std::string(KV_SOURCE_DIR) + "/tests/data/";
const double S = -99.0;  // sentinel: a target the fetch must not touch
const uint64_t MISS = RQ_MISSING_BITS;

uint64_t bits(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return b;
}
double miss()
{
    double x;
    std::memcpy(&x, &MISS, 8);
    return x;
}

// Thunks the tests made (through zevalinit) go back to the host.
void unbind(DesignCtx &dc)
{
    for (RqThunk **slot : {&dc.fetch, &dc.startpass, &dc.nextobs})
        if (*slot && rqthunkfn(*slot) != static_cast<void *>(*slot)) rqcbfree(*slot);
    dc.fetch = dc.startpass = dc.nextobs = nullptr;
}

struct Model {
    sh::DataSet *ds = nullptr;
    sh::Pool *pool = nullptr;
    RqAlloc *a = nullptr;
    QuantVar q[2]{};
    ClassVar cls[3]{};
    ClassVar resp[2]{};
    ClassVar wgt[3]{};
    ClassVar freq{};
    RoleBind r1{}, r2{}, r3{};
    ModelDesign md{};
    DesignCtx dc{};

    RqVarDesc *var(const char *name) { return sh::dataset_var(ds, sh::dataset_varnum(ds, name)); }
    void build(int nwgt)
    {
        std::string err;
        ds = sh::dataset_load(kData + "fetch.csv", &err);
        ASSERT_NE(ds, nullptr) << err;
        pool = sh::poolnew("test", nullptr);
        a = sh::alloc_of(pool);
        q[0].desc = var("x");
        cls[0].desc = var("g");
        cls[0].dispw = 4;
        cls[1].dispw = 3;
        cls[2].desc = var("n");
        cls[2].dispw = 4;
        resp[0].desc = var("y");
        resp[1].desc = var("g");
        const char *wn[] = {"w1", "w2", "w3"};
        for (int j = 0; j < 3; ++j) wgt[j].desc = var(wn[j]);
        freq.desc = var("f");
        r1.desc = var("r1");
        r2.desc = var("r2");
        r3.desc = var("r3");
        md.nquant = 2;
        md.quantvars = q;
        md.nclass = 3;
        md.classvars = cls;
        dc.design = &md;
        dc.nresp = 2;
        dc.resp = resp;
        dc.wgt = nwgt ? wgt : nullptr;
        dc.nwgt = nwgt;
        dc.freq = &freq;
        dc.xrole1 = &r1;
        dc.xrole2 = &r2;
        dc.xrole3 = &r3;
        ASSERT_EQ(zevalinit(&dc, a), 0);
        dc.obssrc->reader = static_cast<RqReader *>(sh::dataset_handle(ds));
    }
    ~Model()
    {
        unbind(dc);
        if (dc.obssrc) {
            zfree(zg_host->defalloc, dc.obssrc->fmtrow);
            zfree(zg_host->defalloc, dc.obssrc->rawrow);
        }
        sh::pooldel(pool);
        sh::dataset_free(ds);
    }
};

// Targets of one fetch, all set to sentinels.
struct Targets {
    double z[2], y[2], w, f, u[1];
    char cb[3][4];
    char *c[3];
    char bb[2];
    ZCharRaw b[1];
    Targets()
    {
        z[0] = z[1] = y[0] = y[1] = w = f = u[0] = S;
        std::memset(cb, 'X', sizeof cb);
        std::memset(bb, 'X', sizeof bb);
        for (int k = 0; k < 3; ++k) c[k] = cb[k];
        b[0].buf = bb;
        b[0].len = 2;
    }
};

// The letter strings the module uses and every letter alone.
int callfetch(DesignCtx *dc, const std::string &letters, Targets &t)
{
    if (letters == "z") return zfetch(dc, "z", t.z);
    if (letters == "y") return zfetch(dc, "y", t.y);
    if (letters == "c") return zfetch(dc, "c", t.c);
    if (letters == "w") return zfetch(dc, "w", &t.w);
    if (letters == "f") return zfetch(dc, "f", &t.f);
    if (letters == "u") return zfetch(dc, "u", t.u);
    if (letters == "b") return zfetch(dc, "b", t.b);
    if (letters == "zcywf") return zfetch(dc, "zcywf", t.z, t.c, t.y, &t.w, &t.f);
    if (letters == "zubywf") return zfetch(dc, "zubywf", t.z, t.u, t.b, t.y, &t.w, &t.f);
    if (letters == "zcub") return zfetch(dc, "zcub", t.z, t.c, t.u, t.b);
    if (letters == "zub") return zfetch(dc, "zub", t.z, t.u, t.b);
    if (letters == "z-u") return zfetch(dc, "z-u", t.z, t.u);  // '-' takes no argument
    ADD_FAILURE() << "unknown letters " << letters;
    return 0;
}

class Obs : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
    }
};

// ------------------------------------------------------------------ the fetch table
TEST_F(Obs, FetchTable)
{
    struct Want {
        double z0, y0, w2, w3, f, u;  // w2: mean of two weights, w3: of three
        const char *g, *n, *b;        // formatted g, formatted n, raw g
    } want[3] = {
        {1.5, 10, 3, 4, 5, 3, "ab  ", "3.00", "ab"},
        {miss(), miss(), miss(), miss(), miss(), miss(), "    ", ".   ", "  "},
        {-2, 1, 1.5, 3, 1, 12.25, "zz  ", "12.2", "zz"},
    };
    const char *specs[] = {"z", "y", "c", "w", "f", "u", "b", "zcywf", "zubywf", "zcub", "zub", "z-u"};
    for (int nw : {2, 3}) {
        for (int fmt : {0, 1}) {
            for (const char *letters : specs) {
                Model m;
                m.build(nw);
                m.dc.fetchfmt = uint8_t(fmt);
                std::string sp = letters;
                auto has = [&](char ch) { return sp.find(ch) != std::string::npos; };
                RqReader *rd = m.dc.obssrc->reader;
                ASSERT_EQ(zobsrewind(&m.dc, &m.md, nullptr), 0);
                for (int i = 0; i < 3; ++i) {
                    SCOPED_TRACE("letters " + sp + " obs " + std::to_string(i) + " weights " + std::to_string(nw) +
                                 " fetchfmt " + std::to_string(fmt));
                    ASSERT_EQ(zobsnext(&m.dc, &m.md), 1);
                    Targets t;
                    EXPECT_EQ(callfetch(&m.dc, sp, t), 1);
                    const Want &e = want[i];
                    EXPECT_EQ(bits(t.z[0]), has('z') ? bits(e.z0) : bits(S));
                    EXPECT_EQ(t.z[1], has('z') ? 0.0 : S) << "a QuantVar without a descriptor: unplaced slot";
                    EXPECT_EQ(bits(t.y[0]), has('y') ? bits(e.y0) : bits(S));
                    EXPECT_EQ(t.y[1], has('y') ? 0.0 : S) << "a character response: unplaced slot";
                    EXPECT_EQ(bits(t.w), has('w') ? bits(nw == 2 ? e.w2 : e.w3) : bits(S));
                    EXPECT_EQ(bits(t.f), has('f') ? bits(e.f) : bits(S));
                    EXPECT_EQ(bits(t.u[0]), has('u') ? bits(e.u) : bits(S));
                    EXPECT_EQ(std::string(t.bb, 2), has('b') ? e.b : "XX");
                    EXPECT_EQ(std::string(t.cb[0], 4), has('c') ? e.g : "XXXX");
                    EXPECT_EQ(std::string(t.cb[1], 4), "XXXX") << "a ClassVar without a descriptor has no slot";
                    EXPECT_EQ(std::string(t.cb[2], 4), has('c') ? e.n : "XXXX");
                    // The extra roles are stored with every fetch.
                    const double r1[] = {30, miss(), 31}, r2[] = {20, miss(), 21}, r3[] = {40, miss(), 41};
                    EXPECT_EQ(bits(m.r1.value), bits(r1[i]));
                    EXPECT_EQ(bits(m.r2.value), bits(r2[i]));
                    EXPECT_EQ(bits(m.r3.value), bits(r3[i]));
                }
                EXPECT_EQ(zobsnext(&m.dc, &m.md), 0) << "end of data";
                EXPECT_EQ(rd->nread, 3);
                EXPECT_EQ(m.ds->unprepfmt, 0) << "formatted values only of prepared variables";
            }
        }
    }
}

TEST_F(Obs, NoWeightNoFrequencyLeaveTargetsAlone)
{
    Model m;
    m.build(0);
    m.dc.freq = nullptr;
    m.dc.nwgt = 3;  // normalised to 0: there are no weight records
    zobsrewind(&m.dc, &m.md, nullptr);
    ASSERT_EQ(zobsnext(&m.dc, &m.md), 1);
    Targets t;
    EXPECT_EQ(zfetch(&m.dc, "zubywf", t.z, t.u, t.b, t.y, &t.w, &t.f), 1);
    EXPECT_EQ(m.dc.nwgt, 0);
    EXPECT_EQ(t.w, S);
    EXPECT_EQ(t.f, S);
    EXPECT_EQ(t.z[0], 1.5);
    EXPECT_EQ(t.u[0], 3.0) << "the single weight slot and the frequency slot are still in the row";
    EXPECT_EQ(t.y[0], 10.0);
    // A weight record with nwgt 0 counts as one weight.
    Model m2;
    m2.build(2);
    m2.dc.nwgt = 0;
    zobsrewind(&m2.dc, &m2.md, nullptr);
    zobsnext(&m2.dc, &m2.md);
    Targets t2;
    zfetch(&m2.dc, "w", &t2.w);
    EXPECT_EQ(m2.dc.nwgt, 1);
    EXPECT_EQ(t2.w, 2.0);
}

TEST_F(Obs, NullTargetsOfGivenLettersAreSkipped)
{
    Model m;
    m.build(2);
    zobsrewind(&m.dc, &m.md, nullptr);
    zobsnext(&m.dc, &m.md);
    double f = S;
    // "f" only, as the level pass and the weight check do, and given but null groups.
    EXPECT_EQ(zfetch(&m.dc, "f", &f), 1);
    EXPECT_EQ(f, 5.0);
    EXPECT_EQ(zfetch(&m.dc, "zcywfub", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    char *c[3] = {nullptr, nullptr, nullptr};
    ZCharRaw b[1] = {{nullptr, 2, {}}};
    EXPECT_EQ(zfetch(&m.dc, "cb", c, b), 1);
}

TEST_F(Obs, MapsAreBuiltOnFirstNeed)
{
    Model m;
    m.build(2);
    m.dc.fetchfmt = 0;
    ObsSource *os = m.dc.obssrc;
    zobsrewind(&m.dc, &m.md, nullptr);
    zobsnext(&m.dc, &m.md);
    Targets t;
    EXPECT_EQ(os->rawmap, nullptr);
    callfetch(&m.dc, "zub", t);
    ASSERT_NE(os->rawmap, nullptr);
    EXPECT_EQ(os->fmtmap, nullptr) << "a raw fetch builds only the raw map";
    RqRecMap *raw = os->rawmap;
    void *rawrow = os->rawrow;
    callfetch(&m.dc, "c", t);
    EXPECT_NE(os->fmtmap, nullptr);
    EXPECT_EQ(os->rawmap, raw) << "the raw map is kept";
    EXPECT_EQ(os->rawrow, rawrow);
    EXPECT_EQ(std::string(t.cb[0], 4), "ab  ");
}

// A record map that cannot be made leaves the observation without values:
// every requested target becomes missing (texts blank), so the observation
// is rejected, instead of going on with the previous observation's values.
TEST_F(Obs, FailedMapGivesMissingValuesNotThePreviousOnes)
{
    Model m;
    m.build(2);
    zobsrewind(&m.dc, &m.md, nullptr);
    ASSERT_EQ(zobsnext(&m.dc, &m.md), 1);
    Targets t;
    ASSERT_EQ(callfetch(&m.dc, "zcywf", t), 1);
    ASSERT_EQ(t.z[0], 1.5);
    // The maps go (as after a reset of the source) and cannot be made again.
    m.dc.obssrc->rawmap = nullptr;
    m.dc.obssrc->fmtmap = nullptr;
    sh::host().failsvc.insert("rqrecmapnew");
    ASSERT_EQ(zobsnext(&m.dc, &m.md), 1);
    for (const char *letters : {"zcywf", "zubywf"}) {
        Targets u;
        EXPECT_EQ(callfetch(&m.dc, letters, u), 1);
        EXPECT_EQ(bits(u.z[0]), MISS) << letters;
        EXPECT_EQ(bits(u.z[1]), MISS) << letters;
        EXPECT_EQ(bits(u.y[0]), MISS) << letters;
        EXPECT_EQ(bits(u.w), MISS) << letters;
        EXPECT_EQ(bits(u.f), MISS) << letters;
        if (std::string(letters) == "zcywf") {
            EXPECT_EQ(std::string(u.cb[0], 4), "    ");
            EXPECT_EQ(std::string(u.cb[1], 4), "XXXX") << "a ClassVar without a descriptor is not written";
            EXPECT_EQ(std::string(u.cb[2], 4), "    ");
        } else {
            EXPECT_EQ(bits(u.u[0]), MISS);
            EXPECT_EQ(std::string(u.bb, 2), "  ");
        }
    }
}

TEST_F(Obs, WidthWarningOncePerVariable)
{
    Model m;
    m.build(2);
    zobsrewind(&m.dc, &m.md, nullptr);
    Targets t;
    while (zobsnext(&m.dc, &m.md)) {
        callfetch(&m.dc, "zub", t);
        callfetch(&m.dc, "zcywf", t);
    }
    // n: format width 6, dispw 4. g: storage length 2 fits in 4.
    int n = 0;
    for (auto &msg : sh::host().msgs)
        if (msg.set == 172 && msg.id == 14) ++n;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(sh::lastmsg(), sh::msgf(172, 14, 1, "n", 4));
    EXPECT_EQ(sh::lastmsg(),
              "The formatted values of n are cut to the display width 4; distinct values may fall into one level.");
    EXPECT_EQ(m.cls[2].widthwarned, 1);
    EXPECT_EQ(m.cls[0].widthwarned, 0);
    // A message override in the two words after widthwarned.
    Model m2;
    m2.build(2);
    m2.cls[2].warnmsg[0] = 174;
    m2.cls[2].warnmsg[1] = 99;
    zobsrewind(&m2.dc, &m2.md, nullptr);
    zobsnext(&m2.dc, &m2.md);
    callfetch(&m2.dc, "c", t);
    EXPECT_TRUE(sh::sent(174, 99));
    EXPECT_EQ(sh::host().msgs.back().set, 174);
}

// ------------------------------------------------------------------ methods and set-up
TEST_F(Obs, EvalInitBindsOnlyEmptySlots)
{
    Model m;
    m.build(2);
    EXPECT_NE(m.dc.fetch, nullptr);
    EXPECT_EQ(rqthunkfn(m.dc.fetch), reinterpret_cast<void *>(&zfetch));
    EXPECT_EQ(rqthunkfn(m.dc.startpass), reinterpret_cast<void *>(&zobsrewind));
    EXPECT_EQ(rqthunkfn(m.dc.nextobs), reinterpret_cast<void *>(&zobsnext));
    EXPECT_EQ(m.dc.fetchfmt, 1);
    RqThunk *keep = m.dc.startpass;
    ASSERT_EQ(zevalinit(&m.dc, m.a), 0) << "a second preparation";
    EXPECT_EQ(m.dc.startpass, keep);
    // A design context whose slot the caller filled keeps it.
    DesignCtx dc{};
    ModelDesign md{};
    dc.design = &md;
    dc.nextobs = reinterpret_cast<RqThunk *>(&zobsnext2);
    ASSERT_EQ(zevalinit(&dc, m.a), 0);
    EXPECT_EQ(rqthunkfn(dc.nextobs), reinterpret_cast<void *>(&zobsnext2));
    EXPECT_NE(dc.obssrc, nullptr);
    EXPECT_EQ(dc.obssrc->alloc, m.a);
    unbind(dc);
    // No design: result 1, nothing bound, the ObsSource may exist.
    DesignCtx empty{};
    EXPECT_EQ(zevalinit(&empty, m.a), 1);
    EXPECT_NE(empty.obssrc, nullptr);
    EXPECT_EQ(empty.fetch, nullptr);
}

TEST_F(Obs, ResponsesLinkToClassVariables)
{
    Model m;
    m.build(2);
    EXPECT_EQ(m.dc.resplink[0], nullptr) << "y is no CLASS variable";
    EXPECT_EQ(m.dc.resplink[1], &m.dc.levidx[0]) << "g is ClassVar 0";
    for (int k = 0; k < 3; ++k) EXPECT_EQ(m.dc.fmtvals[k] != nullptr, true) << k;
}

TEST_F(Obs, RewindStatusAndAlternateAccess)
{
    Model m;
    m.build(2);
    EXPECT_EQ(zobsrewind(&m.dc, &m.md, &m.dc), 0);
    EXPECT_EQ(m.ds->rewindarg, &m.dc) << "the reader argument reaches the host";
    sh::host().failsvc.insert("rqdsrewind");
    EXPECT_EQ(zobsrewind(&m.dc, &m.md, nullptr), 1);
    sh::host().failsvc.clear();
    EXPECT_EQ(zobsrewind2(&m.dc, &m.md, nullptr), 0);
    int n = 0;
    while (zobsnext2(&m.dc, &m.md)) ++n;
    EXPECT_EQ(n, 3);
    DesignCtx none{};
    EXPECT_EQ(zobsnext(&none, nullptr), 0) << "no ObsSource";
    ObsSource os{};
    none.obssrc = &os;
    EXPECT_EQ(zobsnext(&none, nullptr), 0) << "no reader";
}

TEST(ObsHelpers, MissStrlen)
{
    struct Case {
        uint64_t b;
        int want;
    } cases[] = {
        {0xFFFFD10000000000ull, 1}, {0x7FF0000000000000ull, 1}, {0xFFF0000000000000ull, 1},
        {0x7FF8000000000000ull, 1}, {0x7FEFFFFFFFFFFFFFull, 0}, {0, 0}, {0x8000000000000000ull, 0},
        {0x3FF0000000000000ull, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        double x;
        std::memcpy(&x, &cases[i].b, 8);
        EXPECT_EQ(zismiss(x), cases[i].want) << "case " << i;
    }
    EXPECT_EQ(zstrlen(nullptr), 0);
    EXPECT_EQ(zstrlen(""), 0);
    EXPECT_EQ(zstrlen("abc"), 3);
    EXPECT_EQ(bits(zmissval()), MISS);
}

}  // namespace
