// How many pages of a page-aligned region the process has in memory: a test
// that a structure is created without touching its pages counts them.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// -1 when the region is not (wholly) mapped. A page only read since the
// mapping was made counts too: it maps the kernel's zero page.
inline long kavTest_ResidentPages(const void *pStart, size_t bytes)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const uintptr_t first = (uintptr_t)pStart / page * page;
    const size_t numPages = ((uintptr_t)pStart + bytes - first + page - 1) / page;
    std::vector<unsigned char> residency(numPages);
    if (mincore((void *)first, numPages * page, residency.data()) != 0) {
        return -1;
    }
    long resident = 0;
    for (unsigned char p : residency) {
        resident += p & 1;
    }
    return resident;
}
