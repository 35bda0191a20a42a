/*
 * Identifies a local disk and collects its state by combining a dynamically loaded SMART plug-in
 * with RAID controller tools. A metadata request canonicalises the path and probes the plug-in as
 * "scsi", then "ata". The vendor text that comes back decides whether a controller tool is asked
 * for the disk's index, with which the plug-in is queried again; the device type that answered
 * then serves the remaining plug-in queries. File-level globals hold the layer switches, the test
 * seam and the plug-in handle. The plug-in must be open before its queries can succeed, and a
 * controller family's switches must be on before metadata requests consult its tool.
 */
#include "usr/mos_media.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <scsi/scsi.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "usr/linux/mos_hp.h"
#include "usr/linux/mos_lsi.h"
#include "usr/linux/mos_process.h"
#include "mos_assert.h"
#include "usr/mos_dynamic_lib.h"
#include "usr/mos_trace.h"

static MosMediaLayer mosMediaLayer_G;

Mos_RC mosMediaLayer_Create(const MosMedia_InitParams *pParams)
{
    // Clearing first means that a NULL pParams leaves each switch off, and that nothing survives
    // from an earlier create.
    memset(&mosMediaLayer_G, 0, sizeof(mosMediaLayer_G));
    if (pParams != nullptr) {
        mosMediaLayer_G.params = *pParams;
    }
    return MOS_RC__SUCCESS;
}

// The switches are left as they were, so mosMediaLayer_GetParams still answers them until the next
// create.
void mosMediaLayer_Destroy(void)
{
}

// The pointer refers to the layer's own static record: it never dangles, but a later create
// changes what it shows.
const MosMedia_InitParams *mosMediaLayer_GetParams(void)
{
    return &mosMediaLayer_G.params;
}

// ---- Test seam ----

static const MosMedia_TestSeam mosMedia_DefaultSeam_G = {
    MOS_LSI__STORCLI_PATH, MOS_LSI__VOSKCLI_PATH, MOS_HP__TOOL_PATH, MOS_PROCESS__TIMEOUT_SEC, mosMedia_FindScsiID,
};
static MosMedia_TestSeam mosMedia_Seam_G = mosMedia_DefaultSeam_G;

// Each member left NULL or 0 falls back to the default, not to the value of an earlier call.
// Setting only pHpToolPath and then only toolTimeoutSec therefore ends with the default HP path
// again.
void mosMedia_SetTestSeam(const MosMedia_TestSeam *pSeam)
{
    const MosMedia_TestSeam &def = mosMedia_DefaultSeam_G;
    if (pSeam == nullptr) {
        mosMedia_Seam_G = def;
        return;
    }
    mosMedia_Seam_G.pLsiToolPath = pSeam->pLsiToolPath != nullptr ? pSeam->pLsiToolPath : def.pLsiToolPath;
    mosMedia_Seam_G.pVarnToolPath = pSeam->pVarnToolPath != nullptr ? pSeam->pVarnToolPath : def.pVarnToolPath;
    mosMedia_Seam_G.pHpToolPath = pSeam->pHpToolPath != nullptr ? pSeam->pHpToolPath : def.pHpToolPath;
    mosMedia_Seam_G.toolTimeoutSec = pSeam->toolTimeoutSec != 0 ? pSeam->toolTimeoutSec : def.toolTimeoutSec;
    mosMedia_Seam_G.findScsiId = pSeam->findScsiId != nullptr ? pSeam->findScsiId : def.findScsiId;
}

// Hands out the live record rather than a copy, so a pointer kept by a caller sees later changes
// of the seam.
const MosMedia_TestSeam *mosMedia_GetSeam(void)
{
    return &mosMedia_Seam_G;
}

// ---- The SMART plug-in ----

typedef struct _MosSmartLibraries {
    // A NULL handle is the mark of a closed plug-in. The library id is set once by the initialiser
    // and survives closing, which lets mosMedia_Init open the same library again.
    MosDynamicLibData lib;
    // The three function pointers point into the loaded library and are usable only while the
    // handle is open. Outside mosMedia_Init they are either all set or all NULL.
    MosMedia_SmartGetConstMetadataFunc getConstMetadata;
    MosMedia_SmartGetInfreqMetadataFunc getInfreqMetadata;
    MosMedia_SmartGetSmartDataFunc getSmartData;
} MosSmartLibraries;

static MosSmartLibraries mosSmartLibraries_G = {{nullptr, MOS_DYNAMIC_LIBRARY_ID__SMARTCTL}, nullptr, nullptr,
                                                nullptr};

// Serves both the normal shutdown and the failure paths of mosMedia_Init, so it accepts a plug-in
// that is closed or only partly resolved.
static void mosMedia_CloseSmart(void)
{
    if (mosSmartLibraries_G.lib.handle != nullptr) {
        mosDynamicLib_Close(mosSmartLibraries_G.lib.handle);
    }
    mosSmartLibraries_G.lib.handle = nullptr;
    // The query functions test these pointers and not the handle; left set, they would lead a
    // later query into a library that has been closed.
    mosSmartLibraries_G.getConstMetadata = nullptr;
    mosSmartLibraries_G.getInfreqMetadata = nullptr;
    mosSmartLibraries_G.getSmartData = nullptr;
}

Mos_RC mosMedia_Init(void)
{
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Initializing SMART library.");
    MosSmartLibraries &smart = mosSmartLibraries_G;
    // Opening again would overwrite the only copy of the handle, and the first one could then no
    // longer be closed.
    if (smart.lib.handle != nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Library %d is already open", (int)smart.lib.libraryId);
        return MOS_RC__ERROR;
    }
    smart.lib.handle = mosDynamicLib_Open(smart.lib.libraryId);
    if (smart.lib.handle == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to open SMART dynamic libraries");
        mosMedia_CloseSmart();
        return MOS_RC__LDAP_UNINITIALIZED;
    }
    smart.getConstMetadata = reinterpret_cast<MosMedia_SmartGetConstMetadataFunc>(
        mosDynamicLib_Load(smart.lib.handle, MOS_MEDIA__SMART_GET_CONST_NAME));
    smart.getInfreqMetadata = reinterpret_cast<MosMedia_SmartGetInfreqMetadataFunc>(
        mosDynamicLib_Load(smart.lib.handle, MOS_MEDIA__SMART_GET_INFREQ_NAME));
    smart.getSmartData = reinterpret_cast<MosMedia_SmartGetSmartDataFunc>(
        mosDynamicLib_Load(smart.lib.handle, MOS_MEDIA__SMART_GET_DATA_NAME));
    // Resolution is all or nothing: one missing symbol closes the library and clears the pointers
    // that were found, so no query runs against a partial plug-in.
    if (smart.getConstMetadata == nullptr || smart.getInfreqMetadata == nullptr || smart.getSmartData == nullptr) {
        MOS_ERROR(MOS_COMP_MOS, "Failed to load SMART functions");
        mosMedia_CloseSmart();
        return MOS_RC__LDAP_UNINITIALIZED;
    }
    return MOS_RC__SUCCESS;
}

void mosMedia_Destroy(void)
{
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Closing SMART library.");
    mosMedia_CloseSmart();
}

// Copies at most cut characters of the plug-in's text into a field.
static void mosMedia_CutText(CHAR_A *pDest, size_t destSize, const CHAR_A *pSrc, size_t cut)
{
    // The cut must leave one byte for the terminator: names keep 40 characters in 41 bytes,
    // firmware keeps 8 in 16.
    MOS_ASSERT(cut < destSize);
    // strnlen looks at no more than cut characters, so a text of 60 characters copies its first 40
    // and a text of 5 copies 5.
    const size_t len = strnlen(pSrc, cut);
    memcpy(pDest, pSrc, len);
    pDest[len] = '\0';
}

Mos_RC mosMedia_GetConstMetadata(const CHAR_A *devPath, const CHAR_A *pType, MosMedia_ConstMetadata *pConst)
{
    // Clearing before the first check gives the caller an all-zero record on every failure. It
    // also wipes whatever was there, which is why mosMedia_FillConst does its second query into a
    // separate record.
    memset(pConst, 0, sizeof(*pConst));
    if (mosSmartLibraries_G.getConstMetadata == nullptr) {
        return MOS_RC__ERROR;
    }
    // The plug-in is given roomy buffers instead of the record's 41-byte fields, because it writes
    // texts of its own length.
    CHAR_A vendor[MOS_MEDIA__PLUGIN_BUF_LEN] = {};
    CHAR_A model[MOS_MEDIA__PLUGIN_BUF_LEN] = {};
    CHAR_A serial[MOS_MEDIA__PLUGIN_BUF_LEN] = {};
    int devType = 0;
    int rpm = 0;
    if (mosSmartLibraries_G.getConstMetadata(devPath, pType, vendor, model, serial, &devType, &rpm, nullptr,
                                             nullptr) != 0) {
        return MOS_RC__ERROR;
    }
    // A plug-in that fills a buffer to its end leaves no NUL: the last byte
    // is ours.
    vendor[sizeof(vendor) - 1] = model[sizeof(model) - 1] = serial[sizeof(serial) - 1] = '\0';
    mosMedia_CutText(pConst->vendor, sizeof(pConst->vendor), vendor, MOS_MEDIA__PLUGIN_NAME_CUT);
    mosMedia_CutText(pConst->model, sizeof(pConst->model), model, MOS_MEDIA__PLUGIN_NAME_CUT);
    mosMedia_CutText(pConst->serialNumber, sizeof(pConst->serialNumber), serial, MOS_MEDIA__PLUGIN_NAME_CUT);
    // Zero from the plug-in means ATA and any other value SCSI, so DEVICE_TYPE__UNKNOWN remains
    // only in a record whose query failed.
    pConst->devType = devType == 0 ? DEVICE_TYPE__ATA : DEVICE_TYPE__SCSI;
    // The rotation rate doubles as the media kind: 1 stands for a non-rotating disk, 7200 gives
    // MEDIA_TYPE__HDD, and 0 or a negative value gives MEDIA_TYPE__UNKNOWN.
    pConst->mediaType = rpm == 1 ? MEDIA_TYPE__SSD : (rpm > 1 ? MEDIA_TYPE__HDD : MEDIA_TYPE__UNKNOWN);
    return MOS_RC__SUCCESS;
}

// An attribute reported with a threshold; one without stays not initialised.
static void mosMedia_SetAtt(MosMedia_SmartAtt *pAtt, int value, int worst, int threshold)
{
    // The record was cleared by the caller, so returning here leaves isInitialized FALSE and the
    // three numbers zero; readers must check the flag before they use them.
    if (threshold == MOS_MEDIA__NO_THRESHOLD) {
        return;
    }
    pAtt->smartValue = value;
    pAtt->worstValue = worst;
    pAtt->threshold = threshold;
    pAtt->isInitialized = TRUE;
}

// Follows the same pattern as mosMedia_GetConstMetadata: clear, query into locals, then convert.
// The record is filled only after the plug-in has answered 0, so a failure leaves it all zero,
// including raidVdiskMetadata, which mosMedia_FillMetadata sets afterwards.
static Mos_RC mosMedia_GetInfreqMetadata(const CHAR_A *devPath, const CHAR_A *pType,
                                         MosMedia_InfrequentMetadata *pInfreq)
{
    memset(pInfreq, 0, sizeof(*pInfreq));
    if (mosSmartLibraries_G.getInfreqMetadata == nullptr) {
        return MOS_RC__ERROR;
    }
    CHAR_A firmware[MOS_MEDIA__PLUGIN_BUF_LEN] = {};
    int cacheLookAhead = 0, writeCache = 0, ataSecurity = 0, isMediaFailing = 0;
    UINT64 capacity = 0, logicalSectorSize = 0, physicalSectorSize = 0;
    // The thresholds start at the "not reported" mark, so an attribute that the plug-in does not
    // touch is skipped by mosMedia_SetAtt instead of being recorded as zeros.
    int temperature = 0, worstTemperature = 0, temperatureThreshold = MOS_MEDIA__NO_THRESHOLD;
    int ssdEndOfLife = 0, worstSsdEndOfLife = 0, ssdEndOfLifeThreshold = MOS_MEDIA__NO_THRESHOLD;
    if (mosSmartLibraries_G.getInfreqMetadata(devPath, pType, firmware, &cacheLookAhead, &writeCache, &ataSecurity,
                                              &capacity, &logicalSectorSize, &physicalSectorSize, &isMediaFailing,
                                              &temperature, &worstTemperature, &temperatureThreshold,
                                              &ssdEndOfLife, &worstSsdEndOfLife, &ssdEndOfLifeThreshold) != 0) {
        return MOS_RC__ERROR;
    }
    firmware[sizeof(firmware) - 1] = '\0';
    mosMedia_CutText(pInfreq->firmwareVersion, sizeof(pInfreq->firmwareVersion), firmware,
                     MOS_MEDIA__PLUGIN_FIRMWARE_CUT);
    pInfreq->capacity = capacity;
    pInfreq->logicalSectorSize = logicalSectorSize;
    pInfreq->physicalSectorSize = physicalSectorSize;
    // The plug-in gives only a yes or no, so SMART_ATTRIBUTE_STATE__FAILED_PAST is never produced
    // here.
    pInfreq->aggregatedState = isMediaFailing ? SMART_ATTRIBUTE_STATE__FAILED_NOW : SMART_ATTRIBUTE_STATE__NEVER_FAILED;
    // Any non-zero int from the plug-in is reduced to exactly TRUE, since the record travels
    // between programs.
    pInfreq->cacheLookAhead = cacheLookAhead ? TRUE : FALSE;
    pInfreq->writeCache = writeCache ? TRUE : FALSE;
    pInfreq->ataSecurity = ataSecurity ? TRUE : FALSE;
    mosMedia_SetAtt(&pInfreq->temperature, temperature, worstTemperature, temperatureThreshold);
    mosMedia_SetAtt(&pInfreq->ssdEndOfLife, ssdEndOfLife, worstSsdEndOfLife, ssdEndOfLifeThreshold);
    return MOS_RC__SUCCESS;
}

static Mos_RC mosMedia_GetSmartData(const CHAR_A *devPath, const CHAR_A *pType, MosMedia_FrequentMetadata *pFreq)
{
    memset(pFreq, 0, sizeof(*pFreq));
    if (mosSmartLibraries_G.getSmartData == nullptr) {
        return MOS_RC__ERROR;
    }
    int values[MOS_MEDIA__SMART_ATT_NUM] = {};
    int worst[MOS_MEDIA__SMART_ATT_NUM] = {};
    // Zero is a legitimate threshold, so unlike the two arrays above this one cannot rely on zero
    // initialisation; the loop below gives each entry the "not reported" mark.
    int thresholds[MOS_MEDIA__SMART_ATT_NUM];
    for (int &threshold : thresholds) {
        threshold = MOS_MEDIA__NO_THRESHOLD;
    }
    if (mosSmartLibraries_G.getSmartData(devPath, pType, values, worst, thresholds) != 0) {
        return MOS_RC__ERROR;
    }
    for (UINT32 id = 0; id < MOS_MEDIA__SMART_ATT_NUM; id++) {
        // Every negative threshold is skipped here, a wider test than the one for
        // MOS_MEDIA__NO_THRESHOLD in mosMedia_SetAtt. With thresholds[5] at 10, normSmartValues[5]
        // is filled and flagged; with -1 or -7 it stays zero and unflagged.
        if (thresholds[id] >= 0) {
            mosMedia_SetAtt(&pFreq->normSmartValues[id], values[id], worst[id], thresholds[id]);
        }
    }
    return MOS_RC__SUCCESS;
}

// ---- Device paths ----

BOOL mosMedia_GetRealPath(const CHAR_A *devPath, CHAR_A *realPath, UINT32 realPathSize)
{
    // lstat looks at the last component itself, where stat would follow it, so a link such as
    // those below /dev/disk/by-id is refused even though its target is a device.
    struct stat st;
    if (devPath == nullptr || lstat(devPath, &st) != 0 || S_ISLNK(st.st_mode)) {
        return FALSE;
    }
    // A prefix test on the text given lets "/dev/../etc/shadow" and "/devfoo"
    // through; the canonical form cannot play such tricks.
    CHAR_A canonical[PATH_MAX];
    // realpath resolves links in the parent directories as well as "." and "..", and it needs a
    // buffer of PATH_MAX bytes. The trailing slash in the prefix keeps "/dev" itself out.
    if (realpath(devPath, canonical) == nullptr || strncmp(canonical, "/dev/", 5) != 0) {
        return FALSE;
    }
    const size_t len = strlen(canonical);
    // The terminator counts too: "/dev/sda" has 8 characters and needs a realPathSize of at least
    // 9. A path that is too long is refused, not shortened, since a shortened one could name
    // another device.
    if (len + 1 > realPathSize) {
        return FALSE;
    }
    memcpy(realPath, canonical, len + 1);
    return TRUE;
}

Mos_RC mosMedia_FindScsiID(const CHAR_A *dev, UINT8 *pScsiHost, UINT8 *pScsiBus, UINT8 *pScsiTarget,
                           UINT8 *pScsiLun)
{
    // O_NONBLOCK keeps the open from waiting on a device that is not ready, and O_CLOEXEC keeps
    // the descriptor out of programs that the process executes meanwhile.
    const int fd = open(dev, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        MOS_ERROR(MOS_COMP_MOS, "Cannot open %s, errno %d", dev, errno);
        return MOS_RC__ERROR;
    }
    // The ioctl writes two 32-bit words, so both members must be present although only the first
    // is used.
    struct {
        UINT32 devId; // target, LUN, channel and host, lowest byte first
        UINT32 hostUniqueId;
    } idLun = {0, 0};
    const int ioctlRc = ioctl(fd, SCSI_IOCTL_GET_IDLUN, &idLun);
    // Saved before close, which may change errno and spoil the message below.
    const int ioctlErrno = errno;
    close(fd);
    if (ioctlRc != 0) {
        MOS_ERROR(MOS_COMP_MOS, "No SCSI address for %s, errno %d", dev, ioctlErrno);
        return MOS_RC__ERROR;
    }
    // The address is unpacked one byte at a time. A devId of 0x02010003 gives target 3, LUN 0, bus
    // 1 and host 2.
    if (pScsiTarget != nullptr) {
        *pScsiTarget = (UINT8)(idLun.devId & 0xFF);
    }
    if (pScsiLun != nullptr) {
        *pScsiLun = (UINT8)((idLun.devId >> 8) & 0xFF);
    }
    if (pScsiBus != nullptr) {
        *pScsiBus = (UINT8)((idLun.devId >> 16) & 0xFF);
    }
    if (pScsiHost != nullptr) {
        *pScsiHost = (UINT8)((idLun.devId >> 24) & 0xFF);
    }
    return MOS_RC__SUCCESS;
}

// ---- Controllers ----

MosMedia_SupportedRaidCtrls mosMedia_GetSupportedRaid(const CHAR_A *vendor)
{
    // Only the prefix is compared, so "Avago Tech" and "LSI" fall into the same family and "HPE"
    // counts as HP. A text that matches no prefix, the empty one included, is not supported.
    if (strncasecmp(vendor, "LSI", 3) == 0 || strncasecmp(vendor, "AVAGO", 5) == 0) {
        return RAID_CTRL__LSI;
    }
    if (strncasecmp(vendor, "HP", 2) == 0) {
        return RAID_CTRL__HP;
    }
    if (strncasecmp(vendor, "VARN", 4) == 0) {
        return RAID_CTRL__VARN;
    }
    return RAID_CTRL__NOT_SUPPORTED;
}

Mos_RC mosMedia_GetDevType(const CHAR_A *devPath, MosMedia_SupportedRaidCtrls raidType, CHAR_A *pDevType,
                           BOOL bPrintError)
{
    const MosMedia_InitParams *pParams = mosMediaLayer_GetParams();
    UINT32 index = 0;
    Mos_RC rc;
    switch (raidType) {
    case RAID_CTRL__HP:
        // A switched-off family is answered before any lookup of the disk. mosMedia_FillConst
        // takes that error as "no controller" and goes on with the plain disk.
        if (!pParams->bEnableHpVirtualDiskQuery) {
            return MOS_RC__ERROR;
        }
        rc = mosHp_searchDeviceCcissIndex(devPath, &index, bPrintError);
        if (rc == MOS_RC__SUCCESS) {
            // pDevType is written only on success, so callers must not read it after any other
            // code. Index 3 gives "cciss,3".
            snprintf(pDevType, MOS_MEDIA__DEV_TYPE_LEN, "cciss,%u", index);
        }
        return rc;
    case RAID_CTRL__LSI:
    case RAID_CTRL__VARN:
        // Both families share this branch and the same lookup; they differ only in the switch
        // consulted and in the tool selected.
        if (!(raidType == RAID_CTRL__LSI ? pParams->bEnableLsiVirtualDiskQuery
                                         : pParams->bEnableVarnVirtualDiskQuery)) {
            return MOS_RC__ERROR;
        }
        rc = mosLsi_GetDiskId(raidType == RAID_CTRL__LSI ? MOS_LSI__STORCLI : MOS_LSI__VOSKCLI, devPath, &index,
                              bPrintError);
        if (rc == MOS_RC__SUCCESS) {
            // The longest possible result, "megaraid," with a ten-digit index, has 19 characters
            // and just fits MOS_MEDIA__DEV_TYPE_LEN with its terminator. A longer prefix would
            // need a larger buffer.
            snprintf(pDevType, MOS_MEDIA__DEV_TYPE_LEN, "megaraid,%u", index);
        }
        return rc;
    case RAID_CTRL__NOT_SUPPORTED:
    default:
        return MOS_RC__ERROR;
    }
}

Mos_RC mosMedia_GetRaidInfo(const CHAR_A *devPath, MosMedia_SupportedRaidCtrls raidType,
                            MosMedia_RaidController *pRaidInfo, MosMedia_InfrequentRaidVdiskMetadata *pVdiskInfo,
                            BOOL bPrintError)
{
    const MosMedia_InitParams *pParams = mosMediaLayer_GetParams();
    BOOL bGeneral;
    BOOL bVdisk;
    // Each family's two switches are reduced to bGeneral and bVdisk, so that the query logic below
    // is written only once.
    switch (raidType) {
    case RAID_CTRL__LSI:
        bGeneral = pParams->bEnableLsiGeneralInfoQuery;
        bVdisk = pParams->bEnableLsiVirtualDiskQuery;
        break;
    case RAID_CTRL__HP:
        bGeneral = pParams->bEnableHpGeneralInfoQuery;
        bVdisk = pParams->bEnableHpVirtualDiskQuery;
        break;
    case RAID_CTRL__VARN:
        bGeneral = pParams->bEnableVarnGeneralInfoQuery;
        bVdisk = pParams->bEnableVarnVirtualDiskQuery;
        break;
    case RAID_CTRL__NOT_SUPPORTED:
    default:
        return MOS_RC__ERROR;
    }
    // This start value is what the caller gets when both switches are off, or when only the
    // virtual-disk switch is on and pVdiskInfo is NULL.
    Mos_RC rc = MOS_RC__ERROR;
    if (bGeneral) {
        // The general query is made for controller 0, whatever devPath is; only the virtual-disk
        // query below uses the path.
        rc = raidType == RAID_CTRL__HP ? mosHp_getRaidInfo(0, pRaidInfo, bPrintError)
                                       : mosLsi_getRaidInfo(raidType == RAID_CTRL__LSI ? MOS_LSI__STORCLI
                                                                                       : MOS_LSI__VOSKCLI,
                                                            0, pRaidInfo, bPrintError);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
    }
    // Reached with the general query either successful or switched off. In the second case
    // pRaidInfo is left as the caller prepared it, so it should be cleared beforehand.
    if (pVdiskInfo != nullptr && bVdisk) {
        rc = raidType == RAID_CTRL__HP ? mosHp_getRaidVdiskInfo(devPath, pVdiskInfo, bPrintError)
                                       : mosLsi_getRaidVdiskInfo(raidType == RAID_CTRL__LSI ? MOS_LSI__STORCLI
                                                                                            : MOS_LSI__VOSKCLI,
                                                                 devPath, pVdiskInfo, bPrintError);
    }
    return rc;
}

// ---- Metadata ----

// The type handed to the plug-in for a disk: a controller's device type with
// "sat+" before it at the longest.
#define MOS_MEDIA__QUERY_TYPE_LEN (MOS_MEDIA__DEV_TYPE_LEN + 4)

// The constant part as "scsi", else as "ata"; the type that answered into
// pType (MOS_MEDIA__QUERY_TYPE_LEN). The second failure's code.
static Mos_RC mosMedia_GetConstScsiOrAta(const CHAR_A *path, MosMedia_ConstMetadata *pConst, CHAR_A *pType)
{
    // The type is written before each attempt so that pType names the one that answered. It is
    // passed on to later queries, and after a double failure it holds "ata".
    snprintf(pType, MOS_MEDIA__QUERY_TYPE_LEN, "scsi");
    if (mosMedia_GetConstMetadata(path, pType, pConst) == MOS_RC__SUCCESS) {
        return MOS_RC__SUCCESS;
    }
    snprintf(pType, MOS_MEDIA__QUERY_TYPE_LEN, "ata");
    return mosMedia_GetConstMetadata(path, pType, pConst);
}

// Steps 2 and 3: the constant part and the device type string that reached
// it (a controller's, when the disk sits behind one).
static Mos_RC mosMedia_FillConst(const CHAR_A *path, MosMedia_ConstMetadata *pConst, CHAR_A *pType,
                                 MosMedia_SupportedRaidCtrls *pRaidType, BOOL bPrintError)
{
    // This first answer already makes the result valid; the controller steps below can only refine
    // it, and their failure is not reported as one.
    const Mos_RC rc = mosMedia_GetConstScsiOrAta(path, pConst, pType);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    *pRaidType = RAID_CTRL__NOT_SUPPORTED;
    const MosMedia_SupportedRaidCtrls raidType = mosMedia_GetSupportedRaid(pConst->vendor);
    CHAR_A raidDevType[MOS_MEDIA__DEV_TYPE_LEN];
    // The order matters: the tool lookup runs only for a recognised vendor, and raidDevType is
    // filled only when that lookup succeeds.
    if (raidType == RAID_CTRL__NOT_SUPPORTED ||
        mosMedia_GetDevType(path, raidType, raidDevType, bPrintError) != MOS_RC__SUCCESS) {
        return MOS_RC__SUCCESS;
    }
    *pRaidType = raidType;
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "Device is a RAID, requerying with %s", raidDevType);
    // Kept apart from *pConst because each attempt clears its output; a failed second query would
    // otherwise destroy the good first answer.
    MosMedia_ConstMetadata raidConst;
    CHAR_A satType[MOS_MEDIA__QUERY_TYPE_LEN];
    // Made from the controller's type, such as "sat+megaraid,5". It is the fallback for a disk
    // that does not answer to the plain "megaraid,5".
    snprintf(satType, sizeof(satType), "sat+%s", raidDevType);
    if (mosMedia_GetConstMetadata(path, raidDevType, &raidConst) == MOS_RC__SUCCESS) {
        snprintf(pType, MOS_MEDIA__QUERY_TYPE_LEN, "%s", raidDevType);
    } else if (mosMedia_GetConstMetadata(path, satType, &raidConst) == MOS_RC__SUCCESS) {
        snprintf(pType, MOS_MEDIA__QUERY_TYPE_LEN, "%s", satType);
    } else {
        // Neither controller type answered, so *pConst and pType keep the first probe's result.
        // *pRaidType stays set, so mosMedia_FillMetadata still asks the controller tool.
        return MOS_RC__SUCCESS;
    }
    *pConst = raidConst;
    return MOS_RC__SUCCESS;
}

Mos_RC mosMedia_FillMetadata(const CHAR_A *devPath, MosMedia_Metadata *pMetadata,
                             MosMedia_RaidController *pRaidMetadata, MosMedia_MetadataFrequency freq,
                             BOOL bPrintError)
{
    // Everything below uses this canonical path, not the caller's text, so the plug-in and the
    // tools are given the path that passed the check.
    CHAR_A path[PATH_MAX];
    if (!mosMedia_GetRealPath(devPath, path, sizeof(path))) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Cannot get metadata for device path %s", devPath);
        return MOS_RC__ERROR;
    }
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "Device path %s", path);
    CHAR_A type[MOS_MEDIA__QUERY_TYPE_LEN];
    MosMedia_SupportedRaidCtrls raidType = RAID_CTRL__NOT_SUPPORTED;
    // The constant part is fetched for every frequency, because it also yields the device type and
    // controller family that the other parts depend on. Without it nothing else is tried.
    Mos_RC rc = mosMedia_FillConst(path, &pMetadata->constMetadata, type, &raidType, bPrintError);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    BOOL bAllFilled = TRUE;
    if (freq == MEDIA_FREQ__ALL || freq == MEDIA_FREQ__FREQ) {
        // Using &= instead of && lets the later parts run after a failure here; the failure only
        // turns the final result into MOS_RC__ERROR. A part that freq does not ask for is left
        // untouched.
        bAllFilled &= mosMedia_GetSmartData(path, type, &pMetadata->frequentMetadata) == MOS_RC__SUCCESS;
    }
    if (freq == MEDIA_FREQ__ALL || freq == MEDIA_FREQ__INFREQ) {
        MosMedia_InfrequentMetadata *pInfreq = &pMetadata->infrequentMetadata;
        bAllFilled &= mosMedia_GetInfreqMetadata(path, type, pInfreq) == MOS_RC__SUCCESS;
        if (raidType != RAID_CTRL__NOT_SUPPORTED) {
            // Stands in when the caller wants no controller record, since the serial number is
            // still needed for the constant part.
            MosMedia_RaidController scratch;
            MosMedia_RaidController *pRaid = pRaidMetadata != nullptr ? pRaidMetadata : &scratch;
            // GetRaidInfo may fail or skip the general query; clearing first makes the serial
            // number copied below empty in that case rather than leftover bytes.
            memset(pRaid, 0, sizeof(*pRaid));
            MosMedia_InfrequentRaidVdiskMetadata vdisk;
            memset(&vdisk, 0, sizeof(vdisk));
            bAllFilled &= mosMedia_GetRaidInfo(path, raidType, pRaid, &vdisk, bPrintError) == MOS_RC__SUCCESS;
            // Must follow mosMedia_GetInfreqMetadata, which clears the whole record. It is done
            // after a failed controller query too, storing whatever that query left in the zeroed
            // vdisk.
            pInfreq->raidVdiskMetadata = vdisk;
            // This field of the constant part is filled only here, so a MEDIA_FREQ__FREQ request
            // leaves it empty even for a disk behind a controller.
            memcpy(pMetadata->constMetadata.raidControllerSerialNumber, pRaid->serialNumber,
                   sizeof(pRaid->serialNumber));
        }
    }
    return bAllFilled ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

Mos_RC mosMedia_locateDisk(const CHAR_A *devPath, BOOL isStop)
{
    CHAR_A path[PATH_MAX];
    if (!mosMedia_GetRealPath(devPath, path, sizeof(path))) {
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Cannot light LED for given device path: %s", devPath);
        return MOS_RC__INVALID_DEVICE_PATH;
    }
    MosMedia_ConstMetadata constMetadata;
    CHAR_A type[MOS_MEDIA__QUERY_TYPE_LEN];
    // Only the vendor is needed, so the first probe is enough. The requery of mosMedia_FillConst
    // is left out because its answer replaces the vendor text by which the controller is
    // recognised.
    const Mos_RC rc = mosMedia_GetConstScsiOrAta(path, &constMetadata, type);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // The layer switches are not consulted here: locating a disk works the same whether the
    // family's information queries are on or off.
    switch (mosMedia_GetSupportedRaid(constMetadata.vendor)) {
    case RAID_CTRL__HP:
        return mosHp_locateDisk(path, isStop, TRUE);
    case RAID_CTRL__VARN:
        return mosVarn_locateDisk(path, isStop, TRUE);
    case RAID_CTRL__LSI:
        return mosLsi_locateDisk(MOS_LSI__STORCLI, path, isStop, TRUE);
    case RAID_CTRL__NOT_SUPPORTED:
    default:
        MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_LOW, "Lighting LED of raid type %s is not supported", constMetadata.vendor);
        return MOS_RC__ERROR;
    }
}

// ---- SMART attribute names ----

typedef struct _MosMedia_SmartAttName {
    // The lookup compares this id and not the row's position, because the ids have gaps, for
    // instance between 13 and 22.
    UINT32 id;
    const CHAR_A *pName;
} MosMedia_SmartAttName;

// Names need not be unique: 190, 194 and 231 all read "Temperature", so a name cannot be turned
// back into an id. Each must be shorter than MOS_MEDIA__SMART_NAMES_LEN to be returned whole.
static const MosMedia_SmartAttName mosMedia_SmartAttNames_G[] = {
    {1, "Read Error Rate"},
    {2, "Throughput Performance"},
    {3, "Spin-Up Time"},
    {4, "Start/Stop Count"},
    {5, "Reallocated Sectors Count"},
    {6, "Read Channel Margin"},
    {7, "Seek Error Rate"},
    {8, "Seek Time Performance"},
    {9, "Power-On Hours Count"},
    {10, "Spin-up Retries"},
    {11, "Calibration Retries"},
    {12, "Power Cycle Count"},
    {13, "Soft Read Error Rate"},
    {22, "Current Helium Level"},
    {100, "Erase/Program Cycles"},
    {103, "Translation Table Rebuild"},
    {108, "Unknown (108)"},
    {170, "Reserved Block Count"},
    {171, "Program Fail Count"},
    {172, "Erase Fail Count"},
    {173, "Wear Leveller Worst Case Erase Count"},
    {174, "Unexpected Power Loss"},
    {175, "Program Fail Count"},
    {176, "Erase Fail Count"},
    {177, "Wear Leveling Count"},
    {178, "Used Reserved Block Count"},
    {179, "Used Reserved Block Count"},
    {180, "Unused Reserved Block Count"},
    {181, "Program Fail Count"},
    {182, "Erase Fail Count"},
    {183, "SATA Downshifts"},
    {184, "End-to-End error"},
    {185, "Head Stability"},
    {186, "Induced Op-Vibration Detection"},
    {187, "Reported Uncorrectable Errors"},
    {188, "Command Timeout"},
    {189, "High Fly Writes"},
    {190, "Temperature"},
    {191, "G-Sense Errors"},
    {192, "Power-Off Retract Cycles"},
    {193, "Load/Unload Cycles"},
    {194, "Temperature"},
    {195, "Hardware ECC Recovered"},
    {196, "Reallocation Events"},
    {197, "Current Pending Sectors"},
    {198, "Off-line Uncorrectable"},
    {199, "UDMA CRC Error Rate"},
    {200, "Write Error Rate"},
    {201, "Soft Read Errors"},
    {202, "Data Address Mark Errors"},
    {203, "Run Out Cancel"},
    {204, "Soft ECC Corrections"},
    {205, "Thermal Asperity Rate"},
    {206, "Flying Height"},
    {207, "Spin High Current"},
    {208, "Spin Buzz"},
    {209, "Offline Seek Performance"},
    {210, "Vibration During Write"},
    {211, "Vibration During Write"},
    {212, "Shock During Write"},
    {220, "Disk Shift"},
    {221, "G-Sense Error Rate"},
    {222, "Loaded Hours"},
    {223, "Load/Unload Retries"},
    {224, "Load Friction"},
    {225, "Load/Unload Cycles"},
    {226, "Load-in Time"},
    {227, "Torque Amplification Count"},
    {228, "Power-Off Retracts"},
    {230, "GMR Head Amplitude"},
    {231, "Temperature"},
    {232, "Available Reserved Space"},
    {233, "Media Wearout Indicator"},
    {234, "Average erase count AND Maximum Erase Count"},
    {235, "Good Block Count AND System(Free) Block Count"},
    {240, "Head Flying Hours"},
    {241, "Total LBAs Written"},
    {242, "Total LBAs Read"},
    {243, "Total LBAs Written Expanded"},
    {244, "Total LBAs Read Expanded"},
    {249, "NAND_Writes_1GiB"},
    {250, "Read Error Retry Rate"},
    {251, "Minimum Spares Remaining"},
    {252, "Newly Added Bad Flash Block"},
    {254, "Free Fall Protection"},
};
// Catches a row lost or added by accident; a deliberate change of the table must adjust this count
// too.
static_assert(MOS_ARRAY_SIZE(mosMedia_SmartAttNames_G) == 85);

void mosMedia_GetSmartAttName(UINT32 smartId, CHAR_A *pNameBuffer)
{
    // Stays in place when the scan finds no row, so id 14 yields "UNKNOWN" while id 9 yields
    // "Power-On Hours Count".
    const CHAR_A *pName = "UNKNOWN";
    for (const MosMedia_SmartAttName &entry : mosMedia_SmartAttNames_G) {
        if (entry.id == smartId) {
            pName = entry.pName;
            break;
        }
    }
    // The bound is the constant and not a size given by the caller, so pNameBuffer must really
    // have that many bytes.
    snprintf(pNameBuffer, MOS_MEDIA__SMART_NAMES_LEN, "%s", pName);
}
