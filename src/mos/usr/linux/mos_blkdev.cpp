#include "usr/linux/mos_blkdev.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mos_assert.h"
#include "usr/mos_trace.h"

#define MOS_BLKDEV__DEV_PREFIX "/dev/"

static const CHAR_A *const ignoredDevPrefix_g[] = {"dm", "sr", "fd", "cdrom", "lomix"};

Mos_RC mos_StartBlkDevEnum(Mos_EnumBlkDevContext *pEnumContext)
{
    const CHAR_A *pFileName = getenv(MOS_BLKDEV__PARTITION_FILE_ENV);
    if (pFileName == nullptr) {
        pFileName = MOS_BLKDEV__DEFAULT_PARTITION_FILE;
    }
    pEnumContext->pLine = nullptr;
    pEnumContext->lineSize = 0;
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_MED, "open partition file: %s\n", pFileName);
    pEnumContext->pProcFile = fopen(pFileName, "r");
    return pEnumContext->pProcFile != nullptr ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

static BOOL mos_IsIgnoredDev(const CHAR_A *pName)
{
    for (const CHAR_A *pPrefix : ignoredDevPrefix_g) {
        if (strncmp(pName, pPrefix, strlen(pPrefix)) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// The device name of a line "major minor blocks name", or NULL for the
// header, blank lines and anything else. The name is cut out of the line.
static CHAR_A *mos_ParsePartitionLine(CHAR_A *pLine)
{
    unsigned long major = 0;
    unsigned long minor = 0;
    unsigned long blocks = 0;
    int nameStart = -1;
    if (sscanf(pLine, "%lu %lu %lu %n", &major, &minor, &blocks, &nameStart) != 3 || nameStart < 0) {
        return nullptr;
    }
    CHAR_A *pName = pLine + nameStart;
    size_t nameLen = strcspn(pName, " \t\r\n");
    if (nameLen == 0) {
        return nullptr;
    }
    pName[nameLen] = '\0';
    return pName;
}

Mos_RC mos_GetNextBlkDev(Mos_EnumBlkDevContext *pEnumContext, CHAR_A *pDevName, UINT32 devNameSize)
{
    if (devNameSize < MOS_BLKDEV__MIN_NAME_BUF) {
        return MOS_RC__BUF_TOO_SMALL;
    }
    const size_t prefixLen = strlen(MOS_BLKDEV__DEV_PREFIX);
    memcpy(pDevName, MOS_BLKDEV__DEV_PREFIX, prefixLen + 1);
    while (getline(&pEnumContext->pLine, &pEnumContext->lineSize, pEnumContext->pProcFile) != -1) {
        CHAR_A *pName = mos_ParsePartitionLine(pEnumContext->pLine);
        if (pName == nullptr || mos_IsIgnoredDev(pName)) {
            continue;
        }
        // A cut name could name another device; one that does not fit is
        // passed over.
        size_t nameLen = strlen(pName);
        if (prefixLen + nameLen + 1 > devNameSize) {
            continue;
        }
        memcpy(pDevName + prefixLen, pName, nameLen + 1);
        return MOS_RC__SUCCESS;
    }
    return MOS_RC__NO_MORE_ELEMENTS;
}

void mos_FinishBlkDevEnum(Mos_EnumBlkDevContext *pEnumContext)
{
    free(pEnumContext->pLine);
    pEnumContext->pLine = nullptr;
    pEnumContext->lineSize = 0;
    if (pEnumContext->pProcFile != nullptr) {
        fclose(pEnumContext->pProcFile);
        pEnumContext->pProcFile = nullptr;
    }
}

// The disk name without trailing blanks and "/"; empty for a blank name.
static std::string mos_DiskNameOf(const CHAR_A *pValidateDiskName)
{
    std::string name(pValidateDiskName);
    while (!name.empty() && (isspace((unsigned char)name.back()) || name.back() == '/')) {
        name.pop_back();
    }
    return name;
}

// A partition of the disk: the disk's full name, then (for a disk whose name
// ends in a digit) "p", then a digit.
static BOOL mos_IsPartitionOf(const std::string &disk, const CHAR_A *pDevName, BOOL bDiskEndsInDigit)
{
    if (strncmp(pDevName, disk.c_str(), disk.size()) != 0) {
        return FALSE;
    }
    const CHAR_A *pRest = pDevName + disk.size();
    if (bDiskEndsInDigit) {
        if (*pRest != 'p') {
            return FALSE;
        }
        pRest++;
    }
    return isdigit((unsigned char)*pRest) ? TRUE : FALSE;
}

#define MOS_BLKDEV__ENUM_NAME_BUF 256

BOOL mos_IsDiskPartitioned(const CHAR_A *pValidateDiskName)
{
    if (pValidateDiskName == nullptr) {
        return FALSE;
    }
    std::string disk = mos_DiskNameOf(pValidateDiskName);
    if (disk.empty()) {
        return FALSE;
    }
    // Disks named with a trailing number (nvme0n1, mmcblk0) number their
    // partitions after a "p"; any other name ending in a digit is itself a
    // partition and has none.
    BOOL bDiskEndsInDigit = isdigit((unsigned char)disk.back()) ? TRUE : FALSE;
    Mos_EnumBlkDevContext context;
    if (mos_StartBlkDevEnum(&context) != MOS_RC__SUCCESS) {
        return FALSE;
    }
    BOOL bPartitioned = FALSE;
    CHAR_A devName[MOS_BLKDEV__ENUM_NAME_BUF];
    while (mos_GetNextBlkDev(&context, devName, sizeof(devName)) == MOS_RC__SUCCESS) {
        if (mos_IsPartitionOf(disk, devName, bDiskEndsInDigit)) {
            printf("Part %s %s\n", disk.c_str(), devName);
            bPartitioned = TRUE;
            break;
        }
    }
    mos_FinishBlkDevEnum(&context);
    return bPartitioned;
}
