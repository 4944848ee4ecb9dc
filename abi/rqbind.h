// The host-service bindings: one routine per service of rqservices.def.
//
// Each family binding stores 1 at its family's use-flag byte and calls slot S of
// family F with the caller's arguments unchanged (variadic services stay
// variadic). It keeps no state, allocates nothing and checks nothing.
// The stand-in host includes this file too, for the signature types
// rqsig_<name>, so that what it installs in a slot has the binding's type.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include "abi/rqhost.h"

struct RqStr;    // host string handle
struct RqTitles; // host title lines (rqtitlecnt); opaque to the module

namespace rqb {
// Where the host object is found: module code reads the word mcn_main kept.
RqHost *host();
// The kernel-services object (null before the handshake).
RqKernel *kernel();

// The use-flag store: a relaxed atomic byte store, the same machine code as a
// plain store, which workers may make at the same time (a plain store would
// be a data race in the language's terms).
inline void usemark(RqHost *h, int f) { std::atomic_ref<uint8_t>(h->useflags[f]).store(1, std::memory_order_relaxed); }

template <int F, int S, typename Sig> struct bind;

template <int F, int S, typename R, typename... A> struct bind<F, S, R(A...)> {
    static R call(A... a)
    {
        RqHost *h = host();
        usemark(h, F);
        return reinterpret_cast<R (*)(A...)>(h->famtable[F][S])(a...);
    }
};

template <int F, int S, typename R, typename... A> struct bind<F, S, R(A..., ...)> {
    template <typename... V> static R call(A... a, V... v)
    {
        RqHost *h = host();
        usemark(h, F);
        return reinterpret_cast<R (*)(A..., ...)>(h->famtable[F][S])(a..., v...);
    }
};
}  // namespace rqb

#define RQSVC(name, F, S, ...) \
    using rqsig_##name = __VA_ARGS__; \
    enum : int { rqfam_##name = F, rqslot_##name = S }; \
    inline constexpr auto name = &rqb::bind<F, S, __VA_ARGS__>::call;
#define RQSVCV(name, F, S, ...) \
    using rqsig_##name = __VA_ARGS__; \
    enum : int { rqfam_##name = F, rqslot_##name = S }; \
    template <typename... V> inline auto name(V... v) { return rqb::bind<F, S, __VA_ARGS__>::call(v...); }
#define RQKSVC(name, field, ...) \
    using rqsig_##name = __VA_ARGS__; \
    static_assert(std::is_same_v<decltype(RqKernel::field), rqsig_##name *>, #name); \
    enum : int { rqkoff_##name = int(offsetof(RqKernel, field)) }; \
    template <typename... V> inline auto name(V... v) { return rqb::kernel()->field(v...); }
#include "abi/rqservices.def"
#undef RQSVC
#undef RQSVCV
#undef RQKSVC

// Entry points of the kernel-services object reached directly (not a family).
// rqwaitany: wait object (null or the kernel itself = the current thread, else
// the kernel's default wait object; none at all gives RQST_NOWAIT), count,
// events, &which, flag byte, timeout -> status of the wait entry (+0x70).
int32_t rqwaitany(void *wait, int count, void **events, int64_t *which, int flag, int timeout);
// rqkquery: kernel query 33 with flag 0x10000000; returns the int it filled.
int rqkquery();
