// The stand-in host kernel: the host object, task and kernel-services
// object, the family tables, pools and allocators, messages, string
// handles, thunks, the call log and failure injection. One host per process
// (sh::host()); service files register their services with SH_PROVIDE in an
// sh::Registrar, and the module is reached only through its entry points
// and method table (shload.h).
#pragma once
#include <sys/stat.h>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <initializer_list>
#include <set>
#include <string>
#include <type_traits>
#include <vector>
#include "abi/rqbind.h"
#include "abi/rqmodule.h"

struct RqStr {                // string handle
    std::string s;
};

namespace sh {

struct Pool;

// Severity of a message, from its catalogue line ("SET ID WARNING: text");
// a line without one of the three words is a note.
enum MsgSev : int { SEV_NOTE = 0, SEV_WARNING = 1, SEV_ERRORMSG = 2 };

struct Msg {
    int set, id;
    std::string text;
    int sev = SEV_NOTE;       // MsgSev
};

struct LogEntry {             // one recorded host call
    std::string op;           // e.g. "rqcbfree", "rqpooldel", "rqsteprc"
    const void *p;            // the pointer argument, when there is one
    long v;                   // the integer argument, when there is one
};

struct Host {
    RqHost rq{};
    RqTask task{};
    RqKernel kernel{};
    RqNlsInfo nls{};
    uint8_t nlsrec[0x50]{};
    RqLocale locale{};
    uint8_t colltab[256]{};
    uint8_t chartab[256]{};
    uint8_t useflags[512]{};
    std::vector<void *> famslots[512];  // famtable[F] = famslots[F].data()
    void **famtable[512]{};
    Pool *defpool = nullptr;
    Pool *taskpool = nullptr;
    int taskctx = 0;                      // the task context handle points here

    std::recursive_mutex mu;              // guards the logs and counters below
    std::vector<Msg> msgs;                // every message sent
    std::vector<LogEntry> log;            // call log
    std::vector<std::string> interr;      // internal-error lines
    std::vector<uint32_t> raised;         // raised exception codes
    std::vector<int> steprc;              // step codes set
    bool echo = false;                    // print messages to stderr as they come
    void (*msghook)(const Msg &) = nullptr;  // called with every message as it is sent
    void (*interrhook)(const std::string &) = nullptr;  // internal-error lines: instead of stderr

    // failure injection
    std::atomic<long> nalloc{0};          // allocations so far (all pools)
    std::atomic<long> failnth{0};         // fail the allocation with this ordinal (1-based; 0 = never)
    std::atomic<bool> failcaller{false};  // count (and fail) only the calling thread's allocations, so a
                                          // fault loop over a threaded pass is the same on every run
    // Services that fail when called: a set that knows, through one atomic
    // flag, whether it holds anything, so that failing() costs one branch
    // when no test asks for a failure.
    struct FailSet {
        std::set<std::string> names;
        std::atomic<bool> any{false};
        void insert(const std::string &s) { names.insert(s); any.store(true); }
        void erase(const std::string &s) { names.erase(s); any.store(!names.empty()); }
        void clear() { names.clear(); any.store(false); }
        size_t count(const std::string &s) const { return names.count(s); }
        bool empty() const { return names.empty(); }
        FailSet &operator=(std::initializer_list<std::string> l)
        {
            names = l;
            any.store(!names.empty());
            return *this;
        }
    } failsvc;
    // The call log records only while this is set (tests read it; the
    // command-line runner clears it, so a service call logs nothing).
    std::atomic<bool> logcalls{true};
    int64_t memsz1 = 1 << 20, memsz2 = 1 << 20;  // rqmemsz1 / rqmemsz2 figures
};

Host &host();                 // the process's stand-in host (made on first use)
void reset();                 // forget logs, counters and injected failures; runs the reset hooks
void on_reset(void (*fn)());  // a service file's own reset, run by reset()

// Output files are written whole under a temporary name and renamed while
// file_lock() is held (tables, graphs, data sets, item stores): a thread
// that holds it sees no half-written file of this process. files_renamed()
// lists the paths renamed so far, in order (guarded by the lock).
std::recursive_mutex &file_lock();
std::vector<std::string> &files_renamed();
// The process is being stopped (a signal): the file being written is
// finished, and no other is begun but by the calling thread; another
// writer waits in write_whole, without the lock, until the process ends.
void files_stop();
// Writes bytes to path that way: a new temporary name in the same folder
// (O_EXCL, so no link or file of that name is written through), renamed
// when complete; with sync, on disk before the rename and the rename synced
// in the folder. False with the system's reason in *error ("No space left
// on device"): the caller says which file.
bool write_whole(const std::string &path, const std::string &bytes, std::string *error, bool sync);
// The same with the bytes made in pieces: next(piece) puts the next piece
// into piece (empty at each call) and answers false when there is none.
bool write_whole(const std::string &path, const std::function<bool(std::string &)> &next, std::string *error, bool sync);
// Adds bytes at the end of path, a file this process wrote whole, while
// file_lock() is held: a stop waits for it, so the file holds all of the
// bytes or none. A failed write cuts the file back to its former size.
// False with the system's reason in *error, the file as it was.
bool append_whole(const std::string &path, const std::string &bytes, std::string *error);
// A file written whole as its bytes come, over a while (a long table's
// rows): begun under a temporary name in dir (made when missing), the bytes
// added in pieces, then renamed to its final path in that folder (chosen
// only then) while file_lock() is held, or let go (the temporary file
// removed; also on destruction). A stop (files_stop) removes the temporary
// files of those not finished. The first failure is kept: finish answers
// false with the system's reason.
class WholeWriter {
public:
    WholeWriter() = default;
    WholeWriter(const WholeWriter &) = delete;
    WholeWriter &operator=(const WholeWriter &) = delete;
    ~WholeWriter() { drop(); }
    void begin(const std::string &dir, const std::string &name);
    void add(const std::string &bytes);
    bool finish(const std::string &path, std::string *error);
    void drop();

private:
    int fd_ = -1;
    int err_ = 0;
    std::string tmp_;
};
// The one checked open of an input file (the job file, its data set, an
// item store): the open does not wait (O_NONBLOCK: a FIFO would wait for a
// writer), the file's kind is checked before a byte is read, and the
// descriptor is then made blocking again. Taken: a regular file, and with
// devices a character device (/dev/zero reads as a file without end). The
// descriptor, or -1 with *why: the system's reason ("No such file or
// directory", "Is a directory", errno kept) or what the file is ("a FIFO,
// not a file"); *sb is its fstat (st_mode 0 when it could not be opened).
int open_input(const std::string &path, std::string *why, struct stat *sb = nullptr, bool devices = false);

// The cores this process may run on (its CPU affinity: a taskset or a
// container's limit counts), at least 1: the stand-in's own threads (the
// sort, the reading of a large file) take this many.
int usable_cores();

// Registration of services. SH_PROVIDE checks the implementation's type
// against the binding's signature and registers it behind a guard: no
// exception of the stand-in ever reaches the module. Out of memory (or any
// other throw) inside a service writes an internal-error line naming the
// service and returns the service's failure value: RQST_NOMEM (or
// RQST_HOSTFAIL) from a status service, null from one returning a pointer.
// Variadic services cannot be forwarded; they catch their own throws
// through svc_threw().
void provide(int fam, int slot, void *fn);
struct Registrar {
    explicit Registrar(void (*fn)());
};
void svc_threw(int fam, int slot, bool nomem);  // the internal-error line
template <typename R> R svc_failval(bool nomem)
{
    if constexpr (std::is_same_v<R, int>) return int(nomem ? RQST_NOMEM : RQST_HOSTFAIL);
    else if constexpr (!std::is_void_v<R>) return R{};
}
template <typename R, typename Fn> R svc_try(int fam, int slot, Fn &&fn) noexcept
{
    bool nomem = false;
    try {
        return fn();
    } catch (const std::bad_alloc &) {
        nomem = true;
    } catch (...) {
    }
    svc_threw(fam, slot, nomem);
    return svc_failval<R>(nomem);
}
#define SH_SVCID(name) rqfam_##name, rqslot_##name
template <int F, int S, auto Impl, typename Sig> struct SvcGuard;
template <int F, int S, auto Impl, typename R, typename... A> struct SvcGuard<F, S, Impl, R (*)(A...)> {
    static R call(A... a) noexcept { return svc_try<R>(F, S, [&]() -> R { return Impl(a...); }); }
    static void *entry() { return reinterpret_cast<void *>(&call); }
};
template <int F, int S, auto Impl, typename R, typename... A> struct SvcGuard<F, S, Impl, R (*)(A..., ...)> {
    static void *entry() { return reinterpret_cast<void *>(Impl); }
};
#define SH_PROVIDE(name, impl)                                                             \
    do {                                                                                   \
        static_assert(std::is_same_v<decltype(&impl), rqsig_##name *>, #impl " type");   \
        ::sh::provide(rqfam_##name, rqslot_##name,                                         \
                      ::sh::SvcGuard<rqfam_##name, rqslot_##name, &impl, rqsig_##name *>::entry()); \
    } while (0)

// Host extensions loaded through RqKernel +0x48 by wide-character name.
void register_extension(const char16_t *name, void *(*make)());

// Failure injection and logging helpers for the service files.
bool failing(const char *svc);                 // is this service told to fail?
void logcall(const char *op, const void *p = nullptr, long v = 0);
void interr(const std::string &line);
void host_note(const std::string &text);       // a NOTE of the stand-in itself, as the module's are sent

// Pools.
Pool *poolnew(const char *name, Pool *parent);
void pooldel(Pool *p);
RqAlloc *alloc_of(Pool *p);
Pool *pool_of(RqAlloc *a);                     // null when a is not a stand-in pool
size_t live_blocks(Pool *p);                   // blocks not yet freed
long alloc_count();                            // calls of any pool's alloc so far
size_t alloc_peak();                           // most bytes live in all pools at once since the last reset
void alloc_peakreset();                        // the peak back to the bytes live now

// The blocks a procedure's own calls take from the default allocator, freed
// when the procedure ends, as a host's step gives its memory back: while a
// Scope is open, blocks the calling thread takes from the default allocator
// belong to the capture, and its destruction frees those still live (the
// module never releases the design records it builds there).
class DefCapture {
public:
    DefCapture();
    ~DefCapture();
    DefCapture(const DefCapture &) = delete;
    DefCapture &operator=(const DefCapture &) = delete;
    size_t live() const;                       // its blocks not yet freed
    class Scope {
    public:
        explicit Scope(DefCapture &c);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;
    private:
        uint32_t prev_;
    };
private:
    uint32_t id_;
};
bool check_guards(std::string *why);           // guard bytes of every live block intact?

// Messages.
// A message of the stand-in sent through its own message service, as the
// module reaches it (the family table's rqmsgput).
template <typename... A> void hostmsg(int set, int id, A... a)
{
    reinterpret_cast<rqsig_rqmsgput *>(host().famtable[rqfam_rqmsgput][rqslot_rqmsgput])(set, id, a...);
}
const char *msgtext(int set, int id);          // catalogue text or null
int msgsev(int set, int id);                   // MsgSev of a catalogue message (a note when unknown)
const char *sevword(int sev);                  // "NOTE", "WARNING", "ERROR"
std::string msgformat(int set, int id, va_list ap);
std::string msgf(int set, int id, ...);        // format a catalogue message
std::string lastmsg();                         // text of the last message sent, "" if none
bool sent(int set, int id);                    // was (set, id) sent?
// What the last failure with this status was (rqmsgrc appends it to its text):
// a service that fails sets it; "" when none was noted.
void status_note(int32_t status, const std::string &why);
std::string status_why(int32_t status);

// Formatting used by rqstrfmt: %k handle, %*s length+text, %g, %d (with flags,
// width and precision, e.g. "%6.4g"; a missing value prints "." in that width),
// %% and plain text.
std::string strfmt(const char *fmt, int fmtlen, va_list ap);

// The text without its trailing blanks (spaces only).
std::string rtrim(std::string s);

}  // namespace sh
