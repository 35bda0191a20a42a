/*
 * Tests the generic filter with a callback that matches scanned devices against a wanted list. The
 * filter hands groupFilter either an item or null, where null asks whether everything has been
 * found. groupFilter marks its hits in the wanted list, so the answer to null changes as the scan
 * goes on.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "utils/generic_filter.h"

namespace {

// A device group the way a group-add command names it: new devices by path,
// known ones by device id.
struct WantedDev {
    const char *pPath; // null: matched by id
    UINT64 devId;
    bool bFound;
};

BOOL groupFilter(void *pContext, void *pItem)
{
    auto *pWanted = static_cast<std::vector<WantedDev> *>(pContext);
    if (pItem == nullptr) {
        for (const WantedDev &w : *pWanted) {
            if (!w.bFound) {
                return FALSE;
            }
        }
        return TRUE;
    }
    auto *pDev = static_cast<DevPathToFilter *>(pItem);
    for (WantedDev &w : *pWanted) {
        // A path, when given, decides alone and the id is ignored. Of the scanned devices, /dev/b
        // matches by path and /dev/c by its id 0x22.
        bool bMatch = w.pPath != nullptr ? strcmp(w.pPath, pDev->pDevPath) == 0 : w.devId == pDev->devId;
        if (bMatch) {
            w.bFound = true;
            return TRUE;
        }
    }
    return FALSE;
}

TEST(GenericFilterTest, ScanPicksTheWantedItemsAndKnowsWhenAllAreFound)
{
    std::vector<WantedDev> wanted = {{"/dev/b", 0, false}, {nullptr, 0x22, false}};
    GenericFilter filter;
    // The callback works on this very vector, so it must outlive the filter's use.
    genericFilter_Create(&filter, groupFilter, &wanted, (UINT32)wanted.size());
    EXPECT_EQ(genericFilter_GetNumOfItemsInFilter(&filter), 2u);

    DevPathToFilter scan[] = {{"/dev/a", 0x11}, {"/dev/b", 0}, {"/dev/c", 0x22}, {"/dev/d", 0x33}};
    std::vector<const char *> picked;
    std::vector<bool> allFound;
    for (DevPathToFilter &dev : scan) {
        allFound.push_back(genericFilter_Filter(&filter, nullptr));
        if (genericFilter_Filter(&filter, &dev)) {
            picked.push_back(dev.pDevPath);
        }
    }
    EXPECT_EQ(picked, (std::vector<const char *>{"/dev/b", "/dev/c"}));
    // Asked before each item: everything is found once /dev/c has been seen.
    EXPECT_EQ(allFound, (std::vector<bool>{false, false, false, true}));
    EXPECT_TRUE(genericFilter_Filter(&filter, nullptr));

    // The count is taken as given, although the wanted list still has two entries.
    genericFilter_SetNumOfItemsInFilter(&filter, 5);
    EXPECT_EQ(genericFilter_GetNumOfItemsInFilter(&filter), 5u);
}

} // namespace
