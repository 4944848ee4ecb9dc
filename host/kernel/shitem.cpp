// Item stores of the stand-in host (shitem.h): the libraries, the store
// file's check, the services rqitemopen, rqitemread, rqitemclose and
// rqdeflib, the writer and the dump.
//
// Open entries are handles (opaque numbers, never reused) in one table.
// Closing a directory or the root closes every entry opened under it, so a
// handle the module still holds afterwards is refused (ISST_HANDLE), never
// followed. A read takes all its values or none: past the end of the item, a
// negative or oversized count or an unknown letter fails with ISST_READ and
// writes nothing.
#include "host/kernel/shitem.h"
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <algorithm>
#include <sstream>
#include <strings.h>
#include <unordered_map>
#include <xxhash.h>
#include "abi/rqstore.h"
#include "host/kernel/shfmt.h"
#include "host/kernel/shhost.h"
#include "host/kernel/shopt.h"

namespace sh {

namespace {

// A store file mapped read-only: its pages are read as the entries and
// items are, so the memory an open takes follows what it reads, not the
// size the file claims.
struct Mapping {
    void *p = nullptr;
    size_t n = 0;
    Mapping() = default;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping()
    {
        if (p) ::munmap(p, n);
    }
};

// Maps the file at path into *m. Only a regular file is taken (open_input:
// the open does not wait, so a FIFO cannot hang it, and the file's kind is
// checked before a byte is read, so a folder is not read as a file of
// 2^63-1 bytes). *missing: the path names nothing; *error: why not mapped.
bool mapfile(const std::string &path, Mapping *m, std::string *error = nullptr, bool *missing = nullptr)
{
    if (missing) *missing = false;
    auto bad = [&](const std::string &why) {
        if (error) *error = path + ": " + why;
        return false;
    };
    struct stat sb {};
    std::string why;
    const int fd = open_input(path, &why, &sb);
    if (fd < 0) {
        const int e = errno;
        if (sb.st_mode == 0) {
            if (missing) *missing = e == ENOENT || e == ENOTDIR;
            return bad("cannot be opened: " + why);
        }
        return bad(S_ISDIR(sb.st_mode)    ? "a folder, not a store file"
                   : S_ISFIFO(sb.st_mode) ? "a FIFO, not a store file"
                                          : "not a regular file, so not a store file");
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (sb.st_size == 0) return true;
    void *p = ::mmap(nullptr, size_t(sb.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return bad(std::string("cannot be read: ") + std::strerror(errno));
    m->p = p;
    m->n = size_t(sb.st_size);
    return true;
}

}  // namespace

namespace {

std::string lower(std::string s)
{
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string upper(std::string s)
{
    for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

uint16_t rd16(std::string_view b, size_t o) { return uint16_t(uint8_t(b[o]) | uint8_t(b[o + 1]) << 8); }
uint32_t rd32(std::string_view b, size_t o)
{
    uint32_t v = 0;
    std::memcpy(&v, b.data() + o, 4);
    return v;
}
uint64_t rd64(std::string_view b, size_t o)
{
    uint64_t v = 0;
    std::memcpy(&v, b.data() + o, 8);
    return v;
}

// The file header: 16 bytes in version 1; version 2 adds at 16 the XXH3-64
// checksum of every byte of the file but those 8, so the table starts at 24.
constexpr size_t kHead = 16, kHead2 = 24, kEnt = 40;
constexpr uint16_t kVersion = 2;
size_t headsize(uint16_t ver) { return ver >= 2 ? kHead2 : kHead; }

std::atomic<bool> g_skipsum{false};

// The checksum of a version-2 file (its bytes but the checksum's own 8).
uint64_t filesum(std::string_view b)
{
    XXH3_state_t *s = XXH3_createState();
    if (!s) throw std::bad_alloc();
    XXH3_64bits_reset(s);
    XXH3_64bits_update(s, b.data(), kHead);
    XXH3_64bits_update(s, b.data() + kHead2, b.size() - kHead2);
    const uint64_t h = XXH3_64bits_digest(s);
    XXH3_freeState(s);
    return h;
}

// An entry of the table, decoded from the file when asked for (name: the
// file's bytes). The table is not copied into records: a store's open
// takes no memory for entries it does not reach.
struct Ent {
    int kind = 0;
    std::string_view name;
    double created = 0;
    int32_t child = -1, next = -1;
    uint64_t off = 0, len = 0;
    uint32_t noff = 0;
};

struct Ents {
    std::string_view b;
    size_t n = 0;
    size_t head = kHead;  // where the table starts
    size_t size() const { return n; }
    // Entry k (k < n); a name outside the file reads as empty (parse
    // refuses such a store before any other use).
    Ent operator[](size_t k) const
    {
        Ent e;
        size_t o = head + k * kEnt;
        e.kind = rd16(b, o);
        uint16_t nl = rd16(b, o + 2);
        e.noff = rd32(b, o + 4);
        std::memcpy(&e.created, b.data() + o + 8, 8);
        e.child = int32_t(rd32(b, o + 16));
        e.next = int32_t(rd32(b, o + 20));
        e.off = rd64(b, o + 24);
        e.len = rd64(b, o + 32);
        if (e.noff <= b.size() && nl <= b.size() - e.noff) e.name = b.substr(e.noff, nl);
        return e;
    }
};

struct Store {
    std::string file;
    Mapping map;
    std::string_view bytes;
    Ents ents;
    // (directory, name) -> entry for the children of directories of more
    // than kWalk entries, made on the first open under the root: a store of
    // many groups is not searched child by child on every open. A smaller
    // directory is walked: its entries lie together in the table, where a
    // search of every entry of a large store cost a cache miss a step.
    std::unordered_map<std::string, int32_t> byname;
    std::vector<uint8_t> hashed;   // per entry: its children are in byname
    bool indexed = false;
    bool sumbad = false;           // the checksum does not agree (the dump only)
    std::string sumwhy;
};

// The key of name under directory d in Store::byname.
std::string namekey(int32_t d, const char *name, size_t len)
{
    std::string k(sizeof d + len, '\0');
    std::memcpy(k.data(), &d, sizeof d);
    std::memcpy(k.data() + sizeof d, name, len);
    return k;
}

struct Handle {
    std::shared_ptr<Store> st;
    int ent = 0;
    uint64_t pos = 0;          // read position inside an item
    int32_t list = -2;         // next entry of a listing; -2 not started
    uint64_t parent = 0;
    std::vector<uint64_t> kids;
};

struct State {
    std::recursive_mutex mu;
    std::map<std::string, std::string> libs;  // upper-case name -> folder
    std::map<uint64_t, Handle> handles;
    uint64_t next = 1;
};
State &S()
{
    static State *s = [] {
        auto *st = new State;
        st->libs["LOCAL"] = ".";
        return st;
    }();
    return *s;
}

void *hptr(uint64_t id) { return reinterpret_cast<void *>(uintptr_t(id << 4)); }
uint64_t hid(void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)) >> 4; }

// The check of a store file's layout; the table's view into *st. Entries
// are checked as they are decoded: the count is checked against the file's
// size first, and nothing per entry is kept beyond a byte (seen) and an
// index (the directory being checked).
// skipsum: the checksum is not checked when store_skipsum(true) was called
// (the fuzz target's mode); keepbadsum: a checksum that does not agree is
// kept in st->sumbad / st->sumwhy and the parse succeeds (the dump).
bool parse(std::string_view b, const std::string &file, Store *st, std::string *error, bool skipsum = true,
           bool keepbadsum = false)
{
    auto bad = [&](const std::string &why) {
        if (error) *error = file + ": " + why;
        return false;
    };
    if (b.size() < kHead) return bad("shorter than the 16-byte file header");
    uint16_t ver = rd16(b, 6);
    if (ver != 1 && ver != 2) return bad("format version " + std::to_string(ver) + ", not 1 or 2");
    const size_t head = headsize(ver);
    if (b.size() < head) return bad("shorter than the " + std::to_string(head) + "-byte file header of version " + std::to_string(ver));
    uint64_t n = rd32(b, 8);
    if (n < 1) return bad("no root entry");
    if (n > (b.size() - head) / kEnt) return bad("entry table of " + std::to_string(n) + " entries runs past the end of the file");
    st->ents = Ents{b, size_t(n), head};
    for (uint64_t k = 0; k < n; ++k) {
        size_t o = size_t(head + k * kEnt);
        const Ent e = st->ents[size_t(k)];
        std::string at = "entry " + std::to_string(k) + ": ";
        uint16_t nl = rd16(b, o + 2);
        if (e.kind != ISKIND_STORE && e.kind != ISKIND_DIR && e.kind != ISKIND_ITEM)
            return bad(at + "kind " + std::to_string(e.kind) + " is none of 1, 4, 16");
        if ((k == 0) != (e.kind == ISKIND_STORE)) return bad(at + (k == 0 ? "the root is not of kind 1" : "a second root"));
        if (nl < 1 || nl > 255) return bad(at + "name of " + std::to_string(nl) + " bytes (1 to 255)");
        if (e.noff > b.size() || nl > b.size() - e.noff) return bad(at + "name outside the file");
        if (e.off > b.size() || e.len > b.size() - e.off) return bad(at + "data outside the file");
        if (e.kind != ISKIND_ITEM && e.len != 0) return bad(at + "a directory with data");
        if (e.child < -1 || e.child >= int64_t(n) || e.next < -1 || e.next >= int64_t(n))
            return bad(at + "child or sibling index out of range");
        if (e.kind == ISKIND_ITEM && e.child != -1) return bad(at + "an item with children");
        if (k == 0 && e.next != -1) return bad(at + "the root has a sibling");
    }
    // Each entry reached exactly once from the root; names unique per directory.
    std::vector<uint8_t> seen(size_t(n), 0);
    std::vector<int32_t> stack{0}, kids;
    seen[0] = 1;
    while (!stack.empty()) {
        int32_t d = stack.back();
        stack.pop_back();
        kids.clear();
        for (int32_t c = st->ents[size_t(d)].child; c != -1; c = st->ents[size_t(c)].next) {
            if (seen[size_t(c)]) return bad("entry " + std::to_string(c) + " reached twice (a cycle or a shared entry)");
            seen[size_t(c)] = 1;
            kids.push_back(c);
            if (st->ents[size_t(c)].kind == ISKIND_DIR) stack.push_back(c);
        }
        // The directory's names in order; a name given twice lies next to itself.
        std::stable_sort(kids.begin(), kids.end(),
                         [&](int32_t x, int32_t y) { return st->ents[size_t(x)].name < st->ents[size_t(y)].name; });
        for (size_t i = 1; i < kids.size(); ++i)
            if (st->ents[size_t(kids[i])].name == st->ents[size_t(kids[i - 1])].name) {
                const int32_t c = std::max(kids[i], kids[i - 1]);
                return bad("entry " + std::to_string(c) + ": name \"" + std::string(st->ents[size_t(c)].name) +
                           "\" given twice in one directory");
            }
    }
    for (uint64_t k = 0; k < n; ++k)
        if (!seen[size_t(k)]) return bad("entry " + std::to_string(k) + " is not reached from the root");
    // The layout holds: now the checksum over the whole (version 1 has none).
    st->sumbad = false;
    if (ver >= 2 && !(skipsum && g_skipsum.load(std::memory_order_relaxed))) {
        const uint64_t want = rd64(b, kHead), got = filesum(b);
        if (want != got) {
            char t[96];
            std::snprintf(t, sizeof t, "checksum %016" PRIx64 " where the file holds %016" PRIx64, got, want);
            st->sumbad = true;
            st->sumwhy = std::string("damaged: its bytes give the ") + t;
            if (!keepbadsum) return bad(st->sumwhy);
        }
    }
    st->file = file;
    st->bytes = b;
    return true;
}

bool valid_member(const std::string &m)
{
    if (m.empty() || m.size() > 32) return false;
    for (char c : m)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

int fail(uint32_t st, const std::string &why)
{
    status_note(int32_t(st), why);
    return int(st);
}

// The entry's path in its store ("Model/Effects/age/Sizes"; "" for the
// root), from the names of the open entries above it.
std::string entpath(State &s, uint64_t id)
{
    std::string path;
    for (auto it = s.handles.find(id); it != s.handles.end() && it->second.ent != 0; it = s.handles.find(it->second.parent)) {
        const std::string_view n = it->second.st->ents[size_t(it->second.ent)].name;
        path = path.empty() ? std::string(n) : std::string(n) + "/" + path;
    }
    return path;
}

// Closes h and everything opened under it.
void drop(State &s, uint64_t id)
{
    auto it = s.handles.find(id);
    if (it == s.handles.end()) return;
    std::vector<uint64_t> kids = it->second.kids;
    uint64_t parent = it->second.parent;
    s.handles.erase(it);
    for (uint64_t k : kids) drop(s, k);
    auto p = s.handles.find(parent);
    if (p != s.handles.end()) {
        auto &v = p->second.kids;
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i] == id) { v.erase(v.begin() + long(i)); break; }
    }
}

}  // namespace

void store_libset(const std::string &name, const std::string &folder)
{
    std::lock_guard<std::recursive_mutex> g(S().mu);
    S().libs[upper(name)] = folder;
}

void store_libclear()
{
    std::lock_guard<std::recursive_mutex> g(S().mu);
    S().libs.clear();
    S().libs["LOCAL"] = ".";
}

bool store_path(const std::string &storename, std::string *path, std::string *error)
{
    size_t dot = storename.find('.');
    std::string lib = dot == std::string::npos ? std::string() : storename.substr(0, dot);
    std::string mem = dot == std::string::npos ? storename : storename.substr(dot + 1);
    if (lib.empty()) lib = "LOCAL";
    if (!valid_member(mem)) {
        if (error) *error = "store \"" + storename + "\": the member name must be 1 to 32 letters, digits or '_'";
        return false;
    }
    std::lock_guard<std::recursive_mutex> g(S().mu);
    auto it = S().libs.find(upper(lib));
    if (it == S().libs.end()) {
        if (error) *error = "store \"" + storename + "\": no library \"" + lib + "\"";
        return false;
    }
    *path = it->second + "/" + lower(mem) + ".kvstore";
    return true;
}

int store_openhandles()
{
    std::lock_guard<std::recursive_mutex> g(S().mu);
    return int(S().handles.size());
}

void store_reseal(std::string *bytes)
{
    if (bytes->size() < kHead2 || rd16(*bytes, 6) < 2) return;
    const uint64_t sum = filesum(*bytes);
    std::memcpy(&(*bytes)[kHead], &sum, 8);
}

void store_skipsum(bool skip) { g_skipsum.store(skip, std::memory_order_relaxed); }

bool store_check(const std::string &bytes, const std::string &file, std::string *error)
{
    Store st;
    return parse(bytes, file, &st, error);
}

namespace {

// The one checked open of a store file (rqitemopen's root, store_read):
// store_path, the map of a regular file only (the open never waits), then
// the layout and checksum. 0 with *out, or the status with *why.
uint32_t openstore(const std::string &nm, std::shared_ptr<Store> *out, std::string *why)
{
    std::string path;
    if (!store_path(nm, &path, why)) return ISST_NAME;
    auto st = std::make_shared<Store>();
    bool missing = false;
    if (!mapfile(path, &st->map, why, &missing)) {
        if (missing) *why = path + ": no such store file";
        return missing ? ISST_NOTFOUND : ISST_BADSTORE;
    }
    if (!parse(std::string_view(static_cast<const char *>(st->map.p), st->map.n), path, st.get(), why)) return ISST_BADSTORE;
    *out = std::move(st);
    return 0;
}

}  // namespace

bool store_read(const std::string &storename, std::string *bytes, std::string *error)
{
    std::string why;
    std::shared_ptr<Store> st;
    if (openstore(storename, &st, &why) != 0) {
        if (error) *error = why;
        return false;
    }
    bytes->assign(st->bytes.data(), st->bytes.size());
    return true;
}

// ------------------------------------------------------------------ services
static int sh_itemopen(void *parent, void **entry, const char *name, int namelen, int32_t *outint, int kind, int mode,
                       RqItemHdr *hdr)
{
    logcall("rqitemopen", parent, kind);
    if (entry) *entry = nullptr;
    if (!entry || !name || namelen < 0) return fail(ISST_NAME, "rqitemopen: no entry word or name");
    std::string nm(name, size_t(namelen));
    if (mode != ISMODE_READ) return fail(ISST_MODE, "rqitemopen \"" + nm + "\": mode " + std::to_string(mode) + " (only 1, read)");
    if (failing("rqitemopen")) return fail(ISST_BADSTORE, "rqitemopen \"" + nm + "\": told to fail");
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (!parent) {
        if (kind != ISKIND_STORE) return fail(ISST_KIND, "rqitemopen \"" + nm + "\": no parent for a kind other than 1");
        std::string why;
        std::shared_ptr<Store> st;
        if (uint32_t bad = openstore(nm, &st, &why)) return fail(bad, why);
        uint64_t id = s.next++;
        Handle h;
        h.st = st;
        h.ent = 0;
        s.handles[id] = h;
        if (hdr) {
            hdr->bytes = reinterpret_cast<const uint8_t *>(st->bytes.data());
            hdr->len = 6;
        }
        *entry = hptr(id);
        return 0;
    }
    auto pit = s.handles.find(hid(parent));
    if (pit == s.handles.end()) return fail(ISST_HANDLE, "rqitemopen \"" + nm + "\": the parent is not open");
    Handle &ph = pit->second;
    const Ent &pe = ph.st->ents[size_t(ph.ent)];
    if (pe.kind == ISKIND_ITEM) return fail(ISST_KIND, "rqitemopen \"" + nm + "\": the parent is an item");
    Store &sto = *ph.st;
    if (!sto.indexed) {
        constexpr int kWalk = 16;
        sto.hashed.assign(sto.ents.size(), 0);
        for (int32_t d = 0; d < int32_t(sto.ents.size()); ++d) {
            int n = 0;
            for (int32_t c = sto.ents[size_t(d)].child; c != -1 && n <= kWalk; c = sto.ents[size_t(c)].next) ++n;
            if (n <= kWalk) continue;
            sto.hashed[size_t(d)] = 1;
            for (int32_t c = sto.ents[size_t(d)].child; c != -1; c = sto.ents[size_t(c)].next)
                sto.byname.emplace(namekey(d, sto.ents[size_t(c)].name.data(), sto.ents[size_t(c)].name.size()), c);
        }
        sto.indexed = true;
    }
    int32_t found = -1;
    if (sto.hashed[size_t(ph.ent)]) {
        auto fit = sto.byname.find(namekey(int32_t(ph.ent), name, size_t(namelen)));
        if (fit != sto.byname.end()) found = fit->second;
    } else {
        for (int32_t c = pe.child; c != -1 && found < 0; c = sto.ents[size_t(c)].next) {
            const std::string_view cn = sto.ents[size_t(c)].name;
            if (cn.size() == size_t(namelen) && std::memcmp(cn.data(), name, size_t(namelen)) == 0) found = c;
        }
    }
    if (found < 0) {
        const std::string where = entpath(s, pit->first);
        return fail(ISST_NOTFOUND, sto.file + ": no entry \"" + nm + "\" in " + (where.empty() ? "the store's top directory" : "\"" + where + "\""));
    }
    const Ent &e = ph.st->ents[size_t(found)];
    if ((kind == ISKIND_DIR && e.kind != ISKIND_DIR) || (kind == ISKIND_ITEM && e.kind != ISKIND_ITEM) ||
        (kind != ISKIND_DIR && kind != ISKIND_ITEM))
        return fail(ISST_KIND, ph.st->file + ": \"" + nm + "\" is of kind " + std::to_string(e.kind) + ", not " + std::to_string(kind));
    uint64_t id = s.next++;
    Handle h;
    h.st = ph.st;
    h.ent = found;
    h.parent = pit->first;
    ph.kids.push_back(id);
    s.handles[id] = h;
    *entry = hptr(id);
    (void)outint;  // not written: the stand-in has nothing to say there
    return 0;
}

namespace {
struct ReadOp {
    int64_t count;  // -1: a single value
    char letter;
    void *dest;
};
int letter_size(char c)
{
    switch (c) {
    case 'i': case 'l': return 4;
    case 'd': return 8;
    case 'c': case 'b': return 1;
    default: return 0;
    }
}
}  // namespace

static int itemread(void *entry, const char *fmt, va_list ap)
{
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    auto it = s.handles.find(hid(entry));
    if (it == s.handles.end()) return fail(ISST_HANDLE, "rqitemread: the entry is not open");
    Handle &h = it->second;
    const Ent &e = h.st->ents[size_t(h.ent)];
    // The entry's name for a failure's text, made only when one is reported.
    auto where = [&] { return h.st->file + ": \"" + entpath(s, it->first) + "\""; };
    if (!fmt) return fail(ISST_READ, where() + ": no format");
    if (std::strcmp(fmt, "D") == 0) {
        DirEntry *de = va_arg(ap, DirEntry *);
        if (e.kind == ISKIND_ITEM) return fail(ISST_KIND, where() + ": a listing of an item");
        if (!de) return fail(ISST_READ, where() + ": no listing record");
        int32_t c = h.list == -2 ? e.child : h.list;
        if (c == -1) {
            h.list = -2;  // the next listing starts again
            return int(ISST_ENDLIST);
        }
        const Ent &ce = h.st->ents[size_t(c)];
        std::memset(de, 0, sizeof *de);
        de->kind = uint16_t(ce.kind);
        de->namelen = uint16_t(ce.name.size());
        de->created = ce.created;
        std::memcpy(de->name, ce.name.data(), ce.name.size());
        h.list = ce.next;
        return 0;
    }
    if (e.kind != ISKIND_ITEM) return fail(ISST_KIND, where() + ": typed read of a directory");
    // The values to read: a format of up to 32 letters (every reader's) on the stack.
    ReadOp fixed[32];
    std::vector<ReadOp> more;
    size_t nops = 0;
    auto push = [&](const ReadOp &o) {
        if (nops < 32) fixed[nops] = o;
        else {
            if (more.empty()) more.assign(fixed, fixed + 32);
            more.push_back(o);
        }
        ++nops;
    };
    for (const char *p = fmt; *p;) {
        int64_t count = -1;
        if (*p == '*') {
            count = va_arg(ap, int);
            if (count < 0) return fail(ISST_READ, where() + ": negative count " + std::to_string(count));
            ++p;
        } else if (std::isdigit(static_cast<unsigned char>(*p))) {
            count = 0;
            while (std::isdigit(static_cast<unsigned char>(*p))) {
                count = count * 10 + (*p - '0');
                if (count > (int64_t(1) << 40)) return fail(ISST_READ, where() + ": count too large in \"" + fmt + "\"");
                ++p;
            }
        }
        char l = *p ? *p++ : 0;
        if (!letter_size(l)) return fail(ISST_READ, where() + ": format \"" + fmt + "\" has an unknown letter");
        push({count, l, va_arg(ap, void *)});
    }
    const ReadOp *ops = more.empty() ? fixed : more.data();
    uint64_t need = 0;
    for (const ReadOp &o : std::span(ops, nops)) need += uint64_t(o.count < 0 ? 1 : o.count) * uint64_t(letter_size(o.letter));
    uint64_t left = e.len - h.pos;
    if (need > left)
        return fail(ISST_READ, where() + ": read of " + std::to_string(need) + " bytes with " + std::to_string(left) + " left");
    for (const ReadOp &o : std::span(ops, nops))
        if (!o.dest && o.count != 0) return fail(ISST_READ, where() + ": no destination");
    for (const ReadOp &o : std::span(ops, nops)) {
        size_t n = size_t(o.count < 0 ? 1 : o.count) * size_t(letter_size(o.letter));
        if (n) std::memcpy(o.dest, h.st->bytes.data() + e.off + h.pos, n);
        h.pos += n;
    }
    return 0;
}

static int sh_itemread(void *entry, const char *fmt, ...)
{
    logcall("rqitemread", entry, 0);
    if (failing("rqitemread")) return fail(ISST_READ, "rqitemread: told to fail");
    va_list ap;
    va_start(ap, fmt);
    int rc;
    try {
        rc = itemread(entry, fmt, ap);
    } catch (const std::bad_alloc &) {
        svc_threw(rqfam_rqitemread, rqslot_rqitemread, true);
        rc = int(RQST_NOMEM);
    } catch (...) {
        svc_threw(rqfam_rqitemread, rqslot_rqitemread, false);
        rc = int(RQST_HOSTFAIL);
    }
    va_end(ap);
    return rc;
}

static int sh_itemclose(void *entry, int mode)
{
    logcall("rqitemclose", entry, mode);
    State &s = S();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (!s.handles.count(hid(entry))) return fail(ISST_HANDLE, "rqitemclose: the entry is not open");
    drop(s, hid(entry));
    return 0;
}

static int sh_deflib(char *lib)
{
    logcall("rqdeflib");
    if (!lib) return -1;
    std::memcpy(lib, "LOCAL   ", 8);
    return 0;
}

// rqoptbyid: option 4246, the line size (LINESIZE, 132 unless set).
static int sh_optbyid(int id, int32_t *value)
{
    logcall("rqoptbyid", nullptr, id);
    if (!value || id != 4246 || failing("rqoptbyid")) return SYMST_NOTFOUND;
    double v = 132;
    opt_get("LINESIZE", &v);
    *value = int32_t(v);
    return 0;
}

// rqfmtfind: the stand-in knows one named format, "DATETIME" (host/kernel/shfmt.h);
// every other name is unknown.
static int sh_fmtfind(void *, const char *name, int len, int code, int, int32_t *fmtword)
{
    logcall("rqfmtfind", name, len);
    if (fmtword) *fmtword = 0;
    if (name && len == 8 && strncasecmp(name, "DATETIME", 8) == 0) {
        if (fmtword) *fmtword = FMTW_DATETIME;
        return 0;
    }
    return int(SYMST_NOTFOUND);
}

static Registrar s_items([] {
    SH_PROVIDE(rqoptbyid, sh_optbyid);
    SH_PROVIDE(rqfmtfind, sh_fmtfind);
    SH_PROVIDE(rqitemopen, sh_itemopen);
    SH_PROVIDE(rqitemread, sh_itemread);
    SH_PROVIDE(rqitemclose, sh_itemclose);
    SH_PROVIDE(rqdeflib, sh_deflib);
});

// ------------------------------------------------------------------ the writer
StoreWriter::StoreWriter(const std::string &rootname, double created) : created_(created)
{
    ents_.push_back({ISKIND_STORE, rootname, std::string(), -1, {}});
}

int StoreWriter::add(int parent, int kind, const std::string &name, const std::string &data)
{
    ents_.push_back({kind, name, data, parent, {}});
    int k = int(ents_.size()) - 1;
    ents_[size_t(parent)].kids.push_back(k);
    return k;
}

int StoreWriter::dir(int parent, const std::string &name) { return add(parent, ISKIND_DIR, name, std::string()); }
int StoreWriter::item(int parent, const std::string &name, const std::string &bytes) { return add(parent, ISKIND_ITEM, name, bytes); }

int StoreWriter::find(int parent, const std::string &name) const
{
    for (int k : ents_[size_t(parent)].kids)
        if (ents_[size_t(k)].name == name) return k;
    return -1;
}

int StoreWriter::path(const std::string &p) const
{
    int cur = 0;
    size_t at = 0;
    while (at <= p.size()) {
        size_t slash = p.find('/', at);
        std::string part = p.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        cur = find(cur, part);
        if (cur < 0 || slash == std::string::npos) return cur;
        at = slash + 1;
    }
    return cur;
}

void StoreWriter::setdata(int entry, const std::string &bytes) { ents_[size_t(entry)].data = bytes; }
const std::string &StoreWriter::data(int entry) const { return ents_[size_t(entry)].data; }
void StoreWriter::rename(int entry, const std::string &name) { ents_[size_t(entry)].name = name; }
const std::string &StoreWriter::name(int entry) const { return ents_[size_t(entry)].name; }

void StoreWriter::drop(int entry)
{
    auto &kids = ents_[size_t(ents_[size_t(entry)].parent)].kids;
    for (size_t i = 0; i < kids.size(); ++i)
        if (kids[i] == entry) { kids.erase(kids.begin() + long(i)); break; }
}

std::vector<int> StoreWriter::kids(int dir) const { return ents_[size_t(dir)].kids; }

void StoreWriter::move(int entry, int dir)
{
    drop(entry);
    ents_[size_t(entry)].parent = dir;
    ents_[size_t(dir)].kids.push_back(entry);
}

bool StoreWriter::load(const std::string &bytes, StoreWriter *w, std::string *error)
{
    Store st;
    if (!parse(bytes, "store", &st, error)) return false;
    *w = StoreWriter(std::string(st.ents[0].name), st.ents[0].created);
    std::vector<std::pair<int32_t, int>> stack{{0, 0}};
    while (!stack.empty()) {
        auto [e, we] = stack.back();
        stack.pop_back();
        for (int32_t c = st.ents[size_t(e)].child; c != -1; c = st.ents[size_t(c)].next) {
            const auto &ce = st.ents[size_t(c)];
            if (ce.kind == ISKIND_DIR) stack.push_back({c, w->dir(we, std::string(ce.name))});
            else w->item(we, std::string(ce.name), bytes.substr(size_t(ce.off), size_t(ce.len)));
        }
    }
    return true;
}

std::string StoreWriter::bytes(const uint8_t *header) const
{
    // The entries reached from the root, numbered in the order they are met
    // (dropped ones are left out).
    std::vector<int> order{0};
    std::vector<int> newidx(ents_.size(), -1);
    newidx[0] = 0;
    for (size_t i = 0; i < order.size(); ++i)
        for (int k : ents_[size_t(order[i])].kids) {
            newidx[size_t(k)] = int(order.size());
            order.push_back(k);
        }
    const size_t n = order.size();
    std::string out(kHead2 + n * kEnt, '\0');
    std::memcpy(&out[0], header ? header : STOREHDR, 6);
    uint16_t ver = kVersion;
    std::memcpy(&out[6], &ver, 2);
    uint32_t n32 = uint32_t(n);
    std::memcpy(&out[8], &n32, 4);
    std::vector<int32_t> next(n, -1);
    for (int o : order) {
        const auto &kids = ents_[size_t(o)].kids;
        for (size_t i = 0; i + 1 < kids.size(); ++i) next[size_t(newidx[size_t(kids[i])])] = newidx[size_t(kids[i + 1])];
    }
    for (size_t k = 0; k < n; ++k) {
        const Ent &e = ents_[size_t(order[k])];
        size_t o = kHead2 + k * kEnt;
        uint16_t kind = uint16_t(e.kind), nl = uint16_t(e.name.size());
        uint32_t noff = uint32_t(out.size());
        out += e.name;
        uint64_t doff = out.size(), dlen = e.data.size();
        out += e.data;
        int32_t child = e.kids.empty() ? -1 : newidx[size_t(e.kids[0])];
        std::memcpy(&out[o], &kind, 2);
        std::memcpy(&out[o + 2], &nl, 2);
        std::memcpy(&out[o + 4], &noff, 4);
        std::memcpy(&out[o + 8], &created_, 8);
        std::memcpy(&out[o + 16], &child, 4);
        std::memcpy(&out[o + 20], &next[k], 4);
        std::memcpy(&out[o + 24], &doff, 8);
        std::memcpy(&out[o + 32], &dlen, 8);
    }
    const uint64_t sum = filesum(out);
    std::memcpy(&out[kHead], &sum, 8);
    return out;
}

bool StoreWriter::save(const std::string &path, std::string *error) const
{
    // On disk before it takes the store's name: a failed save leaves the
    // store it would replace as it was.
    if (write_whole(path, bytes(), error, true)) return true;
    if (error) *error = "cannot write " + path + ": " + *error;
    return false;
}

ItemBytes &ItemBytes::i(int32_t v) { return raw(&v, 4); }
ItemBytes &ItemBytes::d(double v) { return raw(&v, 8); }
ItemBytes &ItemBytes::c(char v) { return raw(&v, 1); }
ItemBytes &ItemBytes::raw(const void *p, size_t n)
{
    if (n) b.append(static_cast<const char *>(p), n);
    return *this;
}
ItemBytes &ItemBytes::text(const std::string &s)
{
    i(int32_t(s.size()));
    return raw(s.data(), s.size());
}
ItemBytes &ItemBytes::ints(const int32_t *p, int n) { return raw(p, size_t(n > 0 ? n : 0) * 4); }
ItemBytes &ItemBytes::dbls(const double *p, int n) { return raw(p, size_t(n > 0 ? n : 0) * 8); }

// ------------------------------------------------------------------ the dump
namespace {

struct Cur {
    std::string_view b;
    uint64_t p, end;
    bool ok = true;
    bool have(uint64_t n) const { return ok && n <= end - p; }
    int32_t i()
    {
        if (!have(4)) { ok = false; return 0; }
        int32_t v;
        std::memcpy(&v, b.data() + p, 4);
        p += 4;
        return v;
    }
    double d()
    {
        if (!have(8)) { ok = false; return 0; }
        double v;
        std::memcpy(&v, b.data() + p, 8);
        p += 8;
        return v;
    }
    std::string text()
    {
        int32_t n = i();
        if (n < 0 || !have(uint64_t(n))) { ok = false; return std::string(); }
        std::string s(b, size_t(p), size_t(n));
        p += uint64_t(n);
        return s;
    }
};

std::string num(double v)
{
    char t[40];
    std::snprintf(t, sizeof t, "%.17g", v);
    return t;
}

std::string quoted(std::string_view s)
{
    std::string o = "\"";
    for (char c : s) o += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return o + "\"";
}

// parent: the name of the item's directory; vtype: the type of the BY
// variable a "Values" item belongs to (1 numeric, 2 character, 0 not known).
std::string decode(std::string_view name, std::string_view parent, std::string_view b, const Ent &e, int vtype = 0)
{
    Cur c{b, e.off, e.off + e.len};
    std::ostringstream o;
    auto ints = [&](int n) {
        for (int k = 0; k < n && c.ok; ++k) o << (k ? " " : "") << c.i();
    };
    if (name == "CreatedBy" || name == "SourceLabel" || name == "CreatedDS" || name == "Label" || name == "BaseName" ||
        name == "Byline" || name == "primaryName") {
        o << quoted(c.text());
    } else if (name == "VarInfo" && e.len == 116) {
        int32_t n = c.i();
        int16_t h[3];
        std::memcpy(h, b.data() + c.p, 6);
        int32_t w[25];
        std::memcpy(w, b.data() + c.p + 8, 88);
        double x[2];
        std::memcpy(x, b.data() + c.p + 96, 16);
        o << "len " << n << " fmtd " << h[0] << " fmtw " << h[1] << " dispw " << h[2] << " fmtnml " << w[0]
          << " vtype " << int(uint8_t(b[size_t(c.p + 12)])) << " varno " << w[2] << " vlen " << w[3] << " vlen2 " << w[4]
          << " fmtlen " << w[5] << " fmtname " << quoted(std::string(b, size_t(c.p + 32), size_t(std::min(32, std::max(0, w[5])))))
          << " nclasses " << w[14] << " levwid " << w[15] << " order " << w[16] << " param " << w[17] << " descend " << w[18]
          << " refidx " << w[19] << " labwid " << w[20] << " listidx " << w[21] << " w96 " << num(x[0]) << " w104 " << num(x[1]);
        c.p = c.end;
    } else if (name == "Parameters" || name == "Covariance") {
        int32_t s = c.i(), n = c.i();
        o << "size " << s << " count " << n << ":";
        if (s == 8)
            for (int k = 0; k < n && c.ok; ++k) o << " " << num(c.d());
    } else if (name == "Sizes" && parent == "SplineControl") {
        ints(6);
        o << " " << num(c.d()) << " " << num(c.d());
    } else if (name == "Flags") {
        for (bool first = true; c.have(1); first = false) o << (first ? "" : " ") << int(uint8_t(b[size_t(c.p++)]));
    } else if (name == "Scalars" || name == "Vectors" || name == "Subjects" || name == "AltSubjects" ||
               name == "withinTree" || name == "mmMap" || name == "multiLevel") {
        ints(int((c.end - c.p) / 4));
    } else if (name == "knotValList" || name == "KnotsForVar") {
        int32_t sets = name == "KnotsForVar" ? c.i() : 1;
        if (name == "KnotsForVar") o << sets << ":";
        for (int j = 0; j < sets && c.ok; ++j) {
            int32_t n = c.i();
            o << (j || name == "KnotsForVar" ? " [" : "[") << n << ":";
            for (int k = 0; k < n && c.ok; ++k) o << " " << num(c.d());
            o << "]";
        }
    } else if (name == "LevNames") {
        int32_t n = c.i();
        std::vector<int32_t> lens;
        for (int k = 0; k < n && c.ok; ++k) lens.push_back(c.i());
        o << n << ":";
        for (int32_t l : lens) {
            if (l < 0 || !c.have(uint64_t(l))) { c.ok = false; break; }
            o << " " << quoted(std::string(b, size_t(c.p), size_t(l)));
            c.p += uint64_t(l);
        }
    } else if (name == "ZLEVMOD") {
        ints(14);
        o << " flags";
        for (int k = 0; k < 9 && c.have(1); ++k) o << " " << int(uint8_t(b[size_t(c.p++)]));
    } else if (name == "DVKInfo" || name == "NPass" || name == "Position" || name == "Sizes" || name == "Index" ||
               name == "Levels" || name == "LevelsAll" || name == "varLists" || name == "EfCt") {
        ints(int((c.end - c.p) / 4));
    } else if (name == "ParmNames" || name == "ParmLabels" || name == "EftParseInfo") {
        if (name == "EftParseInfo") o << c.i() << ":";
        bool first = true;
        while (c.ok && c.p < c.end) {
            o << (first ? "" : " ") << quoted(c.text());
            first = false;
        }
    } else if (name == "Values") {  // a BY value: raw (a number when 8 bytes), then formatted
        std::string raw = c.text(), fmt = c.text();
        o << "raw ";
        if (raw.size() == 8 && vtype != 2) {
            double x;
            std::memcpy(&x, raw.data(), 8);
            uint64_t bits;
            std::memcpy(&bits, raw.data(), 8);
            o << ((bits >> 52 & 0x7ff) == 0x7ff ? std::string(".") : num(x));
        } else {
            o << quoted(raw);
        }
        o << " formatted " << quoted(fmt);
    } else if (name == "GLMEF") {
        o << "k " << c.i() << " name " << quoted(c.text());
        for (int l = 0; l < 4 && c.ok; ++l) {
            int32_t n = c.i();
            o << " [";
            for (int k = 0; k < n && c.ok; ++k) o << (k ? " " : "") << c.i();
            o << "]";
        }
        o << " code " << c.i() << " " << c.i() << " type " << c.i();
    } else {
        c.p = c.end;
        o << e.len << " bytes:";
        for (uint64_t k = 0; k < e.len && k < 48; ++k) {
            char t[4];
            std::snprintf(t, sizeof t, " %02x", unsigned(uint8_t(b[size_t(e.off + k)])));
            o << t;
        }
        if (e.len > 48) o << " ...";
        return o.str();
    }
    if (!c.ok) o << " (shorter than its layout)";
    else if (c.p != c.end) o << " (+" << (c.end - c.p) << " bytes)";
    return o.str();
}

}  // namespace

bool store_dump(const std::string &path, std::string *out, std::string *error)
{
    Store st;
    if (!mapfile(path, &st.map, error)) return false;
    if (!parse(std::string_view(static_cast<const char *>(st.map.p), st.map.n), path, &st, error, false, true)) return false;
    std::ostringstream o;
    if (st.sumbad) o << path << ": " << st.sumwhy << "\n";
    const std::string_view b = st.bytes;
    char hb[64];
    std::snprintf(hb, sizeof hb, "%02x %02x %02x %02x %02x %02x", unsigned(uint8_t(b[0])), unsigned(uint8_t(b[1])),
                  unsigned(uint8_t(b[2])), unsigned(uint8_t(b[3])), unsigned(uint8_t(b[4])), unsigned(uint8_t(b[5])));
    o << st.ents[0].name << " (store, header " << hb << ", " << st.ents.size() << " entries)\n";
    struct Frame {
        int32_t e;
        int depth;
        int32_t parent;
    };
    auto kid = [&](int32_t d, const std::string &name) {
        for (int32_t c = st.ents[size_t(d)].child; c != -1; c = st.ents[size_t(c)].next)
            if (st.ents[size_t(c)].name == name) return c;
        return int32_t(-1);
    };
    // The BY variables' types, from "ByVars"/<name>/"VarInfo" (type byte at 12).
    std::map<std::string, int, std::less<>> bytype;
    if (int32_t bv = kid(0, "ByVars"); bv >= 0 && st.ents[size_t(bv)].kind == ISKIND_DIR)
        for (int32_t c = st.ents[size_t(bv)].child; c != -1; c = st.ents[size_t(c)].next)
            if (int32_t vi = st.ents[size_t(c)].kind == ISKIND_DIR ? kid(c, "VarInfo") : -1; vi >= 0 && st.ents[size_t(vi)].len >= 17)
                bytype[std::string(st.ents[size_t(c)].name)] = uint8_t(b[size_t(st.ents[size_t(vi)].off + 16)]);
    std::vector<Frame> stack;
    auto push_kids = [&](int32_t d, int depth) {
        std::vector<int32_t> kids;
        for (int32_t c = st.ents[size_t(d)].child; c != -1; c = st.ents[size_t(c)].next) kids.push_back(c);
        for (size_t k = kids.size(); k-- > 0;) stack.push_back({kids[k], depth, d});
    };
    push_kids(0, 1);
    while (!stack.empty()) {
        Frame f = stack.back();
        stack.pop_back();
        const Ent &e = st.ents[size_t(f.e)];
        o << std::string(size_t(f.depth) * 2, ' ') << quoted(e.name);
        if (e.kind == ISKIND_DIR) {
            o << "/\n";
            push_kids(f.e, f.depth + 1);
        } else {
            auto t = bytype.find(st.ents[size_t(f.parent)].name);
            o << " = " << decode(e.name, st.ents[size_t(f.parent)].name, b, e, e.name == "Values" && t != bytype.end() ? t->second : 0) << "\n";
        }
    }
    *out = o.str();
    return true;
}

}  // namespace sh
