// Design description and constructed-effect records: the procedure writes
// them by byte offset, the module reads them by field, so the two views must
// agree. Each check writes a value at the layout's offset into raw bytes and
// reads it back through the record.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "abi/rqdesign.h"

namespace {

// A zeroed, 8-aligned buffer the size of R. put copies a value's bytes to a byte offset with
// memcpy, so no misaligned store occurs, and rec views the bytes as the record.
template <typename R> struct Raw {
    alignas(8) unsigned char b[sizeof(R)] = {};
    template <typename V> void put(size_t off, V v) { std::memcpy(b + off, &v, sizeof v); }
    R *rec() { return reinterpret_cast<R *>(b); }
};

// Each record's size must equal the size the procedure lays out.
TEST(Records, Sizes)
{
    struct Case { const char *name; size_t got, want; };
    const Case cases[] = {
        {"ModelDesign", sizeof(ModelDesign), 312}, {"ClassVar", sizeof(ClassVar), 160},
        {"QuantVar", sizeof(QuantVar), 160},       {"GlmEffect", sizeof(GlmEffect), 216},
        {"UsageMask", sizeof(UsageMask), 40},      {"StdAccum", sizeof(StdAccum), 56},
        {"EftVar", sizeof(EftVar), 208},           {"SplineControl", sizeof(SplineControl), 112},
        {"PolyControl", sizeof(PolyControl), 136}, {"LagControl", sizeof(LagControl), 88},
        {"SubjTable", sizeof(SubjTable), 24},      {"ClassRaw", sizeof(ClassRaw), 16},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i << " " << cases[i].name;
    // 24 + 2×4 + 3×4 = 44.
    EXPECT_EQ(subjnode_size(3), 44u) << "header 24, two ints, three key ints";
}

TEST(Records, ModelDesignAsTheProcedureWritesIt)
{
    Raw<ModelDesign> r;
    ClassVar cv[2]{};
    GlmEffect ge[1]{};
    // Each value is written at the offset the procedure uses, then read back below by field name.
    r.put<int32_t>(0, 7);
    r.put<uint8_t>(4, MDFLAG_NOINT | MDFLAG_FULLRANK);
    r.put<uint8_t>(5, MDFLAG2_KEEPALL);
    r.put<uint8_t>(12, 0x5a);  // last of the seven further flag bytes
    r.put<int32_t>(16, 2);
    r.put<ClassVar *>(24, cv);
    r.put<int32_t>(104, 1);
    r.put<GlmEffect *>(112, ge);
    r.put<int32_t>(140, REFLEV_LAST);
    r.put<int32_t>(148, 99);  // second carried word
    r.put<char>(152, ' ');
    r.put<int32_t>(196, 20);
    r.put<int32_t>(272, 3);
    r.put<uint8_t>(288, 1);
    r.put<int32_t>(304, 1012);
    const ModelDesign *md = r.rec();
    EXPECT_EQ(md->ncols, 7);
    // 0x50 is NOINT (0x40) together with FULLRANK, so FULLRANK is 0x10.
    EXPECT_EQ(md->flags, 0x50);
    EXPECT_EQ(md->flags2, 0x40);
    EXPECT_EQ(md->flagsx[6], 0x5a);
    EXPECT_EQ(md->nclass, 2);
    EXPECT_EQ(md->classvars, cv);
    EXPECT_EQ(md->neff, 1);
    EXPECT_EQ(md->effects, ge);
    // REFLEV_LAST is -2.
    EXPECT_EQ(md->defref, -2);
    EXPECT_EQ(md->keepw[1], 99);
    EXPECT_EQ(md->sepchar, ' ');
    EXPECT_EQ(md->namelimit, 20);
    EXPECT_EQ(md->nlagtab, 3);
    EXPECT_EQ(md->ready, 1);
    EXPECT_EQ(md->severity, 1012);
}

TEST(Records, ClassVarReferenceTextDoesNotOverlapItsIndex)
{
    Raw<ClassVar> r;
    static const char ref[] = "b";
    // The 8-byte pointer at 104 ends before the index at 112, and the given reference at 116
    // follows it.
    r.put<const char *>(104, ref);
    r.put<int32_t>(112, REFLEV_TEXT);
    r.put<int32_t>(116, REFLEV_FIRST);
    r.put<int32_t>(136, 1);
    r.put<int32_t>(56, 12);
    const ClassVar *cv = r.rec();
    EXPECT_STREQ(cv->reflev, "b");
    // REFLEV_TEXT is -3 and REFLEV_FIRST is -1.
    EXPECT_EQ(cv->refidx, -3);
    EXPECT_EQ(cv->refgiven, -1);
    EXPECT_EQ(cv->hidelabel, 1);
    EXPECT_EQ(cv->maxrawlen, 12);
}

TEST(Records, EffectAndConstructedEffectSpotOffsets)
{
    Raw<GlmEffect> g;
    g.put<int32_t>(108, 5);
    g.put<uint8_t>(201, 1);
    const GlmEffect *ge = g.rec();
    EXPECT_EQ(ge->sizew108, 5);
    EXPECT_EQ(ge->splitcopy, 1);

    Raw<EftVar> e;
    // This block checks the effect's split-copy flag at byte 201, the part's type, group start and
    // separator, the spline's knot method, degree and upper bound, and the polynomial's
    // standardizing source.
    e.put<int32_t>(32, CEFTYPE_POLY);
    e.put<int32_t>(124, 4);
    e.put<uint8_t>(133, 1);
    e.put<char>(176, '_');
    const EftVar *ev = e.rec();
    EXPECT_EQ(ev->ceftype, 4);
    EXPECT_EQ(ev->grpfirst, 4);
    EXPECT_EQ(ev->sharesvals, 1);
    EXPECT_EQ(ev->esepchar, '_');

    Raw<SplineControl> s;
    s.put<uint8_t>(2, KNOTM_PERCENTILE);
    s.put<int32_t>(40, 3);
    s.put<double>(64, 2.5);
    // KNOTM_PERCENTILE is 5, and POLYSRC_RANGE below is 3.
    EXPECT_EQ(s.rec()->knotmethod, 5);
    EXPECT_EQ(s.rec()->degree, 3);
    EXPECT_EQ(s.rec()->upperbound, 2.5);

    Raw<PolyControl> p;
    p.put<uint8_t>(5, POLYSRC_RANGE);
    p.put<int32_t>(128, 1);
    EXPECT_EQ(p.rec()->stdsource, 3);
    EXPECT_EQ(p.rec()->prodmarklen, 1);

    Raw<LagControl> l;
    l.put<int32_t>(48, 6);  // main subject table, inline: its count
    // The split variable sits before the inline subject table, which starts at 48 with its count.
    l.put<int32_t>(28, -1);
    EXPECT_EQ(l.rec()->subjects.nsubj, 6);
    EXPECT_EQ(l.rec()->splitvar, -1);
}

TEST(Records, CodeSets)
{
    struct Case { const char *name; int got, want; };
    // The flag bits and code values are pinned to the numbers both sides read.
    const Case cases[] = {
        {"MDFLAG_NONAMES", MDFLAG_NONAMES, 0x01}, {"MDFLAG_NOINT", MDFLAG_NOINT, 0x40},
        {"MDFLAG2_NOSPLIT", MDFLAG2_NOSPLIT, 0x04}, {"MDFLAG2_SPLITCOLS", MDFLAG2_SPLITCOLS, 0x20},
        {"MDFLAG2_UNIQUE", MDFLAG2_UNIQUE, 0x80}, {"CEFTYPE_LAG", CEFTYPE_LAG, 5},
        {"KNOTM_FULLLIST", KNOTM_FULLLIST, 6}, {"SPLBASIS_AUTO", SPLBASIS_AUTO, 3},
        {"SPLCOLS_KNOTS", SPLCOLS_KNOTS, 0}, {"POLYSTD_BOTH", POLYSTD_BOTH, 3},
        {"POLYSRC_FREQWGT", POLYSRC_FREQWGT, 2},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i << " " << cases[i].name;
}

}  // namespace
