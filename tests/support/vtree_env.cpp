/*
 * Builds volume trees in the global root object's registry, all on one map. Tree setup and removal
 * run in uthreads through kavUmt_Run, so the uthread environment must be up for the object's whole
 * life.
 */
#include "support/vtree_env.h"

#include <gtest/gtest.h>

#include "support/umt_sync_env.h"

KavTestVtrees::KavTestVtrees()
{
    EXPECT_EQ(mosHashLayer_Create(), MOS_RC__SUCCESS);
    contObj_Init(&cont_g.objs, CONT_OBJ_TYPE__RUD, CONT_OBJ_TYPE__EXAMPLE);
    vtreeMap_Init(&map_);
}

KavTestVtrees::~KavTestVtrees()
{
    // Trees go first, since each was initialised with the map and is listed in the registry
    // destroyed below.
    kavUmt_Run([&] {
        for (ContVtree *pTree : trees_) {
            EXPECT_EQ(contObj_Rem(&cont_g.objs, pTree->vtreeId, CONT_OBJ_TYPE__VTREE), pTree);
            vtree_Destroy(&pTree->vtree);
            delete pTree;
        }
    });
    vtreeMap_Destroy(&map_);
    contObj_Destroy(&cont_g.objs);
    mosHashLayer_Destroy();
}

ContVtree *KavTestVtrees::Add(VTreeId vtreeId)
{
    ContVtree *pTree = new ContVtree{};
    kavUmt_Run([&] {
        EXPECT_EQ(vtree_Init(&pTree->vtree, vtreeId, &map_, 0, 1, FALSE, FALSE), MOS_RC__SUCCESS);
        pTree->vtreeId = vtreeId;
        // Null means that no object holds this id yet, so each id can be added once.
        EXPECT_EQ(contObj_AddStart(&cont_g.objs, vtreeId, CONT_OBJ_TYPE__VTREE), nullptr);
        contObj_AddSyncDone(&cont_g.objs, &pTree->accessLock, vtreeId, CONT_OBJ_TYPE__VTREE, pTree,
                            &pTree->hashRecord);
        contObj_AddDone(&cont_g.objs, &pTree->accessLock, vtreeId, CONT_OBJ_TYPE__VTREE);
    });
    trees_.push_back(pTree);
    return pTree;
}
