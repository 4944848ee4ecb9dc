// Observation status on hand-built designs and small CSV fixtures.
//
// tests/data/status.csv: one observation per status case (row numbers below).
// The base design: ClassVars a (levels p q), b (levels 1 2 3), k (u v; also
// a response), c (m; no effect uses it); QuantVars x (centre 10, halfrange 5)
// and z (halfrange 0); effects E0 x, E1 a (combos p, q), E2 a*b (combos
// (p,1) (p,2) (q,3), radix 3 1), E3 x*z; responses y, k; weight w;
// frequency fr; extra roles r1, r2, r3.
//
//   row  what                         base   why
//   0    all fine                     0
//   1    w = 0                        01     ZEROWGT allows it
//   2    w = -1                       01     always
//   3    fr missing                   01
//   4    a = r (unknown)              2A     08+02, then E1 and E2 have no row: 22
//   5    x missing                    32     10+02, E0 and E3 products missing: 20
//   6    y missing                    04
//   7    k = w: response level        04     not 0A
//   8    r2 missing                   02
//   9    r3 missing                   04
//   10   r1 missing                   04
//   11   a*b = (q,1) not in E2        22
//   12   a*b = (q,3)                  0      row 2
//   13   c = n, no effect uses c      0A     0x02 stays without constructed effects
//   14   a*b = (p,2)                  0      row 1
//   15   a = r and b = 9              2A
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "design/zobsstat.h"
#include "abi/rqbind.h"
#include "base/zglobal.h"
#include "base/zmem.h"
#include "base/ztree.h"
#include "host/data/shdata.h"
#include "host/kernel/shhost.h"


namespace {

// Fixture directory. Each Design::load appends a CSV name to it, so the fixtures are read from the
// source tree rather than the working directory.
const std::string kData = std::string(KV_SOURCE_DIR) + "/tests/data/";

// Level texts of one ClassVar: level order as given, sorted lookup table.
struct Levels {
    // store owns the texts, padded to the display width. lev and sorted hold char pointers into
    // those strings, so classvar fills store completely before it takes any pointer; a later
    // push_back could move the string buffers.
    std::vector<std::string> store;
    std::vector<char *> lev, sorted;
    // map[i] is the level index (position in lev) of the i-th sorted text, so a hit in sorttexts
    // is turned back into level order. For texts {"v","u"}, sorted would be {"u ","v "} and map
    // {1,0}.
    std::vector<int32_t> map;
};

// Holds every record a hand-built design points to. The ModelDesign gets data() pointers of cls,
// q, eff and cefs in finish, so nothing may be added to those vectors after finish. levels and
// ints are deques so that adding an element never moves the earlier ones whose storage the records
// already reference.
struct Design {
    sh::DataSet *ds = nullptr;
    sh::Pool *pool = nullptr;
    std::deque<Levels> levels;
    std::vector<ClassVar> cls;
    std::vector<QuantVar> q;
    std::vector<GlmEffect> eff;
    std::vector<EftVar> cefs;
    std::deque<std::vector<int32_t>> ints;  // member lists and tables
    // Effect scratch, 16 bytes per effect: the product double at offset 0 and the combination row
    // int32 at offset 8, as prod and row read them.
    std::vector<uint8_t> scratch;
    ClassVar resp[2]{}, wgt{}, frq{};
    RoleBind r1{}, r2{}, r3{};
    ModelDesign md{};
    DesignCtx dc{};

    // Must run first: var() looks names up in ds, and finish hands the pool's allocator to
    // zevalinit.
    void load(const char *file)
    {
        std::string err;
        ds = sh::dataset_load(kData + file, &err);
        ASSERT_NE(ds, nullptr) << err;
        pool = sh::poolnew("design", nullptr);
    }
    // Slots whose thunk function is the slot itself hold a plain function pointer and are left
    // alone; the others go back through rqcbfree. The two row buffers come from the host's default
    // allocator, not the pool, so they are freed separately before the pool and data set.
    ~Design()
    {
        for (RqThunk **slot : {&dc.fetch, &dc.startpass, &dc.nextobs})
            if (*slot && rqthunkfn(*slot) != static_cast<void *>(*slot)) rqcbfree(*slot);
        if (dc.obssrc) {
            zfree(zg_host->defalloc, dc.obssrc->fmtrow);
            zfree(zg_host->defalloc, dc.obssrc->rawrow);
        }
        sh::pooldel(pool);
        sh::dataset_free(ds);
    }
    RqVarDesc *var(const char *n) { return sh::dataset_var(ds, sh::dataset_varnum(ds, n)); }
    // Keeps a copy in the ints deque and returns a pointer that stays valid for the Design's
    // lifetime, as member lists, combo tables and radixes need.
    int32_t *list(std::vector<int32_t> v)
    {
        ints.push_back(std::move(v));
        return ints.back().data();
    }
    // Pads or cuts each text to dispw with spaces (for example "p" with dispw 2 becomes "p "), the
    // same width the fetch writes. It builds the level-order table and a sorted table through an
    // index sort. It returns the ClassVar index that effect member lists use.
    int classvar(const char *name, int dispw, std::vector<std::string> texts)
    {
        ClassVar cv{};
        cv.desc = var(name);
        cv.dispw = dispw;
        levels.emplace_back();
        Levels &L = levels.back();
        for (auto &t : texts) {
            std::string s = t;
            s.resize(size_t(dispw), ' ');
            L.store.push_back(s);
        }
        for (auto &s : L.store) L.lev.push_back(s.data());
        std::vector<int> idx(texts.size());
        for (size_t i = 0; i < idx.size(); ++i) idx[i] = int(i);
        // Compares the padded strings, so the order matches the bytes the lookup will see; for b
        // {"1","2","3"} the order and map stay as given.
        std::sort(idx.begin(), idx.end(), [&](int x, int y) { return L.store[size_t(x)] < L.store[size_t(y)]; });
        for (int i : idx) {
            L.sorted.push_back(L.lev[size_t(i)]);
            L.map.push_back(i);
        }
        // The ClassVar is copied into cls, but its three table pointers refer into the Levels
        // element, which the deque keeps in place.
        cv.nclasses = int(texts.size());
        cv.levtexts = L.lev.data();
        cv.sorttexts = L.sorted.data();
        cv.sortmap = L.map.data();
        cls.push_back(cv);
        return int(cls.size()) - 1;
    }
    // centre and halfrange drive standardization: x = 12 with centre 10 and halfrange 5 gives (12
    // - 10) / 5 = 0.4, as ValuesOfAUsableObservation checks.
    int quantvar(const char *name, double centre, double halfrange)
    {
        QuantVar v{};
        v.desc = var(name);
        v.centre = centre;
        v.halfrange = halfrange;
        q.push_back(v);
        return int(q.size()) - 1;
    }
    // cont holds QuantVar indices. cross and nest are concatenated into one classm list; crossm
    // points at its start and nestm ncross entries later. For effect({}, {b}, {a}, 6), classm is
    // {b, a} and nestm is classm + 1. The returned reference is only valid until the next call,
    // since eff may reallocate.
    GlmEffect &effect(std::vector<int32_t> cont, std::vector<int32_t> cross, std::vector<int32_t> nest, int cols)
    {
        GlmEffect g{};
        g.ncont = int(cont.size());
        g.contm = list(cont);
        std::vector<int32_t> cm = cross;
        cm.insert(cm.end(), nest.begin(), nest.end());
        g.ncross = int(cross.size());
        g.nnest = int(nest.size());
        g.nclassm = int(cm.size());
        g.classm = list(cm);
        g.crossm = g.classm;
        g.nestm = g.classm + g.ncross;
        g.effcols = cols;
        eff.push_back(g);
        return eff.back();
    }
    // Ready the records and the context.
    void finish()
    {
        // Must come last: md takes data() of cls, q and eff here, and scratch is sized as 16 bytes
        // per effect plus 16. After zevalinit the reader is attached and the pass rewound, so the
        // first zobsnext yields file row 0.
        md.nclass = int(cls.size());
        md.classvars = cls.data();
        md.nquant = int(q.size());
        md.quantvars = q.data();
        md.neff = int(eff.size());
        md.effects = eff.data();
        md.ncef = int(cefs.size());
        md.cefs = cefs.empty() ? nullptr : cefs.data();
        scratch.assign(16 * eff.size() + 16, 0);
        md.effscratch = scratch.data();
        dc.design = &md;
        ASSERT_EQ(zevalinit(&dc, sh::alloc_of(pool)), 0);
        // Set only after zevalinit, because that call creates obssrc.
        dc.obssrc->reader = static_cast<RqReader *>(sh::dataset_handle(ds));
        zobsrewind(&dc, &md, nullptr);
    }
    // memcpy reads the double out of the byte buffer without relying on its alignment.
    double prod(int e) const
    {
        double x;
        std::memcpy(&x, scratch.data() + 16 * e, 8);
        return x;
    }
    // The combination row of effect e. The tests expect ncombos here when no table row matches.
    int32_t row(int e) const
    {
        int32_t r;
        std::memcpy(&r, scratch.data() + 16 * e + 8, 4);
        return r;
    }
};

class ObsStat : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
    }
};

// The base design of status.csv; variant bits choose what changes.
enum Variant { V_BASE = 0, V_ZEROWGT = 1, V_FULLRANK = 2, V_NOSTD = 4, V_POLY = 8, V_UNION = 16, V_UNIONZERO = 32, V_HOOK = 64 };

// Reset after base() in each case, because finish already rewinds the pass; only the 16 zobsstat
// calls are counted.
int g_hookcalls = 0;
// Serves as the class hook in the V_HOOK variant. It marks only ClassVar 0 (a) as in use and
// checks that md.owner reaches it unchanged. With it, unknown levels of k (row 7) and c (row 13)
// no longer change the status.
int hook_only_a(int *inuse, void *owner)
{
    ++g_hookcalls;
    EXPECT_EQ(owner, reinterpret_cast<void *>(0x1234));
    inuse[0] = 1;  // a is in use; b, k, c are not
    return 0;
}

// Builds the ClassVars in the order a, b, k, c (indices 0 to 3) and the QuantVars x, z (0, 1). The
// union variants replace E1 to E3 with a single effect on a union of a and b; V_POLY appends an
// effect after the others.
void base(Design &d, int variant)
{
    d.load("status.csv");
    int a = d.classvar("a", 2, {"p", "q"});
    int b = d.classvar("b", 2, {"1", "2", "3"});
    d.classvar("k", 2, {"u", "v"});
    d.classvar("c", 2, {"m"});
    int x = d.quantvar("x", 10, 5);
    int z = d.quantvar("z", 0, 0);
    d.effect({x}, {}, {}, 1);  // E0
    if (variant & (V_UNION | V_UNIONZERO)) {
        EftVar u{};
        u.ceftype = CEFTYPE_UNION;
        u.ncmembers = 2;
        u.cmembers = d.list({a, b});
        u.zerorowok = (variant & V_UNIONZERO) ? 1 : 0;
        d.cefs.push_back(u);
        GlmEffect &g = d.effect({}, {}, {}, 2);  // E1: the union alone
        g.ncefm = 1;
        g.cefm = d.list({0});
    } else {
        GlmEffect &e1 = d.effect({}, {a}, {}, 2);  // E1
        // One level index per combination row: row 0 is p, row 1 is q.
        e1.combos = d.list({0, 1});
        e1.ncombos = 2;
        GlmEffect &e2 = d.effect({}, {a, b}, {}, 3);  // E2: a*b
        // Pairs of level indices (a, b): (0,0) (0,1) (1,2), that is (p,1) (p,2) (q,3). radix {3,1}
        // gives the full index 3a + b; for (q,3) that is 3·1 + 2 = 5, an upper bound for its row
        // 2.
        e2.combos = d.list({0, 0, 0, 1, 1, 2});
        e2.ncombos = 3;
        e2.radix = d.list({3, 1});
        d.effect({x, z}, {}, {}, 1);  // E3: x*z
    }
    if (variant & V_POLY) {
        EftVar p{};
        p.ceftype = CEFTYPE_POLY;
        p.nqmembers = 1;
        p.qmembers = d.list({x});
        d.cefs.push_back(p);
        GlmEffect &g = d.effect({}, {}, {}, 2);
        g.ncefm = 1;
        g.cefm = d.list({int(d.cefs.size()) - 1});
    }
    d.resp[0].desc = d.var("y");
    d.resp[1].desc = d.var("k");
    d.wgt.desc = d.var("w");
    d.frq.desc = d.var("fr");
    d.r1.desc = d.var("r1");
    d.r2.desc = d.var("r2");
    d.r3.desc = d.var("r3");
    d.dc.nresp = 2;
    d.dc.resp = d.resp;
    d.dc.wgt = &d.wgt;
    d.dc.nwgt = 1;
    d.dc.freq = &d.frq;
    d.dc.xrole1 = &d.r1;
    d.dc.xrole2 = &d.r2;
    d.dc.xrole3 = &d.r3;
    if (variant & V_ZEROWGT) d.md.flags2 |= MDFLAG2_ZEROWGT;
    if (variant & V_FULLRANK) d.md.flags |= MDFLAG_FULLRANK;
    if (variant & V_NOSTD) d.md.flags |= MDFLAG_NOSTD;
    if (variant & V_HOOK) {
        // The owner value is only compared inside the hook and never dereferenced.
        d.md.owner = reinterpret_cast<void *>(0x1234);
        // A raw function pointer cast to RqThunk, which zevalinit leaves in place like any slot
        // the caller fills.
        d.dc.clshook = reinterpret_cast<RqThunk *>(&hook_only_a);
    }
    d.finish();
}

// want[r] is the status of file row r of status.csv under each variant.
TEST_F(ObsStat, StatusTable)
{
    struct Case {
        const char *name;
        int variant;
        int want[16];
    } cases[] = {
        {"base", V_BASE, {0, 1, 1, 1, 0x2A, 0x32, 4, 4, 2, 4, 4, 0x22, 0, 0x0A, 0, 0x2A}},
        {"zero weight allowed", V_ZEROWGT, {0, 0, 1, 1, 0x2A, 0x32, 4, 4, 2, 4, 4, 0x22, 0, 0x0A, 0, 0x2A}},
        {"full rank: no rows; unknown used level 2A, unused 0A", V_FULLRANK,
         {0, 1, 1, 1, 0x2A, 0x32, 4, 4, 2, 4, 4, 0, 0, 0x0A, 0, 0x2A}},
        {"not standardized", V_NOSTD, {0, 1, 1, 1, 0x2A, 0x32, 4, 4, 2, 4, 4, 0x22, 0, 0x0A, 0, 0x2A}},
        {"constructed effect: an unused unknown level is forgiven", V_POLY,
         {0, 1, 1, 1, 0x2A, 0x32, 4, 4, 2, 4, 4, 0x22, 0, 0x08, 0, 0x2A}},
        {"union without zero rows", V_UNION, {0, 1, 1, 1, 0x08, 0x32, 4, 4, 2, 4, 4, 0, 0, 0x08, 0, 0x2A}},
        {"union with zero rows", V_UNIONZERO, {0, 1, 1, 1, 0x08, 0x32, 4, 4, 2, 4, 4, 0, 0, 0x08, 0, 0x48}},
        {"hook: only a in use", V_HOOK, {0, 1, 1, 1, 0x2A, 0x32, 4, 0, 2, 4, 4, 0x22, 0, 0, 0, 0x2A}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(std::string("case ") + std::to_string(i) + ": " + cases[i].name);
        Design d;
        base(d, cases[i].variant);
        g_hookcalls = 0;
        for (int r = 0; r < 16; ++r) {
            ASSERT_EQ(zobsnext(&d.dc, &d.md), 1) << "row " << r;
            double y[2] = {-9, -9}, w = -9, f = -9;
            int st = zobsstat(&d.dc, y, &w, &f);
            EXPECT_EQ(st, cases[i].want[r]) << "row " << r;
            // Bits 0x27 are the ones OBS_NOTUSABLE stands for here. For example, row 13 in the
            // base case gives 0x0A & 0x27 = 0x02, so the observation is unusable; under V_POLY it
            // gives 0x08, which is usable.
            EXPECT_EQ((st & OBS_NOTUSABLE) == 0, (cases[i].want[r] & 0x27) == 0) << "row " << r;
        }
        EXPECT_EQ(zobsnext(&d.dc, &d.md), 0);
        if (cases[i].variant & V_HOOK) {
            // One hook call for each zobsstat, for all 16 rows.
            EXPECT_EQ(g_hookcalls, 16);
        }
    }
}

TEST_F(ObsStat, ValuesOfAUsableObservation)
{
    for (int variant : {int(V_BASE), int(V_NOSTD)}) {
        SCOPED_TRACE("variant " + std::to_string(variant));
        Design d;
        base(d, variant);
        ASSERT_EQ(zobsnext(&d.dc, &d.md), 1);
        double y[2], w, f;
        EXPECT_EQ(zobsstat(&d.dc, y, &w, &f), 0);
        EXPECT_EQ(y[0], 1);
        EXPECT_EQ(w, 1);
        EXPECT_EQ(f, 1);
        // Row 0 has the first level of every ClassVar.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(d.dc.levidx[k], 0) << k;
        const bool stdz = variant == V_BASE;
        EXPECT_EQ(d.dc.contvals[0], stdz ? 0.4 : 12) << "(12 - 10) / 5";
        EXPECT_EQ(d.dc.contvals[1], stdz ? 0 : 3) << "halfrange 0 standardizes to 0";
        EXPECT_EQ(d.prod(0), stdz ? 0.4 : 12);
        EXPECT_EQ(d.prod(1), 1.0) << "no continuous members";
        // E3 is x*z: 0.4 · 0 = 0 standardized, or 12 · 3 = 36 raw.
        EXPECT_EQ(d.prod(3), stdz ? 0 : 36);
        EXPECT_EQ(d.row(0), 0) << "no CLASS members";
        EXPECT_EQ(d.row(1), 0);
        EXPECT_EQ(d.row(2), 0);
        // Row 12 (a*b = q,3) and row 14 (p,2).
        for (int r = 1; r <= 14; ++r) ASSERT_EQ(zobsnext(&d.dc, &d.md), 1);
        // now at row 14
        EXPECT_EQ(zobsstat(&d.dc, nullptr, nullptr, nullptr), 0);
        // Row 14 is (p,2): E1 finds row 0 (p) and E2 finds row 1.
        EXPECT_EQ(d.row(1), 0);
        EXPECT_EQ(d.row(2), 1);
    }
    Design d;
    base(d, V_BASE);
    for (int r = 0; r <= 12; ++r) ASSERT_EQ(zobsnext(&d.dc, &d.md), 1);
    EXPECT_EQ(zobsstat(&d.dc, nullptr, nullptr, nullptr), 0);
    // Row 12 is (q,3): E1 finds row 1 and E2 finds row 2.
    EXPECT_EQ(d.row(1), 1);
    EXPECT_EQ(d.row(2), 2);
    // Row 15: both levels unknown: the missing combination without a search.
    for (int r = 13; r <= 15; ++r) ASSERT_EQ(zobsnext(&d.dc, &d.md), 1);
    // With both a and b unknown, the rows equal ncombos (2 and 3), the value meaning no row.
    EXPECT_EQ(zobsstat(&d.dc, nullptr, nullptr, nullptr), 0x2A);
    EXPECT_EQ(d.dc.levidx[0], -1);
    EXPECT_EQ(d.dc.levidx[1], -1);
    EXPECT_EQ(d.row(1), 2) << "ncombos";
    EXPECT_EQ(d.row(2), 3) << "ncombos";
}

// Row 6 gives status 4 and row 1 gives status 1 in StatusTable; with null buffers both checks are
// skipped.
TEST_F(ObsStat, NullBuffersSkipTheirChecks)
{
    Design d;
    base(d, V_BASE);
    for (int r = 0; r <= 6; ++r) ASSERT_EQ(zobsnext(&d.dc, &d.md), 1);
    EXPECT_EQ(zobsstat(&d.dc, nullptr, nullptr, nullptr), 0) << "row 6: y missing but no response buffer";
    Design d2;
    base(d2, V_BASE);
    for (int r = 0; r <= 1; ++r) ASSERT_EQ(zobsnext(&d2.dc, &d2.md), 1);
    EXPECT_EQ(zobsstat(&d2.dc, nullptr, nullptr, nullptr), 0) << "row 1: w 0 but no weight buffer";
}

// usemask stays null through rows 0 to 3 and is built at the first unknown level (row 4). Its
// masks are '0'/'1' characters, one per effect, QuantVar and ClassVar.
TEST_F(ObsStat, FullRankMaskMarksWhatTheModelUses)
{
    Design d;
    base(d, V_FULLRANK);
    for (int r = 0; r <= 4; ++r) ASSERT_EQ(zobsnext(&d.dc, &d.md), 1);
    EXPECT_EQ(d.md.usemask, nullptr);
    EXPECT_EQ(zobsstat(&d.dc, nullptr, nullptr, nullptr), 0x2A);
    ASSERT_NE(d.md.usemask, nullptr) << "built at the first unknown level";
    const UsageMask *m = d.md.usemask;
    EXPECT_EQ(m->active, '0');
    EXPECT_EQ(std::string(m->effmask, 4), "1111");
    EXPECT_EQ(std::string(m->quantmask, 2), "11");
    EXPECT_EQ(std::string(m->classmask, 4), "1110") << "a, b by the effects, k as a response; c unused";
    // finish zero-fills scratch, and a full-rank design writes no combination row.
    EXPECT_EQ(d.row(1), 0) << "full rank: no combination rows (scratch left as it was)";
}

// Frees the thunk zevalinit bound and empties the slot; zobsstat must bind a new one to zfetch,
// which the destructor frees later.
TEST_F(ObsStat, FetchSlotOfTheCallerIsUsedAndAnEmptyOneBound)
{
    Design d;
    base(d, V_BASE);
    rqcbfree(d.dc.fetch);
    d.dc.fetch = nullptr;
    ASSERT_EQ(zobsnext(&d.dc, &d.md), 1);
    EXPECT_EQ(zobsstat(&d.dc, nullptr, nullptr, nullptr), 0);
    ASSERT_NE(d.dc.fetch, nullptr);
    EXPECT_EQ(rqthunkfn(d.dc.fetch), reinterpret_cast<void *>(&zfetch));
}

// ------------------------------------------------------------------ combination rows
// tests/data/combos.csv holds every pair (a, b) of 0..2 plus (3, 0) and
// (0, 3), where 3 is no level. The effect b(a): b crossed, a nesting; its
// table holds the tuples below in nested-first order, as (b, a) rows.
TEST_F(ObsStat, CombinationRowsAgainstALinearScan)
{
    // Sorted by the nested a first, then b.
    const std::vector<int32_t> table = {0, 0, 1, 0, 2, 0, 0, 1, 2, 1, 1, 2};  // (b,a): (0,0)(1,0)(2,0)(0,1)(2,1)(1,2)
    const int n = 6;
    for (int withradix : {0, 1}) {
        SCOPED_TRACE(withradix ? "mixed-radix guess" : "guess ncombos - 1");
        Design d;
        d.load("combos.csv");
        int a = d.classvar("a", 1, {"0", "1", "2"});
        int b = d.classvar("b", 1, {"0", "1", "2"});
        GlmEffect &g = d.effect({}, {b}, {a}, n);
        g.combos = d.list(table);
        g.ncombos = n;
        // Over classm {b, a}, radix {1,3} gives b + 3a; for b = 2, a = 1 that is 5, and the
        // matching table row 4 lies at or below it.
        if (withradix) g.radix = d.list({1, 3});  // full index 3a + b bounds the row from above
        d.finish();
        // 11 file rows: the nine pairs from 0..2 plus (3,0) and (0,3), whose unknown level must
        // give the "no row" value n.
        for (int r = 0; r < 11; ++r) {
            ASSERT_EQ(zobsnext(&d.dc, &d.md), 1);
            int st = zobsstat(&d.dc, nullptr, nullptr, nullptr);
            int la = d.dc.levidx[a], lb = d.dc.levidx[b];
            int want = n;  // linear scan of the table
            if (la >= 0 && lb >= 0)
                for (int i = 0; i < n; ++i)
                    if (table[size_t(2 * i)] == lb && table[size_t(2 * i + 1)] == la) { want = i; break; }
            EXPECT_EQ(d.row(0), want) << "row " << r << " a " << la << " b " << lb;
            // Bits 0x22 are set exactly when no row matches.
            EXPECT_EQ((st & 0x22) == 0x22, want == n) << "row " << r;
        }
    }
}

TEST_F(ObsStat, NestedPartIsComparedFirst)
{
    // (b=0, a=1) is row 3: a search that compared the crossed part first
    // would go below row 2 and miss it.
    Design d;
    d.load("combos.csv");
    int a = d.classvar("a", 1, {"0", "1", "2"});
    int b = d.classvar("b", 1, {"0", "1", "2"});
    GlmEffect &g = d.effect({}, {b}, {a}, 6);
    g.combos = d.list({0, 0, 1, 0, 2, 0, 0, 1, 2, 1, 1, 2});
    g.ncombos = 6;
    d.finish();
    for (int r = 0; r < 4; ++r) ASSERT_EQ(zobsnext(&d.dc, &d.md), 1);  // row 3 of the file: a=1, b=0
    EXPECT_EQ(zobsstat(&d.dc, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(d.dc.levidx[a], 1);
    EXPECT_EQ(d.dc.levidx[b], 0);
    EXPECT_EQ(d.row(0), 3);
}

// ------------------------------------------------------------------ lags
// tests/data/lag.csv (subj, per, sw): A1 0, A2 0, A3 1, B2 ., B3 1, C2 1.
// Lag 1 within subj over per; main table cells (lagged level + 1) by
// subject row: A [2 0 1], B [1 3 0]; the alternate table: all 3.
int tuple(const void *x, const void *y, int len, int off)
{
    // Compares len/4 int32 keys from byte offset off and returns -1 or 1 at the first difference,
    // or 0. Here it orders subject nodes by their key at offset 32.
    const int32_t *p = reinterpret_cast<const int32_t *>(static_cast<const uint8_t *>(x) + off);
    const int32_t *q = reinterpret_cast<const int32_t *>(static_cast<const uint8_t *>(y) + off);
    for (int i = 0; i < len / 4; ++i)
        if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
    return 0;
}

TEST_F(ObsStat, LaggedLevels)
{
    enum { PLAIN, TREE, SPLIT, NOLAG, OVER };
    struct Case {
        const char *name;
        int kind;
        int want[6], lag[6];
    } cases[] = {
        {"one subject variable", PLAIN, {0, 0, 0x22, 0x12, 0, 0x2A}, {-2, 1, -1, 0, 2, -1}},
        {"subject tree numbers A 1, B 0", TREE, {0, 0, 0, 0x12, 0x22, 0x2A}, {-2, 0, 2, 1, -1, -1}},
        {"switch variable", SPLIT, {0, 0, 0x22, 0x32, 0, 0x2A}, {-2, 2, -1, -1, 2, -1}},
        {"no lag values", NOLAG, {0x22, 0x22, 0x22, 0x32, 0x22, 0x2A}, {-1, -1, -1, -1, -1, -1}},
        {"override table", OVER, {0, 0, 0, 0x12, 0, 0x2A}, {-2, 2, 2, 2, 2, -1}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(std::string("case ") + std::to_string(i) + ": " + cases[i].name);
        Design d;
        d.load("lag.csv");
        int s = d.classvar("subj", 1, {"A", "B"});
        int p = d.classvar("per", 1, {"1", "2", "3"});
        int sw = d.quantvar("sw", 0.5, 0.5);
        // Subject row A is cells 0 to 2 and row B is cells 3 to 5, one entry per period. alt gives
        // every cell the same value, so a case that switches to it is visible in curlag.
        std::vector<int32_t> cells = {2, 0, 1, 1, 3, 0}, alt = {3, 3, 3, 3, 3, 3};
        LagControl lg{};
        SubjTable alttab{};
        alttab.nsubj = 2;
        alttab.cells = alt.data();
        lg.nlag = 1;
        lg.nwithin = 1;
        lg.within = d.list({s});
        lg.lagvar = s;
        lg.periodvar = p;
        lg.nperiods = 3;
        lg.splitvar = -1;
        lg.subjects.nsubj = 2;
        lg.subjects.cells = cells.data();
        struct SN {
            ZTreeNode h;
            int32_t subjno, nobs, key[1];
        } nodes[2]{}, key{};
        // Pins the SubjNode layout the lag code reads through the cast: the subject number at 24
        // and the key at 32, the offset given to ztrebld and tuple.
        static_assert(offsetof(SN, subjno) == 24 && offsetof(SN, key) == 32, "SubjNode layout");
        if (cases[i].kind == TREE) {
            ZTreeNode *root = nullptr;
            nodes[0].key[0] = 0;  // A
            nodes[0].subjno = 1;
            nodes[1].key[0] = 1;  // B
            nodes[1].subjno = 0;
            // Key length 4 and offset 32 match tuple's len and off for the single int32 key.
            for (auto &nd : nodes) ztrebld(&root, &nd.h, 4, 32, &tuple);
            lg.subjects.root = reinterpret_cast<SubjNode *>(root);
            lg.subjkey = reinterpret_cast<SubjNode *>(&key);
        }
        if (cases[i].kind == SPLIT) {
            lg.splitvar = sw;
            lg.altsubjects = &alttab;
        }
        if (cases[i].kind == NOLAG) lg.nolag = 1;
        if (cases[i].kind == OVER) lg.lagsubjover = &alttab;
        EftVar ev{};
        ev.ceftype = CEFTYPE_LAG;
        ev.lagctl = &lg;
        d.cefs.push_back(ev);
        GlmEffect &g = d.effect({}, {}, {}, 1);
        g.ncefm = 1;
        g.cefm = d.list({0});
        // Set before finish, which rewinds the pass through zevalinit.
        d.md.ready = 1;
        d.finish();
        for (int r = 0; r < 6; ++r) {
            ASSERT_EQ(zobsnext(&d.dc, &d.md), 1);
            EXPECT_EQ(zobsstat(&d.dc, nullptr, nullptr, nullptr), cases[i].want[r]) << "row " << r;
            // curlag is checked after every row, including rows whose status makes the observation
            // unusable.
            EXPECT_EQ(lg.curlag, cases[i].lag[r]) << "row " << r;
        }
    }
}

// ------------------------------------------------------------------ zcefobschk
TEST_F(ObsStat, ConstructedMemberChecks)
{
    // Members read levidx and contvals directly: set them by hand.
    Design d;
    d.load("status.csv");
    d.classvar("a", 2, {"p", "q"});
    d.classvar("b", 2, {"1", "2", "3"});
    d.quantvar("x", 0, 1);
    d.quantvar("z", 0, 1);
    // Adds one EftVar and one effect of width 1 using only it, so the effect index equals the
    // EftVar index (E0 to E6).
    auto cef = [&](int type, std::vector<int32_t> cm, std::vector<int32_t> qm, int zerook, int wnorm) {
        EftVar e{};
        e.ceftype = type;
        e.ncmembers = int(cm.size());
        e.cmembers = d.list(cm);
        e.nqmembers = int(qm.size());
        e.qmembers = d.list(qm);
        e.zerorowok = uint8_t(zerook);
        e.wnormalize = uint8_t(wnorm);
        d.cefs.push_back(e);
        GlmEffect &g = d.effect({}, {}, {}, 1);
        g.ncefm = 1;
        g.cefm = d.list({int(d.cefs.size()) - 1});
    };
    cef(CEFTYPE_UNION, {0, 1}, {}, 0, 0);        // E0
    cef(CEFTYPE_UNION, {0, 1}, {}, 1, 0);        // E1 zero rows allowed
    cef(CEFTYPE_UNION, {0, 1}, {0, 1}, 0, 1);    // E2 weighted, normalized
    cef(CEFTYPE_COLLECTION, {0, 1}, {0}, 0, 0);  // E3
    cef(CEFTYPE_SPLINE, {}, {1}, 0, 0);          // E4
    cef(CEFTYPE_LAG, {}, {}, 0, 0);              // E5 (no lag record: passes)
    cef(9, {}, {}, 0, 0);                        // E6 other type: passes
    d.finish();
    const double M = zmissval();
    struct Case {
        int la, lb;
        double x, z;
        int eff, want, bits;
        uint8_t zerorow;
    } cases[] = {
        {0, 1, 1, 1, 0, 1, 0, 0},      {-1, 1, 1, 1, 0, 1, 0, 0},  {-1, -1, 1, 1, 0, 0, 0x22, 0},
        {-1, -1, 1, 1, 1, 1, 0x40, 1}, {0, -1, 1, 1, 1, 1, 0, 0},  {0, -1, M, 1, 2, 0, 0x22, 0},
        {-1, 0, M, 1, 2, 1, 0, 0},     {0, 0, 1, -1, 2, 0, 0x22, 0}, {0, -1, 2, 1, 2, 1, 0, 0},
        {0, 0, 1, 1, 3, 1, 0, 0},      {0, -1, 1, 1, 3, 0, 0x22, 0}, {0, 0, M, 1, 3, 0, 0x22, 0},
        {0, 0, 1, M, 3, 1, 0, 0},      {0, 0, 1, M, 4, 0, 0x22, 0}, {0, 0, 1, 1, 5, 1, 0, 0},
        {-1, -1, M, M, 6, 1, 0, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        d.dc.levidx[0] = c.la;
        d.dc.levidx[1] = c.lb;
        d.dc.contvals[0] = c.x;
        d.dc.contvals[1] = c.z;
        // Set to 7 before each call to show whether zcefobschk wrote it: only case 3 (E1, zero
        // rows allowed, both levels unknown) expects 1 together with bit 0x40, and the others
        // expect 0.
        d.eff[size_t(c.eff)].zerorow = 7;
        int st = 0;
        // The result is 1 when the member check passes and 0 when it fails, with 0x22 added to st
        // on failure. For example, E0 passes with one unknown level but fails with both.
        EXPECT_EQ(zcefobschk(&st, &d.dc, &d.md, c.eff), c.want) << "case " << i;
        EXPECT_EQ(st, c.bits) << "case " << i;
        EXPECT_EQ(d.eff[size_t(c.eff)].zerorow, c.zerorow) << "case " << i;
    }
    // With OBS_EFFMISS already set, the check returns 0 at once and leaves both st and zerorow as
    // they were.
    int st = OBS_EFFMISS;
    d.eff[0].zerorow = 7;
    EXPECT_EQ(zcefobschk(&st, &d.dc, &d.md, 0), 0) << "0x20 already set";
    EXPECT_EQ(st, OBS_EFFMISS);
    EXPECT_EQ(d.eff[0].zerorow, 7) << "nothing touched";
}

}  // namespace
