// Queries of MegaRAID-style controllers through their command-line tool: the
// MegaRAID tool itself (mosLsi_) or the Varn tool, which takes the same
// commands (mosVarn_ runs the same operations with it).
#pragma once

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/mos_media.h"

#define MOS_LSI__STORCLI_PATH "/opt/MegaRAID/storcli/storcli64"
#define MOS_LSI__VOSKCLI_PATH "/opt/MegaRAID/voskcli/voskcli64"

typedef enum MosLsi_Type : UINT32 {
    MOS_LSI__STORCLI = 0,
    MOS_LSI__VOSKCLI = 1,
} MosLsi_Type;

// The physical drive of virtual drive vd on controller: its enclosure and
// slot and its device id, each asked for by a non-NULL pointer.
// MOS_RC__SUCCESS when the tool reported success and every value asked for
// was found; MOS_RC__ERROR when the tool failed, a value asked for does not
// parse or is missing, or success is not reported; MOS_RC__TIMEOUT.
Mos_RC mosLsi_GetPDfromVD(MosLsi_Type type, UINT32 controller, UINT32 vd, UINT32 *pEnclosure, UINT32 *pSlot,
                          UINT32 *pDeviceId, BOOL bPrintError);
// The device id of the disk behind devPath (its SCSI target id is the
// virtual drive on controller 0).
Mos_RC mosLsi_GetDiskId(MosLsi_Type type, const CHAR_A *devPath, UINT32 *pDiskId, BOOL bPrintError);
// Starts (isStop FALSE) or stops the locate LED of the disk's physical drive.
Mos_RC mosLsi_locateDisk(MosLsi_Type type, const CHAR_A *devPath, BOOL isStop, BOOL bPrintError);
// The controller record of controller (cleared first, kept as far as filled).
Mos_RC mosLsi_getRaidInfo(MosLsi_Type type, UINT32 controller, MosMedia_RaidController *pRaidInfo,
                          BOOL bPrintError);
// The virtual-disk record of the disk (cleared first).
Mos_RC mosLsi_getRaidVdiskInfo(MosLsi_Type type, const CHAR_A *devPath, MosMedia_InfrequentRaidVdiskMetadata *pVdisk,
                               BOOL bPrintError);

// The same operations with the Varn tool.
Mos_RC mosVarn_GetPDfromVD(UINT32 controller, UINT32 vd, UINT32 *pEnclosure, UINT32 *pSlot, UINT32 *pDeviceId,
                           BOOL bPrintError);
Mos_RC mosVarn_GetDiskId(const CHAR_A *devPath, UINT32 *pDiskId, BOOL bPrintError);
Mos_RC mosVarn_locateDisk(const CHAR_A *devPath, BOOL isStop, BOOL bPrintError);
Mos_RC mosVarn_getRaidInfo(UINT32 controller, MosMedia_RaidController *pRaidInfo, BOOL bPrintError);
Mos_RC mosVarn_getRaidVdiskInfo(const CHAR_A *devPath, MosMedia_InfrequentRaidVdiskMetadata *pVdisk,
                                BOOL bPrintError);
