// A CSV file as R's write.csv writes it (tests/data/rstyle.csv: CRLF line
// ends, every header cell quoted, an empty first header cell over quoted row
// names, NA for missing numbers and texts, quoted factor and text columns,
// quotes and commas inside values) reads as the same data written in the
// stand-in's own form (tests/data/rstyle_native.csv: NAME$ columns, empty
// missing values), with one note per column read as character; a Cox job
// with the factor as CLASS gives the same tables from either file. And the
// reader's rules of numeric and character columns, by case.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include "host/data/shdata.h"
#include "tests/kvjob.h"

namespace {

const std::string kDir = KV_DATADIR;

std::vector<std::string> tables_of(const char *csv, std::vector<std::string> *notes)
{
    nlohmann::json j = {{"procedure", "VELTA"},
                        {"data", csv},
                        {"response", {{"time", "time"}, {"censor", "status"}, {"censor_values", {0}}}},
                        {"class", {{{"var", "grade"}, {"param", "reference"}, {"ref", "first"}}}},
                        {"model", "age sex grade"},
                        {"ties", "efron"},
                        {"fit", {{"estimate", true}}},
                        {"concordance", {{"type", "harrell"}, {"se", true}}}};
    kv::hostreset();
    sh::Drive d;
    std::string err;
    std::vector<std::string> out;
    EXPECT_TRUE(kv::prepjob(j, kDir, &d, &err)) << err;
    EXPECT_EQ(sh::drive_run(&d), 0);
    for (const auto &m : sh::host().msgs)
        if (m.sev == sh::SEV_NOTE && m.text.rfind("column ", 0) == 0) notes->push_back(m.text);
    for (const auto &t : sh::out_tables()) out.push_back(t.name + "\n" + sh::out_text());
    return out;
}

}  // namespace

TEST(RCsv, ReadsAsTheNativeFormAndRunsACoxJobWithTheFactorAsClass)
{
    std::string err;
    sh::DataSet *r = sh::dataset_load(kDir + "/rstyle.csv", &err);
    ASSERT_NE(r, nullptr) << err;
    sh::DataSet *n = sh::dataset_load(kDir + "/rstyle_native.csv", &err);
    ASSERT_NE(n, nullptr) << err;
    ASSERT_EQ(r->nvars, 7);
    ASSERT_EQ(r->nobs, 40);
    ASSERT_EQ(n->nobs, 40);
    const char *names[] = {"rownames", "time", "status", "age", "sex", "grade", "note"};
    for (int v = 1; v <= 7; ++v) {
        SCOPED_TRACE(names[v - 1]);
        EXPECT_EQ(sh::dataset_varnum(r, names[v - 1]), v);
        EXPECT_EQ(sh::dataset_var(r, v)->type, sh::dataset_var(n, v)->type);
        EXPECT_EQ(sh::dataset_var(r, v)->storlen, sh::dataset_var(n, v)->storlen);
        for (int64_t i = 0; i < 40; ++i) {
            if (sh::dataset_var(n, v)->type == 1)
                EXPECT_EQ(std::bit_cast<uint64_t>(sh::dataset_num(r, i, v)), std::bit_cast<uint64_t>(sh::dataset_num(n, i, v)))
                    << "row " << i;
            else
                EXPECT_EQ(sh::dataset_chr(r, i, v), sh::dataset_chr(n, i, v)) << "row " << i;
        }
    }
    EXPECT_EQ(sh::dataset_var(r, 1)->type, 1) << "quoted row names are numbers";
    EXPECT_EQ(sh::dataset_var(r, 6)->type, 2);
    EXPECT_TRUE(kv::ismissbits(sh::dataset_num(r, 4, 4))) << "NA is missing";
    EXPECT_EQ(sh::dataset_chr(r, 0, 7).substr(0, 11), "see \"chart\"");
    ASSERT_EQ(r->notes.size(), 3u);
    EXPECT_EQ(r->notes[0].rfind("the first column has an empty name, as R's write.csv heads its row names: it is read as rownames", 0), 0u)
        << r->notes[0];
    r->notes.erase(r->notes.begin());
    EXPECT_EQ(r->notes[0], "column grade is read as character: \"mid\" (line 2) is not a number (NA and empty values are missing)");
    EXPECT_EQ(r->notes[1].rfind("column note is read as character", 0), 0u) << r->notes[1];
    EXPECT_TRUE(n->notes.empty());
    sh::dataset_free(r);
    sh::dataset_free(n);

    std::vector<std::string> rn, nn;
    std::vector<std::string> rt = tables_of("rstyle.csv", &rn), nt = tables_of("rstyle_native.csv", &nn);
    ASSERT_FALSE(rt.empty());
    EXPECT_EQ(rt, nt);
    EXPECT_EQ(rn.size(), 2u) << "one note per column read as character";
    EXPECT_TRUE(nn.empty());
    bool conc = false;
    for (const std::string &t : rt) conc |= t.rfind("Concordance\n", 0) == 0;
    EXPECT_TRUE(conc) << "the Cox model's concordance is published";
}

TEST(RCsv, NumericAndCharacterColumnsByCase)
{
    struct Case {
        const char *text;
        int type;               // of column b; 0: refused
        const char *errstart;   // refusal text
        size_t notes;
    } cases[] = {
        {"a,b\n1,2\n2,NA\n3,\n", 1, "", 0},                   // NA and empty: missing numbers
        {"a,b\n1,\"2.5\"\n2,3\n", 1, "", 0},                  // quoted numbers are numbers
        {"a,b\n1,2\n2,x\n3,NA\n", 2, "", 1},                  // text: character, NA blank
        {"a,b$\n1,2\n", 2, "", 0},                            // $ forces character, no note
        {"a,b#\n1,2\n2,x\n", 0, "t:3: unreadable number \"x\" in numeric column b: write the column as b$ for text, or leave missing values empty or NA", 0},
        {"a,b#\n1,NA\n", 1, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string err;
        sh::DataSet *d = sh::dataset_parse(c.text, "t", &err);
        if (!c.type) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(err, c.errstart);
            if (d) sh::dataset_free(d);
            continue;
        }
        ASSERT_NE(d, nullptr) << err;
        EXPECT_EQ(sh::dataset_var(d, 2)->type, c.type);
        EXPECT_EQ(d->notes.size(), c.notes);
        if (c.type == 1) {
            for (int64_t i = 0; i < d->nobs; ++i) {
                double x = sh::dataset_num(d, i, 2);
                EXPECT_TRUE(kv::ismissbits(x) || x == 2 || x == 2.5 || x == 3) << x;
            }
        } else if (c.notes) {
            EXPECT_EQ(sh::dataset_chr(d, 2, 2), " ") << "NA in a column read as character is blank";
        }
        sh::dataset_free(d);
    }
    // A job's response variable is read as numbers: text in it is refused with its line.
    std::vector<std::string> numeric = {"B"};
    std::string err;
    EXPECT_EQ(sh::dataset_parse("a,b\n1,2\n2,x\n", "t", &err, &numeric), nullptr);
    EXPECT_EQ(err, "t:3: unreadable number \"x\" in numeric column b: the job's time, censor, freq and weight "
                   "variables hold numbers; leave missing values empty or NA");
    // R's logicals in a role that takes numbers are 1 and 0, said once;
    // elsewhere TRUE is text, and in a role any other word is refused.
    sh::DataSet *d = sh::dataset_parse("a,b\n1,TRUE\n2,FALSE\n3,NA\n4,1\n", "t", &err, &numeric);
    ASSERT_NE(d, nullptr) << err;
    EXPECT_EQ(sh::dataset_num(d, 0, 2), 1.0);
    EXPECT_EQ(sh::dataset_num(d, 1, 2), 0.0);
    EXPECT_TRUE(kv::ismissbits(sh::dataset_num(d, 2, 2)));
    EXPECT_EQ(sh::dataset_num(d, 3, 2), 1.0);
    ASSERT_EQ(d->notes.size(), 1u);
    EXPECT_EQ(d->notes[0], "the logical values TRUE and FALSE of b are read as 1 and 0: the job's time, censor, freq "
                           "and weight variables hold numbers");
    sh::dataset_free(d);
    d = sh::dataset_parse("a,b\n1,TRUE\n2,FALSE\n", "t", &err);
    ASSERT_NE(d, nullptr) << err;
    EXPECT_EQ(sh::dataset_var(d, 2)->type, 2) << "without a role a logical column is character";
    sh::dataset_free(d);
    EXPECT_EQ(sh::dataset_parse("a,b\n1,TRUE\n2,T\n", "t", &err, &numeric), nullptr);
    EXPECT_EQ(err.substr(0, 29), "t:3: unreadable number \"T\" in");
}
