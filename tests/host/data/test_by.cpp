// BY groups of the stand-in host: the order check and its refusal, the
// groups the reader walks, rqbyinfo, rqbyline, record-map slots of BY
// variables, the title lines and the node store of the "rqeavl" trees.
#include "tests/kvtest.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <cstring>
#include <string>
#include <vector>
#include "abi/rqbind.h"
#include "abi/rqdata.h"
#include "base/zsort.h"
#include "host/data/shdata.h"
#include "host/data/shoutds.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shtitle.h"

namespace {

struct Ds {
    sh::DataSet *ds = nullptr;
    explicit Ds(const std::string &text)
    {
        std::string err;
        ds = sh::dataset_parse(text, "t", &err);
        EXPECT_NE(ds, nullptr) << err;
    }
    ~Ds() { sh::dataset_free(ds); }
    void *h() const { return sh::dataset_handle(ds); }
};

class By : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
    }
};

// The data must be in BY order; the first observation out of order is named.
TEST_F(By, OrderIsCheckedAndTheFirstRowOutOfOrderNamed)
{
    struct Case {
        const char *csv;
        std::vector<sh::ByVar> by;
        int groups;        // -1: refused
        const char *error;
    };
    const Case cases[] = {
        {"sex,t\n1,5\n1,6\n2,1\n", {{"sex"}}, 2, ""},
        {"sex,t\n1,5\n2,6\n1,1\n", {{"sex"}}, -1, "observation 3 (line 4) is out of BY order: sex=1 after sex=2; the data must be in ascending order of the BY variables (missing values first): sort them so, or give {\"var\": \"sex\", \"descending\": true} for data in descending order of sex"},
        {"sex,t\n2,5\n2,6\n1,1\n", {{"sex", true}}, 2, ""},
        {"sex,t\n1,5\n2,6\n", {{"sex", true}}, -1, "observation 2 (line 3) is out of BY order: sex=2 after sex=1; sex is given descending: its values must not rise"},
        {"sex,g$,t\n1,B,1\n1,A,2\n2,C,3\n", {{"sex"}, {"g", true}}, 3, ""},
        {"sex,g$,t\n1,A,1\n1,B,2\n", {{"sex"}, {"g", true}}, -1,
         "observation 2 (line 3) is out of BY order: sex=1 g=B after sex=1 g=A; g is given descending: its values must not rise"},
        {"sex,t\n.,1\n0,2\n", {{"sex"}}, 2, ""},                       // missing sorts first
        {"sex,t\n0,1\n.,2\n", {{"sex"}}, -1, "observation 2 (line 3) is out of BY order: sex=. after sex=0; the data must be in ascending order of the BY variables (missing values first): sort them so, or give {\"var\": \"sex\", \"descending\": true} for data in descending order of sex"},
        {"g$,t\na,1\n\"a \",2\nb,3\n", {{"g"}}, 2, ""},                 // trailing blanks do not count
        {"g$,t\nxenon,1\nargon,2\n", {{"g"}}, -1,
         "observation 2 (line 3) is out of BY order: g=argon after g=xenon; the data must be in ascending order of the BY "
         "variables (character values in byte order: \"B\" before \"a\"): sort them so, or give {\"var\": \"g\", "
         "\"descending\": true} for data in descending order of g"},
        {"sex,t\n", {{"sex"}}, 0, ""},
        {"sex,t\n1,1\n", {{"nosuch"}}, -1, "no variable \"nosuch\" in t"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Ds d(cases[i].csv);
        ASSERT_NE(d.ds, nullptr) << i;
        std::string err;
        bool ok = sh::dataset_setby(d.ds, cases[i].by, &err);
        EXPECT_EQ(ok, cases[i].groups >= 0) << "case " << i << " " << err;
        EXPECT_EQ(err, cases[i].error) << "case " << i;
        if (ok) EXPECT_EQ(sh::dataset_ngroups(d.ds), cases[i].groups) << "case " << i;
        else EXPECT_TRUE(d.ds->byvars.empty()) << "case " << i << ": a refused order leaves no BY variables";
    }
}

// The reader sees only the current group; rqdsrewind starts at its first
// observation and the observation count is the group's.
TEST_F(By, TheReaderSeesOneGroupAtATime)
{
    Ds d("sex,t\n1,10\n1,11\n1,12\n2,20\n3,30\n3,31\n");
    ASSERT_TRUE(sh::dataset_setby(d.ds, {{"sex"}}, nullptr));
    ASSERT_EQ(sh::dataset_ngroups(d.ds), 3);
    d.ds->rd.flags = RDF_VIANEXT;
    const std::vector<std::vector<double>> want = {{10, 11, 12}, {20}, {30, 31}};
    for (int g = 0; g < 3; ++g) {
        ASSERT_TRUE(sh::dataset_group(d.ds, g));
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_EQ(rqdsrewind(d.h(), DSREWIND_PASS, nullptr), 0);
            RqObsReq req{};
            req.reader = static_cast<RqReader *>(d.h());
            req.code = OBSREQ_NEXT;
            std::vector<double> seen;
            while (rqobsnext(&req) == 0 && req.record) {
                double t = 0;
                ASSERT_EQ(rqobsnum(d.h(), 2, &t), 0);
                seen.push_back(t);
            }
            EXPECT_EQ(seen, want[size_t(g)]) << "group " << g << " pass " << pass;
        }
        int64_t n = 0;
        ASSERT_EQ(rqdsattr(d.h(), 3, &n), 0);
        EXPECT_EQ(n, int64_t(want[size_t(g)].size())) << "group " << g;
    }
    EXPECT_FALSE(sh::dataset_group(d.ds, 3));
    EXPECT_FALSE(sh::dataset_group(d.ds, -1));
}

// rqbyinfo: signed numbers in BY order; rqbyline: "name=value" of the
// formatted values, joined by one blank.
TEST_F(By, ByInfoAndByLines)
{
    Ds d("t,sex,grp$,w:6.2\n1,1,B,1.5\n2,1,A,1.5\n3,2,A,2\n");
    const int32_t *nums = nullptr;
    int32_t count = -1;
    EXPECT_EQ(rqbyinfo(d.h(), &count, &nums, nullptr, nullptr, nullptr, nullptr, nullptr), 1) << "no BY variables";
    EXPECT_EQ(count, 0);
    const char *text = reinterpret_cast<const char *>(1);
    EXPECT_EQ(rqbyline(d.h(), &text), 0);
    EXPECT_EQ(text, nullptr);
    ASSERT_TRUE(sh::dataset_setby(d.ds, {{"sex"}, {"grp", true}, {"w"}}, nullptr));
    ASSERT_EQ(rqbyinfo(d.h(), &count, &nums, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(nums[0], 2);
    EXPECT_EQ(nums[1], -3) << "descending: the number negated";
    EXPECT_EQ(nums[2], 4);
    const char *want[] = {"sex=1 grp=B w=1.50", "sex=1 grp=A w=1.50", "sex=2 grp=A w=2.00"};
    ASSERT_EQ(sh::dataset_ngroups(d.ds), 3);
    for (int g = 0; g < 3; ++g) {
        ASSERT_TRUE(sh::dataset_group(d.ds, g));
        int n = rqbyline(d.h(), &text);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text, size_t(n)), want[g]) << "group " << g;
    }
}

// BY definitions copied into an output data set come first, as defined in
// the data (name, label, type, length); each observation written takes the
// current group's values, whatever the cells of the other variables hold.
TEST_F(By, CopiedByVariablesTakeTheCurrentGroupsValues)
{
    Ds d("t,sex=Sex,grp$:3\n1,1,B\n2,1,B\n3,2,AA\n");
    ASSERT_TRUE(sh::dataset_setby(d.ds, {{"sex"}, {"grp", true}}, nullptr));
    sh::outds_reset();
    sh::OutDsTarget *t = sh::outds_target("o");
    RqOutDs *o = rqdsnew(t, 3, 32);
    ASSERT_NE(o, nullptr);
    const int32_t nums[] = {2, -3};
    ASSERT_EQ(zcopyvars(o, d.h(), nums, 2, 0), 0);
    double x = 0;
    RqVarDesc xd{};
    rqvardefinit(&xd);
    xd.name = "x";
    xd.namelen = 1;
    xd.type = 1;
    xd.storlen = 8;
    ASSERT_EQ(rqdsaddvar(o, &xd, &x), 0);
    ASSERT_EQ(rqdsnewend(o), 0);
    for (int g = 0; g < 2; ++g) {
        ASSERT_TRUE(sh::dataset_group(d.ds, g));
        x = 10 + g;
        ASSERT_EQ(rqdsput(o), 0);
    }
    EXPECT_EQ(sh::outds_csv(*sh::outds_all()[0]), "sex,grp,x\n1,B,10\n2,AA,11\n");
    EXPECT_EQ(nlohmann::json::parse(sh::outds_meta(*sh::outds_all()[0]))["variables"],
              nlohmann::json::parse(R"([{"name": "sex", "type": "numeric", "length": 8, "label": "Sex"},
                                        {"name": "grp", "type": "character", "length": 3, "label": ""},
                                        {"name": "x", "type": "numeric", "length": 8, "label": ""}])"));
    RqOutDs *p = rqdsnew(t, 1, 32);
    EXPECT_NE(zcopyvars(p, d.h(), nums, 2, 0), 0) << "more definitions than the data set was given";
    const int32_t bad[] = {9};
    EXPECT_NE(zcopyvars(rqdsnew(t, 1, 32), d.h(), bad, 1, 0), 0) << "no variable 9";
    sh::outds_reset();
}

// A record map over BY variables: the raw slot holds the double or the
// stored bytes, the formatted slot the value as the BY line shows it,
// blank-padded to the slot.
TEST_F(By, RecordMapSlotsOfByVariables)
{
    Ds d("sex,grp$\n1,Bb\n2,A\n");
    ASSERT_TRUE(sh::dataset_setby(d.ds, {{"sex"}, {"grp"}}, nullptr));
    ASSERT_TRUE(sh::dataset_group(d.ds, 1));
    d.ds->rd.flags = RDF_VIANEXT;
    RqRecMap *map = nullptr;
    ASSERT_EQ(rqrecmapnew(d.h(), 4, &map), 0);
    const int fl1 = sh::by_fmtlen(sh::dataset_var(d.ds, 1)), fl2 = sh::by_fmtlen(sh::dataset_var(d.ds, 2));
    EXPECT_EQ(fl1, 12) << "a number without a format";
    EXPECT_EQ(fl2, 2) << "a text: its display length";
    ASSERT_EQ(rqrecmapadd(map, 1, 0, 0, 8, RQMAP_RAW, 0, 0), 0);
    ASSERT_EQ(rqrecmapadd(map, 1, 8, 0, fl1, RQMAP_FMT, 0, 0), 0);
    ASSERT_EQ(rqrecmapadd(map, 2, 24, 0, 2, RQMAP_RAW, 0, 0), 0);
    ASSERT_EQ(rqrecmapadd(map, 2, 32, 0, fl2, RQMAP_FMT, 0, 0), 0);
    ASSERT_EQ(rqrecmapend(map), 0);
    ASSERT_EQ(rqdsrewind(d.h(), DSREWIND_PASS, nullptr), 0);
    RqObsReq req{};
    req.reader = static_cast<RqReader *>(d.h());
    req.code = OBSREQ_NEXT;
    ASSERT_EQ(rqobsnext(&req), 0);
    ASSERT_NE(req.record, nullptr);
    char row[40];
    std::memset(row, 0, sizeof row);
    ASSERT_EQ(rqrecget(map, row), 0);
    double x = 0;
    std::memcpy(&x, row, 8);
    EXPECT_EQ(x, 2);
    EXPECT_EQ(std::string(row + 8, 12), "2           ");
    EXPECT_EQ(std::string(row + 24, 2), "A ");
    EXPECT_EQ(std::string(row + 32, 2), "A ");
    EXPECT_EQ(sh::by_fmtvalue(d.ds, 0, 2), "Bb");
}

// Title lines: the count is the highest line set; setting a line clears the
// lines after it; a null buffer asks for the length.
TEST_F(By, TitleLines)
{
    void *tc = sh::host().task.taskctx;
    RqTitles *t = nullptr;
    EXPECT_EQ(rqtitlecnt(tc, &t), 0);
    ASSERT_NE(t, nullptr);
    sh::titles_set({"Study", "", "Arm"});
    EXPECT_EQ(rqtitlecnt(tc, &t), 3);
    EXPECT_EQ(rqtitleget(t, 1, nullptr, 0), 5);
    EXPECT_EQ(rqtitleget(t, 2, nullptr, 0), 0);
    char b[8] = {};
    EXPECT_EQ(rqtitleget(t, 3, b, 2), 3) << "the length, with at most cap bytes copied";
    EXPECT_EQ(std::string(b), "Ar");
    EXPECT_EQ(rqtitleset(t, 5, "--- sex=1 ---", 13), 0);
    EXPECT_EQ(rqtitlecnt(tc, &t), 5);
    EXPECT_EQ(sh::titles_text(), "Study\n\nArm\n\n--- sex=1 ---\n\n");
    EXPECT_EQ(rqtitleset(t, 2, "Two  ", 5), 0) << "line 2 set: lines 3 on cleared";
    EXPECT_EQ(sh::titles_get(), (std::vector<std::string>{"Study", "Two  "}));
    EXPECT_EQ(rqtitleset(t, 1, nullptr, 0), 0) << "line 1 cleared: every line";
    EXPECT_EQ(rqtitlecnt(tc, &t), 0);
    EXPECT_EQ(sh::titles_text(), "");
    EXPECT_NE(rqtitleset(t, 11, "x", 1), 0);
    EXPECT_NE(rqtitleset(t, 0, "x", 1), 0);
    EXPECT_LT(rqtitleget(t, 11, nullptr, 0), 0);
    EXPECT_LT(rqtitlecnt(nullptr, &t), 0) << "not the task context";
}

// The node store of a tree: clear(store, 1, 1) forgets the nodes and the
// root, detach unhooks it; the tree is then released as any other.
TEST_F(By, NodeStoreOfAnOrderedTree)
{
    RqKernel *k = sh::host().rq.kernel;
    auto *svc = static_cast<RqAvlSvc *>(k->extload(k, u"rqeavl", 6, 0));
    ASSERT_NE(svc, nullptr);
    RqTreeDesc td{4, 32, RQKEY_BYTES, 1};
    RqAvlTree *t = svc->create(svc, &td, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->nodes, nullptr);
    alignas(8) unsigned char nodes[3][40] = {};
    const char *keys[] = {"bbbb", "aaaa", "cccc"};
    for (int i = 0; i < 3; ++i) {
        std::memcpy(nodes[i] + 32, keys[i], 4);
        EXPECT_EQ(t->insert(&t->root, nodes[i], nullptr), nodes[i]);
    }
    EXPECT_EQ(t->find(&t->root, "aaaa"), nodes[1]);
    RqAvlStore *st = t->nodes;
    EXPECT_NE(st->clear(st, 0, 1), 0) << "only (1, 1) is known";
    EXPECT_EQ(st->clear(st, 1, 1), 0);
    EXPECT_EQ(t->root, nullptr);
    EXPECT_EQ(t->find(&t->root, "aaaa"), nullptr);
    EXPECT_EQ(st->detach(st, t), 0);
    EXPECT_EQ(t->nodes, nullptr);
    bool cleared = false, detached = false;
    for (const sh::LogEntry &e : sh::host().log) {
        if (e.op == "rqeavl.clear" && e.v == 3) cleared = true;
        if (e.op == "rqeavl.detach" && e.p == t) detached = true;
    }
    EXPECT_TRUE(cleared) << "three nodes forgotten";
    EXPECT_TRUE(detached);
    t->release(t);
    svc->release(svc);
}

// The named pool of the kernel (+0x30): blocks for the nodes, released with it.
TEST_F(By, NamedPoolForIndexBlocks)
{
    RqKernel *k = sh::host().rq.kernel;
    RqKPool *p = k->kpoolnew(k, "By group index", KPOOL_NAMED);
    ASSERT_NE(p, nullptr);
    void *blk = p->al.alloc(&p->al, 50 * 48, KPOOLF_BLK);
    ASSERT_NE(blk, nullptr);
    std::memset(blk, ' ', 50 * 48);
    p->release(p);
}

}  // namespace
