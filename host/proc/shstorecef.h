// The store writer's constructed effects: the "EftParseInfo" item and the
// "EftVars" directory of a fitted design, with every record's control block
// and its per-group parts (knot vectors, union level maps).
#pragma once
#include <string>

struct ModelDesign;

namespace sh {

class StoreWriter;

// Writes md's constructed effects under the "Model" directory mdir. False
// with *why naming the effect that cannot be stored (a lag effect whose
// second subject table is not the first records of its subject tree).
bool store_cefs(StoreWriter &w, int mdir, const ModelDesign &md, std::string *why);

}  // namespace sh
