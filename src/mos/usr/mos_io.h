// File I/O: the synchronous layer over one open file or block device. It
// opens for direct (cache-bypassing) I/O with the checks a storage server
// needs (a device in use is refused, a block device's size comes from the
// kernel), moves data with positional reads and writes, writes zeros from a
// shared zero buffer, reserves space in files and flushes.
//
// A MosIO record belongs to its opener; nothing here locks. The zero buffer
// is shared read-only by every thread.
#pragma once

#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_io.h"

#define MOS_IO__ZERO_BUF_SIZE 1048576
#define MOS_IO__LB_SIZE 512
// Characters of a path used to find its directory.
#define MOS_IO__MAX_DIR_PATH 1024

typedef struct _MosIO {
    MosIo_Os fd;            // -1 when closed
    UINT64 fileSizeInBytes; // at open (0 when opened for creation); raised by reservation
    dev_t blkDevNum;        // the claimed block device; 0 for files
} MosIO, *HMosIO;

typedef struct _MosIO_Layer {
    void *pZeroBuf; // MOS_IO__ZERO_BUF_SIZE zeros, page-aligned, read-only
} MosIO_Layer;

// Allocates the zero buffer: MOS_RC__SUCCESS, or MOS_RC__NO_RESOURCES.
// pArg is not used.
Mos_RC mosIOLayer_Init(void *pArg);
// Frees the zero buffer, which must exist.
void mosIOLayer_Destroy(void);
// The zero buffer (owned by the layer, never to be written) and, when
// pBufSize is not NULL, its size.
const void *mosIOLayer_ZeroBufDetails(UINT32 *pBufSize);

// Opens name read-write: with bCreateFileIfNeeded a file is created (mode
// 0600) when missing; otherwise an existing regular file, or a block device
// that is not in use. bDisableCache adds direct I/O. MOS_RC__SUCCESS;
// MOS_RC__NOT_FOUND for a missing path; MOS_RC__DEV_MOUNTED for a block
// device in use; MOS_RC__ERROR when the open or the size query fails.
Mos_RC mosIO_open(HMosIO hMosIO, const CHAR_A *name, BOOL bCreateFileIfNeeded, BOOL bDisableCache);
// Closes (releasing the claim of a block device); close(2)'s result.
int mosIO_close(HMosIO hMosIO);
// One pread / pwrite of buffSize bytes at the byte offset: MOS_RC__SUCCESS
// when all moved, else MOS_RC__ERROR (a short transfer too).
Mos_RC mosIO_read(HMosIO hMosIO, void *pBuff, UINT32 buffSize, UINT64 offset);
Mos_RC mosIO_write(HMosIO hMosIO, const void *pBuff, UINT32 buffSize, UINT64 offset);
// buffSize zero bytes from offset, in writes of at most the zero buffer's
// size; the first failure's code.
Mos_RC mosIO_writeZero(HMosIO hMosIO, UINT64 buffSize, UINT64 offset);
// fsync: MOS_RC__SUCCESS or MOS_RC__ERROR.
Mos_RC mosIO_flush(HMosIO hMosIO);
// Grows a file to size bytes with its space reserved; nothing when it is
// already as large. MOS_RC__SUCCESS; MOS_RC__ERROR when the portable
// fallback fails; MOS_RC__IO_HARD_ERROR for any other refusal.
Mos_RC mosIO_ExtendAndReserveFile(HMosIO hIO, UINT64 size);
// The size in bytes / in 512-byte blocks, rounded down.
UINT64 mosIO_GetSize(HMosIO hMosIO);
UINT64 mosIO_GetSizeLb(HMosIO hMosIO);
// TRUE for an existing regular file, with its size when pSize is not NULL.
BOOL mosIO_IsFile(const CHAR_A *name, UINT64 *pSize);
// Whether the block device pDevName, or a partition of it, is mounted.
// MOS_RC__SUCCESS with *pBMounted (FALSE for anything but a block device);
// MOS_RC__NOT_FOUND for a missing path; MOS_RC__ERROR when the mount table
// cannot be read.
Mos_RC mosIO_IsMounted(const CHAR_A *pDevName, BOOL *pBMounted);
// The logical sector size of a block device: MOS_RC__SUCCESS or MOS_RC__ERROR.
Mos_RC mosIO_GetSectorSizeInBytes(HMosIO hMosIO, UINT32 *pSectorSize);

// Path classes of another platform: always FALSE here.
BOOL mos_IsWindowsPhysicalDrive(const CHAR_A *pPath);
BOOL mos_IsWindowsDriveLetter(const CHAR_A *pPath);
BOOL mos_IsWindowsVolume(const CHAR_A *pPath);
