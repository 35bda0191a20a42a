// Intrusive lists: every list of the system. The element embeds the node, the
// owner keeps an anchor; nothing is ever allocated. The element is found back
// from its node with MOS_START_OF_STRUCT (mos_types.h).
//
// Link states (the same for every list, and relied on by code that only looks
// at a node):
//   - an unlinked node has NULL links; an empty anchor has NULL pFirst/pLast
//     and counter 0;
//   - the first node's pPrev and the last node's pNext hold the pointer value
//     -1, so a linked node never has a NULL pPrev (doubly linked) or pNext
//     (singly linked);
//   - counter is the number of linked nodes.
//
// The operations are templates over the caller's node and anchor types so
// that a node of the wrong list type does not compile; the upper-case macros
// are the names the code base uses. None of them locks: the caller serialises.
#pragma once

#include <type_traits>

#include "mos_assert.h"
#include "mos_types.h"

#define MOS_DLIST__FIRST_NODE ((void *)~(uintptr_t)0)
#define MOS_DLIST__LAST_NODE ((void *)~(uintptr_t)0)
#define MOS_SLIST__LAST_NODE ((void *)~(uintptr_t)0)
#define MOS_DLIST__UNLINKED_NODE ((void *)0)
#define MOS_SLIST__UNLINKED_NODE ((void *)0)

// ---- Type declarations --------------------------------------------------

// Doubly linked node { pNext, pPrev }.
#define MOS_DLIST__TYPEDEF_BASIC_NODE(NodeType) \
    typedef struct NodeType {                   \
        struct NodeType *pNext;                 \
        struct NodeType *pPrev;                 \
    } NodeType

// Doubly linked node { pNext, pPrev, userData }.
#define MOS_DLIST__TYPEDEF_NODE(NodeType, UserDataType) \
    typedef struct NodeType {                           \
        struct NodeType *pNext;                         \
        struct NodeType *pPrev;                         \
        UserDataType userData;                          \
    } NodeType

// Anchor { pFirst, pLast, counter } of doubly or singly linked nodes.
#define MOS_DLIST__TYPEDEF_ANCHOR(AnchorType, NodeType) \
    typedef struct AnchorType {                         \
        NodeType *pFirst;                               \
        NodeType *pLast;                                \
        UINT32 counter;                                 \
    } AnchorType

// Anchor { pFirst, pLast, counter, anchorData }.
#define MOS_DLIST__TYPEDEF_ANCHOR_WITH_DATA(AnchorType, NodeType, AnchorDataType) \
    typedef struct AnchorType {                                                  \
        NodeType *pFirst;                                                        \
        NodeType *pLast;                                                         \
        UINT32 counter;                                                          \
        AnchorDataType anchorData;                                               \
    } AnchorType

// Singly linked node { pNext }; its anchor is MOS_SLIST__TYPEDEF_ANCHOR.
#define MOS_SLIST__TYPEDEF_NODE(NodeType) \
    typedef struct NodeType {             \
        struct NodeType *pNext;           \
    } NodeType

#define MOS_SLIST__TYPEDEF_ANCHOR(AnchorType, NodeType) MOS_DLIST__TYPEDEF_ANCHOR(AnchorType, NodeType)

MOS_DLIST__TYPEDEF_BASIC_NODE(GenericListNode);
MOS_DLIST__TYPEDEF_ANCHOR(GenericListAnchor, GenericListNode);
MOS_DLIST__TYPEDEF_NODE(GenericDataListNode, void *);
MOS_DLIST__TYPEDEF_ANCHOR(GenericDataListAnchor, GenericDataListNode);
MOS_SLIST__TYPEDEF_NODE(GenericSListNode);
MOS_SLIST__TYPEDEF_ANCHOR(GenericSListAnchor, GenericSListNode);

// ---- Implementation shared by both forms --------------------------------

template <typename Anchor>
using MosList_NodeOf = std::remove_pointer_t<decltype(Anchor::pFirst)>;

template <typename Node>
inline Node *mosList_End()
{
    return static_cast<Node *>(MOS_DLIST__LAST_NODE);
}

// A link read from a node: the -1 list end becomes NULL.
template <typename Node>
inline Node *mosList_OrNull(Node *pLink)
{
    return (void *)pLink == MOS_DLIST__LAST_NODE ? nullptr : pLink;
}

template <typename Anchor>
inline void mosList_Reset(Anchor *pAnchor)
{
    pAnchor->pFirst = nullptr;
    pAnchor->pLast = nullptr;
    pAnchor->counter = 0;
}

// Next node, or NULL after the last one.
template <typename Node>
inline Node *mosList_GetNext(Node *pNode)
{
    return mosList_OrNull(pNode->pNext);
}

// Moves every node of pSrc behind the last node (bAtTail) or, in order, in
// front of the first node of pDst; pSrc ends empty. Serves both forms: only
// doubly linked nodes have a back link to fix.
template <typename Anchor>
inline void mosList_AppendList(Anchor *pDst, Anchor *pSrc, bool bAtTail)
{
    using Node = MosList_NodeOf<Anchor>;
    MOS_ASSERT(pDst != pSrc);
    if (pSrc->pFirst == nullptr) {
        return;
    }
    if (pDst->pFirst == nullptr) {
        *pDst = *pSrc;
        mosList_Reset(pSrc);
        return;
    }
    Anchor *pFront = bAtTail ? pDst : pSrc;
    Anchor *pBack = bAtTail ? pSrc : pDst;
    pFront->pLast->pNext = pBack->pFirst;
    if constexpr (requires(Node node) { node.pPrev; }) {
        pBack->pFirst->pPrev = pFront->pLast;
    }
    pDst->pFirst = pFront->pFirst;
    pDst->pLast = pBack->pLast;
    pDst->counter += pSrc->counter;
    mosList_Reset(pSrc);
}

// ---- Doubly linked lists ------------------------------------------------

// A doubly linked list read in one direction: toward the tail (pNext, ending
// at pLast) or toward the head (pPrev, ending at pFirst). Every operation at
// one end or on one side of a node is written once over this, so the head
// and tail forms cannot drift apart.
template <typename Anchor, bool bTowardTail>
struct MosDList_Way {
    using Node = MosList_NodeOf<Anchor>;
    static constexpr Node *Node::*FWD = bTowardTail ? &Node::pNext : &Node::pPrev;
    static constexpr Node *Node::*BACK = bTowardTail ? &Node::pPrev : &Node::pNext;
    static constexpr Node *Anchor::*START = bTowardTail ? &Anchor::pFirst : &Anchor::pLast;
    static constexpr Node *Anchor::*END = bTowardTail ? &Anchor::pLast : &Anchor::pFirst;
};

// Links an unlinked node at the end the direction leads to.
template <bool bTowardTail, typename Anchor>
inline void mosDList_AddNodeAtEnd(Anchor *pAnchor, MosList_NodeOf<Anchor> *pNode)
{
    using W = MosDList_Way<Anchor, bTowardTail>;
    using Node = MosList_NodeOf<Anchor>;
    MOS_ASSERT(pNode->pPrev == MOS_DLIST__UNLINKED_NODE);
    Node *pOldEnd = pAnchor->*W::END;
    pNode->*W::FWD = mosList_End<Node>();
    if (pOldEnd == nullptr) {
        pNode->*W::BACK = mosList_End<Node>();
        pAnchor->*W::START = pNode;
    } else {
        pNode->*W::BACK = pOldEnd;
        pOldEnd->*W::FWD = pNode;
    }
    pAnchor->*W::END = pNode;
    pAnchor->counter++;
}

// Links an unlinked node beside pExisting (a node of this list), on the side
// the direction leads to.
template <bool bTowardTail, typename Anchor>
inline void mosDList_AddNodeBeside(Anchor *pAnchor, MosList_NodeOf<Anchor> *pExisting, MosList_NodeOf<Anchor> *pNode)
{
    using W = MosDList_Way<Anchor, bTowardTail>;
    MOS_ASSERT(pExisting->pPrev != MOS_DLIST__UNLINKED_NODE);
    MosList_NodeOf<Anchor> *pNeighbour = pExisting->*W::FWD;
    if ((void *)pNeighbour == MOS_DLIST__LAST_NODE) {
        mosDList_AddNodeAtEnd<bTowardTail>(pAnchor, pNode);
        return;
    }
    MOS_ASSERT(pNode->pPrev == MOS_DLIST__UNLINKED_NODE);
    pNode->*W::FWD = pNeighbour;
    pNode->*W::BACK = pExisting;
    pNeighbour->*W::BACK = pNode;
    pExisting->*W::FWD = pNode;
    pAnchor->counter++;
}

template <typename Anchor>
inline void mosDList_AddNodeAtHead(Anchor *pAnchor, MosList_NodeOf<Anchor> *pNode)
{
    mosDList_AddNodeAtEnd<false>(pAnchor, pNode);
}

template <typename Anchor>
inline void mosDList_AddNodeAtTail(Anchor *pAnchor, MosList_NodeOf<Anchor> *pNode)
{
    mosDList_AddNodeAtEnd<true>(pAnchor, pNode);
}

// Unlinks pNode, which must be on this list, and leaves both its links NULL.
template <typename Anchor>
inline void mosDList_RemoveNode(Anchor *pAnchor, MosList_NodeOf<Anchor> *pNode)
{
    using Node = MosList_NodeOf<Anchor>;
    MOS_ASSERT(pNode->pPrev != MOS_DLIST__UNLINKED_NODE);
    MOS_ASSERT(pAnchor->counter > 0);
    Node *pPrev = pNode->pPrev;
    Node *pNext = pNode->pNext;
    if ((void *)pPrev == MOS_DLIST__FIRST_NODE) {
        // An end node of another anchor would corrupt both lists.
        MOS_ASSERT(pAnchor->pFirst == pNode);
        pAnchor->pFirst = mosList_OrNull(pNext);
    } else {
        pPrev->pNext = pNext;
    }
    if ((void *)pNext == MOS_DLIST__LAST_NODE) {
        MOS_ASSERT(pAnchor->pLast == pNode);
        pAnchor->pLast = mosList_OrNull(pPrev);
    } else {
        pNext->pPrev = pPrev;
    }
    pAnchor->counter--;
    pNode->pNext = nullptr;
    pNode->pPrev = nullptr;
}

// Unlinks and returns the node at the end the direction leads to; NULL (and
// no change) on an empty list.
template <bool bTowardTail, typename Anchor>
inline MosList_NodeOf<Anchor> *mosDList_RemoveNodeAtEnd(Anchor *pAnchor)
{
    MosList_NodeOf<Anchor> *pNode = pAnchor->*MosDList_Way<Anchor, bTowardTail>::END;
    if (pNode != nullptr) {
        mosDList_RemoveNode(pAnchor, pNode);
    }
    return pNode;
}

// Previous node, or NULL before the first one.
template <typename Node>
inline Node *mosDList_GetPrev(Node *pNode)
{
    return mosList_OrNull(pNode->pPrev);
}

// Node number n (0 is the start) counted from the start of the direction;
// NULL past the end.
template <bool bTowardTail, typename Anchor>
inline MosList_NodeOf<Anchor> *mosDList_GetNth(const Anchor *pAnchor, UINT32 n)
{
    using W = MosDList_Way<Anchor, bTowardTail>;
    if (n >= pAnchor->counter) {
        return nullptr;
    }
    MosList_NodeOf<Anchor> *pNode = pAnchor->*W::START;
    for (; n > 0; n--) {
        pNode = pNode->*W::FWD;
    }
    return pNode;
}

// Rotates the list: the first `shift` nodes move, in order, behind the last.
// Nothing happens when shift is 0 or not below the count.
template <typename Anchor>
inline void mosDList_ShiftFromHeadToTail(Anchor *pAnchor, UINT32 shift)
{
    using Node = MosList_NodeOf<Anchor>;
    if (shift == 0 || shift >= pAnchor->counter) {
        return;
    }
    Node *pLastMoved = mosDList_GetNth<true>(pAnchor, shift - 1);
    Node *pNewFirst = pLastMoved->pNext;
    pAnchor->pLast->pNext = pAnchor->pFirst;
    pAnchor->pFirst->pPrev = pAnchor->pLast;
    pNewFirst->pPrev = mosList_End<Node>();
    pLastMoved->pNext = mosList_End<Node>();
    pAnchor->pFirst = pNewFirst;
    pAnchor->pLast = pLastMoved;
}

#define MOS_DLIST__RESET_LIST(pAnchor) mosList_Reset(pAnchor)
#define MOS_DLIST__RESET_NODE(pNode) ((pNode)->pNext = nullptr, (pNode)->pPrev = nullptr)
#define MOS_DLIST__IS_NODE_PART_OF_DLIST(pNode) ((void *)(pNode)->pPrev != MOS_DLIST__UNLINKED_NODE)
#define MOS_DLIST__IS_EMPTY(pAnchor) ((pAnchor)->pFirst == nullptr)
#define MOS_DLIST__GET_COUNT(pAnchor) ((pAnchor)->counter)
#define MOS_DLIST__ADD_NODE_AT_HEAD(pAnchor, pNode) mosDList_AddNodeAtHead((pAnchor), (pNode))
#define MOS_DLIST__ADD_NODE_AT_TAIL(pAnchor, pNode) mosDList_AddNodeAtTail((pAnchor), (pNode))
#define MOS_DLIST__ADD_NODE_AFTER(pAnchor, pExisting, pNode) mosDList_AddNodeBeside<true>((pAnchor), (pExisting), (pNode))
#define MOS_DLIST__ADD_NODE_BEFORE(pAnchor, pExisting, pNode) mosDList_AddNodeBeside<false>((pAnchor), (pExisting), (pNode))
#define MOS_DLIST__REMOVE_NODE(pAnchor, pNode) mosDList_RemoveNode((pAnchor), (pNode))
#define MOS_DLIST__REMOVE_NODE_AT_HEAD(pAnchor) mosDList_RemoveNodeAtEnd<false>(pAnchor)
#define MOS_DLIST__REMOVE_NODE_AT_TAIL(pAnchor) mosDList_RemoveNodeAtEnd<true>(pAnchor)
#define MOS_DLIST__GET_FIRST(pAnchor) ((pAnchor)->pFirst)
#define MOS_DLIST__GET_LAST(pAnchor) ((pAnchor)->pLast)
#define MOS_DLIST__GET_NEXT(pNode) mosList_GetNext(pNode)
#define MOS_DLIST__GET_PREV(pNode) mosDList_GetPrev(pNode)
#define MOS_DLIST__GET_NTH_FROM_HEAD(pAnchor, n) mosDList_GetNth<true>((pAnchor), (n))
#define MOS_DLIST__GET_NTH_FROM_TAIL(pAnchor, n) mosDList_GetNth<false>((pAnchor), (n))
#define MOS_DLIST__APPEND_LIST_AT_TAIL(pDstAnchor, pSrcAnchor) mosList_AppendList((pDstAnchor), (pSrcAnchor), true)
#define MOS_DLIST__APPEND_LIST_AT_HEAD(pDstAnchor, pSrcAnchor) mosList_AppendList((pDstAnchor), (pSrcAnchor), false)
#define MOS_DLIST__SHIFT_FROM_HEAD_TO_TAIL(pAnchor, shift) mosDList_ShiftFromHeadToTail((pAnchor), (shift))

// for-loop heads. The plain scans must not unlink the current node; the
// _SAFE form reads the next node first, so the body may unlink the current.
#define MOS_DLIST__SCAN_FORWARD(pAnchor, pNode) \
    for ((pNode) = (pAnchor)->pFirst; (pNode) != nullptr; (pNode) = mosList_GetNext(pNode))
#define MOS_DLIST__SCAN_BACKWARD(pAnchor, pNode) \
    for ((pNode) = (pAnchor)->pLast; (pNode) != nullptr; (pNode) = mosDList_GetPrev(pNode))
#define MOS_DLIST__SCAN_FORWARD_SAFE(pAnchor, pNode, pNextNode)                                        \
    for ((pNode) = (pAnchor)->pFirst, (pNextNode) = (pNode) ? mosList_GetNext(pNode) : nullptr;       \
         (pNode) != nullptr;                                                                           \
         (pNode) = (pNextNode), (pNextNode) = (pNode) ? mosList_GetNext(pNode) : nullptr)

// ---- Singly linked lists ------------------------------------------------

template <typename Anchor>
inline void mosSList_AddNodeAtHead(Anchor *pAnchor, MosList_NodeOf<Anchor> *pNode)
{
    using Node = MosList_NodeOf<Anchor>;
    MOS_ASSERT(pNode->pNext == MOS_SLIST__UNLINKED_NODE);
    if (pAnchor->pFirst == nullptr) {
        pNode->pNext = mosList_End<Node>();
        pAnchor->pLast = pNode;
    } else {
        pNode->pNext = pAnchor->pFirst;
    }
    pAnchor->pFirst = pNode;
    pAnchor->counter++;
}

template <typename Anchor>
inline void mosSList_AddNodeAtTail(Anchor *pAnchor, MosList_NodeOf<Anchor> *pNode)
{
    using Node = MosList_NodeOf<Anchor>;
    MOS_ASSERT(pNode->pNext == MOS_SLIST__UNLINKED_NODE);
    pNode->pNext = mosList_End<Node>();
    if (pAnchor->pLast == nullptr) {
        pAnchor->pFirst = pNode;
    } else {
        pAnchor->pLast->pNext = pNode;
    }
    pAnchor->pLast = pNode;
    pAnchor->counter++;
}

// Unlinks the node behind pPrev (the first node when pPrev is NULL) and
// returns it with a NULL link; NULL when there is no such node.
template <typename Anchor>
inline MosList_NodeOf<Anchor> *mosSList_RemoveNodeAfter(Anchor *pAnchor, MosList_NodeOf<Anchor> *pPrev)
{
    using Node = MosList_NodeOf<Anchor>;
    Node *pNode;
    if (pPrev == nullptr) {
        pNode = pAnchor->pFirst;
    } else {
        MOS_ASSERT(pPrev->pNext != MOS_SLIST__UNLINKED_NODE);
        pNode = mosList_OrNull(pPrev->pNext);
    }
    if (pNode == nullptr) {
        return nullptr;
    }
    MOS_ASSERT(pAnchor->counter > 0);
    Node *pNext = mosList_OrNull(pNode->pNext);
    if (pPrev == nullptr) {
        pAnchor->pFirst = pNext;
    } else {
        pPrev->pNext = pNode->pNext;
    }
    if (pNext == nullptr) {
        MOS_ASSERT(pAnchor->pLast == pNode);
        pAnchor->pLast = pPrev;
    }
    pAnchor->counter--;
    pNode->pNext = nullptr;
    return pNode;
}

// Unlinks and returns the first node; NULL (and no change) on an empty list.
template <typename Anchor>
inline MosList_NodeOf<Anchor> *mosSList_RemoveNodeAtHead(Anchor *pAnchor)
{
    return mosSList_RemoveNodeAfter(pAnchor, (MosList_NodeOf<Anchor> *)nullptr);
}

// pDst takes over the whole list of pSrc, which ends empty. Whatever pDst
// held before is forgotten, not unlinked: pDst is meant to be empty or fresh.
template <typename Anchor>
inline void mosSList_MoveList(Anchor *pDst, Anchor *pSrc)
{
    *pDst = *pSrc;
    mosList_Reset(pSrc);
}

#define MOS_SLIST__RESET_LIST(pAnchor) mosList_Reset(pAnchor)
#define MOS_SLIST__IS_EMPTY(pAnchor) ((pAnchor)->pFirst == nullptr)
#define MOS_SLIST__GET_COUNT(pAnchor) ((pAnchor)->counter)
#define MOS_SLIST__ADD_NODE_AT_HEAD(pAnchor, pNode) mosSList_AddNodeAtHead((pAnchor), (pNode))
#define MOS_SLIST__ADD_NODE_AT_TAIL(pAnchor, pNode) mosSList_AddNodeAtTail((pAnchor), (pNode))
#define MOS_SLIST__REMOVE_NODE_AT_HEAD(pAnchor) mosSList_RemoveNodeAtHead(pAnchor)
#define MOS_SLIST__REMOVE_NODE_AFTER(pAnchor, pPrev) mosSList_RemoveNodeAfter((pAnchor), (pPrev))
#define MOS_SLIST__APPEND_LIST_AT_TAIL(pDstAnchor, pSrcAnchor) mosList_AppendList((pDstAnchor), (pSrcAnchor), true)
#define MOS_SLIST__APPEND_LIST_AT_HEAD(pDstAnchor, pSrcAnchor) mosList_AppendList((pDstAnchor), (pSrcAnchor), false)
#define MOS_SLIST__MOVE_LIST(pDstAnchor, pSrcAnchor) mosSList_MoveList((pDstAnchor), (pSrcAnchor))
#define MOS_SLIST__GET_FIRST(pAnchor) ((pAnchor)->pFirst)
#define MOS_SLIST__GET_LAST(pAnchor) ((pAnchor)->pLast)
#define MOS_SLIST__GET_NEXT(pNode) mosList_GetNext(pNode)
#define MOS_SLIST__SCAN(pAnchor, pNode) \
    for ((pNode) = (pAnchor)->pFirst; (pNode) != nullptr; (pNode) = mosList_GetNext(pNode))
