// Utility files of the stand-in host: fixed-length records held in memory
// (see shfile.h). Statuses are the RQST_UF words of abi/rqsort.h.
//
// Rules of the services:
//   1. rqufnew knows one creation record (RQ_UFSPEC); the new file is empty.
//   2. rqufseek: a record number 0 .. count (count = after the last), RQUF_END,
//      or RQUF_REWRITE (empty the file, position 0; on a new file a no-op).
//      An empty file has only position 0. Anything else: RQST_UF_SEEK.
//   3. rqufseekb: a byte position 0 .. size.
//   4. rqufwrite: the first record fixes the record length; a record of another
//      length gives RQST_UF_RECLEN. Writes overwrite or extend at the position.
//   5. rqufread: one record of the file's length from the position; fewer bytes
//      left gives RQST_UF_EOF and leaves buffer and position unchanged.
//   6. rqufclose with RQUF_DISCARD frees the records; RQUF_KEEP keeps them
//      (sh::uf_kept). Either way the handle is dead afterwards.
#include "host/data/shfile.h"
#include "host/kernel/shbig.h"
#include "host/kernel/shprogress.h"
#include "host/kernel/shtlcache.h"
#include <sys/mman.h>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace sh {

static size_t pageup(size_t n)
{
    const size_t pg = 4096;
    return n > SIZE_MAX - pg ? SIZE_MAX : (n + pg - 1) & ~(pg - 1);
}

void UfBytes::grow(size_t n)
{
    size_t c = cap_ < 4096 ? 4096 : cap_;
    while (c < n) c = c > SIZE_MAX / 2 ? n : c * 2;
    if (c < MAPMIN) {
        void *q = std::realloc(p_, c);
        if (!q) throw std::bad_alloc();
        p_ = static_cast<uint8_t *>(q);
        cap_ = c;
        return;
    }
    // Kept large memory first (shbig.h: no fault per page for memory a file
    // or a pass has just let go); 2 MiB pages from 4 MiB, so a file written
    // once from start to end takes one fault per 2 MiB instead of per 4 KiB.
    if (mapped_) {
        void *q = big_grow(p_, &cap_, c);
        if (!q) throw std::bad_alloc();
        p_ = static_cast<uint8_t *>(q);
        return;
    }
    size_t got = 0;
    bool fresh = false;
    // A file sized at once takes what it asks for; a growing one grows into
    // the whole of a kept mapping.
    void *q = n_ == 0 ? big_take(n, &got, &fresh) : big_take(c, &got, &fresh, true);
    if (!q) throw std::bad_alloc();
    if (n_) std::memcpy(q, p_, n_);  // less than MAPMIN bytes, once
    std::free(p_);
    mapped_ = true;
    p_ = static_cast<uint8_t *>(q);
    cap_ = got;
}

void UfBytes::shrink_to_fit()
{
    if (n_ == 0) {
        release();
        return;
    }
    if (!mapped_) {
        if (void *q = std::realloc(p_, n_)) {
            p_ = static_cast<uint8_t *>(q);
            cap_ = n_;
        }
        return;
    }
    size_t c = pageup(n_);
    if (c < cap_ && munmap(p_ + c, cap_ - c) == 0) cap_ = c;  // the tail pages given back in place
}

void UfBytes::release()
{
    if (mapped_) big_give(p_, cap_);
    else std::free(p_);
    p_ = nullptr;
    n_ = cap_ = 0;
    mapped_ = false;
}

namespace {
struct UfState {
    std::mutex mu;
    std::set<RqUfile *> open;
    std::map<long, RqUfile *> kept;
    long created = 0;
    long failnth = 0;   // countdown of uf_failwrite_nth
};
// Set while a countdown runs: a write asks for the lock only then.
std::atomic<bool> g_failnth_set{false};
UfState &ufs()
{
    static UfState *s = new UfState;  // lives for the process, like host strings
    return *s;
}
}  // namespace

// Every close and reset moves the generation on: the handles a thread found
// open last (a pass reads one file and writes another: a few are kept,
// shtlcache.h) are open still while the generation is the one they were
// found in, so a file's reads and writes take no lock and no look-up.
static std::atomic<uint64_t> g_ufgen{1};
static thread_local TlCache<const RqUfile *, bool> t_ufs;

RqUfile *ufopen(RqUfile *f)
{
    bool live = false;
    if (f && t_ufs.find(f, g_ufgen, &live)) return f;
    UfState &s = ufs();
    std::lock_guard<std::mutex> g(s.mu);
    if (!f || !s.open.count(f)) return nullptr;
    t_ufs.put(f, true, g_ufgen);
    return f;
}

size_t uf_count()
{
    UfState &s = ufs();
    std::lock_guard<std::mutex> g(s.mu);
    return s.open.size();
}

size_t uf_bytes()
{
    UfState &s = ufs();
    std::lock_guard<std::mutex> g(s.mu);
    size_t n = 0;
    for (RqUfile *f : s.open) n += f->data.size();
    for (auto &k : s.kept) n += k.second->data.size();
    return n;
}

long uf_created()
{
    UfState &s = ufs();
    std::lock_guard<std::mutex> g(s.mu);
    return s.created;
}

const RqUfile *uf_kept(long serial)
{
    UfState &s = ufs();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.kept.find(serial);
    return it == s.kept.end() ? nullptr : it->second;
}

void uf_reset()
{
    UfState &s = ufs();
    std::lock_guard<std::mutex> g(s.mu);
    g_ufgen.fetch_add(1, std::memory_order_acq_rel);
    for (RqUfile *f : s.open) { f->magic = 0; delete f; }
    for (auto &k : s.kept) delete k.second;
    s.open.clear();
    s.kept.clear();
    s.created = 0;
    s.failnth = 0;
    g_failnth_set.store(false, std::memory_order_relaxed);
}

void uf_failwrite_nth(long n)
{
    UfState &s = ufs();
    std::lock_guard<std::mutex> g(s.mu);
    s.failnth = n > 0 ? n : 0;
    g_failnth_set.store(s.failnth > 0, std::memory_order_relaxed);
}

static bool uf_writefails()
{
    if (failing("rqufwrite")) return true;
    if (!g_failnth_set.load(std::memory_order_relaxed)) return false;
    UfState &s = ufs();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.failnth > 0 && --s.failnth == 0) {
        g_failnth_set.store(false, std::memory_order_relaxed);
        return true;
    }
    return false;
}

}  // namespace sh

using namespace sh;

static int sh_ufnew(RqUfile **file, const RqUfSpec *usp, int arg3, int arg4)
{
    logcall("rqufnew", nullptr, arg3);
    progress_poke();
    if (!file) return int(RQST_UF_CREATE);
    *file = nullptr;
    if (!usp || usp->kind != RQUF_KIND) return int(RQST_UF_SPEC);
    for (size_t i = 0; i < sizeof usp->pad0; ++i)
        if (usp->pad0[i]) return int(RQST_UF_SPEC);
    if (failing("rqufnew")) return int(RQST_UF_CREATE);
    RqUfile *f = new RqUfile;
    f->magic = UF_MAGIC;
    f->arg3 = arg3;
    f->arg4 = arg4;
    UfState &s = ufs();
    std::lock_guard<std::mutex> g(s.mu);
    f->serial = ++s.created;
    s.open.insert(f);
    *file = f;
    return 0;
}

static int sh_ufseek(RqUfile *file, int64_t recno)
{
    RqUfile *f = ufopen(file);
    if (!f) return int(RQST_UF_HANDLE);
    if (recno == RQUF_REWRITE) {
        f->data.clear();
        f->data.shrink_to_fit();
        f->reclen = 0;
        f->pos = 0;
        return 0;
    }
    if (recno == RQUF_END) { f->pos = f->data.size(); return 0; }
    if (recno < 0) return int(RQST_UF_SEEK);
    if (f->reclen == 0) {
        if (recno != 0) return int(RQST_UF_SEEK);
        f->pos = 0;
        return 0;
    }
    size_t nrec = f->data.size() / size_t(f->reclen);
    if (uint64_t(recno) > nrec) return int(RQST_UF_SEEK);
    f->pos = size_t(recno) * size_t(f->reclen);
    return 0;
}

static int sh_ufseekb(RqUfile *file, int64_t byteoff)
{
    RqUfile *f = ufopen(file);
    if (!f) return int(RQST_UF_HANDLE);
    if (byteoff < 0 || uint64_t(byteoff) > f->data.size()) return int(RQST_UF_SEEK);
    f->pos = size_t(byteoff);
    return 0;
}

static int sh_ufwrite(RqUfile *file, const void *buf, int len)
{
    RqUfile *f = ufopen(file);
    if (!f) return int(RQST_UF_HANDLE);
    if (len <= 0 || !buf || (f->reclen && len != f->reclen)) return int(RQST_UF_RECLEN);
    if (uf_writefails()) return int(RQST_UF_WRITE);
    size_t end = f->pos + size_t(len);
    if (end > f->data.size()) f->data.resize(end);
    std::memcpy(f->data.data() + f->pos, buf, size_t(len));
    f->pos = end;
    f->reclen = len;
    return 0;
}

static int sh_ufread(RqUfile *file, void *buf, int len)
{
    RqUfile *f = ufopen(file);
    if (!f) return int(RQST_UF_HANDLE);
    if (f->reclen == 0) return int(RQST_UF_EOF);  // nothing written yet
    if (len != f->reclen || !buf) return int(RQST_UF_RECLEN);
    if (f->data.size() - f->pos < size_t(len)) return int(RQST_UF_EOF);
    std::memcpy(buf, f->data.data() + f->pos, size_t(len));
    f->pos += size_t(len);
    return 0;
}

static int sh_ufclose(RqUfile *file, int discard)
{
    logcall("rqufclose", file, discard);
    UfState &s = ufs();
    std::lock_guard<std::mutex> g(s.mu);
    if (!file || !s.open.erase(file)) return int(RQST_UF_HANDLE);
    g_ufgen.fetch_add(1, std::memory_order_acq_rel);
    file->magic = 0;
    if (discard == RQUF_KEEP) s.kept[file->serial] = file;
    else delete file;
    return 0;
}

static Registrar s_ufile([] {
    SH_PROVIDE(rqufnew, sh_ufnew);
    SH_PROVIDE(rqufseek, sh_ufseek);
    SH_PROVIDE(rqufseekb, sh_ufseekb);
    SH_PROVIDE(rqufwrite, sh_ufwrite);
    SH_PROVIDE(rqufread, sh_ufread);
    SH_PROVIDE(rqufclose, sh_ufclose);
});
