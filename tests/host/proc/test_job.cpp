// Job files: what a job is refused for (one message naming the field), the
// statement records and options a good job becomes, and onstmts on a job
// through the real load of the module.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "tests/kvtest.h"
#include "frame/zstmts.h"
#include "abi/rqbind.h"
#include "host/proc/shjob.h"


namespace {

// Base directory handed to job_parse; the variable-check errors in
// VariablesAreCheckedAgainstTheData name the data file as this directory plus "/first.csv".
const std::string kExamples = std::string(KV_SOURCE_DIR) + "/examples";
// Full path that the variable-check messages must name, and the file that
// Attribute167CountsCharacterVariables loads directly.
const std::string kFirstCsv = kExamples + "/first.csv";

// A good job on examples/first.csv; each refusal case replaces one piece of it.
std::string job(const std::string &replace_from = "", const std::string &replace_to = "")
{
    // The good job must parse with no warnings at all, as FieldsTheMethodIgnores checks at its
    // end. Every "from" piece in the tests must occur in this text word for word.
    std::string j = R"({"procedure": "VELTA", "data": "first.csv",
        "response": {"time": "t", "censor": "status", "censor_values": [0]},
        "class": [{"var": "grp", "order": "formatted", "ref": "first"}],
        "model": "age grp",
        "roc": [{"var": "score"}, {"covariates": ["age"], "label": "Age only"}],
        "roc_options": {"method": "ipcw", "times": [2, 4]},
        "concordance": {"type": "harrell", "se": true}})";
    // With no piece to replace, the good job comes back unchanged.
    if (!replace_from.empty()) {
        // Only the first occurrence is replaced. For example, "\"ipcw\"" occurs once, inside
        // roc_options, so replacing it changes only the method.
        size_t p = j.find(replace_from);
        // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that
        // returns a value. A missing piece fails the test and names the piece, and the unedited
        // job is returned.
        EXPECT_NE(p, std::string::npos) << replace_from;
        if (p != std::string::npos) j.replace(p, replace_from.size(), replace_to);
    }
    return j;
}


// Each case edits one piece of the good job, and job_parse must refuse it with one message. The
// message starts with the path of the offending field, dotted and indexed as in
// "roc_options.times[1]".
TEST(Job, RefusedJobsNameTheField)
{
    struct Case {
        const char *from, *to;
        // Cases that need only a prefix match leave out long or variable tails, such as the list
        // of known fields.
        std::string error;  // the whole message, or its beginning when it ends in "..."
    } cases[] = {
        {"\"concordance\"", "\"concordanse\"", "concordanse: unknown field (known: procedure data response model fit freq weight class effects ties dist scale roc roc_options concordance passes by by_match store store_label libraries titles title2 note template_prefix options symbols output no_tables no_output graphs)"},
        {"\"times\"", "\"time\"", "roc_options.time: unknown field ..."},
        {"\"se\": true", "\"se\": 1", "concordance.se: must be true or false, not a number"},
        {"\"times\": [2, 4]", "\"times\": [2, \"4\"]", "roc_options.times[1]: must be a number, not a text"},
        {"\"method\": \"ipcw\"", "\"method\": \"ipwc\"", "roc_options.method: unknown value \"ipwc\" (one of recursive ipcw km nne hz)"},
        {"\"method\": \"ipcw\"", "\"seed\": -1", "roc_options.seed: smaller than 0"},
        {"\"method\": \"ipcw\"", "\"seed\": 2147483647", "roc_options.seed: larger than 2147483646"},
        {"\"method\": \"ipcw\"", "\"seed\": 123456789012345678901234", "roc_options.seed: larger than 2147483646"},
        {"\"method\": \"ipcw\"", "\"replicates\": 0", "roc_options.replicates: smaller than 2"},
        {"\"method\": \"ipcw\"", "\"alpha\": 1", "roc_options.alpha: must lie strictly between 0 and 1"},
        {"\"method\": \"ipcw\"", "\"method\": \"nne\", \"span\": 1.5", "roc_options.span: must lie between 0 and 1"},
        {"\"method\": \"ipcw\"", "\"method\": \"nne\", \"span\": -0.1", "roc_options.span: must lie between 0 and 1"},
        {"\"type\": \"harrell\"", "\"type\": \"harrell\", \"alpha\": 0", "concordance.alpha: must lie strictly between 0 and 1"},
        {"\"type\": \"harrell\"", "\"type\": \"harrell\", \"type\": \"uno\"", "concordance.type: given twice"},
        {"\"model\": \"age grp\",", "\"model\": \"age grp\", \"model\": \"age\",", "model: given twice"},
        {"\"method\": \"ipcw\"", "\"replicates\": 2.5", "roc_options.replicates: must be a whole number, not a number"},
        {"\"type\": \"harrell\"", "\"type\": \"somers\"", "concordance.type: unknown value \"somers\" (one of harrell uno)"},
        {"\"VELTA\"", "\"COXFIT\"", "procedure: unknown value \"COXFIT\" (one of VELTA TORVEXA)"},
        {"\"model\": \"age grp\"", "\"model\": [\"age\"]", "model: must be a text, not a list"},
        {"{\"var\": \"score\"}", "{\"var\": \"score\", \"store\": \"m\"}", "roc[0]: needs exactly one of \"var\", \"covariates\" or \"store\""},
        {"{\"var\": \"score\"}", "{\"var\": \"score\", \"storeinfo\": true}", "roc[0].storeinfo: only goes with \"store\""},
        {"{\"var\": \"score\"}", "{\"store\": \"a.b.c\"}", "roc[0].store: must be MEMBER or LIBRARY.MEMBER (a library of at most 8 characters)"},
        {"[\"age\"]", "[\"age\", 3]", "roc[1].covariates[1]: must be a text, not a number"},
        {"\"roc\": [", "\"ties\": \"effron\", \"roc\": [", "ties: unknown value \"effron\" (one of breslow efron discrete exact)"},
        {"\"roc\": [", "\"dist\": \"weibull\", \"roc\": [", "dist: only goes with TORVEXA"},
        {"\"order\": \"formatted\"", "\"order\": \"sorted\"", "class[0].order: unknown value \"sorted\" ..."},
        {"\"censor_values\": [0]", "\"censor_values\": []", "response.censor_values: missing: the values of \"status\" that mark a censored time"},
        {"\"response\": {", "\"weight\": 2, \"response\": {", "weight: must be a text, not a number"},
        {"{\"procedure\"", "[{\"procedure\"", "not a JSON document: ..."},
        {"\"model\"", "\"effects\": [{\"name\": \"l\", \"type\": \"lag\", \"vars\": [\"grp\"], \"within\": [\"grp\"]}], \"model\"", "effects[0].period: missing"},
        {"\"model\"", "\"effects\": [{\"name\": \"l\", \"type\": \"lag\", \"vars\": [\"grp\"], \"period\": \"age\"}], \"model\"", "effects[0].within: must be a list of one or more subject variable names"},
        {"\"model\"", "\"effects\": [{\"name\": \"l\", \"type\": \"lag\", \"vars\": [\"grp\"], \"period\": \"age\", \"within\": [\"grp\"], \"nlag\": -1}], \"model\"", "effects[0].nlag: smaller than 0"},
        {"\"model\"", "\"effects\": [{\"name\": \"s\", \"type\": \"spline\", \"vars\": [\"age\"], \"period\": \"age\"}], \"model\"", "effects[0].period: only goes with \"type\": \"lag\""},
        {"\"model\"", "\"effects\": [{\"name\": \"l\", \"type\": \"lag\", \"vars\": [\"grp\", \"age\"], \"period\": \"age\", \"within\": [\"grp\"]}], \"model\"", "effects[0].vars: a lag effect lags one CLASS variable"},
        {"\"model\"", "\"effects\": [{\"name\": \"p\", \"type\": \"poly\", \"vars\": [\"age\"], \"splitcols\": true}], \"model\"", "effects[0].splitcols: only goes with \"type\": \"spline\""},
        {"\"model\"", "\"effects\": [{\"name\": \"s\", \"type\": \"spline\", \"vars\": [\"age\"], \"scalelast\": 2}], \"model\"", "effects[0].scalelast: only goes with \"knotmethod\": \"multilevel\""},
        {"\"model\"", "\"effects\": [{\"name\": \"p\", \"type\": \"poly\", \"vars\": [\"age\"], \"scalefirst\": 0}], \"model\"", "effects[0].scalefirst: only goes with \"type\": \"spline\""},
        {"\"model\"", "\"effects\": [{\"name\": \"s\", \"type\": \"spline\", \"vars\": [\"age\"], \"knotmethod\": \"multilevel\", \"scalelast\": 11}], \"model\"", "effects[0].scalelast: larger than 10"},
        {"\"model\"", "\"effects\": [{\"name\": \"s\", \"type\": \"spline\", \"vars\": [\"age\"], \"onepoly\": true}], \"model\"", "effects[0].onepoly: only goes with \"type\": \"poly\""},
        {"\"model\"", "\"effects\": [{\"name\": \"s\", \"type\": \"spline\", \"vars\": [\"age\"], \"knotmethod\": \"percentile\", \"nknots\": 3, \"knots\": [50]}], \"model\"", "effects[0].knots: percentile knots take \"nknots\" or a list of percentiles, not both"},
    };
    // An index loop rather than a range loop, so that SCOPED_TRACE can report which case failed.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(i);
        sh::Job j;
        // A procedure name no job uses, so the check at the end can tell whether a refused parse
        // wrote into the Job.
        j.procedure = "untouched";
        std::string why;
        EXPECT_FALSE(sh::job_parse(job(c.from, c.to), kExamples, &j, &why));
        // For a message ending in "...", only the part before the dots is compared. For
        // "roc_options.time: unknown field ...", that is its first 32 characters. The size check
        // makes a bare "..." compare whole.
        if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
            // substr with a length longer than why returns all of why, so a message that is too
            // short fails the comparison instead of throwing.
            EXPECT_EQ(why.substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3)) << why;
        } else {
            EXPECT_EQ(why, c.error);
        }
        // A refused job must leave the output Job untouched.
        EXPECT_EQ(j.procedure, "untouched") << "a refused job changes nothing";
    }
}

// Fields the method does not use are accepted with a warning each, in
// field order; the methods that use them say nothing.
TEST(Job, FieldsTheMethodIgnores)
{
    struct Case {
        const char *method;
        std::vector<std::string> ignored;
    } cases[] = {
        {"km", {"roc_options.clm: ignored unless the method is ipcw", "roc_options.seed: ignored unless the method is ipcw",
                "roc_options.replicates: ignored unless the method is ipcw", "roc_options.lattice: ignored unless the method is ipcw",
                "roc_options.span: ignored unless the method is nne or hz",
                "roc_options.span_round: ignored unless the method is nne or hz"}},
        {"ipcw", {"roc_options.span: ignored unless the method is nne or hz",
                  "roc_options.span_round: ignored unless the method is nne or hz"}},
        {"nne", {"roc_options.clm: ignored unless the method is ipcw", "roc_options.seed: ignored unless the method is ipcw",
                 "roc_options.replicates: ignored unless the method is ipcw", "roc_options.lattice: ignored unless the method is ipcw"}},
    };
    // Every method gets the same six method-specific options. km warns on all six, ipcw on the two
    // span options, and nne on the four ipcw options. The job is still accepted each time.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        sh::Job j;
        std::string why;
        // Only the "method" entry is replaced, so "times" and the rest of roc_options stay as in
        // the good job.
        const std::string opts = std::string("\"method\": \"") + c.method +
                                 "\", \"clm\": true, \"seed\": 5, \"replicates\": 20, \"lattice\": true, \"span\": 0.1, \"span_round\": true";
        ASSERT_TRUE(sh::job_parse(job("\"method\": \"ipcw\"", opts), kExamples, &j, &why)) << why;
        // Comparing whole vectors checks both the set of warnings and their order, which follows
        // the order the fields were written in.
        EXPECT_EQ(j.ignored, c.ignored);
    }
    // Harrell's concordance takes no differences and no resampling; no
    // concordance table has confidence limits.
    struct Conc {
        const char *type;
        std::vector<std::string> ignored;
    } concs[] = {
        {"harrell", {"concordance.diff: ignored unless the type is uno", "concordance.seed: ignored unless the type is uno",
                     "concordance.replicates: ignored unless the type is uno",
                     "concordance.lattice: ignored unless the type is uno",
                     "concordance.alpha: ignored (the concordance tables have no confidence limits)"}},
        {"uno", {"concordance.alpha: ignored (the concordance tables have no confidence limits)"}},
    };
    // Same idea for concordance: harrell warns on diff, seed, replicates, lattice and alpha, while
    // uno warns only on alpha.
    for (const Conc &c : concs) {
        SCOPED_TRACE(c.type);
        sh::Job j;
        std::string why;
        // The whole concordance object is replaced, and "se": true is kept so that only the listed
        // fields draw warnings.
        const std::string conc = std::string(R"("concordance": {"type": ")") + c.type +
                                 R"(", "se": true, "diff": true, "seed": 5, "replicates": 20, "lattice": true, "alpha": 0.1})";
        ASSERT_TRUE(sh::job_parse(job(R"("concordance": {"type": "harrell", "se": true})", conc), kExamples, &j, &why)) << why;
        EXPECT_EQ(j.ignored, c.ignored);
    }
    // The unedited job draws no warnings at all.
    sh::Job j;
    std::string why;
    ASSERT_TRUE(sh::job_parse(job(), kExamples, &j, &why)) << why;
    EXPECT_TRUE(j.ignored.empty());
}

// job_parse accepts all of these jobs. Only job_build, which loads the data, checks that names
// exist and that time, censor, freq and ROC variables are numeric.
TEST(Job, VariablesAreCheckedAgainstTheData)
{
    struct Case {
        const char *from, *to;
        std::string error;
    } cases[] = {
        {"{\"var\": \"score\"}", "{\"var\": \"scroe\"}", "roc[0].var: no variable \"scroe\" in " + kFirstCsv},
        {"\"age grp\"", "\"age grp bmi\"", "model: bmi is not a variable, a constructed effect or a pending name."},
        {"[\"age\"]", "[\"age*bmi\"]", "roc[1].covariates: bmi is not a variable, a constructed effect or a pending name."},
        {"\"var\": \"grp\"", "\"var\": \"group\"", "class[0].var: no variable \"group\" in " + kFirstCsv},
        {"\"time\": \"t\"", "\"time\": \"grp\"", "response.time: \"grp\" is a character variable; it must be numeric"},
        {"\"censor\": \"status\"", "\"censor\": \"dead\"", "response.censor: no variable \"dead\" in " + kFirstCsv},
        {"\"response\": {", "\"freq\": \"n\", \"response\": {", "freq: no variable \"n\" in " + kFirstCsv},
        {"{\"var\": \"score\"}", "{\"var\": \"marker\"}", "roc[0].var: \"marker\" is a character variable; it must be numeric"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(i);
        sh::Job j;
        std::string why;
        // Parsing must succeed here, so each failure below comes from the build step alone.
        ASSERT_TRUE(sh::job_parse(job(c.from, c.to), kExamples, &j, &why)) << why;
        sh::JobRun run;
        EXPECT_FALSE(sh::job_build(j, &run, &why));
        EXPECT_EQ(why, c.error);
        // A failed build must leave no data set and no statement records behind in the JobRun.
        EXPECT_EQ(run.ds, nullptr) << "nothing is loaded";
        EXPECT_EQ(run.first(), nullptr);
    }
}

TEST(Job, StatementsAndOptionsOfAJob)
{
    // The procedure is written in lower case here, yet the records and the instance name it
    // "TORVEXA", so procedure names are matched without regard to case.
    std::string text = R"({"procedure": "torvexa", "data": "first.csv",
        "response": {"time": "t", "censor": "status", "censor_values": [0, 2]},
        "freq": "age", "class": [{"var": "grp"}, {"var": "marker"}],
        "model": "age grp", "dist": "loglogistic", "scale": 0.5,
        "roc": [{"covariates": ["grp", "age*grp"], "before_model": true},
                {"var": "score", "label": "Score"},
                {"store": "mylib.fit1", "storeinfo": true}, {"store": "fit2"}],
        "roc_options": {"method": "hz", "times": [1.5, 3], "label": "Full", "curves": true, "panel2": true,
                        "aucdiff_plot": true, "curve_option": 2, "time_limit": 9, "seed": 7,
                        "alpha": 0.1, "clm": true, "auc_table": true, "aucdiff_table": true, "iauc_table": true,
                        "span": 0.2, "span_round": true, "hz": [5, 6], "lattice": true,
                        "roc_data": "pts", "auc_data": "aucs"},
        "concordance": {"type": "uno", "diff": true, "seed": 3, "replicates": 20, "alpha": 0.01, "lattice": true}})";
    sh::Job j;
    std::string why;
    ASSERT_TRUE(sh::job_parse(text, kExamples, &j, &why)) << why;
    sh::JobRun run;
    ASSERT_TRUE(sh::job_build(j, &run, &why)) << why;
    std::vector<std::string> words;
    for (RqStmt *s = run.first(); s; s = s->next) words.push_back(s->word);
    // The chain starts with the procedure, then CLASS and FREQ. The covariate ROC marked
    // "before_model" comes ahead of MODEL, and the other three ROCs follow in job order.
    EXPECT_EQ(words, (std::vector<std::string>{"TORVEXA", "CLASS", "FREQ", "ROC", "MODEL", "ROC", "ROC", "ROC"}));
    auto num = [&](const char *n) { return sh::dataset_varnum(run.ds, n); };
    // Reads the first item of a slot as an int32_t, the form the variable-number slots use.
    auto int0 = [](const RqListSlot &s) { return *static_cast<const int32_t *>(s.items); };

    // The procedure record carries the CLASS slot: two variable numbers in job order, so index 1
    // is marker.
    const RqStmtInfo *proc = run.first()->info;
    ASSERT_EQ(proc->slot[RQSLOT_CLASS].count, 2);
    EXPECT_EQ(static_cast<const int32_t *>(proc->slot[RQSLOT_CLASS].items)[1], num("marker"));
    // The response goes to the MODEL record: one time variable, one censor variable, and both
    // censor values (0 and 2) stored as doubles.
    const RqStmtInfo *model = run.stmt("MODEL")->info;
    EXPECT_EQ(int0(model->slot[RQSLOT_TIMEVAR]), num("t"));
    EXPECT_EQ(model->slot[RQSLOT_CENSVAR].count, 1);
    EXPECT_EQ(int0(model->slot[RQSLOT_CENSVAR]), num("status"));
    ASSERT_EQ(model->slot[RQSLOT_CENSVALS].count, 2);
    EXPECT_EQ(static_cast<const double *>(model->slot[RQSLOT_CENSVALS].items)[1], 2.0);

    // run.stmt("ROC", k) is the k-th ROC record. Here index 0 is the covariate ROC, which is both
    // first in the roc list and placed before MODEL.
    RqStmt *cov = run.stmt("ROC", 0);
    EXPECT_EQ(cov->form, STMTF_COVARIATES);
    ASSERT_EQ(cov->info->slot[RQSLOT_COVARS].count, 2);
    // The covariates slot holds a pointer to the head of a linked EffectNode list, one node per
    // covariate text. Names are not NUL-terminated, so they are compared through namelen.
    const EffectNode *n = *static_cast<EffectNode *const *>(cov->info->slot[RQSLOT_COVARS].items);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::string(n->name, size_t(n->namelen)), "grp");
    ASSERT_NE(n->next, nullptr);
    EXPECT_EQ(std::string(n->next->name, size_t(n->next->namelen)), "age*grp");
    EXPECT_EQ(n->next->next, nullptr);
    // No label was given, so the label slot holds no text.
    EXPECT_EQ(cov->info->slot[RQSLOT_LABEL].items, nullptr);

    RqStmt *var = run.stmt("ROC", 1);
    EXPECT_EQ(var->form, STMTF_VARIABLE);
    EXPECT_EQ(int0(var->info->slot[RQSLOT_VARNUM]), num("score"));
    // Unlike effect names, the label is read as a NUL-terminated C string.
    EXPECT_STREQ(static_cast<const char *>(var->info->slot[RQSLOT_LABEL].items), "Score");

    // "mylib.fit1" is split at the dot into a library and a member. Each is a counted text with no
    // terminator, and "storeinfo": true turns into STMTOPT_STOREINFO.
    RqStmt *st = run.stmt("ROC", 2);
    EXPECT_EQ(st->form, 0);
    EXPECT_EQ(st->opt, STMTOPT_STOREINFO);
    const RqListSlot &lib = st->info->slot[RQSLOT_STORELIB], &mem = st->info->slot[RQSLOT_STOREMEM];
    EXPECT_EQ(std::string(static_cast<const char *>(lib.items), size_t(lib.count)), "mylib");
    EXPECT_EQ(std::string(static_cast<const char *>(mem.items), size_t(mem.count)), "fit1");
    // A store name without a dot gives an empty library (count 0), and without storeinfo the
    // options are 0.
    RqStmt *st2 = run.stmt("ROC", 3);
    EXPECT_EQ(st2->opt, 0);
    EXPECT_EQ(st2->info->slot[RQSLOT_STORELIB].count, 0);
    EXPECT_EQ(std::string(static_cast<const char *>(st2->info->slot[RQSLOT_STOREMEM].items), 4), "fit2");

    const RocOptions &ro = run.use.ro;
    EXPECT_EQ(ro.method, 5u);
    // Only curves, aucdiff_plot and panel2 go into the flags word. The other switches have fields
    // of their own.
    EXPECT_EQ(ro.flags, ROCF_CURVES | ROCF_DIFFPLOT | ROCF_PANEL2);
    EXPECT_EQ(ro.curveopt, 2);
    EXPECT_EQ(ro.tlimit, 9.0);
    EXPECT_EQ(ro.rocseed, 7u);
    EXPECT_EQ(ro.rocreps, 0) << "left out: the module applies the default";
    EXPECT_EQ(ro.rocalpha, 0.1);
    // One sum checks the six switches given as true (clm, auc_table, aucdiff_table, iauc_table,
    // span_round, lattice). It comes to 6 when each holds 1.
    EXPECT_EQ(ro.clim + ro.auctab + ro.aucdifftab + ro.iauctab + ro.spanround + ro.roclattice, 6);
    EXPECT_EQ(ro.span, 0.2);
    // "hz": [5, 6] is split into two fields.
    EXPECT_EQ(ro.hz1, 5u);
    EXPECT_EQ(ro.hz2, 6u);
    // roc_data and auc_data become OutDsTarget objects behind untyped pointers, each with the
    // given member name.
    ASSERT_NE(ro.rocds, nullptr);
    EXPECT_EQ(static_cast<sh::OutDsTarget *>(ro.rocds)->member, "pts");
    EXPECT_EQ(static_cast<sh::OutDsTarget *>(ro.aucds)->member, "aucs");
    // times points into the JobRun itself, so these options are good only while that run lives.
    // The label comes from roc_options.label.
    ASSERT_EQ(ro.times, &run.use.times);
    EXPECT_STREQ(ro.times->label, "Full");
    ASSERT_EQ(ro.times->ntimes, 2);
    EXPECT_EQ(ro.times->times[0], 1.5);
    EXPECT_EQ(ro.conctype, 2u);
    // concordance.se was not given in this job, so it stays 0.
    EXPECT_EQ(ro.concse, 0);
    EXPECT_EQ(ro.concdiff, 1);
    EXPECT_EQ(ro.concseed, 3u);
    EXPECT_EQ(ro.concreps, 20);
    EXPECT_EQ(ro.concalpha, 0.01);
    EXPECT_EQ(ro.conclattice, 1);

    // The instance the handler prepares (through the real load).
    ASSERT_NE(kv::module(), nullptr);
    // job_prepare reads the module from run.use.mod, so this must be set before the call.
    run.use.mod = kv::module();
    ASSERT_EQ(sh::job_prepare(&run, kv::module()->desc->handler), 0);
    ModInstance &mi = run.use.mi;
    // The instance refers to the run's own RocOptions rather than holding its own copy.
    EXPECT_EQ(mi.rocopt, &run.use.ro);
    EXPECT_EQ(std::string(mi.proc->procname, size_t(mi.proc->procnamelen)), "TORVEXA");
    // the scoring handle: an open of the job's data of its own
    EXPECT_EQ(mi.fit->scoreds, run.scoreh);
    // A handle separate from the data set's own, yet it resolves to the same loaded data.
    EXPECT_NE(mi.fit->scoreds, sh::dataset_handle(run.ds));
    EXPECT_EQ(sh::dataset_of(mi.fit->scoreds), run.ds);
    // "loglogistic" becomes the logistic distribution with logtime set, that is, a logistic fit on
    // log time. The scale is passed through as given.
    EXPECT_EQ(mi.fit->dist, DIST_LOGISTIC);
    EXPECT_EQ(mi.fit->scale, 0.5);
    EXPECT_EQ(mi.fit->logtime, 1);
    // The freq variable, age, reaches the instance as extravar.
    EXPECT_EQ(mi.extravar, uint32_t(num("age")));
    // job_prepare installs the run's statement context in the host, and that context's chain
    // starts at the run's first record.
    EXPECT_EQ(rq_stmtctx(&sh::host().rq), &run.ctx);
    EXPECT_EQ(rq_stmtctx(&sh::host().rq)->first, run.first());
}

TEST(Job, OnstmtsThroughTheRealLoad)
{
    ASSERT_NE(kv::module(), nullptr);
    sh::Job j;
    std::string why;
    // The job gets four ROC entries: two plain "score" ROCs, an empty covariate list, and the
    // original "Age only" covariate ROC.
    ASSERT_TRUE(sh::job_parse(job("{\"var\": \"score\"}", "{\"var\": \"score\"}, {\"var\": \"score\"}, {\"covariates\": []}"),
                              kExamples, &j, &why)) << why;
    sh::JobRun run;
    ASSERT_TRUE(sh::job_build(j, &run, &why)) << why;
    // The job reader refuses a character ROC variable; a host that hands
    // one over anyway has the module refuse the statement.
    *static_cast<int32_t *>(run.stmt("ROC", 1)->info->slot[RQSLOT_VARNUM].items) = sh::dataset_varnum(run.ds, "marker");
    run.use.mod = kv::module();
    ASSERT_EQ(sh::job_prepare(&run, kv::module()->desc->handler), 0);
    // Clears the host's recorded state, so the step codes and messages checked below are those of
    // this onstmts call alone.
    sh::reset();
    // onstmts still returns 0 when it refuses one statement.
    ASSERT_EQ(run.use.m()->onstmts(&run.use.mi, run.first()), 0);
    ModInstance &mi = run.use.mi;
    ASSERT_NE(mi.varhead, nullptr);
    EXPECT_STREQ(mi.varhead->name, "ROC1");
    EXPECT_EQ(mi.varhead->next, nullptr) << "marker is a character variable";
    ASSERT_NE(mi.subhead, nullptr);
    EXPECT_STREQ(mi.subhead->name, "Age only");
    // nvarstmt counts both variable ROC statements, while the variable list holds only the
    // accepted one. The empty covariate list shows up in neither the count nor the list.
    EXPECT_EQ(mi.nvarstmt, 2);
    EXPECT_EQ(mi.nsubstmt, 1);
    // The refused statement leaves step code 2000 and exactly one message, id 142.
    EXPECT_EQ(sh::host().steprc, (std::vector<int>{2000}));
    ASSERT_EQ(sh::host().msgs.size(), 1u);
    EXPECT_EQ(sh::host().msgs[0].id, 142);
    // job_describe's summary reflects the same outcome: the one listed variable source, the
    // covariate source and the statement counts.
    std::string text = sh::job_describe(&run, 0);
    EXPECT_NE(text.find("data variable  ROC1"), std::string::npos) << text;
    EXPECT_NE(text.find("covariates     Age only             age"), std::string::npos) << text;
    EXPECT_NE(text.find("counts: 2 data-variable, 0 stored-model, 1 covariate ROC statements"), std::string::npos) << text;
    EXPECT_NE(text.find("step code 2000"), std::string::npos) << text;
}

TEST(Job, Attribute167CountsCharacterVariables)
{
    kv::handshake();
    std::string why;
    sh::DataSet *ds = sh::dataset_load(kFirstCsv, &why);
    ASSERT_NE(ds, nullptr) << why;
    // Starts at -1, so a call that never writes the attribute fails the check instead of passing
    // by chance.
    int32_t a = -1;
    EXPECT_EQ(rqdsattr(sh::dataset_handle(ds), 167, &a), 0);
    EXPECT_EQ(a, 2) << "grp and marker";
    // The test loaded the data set itself, so it frees it.
    sh::dataset_free(ds);
}

// job_show prints a summary of a job file to stdout and returns 0 for a good job. The flag given
// as true adds the onstmts result and the state of the request chain.
TEST(Job, ShowTheFirstExample)
{
    // Every CaptureStdout must be matched by GetCapturedStdout before the next capture starts.
    testing::internal::CaptureStdout();
    int rc = sh::job_show(kExamples + "/first.json");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("onstmts result"), std::string::npos) << "only with --verbose\n" << out;
    EXPECT_EQ(out.find("flags 0x"), std::string::npos) << out;
    EXPECT_EQ(out.find("request chain"), std::string::npos) << out;
    EXPECT_NE(out.find("data variable  Age alone            age"), std::string::npos) << out;
    EXPECT_NE(out.find("covariates     Score only           score"), std::string::npos) << out;
    EXPECT_NE(out.find("concordance: Harrell, standard errors 1"), std::string::npos) << out;
    EXPECT_NE(out.find("label \"Age and score\""), std::string::npos) << out;
    // Messages are printed only when there are some, so a clean run has no "messages:" section.
    EXPECT_EQ(out.find("messages:"), std::string::npos) << "the first example runs clean";
    testing::internal::CaptureStdout();
    rc = sh::job_show(kExamples + "/first.json", true);
    out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("onstmts result 0"), std::string::npos) << out;
    EXPECT_NE(out.find("request chain: not built yet"), std::string::npos) << out;
}

// The sources' names as first checked, every name against every earlier
// one: the oracle of job_sources's check, which looks each name up once.
std::string literal_clash(const sh::Job &job, bool main)
{
    // The oracle runs a plain quadratic scan. Its names come first the model (when it is a
    // source), then every nonempty ROC label, then the variable name of each unlabelled VARIABLE
    // ROC, each checked against all earlier ones.
    struct Name {
        std::string field, name;
    };
    // Names are compared after trailing blanks are dropped, so "a " clashes with "a". Leading
    // blanks still count.
    auto seen = [](std::string s) {
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    };
    std::vector<Name> names;
    // An empty field marks the default name "Model", which the message phrases differently from a
    // given roc_options.label.
    if (main) names.push_back({job.mainlabel.empty() ? "" : "roc_options.label", job.mainlabel.empty() ? "Model" : job.mainlabel});
    for (size_t i = 0; i < job.rocs.size(); ++i)
        if (!job.rocs[i].label.empty()) names.push_back({"roc[" + std::to_string(i) + "].label", job.rocs[i].label});
    // A ROC marked haslabel with an empty label is left out of both passes, and a STORED ROC
    // without a label gives no name.
    for (size_t i = 0; i < job.rocs.size(); ++i)
        if (job.rocs[i].kind == sh::JobRoc::VARIABLE && !job.rocs[i].haslabel)
            names.push_back({"roc[" + std::to_string(i) + "].var", job.rocs[i].var});
    // The first clash wins, ordered by the later name and then the earlier one. Since labels come
    // before variable names, an unlabelled roc[0] on "b" against roc[1] labelled "b" is reported
    // as "roc[0].var: ... is also the name of roc[1]".
    for (size_t k = 1; k < names.size(); ++k)
        for (size_t e = 0; e < k; ++e) {
            if (seen(names[k].name) != seen(names[e].name)) continue;
            const std::string other = names[e].field.empty() ? "the fitted model (\"Model\" when roc_options.label is not given)"
                                      : names[e].field == "roc_options.label" ? "the fitted model (roc_options.label)"
                                                                            : names[e].field.substr(0, names[e].field.find('.'));
            // The clashing name is quoted as written, trailing blanks included.
            return names[k].field + ": \"" + names[k].name + "\" is also the name of " + other +
                   ": each source needs a name of its own in the tables";
        }
    return "";
}

// Small jobs of a few names drawn from five (with and without trailing
// blanks, labelled or named after their variable, the fitted model a
// source or not): the check finds the clash the literal one finds, in the
// same words.
TEST(Job, SourceNamesCheckedAsEachAgainstEveryEarlierOne)
{
    // Five names chosen to clash: "a " clashes with "a" after trimming, and "Model" clashes with
    // the default model name.
    const char *const pool[] = {"a", "a ", "b", "Model", "c"};
    // A xorshift generator with a fixed nonzero seed, so every run draws the same 2000 jobs.
    uint64_t x = 88172645463325252ull;
    auto next = [&](uint64_t n) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x % n;
    };
    int clashes = 0;
    for (int t = 0; t < 2000; ++t) {
        sh::Job job;
        // Half the jobs have the model as a source, and a third have a model label.
        const bool main = next(2);
        if (next(3) == 0) job.mainlabel = pool[next(5)];
        // Each job gets zero to five ROCs.
        for (uint64_t i = 0, n = next(6); i < n; ++i) {
            sh::JobRoc r;
            // Only VARIABLE ROCs add a variable name. STORED ones count only through a label.
            r.kind = next(2) ? sh::JobRoc::VARIABLE : sh::JobRoc::STORED;
            r.var = pool[next(5)];
            r.haslabel = next(2);
            // A labelled ROC gets an empty label one time in four, which exercises the case where
            // a label is flagged but empty.
            if (r.haslabel) r.label = next(4) ? pool[next(5)] : "";
            job.rocs.push_back(r);
        }
        const std::string want = literal_clash(job, main);
        std::string why;
        // job_sources takes a non-const Job, so it gets a copy and the oracle's job stays exactly
        // as drawn.
        sh::Job j = job;
        // job_sources must succeed exactly when the oracle finds no clash, and otherwise give the
        // same message.
        EXPECT_EQ(sh::job_sources(&j, main, true, &why), want.empty()) << t << ": " << why;
        if (!want.empty()) {
            EXPECT_EQ(why, want) << t;
            ++clashes;
        }
    }
    // Guards against a run whose random jobs hardly ever clash, which would leave the message
    // comparison untested.
    EXPECT_GT(clashes, 100) << "the cases hold clashes";
}

TEST(Job, ShowRefusesABadJobBeforeAnythingRuns)
{
    std::string path = (kv::tmpdir() / "bad.json").string();
    {
        std::ofstream f(path);
        f << job("\"ipcw\"", "\"ipwc\"");
    }
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int rc = sh::job_show(path);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // A refused job returns 2, prints nothing to stdout and reports the field's message on stderr.
    EXPECT_EQ(rc, 2) << "a refused job";
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("roc_options.method: unknown value \"ipwc\""), std::string::npos) << err;
}

}  // namespace
