// Output data sets as files: a CSV whose header holds the variables' own
// names (as R's read.csv(f, check.names = FALSE) reads it), missing values
// NA, and a description <member>.meta.json beside it with the types,
// lengths and labels, which the stand-in's reader takes back.
#include "tests/kvtest.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <nlohmann/json.hpp>
#include "abi/rqbind.h"
#include "host/data/shdata.h"
#include "host/data/shoutds.h"
#include "host/kernel/shhost.h"
#include "host/out/shout.h"

namespace {

namespace fs = std::filesystem;


void addvar(RqOutDs *o, const char *name, const char *label, int type, int len, void *cell)
{
    RqVarDesc d{};
    rqvardefinit(&d);
    d.name = name;
    d.namelen = int16_t(std::strlen(name));
    d.label = label;
    d.labellen = int16_t(std::strlen(label));
    d.type = type;
    d.storlen = len;
    ASSERT_EQ(rqdsaddvar(o, &d, cell), 0);
}

class OutDsFile : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override
    {
        kv::handshake();
        sh::reset();
        sh::outds_reset();
        dir = kv::tmpdir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        sh::out_setdir(dir.string());
    }
    void TearDown() override
    {
        sh::outds_reset();
        sh::out_setdir("");
    }
    // aucs: _ID_ (Source ID), _Source_ (Source, 32 bytes), _AUC_ (AUC), two
    // observations, the second AUC missing and its source holding a comma.
    void write_aucs()
    {
        RqOutDs *o = rqdsnew(sh::outds_target("aucs"), 3, 32);
        ASSERT_NE(o, nullptr);
        static double id, auc;
        static char src[32];
        addvar(o, "_ID_", "Source ID", 1, 8, &id);
        addvar(o, "_Source_", "Source", 2, 32, src);
        addvar(o, "_AUC_", "AUC", 1, 8, &auc);
        ASSERT_EQ(rqdsnewend(o), 0);
        const struct {
            double id, auc;
            const char *src;
        } rows[] = {{1, 0.75, "Cox model"}, {2, kv::missing(), "age, sex"}};
        for (const auto &r : rows) {
            id = r.id;
            auc = r.auc;
            std::memset(src, ' ', sizeof src);
            std::memcpy(src, r.src, std::strlen(r.src));
            ASSERT_EQ(rqdsput(o), 0);
        }
        ASSERT_TRUE(sh::outds_flush());
    }
};

// The header is the names alone; the description holds the rest; both
// files are listed with the data set; the reader gives back the types,
// lengths, labels and the missing value.
TEST_F(OutDsFile, PlainHeaderAndADescriptionTheReaderTakesBack)
{
    write_aucs();
    EXPECT_EQ(kv::slurp(dir / "aucs.csv"), "_ID_,_Source_,_AUC_\n1,Cox model,0.75\n2,\"age, sex\",NA\n");
    EXPECT_EQ(sh::outds_all()[0]->metapath, (dir / "aucs.meta.json").string());
    EXPECT_EQ(sh::dataset_metapath((dir / "aucs.csv").string()), (dir / "aucs.meta.json").string());
    EXPECT_EQ(nlohmann::json::parse(kv::slurp(dir / "aucs.meta.json")), nlohmann::json::parse(R"({"member": "aucs",
        "variables": [{"name": "_ID_", "type": "numeric", "length": 8, "label": "Source ID"},
                      {"name": "_Source_", "type": "character", "length": 32, "label": "Source"},
                      {"name": "_AUC_", "type": "numeric", "length": 8, "label": "AUC"}]})"));
    for (const auto &e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos) << "temporary left: " << e.path();
    std::string err;
    sh::DataSet *ds = sh::dataset_load((dir / "aucs.csv").string(), &err);
    ASSERT_NE(ds, nullptr) << err;
    ASSERT_EQ(ds->nvars, 3);
    EXPECT_EQ(ds->nobs, 2);
    const struct {
        int type, storlen;
        const char *label;
    } want[] = {{1, 8, "Source ID"}, {2, 32, "Source"}, {1, 8, "AUC"}};
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(ds->vars[size_t(v)].type, want[v].type);
        EXPECT_EQ(ds->vars[size_t(v)].storlen, want[v].storlen);
        EXPECT_EQ(ds->labels[size_t(v)], want[v].label);
    }
    EXPECT_TRUE(ds->notes.empty());
    EXPECT_EQ(sh::dataset_num(ds, 0, 3), 0.75);
    EXPECT_TRUE(kv::ismissbits(sh::dataset_num(ds, 1, 3)));
    EXPECT_EQ(sh::dataset_chr(ds, 1, 2).substr(0, 8), "age, sex");
    sh::dataset_free(ds);
}

// A description that does not describe the file, or is not one, loads
// nothing and says why; without a description the file reads as any CSV.
// A data set the host cannot make: no handle, and an ERROR naming it
// (the caller has no status to report).
TEST_F(OutDsFile, ADataSetThatCannotBeMadeIsNamed)
{
    sh::host().failsvc.insert("rqdsnew");
    EXPECT_EQ(rqdsnew(sh::outds_target("aucs"), 3, 32), nullptr);
    sh::host().failsvc.clear();
    EXPECT_TRUE(sh::sent(MSGSET_HOST, 203));
    EXPECT_EQ(sh::lastmsg(), "The output data set aucs could not be created.");
    int notatarget = 0;
    EXPECT_EQ(rqdsnew(&notatarget, 3, 32), nullptr);
    EXPECT_EQ(sh::lastmsg(), "The output data set (not an output data set of this run) could not be created.");
    EXPECT_FALSE(fs::exists(dir / "aucs.csv"));
}

TEST_F(OutDsFile, ADescriptionThatDoesNotFitIsRefused)
{
    write_aucs();
    const std::string csv = (dir / "aucs.csv").string(), meta = (dir / "aucs.meta.json").string();
    // The message: the file named first, then what is wrong.
    const struct {
        const char *meta;  // nullptr: none
        std::string error;
    } cases[] = {
        {R"({"variables": [{"name": "_ID_"}, {"name": "_Source_", "type": "character"}]})",
         csv + ":1: 3 columns, but " + meta + " describes 2"},
        {R"({"variables": [{"name": "_ID_"}, {"name": "_SRC_"}, {"name": "_AUC_"}]})",
         csv + ":1: column 2 is _Source_, but " + meta + " describes _SRC_"},
        {R"({"variables": [{"name": "_ID_", "type": "date"}]})", meta + ": a type that is not numeric or character"},
        {"[1, 2", meta + ": not a JSON object"},
        {nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.meta ? c.meta : "(none)");
        fs::remove(meta);
        if (c.meta) std::ofstream(meta) << c.meta;
        std::string err;
        sh::DataSet *ds = sh::dataset_load(csv, &err);
        if (c.error.empty()) {
            ASSERT_NE(ds, nullptr) << err;
            EXPECT_EQ(ds->vars[1].type, 2) << "_Source_ holds text";
            EXPECT_EQ(ds->labels[0], "");
            sh::dataset_free(ds);
            continue;
        }
        EXPECT_EQ(ds, nullptr);
        EXPECT_EQ(err, c.error);
    }
}

}  // namespace
