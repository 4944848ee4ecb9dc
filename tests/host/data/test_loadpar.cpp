// A data file read on several threads gives what one thread gives: the
// same values bit for bit, the same types, lengths and notes, and for a
// file that is refused the same message with the same line. Each case is
// a file of about 5 MiB (past the size read in pieces), read with one
// thread and with 2, 3 and 8; the cases put what the pieces do not take
// (a quote, text in a numeric column, a ragged row, an empty line, a blank
// at the end of a character value, a carriage return inside a line) late
// in the file, so that a piece other than the first meets it.
#include <gtest/gtest.h>
#include <bit>
#include <cstdlib>
#include <iterator>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "host/data/shdata.h"
#include "tests/kvtest.h"

namespace {

namespace fs = std::filesystem;

// What a reading gave, all of it that the tests compare.
struct Read {
    bool ok = false;
    std::string err;
    int64_t nobs = 0;
    std::vector<int> types, storlens;
    std::vector<std::string> notes;
    std::vector<std::vector<uint64_t>> num;    // numeric columns' bits
    std::vector<std::vector<std::string>> chr; // character columns' values
};

Read readwith(const fs::path &f, int threads, const std::vector<std::string> *numeric)
{
    sh::dataset_setthreads(threads);
    Read r;
    sh::DataSet *d = sh::dataset_load(f.string(), &r.err, numeric);
    sh::dataset_setthreads(0);
    if (!d) return r;
    r.ok = true;
    r.nobs = d->nobs;
    r.notes = d->notes;
    for (int v = 1; v <= d->nvars; ++v) {
        const RqVarDesc *vd = sh::dataset_var(d, v);
        r.types.push_back(vd->type);
        r.storlens.push_back(vd->storlen);
        std::vector<uint64_t> n;
        std::vector<std::string> c;
        for (int64_t i = 0; i < d->nobs; ++i) {
            if (vd->type == 1) n.push_back(std::bit_cast<uint64_t>(sh::dataset_num(d, i, v)));
            else c.push_back(sh::dataset_chr(d, i, v));
        }
        r.num.push_back(std::move(n));
        r.chr.push_back(std::move(c));
    }
    sh::dataset_free(d);
    return r;
}

// Rows of t,s,x,g$,y: about 5 MiB; `at` the row where `odd` replaces the
// row's text ("" none).
std::string make(const std::string &head, int64_t rows, int64_t at, const std::string &odd, bool crlf)
{
    std::mt19937_64 g(20261217);
    std::normal_distribution<double> nd;
    std::ostringstream o;
    o << head << (crlf ? "\r\n" : "\n");
    const char *levels[] = {"low", "mid", "high", "", "NA"};
    char b[160];
    for (int64_t i = 0; i < rows; ++i) {
        if (i == at && !odd.empty()) {
            o << odd << (crlf ? "\r\n" : "\n");
            continue;
        }
        std::snprintf(b, sizeof b, "%.3f,%d,%.6g,%s,%.17g", std::abs(nd(g)) * 100, int(g() % 3 != 0), nd(g),
                      levels[g() % 5], nd(g) * 1e-3);
        o << b << (crlf ? "\r\n" : "\n");
    }
    return o.str();
}

TEST(LoadParallel, SeveralThreadsReadWhatOneReads)
{
    const fs::path dir = kv::tmpdir() / "loadpar";
    fs::create_directories(dir);
    const int64_t rows = 120000;
    const int64_t late = rows * 3 / 4;
    struct Case {
        const char *name;
        std::string head, odd;
        bool crlf = false;
        bool ok = true;  // read, or refused (the same message either way)
    } cases[] = {
        {"plain", "t,s,x,g$,y", "", false, true},
        {"crlf", "t,s,x,g$,y", "", true, true},
        {"quoted-header", "\"t\",\"s\",\"x\",\"g$\",\"y\"", "", false, true},
        {"quote-late", "t,s,x,g$,y", "5,1,0.5,\"a,b\",1", false, true},
        {"text-late", "t,s,x,g,y", "5,1,0.5,abc,1", false, true},
        {"text-in-role", "t,s,x,g$,y", "5,x,0.5,abc,1", false, false},
        {"ragged-late", "t,s,x,g$,y", "5,1,0.5,abc", false, false},
        {"empty-line-late", "t,s,x,g$,y", "", false, true},
        {"blank-late", "t,s,x,g$,y", "5,1,0.5, abc ,1", false, true},
        {"cr-inside", "t,s,x,g$,y", "5,1,0.5,a\rb,1", false, false},  // a record ends at a lone CR
        {"inf-late", "t,s,x,g$,y", "5,1,Inf,abc,1", false, false},
        {"logical-role", "t,s,x,g$,y", "5,TRUE,0.5,abc,1", false, true},
    };
    const std::vector<std::string> numeric = {"t", "s"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = make(c.head, rows, late, c.odd, c.crlf);
        if (std::string(c.name) == "empty-line-late") {
            const size_t at = text.find('\n', text.size() / 4 * 3) + 1;
            std::string t = text.substr(0, at);
            t.push_back('\n');
            t.append(text, at, std::string::npos);
            text.swap(t);
        }
        const fs::path f = dir / (std::string(c.name) + ".csv");
        std::ofstream(f, std::ios::binary) << text;
        ASSERT_GT(fs::file_size(f), uint64_t(4) << 20) << "past the size read in pieces";
        const Read one = readwith(f, 1, &numeric);
        EXPECT_EQ(one.ok, c.ok) << one.err;
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const Read many = readwith(f, threads, &numeric);
            ASSERT_EQ(many.ok, one.ok);
            EXPECT_EQ(many.err, one.err);
            EXPECT_EQ(many.nobs, one.nobs);
            EXPECT_EQ(many.types, one.types);
            EXPECT_EQ(many.storlens, one.storlens);
            EXPECT_EQ(many.notes, one.notes);
            EXPECT_TRUE(many.num == one.num) << "numeric values differ";
            EXPECT_TRUE(many.chr == one.chr) << "character values differ";
        }
        fs::remove(f);
    }
}

}  // namespace

namespace {

// A numeric column keeps its values in as few bytes as they allow and
// gives back the very double each text reads as: in one thread and in
// pieces, whatever piece first meets a value that widens the column (the
// late values stand three quarters in). Each case is a column: the values
// that fill it (in turn) and the ones placed late, and the bytes a value
// then takes.
TEST(LoadParallel, DecimalColumnsKeptCompactAndExact)
{
    struct Case {
        const char *name;
        std::vector<std::string> fill, late;
        int width;
    } cases[] = {
        {"status", {"0", "1", "1"}, {}, 1},
        {"three-decimals", {"-1.234", "0.5", "2", "-0.000", "4.999", ""}, {}, 2},
        {"two-decimals-wide", {"12.5", "1499.99", "0.01", "NA"}, {}, 4},
        {"decimals-come-late", {"1", "2", "-3"}, {"2.5", "0.125", "1e-3", "-7"}, 2},
        {"limits-of-a-byte", {"127", "-126", "."}, {"-127"}, 2},
        {"limits-of-two", {"32767", "-32766"}, {"-32767"}, 4},
        {"beyond-32-bits", {"7", "8"}, {"3000000000"}, 8},
        {"ten-decimals", {"0.5"}, {"0.1234567891"}, 8},
        {"seventeen-digits", {"0.1", "0.30000000000000004", "-2.5e-7"}, {}, 8},
        {"subnormal", {"1", "4.9e-324"}, {}, 8},
        {"negative-zero", {"-0", "-0.0", "0"}, {}, 1},
        {"exponents", {"1.5e2", "-2E-1", "+3"}, {"1e300"}, 8},
    };
    const size_t ncase = std::size(cases);
    const int64_t rows = 100000, late = rows * 3 / 4;
    std::string text;
    std::vector<std::vector<std::string>> cell(ncase);
    for (size_t j = 0; j < ncase; ++j) {
        text.push_back('c');
        text.append(std::to_string(j));
        text.push_back(j + 1 < ncase ? ',' : '\n');
    }
    for (int64_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < ncase; ++j) {
            const Case &c = cases[j];
            const int64_t l = i - late;
            const std::string &v = l >= 0 && size_t(l) < c.late.size() ? c.late[size_t(l)] : c.fill[size_t(i) % c.fill.size()];
            cell[j].push_back(v);
            text.append(v);
            text.push_back(j + 1 < ncase ? ',' : '\n');
        }
    const fs::path dir = kv::tmpdir() / "loadpar";
    fs::create_directories(dir);
    const fs::path f = dir / "decimals.csv";
    std::ofstream(f, std::ios::binary) << text;
    ASSERT_GT(fs::file_size(f), uint64_t(4) << 20) << "past the size read in pieces";
    for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        sh::dataset_setthreads(threads);
        std::string err;
        sh::DataSet *d = sh::dataset_load(f.string(), &err);
        sh::dataset_setthreads(0);
        ASSERT_NE(d, nullptr) << err;
        ASSERT_EQ(d->nobs, rows);
        for (size_t j = 0; j < ncase; ++j) {
            SCOPED_TRACE(cases[j].name);
            EXPECT_EQ(d->num[j].width(), cases[j].width);
            int64_t bad = -1;
            for (int64_t i = 0; i < rows && bad < 0; ++i) {
                const std::string &v = cell[j][size_t(i)];
                const uint64_t want = v.empty() || v == "NA" || v == "." ? RQ_MISSING_BITS
                                                                         : std::bit_cast<uint64_t>(std::strtod(v.c_str(), nullptr));
                if (std::bit_cast<uint64_t>(sh::dataset_num(d, i, int(j) + 1)) != want) bad = i;
            }
            EXPECT_EQ(bad, -1) << "row " << bad << " \"" << (bad >= 0 ? cell[j][size_t(bad)] : "") << "\" reads back otherwise";
        }
        sh::dataset_free(d);
    }
    fs::remove(f);
}

}  // namespace
