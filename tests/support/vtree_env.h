// Volume trees registered in the root object's registry as the ADD_VTREE
// handler leaves them, sharing one VTO map, for in-process tests of trees
// and heads. Construct it inside a test of a program with a uthread
// environment (KAV_UMT_TEST_ENV).
#pragma once

#include <vector>

#include "cont/cont.h"
#include "cont/cont_vtree.h"

class KavTestVtrees {
public:
    KavTestVtrees();
    // Removes and destroys every tree, then the map and the registry.
    ~KavTestVtrees();
    KavTestVtrees(const KavTestVtrees &) = delete;
    KavTestVtrees &operator=(const KavTestVtrees &) = delete;

    // A new tree vtreeId at snapshot time 1, registered and NORMAL.
    ContVtree *Add(VTreeId vtreeId);

    Cont *RootObj() { return &cont_g; }
    VtreeMap *Map() { return &map_; }

private:
    VtreeMap map_ = {};
    std::vector<ContVtree *> trees_;
};
