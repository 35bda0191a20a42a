/*
 * Runs a RAID controller's command-line tool and picks controllers, logical drives, arrays and
 * disks out of the text it prints. Most queries begin with mosHp_searchDevice, which turns a
 * device path into a controller slot, logical drive number and array name; these then become the
 * words of the next command. Each function that asks for output gets a stream only when the run
 * succeeds, and closes it itself. Parsing depends on the exact labels and letter case of the
 * tool's listing. Nothing is cached, so every call runs the tool again.
 */
#include "usr/linux/mos_hp.h"

#include <cstdio>
#include <cstring>

#include "usr/linux/mos_media_tool.h"
#include "usr/mos_trace.h"

// Room for the longest word built here: "slot=4294967295" is 15 characters plus the terminator.
#define MOS_HP__WORD_LEN 24

// The array is wrapped in a struct so that it can be returned by value. Callers keep the result in
// a named local, because their word lists point into its text until the tool has run.
typedef struct _MosHp_Word {
    CHAR_A text[MOS_HP__WORD_LEN];
} MosHp_Word;

static MosHp_Word mosHp_SlotWord(UINT32 slot)
{
    MosHp_Word word;
    snprintf(word.text, sizeof(word.text), "slot=%u", slot);
    return word;
}

static MosHp_Word mosHp_NumberWord(UINT32 number)
{
    MosHp_Word word;
    snprintf(word.text, sizeof(word.text), "%u", number);
    return word;
}

// The tool's path is fetched from the seam on every run. With a null ppOutput the caller gets no
// stream to read or close.
static Mos_RC mosHp_Run(const CHAR_A *const pWords[], UINT32 numWords, FILE **ppOutput, BOOL bPrintError)
{
    return mosMediaTool_Run(mosMedia_GetSeam()->pHpToolPath, pWords, numWords, ppOutput, bPrintError);
}

// Collects slot numbers in listing order. The count is tested before the next line is read, so
// pSlots cannot overflow and controllers beyond the limit are ignored. Finding none is an error.
static Mos_RC mosHp_ScanControllers(FILE *pOutput, UINT32 pSlots[MOS_HP_NUM_CONTROLLERS], UINT32 *pNumSlots)
{
    *pNumSlots = 0;
    MosMediaTool_Line line;
    while (*pNumSlots < MOS_HP_NUM_CONTROLLERS && mosMediaTool_ReadLine(pOutput, line)) {
        if (strstr(line, "Slot") == nullptr) {
            continue;
        }
        // A line with "Slot" must also yield a number, or the whole scan fails. The 5 skips "Slot
        // " with its space: for "in Slot 3", parsing starts at the "3".
        const CHAR_A *pSlot = strstr(line, "Slot ");
        if (pSlot == nullptr || !mosMediaTool_ParseNumber(pSlot + 5, &pSlots[*pNumSlots], nullptr)) {
            MOS_ERROR(MOS_COMP_MOS, "Cannot parse a controller slot in \"%s\"", line);
            return MOS_RC__ERROR;
        }
        (*pNumSlots)++;
    }
    return *pNumSlots > 0 ? MOS_RC__SUCCESS : MOS_RC__ERROR;
}

Mos_RC mosHp_GetControllers(UINT32 pSlots[MOS_HP_NUM_CONTROLLERS], UINT32 *pNumSlots, BOOL bPrintError)
{
    const CHAR_A *words[] = {"ctrl", "all", "show"};
    FILE *pOutput = nullptr;
    Mos_RC rc = mosHp_Run(words, 3, &pOutput, bPrintError);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    rc = mosHp_ScanControllers(pOutput, pSlots, pNumSlots);
    // The stream is closed whether or not the scan succeeded.
    fclose(pOutput);
    return rc;
}

// Follows the logical drives and arrays of one controller's listing to the
// first "Disk Name:" that is devPath.
static Mos_RC mosHp_ScanLogicalDrives(FILE *pOutput, const CHAR_A *devPath, UINT32 *pLogicalDrive,
                                      CHAR_A arrayName[MOS_HP__ARRAY_NAME_LEN])
{
    // Until a logical drive line has been read, logicalDrive is only a placeholder 0, so a disk
    // name seen earlier must not match.
    BOOL bLogicalDriveSeen = FALSE;
    UINT32 logicalDrive = 0;
    CHAR_A currentArray[MOS_HP__ARRAY_NAME_LEN] = "";
    MosMediaTool_Line line;
    while (mosMediaTool_ReadLine(pOutput, line)) {
        const CHAR_A *pKey;
        // This label is tested first, so a line that also contains "array " is still taken as a
        // logical drive.
        if ((pKey = strstr(line, "Logical Drive:")) != nullptr) {
            if (!mosMediaTool_ParseNumber(pKey + strlen("Logical Drive:"), &logicalDrive, nullptr)) {
                MOS_ERROR(MOS_COMP_MOS, "Cannot parse a logical drive in \"%s\"", line);
                return MOS_RC__ERROR;
            }
            bLogicalDriveSeen = TRUE;
        } else if ((pKey = strstr(line, "array ")) != nullptr) {
            // The rest of the line is the name, so "array A" gives "A". It stays current until the
            // next array line, since several logical drives can share one array.
            snprintf(currentArray, sizeof(currentArray), "%s", pKey + strlen("array "));
        } else if (bLogicalDriveSeen && strstr(line, "Disk Name:") != nullptr) {
            MosMediaTool_Line diskName;
            // The whole name has to match, so a search for /dev/sda does not stop at /dev/sdab.
            // The outputs are written only on a match.
            if (mosMediaTool_GetValue(line, MOS_MEDIA_TOOL__VALUE_TEXT, diskName, sizeof(diskName)) &&
                strcmp(diskName, devPath) == 0) {
                *pLogicalDrive = logicalDrive;
                // The size comes from currentArray because arrayName is a pointer here, and its
                // sizeof would be the size of a pointer.
                memcpy(arrayName, currentArray, sizeof(currentArray));
                return MOS_RC__SUCCESS;
            }
        }
    }
    return MOS_RC__ERROR;
}

// Asks each controller in turn and stops at the first one whose listing names devPath. The three
// outputs hold values only on success.
Mos_RC mosHp_searchDevice(const CHAR_A *devPath, UINT32 *pSlot, UINT32 *pLogicalDrive,
                          CHAR_A arrayName[MOS_HP__ARRAY_NAME_LEN], BOOL bPrintError)
{
    UINT32 slots[MOS_HP_NUM_CONTROLLERS];
    UINT32 numSlots = 0;
    Mos_RC rc = mosHp_GetControllers(slots, &numSlots, bPrintError);
    // Testing rc in the condition skips the loop when the controllers could not be listed.
    for (UINT32 i = 0; rc == MOS_RC__SUCCESS && i < numSlots; i++) {
        const MosHp_Word slot = mosHp_SlotWord(slots[i]);
        const CHAR_A *words[] = {"ctrl", slot.text, "ld", "all", "show", "detail"};
        FILE *pOutput = nullptr;
        rc = mosHp_Run(words, 6, &pOutput, bPrintError);
        if (rc != MOS_RC__SUCCESS) {
            // A failed run ends the search with its own code; the remaining controllers are not
            // tried.
            break;
        }
        rc = mosHp_ScanLogicalDrives(pOutput, devPath, pLogicalDrive, arrayName);
        fclose(pOutput);
        if (rc == MOS_RC__SUCCESS) {
            *pSlot = slots[i];
            return MOS_RC__SUCCESS;
        }
        rc = MOS_RC__SUCCESS; // on to the next controller
    }
    // Success at this point means that every listed controller was read without a match, which the
    // caller must see as an error. A code from a failed run is passed on unchanged.
    if (rc == MOS_RC__SUCCESS) {
        rc = MOS_RC__ERROR;
    }
    if (bPrintError) {
        MOS_ERROR(MOS_COMP_MOS, "Device %s not found on any controller", devPath);
    }
    return rc;
}

// Succeeds only for an array with a single physical disk, as the serial is later used to identify
// the one disk behind a device.
Mos_RC mosHp_GetArraySerial(UINT32 slot, const CHAR_A *arrayName, CHAR_A serial[MOS_MEDIA__NAME_LEN],
                            BOOL bPrintError)
{
    const MosHp_Word slotWord = mosHp_SlotWord(slot);
    const CHAR_A *words[] = {"ctrl", slotWord.text, "array", arrayName, "pd", "all", "show", "detail"};
    FILE *pOutput = nullptr;
    Mos_RC rc = mosHp_Run(words, 8, &pOutput, bPrintError);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // From here rc also records whether a serial has been stored: MOS_RC__ERROR means none yet,
    // MOS_RC__SUCCESS means one.
    rc = MOS_RC__ERROR;
    MosMediaTool_Line line;
    while (mosMediaTool_ReadLine(pOutput, line)) {
        if (strstr(line, "Serial Number:") == nullptr) {
            continue;
        }
        // A second serial line makes the result ambiguous. MOS_RC__INVALID sets this apart from
        // finding none, and serial still holds the first disk's value.
        if (rc == MOS_RC__SUCCESS) {
            MOS_ERROR(MOS_COMP_MOS, "More than one disk detected on Array %s - Unsupported configuration!",
                      arrayName);
            rc = MOS_RC__INVALID;
            break;
        }
        if (mosMediaTool_GetValue(line, MOS_MEDIA_TOOL__VALUE_TEXT, serial, MOS_MEDIA__NAME_LEN)) {
            rc = MOS_RC__SUCCESS;
        }
    }
    fclose(pOutput);
    return rc;
}

// Works in two steps: the tool gives the serial of the disk behind devPath, then the indexes are
// tried from 0 until one reports the same serial.
Mos_RC mosHp_searchDeviceCcissIndex(const CHAR_A *devPath, UINT32 *pIndex, BOOL bPrintError)
{
    UINT32 slot = 0;
    UINT32 logicalDrive = 0;
    CHAR_A arrayName[MOS_HP__ARRAY_NAME_LEN];
    Mos_RC rc = mosHp_searchDevice(devPath, &slot, &logicalDrive, arrayName, bPrintError);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    CHAR_A serial[MOS_MEDIA__NAME_LEN];
    rc = mosHp_GetArraySerial(slot, arrayName, serial, bPrintError);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "Drive %s physical Serial Number: %s", devPath, serial);
    // The plug-in answers for any index it is asked about, so the search has
    // an end of its own.
    for (UINT32 index = 0; index < MOS_HP__MAX_CCISS_INDEXES; index++) {
        CHAR_A type[MOS_MEDIA__DEV_TYPE_LEN];
        // Builds "cciss,0", "cciss,1" and so on, the device type under which the metadata query
        // addresses one disk behind the controller.
        snprintf(type, sizeof(type), "cciss,%u", index);
        MosMedia_ConstMetadata constMetadata;
        rc = mosMedia_GetConstMetadata(devPath, type, &constMetadata);
        // A failed query ends the search with its code instead of moving on to the next index.
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
        // The serials come from two different sources and are compared byte for byte, so a
        // difference in padding or case would prevent a match.
        if (strcmp(constMetadata.serialNumber, serial) == 0) {
            *pIndex = index;
            return MOS_RC__SUCCESS;
        }
    }
    MOS_ERROR(MOS_COMP_MOS, "No cciss index up to %u matches serial number %s of %s",
              MOS_HP__MAX_CCISS_INDEXES - 1, serial, devPath);
    return MOS_RC__ERROR;
}

// Switches the LED of the whole logical drive that holds devPath: isStop TRUE sends "led=off",
// FALSE sends "led=on".
Mos_RC mosHp_locateDisk(const CHAR_A *devPath, BOOL isStop, BOOL bPrintError)
{
    UINT32 slot = 0;
    UINT32 logicalDrive = 0;
    CHAR_A arrayName[MOS_HP__ARRAY_NAME_LEN];
    const Mos_RC rc = mosHp_searchDevice(devPath, &slot, &logicalDrive, arrayName, bPrintError);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    const MosHp_Word slotWord = mosHp_SlotWord(slot);
    const MosHp_Word ld = mosHp_NumberWord(logicalDrive);
    const CHAR_A *words[] = {"ctrl", slotWord.text, "ld", ld.text, "modify", isStop ? "led=off" : "led=on"};
    return mosHp_Run(words, 6, nullptr, bPrintError);
}

// Pairs labels in the listing with fields of the controller record. The vendor and model have no
// row because mosHp_getRaidInfo fills them itself.
static const MosMediaTool_Field mosHp_ControllerFields_G[] = {
    MOS_MEDIA_TOOL__FIELD("Serial Number", MosMedia_RaidController, serialNumber),
    MOS_MEDIA_TOOL__FIELD("Firmware Version", MosMedia_RaidController, firmwareVersion),
    MOS_MEDIA_TOOL__FIELD("Driver Version", MosMedia_RaidController, driverVersion),
    MOS_MEDIA_TOOL__FIELD("Driver Name", MosMedia_RaidController, driverName),
    MOS_MEDIA_TOOL__FIELD("PCI Address", MosMedia_RaidController, pciAddress),
    MOS_MEDIA_TOOL__FIELD("Controller Status", MosMedia_RaidController, status),
    MOS_MEDIA_TOOL__FIELD("Battery/Capacitor Status", MosMedia_RaidController, batteryStatus),
};

// The tool's "Fault Tolerance" line is what ends up in the type field.
static const MosMediaTool_Field mosHp_VdiskFields_G[] = {
    MOS_MEDIA_TOOL__FIELD("Status", MosMedia_InfrequentRaidVdiskMetadata, status),
    MOS_MEDIA_TOOL__FIELD("Fault Tolerance", MosMedia_InfrequentRaidVdiskMetadata, type),
    MOS_MEDIA_TOOL__FIELD("Caching", MosMedia_InfrequentRaidVdiskMetadata, cache),
};

// The controller argument is a position in the tool's list, not a slot number. With controllers in
// slots 0 and 3, controller 1 asks for "slot=3" and controller 2 returns an error.
Mos_RC mosHp_getRaidInfo(UINT32 controller, MosMedia_RaidController *pRaidInfo, BOOL bPrintError)
{
    // Cleared before anything can fail, so a field without a line in the listing, or a record from
    // a failed call, reads as zero.
    memset(pRaidInfo, 0, sizeof(*pRaidInfo));
    UINT32 slots[MOS_HP_NUM_CONTROLLERS];
    UINT32 numSlots = 0;
    Mos_RC rc = mosHp_GetControllers(slots, &numSlots, bPrintError);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    if (controller >= numSlots) {
        return MOS_RC__ERROR;
    }
    const MosHp_Word slot = mosHp_SlotWord(slots[controller]);
    const CHAR_A *words[] = {"ctrl", slot.text, "show", "detail"};
    FILE *pOutput = nullptr;
    rc = mosHp_Run(words, 4, &pOutput, bPrintError);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    snprintf(pRaidInfo->vendor, sizeof(pRaidInfo->vendor), "HP");
    // The model is the text before the last " in Slot"; the other fields
    // are read in a second pass over the same output.
    MosMediaTool_Line line;
    while (mosMediaTool_ReadLine(pOutput, line)) {
        const CHAR_A *pInSlot = strstr(line, " in Slot");
        if (pInSlot != nullptr) {
            const size_t len = (size_t)(pInSlot - line);
            // Leaves room for the terminator: with a 16-byte model field, 20 characters before "
            // in Slot" are cut to 15, while 10 are kept whole.
            const size_t cut = len < sizeof(pRaidInfo->model) - 1 ? len : sizeof(pRaidInfo->model) - 1;
            memcpy(pRaidInfo->model, line, cut);
            pRaidInfo->model[cut] = '\0';
        }
    }
    // The first pass read to the end of the stream; without going back, the field pass would find
    // no lines. The stream therefore has to be seekable.
    rewind(pOutput);
    mosMediaTool_FillFields(pOutput, mosHp_ControllerFields_G, MOS_ARRAY_SIZE(mosHp_ControllerFields_G),
                            MOS_MEDIA_TOOL__VALUE_TEXT, pRaidInfo);
    fclose(pOutput);
    return MOS_RC__SUCCESS;
}

// Once the tool has run, the result is success whichever labels were found; those missing leave
// their fields zero.
Mos_RC mosHp_getRaidVdiskInfo(const CHAR_A *devPath, MosMedia_InfrequentRaidVdiskMetadata *pVdisk,
                              BOOL bPrintError)
{
    memset(pVdisk, 0, sizeof(*pVdisk));
    UINT32 slot = 0;
    UINT32 logicalDrive = 0;
    CHAR_A arrayName[MOS_HP__ARRAY_NAME_LEN];
    Mos_RC rc = mosHp_searchDevice(devPath, &slot, &logicalDrive, arrayName, bPrintError);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    // The slot and drive number found by the search are turned back into words, so the second
    // command lists only this logical drive.
    const MosHp_Word slotWord = mosHp_SlotWord(slot);
    const MosHp_Word ld = mosHp_NumberWord(logicalDrive);
    const CHAR_A *words[] = {"ctrl", slotWord.text, "ld", ld.text, "show", "detail"};
    FILE *pOutput = nullptr;
    rc = mosHp_Run(words, 6, &pOutput, bPrintError);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    mosMediaTool_FillFields(pOutput, mosHp_VdiskFields_G, MOS_ARRAY_SIZE(mosHp_VdiskFields_G),
                            MOS_MEDIA_TOOL__VALUE_TEXT, pVdisk);
    fclose(pOutput);
    return MOS_RC__SUCCESS;
}
