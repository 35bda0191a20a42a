// The links of the tooth lists, shared by the files of the tooth map
// (phy_tooth_map.cpp, phy_tooth_map_harden.cpp); no other module uses them.
// Every call runs under the map's fast lock.
#pragma once

#include "phy/phy_tooth_map.h"

// The list node of tooth t; t past the map is a broken invariant.
PhyToothNode *phyToothMap_Node(PhyToothMap *pMap, PhyToothIndex t);
// Puts tooth t (on no list) at the head of pList.
void phyToothMap_ListPushHead(PhyToothMap *pMap, PhyToothList *pList, PhyToothIndex t);
// Takes tooth t off pList; t not on pList is a broken invariant.
void phyToothMap_ListUnlink(PhyToothMap *pMap, PhyToothList *pList, PhyToothIndex t);
