// A character variable where a continuous one is expected: the design
// refuses it by name (1054/222) at each point a host can hand one in — the
// design's definition, its level pass and the evaluation's record map —
// and never reads its text's bytes as a number.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "base/zglobal.h"
#include "design/zcode.h"
#include "design/zlev.h"
#include "design/zobs.h"
#include "modelspec/zmoddef.h"
#include "tests/design/kvlev.h"
#include "tests/modelspec/kveff.h"

namespace {

const char *const kCsv = "g$,x\nab,1\ncd,2\nab,3\n";

int count222()
{
    int n = 0;
    for (const sh::Msg &m : sh::host().msgs) n += m.set == MSGSET_OWN && m.id == 222;
    return n;
}

TEST(ContinuousCharacter, DefinitionRefusesItByName)
{
    kveff::Proc p(kCsv);
    std::string err;
    ASSERT_TRUE(p.model("", "x g", &err)) << err;
    RqStmt *m = nullptr;
    for (RqStmt &s : p.nodes)
        if (std::strcmp(s.word, "MODEL") == 0) m = &s;
    ModelDesign md{};
    md.fmtwidth = -1;
    EXPECT_EQ(zmoddef(&md, p.ctx.ds, 1, 2, m, 3, 0, 1), 3);
    ASSERT_EQ(count222(), 1);
    EXPECT_EQ(sh::host().msgs[0].sev, sh::SEV_ERRORMSG);
    EXPECT_EQ(sh::host().msgs[0].text,
              "The continuous variable g is a character variable; it must be listed as a CLASS variable.");
}

// A design whose continuous member was made numeric and then pointed at
// the character column, as a host could pass it.
struct Swapped : kvlev::LevJob {
    Swapped() : LevJob(kCsv, "contchar")
    {
        build("", "x", PCODE_REF, true);
        md.flags |= MDFLAG_NONAMES;
        md.quantvars[0].desc = sh::dataset_var(p.ds, p.varnum("g"));
    }
};

TEST(ContinuousCharacter, LevelPassAndRecordMapRefuseIt)
{
    {
        Swapped s;
        EXPECT_EQ(zlev(&s.dc), 1);
        EXPECT_EQ(count222(), 1);
        EXPECT_EQ(s.md.ready, 0);
    }
    sh::reset();
    {
        Swapped s;
        s.md.quantvars[0].status = QSTATUS_USABLE;  // levelized elsewhere
        double z = 7;
        EXPECT_EQ(zfetch(&s.dc, "z", &z), 1) << "no map: the observation has no values";
        EXPECT_TRUE(zismiss(z)) << z;
        EXPECT_EQ(zfetch(&s.dc, "z", &z), 1);
        EXPECT_EQ(count222(), 1) << "said once, not once an observation";
        EXPECT_EQ(s.os.rawmap, nullptr);
    }
}

}  // namespace
