// The stand-in host's keyed trees (family 10): rqtreeput inserts or finds a
// node, rqtreelist flattens a tree into a list in key order. The nodes use
// the module's own AVL header (left, right, 16-bit balance at 0, 8, 16) and
// the module's byte compare (unsigned bytes at the key offset, a NUL ending
// the comparison, at most keylen bytes), so that the module can walk a
// host-built tree with its own in-order walk and the host can flatten a
// module-built one.
#include <cstddef>
#include <cstdint>
#include <vector>
#include "host/kernel/shhost.h"

namespace sh {
namespace {

struct HNode {
    HNode *left;     // +0
    HNode *right;    // +8
    int16_t bal;     // +16 height(right) - height(left)
};
static_assert(offsetof(HNode, left) == 0 && offsetof(HNode, right) == 8 && offsetof(HNode, bal) == 16,
              "the module's tree node header");

int keycmp(const HNode *a, const HNode *b, int keylen, int keyoff)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(a) + keyoff;
    const uint8_t *q = reinterpret_cast<const uint8_t *>(b) + keyoff;
    for (int i = 0; i < keylen; ++i) {
        if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
        if (!p[i]) return 0;
    }
    return 0;
}

// Rebalances p, whose side d (-1 left, +1 right) is two levels higher;
// returns the new subtree root.
HNode *rotate(HNode *p, int d)
{
    HNode *c = d < 0 ? p->left : p->right;
    if (c->bal == d) {  // single rotation
        if (d < 0) { p->left = c->right; c->right = p; }
        else { p->right = c->left; c->left = p; }
        p->bal = 0;
        c->bal = 0;
        return c;
    }
    HNode *g = d < 0 ? c->right : c->left;  // double rotation through the grandchild
    if (d < 0) {
        c->right = g->left;
        p->left = g->right;
        g->left = c;
        g->right = p;
    } else {
        c->left = g->right;
        p->right = g->left;
        g->right = c;
        g->left = p;
    }
    p->bal = int16_t(g->bal == d ? -d : 0);
    c->bal = int16_t(g->bal == -d ? d : 0);
    g->bal = 0;
    return g;
}

}  // namespace

// rqtreeput(&root, node, keylen, keyoff): the node, now linked, or the node
// already in the tree with an equal key (node is then untouched).
static void *sh_treeput(void **proot, void *node, int keylen, int keyoff)
{
    if (!proot || !node) return nullptr;
    HNode *n = static_cast<HNode *>(node);
    HNode **link = reinterpret_cast<HNode **>(proot);
    std::vector<HNode **> path;
    std::vector<int> dirs;
    while (*link) {
        int c = keycmp(n, *link, keylen, keyoff);
        if (c == 0) return *link;
        path.push_back(link);
        dirs.push_back(c < 0 ? -1 : 1);
        link = c < 0 ? &(*link)->left : &(*link)->right;
    }
    n->left = n->right = nullptr;
    n->bal = 0;
    *link = n;
    for (size_t i = path.size(); i-- > 0;) {
        HNode *p = *path[i];
        int d = dirs[i];
        if (p->bal == 0) { p->bal = int16_t(d); continue; }  // grew: go on up
        if (p->bal == -d) { p->bal = 0; break; }              // evened out
        *path[i] = rotate(p, d);                               // restored height: done
        break;
    }
    return n;
}

// rqtreelist(&root): links the nodes in key order through their word at 0
// (the last one null), clears their other header words, stores the first node
// in the root word and returns it (null for an empty tree).
static void *sh_treelist(void **proot)
{
    if (!proot) return nullptr;
    std::vector<HNode *> order, stack;
    HNode *cur = static_cast<HNode *>(*proot);
    while (cur || !stack.empty()) {
        while (cur) { stack.push_back(cur); cur = cur->left; }
        cur = stack.back();
        stack.pop_back();
        order.push_back(cur);
        cur = cur->right;
    }
    for (size_t i = 0; i < order.size(); ++i) {
        order[i]->left = i + 1 < order.size() ? order[i + 1] : nullptr;
        order[i]->right = nullptr;
        order[i]->bal = 0;
    }
    *proot = order.empty() ? nullptr : order[0];
    return *proot;
}

static Registrar s_tree([] {
    SH_PROVIDE(rqtreeput, sh_treeput);
    SH_PROVIDE(rqtreelist, sh_treelist);
});

}  // namespace sh
