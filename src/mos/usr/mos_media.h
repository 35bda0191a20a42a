// The media queries: what a local disk is (identity, seldom-changing state,
// SMART attributes) and, for a virtual disk of a RAID controller, the
// controller and the virtual disk; and the disk's locate LED. SMART data come
// from the plug-in "./smart.so"; RAID data from the controller vendors' tools
// (mos_media_tool.h). Nothing in the server starts the service: the layer
// keeps its switches, and the operations are offered to a program that does.
#pragma once

#include <cstddef>

#include "mos_rc.h"
#include "mos_types.h"

// Text fields hold their size less one characters and a NUL.
#define MOS_MEDIA__NAME_LEN 41
#define MOS_MEDIA__FIRMWARE_LEN 16
#define MOS_MEDIA__SMART_ATT_NUM 256
// Buffer of mosMedia_GetSmartAttName.
#define MOS_MEDIA__SMART_NAMES_LEN 50
// The device type string handed to the plug-in ("scsi", "cciss,3", ...).
#define MOS_MEDIA__DEV_TYPE_LEN 20
// Buffers handed to the plug-in are this large and zeroed: it writes texts of
// its own length, which are cut to the record's fields afterwards.
#define MOS_MEDIA__PLUGIN_BUF_LEN 256
// The plug-in's texts kept: vendor, model and serial number; firmware.
#define MOS_MEDIA__PLUGIN_NAME_CUT 40
#define MOS_MEDIA__PLUGIN_FIRMWARE_CUT 8
// A threshold the plug-in leaves at this value was not reported.
#define MOS_MEDIA__NO_THRESHOLD (-1)

typedef enum MosMedia_DeviceType : UINT32 {
    DEVICE_TYPE__UNKNOWN = 0,
    DEVICE_TYPE__SCSI = 1,
    DEVICE_TYPE__ATA = 2,
} MosMedia_DeviceType;

typedef enum MosMedia_MediaType : UINT32 {
    MEDIA_TYPE__UNKNOWN = 0,
    MEDIA_TYPE__SSD = 1,
    MEDIA_TYPE__HDD = 2,
    MEDIA_TYPE__FLASH = 3,
    MEDIA_TYPE__NVRAM = 4,
} MosMedia_MediaType;

typedef enum MosMedia_SmartAttributeState : UINT32 {
    SMART_ATTRIBUTE_STATE__NEVER_FAILED = 0,
    SMART_ATTRIBUTE_STATE__FAILED_NOW = 1,
    SMART_ATTRIBUTE_STATE__FAILED_PAST = 2,
} MosMedia_SmartAttributeState;

typedef enum MosMedia_SupportedRaidCtrls : UINT32 {
    RAID_CTRL__LSI = 0,
    RAID_CTRL__HP = 1,
    RAID_CTRL__VARN = 2,
    RAID_CTRL__NOT_SUPPORTED = 3,
} MosMedia_SupportedRaidCtrls;

typedef enum MosMedia_MetadataFrequency : UINT32 {
    MEDIA_FREQ__FREQ = 0,   // SMART attributes only
    MEDIA_FREQ__INFREQ = 1, // infrequent part only
    MEDIA_FREQ__ALL = 2,
} MosMedia_MetadataFrequency;

// The records below travel whole between the installation agent and the
// data server: little-endian, laid out as natural alignment would, with the
// gaps that alignment leaves written out.

typedef struct MOS_PACKED _MosMedia_SmartAtt {
    INT32 smartValue;
    INT32 worstValue;
    INT32 threshold;
    BOOL isInitialized;
} MosMedia_SmartAtt;
static_assert(sizeof(MosMedia_SmartAtt) == 16);
static_assert(offsetof(MosMedia_SmartAtt, smartValue) == 0);
static_assert(offsetof(MosMedia_SmartAtt, worstValue) == 4);
static_assert(offsetof(MosMedia_SmartAtt, threshold) == 8);
static_assert(offsetof(MosMedia_SmartAtt, isInitialized) == 12);

typedef struct MOS_PACKED _MosMedia_ConstMetadata {
    CHAR_A model[MOS_MEDIA__NAME_LEN];
    CHAR_A serialNumber[MOS_MEDIA__NAME_LEN];
    UINT8 rsvd0[2];
    MosMedia_DeviceType devType;
    MosMedia_MediaType mediaType;
    CHAR_A vendor[MOS_MEDIA__NAME_LEN];
    CHAR_A raidControllerSerialNumber[MOS_MEDIA__NAME_LEN];
    UINT8 padding[256];
    UINT8 rsvd1[2];
} MosMedia_ConstMetadata;
static_assert(sizeof(MosMedia_ConstMetadata) == 432);
static_assert(offsetof(MosMedia_ConstMetadata, model) == 0);
static_assert(offsetof(MosMedia_ConstMetadata, serialNumber) == 41);
static_assert(offsetof(MosMedia_ConstMetadata, devType) == 84);
static_assert(offsetof(MosMedia_ConstMetadata, mediaType) == 88);
static_assert(offsetof(MosMedia_ConstMetadata, vendor) == 92);
static_assert(offsetof(MosMedia_ConstMetadata, raidControllerSerialNumber) == 133);
static_assert(offsetof(MosMedia_ConstMetadata, padding) == 174);

typedef struct MOS_PACKED _MosMedia_InfrequentRaidVdiskMetadata {
    CHAR_A status[12];
    CHAR_A type[8];
    CHAR_A cache[20];
    UINT8 padding[64];
} MosMedia_InfrequentRaidVdiskMetadata;
static_assert(sizeof(MosMedia_InfrequentRaidVdiskMetadata) == 104);
static_assert(offsetof(MosMedia_InfrequentRaidVdiskMetadata, status) == 0);
static_assert(offsetof(MosMedia_InfrequentRaidVdiskMetadata, type) == 12);
static_assert(offsetof(MosMedia_InfrequentRaidVdiskMetadata, cache) == 20);
static_assert(offsetof(MosMedia_InfrequentRaidVdiskMetadata, padding) == 40);

typedef struct MOS_PACKED _MosMedia_InfrequentMetadata {
    CHAR_A firmwareVersion[MOS_MEDIA__FIRMWARE_LEN];
    UINT64 capacity;
    UINT64 logicalSectorSize;
    UINT64 physicalSectorSize;
    MosMedia_SmartAttributeState aggregatedState;
    MosMedia_SmartAtt temperature;
    MosMedia_SmartAtt ssdEndOfLife;
    MosMedia_InfrequentRaidVdiskMetadata raidVdiskMetadata;
    BOOL cacheLookAhead;
    BOOL writeCache;
    BOOL ataSecurity;
    UINT8 padding[256];
} MosMedia_InfrequentMetadata;
static_assert(sizeof(MosMedia_InfrequentMetadata) == 448);
static_assert(offsetof(MosMedia_InfrequentMetadata, firmwareVersion) == 0);
static_assert(offsetof(MosMedia_InfrequentMetadata, capacity) == 16);
static_assert(offsetof(MosMedia_InfrequentMetadata, logicalSectorSize) == 24);
static_assert(offsetof(MosMedia_InfrequentMetadata, physicalSectorSize) == 32);
static_assert(offsetof(MosMedia_InfrequentMetadata, aggregatedState) == 40);
static_assert(offsetof(MosMedia_InfrequentMetadata, temperature) == 44);
static_assert(offsetof(MosMedia_InfrequentMetadata, ssdEndOfLife) == 60);
static_assert(offsetof(MosMedia_InfrequentMetadata, raidVdiskMetadata) == 76);
static_assert(offsetof(MosMedia_InfrequentMetadata, cacheLookAhead) == 180);
static_assert(offsetof(MosMedia_InfrequentMetadata, writeCache) == 184);
static_assert(offsetof(MosMedia_InfrequentMetadata, ataSecurity) == 188);
static_assert(offsetof(MosMedia_InfrequentMetadata, padding) == 192);

typedef struct MOS_PACKED _MosMedia_FrequentMetadata {
    MosMedia_SmartAtt normSmartValues[MOS_MEDIA__SMART_ATT_NUM]; // indexed by SMART attribute id
    UINT8 padding[64];
} MosMedia_FrequentMetadata;
static_assert(sizeof(MosMedia_FrequentMetadata) == 4160);
static_assert(offsetof(MosMedia_FrequentMetadata, normSmartValues) == 0);
static_assert(offsetof(MosMedia_FrequentMetadata, padding) == 4096);

typedef struct MOS_PACKED _MosMedia_Metadata {
    MosMedia_ConstMetadata constMetadata;
    MosMedia_InfrequentMetadata infrequentMetadata;
    MosMedia_FrequentMetadata frequentMetadata;
    UINT8 padding[512];
} MosMedia_Metadata;
static_assert(sizeof(MosMedia_Metadata) == 5552);
static_assert(offsetof(MosMedia_Metadata, constMetadata) == 0);
static_assert(offsetof(MosMedia_Metadata, infrequentMetadata) == 432);
static_assert(offsetof(MosMedia_Metadata, frequentMetadata) == 880);
static_assert(offsetof(MosMedia_Metadata, padding) == 5040);

typedef struct MOS_PACKED _MosMedia_RaidController {
    CHAR_A model[MOS_MEDIA__NAME_LEN];
    CHAR_A vendor[MOS_MEDIA__NAME_LEN];
    CHAR_A serialNumber[MOS_MEDIA__NAME_LEN];
    CHAR_A firmwareVersion[16];
    CHAR_A driverVersion[16];
    CHAR_A driverName[MOS_MEDIA__NAME_LEN];
    CHAR_A pciAddress[14];
    CHAR_A status[12];
    CHAR_A batteryStatus[12];
    UINT8 padding[64];
} MosMedia_RaidController;
static_assert(sizeof(MosMedia_RaidController) == 298);
static_assert(offsetof(MosMedia_RaidController, model) == 0);
static_assert(offsetof(MosMedia_RaidController, vendor) == 41);
static_assert(offsetof(MosMedia_RaidController, serialNumber) == 82);
static_assert(offsetof(MosMedia_RaidController, firmwareVersion) == 123);
static_assert(offsetof(MosMedia_RaidController, driverVersion) == 139);
static_assert(offsetof(MosMedia_RaidController, driverName) == 155);
static_assert(offsetof(MosMedia_RaidController, pciAddress) == 196);
static_assert(offsetof(MosMedia_RaidController, status) == 210);
static_assert(offsetof(MosMedia_RaidController, batteryStatus) == 222);
static_assert(offsetof(MosMedia_RaidController, padding) == 234);

// The SMART plug-in's three functions, resolved by these names. Each returns
// 0 on success. Texts are written into buffers of MOS_MEDIA__PLUGIN_BUF_LEN.
#define MOS_MEDIA__SMART_GET_CONST_NAME "smartWrap_GetConstMetadata"
#define MOS_MEDIA__SMART_GET_INFREQ_NAME "smartWrap_GetInfreqMetadata"
#define MOS_MEDIA__SMART_GET_DATA_NAME "smartWrap_GetSmartData"
typedef int (*MosMedia_SmartGetConstMetadataFunc)(const CHAR_A *pPath, const CHAR_A *pType, CHAR_A *pVendor,
                                                  CHAR_A *pModel, CHAR_A *pSerialNumber, int *pDevType, int *pRpm,
                                                  void *pReserved1, void *pReserved2);
typedef int (*MosMedia_SmartGetInfreqMetadataFunc)(
    const CHAR_A *pPath, const CHAR_A *pType, CHAR_A *pFirmware, int *pCacheLookAhead, int *pWriteCache,
    int *pAtaSecurity, UINT64 *pCapacity, UINT64 *pLogicalSectorSize, UINT64 *pPhysicalSectorSize,
    int *pIsMediaFailing, int *pTemperature, int *pWorstTemperature, int *pTemperatureThreshold,
    int *pSsdEndOfLife, int *pWorstSsdEndOfLife, int *pSsdEndOfLifeThreshold);
typedef int (*MosMedia_SmartGetSmartDataFunc)(const CHAR_A *pPath, const CHAR_A *pType,
                                              int values[MOS_MEDIA__SMART_ATT_NUM],
                                              int worst[MOS_MEDIA__SMART_ATT_NUM],
                                              int thresholds[MOS_MEDIA__SMART_ATT_NUM]);

typedef struct _MosMedia_InitParams {
    BOOL bEnableLsiGeneralInfoQuery;
    BOOL bEnableHpGeneralInfoQuery;
    BOOL bEnableVarnGeneralInfoQuery;
    BOOL bEnableLsiVirtualDiskQuery;
    BOOL bEnableHpVirtualDiskQuery;
    BOOL bEnableVarnVirtualDiskQuery;
} MosMedia_InitParams;

typedef struct _MosMediaLayer {
    MosMedia_InitParams params;
} MosMediaLayer;

// Clears the layer and keeps the switches of pParams (NULL: all off).
// MOS_RC__SUCCESS.
Mos_RC mosMediaLayer_Create(const MosMedia_InitParams *pParams);
// Nothing to release.
void mosMediaLayer_Destroy(void);
// The switches in force.
const MosMedia_InitParams *mosMediaLayer_GetParams(void);

// Opens "./smart.so" (from the working directory) and resolves its three
// functions. MOS_RC__LDAP_UNINITIALIZED when it cannot be opened or a
// function is missing (the plug-in is closed again); MOS_RC__ERROR when it is
// open already.
Mos_RC mosMedia_Init(void);
// Closes the plug-in (nothing when it is not open).
void mosMedia_Destroy(void);

// Fills the parts of *pMetadata that freq asks for (the constant part
// always), and, for a virtual disk of a known controller with an infrequent
// part asked for, the controller record *pRaidMetadata (may be NULL).
// MOS_RC__SUCCESS when every part asked for was filled; MOS_RC__ERROR when
// the path is refused or a part failed (the others are still filled); the
// plug-in's code when neither "scsi" nor "ata" gives the constant part.
Mos_RC mosMedia_FillMetadata(const CHAR_A *devPath, MosMedia_Metadata *pMetadata,
                             MosMedia_RaidController *pRaidMetadata, MosMedia_MetadataFrequency freq,
                             BOOL bPrintError);
// Switches the disk's locate LED on (isStop FALSE) or off.
// MOS_RC__INVALID_DEVICE_PATH for a refused path; MOS_RC__ERROR for a vendor
// without LED support; else the plug-in's or the tool's result.
Mos_RC mosMedia_locateDisk(const CHAR_A *devPath, BOOL isStop);
// The controller family by the vendor text's beginning, in any case.
MosMedia_SupportedRaidCtrls mosMedia_GetSupportedRaid(const CHAR_A *vendor);
// The plug-in's device type for a disk behind a controller ("cciss,N",
// "megaraid,N") into pDevType (MOS_MEDIA__DEV_TYPE_LEN); MOS_RC__ERROR when
// the family's virtual-disk switch is off, the family is not supported or the
// disk is not found, or the tool's code.
Mos_RC mosMedia_GetDevType(const CHAR_A *devPath, MosMedia_SupportedRaidCtrls raidType, CHAR_A *pDevType,
                           BOOL bPrintError);
// The controller record of controller 0 (general switch) and the virtual-disk
// record of the disk (virtual-disk switch, pVdiskInfo not NULL). The general
// query's failure is returned at once; else the virtual-disk result, or the
// general one when no virtual disk is asked for (MOS_RC__ERROR when neither
// ran).
Mos_RC mosMedia_GetRaidInfo(const CHAR_A *devPath, MosMedia_SupportedRaidCtrls raidType,
                            MosMedia_RaidController *pRaidInfo, MosMedia_InfrequentRaidVdiskMetadata *pVdiskInfo,
                            BOOL bPrintError);
// TRUE, with the canonical path in realPath, only when devPath exists, is not
// a symbolic link, and its canonical form lies below "/dev/" and fits
// realPathSize.
BOOL mosMedia_GetRealPath(const CHAR_A *devPath, CHAR_A *realPath, UINT32 realPathSize);
// The SCSI address of a device (opened read-only); each out-parameter may be
// NULL. MOS_RC__ERROR when it cannot be opened or has no SCSI address.
Mos_RC mosMedia_FindScsiID(const CHAR_A *dev, UINT8 *pScsiHost, UINT8 *pScsiBus, UINT8 *pScsiTarget,
                           UINT8 *pScsiLun);
// The name of a SMART attribute into pNameBuffer (MOS_MEDIA__SMART_NAMES_LEN,
// always terminated); "UNKNOWN" for an id without one.
void mosMedia_GetSmartAttName(UINT32 smartId, CHAR_A *pNameBuffer);

// Asks the plug-in for the constant part of devPath as device type pType
// into *pConst (cleared first). MOS_RC__ERROR when the plug-in is not open
// or answers non-zero.
Mos_RC mosMedia_GetConstMetadata(const CHAR_A *devPath, const CHAR_A *pType, MosMedia_ConstMetadata *pConst);

// Test seam: where the tools are, how long they may run, and how a device's
// SCSI address is found. Defaults as specified; NULL members keep them.
typedef Mos_RC (*MosMedia_FindScsiIdFunc)(const CHAR_A *dev, UINT8 *pScsiHost, UINT8 *pScsiBus, UINT8 *pScsiTarget,
                                          UINT8 *pScsiLun);
typedef struct _MosMedia_TestSeam {
    const CHAR_A *pLsiToolPath;
    const CHAR_A *pVarnToolPath;
    const CHAR_A *pHpToolPath;
    UINT32 toolTimeoutSec; // 0: the default
    MosMedia_FindScsiIdFunc findScsiId;
} MosMedia_TestSeam;
// Replaces the seam (NULL: back to the defaults). The strings must outlive it.
void mosMedia_SetTestSeam(const MosMedia_TestSeam *pSeam);
// The seam in force, defaults filled in.
const MosMedia_TestSeam *mosMedia_GetSeam(void);
