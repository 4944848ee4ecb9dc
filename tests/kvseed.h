// The seed of a randomised test: KV_SEED when set (to replay a run), else a
// fresh one; printed either way so that a failing run can be replayed.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

inline uint64_t kvseed(const char *who)
{
    const char *e = std::getenv("KV_SEED");
    uint64_t s = e ? std::strtoull(e, nullptr, 10) : std::random_device{}();
    std::printf("%s seed %llu (KV_SEED=%llu replays it)\n", who, (unsigned long long)s, (unsigned long long)s);
    return s;
}
