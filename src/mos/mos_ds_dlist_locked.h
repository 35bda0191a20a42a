// Doubly linked lists whose anchor carries its own fast lock. The locked
// forms are the plain operations of mos_ds_dlist.h with the anchor's lock
// held around the one step; the plain forms remain usable on the same
// anchor by a caller that holds the lock itself (a step that must check and
// unlink under one hold, for instance).
//
// The locked scans hold the lock only while they move between nodes. They
// pin the node they stand on and the one after it with the caller's
// get-reference function (called with the lock held, so it must not take
// it; a node it refuses is skipped) and run the loop body without the lock,
// so the body may block or use the list. References are dropped through the
// caller's release function without the lock (it may unlink the node).
//
// What a scan relies on: the body may unlink the node it runs on, but a
// pinned node is otherwise left on this list until its reference is dropped.
// An owner that unlinks nodes elsewhere first makes get-reference refuse the
// node and waits for its references to go (or checks, with the lock held,
// that none is left). Nodes linked behind the scan's pinned next node while
// the body runs are visited; nodes linked behind its last node are not.
#pragma once

#include <type_traits>

#include "mos_assert.h"
#include "mos_ds_dlist.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"

// Anchor { pFirst, pLast, counter, lock }.
#define MOS_DLIST__TYPEDEF_ANCHOR_WITH_LOCK(AnchorType, NodeType) \
    typedef struct AnchorType {                                   \
        NodeType *pFirst;                                         \
        NodeType *pLast;                                          \
        UINT32 counter;                                           \
        MosFastlock lock;                                         \
    } AnchorType

// An empty list with a new lock; the lock is destroyed with the list. The
// anchor must not be used by another thread while either runs.
#define MOS_DLIST__CREATE_LOCKED_LIST(pAnchor, creationId) \
    (mosList_Reset(pAnchor), mosFastlock_Create(&(pAnchor)->lock, (creationId)))
#define MOS_DLIST__DESTROY_LOCKED_LIST(pAnchor) mosFastlock_Destroy(&(pAnchor)->lock)

// Runs step(pAnchor) with the anchor's lock held and returns what it returns.
template <typename Anchor, typename Step>
inline auto mosDList_Locked(Anchor *pAnchor, Step step) -> decltype(step(pAnchor))
{
    MosFastlockGuard guard(&pAnchor->lock);
    return step(pAnchor);
}

#define MOS_DLIST__ADD_NODE_AT_HEAD_LOCKED(pAnchor, pNode) \
    mosDList_Locked((pAnchor), [&](auto *pLocked_) { mosDList_AddNodeAtHead(pLocked_, (pNode)); })
#define MOS_DLIST__ADD_NODE_AT_TAIL_LOCKED(pAnchor, pNode) \
    mosDList_Locked((pAnchor), [&](auto *pLocked_) { mosDList_AddNodeAtTail(pLocked_, (pNode)); })
#define MOS_DLIST__REMOVE_NODE_LOCKED(pAnchor, pNode) \
    mosDList_Locked((pAnchor), [&](auto *pLocked_) { mosDList_RemoveNode(pLocked_, (pNode)); })
#define MOS_DLIST__REMOVE_NODE_AT_HEAD_LOCKED(pAnchor) \
    mosDList_Locked((pAnchor), [](auto *pLocked_) { return mosDList_RemoveNodeAtEnd<false>(pLocked_); })
#define MOS_DLIST__REMOVE_NODE_AT_TAIL_LOCKED(pAnchor) \
    mosDList_Locked((pAnchor), [](auto *pLocked_) { return mosDList_RemoveNodeAtEnd<true>(pLocked_); })

// The state of one locked scan in one direction (see the top of this file).
template <typename Anchor, bool bTowardTail>
class MosDList_LockedScan {
public:
    using Node = MosList_NodeOf<Anchor>;
    using GetRefFunc = Mos_RC (*)(Node *pNode);
    using ReleaseFunc = void (*)(Node *pNode);

    MosDList_LockedScan(Anchor *pAnchor, GetRefFunc pGetRef, ReleaseFunc pRelease)
        : pAnchor_(pAnchor), pGetRef_(pGetRef), pRelease_(pRelease)
    {
        MOS_ASSERT(pGetRef != nullptr && pRelease != nullptr);
        MosFastlockGuard guard(&pAnchor_->lock);
        pCurr_ = FirstPinned(pAnchor_->*W::START);
        pNext_ = pCurr_ != nullptr ? FirstPinned(mosList_OrNull(pCurr_->*W::FWD)) : nullptr;
    }
    // Leaving the loop early (break, return) drops both references here.
    ~MosDList_LockedScan()
    {
        Drop(pCurr_);
        Drop(pNext_);
    }
    MosDList_LockedScan(const MosDList_LockedScan &) = delete;
    MosDList_LockedScan &operator=(const MosDList_LockedScan &) = delete;

    // The node the body runs on; NULL once the scan is over.
    Node *Current() const { return pCurr_; }

    // Moves on to the pinned next node and pins the one after it.
    void Advance()
    {
        Node *pAfterNext = nullptr;
        if (pNext_ != nullptr) {
            MosFastlockGuard guard(&pAnchor_->lock);
            // Its links lead nowhere once it is off the list: the scan would
            // end early or walk whatever list it joined since.
            MOS_ASSERT_DESC(MOS_DLIST__IS_NODE_PART_OF_DLIST(pNext_), "pinned node left the list during a locked scan");
            pAfterNext = FirstPinned(mosList_OrNull(pNext_->*W::FWD));
        }
        Drop(pCurr_);
        pCurr_ = pNext_;
        pNext_ = pAfterNext;
    }

private:
    using W = MosDList_Way<Anchor, bTowardTail>;

    // From pNode on, the first node get-reference accepts; NULL at the end.
    Node *FirstPinned(Node *pNode)
    {
        for (; pNode != nullptr; pNode = mosList_OrNull(pNode->*W::FWD)) {
            if (pGetRef_(pNode) == MOS_RC__SUCCESS) {
                return pNode;
            }
        }
        return nullptr;
    }
    void Drop(Node *&pNode)
    {
        if (pNode != nullptr) {
            pRelease_(pNode);
            pNode = nullptr;
        }
    }

    Anchor *pAnchor_;
    GetRefFunc pGetRef_;
    ReleaseFunc pRelease_;
    Node *pCurr_ = nullptr;
    Node *pNext_ = nullptr;
};

// Loop heads over a locked list, closed by the matching _END. pNode (a
// variable of the list's node type) is the current node in the body;
// continue moves on, break and return leave with the references dropped.
// getRefFunc: Mos_RC (Node *), MOS_RC__SUCCESS when it took a reference;
// releaseFunc: void (Node *). Captureless lambdas serve.
#define MOS_DLIST__SCAN_LOCKED_START_(pAnchor, pNode, getRefFunc, releaseFunc, bTowardTail)                 \
    for (MosDList_LockedScan<std::remove_cvref_t<decltype(*(pAnchor))>, bTowardTail> mosDListScan_(          \
             (pAnchor), (getRefFunc), (releaseFunc));                                                        \
         ((pNode) = mosDListScan_.Current()) != nullptr; mosDListScan_.Advance()) {
#define MOS_DLIST__SCAN_FORWARD_LOCKED_START(pAnchor, pNode, getRefFunc, releaseFunc) \
    MOS_DLIST__SCAN_LOCKED_START_(pAnchor, pNode, getRefFunc, releaseFunc, true)
#define MOS_DLIST__SCAN_FORWARD_LOCKED_END }
#define MOS_DLIST__SCAN_BACKWARD_LOCKED_START(pAnchor, pNode, getRefFunc, releaseFunc) \
    MOS_DLIST__SCAN_LOCKED_START_(pAnchor, pNode, getRefFunc, releaseFunc, false)
#define MOS_DLIST__SCAN_BACKWARD_LOCKED_END }
