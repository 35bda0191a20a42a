// Queries of HP Smart Array controllers through their command-line tool.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/mos_media.h"

#define MOS_HP__TOOL_PATH "/opt/hp/hpssacli/bld/hpssacli"
// Controllers looked at, at most.
#define MOS_HP_NUM_CONTROLLERS 2
// An array's name: at most 9 characters.
#define MOS_HP__ARRAY_NAME_LEN 10
// Indexes of "cciss,N" tried when looking for a disk's index: 0 to 127.
#define MOS_HP__MAX_CCISS_INDEXES 128

// The slots of the controllers, in the tool's order (at most
// MOS_HP_NUM_CONTROLLERS). MOS_RC__ERROR when none is listed or a slot does
// not parse.
Mos_RC mosHp_GetControllers(UINT32 pSlots[MOS_HP_NUM_CONTROLLERS], UINT32 *pNumSlots, BOOL bPrintError);
// The controller slot, logical drive and array that hold devPath: the first
// controller that lists it. MOS_RC__ERROR when none does.
Mos_RC mosHp_searchDevice(const CHAR_A *devPath, UINT32 *pSlot, UINT32 *pLogicalDrive,
                          CHAR_A arrayName[MOS_HP__ARRAY_NAME_LEN], BOOL bPrintError);
// The serial number of the one physical disk of an array (MOS_MEDIA__NAME_LEN).
// MOS_RC__INVALID when the array holds more than one; MOS_RC__ERROR for none.
Mos_RC mosHp_GetArraySerial(UINT32 slot, const CHAR_A *arrayName, CHAR_A serial[MOS_MEDIA__NAME_LEN],
                            BOOL bPrintError);
// The index N under which the plug-in reaches the disk as "cciss,N": the one
// whose serial number is that of the disk's array. MOS_RC__ERROR when no
// index up to MOS_HP__MAX_CCISS_INDEXES - 1 matches; the search's or the
// plug-in's failure otherwise.
Mos_RC mosHp_searchDeviceCcissIndex(const CHAR_A *devPath, UINT32 *pIndex, BOOL bPrintError);
// Switches the LED of the disk's logical drive on (isStop FALSE) or off.
Mos_RC mosHp_locateDisk(const CHAR_A *devPath, BOOL isStop, BOOL bPrintError);
// The controller record of the controller-th controller listed (cleared first).
Mos_RC mosHp_getRaidInfo(UINT32 controller, MosMedia_RaidController *pRaidInfo, BOOL bPrintError);
// The virtual-disk record of the disk's logical drive (cleared first).
Mos_RC mosHp_getRaidVdiskInfo(const CHAR_A *devPath, MosMedia_InfrequentRaidVdiskMetadata *pVdisk,
                              BOOL bPrintError);
