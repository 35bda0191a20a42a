// A SMART plug-in that answers from its control block and opens nothing:
// the device path it is given is only recorded.
#include "fake_smart.h"

#include <cstdio>
#include <cstring>

extern "C" {
// C linkage keeps the symbol name unmangled, so dlsym finds it by its plain name. Static storage
// starts as zeros, so a test has to set bInputsAsExpected to 1 itself: the code here only ever
// clears it.
KavFakeSmart kavFakeSmart_G;
}

// Each call overwrites lastPath, but the log stops growing at KAV_FAKE_SMART__MAX_CALLS entries.
// After that the path still changes while numCalls stays put. snprintf cuts an entry that would
// exceed its slot, terminator included.
static void kavFakeSmart_Record(const char *pWhat, const char *pPath, const char *pType)
{
    KavFakeSmart &s = kavFakeSmart_G;
    snprintf(s.lastPath, sizeof(s.lastPath), "%s", pPath);
    if (s.numCalls < KAV_FAKE_SMART__MAX_CALLS) {
        snprintf(s.calls[s.numCalls], KAV_FAKE_SMART__CALL_LEN, "%s:%s", pWhat, pType);
        s.numCalls++;
    }
}

// The buffer must be 256 bytes and zero: the whole of it is read here (and
// written by the caller of a text longer than its field).
static void kavFakeSmart_TakeText(char *pBuf, const char *pText)
{
    for (int i = 0; i < KAV_FAKE_SMART__TEXT_LEN; i++) {
        if (pBuf[i] != 0) {
            kavFakeSmart_G.bInputsAsExpected = 0;
        }
    }
    // Copies the full field and not just the string, so the caller's buffer must hold all 256
    // bytes even for a short text.
    memcpy(pBuf, pText, KAV_FAKE_SMART__TEXT_LEN);
}

// The first matching entry decides, so an entry with an empty type hides those listed after it. An
// entry whose rc is not 0 ends the search with that code and leaves the outputs untouched; 1 is
// returned when nothing matches. The call is logged in each case.
extern "C" int smartWrap_GetConstMetadata(const char *pPath, const char *pType, char *pVendor, char *pModel,
                                          char *pSerial, int *pDevType, int *pRpm, void *, void *)
{
    kavFakeSmart_Record("const", pPath, pType);
    for (unsigned i = 0; i < kavFakeSmart_G.numDisks; i++) {
        const KavFakeSmartDisk &d = kavFakeSmart_G.disks[i];
        if (d.type[0] != '\0' && strcmp(d.type, pType) != 0) {
            continue;
        }
        if (d.rc != 0) {
            return d.rc;
        }
        kavFakeSmart_TakeText(pVendor, d.vendor);
        kavFakeSmart_TakeText(pModel, d.model);
        kavFakeSmart_TakeText(pSerial, d.serial);
        *pDevType = d.devType;
        *pRpm = d.rpm;
        return 0;
    }
    return 1;
}

// The threshold preset is checked even for an attribute that is not reported. Its three values
// then stay as the caller set them, so a threshold still at -1 tells the caller that nothing was
// written.
static void kavFakeSmart_Att(int bReport, int value, int worst, int threshold, int *pValue, int *pWorst,
                             int *pThreshold)
{
    if (*pThreshold != -1) {
        kavFakeSmart_G.bInputsAsExpected = 0;
    }
    if (bReport) {
        *pValue = value;
        *pWorst = worst;
        *pThreshold = threshold;
    }
}

extern "C" int smartWrap_GetInfreqMetadata(const char *pPath, const char *pType, char *pFirmware,
                                           int *pCacheLookAhead, int *pWriteCache, int *pAtaSecurity,
                                           uint64_t *pCapacity, uint64_t *pLogicalSectorSize,
                                           uint64_t *pPhysicalSectorSize, int *pIsMediaFailing, int *pTemperature,
                                           int *pWorstTemperature, int *pTemperatureThreshold, int *pSsdEndOfLife,
                                           int *pWorstSsdEndOfLife, int *pSsdEndOfLifeThreshold)
{
    const KavFakeSmart &s = kavFakeSmart_G;
    kavFakeSmart_Record("infreq", pPath, pType);
    // Failure is returned after the call is logged but before any buffer is checked or written, so
    // a failing call cannot clear bInputsAsExpected.
    if (s.infreqRc != 0) {
        return s.infreqRc;
    }
    kavFakeSmart_TakeText(pFirmware, s.firmware);
    *pCacheLookAhead = s.cacheLookAhead;
    *pWriteCache = s.writeCache;
    *pAtaSecurity = s.ataSecurity;
    *pCapacity = s.capacity;
    *pLogicalSectorSize = s.logicalSectorSize;
    *pPhysicalSectorSize = s.physicalSectorSize;
    *pIsMediaFailing = s.isMediaFailing;
    kavFakeSmart_Att(s.bReportTemperature, s.temperature, s.worstTemperature, s.temperatureThreshold, pTemperature,
                     pWorstTemperature, pTemperatureThreshold);
    kavFakeSmart_Att(s.bReportSsdEndOfLife, s.ssdEndOfLife, s.worstSsdEndOfLife, s.ssdEndOfLifeThreshold,
                     pSsdEndOfLife, pWorstSsdEndOfLife, pSsdEndOfLifeThreshold);
    return 0;
}

extern "C" int smartWrap_GetSmartData(const char *pPath, const char *pType, int values[256], int worst[256],
                                      int thresholds[256])
{
    const KavFakeSmart &s = kavFakeSmart_G;
    kavFakeSmart_Record("smart", pPath, pType);
    if (s.smartRc != 0) {
        return s.smartRc;
    }
    // The index is the attribute id. All 256 thresholds must arrive as -1, including those of ids
    // with bReported at 0; with only id 5 reported, say, the other 255 triples are checked but
    // left alone.
    for (int id = 0; id < KAV_FAKE_SMART__NUM_ATTS; id++) {
        kavFakeSmart_Att(s.bReported[id], s.values[id], s.worst[id], s.thresholds[id], &values[id], &worst[id],
                         &thresholds[id]);
    }
    return 0;
}
