/*
 * Turns one I/O into readable text on a stream the caller has opened and still owns afterwards.
 * The two whole-I/O writers call the section writers in order: parameters, guards, data. Text is
 * built in a fixed line buffer and leaves through one bounded print helper, while one shared
 * routine formats data bytes for both flat buffers and scattered elements. Nothing is kept between
 * calls, so block numbering is passed in as an argument.
 */
#include "tgt_dump_mgr/tgt_dump.h"

#include <cstdarg>

#include "mos_assert.h"
#include "usr/linux/mos_file.h"

#define TGT_DUMP__EOL "\r\n"
#define TGT_DUMP__LINE_LEN 128
#define TGT_DUMP__LB_SIZE 512u
#define TGT_DUMP__ITEMS_PER_LINE 8u

// Formats one piece of text (at most one line) and writes it.
static void tgtDump_Printf(FILE *pFile, const CHAR_A *pFormat, ...) __attribute__((format(printf, 2, 3)));
static void tgtDump_Printf(FILE *pFile, const CHAR_A *pFormat, ...)
{
    CHAR_A line[TGT_DUMP__LINE_LEN];
    va_list args;
    va_start(args, pFormat);
    int len = vsnprintf(line, sizeof(line), pFormat, args);
    va_end(args);
    // vsnprintf returns the untruncated length, so text that does not fit with its zero trips the
    // assertion. A guard line needs 8 * 5 + 2 = 42 characters, far below 128.
    MOS_ASSERT(len >= 0 && len < (int)sizeof(line));
    (void)mos_FileWrite(pFile, line, (UINT64)len);
}

void tgtDump_WriteIoParam(FILE *pFile, UINT64 combId, UINT32 offsetInComb, UINT32 sizeInLbs)
{
    tgtDump_Printf(pFile, "%s%s  combId=%lx%s  offsetInComb=%u%s  sizeInLbs=%u%s%s", "Info:", TGT_DUMP__EOL,
                   (unsigned long)combId, TGT_DUMP__EOL, offsetInComb, TGT_DUMP__EOL, sizeInLbs, TGT_DUMP__EOL,
                   TGT_DUMP__EOL);
}

void tgtDump_WriteIoDif(FILE *pFile, const T10Dif *pDifBuf, UINT32 sizeInLbs)
{
    tgtDump_Printf(pFile, "DIF:" TGT_DUMP__EOL);
    for (UINT32 first = 0; first < sizeInLbs; first += TGT_DUMP__ITEMS_PER_LINE) {
        // The last line may be short: 10 guards give lines for 0..7 and 8..9.
        UINT32 end = first + TGT_DUMP__ITEMS_PER_LINE < sizeInLbs ? first + TGT_DUMP__ITEMS_PER_LINE : sizeInLbs;
        CHAR_A line[TGT_DUMP__LINE_LEN];
        UINT32 len = 0;
        for (UINT32 i = first; i < end; i++) {
            len += (UINT32)snprintf(line + len, sizeof(line) - len, "%04x ", pDifBuf[i].guard);
        }
        tgtDump_Printf(pFile, "%s" TGT_DUMP__EOL, line);
    }
    // The empty line closes the section, and is written even when there are no guards.
    tgtDump_Printf(pFile, TGT_DUMP__EOL);
}

// The blocks of sizeInBytes bytes of data; a last partial block shows only
// the bytes there are.
static void tgtDump_WriteDataBytes(FILE *pFile, const UINT8 *pData, UINT32 blockOffset, UINT64 sizeInBytes)
{
    for (UINT64 pos = 0; pos < sizeInBytes; pos += TGT_DUMP__ITEMS_PER_LINE) {
        // 512 is a multiple of 8, so pos lands exactly on every block start. With blockOffset 3,
        // pos 512 prints "Block#4".
        if (pos % TGT_DUMP__LB_SIZE == 0) {
            tgtDump_Printf(pFile, "Block#%u" TGT_DUMP__EOL, blockOffset + (UINT32)(pos / TGT_DUMP__LB_SIZE));
        }
        UINT64 end = pos + TGT_DUMP__ITEMS_PER_LINE < sizeInBytes ? pos + TGT_DUMP__ITEMS_PER_LINE : sizeInBytes;
        CHAR_A line[TGT_DUMP__LINE_LEN];
        UINT32 len = 0;
        for (UINT64 i = pos; i < end; i++) {
            len += (UINT32)snprintf(line + len, sizeof(line) - len, "%02x ", pData[i]);
        }
        tgtDump_Printf(pFile, "%s" TGT_DUMP__EOL, line);
    }
}

void tgtDump_WriteIoData(FILE *pFile, const void *pData, UINT32 blockOffset, UINT32 sizeInLbs)
{
    if (sizeInLbs == 0) {
        return;
    }
    tgtDump_Printf(pFile, "Data:" TGT_DUMP__EOL);
    // Widening before the multiplication keeps sizes of 4 GiB and more from wrapping in 32 bits.
    tgtDump_WriteDataBytes(pFile, static_cast<const UINT8 *>(pData), blockOffset,
                           (UINT64)sizeInLbs * TGT_DUMP__LB_SIZE);
}

void tgtDump_WriteIO(FILE *pFile, const void *pData, const T10Dif *pDifBuf, UINT64 combId, UINT32 offsetInComb,
                     UINT32 sizeInLbs)
{
    tgtDump_WriteIoParam(pFile, combId, offsetInComb, sizeInLbs);
    if (pDifBuf != nullptr) {
        tgtDump_WriteIoDif(pFile, pDifBuf, sizeInLbs);
    }
    // Blocks are numbered from 0 within the buffer, not from offsetInComb.
    tgtDump_WriteIoData(pFile, pData, 0, sizeInLbs);
}

void tgtDump_WriteIOIov(FILE *pFile, NetSmallIov *pDataIov, NetSmallIov *pDifIov, UINT64 combId,
                        UINT32 offsetInComb, UINT32 sizeInLbs)
{
    tgtDump_WriteIoParam(pFile, combId, offsetInComb, sizeInLbs);
    for (UINT32 i = 0; pDifIov != nullptr && i < pDifIov->numOfUsedBuffers; i++) {
        NetIovBuf *pBuf = NET_IOV__GET(pDifIov, i);
        // The guard count comes from the element's own length; sizeInLbs is only reported in the
        // information section.
        tgtDump_WriteIoDif(pFile, static_cast<const T10Dif *>(pBuf->iov_base),
                           (UINT32)(pBuf->iov_len / sizeof(T10Dif)));
    }
    UINT32 blockOffset = 0;
    for (UINT32 i = 0; i < pDataIov->numOfUsedBuffers; i++) {
        NetIovBuf *pBuf = NET_IOV__GET(pDataIov, i);
        if (pBuf->iov_len == 0) {
            continue;
        }
        tgtDump_Printf(pFile, "Data:" TGT_DUMP__EOL);
        tgtDump_WriteDataBytes(pFile, static_cast<const UINT8 *>(pBuf->iov_base), blockOffset, pBuf->iov_len);
        // Rounding up gives a partial block its own number: an element of 700 bytes uses two, so
        // the next element starts at blockOffset + 2.
        blockOffset += (UINT32)((pBuf->iov_len + TGT_DUMP__LB_SIZE - 1) / TGT_DUMP__LB_SIZE);
    }
}
