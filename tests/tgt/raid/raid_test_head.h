// A head registered with a root object for comb tests on a device file: a
// comb found on its device is placed only when its head is known.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "cont/cont.h"
#include "cont/cont_head.h"
#include "support/vtree_env.h"

struct KavTestHead {
    ContHeadMngr mngr{};
    ContHead *pHead = nullptr;
    HeadId headId = 0;

    void Init() { contHeadMngr_Init(&mngr); }
    // Head headId whose first two columns (positions 0..15) belong to one
    // thick tree (tree 0: no column is in use); from a uthread.
    void Register(Cont *pCont, HeadId id, VTreeId tree)
    {
        headId = id;
        pHead = new ContHead{};
        CombUsageBM bm = {};
        bm[0] = tree != 0 ? 0xC0 : 0;
        std::vector<VTreeId> map(HEAD__NUM_COLUMNS, 0);
        map[0] = map[1] = tree;
        contHeadMngr_HeadInit(&mngr, pCont, pHead, headId, 1, &bm, map.data());
        EXPECT_EQ(contObj_AddStart(&pCont->objs, headId, CONT_OBJ_TYPE__HEAD), nullptr);
        contObj_AddSyncDone(&pCont->objs, &pHead->accessLock, headId, CONT_OBJ_TYPE__HEAD, pHead, &pHead->hashRecord);
        contObj_AddDone(&pCont->objs, &pHead->accessLock, headId, CONT_OBJ_TYPE__HEAD);
    }
    // Unregisters the head (when one was) and ends the manager; from a uthread.
    void Destroy(Cont *pCont)
    {
        if (pHead != nullptr) {
            EXPECT_EQ(contObj_Rem(&pCont->objs, headId, CONT_OBJ_TYPE__HEAD), pHead);
            contHeadMngr_HeadDestroy(&mngr, pHead);
            delete pHead;
            pHead = nullptr;
        }
        contHeadMngr_Destroy(&mngr);
    }
};
