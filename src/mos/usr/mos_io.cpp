// File I/O: the layer with its zero buffer, zero writes and sizes. The Linux
// calls are in usr/linux/mos_io.cpp.
#include "usr/mos_io.h"

#include <algorithm>
#include <cstring>

#include "mos_assert.h"
#include "usr/linux/mos_mem.h"

static MosIO_Layer ioLayer_G;

Mos_RC mosIOLayer_Init(void *pArg)
{
    (void)pArg;
    Mos_RC rc = mosIOLayerOS_Init();
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    void *pZeroBuf = mos_AllocPageAligned(MOS_IO__ZERO_BUF_SIZE);
    if (pZeroBuf == nullptr) {
        return MOS_RC__NO_RESOURCES;
    }
    memset(pZeroBuf, 0, MOS_IO__ZERO_BUF_SIZE);
    // Every zero write of the process reads this buffer: a stray write into
    // it would silently put garbage on disk, so it faults instead.
    mos_MarkRegionReadOnly(pZeroBuf, MOS_IO__ZERO_BUF_SIZE);
    ioLayer_G.pZeroBuf = pZeroBuf;
    return MOS_RC__SUCCESS;
}

void mosIOLayer_Destroy(void)
{
    MOS_ASSERT(ioLayer_G.pZeroBuf != ((void *)0));
    mos_MarkRegionReadWrite(ioLayer_G.pZeroBuf, MOS_IO__ZERO_BUF_SIZE);
    mos_FreePageAligned(ioLayer_G.pZeroBuf);
    ioLayer_G.pZeroBuf = nullptr;
}

const void *mosIOLayer_ZeroBufDetails(UINT32 *pBufSize)
{
    if (pBufSize != nullptr) {
        *pBufSize = MOS_IO__ZERO_BUF_SIZE;
    }
    return ioLayer_G.pZeroBuf;
}

Mos_RC mosIO_writeZero(HMosIO hMosIO, UINT64 buffSize, UINT64 offset)
{
    MOS_ASSERT(ioLayer_G.pZeroBuf != nullptr);
    while (buffSize > 0) {
        UINT32 pieceSize = (UINT32)std::min<UINT64>(buffSize, MOS_IO__ZERO_BUF_SIZE);
        Mos_RC rc = mosIO_write(hMosIO, ioLayer_G.pZeroBuf, pieceSize, offset);
        if (rc != MOS_RC__SUCCESS) {
            return rc;
        }
        buffSize -= pieceSize;
        offset += pieceSize;
    }
    return MOS_RC__SUCCESS;
}

UINT64 mosIO_GetSize(HMosIO hMosIO)
{
    return hMosIO->fileSizeInBytes;
}

UINT64 mosIO_GetSizeLb(HMosIO hMosIO)
{
    return hMosIO->fileSizeInBytes / MOS_IO__LB_SIZE;
}
