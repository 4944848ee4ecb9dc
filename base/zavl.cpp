// The threaded AVL tree (base/zavl.h). One descent, insert and delete for
// every kind of key: the three key kinds only give the comparison.
#include "base/zavl.h"
#include <cstring>

namespace {

inline bool isthr(const AvlNode *p) { return (reinterpret_cast<uintptr_t>(p) & 1u) != 0; }
inline AvlNode *thr(AvlNode *p) { return reinterpret_cast<AvlNode *>(reinterpret_cast<uintptr_t>(p) | 1u); }
inline AvlNode *unthr(AvlNode *p) { return reinterpret_cast<AvlNode *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(1)); }
inline int sgn(int d) { return d ? 1 : -1; }  // balance of a node leaning to side d

struct ByteKey {
    int keyoff, keylen;
    int operator()(const void *key, const AvlNode *n) const
    {
        return std::memcmp(key, reinterpret_cast<const char *>(n) + keyoff, size_t(keylen));
    }
};
struct IntKey {
    int keyoff;
    int operator()(const void *key, const AvlNode *n) const
    {
        int32_t a, b;
        std::memcpy(&a, key, 4);
        std::memcpy(&b, reinterpret_cast<const char *>(n) + keyoff, 4);
        return a < b ? -1 : a > b;
    }
};
struct FnKey {
    ZAvlCmp cmp;
    void *ctx;
    int operator()(const void *key, const AvlNode *n) const { return cmp(key, n, ctx); }
};

// The subtree rooted at p leans by two to side d; its child x = p->link[d].
// Rotates and returns the new subtree root. After the rotation a link that
// lost its subtree becomes a thread to the node now beside it.
AvlNode *rotate(AvlNode *p, int d, bool *shorter)
{
    AvlNode *x = p->link[d];
    int e = !d;
    if (x->bal == -sgn(d)) {            // double rotation through x's inner grandchild w
        AvlNode *w = x->link[e];
        p->link[d] = isthr(w->link[e]) ? thr(w) : w->link[e];
        x->link[e] = isthr(w->link[d]) ? thr(w) : w->link[d];
        w->link[e] = p;
        w->link[d] = x;
        if (w->bal == sgn(d)) {
            p->bal = int16_t(-sgn(d));
            x->bal = 0;
        } else if (w->bal == -sgn(d)) {
            p->bal = 0;
            x->bal = int16_t(sgn(d));
        } else {
            p->bal = x->bal = 0;
        }
        w->bal = 0;
        *shorter = true;
        return w;
    }
    p->link[d] = isthr(x->link[e]) ? thr(x) : x->link[e];   // single rotation
    x->link[e] = p;
    if (x->bal == 0) {                  // only after a delete: the height stays
        x->bal = int16_t(-sgn(d));
        p->bal = int16_t(sgn(d));
        *shorter = false;
    } else {
        x->bal = p->bal = 0;
        *shorter = true;
    }
    return x;
}

template <typename C> AvlNode *find(AvlNode *p, const void *key, const C &cmp)
{
    while (p) {
        int c = cmp(key, p);
        if (c == 0) return p;
        AvlNode *l = p->link[c > 0];
        if (isthr(l)) return nullptr;
        p = l;
    }
    return nullptr;
}

template <typename C> AvlNode *insert(AvlNode **root, AvlNode *node, const void *key, const C &cmp)
{
    AvlNode *p = *root;
    if (!p) {
        node->link[0] = node->link[1] = thr(nullptr);
        node->bal = 0;
        *root = node;
        return node;
    }
    AvlNode *pa[ZAVL_MAXPATH];
    unsigned char da[ZAVL_MAXPATH];
    int k = 0;
    int dir;
    for (;;) {
        int c = cmp(key, p);
        if (c == 0) return p;
        dir = c > 0;
        if (k == ZAVL_MAXPATH) return nullptr;  // cannot happen for a balanced tree in memory
        pa[k] = p;
        da[k++] = uint8_t(dir);
        if (isthr(p->link[dir])) break;
        p = p->link[dir];
    }
    node->link[dir] = p->link[dir];
    node->link[!dir] = thr(p);
    node->bal = 0;
    p->link[dir] = node;
    for (int i = k - 1; i >= 0; --i) {
        AvlNode *y = pa[i];
        int d = da[i];
        if (y->bal == 0) {
            y->bal = int16_t(sgn(d));
            continue;
        }
        if (y->bal == -sgn(d)) {
            y->bal = 0;
            break;
        }
        bool shorter;
        AvlNode *top = rotate(y, d, &shorter);
        if (i == 0) *root = top;
        else pa[i - 1]->link[da[i - 1]] = top;
        break;
    }
    return node;
}

// The extreme node of subtree t in direction d (links followed until a thread).
inline AvlNode *extreme(AvlNode *t, int d)
{
    while (!isthr(t->link[d])) t = t->link[d];
    return t;
}

template <typename C> AvlNode *remove(AvlNode **root, const void *key, const C &cmp)
{
    AvlNode *p = *root;
    if (!p) return nullptr;
    AvlNode *pa[ZAVL_MAXPATH];
    unsigned char da[ZAVL_MAXPATH];
    int k = 0;
    for (;;) {
        int c = cmp(key, p);
        if (c == 0) break;
        int dir = c > 0;
        if (isthr(p->link[dir]) || k == ZAVL_MAXPATH) return nullptr;
        pa[k] = p;
        da[k++] = uint8_t(dir);
        p = p->link[dir];
    }
    auto hang = [&](int i, AvlNode *n) {  // n replaces the child of pa[i - 1] (the root for i == 0)
        if (i == 0) *root = n;
        else pa[i - 1]->link[da[i - 1]] = n;
    };
    const int at = k;                   // p's place on the path
    bool l0 = isthr(p->link[0]), l1 = isthr(p->link[1]);
    if (l0 && l1) {                     // a leaf: the parent takes p's thread on that side
        if (k == 0) *root = nullptr;
        else pa[k - 1]->link[da[k - 1]] = p->link[da[k - 1]];
    } else if (l0 || l1) {              // one child, a leaf: it takes p's place and p's outer thread
        int a = l0 ? 1 : 0;
        AvlNode *c = p->link[a];
        c->link[!a] = p->link[!a];
        hang(at, c);
    } else {                            // two children: predecessor (balance 0 or -1) or successor (+1)
        int a = p->bal > 0 ? 1 : 0, b = !a;
        AvlNode *r = p->link[a];
        pa[k] = p;                      // becomes r below
        da[k++] = uint8_t(a);
        if (isthr(r->link[b])) {        // r is p's own child
            r->link[b] = p->link[b];
        } else {
            AvlNode *q;
            do {
                q = r;
                pa[k] = q;
                da[k++] = uint8_t(b);
                r = r->link[b];
            } while (!isthr(r->link[b]));
            q->link[b] = isthr(r->link[a]) ? thr(r) : r->link[a];
            r->link[a] = p->link[a];
            r->link[b] = p->link[b];
        }
        extreme(p->link[b], a)->link[a] = thr(r);  // the thread that pointed at p
        r->bal = p->bal;
        pa[at] = r;
        hang(at, r);
    }
    for (int i = k - 1; i >= 0; --i) {  // side da[i] of pa[i] became one lower
        AvlNode *y = pa[i];
        int d = da[i];
        if (y->bal == 0) {
            y->bal = int16_t(-sgn(d));
            break;
        }
        if (y->bal == sgn(d)) {
            y->bal = 0;
            continue;
        }
        bool shorter;
        AvlNode *top = rotate(y, !d, &shorter);
        hang(i, top);
        if (!shorter) break;
    }
    p->link[0] = p->link[1] = nullptr;
    p->bal = 0;
    return p;
}

}  // namespace

AvlNode *zavlins(AvlNode **root, AvlNode *node, int keyoff, int keylen)
{
    return insert(root, node, reinterpret_cast<const char *>(node) + keyoff, ByteKey{keyoff, keylen});
}
AvlNode *zavlfind(AvlNode *root, const void *key, int keyoff, int keylen)
{
    return find(root, key, ByteKey{keyoff, keylen});
}
AvlNode *zavlfirst(AvlNode *root)
{
    return root ? extreme(root, 0) : nullptr;
}
AvlNode *zavlnext(AvlNode *node)
{
    if (!node) return nullptr;
    AvlNode *r = node->link[1];
    if (isthr(r)) return unthr(r);
    return extreme(r, 0);
}
AvlNode *zavlinsint(AvlNode **root, AvlNode *node, int keyoff)
{
    return insert(root, node, reinterpret_cast<const char *>(node) + keyoff, IntKey{keyoff});
}
AvlNode *zavlfindint(AvlNode *root, const int32_t *key, int keyoff) { return find(root, key, IntKey{keyoff}); }
AvlNode *zavldelint(AvlNode **root, const int32_t *key, int keyoff) { return remove(root, key, IntKey{keyoff}); }
AvlNode *zavlinscmp(AvlNode **root, AvlNode *node, const void *key, ZAvlCmp cmp, void *ctx)
{
    return insert(root, node, key, FnKey{cmp, ctx});
}
AvlNode *zavlfindcmp(AvlNode *root, const void *key, ZAvlCmp cmp, void *ctx) { return find(root, key, FnKey{cmp, ctx}); }
AvlNode *zavldelcmp(AvlNode **root, const void *key, ZAvlCmp cmp, void *ctx) { return remove(root, key, FnKey{cmp, ctx}); }
