// A calling thread's few last look-ups of a registry (handle -> what is
// behind it), valid while the registry's generation is the one they were
// made in: the registry moves its generation on at every removal, so a
// service called once per record takes no lock and no look-up while the
// handles it meets are the same few. Additions need no move: a handle not
// cached is looked up under the registry's lock as before.
#pragma once
#include <atomic>
#include <cstdint>

namespace sh {

template <class K, class V, int N = 4> struct TlCache {
    K key[N] = {};
    V val[N] = {};
    uint64_t gen[N] = {};
    int next = 0;

    bool find(K k, const std::atomic<uint64_t> &g, V *out) const
    {
        const uint64_t now = g.load(std::memory_order_acquire);
        for (int i = 0; i < N; ++i)
            if (key[i] == k && gen[i] == now) {
                *out = val[i];
                return true;
            }
        return false;
    }
    // Under the registry's lock, after a successful look-up.
    void put(K k, V v, const std::atomic<uint64_t> &g)
    {
        key[next] = k;
        val[next] = v;
        gen[next] = g.load(std::memory_order_relaxed);
        next = (next + 1) % N;
    }
};

}  // namespace sh
