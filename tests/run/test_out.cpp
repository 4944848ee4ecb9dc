// The output helpers and the output-object protocol: the call order a table
// writer produces (from the stand-in's call log), method lookup through class
// chains and buckets, failed calls and step code 120, and the rule that no
// call is made on a table or note the host did not return.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "run/zout.h"
#include "host/kernel/shhost.h"
#include "host/out/shout.h"


namespace {

using Lines = std::vector<std::string>;

constexpr int32_t SOFT = int32_t(0x8001f835u);   // class 0x1f800, code 0x35: tolerated
// Unlike SOFT, this status makes the tests expect step code 120 wherever a call returns it.
constexpr int32_t HARD = int32_t(0x80054321u);   // any other negative status

// Fixture: ot is the writer state under test; est and src are the cells the columns are bound to,
// so changing them between zotrow calls changes the row values.
struct Out : ::testing::Test {
    OutTable ot{};
    double est = 0;
    // No terminator: the memset in SetUp fills it with blanks, so each memcpy leaves blank
    // padding, and its eight bytes match the charwidth 8 in twocolumns.
    char src[8];
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        sh::out_reset();
        // The parent must be set before any helper: NoOutTableOrNoParentMeansNoCalls shows that an
        // OutTable without a parent makes no calls at all.
        ot.parent = sh::out_parent();
        // Joined with the table name in twocolumns' template path, giving "Stat.Velta.Pair" in the
        // expected log.
        ot.outpath = rqstrnew("Stat.Velta", 10);
        std::memset(src, ' ', sizeof src);
    }
    void TearDown() override { sh::out_reset(); }

    // The writer's sequence for a two-column table (a double and a character
    // column), two rows; the caller sets the note and second title first.
    void twocolumns()
    {
        // With a null title handle, the text "Two Columns" (11 bytes) is used both as the create
        // label and as the Title attribute; ColumnHelperEntries shows that a handle takes its
        // place when given.
        zotbegin(&ot, nullptr, "Two Columns", 11, "Pair");
        zotlabel(&ot, rqstrnew("Pair label", 10));
        // 114 is a message id: the expected log shows the column label as m(114), not as a
        // literal.
        zotcoln(&ot, &est, 114, "Estimate");
        // Width 8 matches src; with message id 0 the literal "Source label" becomes the label.
        zotcolc(&ot, 8, src, 0, "Source", "Source label");
        zotcolend(&ot);
        // The path is outpath and the table name joined by a dot, "Stat.Velta.Pair", as the
        // template call's tmplcol shows.
        zottmpl(&ot, nullptr, rqstrfmt("%k.%k", -1, ot.outpath, rqstrnew("Pair", 4)));
        // Each zotrow reads the bound cells, so est and src are set just before each call;
        // "second" fully covers "first".
        est = 0.25;
        std::memcpy(src, "first", 5);
        zotrow(&ot);
        est = 0.75;
        std::memcpy(src, "second", 6);
        zotrow(&ot);
        zotend(&ot);
    }
};

std::string m(int id) { return sh::msgf(1054, id); }

TEST_F(Out, TwoColumnTableWithoutNote)
{
    twocolumns();
    // No note and no second title: FirstSpace is 1 and publish gets only the template handle. In
    // the next test a second title gives FirstSpace 0, and the note adds a create, a noteobj
    // attribute and a release.
    const Lines want = {
        "create P1 {kind t:qxr, subkind t:data, newobj o:out, minus1 i:-1, name s:Pair, label s:Two Columns}",
        "setattr T1 {attrname s:Title, value s:Two Columns}",
        "setattr T1 {attrname s:FirstSpace, value i:1}",
        "set T1 {tablabel s:Pair label}",
        "column T1 {celltype i:5, cell cell, label s:" + m(114) + ", name s:Estimate}",
        "column T1 {celltype i:6, charwidth i:8, cell cell, label s:Source label, name s:Source}",
        "colend T1",
        "template P1 {pos o:out, pos o:T1, tmplcol s:Stat.Velta.Pair}",
        "row T1",
        "row T1",
        "close T1",
        "publish P1 {pos o:M1}",
    };
    EXPECT_EQ(sh::out_calltext(), want);
    auto calls = sh::out_calls();
    ASSERT_EQ(calls.size(), want.size());
    // Call 4 is the first column; its second attribute carries the address of est rather than a
    // value.
    EXPECT_EQ(calls[4].attrs[1].p, &est) << "the double column is bound to the writer's cell";
    EXPECT_EQ(calls[5].attrs[2].p, src) << "the character column is bound to the writer's buffer";
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].rc, 0) << "call " << i;
    // zotend clears both handles, so later helpers on this OutTable find no current table (see
    // HelpersWithoutCurrentTableCallNothing).
    EXPECT_EQ(ot.table, nullptr);
    EXPECT_EQ(ot.tmpl, nullptr);
    EXPECT_TRUE(sh::host().steprc.empty());
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    ASSERT_EQ(tabs[0].rows.size(), 2u);
    EXPECT_EQ(tabs[0].rows[0][0].d, 0.25);
    EXPECT_EQ(tabs[0].rows[1][1].s, "second");
}

TEST_F(Out, TwoColumnTableWithNoteAndSecondTitle)
{
    ot.title2 = rqstrnew("Second line", 11);
    ot.note = rqstrnew("A note.", 7);
    twocolumns();
    const Lines want = {
        "create P1 {kind t:qxr, subkind t:data, newobj o:out, minus1 i:-1, name s:Pair, label s:Two Columns}",
        "setattr T1 {attrname s:Title, value s:Two Columns}",
        "setattr T1 {attrname s:Title2, value s:Second line}",
        "setattr T1 {attrname s:FirstSpace, value i:0}",
        "set T1 {tablabel s:Pair label}",
        "column T1 {celltype i:5, cell cell, label s:" + m(114) + ", name s:Estimate}",
        "column T1 {celltype i:6, charwidth i:8, cell cell, label s:Source label, name s:Source}",
        "colend T1",
        "template P1 {pos o:out, pos o:T1, tmplcol s:Stat.Velta.Pair}",
        "row T1",
        "row T1",
        "close T1",
        "create P1 {kind t:title, subkind t:template, newobj o:out, minus1 i:-1, zero371 i:0, notetext s:A note., note99 i:99}",
        "publish P1 {pos o:M1, noteobj o:N1}",
        "release N1",
    };
    EXPECT_EQ(sh::out_calltext(), want);
    EXPECT_EQ(ot.note, nullptr) << "zotend consumes the note";
    EXPECT_NE(ot.title2, nullptr) << "the second title stays the writer's";
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs[0].note, "A note.");
    EXPECT_EQ(tabs[0].title2, "Second line");
}

TEST_F(Out, NoOutTableOrNoParentMeansNoCalls)
{
    double d = 0;
    int32_t i = 0;
    char c[4];
    OutTable noparent{};
    // A null OutTable and one with a null parent must both be no-ops for every helper, including
    // those given null handles.
    for (OutTable *t : {static_cast<OutTable *>(nullptr), &noparent}) {
        zotbegin(t, nullptr, "T", 1, "T");
        zotlabel(t, nullptr);
        zotattrn(t, "a", 1);
        zotattrs(t, "a", nullptr);
        zotcoln(t, &d, 1, "a");
        zotcolnt(t, &d, "l", 1, "a", "b");
        zotcolnh(t, &d, rqstrnew("l", 1), nullptr, nullptr);
        zotcolf(t, &i, 1, "a", 4);
        zotcolnm(t, &i, "l", 1, 0, "a", "b");
        zotcolc(t, 4, c, 1, "a", "l");
        zotcolct(t, 4, c, "l", 1, "a", "b");
        zotcolch(t, 4, c, nullptr, nullptr, nullptr);
        zotcolend(t);
        zottmpl(t, "p", nullptr);
        zottmplx(t, "p", nullptr, 1);
        zotrow(t);
        zotend(t);
    }
    EXPECT_TRUE(sh::out_calls().empty());
}

TEST_F(Out, HelpersWithoutCurrentTableCallNothing)
{
    twocolumns();
    size_t before = sh::out_calls().size();
    // A pending note with no table must still be freed by zotend, with nothing logged.
    ot.note = rqstrnew("pending", 7);
    zotlabel(&ot, rqstrnew("x", 1));
    zotattrn(&ot, "n", 1);
    zotcoln(&ot, &est, 0, "Estimate");
    zotcolend(&ot);
    zottmpl(&ot, "path", nullptr);
    zotrow(&ot);
    zotend(&ot);
    EXPECT_EQ(sh::out_calls().size(), before);
    EXPECT_EQ(ot.note, nullptr) << "zotend clears the note even without a table";
}

TEST_F(Out, CreateFailureLeavesNoTable)
{
    // Fails the first create with a hard status, so the later helpers in twocolumns find no table
    // and log nothing more.
    sh::out_fail(RQOM_CREATE, HARD, 1);
    twocolumns();
    Lines calls = sh::out_calltext();
    ASSERT_EQ(calls.size(), 1u) << "only the failed 147";
    EXPECT_EQ(sh::host().steprc, std::vector<int>{120});
    EXPECT_TRUE(sh::out_tables().empty());
}

TEST_F(Out, FailedTitleStillFollowedBySecondTitleAndFirstSpace)
{
    ot.title2 = rqstrnew("Second", 6);
    sh::out_fail(RQOM_SETATTR, HARD, 1);
    zotbegin(&ot, nullptr, "T", 1, "Tab");
    EXPECT_NE(ot.table, nullptr) << "the table stays current";
    const Lines want = {
        "create P1 {kind t:qxr, subkind t:data, newobj o:out, minus1 i:-1, name s:Tab, label s:T}",
        "setattr T1 {attrname s:Title, value s:T}",
        "setattr T1 {attrname s:Title2, value s:Second}",
        "setattr T1 {attrname s:FirstSpace, value i:0}",
    };
    EXPECT_EQ(sh::out_calltext(), want);
    EXPECT_EQ(sh::out_calls()[1].rc, HARD);
    EXPECT_EQ(sh::host().steprc, std::vector<int>{120});
    EXPECT_TRUE(sh::sent(-1, HARD)) << "the host reported the status";
}

TEST_F(Out, FailedCloseAndPublishAreFollowedByTheRest)
{
    struct Case { int method; size_t failat; };
    // failat is the failing call's index in the fourteen-call sequence with a note: close is call
    // 10, the note's create 11, publish 12.
    const Case cases[] = {{RQOM_CLOSE, 10}, {RQOM_PUBLISH, 12}, {RQOM_CREATE, 11}};
    for (size_t k = 0; k < std::size(cases); ++k) {
        sh::out_reset();
        sh::reset();
        ot = OutTable{};
        ot.parent = sh::out_parent();
        ot.outpath = rqstrnew("Stat.Velta", 10);
        ot.note = rqstrnew("N", 1);
        int nth = cases[k].method == RQOM_CREATE ? 2 : 1;  // the note's 147, not the table's
        sh::out_fail(cases[k].method, HARD, nth);
        twocolumns();
        Lines calls = sh::out_calltext();
        auto log = sh::out_calls();
        ASSERT_GT(log.size(), cases[k].failat) << "case " << k;
        EXPECT_EQ(log[cases[k].failat].rc, HARD) << "case " << k;
        EXPECT_EQ(sh::host().steprc, std::vector<int>{120}) << "case " << k;
        // When the note's create fails there is no note object, so publish lacks noteobj and no
        // release follows: 13 calls in all.
        if (cases[k].method == RQOM_CREATE) {
            // No note object: publish with the template handle alone, nothing to release.
            ASSERT_EQ(calls.size(), 13u) << "case " << k;
            EXPECT_EQ(calls[12], "publish P1 {pos o:M1}") << "case " << k;
        } else {
            ASSERT_EQ(calls.size(), 14u) << "case " << k;
            EXPECT_EQ(calls[10], "close T1") << "case " << k;
            EXPECT_EQ(calls[11].substr(0, 10), "create P1 ") << "case " << k;
            EXPECT_EQ(calls[12], "publish P1 {pos o:M1, noteobj o:N1}") << "case " << k;
            EXPECT_EQ(calls[13], "release N1") << "case " << k;
        }
    }
}

TEST_F(Out, SoftStatusPassesSilently)
{
    // The row call returns SOFT: it must be handed to the host yet add no step code, and zoutrc
    // maps it to its class 0x1f800.
    sh::out_fail(RQOM_ROW, SOFT);
    twocolumns();
    EXPECT_TRUE(sh::host().steprc.empty());
    EXPECT_TRUE(sh::sent(-1, SOFT)) << "a tolerated status is still handed to the host";
    EXPECT_EQ(zoutrc(SOFT), 0x1f800);
}

TEST_F(Out, FailedTemplateBindPublishesNothing)
{
    // The template call fails, so ot.tmpl stays null; zotend then closes the table but makes no
    // note object and publishes nothing, yet still frees the note.
    sh::out_fail(RQOM_TEMPLATE, HARD);
    ot.note = rqstrnew("N", 1);
    twocolumns();
    Lines calls = sh::out_calltext();
    ASSERT_EQ(calls.size(), 11u);
    EXPECT_EQ(calls.back(), "close T1") << "closed, but no note and no publishing without a template handle";
    EXPECT_EQ(ot.note, nullptr);
}

TEST_F(Out, FormattedColumnWidth)
{
    struct Case { int width; int want; };
    // Traces the width rule: 0 and -3 both give 4, and a positive width is kept as given.
    const Case cases[] = {{0, 4}, {-3, 4}, {1, 1}, {7, 7}};
    int32_t cell = 0;
    for (size_t k = 0; k < std::size(cases); ++k) {
        sh::out_reset();
        ot.parent = sh::out_parent();
        zotbegin(&ot, nullptr, "T", 1, "T");
        zotcolf(&ot, &cell, 0, "ID", cases[k].width);
        zotcolf(&ot, &cell, 114, "ID2", cases[k].width);
        Lines calls = sh::out_calltext();
        // Create, Title and FirstSpace come first, so the two columns are calls 3 and 4.
        ASSERT_EQ(calls.size(), 5u) << "case " << k;
        std::string w = std::to_string(cases[k].want);
        EXPECT_EQ(calls[3], "column T1 {celltype i:3, cell cell, fmtwidth i:" + w + ", format s:BEST, name s:ID}") << "case " << k;
        EXPECT_EQ(calls[4], "column T1 {celltype i:3, cell cell, label s:" + m(114) + ", fmtwidth i:" + w + ", format s:BEST, name s:ID2}")
            << "case " << k;
        zotend(&ot);
    }
}

TEST_F(Out, ColumnHelperEntries)
{
    int32_t ic = 0;
    char cc[6];
    // A title handle is given, so the text "ignored" is not used: both the create label and the
    // Title come from the handle.
    zotbegin(&ot, rqstrnew("Handle title", 12), "ignored", 7, "Cols");
    zotcolnt(&ot, &est, "Cutoff label", 6, "Cutoff", "Cutoff");
    zotcolnt(&ot, &est, nullptr, 0, "None", "None");       // no label text: nothing
    zotcolnh(&ot, &est, rqstrnew("FN", 2), rqstrnew("FN1", 3), rqstrnew("FN", 2));
    zotcolnh(&ot, &est, nullptr, rqstrnew("X", 1), nullptr);  // no label handle: nothing
    zotcolnm(&ot, &ic, "Source ID", 9, 0, "SourceID", "ID");
    // With no label text, message id 114 supplies the label, as the expected log shows.
    zotcolnm(&ot, &ic, nullptr, 114, 3, "PairID", "ID");
    // A nonzero message id wins over the literal label "not used".
    zotcolc(&ot, 6, cc, 114, "ByMsg", "not used");
    zotcolc(&ot, 6, cc, 0, "NoLabel", nullptr);
    zotcolct(&ot, 6, cc, "At label", 2, "At", "At");
    zotcolch(&ot, 6, cc, rqstrnew("L", 1), rqstrnew("N", 1), rqstrnew("C", 1));
    zotattrn(&ot, "leftwidth", 41);
    zotattrs(&ot, "alpha", rqstrnew("95", 2));
    // zottmplx adds the graph and plotflag attributes to the template call and leaves ot.tmpl set
    // until zotend.
    zottmplx(&ot, "Stat.Velta.AUC", nullptr, 1);
    const Lines want = {
        "create P1 {kind t:qxr, subkind t:data, newobj o:out, minus1 i:-1, name s:Cols, label s:Handle title}",
        "setattr T1 {attrname s:Title, value s:Handle title}",
        "setattr T1 {attrname s:FirstSpace, value i:1}",
        "column T1 {celltype i:5, cell cell, label s:Cutoff, name s:Cutoff, tmplcol s:Cutoff}",
        "column T1 {celltype i:5, cell cell, label s:FN, name s:FN1, tmplcol s:FN}",
        "column T1 {celltype i:3, cell cell, label s:Source ID, name s:SourceID, tmplcol s:ID}",
        "column T1 {celltype i:3, cell cell, label s:" + m(114) + ", name s:PairID, tmplcol s:ID}",
        "column T1 {celltype i:6, charwidth i:6, cell cell, label s:" + m(114) + ", name s:ByMsg}",
        "column T1 {celltype i:6, charwidth i:6, cell cell, name s:NoLabel}",
        "column T1 {celltype i:6, charwidth i:6, cell cell, label s:At, name s:At, tmplcol s:At}",
        "column T1 {celltype i:6, charwidth i:6, cell cell, label s:L, name s:N, tmplcol s:C}",
        "setattr T1 {attrname s:leftwidth, value i:41}",
        "setattr T1 {attrname s:alpha, value s:95}",
        "template P1 {pos o:out, pos o:T1, tmplcol s:Stat.Velta.AUC, graph g:null, plotflag b:1}",
    };
    EXPECT_EQ(sh::out_calltext(), want);
    EXPECT_NE(ot.tmpl, nullptr);
    zotend(&ot);
}

// ------------------------------------------------------------------ zobjcall on hand-made class records
struct Seen {
    RqOutObj *obj;
    void *mdata;
    int mint, count;
    RqAttr *attrs;
    int calls;
};
Seen g_seen;

// Records each dispatch in g_seen and returns mint * 10, so the result shows which record was
// reached; for example r9's mint 90 gives 900.
int rec(RqOutObj *obj, void *mdata, int mint, int count, RqAttr *attrs)
{
    // calls counts dispatches within one case; the loop zeroes g_seen at 884.
    g_seen = {obj, mdata, mint, count, attrs, g_seen.calls + 1};
    return mint * 10;
}

TEST(OutObjCall, ChainBucketsAndMask)
{
    // Class A (mask 3): methods 5 and 9 share bucket 1, 9 at the head; class B
    // (mask 0, one bucket): 12 and another 5; A's 5 comes first in chain order.
    RqOutMethod r5{}, r9{}, r12{}, r5b{};
    r5.fn = r9.fn = r12.fn = r5b.fn = rec;
    r5.mint = 50;
    r9.mint = 90;
    r12.mint = 120;
    r5b.mint = 55;
    int d5, d9, d12, d5b;
    // Entry fields as used here: the next entry in the bucket, the method data, the method record,
    // the method number, then a 0.
    RqOutEntry e5{nullptr, &d5, &r5, 5, 0}, e9{&e5, &d9, &r9, 9, 0};
    RqOutEntry e5b{nullptr, &d5b, &r5b, 5, 0}, e12{&e5b, &d12, &r12, 12, 0};
    // Traced by the cases: the bucket is method & mask. Both 5 & 3 and 9 & 3 are 1, so both sit in
    // ha[1]. 12 & 3 is 0, which is empty in A, so the lookup reaches B, whose mask 0 sends every
    // method to hb[0].
    RqOutEntry *ha[4] = {nullptr, &e9, nullptr, nullptr}, *hb[1] = {&e12};
    RqOutClass a{}, b{};
    a.buckets = ha;
    a.mask = 3;
    a.next = &b;
    b.buckets = hb;
    b.mask = 0;
    // The object's class is A; a null start in zobjcall begins there, and a non-null start begins
    // at the class given.
    RqOutObj obj{&a};
    RqAttr attrs[2] = {rqa_int(1, 1), rqa_int(2, 2)};

    struct Case { RqOutClass *start; int method; int want; void *mdata; int mint; };
    const Case cases[] = {
        {nullptr, 5, 500, &d5, 50},     // second entry of A's bucket 1
        {nullptr, 9, 900, &d9, 90},     // head of A's bucket 1
        {nullptr, 12, 1200, &d12, 120}, // found in B
        {&b, 5, 550, &d5b, 55},         // starting at B skips A
        {nullptr, 13, RQST_NOMETHOD, nullptr, 0},  // A's bucket 1 and B: no 13
        {nullptr, 1, RQST_NOMETHOD, nullptr, 0},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        g_seen = Seen{};
        // count and attrs must reach the method unchanged, as checked below.
        int rc = zobjcall(&obj, cases[k].start, cases[k].method, 2, attrs);
        EXPECT_EQ(rc, cases[k].want) << "case " << k;
        if (cases[k].mdata) {
            EXPECT_EQ(g_seen.calls, 1) << "case " << k;
            EXPECT_EQ(g_seen.obj, &obj) << "case " << k;
            EXPECT_EQ(g_seen.mdata, cases[k].mdata) << "case " << k;
            EXPECT_EQ(g_seen.mint, cases[k].mint) << "case " << k;
            EXPECT_EQ(g_seen.count, 2) << "case " << k;
            EXPECT_EQ(g_seen.attrs, attrs) << "case " << k;
        } else {
            EXPECT_EQ(g_seen.calls, 0) << "case " << k;
        }
    }
}

TEST_F(Out, MissingMethodIsReportedWithStepCode120)
{
    int rc = zobjcall(ot.parent, nullptr, 2827, 0, nullptr);  // no such method (2826 renders graphs)
    EXPECT_EQ(rc, RQST_NOMETHOD);
    // The status is negative as an int32_t, like HARD, so zoutrc treats it as a failure.
    EXPECT_EQ(uint32_t(rc), 0x80008001u);
    // zoutrc hands the status to the host and records step code 120, as checked next.
    zoutrc(rc);
    EXPECT_TRUE(sh::sent(-1, RQST_NOMETHOD));
    EXPECT_EQ(sh::host().steprc, std::vector<int>{120});
    EXPECT_EQ(zobjcall(nullptr, nullptr, 147, 0, nullptr), RQST_NOMETHOD) << "no object";
}

TEST_F(Out, LabelSetterMissingCountsAsMissingMethod)
{
    zotbegin(&ot, nullptr, "T", 1, "T");
    ASSERT_NE(ot.table, nullptr);
    // A class with no buckets has no methods, so the label setter's lookup ends as for a missing
    // method.
    RqOutClass bare{};
    RqOutObj fake{&bare};
    RqOutObj *real = ot.table;
    ot.table = &fake;
    zotlabel(&ot, rqstrnew("L", 1));
    EXPECT_EQ(sh::host().steprc, std::vector<int>{120});
    // The real table is put back so zotend closes the object the host made.
    ot.table = real;
    zotend(&ot);
}

}  // namespace
