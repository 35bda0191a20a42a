// The dump stream of a device's tooth map: written from the map on the
// device and read back into it, without a map in memory.
#include <cstring>

#include "file/file.h"
#include "mos_assert.h"
#include "mos_trace_conf.h"
#include "phy/phy_tooth_map.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

namespace {

// The map of a device in a page-aligned buffer, released with the object.
struct MapImage {
    MapImage(UINT32 maxSizeInLbs, UINT32 maxNumOfTeeth) : sizeInLbs(phyToothMap_SizeInLbs(maxNumOfTeeth))
    {
        MOS_ASSERT_DESC(sizeInLbs <= maxSizeInLbs, "tooth map larger than its region");
        // The multiplication is widened first: 8388608 Lbs times 512 is 4 GiB, which would wrap to
        // 0 in 32 bits. The constructor returns no status, so a failed allocation shows only as a
        // null pRecords, which the user must test before touching records.
        pRecords = static_cast<PhyToothData *>(mos_AllocPageAligned((UINT64)sizeInLbs * 512));
        if (pRecords != nullptr) {
            // Zeroes stand for empty records (combTId 0), so slots that a stream doesn't fill
            // reach the device as empty.
            memset(static_cast<void *>(pRecords), 0, (UINT64)sizeInLbs * 512);
        }
    }
    ~MapImage() { mos_FreePageAligned(pRecords); }
    // A copy would free the same buffer twice.
    MapImage(const MapImage &) = delete;
    MapImage &operator=(const MapImage &) = delete;

    UINT32 sizeInLbs;
    PhyToothData *pRecords;
};

// The value is written raw with the width of T, so the reads in phyToothMap_Copy must keep to the
// same widths.
template <typename T>
BOOL streamPut(FILE *pFile, UINT32 key, const T &value)
{
    return fwrite(&key, sizeof(key), 1, pFile) == 1 && fwrite(&value, sizeof(value), 1, pFile) == 1;
}

} // namespace

Mos_RC phyToothMap_Dump(UINT64 mapOffset, UINT32 maxSizeInLbs, UINT32 maxNumOfTeeth, File *pDevFile,
                        FILE *pOutFile)
{
    MapImage map(maxSizeInLbs, maxNumOfTeeth);
    if (map.pRecords == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    RdIoFlags flags = {};
    if (file_Read(pDevFile, map.pRecords, nullptr, mapOffset, map.sizeInLbs, FILE_IO_TYPE__TOOTH_MAP, TRUE, 0, 0,
                  flags) != MOS_RC__SUCCESS) {
        return MOS_RC__IO_HARD_ERROR;
    }
    UINT32 key = PHY_DEV_KEY__TEETH_AREA_ST;
    BOOL bOk = fwrite(&key, sizeof(key), 1, pOutFile) == 1;
    // Runs from maxNumOfTeeth - 1 down to 0, and not at all for 0 teeth. The first failed write
    // ends it.
    for (UINT32 i = maxNumOfTeeth; bOk && i-- > 0;) {
        const PhyToothData rec = map.pRecords[i];
        // Slot numbers are not kept: with records 0 and 5 in use, 5 is written first, and
        // phyToothMap_Copy puts it in slot 0 and the other in slot 1.
        if (rec.combTId != 0) {
            // The combTId must go first, because reading it back is what opens a new record.
            bOk = streamPut(pOutFile, PHY_DEV_KEY__COMBT_ID, rec.combTId) &&
                  streamPut(pOutFile, PHY_DEV_KEY__VTO, rec.devVto.vtoId) &&
                  streamPut(pOutFile, PHY_DEV_KEY__TOOTH_TIME, rec.devVto.time);
        }
    }
    key = PHY_DEV_KEY__TEETH_AREA_EN;
    bOk = bOk && fwrite(&key, sizeof(key), 1, pOutFile) == 1;
    return bOk ? MOS_RC__SUCCESS : MOS_RC__IO_HARD_ERROR;
}

// The stream must stand past the start key, which is refused here like an unknown one.
Mos_RC phyToothMap_Copy(UINT64 mapOffset, UINT32 maxSizeInLbs, UINT32 maxNumOfTeeth, File *pDevFile, FILE *pInFile,
                        BOOL bValidateOnly)
{
    MapImage map(maxSizeInLbs, maxNumOfTeeth);
    if (map.pRecords == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    UINT32 filled = 0;
    UINT32 key = 0;
    while (fread(&key, sizeof(key), 1, pInFile) == 1) {
        if (key == PHY_DEV_KEY__TEETH_AREA_EN) {
            continue;
        }
        BOOL bOk = FALSE;
        if (key == PHY_DEV_KEY__COMBT_ID) {
            // The bound is tested before the read, so a surplus record fails without touching
            // memory past the map.
            bOk = filled < maxNumOfTeeth && fread(&map.pRecords[filled].combTId, sizeof(CombTId), 1, pInFile) == 1;
            filled++;
        } else if (key == PHY_DEV_KEY__VTO || key == PHY_DEV_KEY__TOOTH_TIME) {
            UINT32 value = 0;
            // A value ahead of the first combTId has no record to go to; without this test filled
            // - 1 would wrap.
            bOk = filled != 0 && fread(&value, sizeof(value), 1, pInFile) == 1;
            if (bOk && key == PHY_DEV_KEY__VTO) {
                map.pRecords[filled - 1].devVto.vtoId = value;
            } else if (bOk) {
                map.pRecords[filled - 1].devVto.time = value;
            }
        }
        if (!bOk) {
            MOS_ERROR(MOS_COMP_TGT_PHY, "Bad tooth map stream: key %u after %u records\n", key, filled);
            return MOS_RC__ERROR;
        }
    }
    // fread stops the loop on end of file and on a read error alike; only the former may go on to
    // the write.
    if (!feof(pInFile)) {
        return MOS_RC__ERROR;
    }
    if (bValidateOnly) {
        return MOS_RC__SUCCESS;
    }
    // The whole map is replaced, including the slots left empty.
    return file_Write(pDevFile, map.pRecords, mapOffset, map.sizeInLbs, FILE_IO_TYPE__TOOTH_MAP, 0, 0);
}
