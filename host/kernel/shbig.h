// Large memory of the stand-in: blocks of their own, pools' large blocks,
// utility files and the sort's arrays, as private mappings that are kept
// for the next large request instead of going back to the system.
//
// A freed large block given back to the system is faulted in (and zeroed by
// the kernel) again page by page when the next pass asks for the same room:
// at 10^6 records those first touches cost more than the passes themselves.
// Kept mappings serve the next request they fit; a request none fits is
// made of the kept mappings' pages, moved into one range, and new pages for
// the rest, and whatever is kept beyond it goes back to the system, so that
// the memory held never rises above what the passes use at once and a pass
// seldom touches new pages while the memory of the last one is at hand.
// Mappings of 4 MiB and more ask for 2 MiB pages.
#pragma once
#include <cstddef>
#include <cstdlib>
#include <new>

namespace sh {

#if defined(__SANITIZE_ADDRESS__)
#define SH_BIG_MAPS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SH_BIG_MAPS 0
#endif
#endif
#ifndef SH_BIG_MAPS
#define SH_BIG_MAPS 1
#endif

inline constexpr size_t BIG_MIN = size_t(1) << 20;  // smaller requests go to malloc

// A mapping of at least n bytes; *cap gets its size (a multiple of the page),
// *fresh whether it is new (then every byte is 0; else the bytes are
// whatever they were). Of a kept mapping larger than asked for, the tail
// stays kept as a mapping of its own (given back when under BIG_MIN),
// unless the caller grows into it (grows: a utility file, which
// takes the largest kept mapping it fits rather than the smallest, and new
// pages when none fits). Null when the system refuses.
void *big_take(size_t n, size_t *cap, bool *fresh, bool grows = false);
// Back to the keep: p and cap as big_take gave them (or as big_grow left them).
void big_give(void *p, size_t cap);
// The mapping p of cap bytes grown to at least n bytes (moved by the system
// when it must, copied only where the system refuses to move it); *cap
// updated. The kept mappings go first. Null when the system refuses (p is
// then unchanged).
void *big_grow(void *p, size_t *cap, size_t n);
// Every kept mapping back to the system; the bytes kept now.
void big_drop();
size_t big_kept();
// 2 MiB pages for the 2 MiB-aligned part of [p, p + n) when n is 4 MiB or
// more (memory from malloc not touched yet, such as a reserved column).
void big_hint(void *p, size_t n);

// An array of n T, not initialised: from big_take when it is large (plain
// malloc under AddressSanitizer, which then sees its bounds).
template <class T> class BigArr {
public:
    explicit BigArr(size_t n);
    BigArr(const BigArr &) = delete;
    BigArr &operator=(const BigArr &) = delete;
    ~BigArr();
    T *get() { return p_; }
    T &operator[](size_t i) { return p_[i]; }

private:
    T *p_ = nullptr;
    size_t cap_ = 0;  // mapping size; 0 for a malloc block
};

template <class T> BigArr<T>::BigArr(size_t n)
{
    const size_t bytes = (n ? n : 1) * sizeof(T);
    if (bytes / sizeof(T) != (n ? n : 1)) throw std::bad_alloc();
    bool fresh = false;
    if (SH_BIG_MAPS && bytes >= BIG_MIN) p_ = static_cast<T *>(big_take(bytes, &cap_, &fresh));
    else p_ = static_cast<T *>(std::malloc(bytes));
    if (!p_) throw std::bad_alloc();
}

template <class T> BigArr<T>::~BigArr()
{
    if (cap_) big_give(p_, cap_);
    else std::free(p_);
}

}  // namespace sh
