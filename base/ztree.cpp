// AVL insertion, search and the stacked in-order walk (see ztree.h).
//
// ztrebld follows the classic one-pass scheme: the first descent finds the
// attach point and the deepest unbalanced node s on the path; a second,
// partial descent from s tilts the nodes below it (all balanced before) and
// at most one single or double rotation at s restores the AVL property.
#include "base/ztree.h"
#include <cassert>
#include <cstring>
#include "abi/rqbind.h"
#include "base/zglobal.h"

namespace {

inline ZTreeNode *&child(ZTreeNode *p, int d) { return d < 0 ? p->left : p->right; }

// Key comparison of a (new node or key record) with tree node b: <0, 0, >0.
inline int keycmp(const void *a, const ZTreeNode *b, int keylen, int keyoff, ZTreeCmp cmp)
{
    if (cmp) return cmp(a, b, keylen, keyoff);
    const uint8_t *pa = static_cast<const uint8_t *>(a) + keyoff;
    const uint8_t *pb = reinterpret_cast<const uint8_t *>(b) + keyoff;
    if (keylen < 0) {
        double x, y;
        std::memcpy(&x, pa, 8);
        std::memcpy(&y, pb, 8);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    assert(keylen > 0 && "key length 0 needs a compare function");
    for (int i = 0; i < keylen; i++) {
        if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
        if (pa[i] == 0) break;
    }
    return 0;
}

inline int dir(int c) { return c < 0 ? -1 : 1; }

// Put back to 0 the n balances set on the way down from r (they were 0).
void untilt(ZTreeNode *r, int n)
{
    for (int i = 0; i < n; i++) {
        int d = r->bal;
        r->bal = 0;
        r = child(r, d);
    }
}

inline RqAlloc *walkalloc() { return zdefalloc(); }

void walkfree(ZTreeWalk *w)
{
    RqAlloc *a = walkalloc();
    a->free(a, w, -1, 4);
}

// Give h back its header and drop the walk block.
void walkstop(ZTreeNode *h)
{
    ZTreeWalk *w = reinterpret_cast<ZTreeWalk *>(h->left);
    h->left = w->hdr.left;
    h->bal = w->hdr.bal;
    walkfree(w);
}

}  // namespace

ZTreeNode *ztrebld(ZTreeNode **proot, ZTreeNode *node, int keylen, int keyoff, ZTreeCmp cmp)
{
    ZTreeNode *root = *proot;
    if (!root) {  // 1. empty tree
        node->left = node->right = nullptr;
        node->bal = 0;
        *proot = node;
        return node;
    }
    assert(root->bal != ZTREE_WALKING && "ztrebld during a walk");

    // 2. First descent: s = deepest node with a non-zero balance (the root when
    // none), t = its parent, p = the node the new one hangs from, side pd.
    ZTreeNode *t = nullptr, *s = root, *p = root;
    int pd;
    for (;;) {
        int c = keycmp(node, p, keylen, keyoff, cmp);
        if (c == 0) return p;
        pd = dir(c);
        ZTreeNode *q = child(p, pd);
        if (!q) break;
        if (q->bal != 0) {
            t = p;
            s = q;
        }
        p = q;
    }

    // 3. Second descent from s to p, tilting the nodes strictly between s and
    // the new node. On a consistent tree the comparisons repeat those of the
    // first descent; anything else (equal, or leaving that path) is an
    // inconsistent compare: undo the tilts and link nothing.
    int d = pd;
    if (s != p) {
        int c = keycmp(node, s, keylen, keyoff, cmp);
        bool bad = (c == 0);
        int ntilt = 0;
        ZTreeNode *r = nullptr;
        if (!bad) {
            d = dir(c);
            r = child(s, d);
            for (ZTreeNode *q = r; q != p;) {
                if (!q || q->bal != 0) {  // off the path: nodes below s on it are all balanced
                    bad = true;
                    break;
                }
                c = keycmp(node, q, keylen, keyoff, cmp);
                if (c == 0) {
                    bad = true;
                    break;
                }
                q->bal = int16_t(dir(c));
                ntilt++;
                q = child(q, dir(c));
            }
        }
        if (bad) {
            if (r) untilt(r, ntilt);
            rqinterr("ztrebld: invalid compare");
            return nullptr;
        }
        p->bal = int16_t(pd);
    }
    node->left = node->right = nullptr;
    node->bal = 0;
    child(p, pd) = node;

    // 4. Balance at s, the new node being on side d.
    if (s->bal == 0) {
        s->bal = int16_t(d);
        return node;
    }
    if (s->bal == -d) {
        s->bal = 0;
        return node;
    }
    ZTreeNode *r = child(s, d), *top;
    if (r->bal == d) {  // single rotation
        child(s, d) = child(r, -d);
        child(r, -d) = s;
        s->bal = r->bal = 0;
        top = r;
    } else {            // double rotation through the grandchild g
        ZTreeNode *g = child(r, -d);
        child(r, -d) = child(g, d);
        child(g, d) = r;
        child(s, d) = child(g, -d);
        child(g, -d) = s;
        s->bal = int16_t(g->bal == d ? -d : 0);
        r->bal = int16_t(g->bal == -d ? d : 0);
        g->bal = 0;
        top = g;
    }
    if (!t) *proot = top;
    else if (s == t->left) t->left = top;
    else t->right = top;
    return node;  // 5.
}

ZTreeNode *ztrefind(ZTreeNode *const *proot, const void *keyrec, int keylen, int keyoff, ZTreeCmp cmp)
{
    ZTreeNode *p = *proot;
    assert((!p || p->bal != ZTREE_WALKING) && "ztrefind during a walk");
    while (p) {
        int c = keycmp(keyrec, p, keylen, keyoff, cmp);
        if (c == 0) return p;
        p = c < 0 ? p->left : p->right;
    }
    return nullptr;
}

ZTreeNode *ZTREORD(ZTreeNode *h)
{
    if (!h) return nullptr;
    ZTreeWalk *w;
    ZTreeNode *cur;
    if (h->bal != ZTREE_WALKING) {  // 1. start: the block stands for h
        RqAlloc *a = walkalloc();
        w = static_cast<ZTreeWalk *>(a->alloc(a, sizeof(ZTreeWalk), ALLOCF_NOFILL2));
        if (!w) return nullptr;
        w->hdr.left = h->left;
        w->hdr.right = h->right;
        w->hdr.bal = h->bal;
        h->bal = ZTREE_WALKING;
        h->left = &w->hdr;
        w->stack[0] = nullptr;
        w->top = &w->stack[0];
        cur = &w->hdr;
    } else {                        // go on: pop the node returned last, go right
        w = reinterpret_cast<ZTreeWalk *>(h->left);
        cur = (*w->top)->right;
        w->top--;
    }
    // 2. Descent to the leftmost node, pushing the path.
    ZTreeNode **full = &w->stack[ZTREE_MAXPEND];
    while (cur) {
        if (w->top == full) {
            rqinterr("ZTREORD: overflow stack");
            w->top = &w->stack[0];
            break;
        }
        *++w->top = cur;
        cur = cur->left;
    }
    if (w->top == &w->stack[0]) {   // 3. over
        walkstop(h);
        return nullptr;
    }
    ZTreeNode *n = *w->top;         // 4. stays on the stack until the next call
    return n == &w->hdr ? h : n;
}

void ztreend(ZTreeNode *h)
{
    if (h && h->bal == ZTREE_WALKING) walkstop(h);
}
