// The ordered-tree extension "rqeavl" of the stand-in host: threaded AVL
// trees of the caller's nodes, loaded through the kernel object (+0x48).
//
// The host owns the first RQAVL_LINKS (16) bytes of every node:
//   word 0  left link | bit 0: the link is a thread (to the in-order
//           predecessor, null for the first node) | bits 1-2: balance + 1
//   word 1  right link | bit 0: the link is a thread (to the successor)
// so next/previous need neither the tree nor parent links, and insertion
// keeps its path on the stack (an AVL tree of 2^64 nodes is below 93 high).
// Nodes must be 8-byte aligned. The methods find their tree from the root
// word's address (RqAvlTree +0x18), and check it is one.
// Creation and release are logged (sh::host().log): "rqeavl.load" (service),
// "rqeavl.create" / "rqeavl.free" (tree), "rqeavl.release" (service).
// Every tree has a node store (RqAvlTree +0x20) that counts the nodes
// inserted: clear(store, 1, 1) forgets them and empties the root
// ("rqeavl.clear", logged with the count forgotten), detach(store, tree)
// unhooks it from the tree ("rqeavl.detach"); other arguments are refused (1).
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include "host/kernel/shhost.h"

namespace {

constexpr uint64_t SVC_MAGIC = 0x6b7661766c737663ull, TREE_MAGIC = 0x6b7661766c747265ull,
                   STORE_MAGIC = 0x6b7661766c73746full;
constexpr int MAXH = 100;

struct Svc;
using KeyCmp = int (*)(const void *a, const void *b, int count);

struct Tree;
struct Store {
    RqAvlStore rq;            // must stay first: the module sees an RqAvlStore
    uint64_t magic;
    Tree *tree;
    long count;               // nodes inserted since the last clear
};

struct Tree {
    RqAvlTree rq;             // must stay first: the module sees an RqAvlTree
    uint64_t magic;
    Store store;
    RqTreeDesc desc;
    KeyCmp cmp;
    Svc *svc;
};

struct Svc {
    RqAvlSvc rq;              // must stay first
    uint64_t magic;
    std::mutex mu;
    std::set<Tree *> trees;
};

// ------------------------------------------------------------------ key comparisons
inline int sgn(bool lt, bool gt) { return lt ? -1 : gt ? 1 : 0; }

int cmp_bytes(const void *a, const void *b, int n)
{
    int c = std::memcmp(a, b, size_t(n));
    return sgn(c < 0, c > 0);
}

int cmp_double(const void *a, const void *b, int)
{
    double x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x < y) return -1;
    if (x > y) return 1;
    if (x == y) return 0;
    bool nx = x != x, ny = y != y;  // NaN after every number, NaNs equal
    return sgn(!nx && ny, nx && !ny);
}

int cmp_raw(const void *a, const void *b, int)
{
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return sgn(x < y, x > y);
}

int cmp_ints(const void *a, const void *b, int n)
{
    const uint8_t *pa = static_cast<const uint8_t *>(a), *pb = static_cast<const uint8_t *>(b);
    for (int i = 0; i < n; ++i) {
        int32_t x, y;
        std::memcpy(&x, pa + 4 * i, 4);
        std::memcpy(&y, pb + 4 * i, 4);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

int cmp_ctext(const void *a, const void *b, int)
{
    const char *ta, *tb;
    int32_t la, lb;
    std::memcpy(&ta, a, 8);
    std::memcpy(&la, static_cast<const uint8_t *>(a) + 8, 4);
    std::memcpy(&tb, b, 8);
    std::memcpy(&lb, static_cast<const uint8_t *>(b) + 8, 4);
    if (!ta || la < 0) la = 0;
    if (!tb || lb < 0) lb = 0;
    int n = la < lb ? la : lb;
    int c = n ? std::memcmp(ta, tb, size_t(n)) : 0;
    if (c) return c < 0 ? -1 : 1;
    return sgn(la < lb, la > lb);
}

// ------------------------------------------------------------------ links
struct Links {
    uintptr_t w[2];           // [0] left, [1] right
};
inline Links *L(void *n) { return static_cast<Links *>(n); }
inline void *link(void *n, int d) { return reinterpret_cast<void *>(L(n)->w[d] & ~uintptr_t(7)); }
inline bool thread(void *n, int d) { return L(n)->w[d] & 1; }
inline int bal(void *n) { return int((L(n)->w[0] >> 1) & 3) - 1; }
inline void setbal(void *n, int b) { L(n)->w[0] = (L(n)->w[0] & ~uintptr_t(6)) | (uintptr_t(b + 1) << 1); }
inline void setlink(void *n, int d, void *p, bool thr)
{
    uintptr_t keep = d == 0 ? (L(n)->w[0] & 6) : 0;  // the balance lives in the left word
    L(n)->w[d] = reinterpret_cast<uintptr_t>(p) | keep | (thr ? 1 : 0);
}

// Rebalance y, whose subtree on side d is two levels higher; returns the
// subtree's new root.
void *rotate(void *y, int d)
{
    int e = 1 - d, s = d ? 1 : -1;
    void *x = link(y, d);
    if (bal(x) == s) {  // single rotation
        if (thread(x, e)) setlink(y, d, x, true);
        else setlink(y, d, link(x, e), false);
        setlink(x, e, y, false);
        setbal(x, 0);
        setbal(y, 0);
        return x;
    }
    void *w = link(x, e);  // double rotation through x's inner child
    int wb = bal(w);
    if (thread(w, d)) setlink(x, e, w, true);
    else setlink(x, e, link(w, d), false);
    setlink(w, d, x, false);
    if (thread(w, e)) setlink(y, d, w, true);
    else setlink(y, d, link(w, e), false);
    setlink(w, e, y, false);
    setbal(x, wb == -s ? s : 0);
    setbal(y, wb == s ? -s : 0);
    setbal(w, 0);
    return w;
}

Tree *tree_of(void **root)
{
    if (!root) return nullptr;
    Tree *t = reinterpret_cast<Tree *>(reinterpret_cast<uint8_t *>(root) - offsetof(RqAvlTree, root));
    if (t->magic != TREE_MAGIC) {
        sh::interr("rqeavl: the root word given is not the root of a tree");
        return nullptr;
    }
    return t;
}

inline const void *nodekey(const Tree *t, const void *n) { return static_cast<const uint8_t *>(n) + t->desc.keyoff; }

// ------------------------------------------------------------------ tree methods
void *t_insert(void **root, void *node, const void *key)
{
    Tree *t = tree_of(root);
    if (!t || !node) return nullptr;
    if (reinterpret_cast<uintptr_t>(node) & 7) {
        sh::interr("rqeavl: a node that is not 8-byte aligned");
        return nullptr;
    }
    const void *k = key ? key : nodekey(t, node);
    void *q = *root;
    if (!q) {
        setlink(node, 0, nullptr, true);
        setlink(node, 1, nullptr, true);
        setbal(node, 0);
        *root = node;
        ++t->store.count;
        return node;
    }
    void *path[MAXH];
    int dirs[MAXH], n = 0, d;
    for (;;) {
        int c = t->cmp(k, nodekey(t, q), t->desc.count);
        if (c == 0) return q;
        d = c > 0;
        if (n == MAXH) {
            sh::interr("rqeavl: tree deeper than an AVL tree can be");
            return nullptr;
        }
        path[n] = q;
        dirs[n++] = d;
        if (thread(q, d)) break;
        q = link(q, d);
    }
    setlink(node, d, link(q, d), true);  // the thread q had on that side
    setlink(node, 1 - d, q, true);
    setbal(node, 0);
    setlink(q, d, node, false);
    for (int i = n - 1; i >= 0; --i) {
        void *p = path[i];
        int b = bal(p) + (dirs[i] ? 1 : -1);
        if (b == 0) { setbal(p, 0); break; }
        if (b == 1 || b == -1) { setbal(p, b); continue; }
        void *w = rotate(p, dirs[i]);
        if (i == 0) *root = w;
        else setlink(path[i - 1], dirs[i - 1], w, false);
        break;
    }
    ++t->store.count;
    return node;
}

void *t_find(void **root, const void *key)
{
    Tree *t = tree_of(root);
    if (!t || !key) return nullptr;
    void *q = *root;
    while (q) {
        int c = t->cmp(key, nodekey(t, q), t->desc.count);
        if (c == 0) return q;
        int d = c > 0;
        if (thread(q, d)) return nullptr;
        q = link(q, d);
    }
    return nullptr;
}

void *t_end(void **root, int d)
{
    if (!tree_of(root)) return nullptr;
    void *q = *root;
    if (!q) return nullptr;
    while (!thread(q, d)) q = link(q, d);
    return q;
}

void *t_first(void **root) { return t_end(root, 0); }
void *t_last(void **root) { return t_end(root, 1); }

void *t_step(void *node, int d)
{
    if (!node) return nullptr;
    if (thread(node, d)) return link(node, d);
    void *q = link(node, d);
    while (!thread(q, 1 - d)) q = link(q, 1 - d);
    return q;
}

void *t_next(void *node) { return t_step(node, 1); }
void *t_prev(void *node) { return t_step(node, 0); }

// ------------------------------------------------------------------ node store
Store *store_of(RqAvlStore *rs)
{
    Store *st = reinterpret_cast<Store *>(rs);
    if (!st || st->magic != STORE_MAGIC) {
        sh::interr("rqeavl: a node-store call on something that is not a node store");
        return nullptr;
    }
    return st;
}

int st_clear(RqAvlStore *rs, int all, int keepmem)
{
    Store *st = store_of(rs);
    if (!st) return 1;
    if (all != 1 || keepmem != 1) return 1;
    sh::logcall("rqeavl.clear", st->tree, st->count);
    st->count = 0;
    if (st->tree) st->tree->rq.root = nullptr;
    return 0;
}

int st_detach(RqAvlStore *rs, RqAvlTree *rt)
{
    Store *st = store_of(rs);
    if (!st) return 1;
    if (!st->tree || rt != &st->tree->rq) return 1;
    sh::logcall("rqeavl.detach", rt, st->count);
    st->tree->rq.nodes = nullptr;
    return 0;
}

void tree_free(Tree *t)
{
    sh::logcall("rqeavl.free", t);
    t->magic = 0;
    t->store.magic = 0;
    delete t;
}

void t_release(RqAvlTree *rt)
{
    if (!rt) return;
    Tree *t = reinterpret_cast<Tree *>(rt);
    if (t->magic != TREE_MAGIC) {
        sh::interr("rqeavl: release of something that is not a tree");
        return;
    }
    {
        std::lock_guard<std::mutex> g(t->svc->mu);
        t->svc->trees.erase(t);
    }
    tree_free(t);
}

// ------------------------------------------------------------------ service
RqAvlTree *s_create(RqAvlSvc *rs, const RqTreeDesc *d, void *, void *)
{
    Svc *s = reinterpret_cast<Svc *>(rs);
    if (!s || s->magic != SVC_MAGIC || !d) return nullptr;
    if (sh::failing("rqeavl.create")) return nullptr;
    KeyCmp cmp = nullptr;
    switch (d->keytype) {
    case RQKEY_BYTES: cmp = cmp_bytes; break;
    case RQKEY_DOUBLE: cmp = cmp_double; break;
    case RQKEY_RAWNUM: cmp = cmp_raw; break;
    case RQKEY_INTS: cmp = cmp_ints; break;
    case RQKEY_CTEXT: cmp = cmp_ctext; break;
    default: break;
    }
    if (!cmp || d->count < 1 || d->keyoff < RQAVL_LINKS || d->one != 1) {
        sh::interr("rqeavl: bad tree description {" + std::to_string(d->count) + ", " + std::to_string(d->keyoff) +
                   ", " + std::to_string(d->keytype) + ", " + std::to_string(d->one) + "}");
        return nullptr;
    }
    Tree *t = new Tree{};
    t->magic = TREE_MAGIC;
    t->desc = *d;
    t->cmp = cmp;
    t->svc = s;
    t->rq.release = t_release;
    t->rq.insert = t_insert;
    t->rq.find = t_find;
    t->rq.first = t_first;
    t->rq.last = t_last;
    t->rq.next = t_next;
    t->rq.prev = t_prev;
    t->store.magic = STORE_MAGIC;
    t->store.tree = t;
    t->store.rq.clear = st_clear;
    t->store.rq.detach = st_detach;
    t->rq.nodes = &t->store.rq;
    {
        std::lock_guard<std::mutex> g(s->mu);
        s->trees.insert(t);
    }
    sh::logcall("rqeavl.create", t, d->keytype);
    return &t->rq;
}

void s_release(RqAvlSvc *rs)
{
    Svc *s = reinterpret_cast<Svc *>(rs);
    if (!s || s->magic != SVC_MAGIC) {
        sh::interr("rqeavl: release of something that is not the tree service");
        return;
    }
    sh::logcall("rqeavl.release", s);
    for (Tree *t : s->trees) tree_free(t);
    s->trees.clear();
    s->magic = 0;
    delete s;
}

void *make()
{
    Svc *s = new Svc{};
    s->magic = SVC_MAGIC;
    s->rq.release = s_release;
    s->rq.create = s_create;
    sh::logcall("rqeavl.load", s);
    return &s->rq;
}

sh::Registrar s_avl([] { sh::register_extension(u"rqeavl", make); });

}  // namespace
