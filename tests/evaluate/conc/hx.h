// The concordance tests' shared helpers (defined in test_harrell.cpp):
// records of a small data set and the reference-file readers.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace hx {

struct Rec {
    double time, status, f, x;
};
using Data = std::vector<Rec>;

struct Counts {
    double disc = 0, conc = 0, tiedx = 0, tiedt = 0;
};

// The columns of a CSV file with a header row, as numbers by name.
std::map<std::string, std::vector<double>> readcsv(const std::string &path);
// The rows of a CSV file with a header row, as texts by column name.
std::vector<std::map<std::string, std::string>> readrows(const std::string &path);

}  // namespace hx
