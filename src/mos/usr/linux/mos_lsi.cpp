/*
 * Builds command lines for a storcli-style RAID tool, runs them through mosMediaTool_Run and picks
 * values out of the JSON text line by line, without a JSON parser. Callers that start from a
 * device path first turn it into a SCSI target id, which then serves as the virtual drive number
 * on controller 0. Finding a physical drive scans the output for enclosure, slot and device id,
 * and the locate command needs that result before it can address the drive. Controller and
 * virtual-disk records are filled from key tables instead. The mosVarn_ functions run the same
 * code with the other tool path.
 */
#include "usr/linux/mos_lsi.h"

#include <cstdio>
#include <cstring>

#include "usr/linux/mos_media_tool.h"
#include "usr/mos_trace.h"

// Room for the largest UINT32, 4294967295: ten digits and the terminating NUL take 11 of the 12
// bytes.
#define MOS_LSI__NUM_LEN 12
#define MOS_LSI__KEY_ENCLOSURE_SLOT "EID:Slt"
#define MOS_LSI__KEY_DEVICE_ID "DID"
// Matched as literal text, so the spaces around the colon count: a line with "Status": and no
// space before the colon is not recognised.
#define MOS_LSI__STATUS_KEY "\"Status\" : "

// The path is read from the seam on each call, so a replaced seam takes effect at the next
// command. Any type other than MOS_LSI__VOSKCLI gets the LSI path.
static const CHAR_A *mosLsi_ToolPath(MosLsi_Type type)
{
    const MosMedia_TestSeam *pSeam = mosMedia_GetSeam();
    return type == MOS_LSI__VOSKCLI ? pSeam->pVarnToolPath : pSeam->pLsiToolPath;
}

typedef struct _MosLsi_Number {
    CHAR_A text[MOS_LSI__NUM_LEN];
} MosLsi_Number;

// Returns the text by value, so each caller keeps it in a local of its own. The words arrays only
// point into these locals, which must therefore live until the tool has been run.
static MosLsi_Number mosLsi_Number(UINT32 value)
{
    MosLsi_Number number;
    snprintf(number.text, sizeof(number.text), "%u", value);
    return number;
}

// "252:3" in the quoted value of the line.
static BOOL mosLsi_ParseEnclosureSlot(const CHAR_A *line, UINT32 *pEnclosure, UINT32 *pSlot)
{
    MosMediaTool_Line value;
    const CHAR_A *pEnd = nullptr;
    // The whole value must be used up: "252:3" gives enclosure 252 and slot 3, while "252:3x"
    // fails on the final NUL test. The enclosure may already be written when the slot fails, so
    // use the outputs only on TRUE.
    return mosMediaTool_GetValue(line, MOS_MEDIA_TOOL__VALUE_JSON, value, sizeof(value)) &&
           mosMediaTool_ParseNumber(value, pEnclosure, &pEnd) && *pEnd == ':' &&
           mosMediaTool_ParseNumber(pEnd + 1, pSlot, &pEnd) && *pEnd == '\0';
}

// The number after the colon that follows the key.
static BOOL mosLsi_ParseDeviceId(const CHAR_A *line, UINT32 *pDeviceId)
{
    // The line must contain the key, which the caller has checked, because strchr cannot take a
    // null result from strstr. Starting at the key skips any colon before it.
    const CHAR_A *pColon = strchr(strstr(line, MOS_LSI__KEY_DEVICE_ID), ':');
    // No end pointer is asked for, so text after the number, such as the comma that ends a JSON
    // member, does not cause a failure here.
    return pColon != nullptr && mosMediaTool_ParseNumber(pColon + 1, pDeviceId, nullptr);
}

// TRUE when a line reports the command's success.
static BOOL mosLsi_IsSuccessLine(const CHAR_A *line, const CHAR_A *pMarker)
{
    return strstr(line, MOS_LSI__STATUS_KEY) != nullptr && strstr(line, pMarker) != nullptr;
}

// Reads the output to its end, since the success line may come before or after the values. A null
// pEnclosure or pDeviceId switches off the search for that value; pSlot is written together with
// pEnclosure and must be valid whenever that is. Outputs may already be set when MOS_RC__ERROR is
// returned.
static Mos_RC mosLsi_ScanPD(FILE *pOutput, UINT32 *pEnclosure, UINT32 *pSlot, UINT32 *pDeviceId)
{
    BOOL bSuccess = FALSE;
    BOOL bEnclosureFound = FALSE;
    BOOL bDeviceIdFound = FALSE;
    MosMediaTool_Line line;
    while (mosMediaTool_ReadLine(pOutput, line)) {
        if (pEnclosure != nullptr && strstr(line, MOS_LSI__KEY_ENCLOSURE_SLOT) != nullptr) {
            UINT32 enclosure = 0;
            UINT32 slot = 0;
            if (!mosLsi_ParseEnclosureSlot(line, &enclosure, &slot)) {
                MOS_ERROR(MOS_COMP_MOS, "Cannot parse enclosure and slot in \"%s\"", line);
                return MOS_RC__ERROR;
            }
            // The first match wins. Later ones are still parsed, so a malformed later line fails
            // the whole scan even though a value was already found.
            if (!bEnclosureFound) {
                *pEnclosure = enclosure;
                *pSlot = slot;
                bEnclosureFound = TRUE;
            }
        } else if (pDeviceId != nullptr && strstr(line, MOS_LSI__KEY_DEVICE_ID) != nullptr) {
            UINT32 deviceId = 0;
            if (!mosLsi_ParseDeviceId(line, &deviceId)) {
                MOS_ERROR(MOS_COMP_MOS, "Cannot parse device id in \"%s\"", line);
                return MOS_RC__ERROR;
            }
            if (!bDeviceIdFound) {
                *pDeviceId = deviceId;
                bDeviceIdFound = TRUE;
            }
        } else if (mosLsi_IsSuccessLine(line, "Success")) {
            bSuccess = TRUE;
        }
    }
    // Success needs both the tool's own success status and every value asked for. With only
    // pDeviceId given, for example, a missing enclosure does not matter.
    if (!bSuccess || (pEnclosure != nullptr && !bEnclosureFound) || (pDeviceId != nullptr && !bDeviceIdFound)) {
        return MOS_RC__ERROR;
    }
    return MOS_RC__SUCCESS;
}

Mos_RC mosLsi_GetPDfromVD(MosLsi_Type type, UINT32 controller, UINT32 vd, UINT32 *pEnclosure, UINT32 *pSlot,
                          UINT32 *pDeviceId, BOOL bPrintError)
{
    const MosLsi_Number ctrl = mosLsi_Number(controller);
    const MosLsi_Number vdisk = mosLsi_Number(vd);
    // For controller 0 and virtual drive 3 the words are /c, 0, /v, 3, show all, J. The count
    // passed to mosMediaTool_Run is written by hand and must follow any change to this list.
    const CHAR_A *words[] = {"/c", ctrl.text, "/v", vdisk.text, "show all", "J"};
    FILE *pOutput = nullptr;
    Mos_RC rc = mosMediaTool_Run(mosLsi_ToolPath(type), words, 6, &pOutput, bPrintError);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    rc = mosLsi_ScanPD(pOutput, pEnclosure, pSlot, pDeviceId);
    fclose(pOutput);
    return rc;
}

// The lookup yields a UINT8, so targets range from 0 to 255 before widening. *pTarget is written
// even when the lookup fails, so callers test the result first.
static Mos_RC mosLsi_TargetOf(const CHAR_A *devPath, UINT32 *pTarget)
{
    UINT8 target = 0;
    const Mos_RC rc = mosMedia_GetSeam()->findScsiId(devPath, nullptr, nullptr, &target, nullptr);
    *pTarget = target;
    return rc;
}

Mos_RC mosLsi_GetDiskId(MosLsi_Type type, const CHAR_A *devPath, UINT32 *pDiskId, BOOL bPrintError)
{
    UINT32 target = 0;
    const Mos_RC rc = mosLsi_TargetOf(devPath, &target);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // Null enclosure and slot pointers limit the scan to the device id.
    return mosLsi_GetPDfromVD(type, 0, target, nullptr, nullptr, pDiskId, bPrintError);
}

Mos_RC mosLsi_locateDisk(MosLsi_Type type, const CHAR_A *devPath, BOOL isStop, BOOL bPrintError)
{
    UINT32 target = 0;
    Mos_RC rc = mosLsi_TargetOf(devPath, &target);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    UINT32 enclosure = 0;
    UINT32 slot = 0;
    // First tool run: the locate command addresses a drive by enclosure and slot, which only this
    // query supplies.
    rc = mosLsi_GetPDfromVD(type, 0, target, &enclosure, &slot, nullptr, bPrintError);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    const MosLsi_Number encl = mosLsi_Number(enclosure);
    const MosLsi_Number slt = mosLsi_Number(slot);
    const CHAR_A *words[] = {"/c", "0", "/e", encl.text, "/s", slt.text, isStop ? "stop" : "start", "locate", "J"};
    FILE *pOutput = nullptr;
    rc = mosMediaTool_Run(mosLsi_ToolPath(type), words, 9, &pOutput, bPrintError);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // Stays an error unless the output confirms the command; a tool that ran but printed no
    // success line counts as failed.
    rc = MOS_RC__ERROR;
    MosMediaTool_Line line;
    while (mosMediaTool_ReadLine(pOutput, line)) {
        // The marker includes the quotes, so the status value must be exactly Success, whereas the
        // drive scan accepts any status line containing that word.
        if (mosLsi_IsSuccessLine(line, "\"Success\"")) {
            rc = MOS_RC__SUCCESS;
        }
    }
    fclose(pOutput);
    return rc;
}

// Each row ties a key in the tool's output to the record member that receives its value. The size
// is taken with MOS_ARRAY_SIZE, so a new row needs no other change here.
static const MosMediaTool_Field mosLsi_ControllerFields_G[] = {
    MOS_MEDIA_TOOL__FIELD("Model", MosMedia_RaidController, model),
    MOS_MEDIA_TOOL__FIELD("OEMID", MosMedia_RaidController, vendor),
    MOS_MEDIA_TOOL__FIELD("Serial Number", MosMedia_RaidController, serialNumber),
    MOS_MEDIA_TOOL__FIELD("Firmware Package Build", MosMedia_RaidController, firmwareVersion),
    MOS_MEDIA_TOOL__FIELD("Driver Version", MosMedia_RaidController, driverVersion),
    MOS_MEDIA_TOOL__FIELD("Driver Name", MosMedia_RaidController, driverName),
    MOS_MEDIA_TOOL__FIELD("PCI Address", MosMedia_RaidController, pciAddress),
    MOS_MEDIA_TOOL__FIELD("Controller Status", MosMedia_RaidController, status),
    MOS_MEDIA_TOOL__FIELD("BBU Status", MosMedia_RaidController, batteryStatus),
};

static const MosMediaTool_Field mosLsi_VdiskFields_G[] = {
    MOS_MEDIA_TOOL__FIELD("State", MosMedia_InfrequentRaidVdiskMetadata, status),
    MOS_MEDIA_TOOL__FIELD("TYPE", MosMedia_InfrequentRaidVdiskMetadata, type),
    MOS_MEDIA_TOOL__FIELD("Cache", MosMedia_InfrequentRaidVdiskMetadata, cache),
};

// Runs the tool and fills the record's fields from its output.
static Mos_RC mosLsi_QueryRecord(MosLsi_Type type, const CHAR_A *const pWords[], UINT32 numWords,
                                 const MosMediaTool_Field *pFields, UINT32 numFields, void *pRecord,
                                 BOOL bPrintError)
{
    FILE *pOutput = nullptr;
    const Mos_RC rc = mosMediaTool_Run(mosLsi_ToolPath(type), pWords, numWords, &pOutput, bPrintError);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // Success means the tool ran, not that any key was found. pRecord is untyped and must be the
    // structure the field table was built for.
    mosMediaTool_FillFields(pOutput, pFields, numFields, MOS_MEDIA_TOOL__VALUE_JSON, pRecord);
    fclose(pOutput);
    return MOS_RC__SUCCESS;
}

Mos_RC mosLsi_getRaidInfo(MosLsi_Type type, UINT32 controller, MosMedia_RaidController *pRaidInfo,
                          BOOL bPrintError)
{
    // Clearing first leaves fields the tool does not report, or the whole record if the run fails,
    // zeroed instead of holding old data.
    memset(pRaidInfo, 0, sizeof(*pRaidInfo));
    const MosLsi_Number ctrl = mosLsi_Number(controller);
    const CHAR_A *words[] = {"/c", ctrl.text, "show", "all", "J"};
    return mosLsi_QueryRecord(type, words, 5, mosLsi_ControllerFields_G, MOS_ARRAY_SIZE(mosLsi_ControllerFields_G),
                              pRaidInfo, bPrintError);
}

Mos_RC mosLsi_getRaidVdiskInfo(MosLsi_Type type, const CHAR_A *devPath, MosMedia_InfrequentRaidVdiskMetadata *pVdisk,
                               BOOL bPrintError)
{
    // Cleared before the target lookup, so a failed lookup also leaves an empty record.
    memset(pVdisk, 0, sizeof(*pVdisk));
    UINT32 target = 0;
    const Mos_RC rc = mosLsi_TargetOf(devPath, &target);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    const MosLsi_Number vdisk = mosLsi_Number(target);
    const CHAR_A *words[] = {"/c", "0", "/v", vdisk.text, "show", "J"};
    return mosLsi_QueryRecord(type, words, 6, mosLsi_VdiskFields_G, MOS_ARRAY_SIZE(mosLsi_VdiskFields_G), pVdisk,
                              bPrintError);
}

// Null pointers keep their meaning of "not asked for", as the arguments pass through unchanged.
Mos_RC mosVarn_GetPDfromVD(UINT32 controller, UINT32 vd, UINT32 *pEnclosure, UINT32 *pSlot, UINT32 *pDeviceId,
                           BOOL bPrintError)
{
    return mosLsi_GetPDfromVD(MOS_LSI__VOSKCLI, controller, vd, pEnclosure, pSlot, pDeviceId, bPrintError);
}

Mos_RC mosVarn_GetDiskId(const CHAR_A *devPath, UINT32 *pDiskId, BOOL bPrintError)
{
    return mosLsi_GetDiskId(MOS_LSI__VOSKCLI, devPath, pDiskId, bPrintError);
}

Mos_RC mosVarn_locateDisk(const CHAR_A *devPath, BOOL isStop, BOOL bPrintError)
{
    return mosLsi_locateDisk(MOS_LSI__VOSKCLI, devPath, isStop, bPrintError);
}

Mos_RC mosVarn_getRaidInfo(UINT32 controller, MosMedia_RaidController *pRaidInfo, BOOL bPrintError)
{
    return mosLsi_getRaidInfo(MOS_LSI__VOSKCLI, controller, pRaidInfo, bPrintError);
}

// Only the tool differs: the target lookup, controller 0 and the key table are shared with the LSI
// variant, so a change to any of them affects both.
Mos_RC mosVarn_getRaidVdiskInfo(const CHAR_A *devPath, MosMedia_InfrequentRaidVdiskMetadata *pVdisk,
                                BOOL bPrintError)
{
    return mosLsi_getRaidVdiskInfo(MOS_LSI__VOSKCLI, devPath, pVdisk, bPrintError);
}
