// The list walks that every object manager of the server shares: its
// objects hang on a GenericListAnchor by an embedded node and carry a
// reconfiguration mark.
#pragma once

#include <cstddef>

#include "mos_ds_dlist.h"
#include "mos_types.h"

// The object that embeds pNode as member pNodeMember.
template <typename T>
inline T *contList_Owner(GenericListNode *pNode, GenericListNode T::*pNodeMember)
{
    alignas(T) static unsigned char probe[sizeof(T)];
    T *pProbe = reinterpret_cast<T *>(probe);
    const size_t offset = (size_t)(reinterpret_cast<unsigned char *>(&(pProbe->*pNodeMember)) - probe);
    return reinterpret_cast<T *>(reinterpret_cast<unsigned char *>(pNode) - offset);
}

// Calls fn(pObj) on every object, first to last; fn must not unlink.
template <typename T, typename Fn>
inline void contList_ForEach(GenericListAnchor *pAnchor, GenericListNode T::*pNodeMember, Fn fn)
{
    for (GenericListNode *pNode = MOS_DLIST__GET_FIRST(pAnchor); pNode != nullptr;
         pNode = MOS_DLIST__GET_NEXT(pNode)) {
        fn(contList_Owner(pNode, pNodeMember));
    }
}

// The reconfiguration sweep's step: moves objects one at a time from the
// front to the tail and returns the first moved one that is marked; NULL
// when a full turn (up to the object that was last at the start) finds
// none, which leaves the order as it was. The caller holds the list's lock.
template <typename T>
inline T *contList_RotateToMarked(GenericListAnchor *pAnchor, GenericListNode T::*pNodeMember, BOOL T::*pMarkMember)
{
    GenericListNode *pLastAtStart = MOS_DLIST__GET_LAST(pAnchor);
    while (!MOS_DLIST__IS_EMPTY(pAnchor)) {
        GenericListNode *pNode = MOS_DLIST__REMOVE_NODE_AT_HEAD(pAnchor);
        MOS_DLIST__ADD_NODE_AT_TAIL(pAnchor, pNode);
        T *pObj = contList_Owner(pNode, pNodeMember);
        if (pObj->*pMarkMember) {
            return pObj;
        }
        if (pNode == pLastAtStart) {
            break;
        }
    }
    return nullptr;
}
