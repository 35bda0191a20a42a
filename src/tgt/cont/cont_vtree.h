// The server's volume-tree objects: the device layer's tree wrapped with its
// id, registered as CONT_OBJ_TYPE__VTREE under that id. Users reach a tree
// only through the registry, whose life-cycle lock keeps it alive while they
// hold it.
#pragma once

#include "cont/cont_obj.h"
#include "cont/cont_obj_lock.h"
#include "mos_hash.h"
#include "vtree/vtree.h"

struct _Cont;

typedef struct _ContVtree {
    MosHash_Record hashRecord; // registry
    ContObjLock accessLock;    // life-cycle lock
    Vtree vtree;
    VTreeId vtreeId;           // never 0
} ContVtree;

// A reference on the registered tree vtreeId; NULL when it is absent, still
// being added or being removed. The caller gives it back with
// cont_ReleaseVtree.
ContVtree *cont_AcquireVtree(struct _Cont *pCont, VTreeId vtreeId);
void cont_ReleaseVtree(struct _Cont *pCont, ContVtree *pContVtree);

Vtree *contVtree_GetVtree(ContVtree *pContVtree);
