// The "StoreInfo" table: the joining of names into a value, the row makers,
// the table's edge cases on hand-made records (BY variables, responses,
// CLASS variables, constructed and model effects, long lists, the width
// attributes), and end to end on the stored lung model (its rows, a long
// label, the hidden key column, the call log).
#include <gtest/gtest.h>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include "tests/kvjob.h"
#include "tests/kvtest.h"
#include "abi/rqbind.h"
#include "abi/rqdctx.h"
#include "abi/rqdesign.h"
#include "base/zglobal.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shitem.h"
#include "host/out/shout.h"
#include "host/proc/shdriver.h"
#include "restore/zrestore.h"
#include "restore/zstinfo.h"
#include "restore/zstore.h"
#include "run/zout.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string m(int id) { return sh::msgf(1054, id); }

// One row: description (as message 1054/id; 0 for none), value, key.
struct Row {
    int id;
    std::string value, key;
    std::string desc = std::string();  // the description as shown (rows read from a table)
};

// The rows of the first "StoreInfo" table published.
std::vector<Row> siRows(const sh::OutTab **ptab = nullptr)
{
    std::vector<Row> r;
    for (const auto &t : sh::out_tables()) {
        if (t.name != "StoreInfo") continue;
        static std::deque<sh::OutTab> keep;
        keep.push_back(t);
        if (ptab) *ptab = &keep.back();
        for (const auto &row : t.rows) r.push_back({0, row[1].s, row[2].s, row[0].s});
        break;
    }
    return r;
}

void expectRows(const std::vector<Row> &got, const std::vector<Row> &want, const std::string &what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].desc, want[i].id ? m(want[i].id) : std::string()) << what << " row " << i;
        EXPECT_EQ(got[i].value, want[i].value) << what << " row " << i;
        EXPECT_EQ(got[i].key, want[i].key) << what << " row " << i;
    }
}

// ------------------------------------------------------------------ joining names
TEST(ZsiAppend, NamesSeparatorsAndTheEllipsis)
{
    struct Case {
        std::vector<std::string> names;
        int limit;
        std::string value;          // the value's characters (its length: used)
        std::vector<int> results;   // per name
    } cases[] = {
        {{"a", "bb", "c"}, 256, "a bb c ", {0, 0, 0}},
        {{}, 256, "", {}},
        {{"", "x"}, 256, " x ", {0, 0}},                              // an empty name still counts its separator
        {{"abcd", "efgh"}, 10, "abcd efgh", {0, 0}},                  // 5 + 4 = 9 < 10; no room for the separator
        {{"abcd", "efgh", "z"}, 10, "abcd ef..", {0, 0, 1}},          // 1 place left: back 2, ".."
        {{"abcd", "efghij"}, 10, "abcd ...", {0, 1}},                 // 5 + 6 = 11: "..." (5 places left)
        {{"abcdefg", "xy"}, 10, "abcdef..", {0, 1}},                  // 8 + 2 = 10: 2 places left, back 2
        {{"abcdef", "xyz"}, 10, "abcdef ...", {0, 1}},                // exactly 3 places left
    };
    for (size_t ci = 0; ci < std::size(cases); ++ci) {
        const Case &c = cases[ci];
        std::vector<char> buf(size_t(c.limit), ' ');
        char *cur = buf.data();
        int used = 0;
        std::vector<int> res;
        for (const std::string &n : c.names) {
            res.push_back(zsiappend(n.data(), &cur, int(n.size()), &used, c.limit));
            if (res.back()) break;
        }
        EXPECT_EQ(std::string(buf.data(), size_t(used)), c.value) << "case " << ci;
        EXPECT_EQ(res, c.results) << "case " << ci;
        EXPECT_EQ(cur - buf.data(), used) << "case " << ci;
        EXPECT_LE(used, c.limit) << "case " << ci;
    }
    // A buffer too short to step back 2 places never writes before its start.
    char b[2] = {' ', ' '};
    char *cur = b;
    int used = 0;
    EXPECT_EQ(zsiappend("a", &cur, 1, &used, 2), 0);
    EXPECT_EQ(zsiappend("b", &cur, 1, &used, 2), 1);
    EXPECT_LE(used, 2);
    EXPECT_GE(cur, b);
    EXPECT_EQ(std::string(b, size_t(used)), "..");
}

// Thirty 10-character names in a value of 256: 23 fit with their separators
// (23 x 11 = 253), the 24th does not (253 + 10 >= 256) and 3 places are left.
TEST(ZsiAppend, ThirtyTenCharacterNames)
{
    char buf[ZSI_VALUEW];
    std::memset(buf, ' ', sizeof buf);
    char *cur = buf;
    int used = 0, joined = 0;
    for (int k = 0; k < 30; ++k) {
        char n[24];
        std::snprintf(n, sizeof n, "name%06d", k % 1000000);
        if (zsiappend(n, &cur, 10, &used) != 0) break;
        ++joined;
    }
    EXPECT_EQ(joined, 23);
    EXPECT_EQ(used, 256);
    EXPECT_EQ(std::string(buf + 253, 3), "...");
    EXPECT_EQ(std::string(buf + 242, 11), "name000022 ");
}

// ------------------------------------------------------------------ the records by hand
struct SiRec {
    OutTable ot{};
    ModInstance mi{};
    StoreState st{};
    StoredModel sm{};
    DesignCtx dc{};
    ModelDesign md{};
    std::deque<RqVarDesc> descs;
    std::deque<std::string> names;
    std::vector<RqVarDesc *> bydescs;
    std::vector<ClassVar> classvars, resp;
    std::vector<RqVarDesc *> stclass;
    std::vector<GlmEffect> effects;
    std::vector<EftVar> cefs;
    RoleBind role{};
    std::string storename = "WORK.FIT";

    void init()
    {
        kv::handshake();
        sh::reset();
        sh::out_reset();
        ot.parent = sh::out_parent();
        ot.outpath = rqstrnew("Stat.Velta", 10);
        st.storename = storename.data();
        st.storenamelen = int32_t(storename.size());
        mi.curstore = &st;
        mi.curdctx = &dc;
        mi.curmodel = &sm;
        sm.dctx = &dc;
        dc.design = &md;
        md.flags = MDFLAG_NOINT;
    }

    RqVarDesc *var(const std::string &name)
    {
        names.push_back(name);
        descs.push_back(RqVarDesc{});
        RqVarDesc &d = descs.back();
        d.name = names.back().data();
        d.namelen = int16_t(names.back().size());
        return &d;
    }
    void by(std::initializer_list<const char *> v)
    {
        for (const char *n : v) bydescs.push_back(var(n));
        st.nbyvars = int32_t(bydescs.size());
        st.bydescs = bydescs.data();
    }
    void responses(std::initializer_list<const char *> v)
    {
        for (const char *n : v) {
            ClassVar c{};
            c.desc = var(n);
            resp.push_back(c);
        }
        // Each stored source keeps its own responses (the work words hold
        // the last source restored).
        sm.nresp = int32_t(resp.size());
        sm.resp = resp.data();
    }
    void classes(const std::vector<std::string> &v)
    {
        for (const std::string &n : v) {
            ClassVar c{};
            c.desc = var(n);
            classvars.push_back(c);
        }
        md.nclass = int32_t(classvars.size());
        md.classvars = classvars.data();
    }
    // Effects by name; "" is an intercept (no members).
    void effs(std::initializer_list<const char *> v)
    {
        for (const char *n : v) {
            names.push_back(n);
            GlmEffect e{};
            e.name = names.back().data();
            if (*n) e.ncont = 1;
            effects.push_back(e);
        }
        md.neff = int32_t(effects.size());
        md.effects = effects.data();
    }
    // A constructed effect: ename, stmtname, grplead, grpmember, sharesvals.
    void cef(const char *ename, const char *stmtname, bool lead, bool member, bool shares)
    {
        EftVar e{};
        names.push_back(ename);
        e.ename = names.back().data();
        e.enamelen = int32_t(names.back().size());
        names.push_back(stmtname);
        e.stmtname = names.back().data();
        e.stmtnamelen = int32_t(names.back().size());
        e.grplead = lead;
        e.grpmember = member;
        e.sharesvals = shares;
        cefs.push_back(e);
        md.ncef = int32_t(cefs.size());
        md.cefs = cefs.data();
    }
};

struct Si : ::testing::Test, SiRec {
    void SetUp() override { init(); }
    void TearDown() override { sh::out_reset(); }
};

std::vector<std::string> tencharnames(int n)
{
    std::vector<std::string> v;
    for (int k = 0; k < n; ++k) {
        char b[24];
        std::snprintf(b, sizeof b, "class%05d", k % 100000);
        v.push_back(b);
    }
    return v;
}

std::string joined(const std::vector<std::string> &v, size_t n)
{
    std::string s;
    for (size_t k = 0; k < n; ++k) s += v[k] + " ";
    return s;
}

// The edge cases as one table: what each case sets on the records and the
// rows the table must show (without a store root: no label, data, creator
// or date rows).
TEST_F(Si, EdgeCases)
{
    const std::vector<std::string> thirty = tencharnames(30);
    struct Case {
        const char *what;
        std::function<void(SiRec &)> set;
        std::vector<Row> rows;
    } cases[] = {
        {"one BY variable", [](SiRec &s) { s.by({"sex"}); s.responses({"time", "status"}); },
         {{350, "sex", "_By_"}, {364, "time status", ""}}},
        {"three BY variables", [](SiRec &s) { s.by({"sex", "grp", "site"}); s.responses({"time", "status"}); },
         {{351, "sex grp site", "_By_"}, {364, "time status", ""}}},
        {"no responses: an empty response row", [](SiRec &) {}, {{364, "", ""}}},
        {"one response", [](SiRec &s) { s.responses({"time"}); }, {{352, "time", "_Response_"}}},
        {"one response with an additional role variable",
         [](SiRec &s) {
             s.responses({"time"});
             s.role.desc = s.var("trials");
             s.dc.xrole1 = &s.role;
         },
         {{395, "time", ""}}},
        {"a response listed in two passes is named once",
         [](SiRec &s) {
             s.responses({"time", "time"});
         },
         {{352, "time", "_Response_"}}},
        {"intercept only, MDFLAG_NOINT clear",
         [](SiRec &s) {
             s.md.flags = 0;
             s.effs({""});
         },
         {{364, "", ""}, {348, "", "_Model_Effects_"}}},
        {"an intercept and one effect", [](SiRec &s) { s.md.flags = 0; s.effs({"", "age"}); },
         {{364, "", ""}, {349, "age", "_Model_Effects_"}}},
        {"the first effect kept with MDFLAG_NOINT set", [](SiRec &s) { s.effs({"age", "sex"}); },
         {{364, "", ""}, {348, "age sex", "_Model_Effects_"}}},
        {"one CLASS variable", [](SiRec &s) { s.classes({"grp"}); },
         {{364, "", ""}, {346, "grp", "_Class_"}}},
        {"CLASS variables no effect binds: named by their stored descriptors",
         [](SiRec &s) {
             s.classes({"grp", "site"});
             s.stclass = {s.var("grp"), s.var("site")};
             s.classvars[1].desc = nullptr;  // bound only where an effect uses it
             s.sm.stclass = s.stclass.data();
         },
         {{364, "", ""}, {345, "grp site", "_Class_"}}},
        {"thirty 10-character CLASS names", [&](SiRec &s) { s.classes(thirty); },
         {{364, "", ""}, {345, joined(thirty, 23) + "...", "_Class_"}}},
        {"constructed effects: leads only, split statements by statement name",
         [](SiRec &s) {
             s.cef("spl", "spl", true, false, false);     // a statement of its own: its ename
             s.cef("spl2", "s2", false, false, false);    // not a lead: no name
             s.cef("_p_1", "poly", true, true, false);    // split: the statement name
             s.cef("_u_1", "", true, true, false);        // split without a statement name: its ename
             s.cef("_c_1", "coll", true, true, true);     // shares values: no name
         },
         {{364, "", ""}, {356, "spl poly _u_1", "_Constructed_Effects_"}}},
        {"one constructed effect", [](SiRec &s) { s.cef("spl", "spl", true, false, false); },
         {{364, "", ""}, {357, "spl", "_Constructed_Effects_"}}},
    };
    for (const Case &c : cases) {
        SiRec s;
        s.init();
        c.set(s);
        zsitable(&s.mi, &s.ot);
        const sh::OutTab *t = nullptr;
        std::vector<Row> got = siRows(&t);
        ASSERT_NE(t, nullptr) << c.what;
        expectRows(got, c.rows, c.what);
        EXPECT_EQ(t->title, "Store Information for WORK.FIT") << c.what;
    }
}

// "leftwidth" and "rightwidth" are the column widths, at most 41.
TEST_F(Si, WidthAttributesStopAt41)
{
    RqAlloc *a = nullptr;
    ASSERT_EQ(rqpoolopen(&a, 0, 1024, POOLF_REQ, ztaskctx()), 0);
    struct Case {
        int descid;             // a message whose text is the description
        std::string value;
        int left, right;
    } cases[] = {
        {353, "short", int(m(353).size()), 5},
        {301, std::string(41, 'v'), 41, 41},    // 1054/301's text is longer than 41 (and has no arguments)
        {301, std::string(42, 'v'), 41, 41},
        {343, std::string(40, 'v'), int(m(343).size()), 40},
    };
    ASSERT_GT(m(301).size(), 41u);
    for (const Case &c : cases) {
        sh::out_reset();
        ot.parent = sh::out_parent();
        ZsiChain ch{};
        ZsiRow *r = zsirow(&ch, a, c.descid);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(zsival(r, a, c.value.data(), int(c.value.size())), 0);
        zsiwrite(&ot, a, &ch, "L.M", 3);
        auto tabs = sh::out_tables();
        ASSERT_EQ(tabs.size(), 1u);
        EXPECT_EQ(tabs[0].attrs["leftwidth"], std::to_string(c.left)) << c.descid << " " << c.value.size();
        EXPECT_EQ(tabs[0].attrs["rightwidth"], std::to_string(c.right)) << c.descid << " " << c.value.size();
        ASSERT_EQ(tabs[0].cols.size(), 3u);
        EXPECT_EQ(tabs[0].cols[0].charwidth, int(m(c.descid).size()));
        EXPECT_EQ(tabs[0].cols[1].charwidth, int(c.value.size()));
        EXPECT_EQ(tabs[0].rows[0][1].s, c.value);
    }
    rqpooldel(a);
}

// The row makers: descriptions from the catalogue, keys built in code.
TEST_F(Si, RowMakersAndKeys)
{
    RqAlloc *a = nullptr;
    ASSERT_EQ(rqpoolopen(&a, 0, 1024, POOLF_REQ, ztaskctx()), 0);
    ZsiChain c{};
    using Maker = ZsiRow *(*)(ZsiChain *, RqAlloc *, const char *, int);
    struct Case {
        Maker make;
        int id;
        const char *key;
    } cases[] = {
        {zsilabel, 353, "_Label_"},      {zsidata, 347, "_Input_Data_"}, {zsicreby, 343, "_Created_By_"},
        {zsidate, 344, "_Date_Created_"}, {zsiresp, 364, nullptr},       {zsicens, 361, "_Censoring_"},
    };
    for (const Case &k : cases) {
        ZsiRow *r = k.make(&c, a, "v", 1);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r->desc, size_t(r->desclen)), m(k.id)) << k.id;
        EXPECT_EQ(r->key ? std::string(r->key, size_t(r->keylen)) : std::string("none"), k.key ? k.key : "none") << k.id;
        EXPECT_EQ(std::string(r->value, size_t(r->valuelen)), "v");
        EXPECT_EQ(c.tail, r);
    }
    EXPECT_EQ(c.nrows, 6);
    // The general maker's other keys, and none for any other id.
    const std::pair<int, const char *> keys[] = {{354, "_Distribution_"}, {355, "_Seed_"}, {358, "_Exponent_"},
                                                 {359, "_DF_Method_"},    {360, "_Offset_"}, {362, "_Weight_"},
                                                 {363, "_Frequency_"},    {395, nullptr}, {100, nullptr}};
    for (const auto &k : keys) {
        int n = -1;
        const char *t = zsikey(k.first, &n);
        EXPECT_EQ(t ? std::string(t, size_t(n)) : std::string("none"), k.second ? k.second : "none") << k.first;
    }
    // Id 1 and below: no description, no key.
    ZsiRow *r = zsirow(&c, a, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->desclen, 0);
    EXPECT_EQ(r->key, nullptr);
    rqpooldel(a);
}

TEST_F(Si, NothingWithoutOutputOrStore)
{
    by({"sex"});
    struct Case {
        const char *what;
        std::function<void(SiRec &)> set;
    } cases[] = {
        {"no-output byte", [](SiRec &s) { s.mi.nooutput = 1; }},
        {"no-tables byte", [](SiRec &s) { s.mi.notables = 1; }},
        {"no parent object", [](SiRec &s) { s.ot.parent = nullptr; }},
        {"no output path", [](SiRec &s) { s.ot.outpath = nullptr; }},
        {"no store state", [](SiRec &s) { s.mi.curstore = nullptr; }},
    };
    for (const Case &c : cases) {
        SiRec s;
        s.init();
        c.set(s);
        zsitable(&s.mi, &s.ot);
        EXPECT_TRUE(sh::out_calltext().empty()) << c.what;
    }
    // Without the table's pool: no table, no message.
    sh::host().failsvc.insert("rqpoolopen");
    zsitable(&mi, &ot);
    sh::host().failsvc.clear();
    EXPECT_TRUE(sh::out_calltext().empty());
    EXPECT_TRUE(sh::host().msgs.empty());
}

// Every allocation of the table failing in turn: no crash, no guard byte
// overwritten, and what is published is the full table with rows left out
// (a row that cannot be had), or no table (no pool or no cells).
TEST_F(Si, AllocationFailures)
{
    const std::vector<std::string> thirty = tencharnames(30);
    auto fill = [&](SiRec &s) {
        s.by({"sex", "grp"});
        s.responses({"time", "status"});
        s.classes(thirty);
        s.effs({"age", "sex"});
    };
    std::vector<Row> full;
    {
        SiRec s;
        s.init();
        fill(s);
        zsitable(&s.mi, &s.ot);
        full = siRows();
        ASSERT_EQ(full.size(), 4u);
    }
    std::unique_ptr<SiRec> s;
    kv::Fault f;
    f.leaks = true;  // F3: nothing of the default allocator is left
    f.reset = [&] {
        s = std::make_unique<SiRec>();
        s->init();
        fill(*s);
    };
    f.run = [&] {
        zsitable(&s->mi, &s->ot);
        return 0;
    };
    f.check = [&](int, long n) {
        std::vector<Row> got = siRows();
        size_t j = 0;
        for (const Row &r : got) {
            while (j < full.size() && full[j].key != r.key) ++j;
            ASSERT_LT(j, full.size()) << "attempt " << n << ": a row not in the full table";
            EXPECT_EQ(r.value, full[j].value) << "attempt " << n;
            ++j;
        }
    };
    EXPECT_GT(kv::faultloop(f), 5);
}

// ------------------------------------------------------------------ end to end
using kv::lungdir;

// Every entry's creation date-time in a store file's bytes (the entry table
// at 24, 40 bytes an entry, the date-time at +8), the checksum made again.
std::string redate(std::string bytes, double when)
{
    uint32_t n = 0;
    std::memcpy(&n, bytes.data() + 8, 4);
    for (uint32_t k = 0; k < n; ++k) std::memcpy(&bytes[24 + size_t(k) * 40 + 8], &when, 8);
    sh::store_reseal(&bytes);
    return bytes;
}

class SiJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(kv::module(), nullptr);
        lib_ = kv::freshdir("sistores");
        good_ = kv::lungstore(lib_);
        ASSERT_FALSE(good_.empty());
    }
    void TearDown() override { kv::outclear(); }
    int run(const json &j)
    {
        sh::Drive d;
        if (!kv::prepjob(j, lungdir(), &d, &err_)) return -1;
        return sh::drive_run(&d);
    }
    // The score job on store fits.si, written from the lung store edited by fn.
    int score(const std::function<void(sh::StoreWriter &)> &fn, bool storeinfo = true)
    {
        sh::StoreWriter w("x");
        std::string why;
        EXPECT_TRUE(sh::StoreWriter::load(good_, &w, &why)) << why;
        if (fn) fn(w);
        std::ofstream(lib_ / "si.kvstore", std::ios::binary | std::ios::trunc) << redate(w.bytes(), 1700000000.0);
        json j = kv::lungjob("lung-score.json");
        j["libraries"] = {{"fits", lib_.string()}};
        j["roc"][0]["store"] = "fits.si";
        j["roc"][0]["storeinfo"] = storeinfo;
        j.erase("output");
        return run(j);
    }
    fs::path lib_;
    std::string good_, err_;
};

// 1700000000 s after 1970-01-01 00:00 UTC is 2023-11-14 22:13:20.
TEST_F(SiJob, TheStoredLungModel)
{
    ASSERT_EQ(score(nullptr), 0) << err_;
    const sh::OutTab *t = nullptr;
    std::vector<Row> got = siRows(&t);
    ASSERT_NE(t, nullptr);
    expectRows(got,
               {{353, "Cox model of age, sex and ph_ecog", "_Label_"},
                {347, "lung", "_Input_Data_"},
                {343, "PROC VELTA", "_Created_By_"},
                {344, "2023-11-14 22:13", "_Date_Created_"},
                {364, "time status", ""},
                {348, "age sex ph_ecog", "_Model_Effects_"}},
               "lung");
    EXPECT_EQ(t->title, "Store Information for fits.si");
    EXPECT_EQ(t->attrs.at("leftwidth"), std::to_string(m(364).size()));
    EXPECT_EQ(t->attrs.at("rightwidth"), "33");
    // The key column is in the CSV, not on the screen.
    EXPECT_NE(t->csv.find("_Label_"), std::string::npos);
    EXPECT_EQ(t->text.find("_Label_"), std::string::npos) << t->text;
    EXPECT_NE(t->text.find("2023-11-14 22:13"), std::string::npos) << t->text;
    EXPECT_EQ(t->csv.substr(0, t->csv.find('\n')), "Descr,Value,_Descr");
    // The table comes before the Concordance table, and the stored source is scored.
    auto tabs = sh::out_tables();
    ASSERT_EQ(tabs.size(), 2u);
    EXPECT_EQ(tabs[0].name, "StoreInfo");
    EXPECT_EQ(tabs[1].name, "Concordance");
    EXPECT_EQ(tabs[1].rows.size(), 2u);
    EXPECT_EQ(sh::store_openhandles(), 0);
}

TEST_F(SiJob, TheTablesCallLog)
{
    ASSERT_EQ(score(nullptr), 0) << err_;
    std::vector<std::string> calls = sh::out_calltext();
    std::vector<std::string> got;
    bool in = false;
    for (const std::string &c : calls) {
        if (c.find("name s:StoreInfo") != std::string::npos) in = true;
        if (in) got.push_back(c);
        if (in && c.rfind("publish", 0) == 0) break;
    }
    const std::vector<std::string> want = {
        "create P1 {kind t:qxr, subkind t:data, newobj o:out, minus1 i:-1, name s:StoreInfo, label s:Store Information for fits.si}",
        "setattr T1 {attrname s:Title, value s:Store Information for fits.si}",
        "setattr T1 {attrname s:FirstSpace, value i:1}",
        "column T1 {celltype i:6, charwidth i:" + std::to_string(m(364).size()) + ", cell cell, label s:" + m(383) +
            ", name s:Descr}",
        "column T1 {celltype i:6, charwidth i:33, cell cell, label s:" + m(384) + ", name s:Value}",
        "column T1 {celltype i:6, charwidth i:15, cell cell, label s:" + m(383) + ", name s:_Descr}",
        "setattr T1 {attrname s:leftwidth, value i:" + std::to_string(m(364).size()) + "}",
        "setattr T1 {attrname s:rightwidth, value i:33}",
        "colend T1",
        "template P1 {pos o:out, pos o:T1, tmplcol s:Surv.VELTA.StoreInfo}",
        "row T1", "row T1", "row T1", "row T1", "row T1", "row T1",
        "close T1",
        "publish P1 {pos o:M1}",
    };
    EXPECT_EQ(got, want);
}

TEST_F(SiJob, RootItemEdgeCases)
{
    using Edit = std::function<void(sh::StoreWriter &)>;
    const std::string label300 = [] {
        std::string s;
        for (int k = 0; k < 300; ++k) s += char('a' + k % 26);
        return s;
    }();
    auto settext = [](const char *name, const std::string &v) {
        return Edit([=](sh::StoreWriter &w) { w.setdata(w.path(name), sh::ItemBytes().text(v).b); });
    };
    struct Case {
        const char *what;
        Edit edit;
        std::vector<Row> head;   // the rows before "Response Variables"
        int right;               // rightwidth
    } cases[] = {
        {"a 300-byte label shows its first 256 bytes", settext("SourceLabel", label300),
         {{353, label300.substr(0, 256), "_Label_"}, {347, "lung", "_Input_Data_"}, {343, "PROC VELTA", "_Created_By_"},
          {344, "2023-11-14 22:13", "_Date_Created_"}},
         41},
        {"no label", [](sh::StoreWriter &w) { w.drop(w.path("SourceLabel")); },
         {{347, "lung", "_Input_Data_"}, {343, "PROC VELTA", "_Created_By_"}, {344, "2023-11-14 22:13", "_Date_Created_"}},
         16},
        {"a label cut short is unreadable: no row",
         [](sh::StoreWriter &w) { w.setdata(w.path("SourceLabel"), sh::ItemBytes().i(40).b + "short"); },
         {{347, "lung", "_Input_Data_"}, {343, "PROC VELTA", "_Created_By_"}, {344, "2023-11-14 22:13", "_Date_Created_"}},
         16},
        {"no CreatedDS: the date is CreatedBy's", [](sh::StoreWriter &w) { w.drop(w.path("CreatedDS")); },
         {{353, "Cox model of age, sex and ph_ecog", "_Label_"}, {343, "PROC VELTA", "_Created_By_"},
          {344, "2023-11-14 22:13", "_Date_Created_"}},
         33},
        {"CreatedDS a directory: no data row, the date is CreatedBy's",
         [](sh::StoreWriter &w) {
             w.drop(w.path("CreatedDS"));
             w.dir(0, "CreatedDS");
         },
         {{353, "Cox model of age, sex and ph_ecog", "_Label_"}, {343, "PROC VELTA", "_Created_By_"},
          {344, "2023-11-14 22:13", "_Date_Created_"}},
         33},
        {"an empty label", settext("SourceLabel", ""),
         {{353, "", "_Label_"}, {347, "lung", "_Input_Data_"}, {343, "PROC VELTA", "_Created_By_"},
          {344, "2023-11-14 22:13", "_Date_Created_"}},
         16},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(score(c.edit), 0) << c.what << " " << err_;
        const sh::OutTab *t = nullptr;
        std::vector<Row> got = siRows(&t);
        ASSERT_NE(t, nullptr) << c.what;
        std::vector<Row> want = c.head;
        want.push_back({364, "time status", ""});
        want.push_back({348, "age sex ph_ecog", "_Model_Effects_"});
        expectRows(got, want, c.what);
        EXPECT_EQ(t->attrs.at("rightwidth"), std::to_string(c.right)) << c.what;
        EXPECT_TRUE(sh::host().steprc.empty()) << c.what;
        EXPECT_EQ(sh::store_openhandles(), 0) << c.what;
    }
    // Without "storeinfo" on the statement: no table.
    ASSERT_EQ(score(nullptr, false), 0);
    EXPECT_TRUE(siRows().empty());
}

// BY stores end to end: the lung data by sex (one BY variable), and by sex
// and two constant columns (three); one "StoreInfo" table per scored group,
// its BY row naming the stored BY variables in order.
TEST_F(SiJob, BYVariablesOneAndThree)
{
    const std::string bydir = std::string(KV_SOURCE_DIR) + "/examples/by";
    // lung_by_sex.csv with two constant columns: "one" (1) and the character "two" ("a").
    const fs::path three = lib_ / "lung_by3.csv";
    {
        std::ifstream in(bydir + "/lung_by_sex.csv");
        std::ofstream out(three);
        std::string line;
        for (int k = 0; std::getline(in, line); ++k) out << line << (k ? ",1,a" : ",one,two$") << "\n";
    }
    struct Case {
        std::vector<std::string> by;
        std::string data, dsname;
        int id;
        std::string value;
    } cases[] = {
        {{"sex"}, bydir + "/lung_by_sex.csv", "lung_by_sex", 350, "sex"},
        {{"sex", "one", "two"}, three.string(), "lung_by3", 351, "sex one two"},
    };
    auto jobby = [&](const char *file, const Case &c) {
        std::ifstream in(bydir + "/" + file);
        json j = json::parse(in);
        j["data"] = c.data;
        j["by"] = c.by;
        j["libraries"] = {{"fits", lib_.string()}};
        j.erase("output");
        return j;
    };
    for (const Case &c : cases) {
        ASSERT_EQ(run(jobby("lung-by-store.json", c)), 0) << c.value << " " << err_;
        // The store again with a known creation date-time.
        const fs::path sp = lib_ / "lungby.kvstore";
        std::string bytes;
        {
            std::ifstream in(sp, std::ios::binary);
            bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        std::ofstream(sp, std::ios::binary | std::ios::trunc) << redate(bytes, 1700000000.0);
        ASSERT_EQ(run(jobby("lung-by-score.json", c)), 0) << c.value << " " << err_;
        EXPECT_FALSE(sh::sent(MSGSET_OWN, 302)) << c.value << ": the stored source is used";
        int ntab = 0;
        for (const auto &t : sh::out_tables()) {
            if (t.name != "StoreInfo") continue;
            ++ntab;
            std::vector<Row> got;
            for (const auto &row : t.rows) got.push_back({0, row[1].s, row[2].s, row[0].s});
            expectRows(got,
                       {{353, "Cox model of age and ph_ecog, by sex", "_Label_"},
                        {347, c.dsname, "_Input_Data_"},
                        {343, "PROC VELTA", "_Created_By_"},
                        {344, "2023-11-14 22:13", "_Date_Created_"},
                        {c.id, c.value, "_By_"},
                        {364, "time status", ""},
                        {348, "age ph_ecog", "_Model_Effects_"}},
                       c.value);
        }
        EXPECT_EQ(ntab, 2) << c.value << ": one table per scored group";
        EXPECT_EQ(sh::store_openhandles(), 0) << c.value;
    }
}

}  // namespace

namespace {

// The value of the response row (352 or 364) of every "StoreInfo" table, in order.
std::vector<std::string> responseRows()
{
    std::vector<std::string> out;
    for (const auto &t : sh::out_tables()) {
        if (t.name != "StoreInfo") continue;
        std::string v = "-";
        for (const auto &row : t.rows)
            if (row[0].s == m(364) || row[0].s == m(352)) v = row[1].s;
        out.push_back(v);
    }
    return out;
}

}  // namespace

// Two stored sources: each "StoreInfo" lists its own store's responses,
// whichever was restored last, and a source passed over before or after
// the one listed takes nothing of it with it.
TEST_F(SiJob, EachStoredSourceListsItsOwnResponses)
{
    // A second store of another response (ph_karno as the time).
    fs::path other = kv::freshdir("sistores2");
    json s = kv::lungjob("lung-store.json");
    s["libraries"] = {{"fits", other.string()}};
    s["response"]["time"] = "ph_karno";
    s["store"] = "fits.other";
    s.erase("output");
    ASSERT_EQ(run(s), 0) << err_;
    fs::copy_file(other / "other.kvstore", lib_ / "other.kvstore", fs::copy_options::overwrite_existing);
    sh::StoreWriter w("x");
    std::string why;
    ASSERT_TRUE(sh::StoreWriter::load(good_, &w, &why)) << why;
    w.drop(w.path("DVKInfo"));  // passed over (1054/302)
    std::ofstream(lib_ / "bad.kvstore", std::ios::binary | std::ios::trunc) << w.bytes();
    std::ofstream(lib_ / "si.kvstore", std::ios::binary | std::ios::trunc) << good_;
    struct Case {
        std::vector<const char *> stores;
        std::vector<std::string> rows;
    } cases[] = {
        {{"fits.si", "fits.other"}, {"time status", "ph_karno status"}},
        {{"fits.other", "fits.si"}, {"ph_karno status", "time status"}},
        {{"fits.si", "fits.bad"}, {"time status"}},
        {{"fits.bad", "fits.si"}, {"time status"}},
    };
    for (const Case &c : cases) {
        json j = kv::lungjob("lung-score.json");
        j["libraries"] = {{"fits", lib_.string()}};
        j["roc"] = json::array();
        for (const char *st : c.stores) j["roc"].push_back({{"store", st}, {"label", st}, {"storeinfo", true}});
        j.erase("output");
        run(j);
        EXPECT_EQ(responseRows(), c.rows) << c.stores[0] << " " << c.stores[1] << "\n" << sh::out_text();
        EXPECT_EQ(sh::store_openhandles(), 0);
    }
}
