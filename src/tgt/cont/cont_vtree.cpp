#include "cont/cont_vtree.h"

#include "cont/cont.h"

ContVtree *cont_AcquireVtree(Cont *pCont, VTreeId vtreeId)
{
    return static_cast<ContVtree *>(contObj_Acquire(&pCont->objs, vtreeId, CONT_OBJ_TYPE__VTREE));
}

void cont_ReleaseVtree(Cont *pCont, ContVtree *pContVtree)
{
    contObj_Release(&pCont->objs, pContVtree->vtreeId, CONT_OBJ_TYPE__VTREE);
}

Vtree *contVtree_GetVtree(ContVtree *pContVtree)
{
    return &pContVtree->vtree;
}
