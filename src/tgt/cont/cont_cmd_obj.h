// The manager's object commands: the reconfiguration brackets, the group
// commands that add or refresh (and, inside a reconfiguration, sweep)
// peers, volume trees, volumes and heads, their single removals and
// updates, the snapshot brackets, and the peer network test and queries.
//
// Group pattern: with the record's flag set every object of the kind is
// marked first; each element adds or refreshes its object (refreshing
// clears the mark); the command answers MOS_RC__ERROR once an element
// answered anything but MOS_RC__SUCCESS or MOS_RC__ALREADY_EXISTS, and the
// other elements still run; with the flag set every object still marked is
// removed afterwards. A record shorter than its header and the elements its
// count announces is refused with MOS_RC__INTERFACE_ERROR before anything
// changes.
#pragma once

#include <cstddef>

#include "cont/cont_cmd.h"
#include "head/head.h"
#include "mos_types.h"
#include "net/net_con.h"
#include "tgt_io_flags.h"

// ---- Records (after the 8-byte target id) ----------------------------------------------
#define CONT_CMD_OBJ__GROUP_HDR 14u

typedef struct _RudTgtReq_AddTgt {
    UINT64 tgtId;
    UINT16 hostGenNum;
    NetCon_RemoteHosts hosts;
} MOS_PACKED RudTgtReq_AddTgt;
static_assert(sizeof(NetCon_RemoteHosts) == 528);
static_assert(sizeof(RudTgtReq_AddTgt) == 538 && offsetof(RudTgtReq_AddTgt, hosts) == 10);

typedef struct _RudTgtReq_AddVol {
    UINT64 volId;
    UINT64 volGenNum;
    UINT64 scsiGenNum;
    UINT64 vtreeId;
    UINT32 vtoId;
    UINT32 bQuiesced;
    UINT64 reserverKey;
    UINT32 bTeachAboutScsiGen;
} MOS_PACKED RudTgtReq_AddVol;
static_assert(sizeof(RudTgtReq_AddVol) == 52 && offsetof(RudTgtReq_AddVol, reserverKey) == 40 &&
              offsetof(RudTgtReq_AddVol, bTeachAboutScsiGen) == 48);

typedef struct _RudTgtReq_UpdateVol {
    UINT64 volId;
    UINT64 volGenNum;
    UINT64 scsiGenNum;
    UINT64 vtreeId;
    UINT32 vtoId;
    UINT64 reserverKey;
    UINT32 bTeachAboutScsiGen;
} MOS_PACKED RudTgtReq_UpdateVol;
static_assert(sizeof(RudTgtReq_UpdateVol) == 48 && offsetof(RudTgtReq_UpdateVol, reserverKey) == 36);
#define CONT_CMD_OBJ__UPDATE_VOL_HDR 10u

typedef struct _RudTgtReq_AddVtree {
    UINT64 vtreeId;
    UINT64 encryption;
    UINT32 currentSnapTime;
    UINT32 bThin;
} MOS_PACKED RudTgtReq_AddVtree;
static_assert(sizeof(RudTgtReq_AddVtree) == 24);

typedef struct _RudTgtReq_UpdateMultiHead {
    UINT32 mhId;
    UINT32 combBmMaxLen;  // carried, not used: the bitmap is always 128 bytes
    UINT32 vtreeBmMaxLen; // carried, not used: the map always 1024 entries
    CombUsageBM usageBM;
    UINT64 capChangeGen;
    UINT64 usageMap[HEAD__NUM_COLUMNS];
} MOS_PACKED RudTgtReq_UpdateMultiHead;
static_assert(sizeof(RudTgtReq_UpdateMultiHead) == 8340 && offsetof(RudTgtReq_UpdateMultiHead, capChangeGen) == 140 &&
              offsetof(RudTgtReq_UpdateMultiHead, usageMap) == 148);

#define CONT_CMD_OBJ__REM_VTREES_HDR 6u
#define CONT_CMD_OBJ__UPDATE_VTREE_HDR 14u
#define CONT_CMD_OBJ__SNAP_START_HDR 6u
#define CONT_CMD_OBJ__SNAP_END_HDR 48u

typedef struct _RudTgtReq_NetTest {
    UINT32 parallelIOs;
    UINT32 networkTestSizeGb;
    UINT32 networkTestLengthMilli;
} MOS_PACKED RudTgtReq_NetTest;
static_assert(sizeof(RudTgtReq_NetTest) == 12);

// Reading a record: FALSE when the bytes asked for lie past its end.
BOOL contCmdObj_Read(const ContCmdRec *pRec, UINT64 offset, void *pOut, UINT32 size);
// The u32 count at countOffset, when the record holds hdr bytes and that
// many elements of perElem bytes (counted in 64 bits).
BOOL contCmdObj_Count(const ContCmdRec *pRec, UINT32 countOffset, UINT32 hdr, UINT32 perElem, UINT32 *pCount);

// The handler of a table row that names none; NULL when this file has none.
ContCmdHandler contCmd_FindObjHandler(UINT32 code);

// ---- Operations -----------------------------------------------------------------------
Mos_RC contCmd_ReconfStart(Cont *pCont);
Mos_RC contCmd_ReconfDone(Cont *pCont);
Mos_RC contCmd_AddTgt(Cont *pCont, const RudTgtReq_AddTgt *pAddTgt);
Mos_RC contCmd_RemTgtIntern(Cont *pCont, UINT64 tgtId, BOOL bRollback);
Mos_RC contCmd_AddVol(Cont *pCont, const RudTgtReq_AddVol *pAddVol, BOOL bUseCache);
Mos_RC contCmd_UpdateVol(Cont *pCont, const RudTgtReq_UpdateVol *pUpdateVol, BOOL bUseCache);
Mos_RC contCmd_RemVolIntern(Cont *pCont, VolId volId, BOOL bRollback);
Mos_RC contCmd_AddVtree(Cont *pCont, const RudTgtReq_AddVtree *pAddVtree, BOOL bSuppressTrace);
Mos_RC contCmd_RemVtreeIntern(Cont *pCont, VTreeId vtreeId, BOOL bRollback);
Mos_RC contCmd_UpdateVtree(Cont *pCont, UINT32 numOfNodes, const RudTgtReq_VtreeNode *pNodes,
                           BOOL bReconfigInProgress);
Mos_RC contCmd_AddHead(Cont *pCont, const RudTgtReq_UpdateMultiHead *pHead);
Mos_RC contCmd_RemHeadIntern(Cont *pCont, HeadId headId, BOOL bRollback);
// The clean-up's reconfiguration with empty lists for the kinds above and
// the devices.
Mos_RC contCmd_CleanUpObjects(Cont *pCont);
