// The analysis-request chain: one table of option sets against the chain
// and the messages each must give.
#include <gtest/gtest.h>
#include <cfloat>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "frame/zmodinit.h"
#include "frame/zmodule.h"
#include "run/zreqlist.h"
#include "frame/zstmts.h"
#include "host/kernel/shload.h"


namespace {

// Three time points shared by every case that calls Inst::times with a nonzero count; checks
// compare request pointers against this array itself, so it must outlive each chain.
double g_times[3] = {1.0, 2.5, 4.0};
int g_rocds, g_aucds;  // stand for the two output data-set handles

// Each Inst is one fresh module instance: the ROC options are linked into the module info before
// zmodinit runs, ties start at TIES_BRESLOW so that cases changing ties begin from a known value,
// and the destructor calls zterm, so one Inst per case keeps one case's state out of the next.
struct Inst {
    sh::Use u{nullptr};
    Inst()
    {
        u.mi.rocopt = &u.ro;
        // A nonzero return is recorded as a failure, but construction still goes on.
        EXPECT_EQ(zmodinit(&u.mi), 0);
        u.mi.fit->ties = TIES_BRESLOW;
    }
    ~Inst() { zterm(&u.mi); }
    // With n of 0 the record holds a null array; the "count 0" case relies on this to mean no
    // request of times. The label goes into the record, where zreqlist reads the main source's
    // name.
    void times(int n = 3, const char *label = nullptr)
    {
        u.times = RocTimes{label, n, n ? g_times : nullptr};
        // The options hold a pointer to u.times, so the record lives exactly as long as the Inst.
        u.ro.times = &u.times;
    }
};

using Reqs = std::vector<const AnalysisReq *>;

// One row of the table: set configures a fresh Inst, kinds and msgs give the expected chain and
// message ids in order, sev the expected worst severity, and check, when not null, inspects the
// request fields further.
struct Case {
    const char *what;
    std::function<void(Inst &)> set;
    std::vector<int> kinds;   // the chain, in order
    std::vector<int> msgs;    // ids of set 1054, in order
    int sev;                  // worst severity after
    std::function<void(const Reqs &, Inst &)> check;
};

// Applies f to each request, for rules that must hold across the whole chain.
void all(const Reqs &r, const std::function<void(const AnalysisReq &)> &f)
{
    for (const AnalysisReq *q : r) f(*q);
}

// Rows whose messages are only 202 or 203 expect severity 0, while every row expecting any of 204
// to 209 or 221 expects severity 4; the chain order follows the expected kinds lists.
const Case kCases[] = {
    {"method 0 with curves and tables gives only concordance",
     [](Inst &s) {
         s.u.ro.conctype = CONC_HARRELL;
         s.u.ro.concse = 1;
         s.u.ro.flags = ROCF_CURVES | ROCF_AUCPLOT;
         s.u.ro.auctab = s.u.ro.iauctab = 1;
         s.u.ro.aucds = &g_aucds;
         // A negative limit must reach the request as DBL_MAX; the ROC flags and tables set here
         // produce nothing, since no ROC method is set.
         s.u.ro.tlimit = -1;
         s.times();
     },
     {REQ_CONC}, {}, 0,
     [](const Reqs &r, Inst &) {
         EXPECT_EQ(r[0]->conctype, int(CONC_HARRELL));
         EXPECT_EQ(r[0]->se, 1);
         // Replicates were not set in this case, and the request must still report 50.
         EXPECT_EQ(r[0]->reps, 50);
         EXPECT_EQ(r[0]->tlimit, DBL_MAX);
         EXPECT_EQ(r[0]->diffs, 0);
     }},
    {"Uno with differences, ties above 2: standard errors cleared (202)",
     [](Inst &s) {
         auto &o = s.u.ro;
         o.conctype = CONC_UNO;
         o.concse = o.concdiff = o.conclattice = 1;
         o.concreps = 7;
         o.concseed = 11;
         o.concalpha = 0.1;
         o.tlimit = 5;
         // Ties of 3 together with Uno differences is what brings message 202 and clears the
         // standard errors, in the request and in the options.
         s.u.mi.fit->ties = 3;
     },
     {REQ_CONCDIFF}, {202}, 0,
     [](const Reqs &r, Inst &s) {
         const AnalysisReq &q = *r[0];
         EXPECT_EQ(q.conctype, int(CONC_UNO));
         EXPECT_EQ(q.se, 0);
         EXPECT_EQ(s.u.ro.concse, 0) << "written back";
         EXPECT_EQ(q.diffs, 1);
         EXPECT_EQ(q.reps, 7);
         EXPECT_EQ(q.seed, 11u);
         EXPECT_EQ(q.alpha, 0.1);
         EXPECT_EQ(q.lattice, 1);
         EXPECT_EQ(q.tlimit, 5.0);
     }},
    {"Harrell standard errors stay with ties above 2",
     [](Inst &s) {
         s.u.ro.conctype = CONC_HARRELL;
         s.u.ro.concse = 1;
         s.u.mi.fit->ties = 4;
     },
     {REQ_CONC}, {}, 0, [](const Reqs &r, Inst &) { EXPECT_EQ(r[0]->se, 1); }},
    {"IPCW limits with ties above 2: cleared (203)",
     [](Inst &s) {
         s.u.ro.method = ROC_IPCW;
         s.u.ro.clim = 1;
         s.u.ro.auctab = 1;
         // Ties of 3 clear the IPCW limits with message 203; the next case, with ties 2, is the
         // boundary where they stay.
         s.u.mi.fit->ties = 3;
     },
     {REQ_AUC}, {203}, 0,
     [](const Reqs &r, Inst &s) {
         EXPECT_EQ(r[0]->clim, 0);
         EXPECT_EQ(s.u.ro.clim, 0);
     }},
    {"IPCW limits with ties 2 stay",
     [](Inst &s) {
         s.u.ro.method = ROC_IPCW;
         s.u.ro.clim = 1;
         s.u.ro.auctab = 1;
         s.u.mi.fit->ties = 2;
     },
     {REQ_AUC}, {}, 0, [](const Reqs &r, Inst &) { EXPECT_EQ(r[0]->clim, 1); }},
    {"HZ is accepted and carries both settings",
     [](Inst &s) {
         auto &o = s.u.ro;
         o.method = ROC_HZ;
         o.hz1 = 3;
         o.hz2 = 4;
         o.flags = ROCF_CURVES | ROCF_PANEL2;
         o.curveopt = 1;
         o.auctab = o.iauctab = 1;
         o.rocds = &g_rocds;
         s.times();
     },
     {REQ_ROCCURVE, REQ_AUC, REQ_ROCDATA, REQ_IAUC}, {}, 0,
     [](const Reqs &r, Inst &) {
         all(r, [](const AnalysisReq &q) {
             EXPECT_EQ(q.method, int(ROC_HZ));
             EXPECT_EQ(q.hz1, 3u);
             EXPECT_EQ(q.hz2, 4u);
         });
         const AnalysisReq &c = *r[0];
         EXPECT_EQ(c.curves, 1);
         EXPECT_EQ(c.plot, 1);
         EXPECT_EQ(c.panel, 1);
         EXPECT_EQ(c.curveopt, 1);
         EXPECT_EQ(c.ntimes, 3);
         // Compared by pointer: the request must hold the options' array, not another one.
         EXPECT_EQ(c.times, g_times) << "the requested array itself";
         EXPECT_EQ(r[1]->aucgrp, 1);
         EXPECT_EQ(r[1]->plot, 0);
         EXPECT_EQ(r[1]->times, g_times);
         EXPECT_EQ(r[2]->outds, static_cast<void *>(&g_rocds));
         EXPECT_EQ(r[2]->curves, 1);
         EXPECT_EQ(r[2]->ntimes, 3);
         EXPECT_EQ(r[3]->iauc, 1);
         EXPECT_EQ(r[3]->aucgrp, 1);
     }},
    {"AUC plot refused with times (205); the AUC table carries them",
     [](Inst &s) {
         s.u.ro.method = ROC_RECURSIVE;
         s.u.ro.flags = ROCF_AUCPLOT;
         s.u.ro.auctab = 1;
         // Times with the AUC plot give message 205 and switch the plot off, but the AUC table
         // request is still built and takes the times.
         s.times();
     },
     {REQ_AUC}, {205}, 4,
     [](const Reqs &r, Inst &) {
         EXPECT_EQ(r[0]->plot, 0);
         EXPECT_EQ(r[0]->ntimes, 3);
         EXPECT_EQ(r[0]->times, g_times);
     }},
    {"AUC plot without times carries the ROC settings",
     [](Inst &s) {
         auto &o = s.u.ro;
         o.method = ROC_RECURSIVE;
         o.flags = ROCF_AUCPLOT;
         // A replicate count of 0 must come out as 50 (checked below).
         o.rocreps = 0;
         o.rocseed = 9;
         o.rocalpha = 0.2;
         o.clim = o.roclattice = o.spanround = 1;
         o.span = 0.3;
     },
     {REQ_AUC}, {}, 0,
     [](const Reqs &r, Inst &) {
         const AnalysisReq &q = *r[0];
         EXPECT_EQ(q.plot, 1);
         EXPECT_EQ(q.aucgrp, 1);
         EXPECT_EQ(q.ntimes, 0);
         EXPECT_EQ(q.times, nullptr);
         EXPECT_EQ(q.reps, 50);
         EXPECT_EQ(q.seed, 9u);
         EXPECT_EQ(q.alpha, 0.2);
         EXPECT_EQ(q.clim, 1);
         EXPECT_EQ(q.lattice, 1);
         EXPECT_EQ(q.span, 0.3);
         EXPECT_EQ(q.spanround, 1);
         EXPECT_EQ(q.curves + q.diffs + q.iauc, 0);
     }},
    {"a times record with count 0 is no request of times",
     [](Inst &s) {
         s.u.ro.method = ROC_KM;
         s.u.ro.flags = ROCF_AUCPLOT;
         s.u.ro.auctab = 1;
         // Count 0 with a null array: both AUC requests, the plot and the table, are built as if
         // no times were given.
         s.times(0);
     },
     {REQ_AUC, REQ_AUC}, {}, 0,
     [](const Reqs &r, Inst &) {
         EXPECT_EQ(r[0]->plot, 1);
         EXPECT_EQ(r[1]->plot, 0);
         EXPECT_EQ(r[1]->ntimes, 0);
     }},
    {"no extra sources: difference plot (207) and AUCDiff table (221) refused, the rest built",
     [](Inst &s) {
         s.u.ro.method = ROC_KM;
         s.u.ro.flags = ROCF_DIFFPLOT;
         // None of nvarstmt, nstorestmt or nsubstmt is set here; the later difference cases each
         // set one of them to 1, and then the difference requests are built.
         s.u.ro.aucdifftab = s.u.ro.auctab = s.u.ro.iauctab = 1;
     },
     {REQ_AUC, REQ_IAUC}, {207, 221}, 4, nullptr},
    {"one data-variable statement: both difference requests",
     [](Inst &s) {
         s.u.ro.method = ROC_NNE;
         s.u.ro.flags = ROCF_DIFFPLOT;
         s.u.ro.aucdifftab = 1;
         s.u.mi.nvarstmt = 1;
     },
     {REQ_AUCDIFF, REQ_AUCDIFF}, {}, 0,
     [](const Reqs &r, Inst &) {
         EXPECT_EQ(r[0]->plot, 1);
         EXPECT_EQ(r[0]->diffs, 1);
         EXPECT_EQ(r[0]->aucgrp, 1);
         EXPECT_EQ(r[1]->plot, 0);
         EXPECT_EQ(r[1]->diffs, 1);
     }},
    {"difference plot refused with times (206); the table takes them",
     [](Inst &s) {
         s.u.ro.method = ROC_IPCW;
         s.u.ro.flags = ROCF_DIFFPLOT;
         s.u.ro.aucdifftab = 1;
         s.u.mi.nstorestmt = 1;
         s.times();
     },
     {REQ_AUCDIFF}, {206}, 4,
     [](const Reqs &r, Inst &) {
         EXPECT_EQ(r[0]->plot, 0);
         EXPECT_EQ(r[0]->times, g_times);
         EXPECT_EQ(r[0]->ntimes, 3);
     }},
    {"curves (204) and the ROC-point data set (208) need times",
     [](Inst &s) {
         s.u.ro.method = ROC_NNE;
         s.u.ro.flags = ROCF_CURVES;
         // Without times, the curves and the ROC data set each give a message and no request, so
         // the chain is empty.
         s.u.ro.rocds = &g_rocds;
     },
     {}, {204, 208}, 4, nullptr},
    {"AUC data set refused with times (209)",
     [](Inst &s) {
         s.u.ro.method = ROC_IPCW;
         s.u.ro.aucds = &g_aucds;
         // Even a single time point refuses the AUC data set.
         s.times(1);
     },
     {}, {209}, 4, nullptr},
    {"AUC data set without times",
     [](Inst &s) {
         s.u.ro.method = ROC_IPCW;
         s.u.ro.aucds = &g_aucds;
         s.u.ro.rocreps = 12;
     },
     {REQ_AUCDATA}, {}, 0,
     [](const Reqs &r, Inst &) {
         EXPECT_EQ(r[0]->outds, static_cast<void *>(&g_aucds));
         EXPECT_EQ(r[0]->aucgrp, 1);
         EXPECT_EQ(r[0]->reps, 12);
     }},
    {"replicates of 0 or less become 50 in every request that has them",
     [](Inst &s) {
         auto &o = s.u.ro;
         o.conctype = CONC_HARRELL;
         o.concreps = -3;
         o.method = ROC_IPCW;
         o.rocreps = -1;
         o.flags = ROCF_AUCPLOT | ROCF_DIFFPLOT;
         o.auctab = o.aucdifftab = 1;
         o.aucds = &g_aucds;
         // One data-variable statement lets both difference requests through, so the plot and the
         // table each add an AUC and an AUCDIFF request.
         s.u.mi.nvarstmt = 1;
     },
     {REQ_CONC, REQ_AUC, REQ_AUCDIFF, REQ_AUC, REQ_AUCDIFF, REQ_AUCDATA}, {}, 0,
     [](const Reqs &r, Inst &) { all(r, [](const AnalysisReq &q) { EXPECT_EQ(q.reps, 50) << q.kind; }); }},
    {"replicates above 0 stay",
     [](Inst &s) {
         s.u.ro.conctype = CONC_UNO;
         s.u.ro.concreps = 3;
         s.u.ro.method = ROC_IPCW;
         s.u.ro.rocreps = 1;
         s.u.ro.auctab = 1;
     },
     {REQ_CONC, REQ_AUC}, {}, 0,
     [](const Reqs &r, Inst &) {
         EXPECT_EQ(r[0]->reps, 3);
         EXPECT_EQ(r[1]->reps, 1);
     }},
    {"a negative time limit becomes the largest double in every request",
     [](Inst &s) {
         auto &o = s.u.ro;
         o.tlimit = -2;
         o.conctype = CONC_UNO;
         o.method = ROC_RECURSIVE;
         o.flags = ROCF_CURVES;
         o.auctab = o.iauctab = 1;
         o.rocds = &g_rocds;
         s.times();
     },
     {REQ_CONC, REQ_ROCCURVE, REQ_AUC, REQ_ROCDATA, REQ_IAUC}, {}, 0,
     [](const Reqs &r, Inst &) {
         all(r, [](const AnalysisReq &q) {
             EXPECT_EQ(q.tlimit, DBL_MAX) << q.kind;
             uint64_t b;
             // Also compares the raw 8 bytes, so the limit must be bit-identical to the expected
             // pattern, not merely compare equal.
             std::memcpy(&b, &q.tlimit, 8);
             EXPECT_EQ(b, 0x7fefffffffffffffull);
         });
     }},
    {"a time limit of 0 or more stays",
     [](Inst &s) {
         s.u.ro.tlimit = 0;
         s.u.ro.conctype = CONC_UNO;
         s.u.ro.method = ROC_RECURSIVE;
         s.u.ro.iauctab = 1;
     },
     {REQ_CONC, REQ_IAUC}, {}, 0,
     [](const Reqs &r, Inst &) { all(r, [](const AnalysisReq &q) { EXPECT_EQ(q.tlimit, 0.0); }); }},
    {"NNE span 0 becomes 0.05, written back",
     [](Inst &s) {
         s.u.ro.method = ROC_NNE;
         s.u.ro.auctab = 1;
     },
     {REQ_AUC}, {}, 0,
     [](const Reqs &r, Inst &s) {
         // With method NNE and span 0, the request takes 0.05 and the same value is written back
         // into the options.
         EXPECT_EQ(r[0]->span, 0.05);
         EXPECT_EQ(s.u.ro.span, 0.05);
     }},
    {"the span is written back before method 0 stops the building",
     [](Inst &s) { s.u.ro.conctype = CONC_HARRELL; },
     {REQ_CONC}, {}, 0, [](const Reqs &, Inst &s) { EXPECT_EQ(s.u.ro.span, 0.05); }},
    {"the times record's label names the main source",
     [](Inst &s) {
         // Static, so the pointer stays valid after the lambda returns; mainlabel is compared by
         // content.
         static const char label[] = "Full model";
         s.times(0, label);
     },
     {}, {}, 0, [](const Reqs &, Inst &s) { EXPECT_STREQ(s.u.mi.mainlabel, "Full model"); }},
    {"an empty label names nothing",
     [](Inst &s) { s.times(2, ""); },
     {}, {}, 0, [](const Reqs &, Inst &s) { EXPECT_EQ(s.u.mi.mainlabel, nullptr); }},
    {"everything at once: the fixed order",
     [](Inst &s) {
         auto &o = s.u.ro;
         o.conctype = CONC_UNO;
         o.concdiff = 1;
         o.method = ROC_IPCW;
         o.flags = ROCF_CURVES | ROCF_AUCPLOT | ROCF_DIFFPLOT | ROCF_PANEL2;
         o.auctab = o.aucdifftab = o.iauctab = 1;
         o.rocds = &g_rocds;
         o.aucds = &g_aucds;
         s.u.mi.nsubstmt = 1;
         s.times();
     },
     {REQ_CONCDIFF, REQ_ROCCURVE, REQ_AUC, REQ_AUCDIFF, REQ_ROCDATA, REQ_IAUC}, {205, 206, 209}, 4, nullptr},
};

class ReqList : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test starts with a handshake and an empty host record.
        kv::handshake();
        sh::reset();
    }
};

TEST_F(ReqList, OptionSetsGiveTheirChainsAndMessages)
{
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const Case &c = kCases[i];
        SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.what);
        Inst s;
        // Reset after the Inst is built, so messages from zmodinit are not counted; only what
        // zreqlist sends is compared.
        sh::reset();
        c.set(s);
        AnalysisReq *head = zreqlist(&s.u.mi);
        Reqs chain;
        std::vector<int> kinds;
        // Walks the next links to the end, keeping both the requests and their kinds.
        for (const AnalysisReq *r = head; r; r = r->next) {
            chain.push_back(r);
            kinds.push_back(r->kind);
        }
        EXPECT_EQ(kinds, c.kinds);
        std::vector<int> ids;
        // Every message must be from set 1054, and its text must equal what sh::msgf formats for
        // its id.
        for (const sh::Msg &m : sh::host().msgs) {
            EXPECT_EQ(m.set, 1054);
            EXPECT_EQ(m.text, sh::msgf(1054, m.id));
            ids.push_back(m.id);
        }
        EXPECT_EQ(ids, c.msgs);
        EXPECT_EQ(s.u.mi.severity, c.sev);
        for (const AnalysisReq *r : chain) {
            // Kinds from REQ_AUC on are ROC requests and carry the options' method, while the
            // others must carry 0; only the two data-set kinds may hold an output data set.
            bool roc = r->kind >= REQ_AUC;
            EXPECT_EQ(r->method, roc ? int(s.u.ro.method) : 0) << "kind " << r->kind;
            if (r->kind != REQ_ROCDATA && r->kind != REQ_AUCDATA) { EXPECT_EQ(r->outds, nullptr); }
        }
        // Checks index r[0], r[1] and so on directly, so they run only when the chain has the
        // expected kinds; otherwise they could read past a shorter chain.
        if (c.check && kinds == c.kinds) c.check(chain, s);
    }
}

TEST_F(ReqList, NoOptionsNoChain)
{
    Inst s;
    // With no ROC options linked, zreqlist returns no chain at all.
    s.u.mi.rocopt = nullptr;
    EXPECT_EQ(zreqlist(&s.u.mi), nullptr);
}

TEST_F(ReqList, AllocationFailureGivesNoChain)
{
    // request k of three fails
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        Inst s;
        s.u.ro.conctype = CONC_HARRELL;
        s.u.ro.method = ROC_KM;
        s.u.ro.auctab = s.u.ro.iauctab = 1;
        sh::reset();
        // failnth is set to the allocations counted so far plus k, so the k-th allocation after
        // this point fails, and the whole call must then return null and send message 505 of 72.
        sh::host().failnth = sh::alloc_count() + k;
        EXPECT_EQ(zreqlist(&s.u.mi), nullptr);
        EXPECT_TRUE(sh::sent(505, 72));
        // Reset again before s goes out of scope, so the injected failure does not reach the
        // destructor's zterm.
        sh::reset();
    }
}

}  // namespace
