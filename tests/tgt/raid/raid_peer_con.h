// Where the mirrored comb's peer messages (cleaning, notices) go in tests:
// one connection of this process's own messaging instance, toward one peer.
#pragma once

#include "raid/raid.h"

inline HNetCon raidTestPeerCon_G = NET_CON__INVALID_HCON;
inline PNet raidTestPeerNet_G = nullptr;
inline TgtId raidTestPeerId_G = 0;

inline HNetCon raidTest_AcquirePeerCon(Cont *, TgtId tgtId, PNet *ppNet)
{
    *ppNet = raidTestPeerNet_G;
    return tgtId == raidTestPeerId_G ? raidTestPeerCon_G : NET_CON__INVALID_HCON;
}
inline void raidTest_ReleasePeerCon(Cont *, TgtId) {}

// Messages to peer go over hCon of pNet, to nobody else; undone by
// raid_SetPeerConOps(nullptr).
inline void raidTest_UsePeerCon(PNet pNet, HNetCon hCon, TgtId peer)
{
    raidTestPeerNet_G = pNet;
    raidTestPeerCon_G = hCon;
    raidTestPeerId_G = peer;
    const RaidPeerConOps ops = {raidTest_AcquirePeerCon, raidTest_ReleasePeerCon};
    raid_SetPeerConOps(&ops);
}
