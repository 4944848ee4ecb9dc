// Stored sources at run time: matching the scoring BY group (restore/zby.h), loading a
// stored group's estimates, the "StoreInfo" table, and what the run driver
// asks of a StoreState (restore/zbygroup.cpp).
#pragma once
#include <cstdint>
#include "abi/rqmodule.h"
#include "restore/zby.h"     // zbymatch
#include "restore/zparms.h"  // zparmload

enum ZSTF : uint32_t {                // what the run asks of a stored source's StoreState
    ZSTF_QUIET     = 0x1,             // the current stored group is unusable
    ZSTF_BYVARS    = 0x2,             // the store has BY variables
    ZSTF_STOREINFO = 0x4,             // the "StoreInfo" table is asked for
};

// The "StoreInfo" table of the current stored source: frame/zstinfo.cpp hands
// the run's output table to zsitable (restore/zstinfo.h).
void zstoreinfo(ModInstance *mi);
uint32_t zstoreflags(const StoreState *st);               // ZSTF bits; 0 without a store
const char *zstorename(const StoreState *st, int *plen);  // library and member, or null
