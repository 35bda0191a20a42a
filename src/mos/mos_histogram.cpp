/*
 * Counts 64-bit samples into at most 32 buckets and reports the counts with the smallest and
 * largest sample. An init call lays out the buckets, each added value then updates the extremes
 * and one bucket count, and a query copies the result out. Uniform layouts compute the bucket from
 * the value, while manual ones search the caller's ranges and may discard the value. In the
 * auto-rebalancing type, adding a value may first redraw the ranges from the counts and extremes
 * gathered so far, so bucket limits can change between two queries.
 */
#include "mos_histogram.h"

#include <algorithm>
#include <cstring>

#include "mos_assert.h"
#include "mos_mem_tracker.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

namespace {

BOOL mosHistogram_BucketHolds(const MosHistogram_Bucket *pBucket, UINT64 value)
{
    if (value >= pBucket->range.minValue && value < pBucket->range.maxValue) {
        return TRUE;
    }
    return pBucket->range.maxValue == MOS_HISTOGRAM_MAX_VALUE && value == MOS_HISTOGRAM_MAX_VALUE ? TRUE : FALSE;
}

// Also zeroes the count, so a caller that redraws a live layout must save the old counts first.
void mosHistogram_SetBucket(MosHistogram_Bucket *pBucket, UINT64 minValue, UINT64 maxValue)
{
    pBucket->range.minValue = minValue;
    pBucket->range.maxValue = maxValue;
    pBucket->numSamples = 0;
}

Mos_RC mosHistogram_AllocBuckets(MosHistogram *pHgram, UINT32 numBuckets)
{
    const UINT64 size = (UINT64)numBuckets * sizeof(MosHistogram_Bucket);
    pHgram->pBuckets =
        static_cast<MosHistogram_Bucket *>(mos_CheckMemAllocStatus(MOS_MEM_MALLOC_CAN_FAIL(size), size));
    if (pHgram->pBuckets == nullptr) {
        MOS_ERROR(MOS_COMP_MOS_PROFILING, "Failed to allocate histogram buckets\n\n");
        return MOS_RC__NO_RESOURCES;
    }
    memset(pHgram->pBuckets, 0, size);
    // Set only once the array exists: after a failed allocation the record keeps the zero count
    // and null pointer that the init calls' memset gave it.
    pHgram->numBuckets = numBuckets;
    return MOS_RC__SUCCESS;
}

// The uniform layout's bucket of a value. Buckets always cover [0, max]
// without gaps, so the formula's guess only needs moving where integer
// division left a remainder or buckets of width 0; a value can never fall
// outside.
UINT32 mosHistogram_UniformIndex(const MosHistogram *pHgram, UINT64 value)
{
    const UINT32 n = pHgram->numBuckets;
    const MosHistogram_Bucket *pBuckets = pHgram->pBuckets;
    const UINT64 r0 = pBuckets[0].range.maxValue;
    const UINT64 r1 = pBuckets[n - 1].range.minValue;
    UINT32 index;
    if (value < r0) {
        index = 0;
    } else if (value >= r1) {
        index = n - 1;
    } else {
        // Example: with buckets [0,3), [3,6), [6,10) and [10,max], r0 is 3, r1 is 10 and width is
        // 7 / 2 = 3. Value 9 gives (9 - 3) / 3 + 1 = 3, one too high, and the first loop below
        // steps back to bucket 2.
        const UINT64 width = n > 2 ? (r1 - r0) / (n - 2) : 0;
        index = width == 0 ? 1 : (UINT32)std::min<UINT64>((value - r0) / width + 1, n - 1);
    }
    while (index > 0 && value < pBuckets[index].range.minValue) {
        index--;
    }
    // Moving up passes empty buckets. A range of [0,2) cut in four gives three buckets [0,0) and
    // then [0,2), so value 1 starts at index 1 and ends at 3.
    while (index < n - 1 && !mosHistogram_BucketHolds(&pBuckets[index], value)) {
        index++;
    }
    return index;
}

// The range the samples seen so far call for: from the smallest to the
// largest sample, within the expected range unless an edge bucket has
// drawn many samples, and within a bucket that holds nearly all of them.
// FALSE when no rebalance is due.
BOOL mosHistogram_RebalanceRange(MosHistogram *pHgram, UINT64 *pStart, UINT64 *pEnd)
{
    const UINT64 numSamples = pHgram->numValidSamples;
    const UINT32 n = pHgram->numBuckets;
    // The sample being added is not in numValidSamples yet, so the first rebalance can come with
    // the 101st value.
    if (numSamples >= MOS_HISTOGRAM_MAX_REBALANCE_SAMPLES ||
        numSamples - pHgram->numValidSamplesOnRebalance < MOS_HISTOGRAM_REBALANCE_NUM_NEW_SAMPLES) {
        return FALSE;
    }
    const UINT64 edgeLimit = numSamples / MOS_HISTOGRAM_EDGE_SAMPLES_RATIO;
    const BOOL bLowEdgeQuiet = pHgram->pBuckets[0].numSamples <= edgeLimit;
    const BOOL bHighEdgeQuiet = pHgram->pBuckets[n - 1].numSamples <= edgeLimit;
    // A busy edge means samples fall outside the inner range, so it lifts an earlier stop. With
    // 100 samples the limit is 2, and a third sample in an edge bucket makes it busy.
    if (!bLowEdgeQuiet || !bHighEdgeQuiet) {
        pHgram->bNoRebalance = FALSE;
    } else if (pHgram->bNoRebalance) {
        return FALSE;
    }
    // Recorded even if no new layout follows, so the next attempt waits for another 100 samples
    // instead of running on each value.
    pHgram->numValidSamplesOnRebalance = numSamples;
    UINT64 start = pHgram->minSample;
    UINT64 end = pHgram->maxSample;
    // While an edge is quiet, its few outliers must not stretch the range, so the expected limit
    // caps the extreme sample on that side.
    if (bLowEdgeQuiet) {
        start = std::max(start, pHgram->expectedMinValue);
    }
    if (bHighEdgeQuiet) {
        end = std::min(end, pHgram->expectedMaxValue);
    }
    for (UINT32 i = 0; i < n; i++) {
        const MosHistogram_Bucket *pBucket = &pHgram->pBuckets[i];
        // With 100 samples this holds for a bucket of 90 or more, since 100 / 10 >= 100 - 90.
        // Narrowing to it also stops further rebalances until an edge bucket turns busy.
        if (numSamples / MOS_HISTOGRAM_MINORITY_SAMPLES_RATIO >= numSamples - pBucket->numSamples) {
            pHgram->bNoRebalance = TRUE;
            start = std::max(start, pBucket->range.minValue);
            end = std::min(end, pBucket->range.maxValue);
        }
    }
    *pStart = start;
    *pEnd = end;
    // Equal samples give start == end and leave nothing to divide. The caller divides by n - 2, so
    // at least one inner bucket must exist.
    return start < end && n > 2 ? TRUE : FALSE;
}

// Lays the inner buckets out afresh over the range and moves each old
// bucket's count to the new bucket that holds its minimum (clamped into the
// inner range; a minimum at or above the inner range's end goes to the top
// bucket, so that no counted sample is lost).
void mosHistogram_Rebalance(MosHistogram *pHgram)
{
    UINT64 start;
    UINT64 end;
    if (!mosHistogram_RebalanceRange(pHgram, &start, &end)) {
        return;
    }
    const UINT32 n = pHgram->numBuckets;
    const UINT32 numInner = n - 2;
    UINT64 width = (end - start) / numInner;
    // The range has fewer distinct steps than inner buckets, so the old layout stays. Returning
    // here also keeps the division by width below from seeing zero.
    if (width == 0) {
        return;
    }
    // Widening can carry the inner range past end: 100 to 140 over four buckets gives width 10,
    // and a minimum of 25 moves innerEnd to 200.
    width = std::max(width, pHgram->minBucketSize);
    UINT64 innerEnd;
    // Both checks come before any bucket is changed, so a range that does not fit in 64 bits
    // leaves the layout and counts intact.
    if (__builtin_mul_overflow(width, (UINT64)numInner, &innerEnd) ||
        __builtin_add_overflow(innerEnd, start, &innerEnd)) {
        return;
    }
    MosHistogram_Bucket oldBuckets[MOS_HISTOGRAM_MAX_NUM_BUCKETS];
    memcpy(oldBuckets, pHgram->pBuckets, n * sizeof(MosHistogram_Bucket));
    MosHistogram_Bucket *pBuckets = pHgram->pBuckets;
    mosHistogram_SetBucket(&pBuckets[0], 0, start);
    for (UINT32 k = 1; k <= numInner; k++) {
        mosHistogram_SetBucket(&pBuckets[k], start + (k - 1) * width, start + k * width);
    }
    mosHistogram_SetBucket(&pBuckets[n - 1], innerEnd, oldBuckets[n - 1].range.maxValue);
    for (UINT32 i = 0; i < n; i++) {
        const UINT64 clamped = std::clamp(oldBuckets[i].range.minValue, start, innerEnd);
        // With start 100, width 25 and n 6, an old minimum of 130 goes to bucket 2, 0 is clamped
        // to 100 and goes to bucket 1, and 250 is clamped to 200 and goes to bucket 5. A bucket's
        // count moves whole, so counts are approximate after a rebalance, but their sum still
        // equals numValidSamples.
        const UINT64 k = std::min<UINT64>((clamped - start) / width + 1, n - 1);
        pBuckets[k].numSamples += oldBuckets[i].numSamples;
    }
}

void mosHistogram_AddManual(MosHistogram *pHgram, UINT64 value)
{
    // The first match wins, so where the caller's ranges overlap the lower index gets the sample.
    for (UINT32 i = 0; i < pHgram->numBuckets; i++) {
        if (mosHistogram_BucketHolds(&pHgram->pBuckets[i], value)) {
            pHgram->pBuckets[i].numSamples++;
            pHgram->numValidSamples++;
            return;
        }
    }
    pHgram->numDiscardedSamples++;
}

} // namespace

Mos_RC mosHistogram_Init(MosHistogram *pHgram, UINT32 numBuckets, UINT64 expectedMinValue, UINT64 expectedMaxValue,
                         UINT64 minBucketSize, BOOL bAutoRebalance)
{
    MOS_ASSERT(pHgram != nullptr && numBuckets != 0);
    MOS_ASSERT(expectedMinValue <= expectedMaxValue);
    // Any bucket array the record still points to is forgotten here, not freed, so a histogram in
    // use must be destroyed before it is initialised again.
    memset(pHgram, 0, sizeof(*pHgram));
    const UINT32 numLow = expectedMinValue != 0 ? 1 : 0;
    const UINT32 numHigh = expectedMaxValue != MOS_HISTOGRAM_MAX_VALUE ? 1 : 0;
    // At the cap the inner buckets give way to the edges: 32 requested with both edges leaves 30
    // inner ones.
    const UINT32 n = std::min<UINT32>(numBuckets + numLow + numHigh, MOS_HISTOGRAM_MAX_NUM_BUCKETS);
    Mos_RC rc = mosHistogram_AllocBuckets(pHgram, n);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    pHgram->type = bAutoRebalance ? MOS_HGRAM_AUTO_UNIFORM : MOS_HGRAM_UNIFORM;
    pHgram->minSample = MOS_HISTOGRAM_MAX_VALUE;
    pHgram->expectedMinValue = expectedMinValue;
    pHgram->expectedMaxValue = expectedMaxValue;
    pHgram->minBucketSize = minBucketSize;

    const UINT32 numInner = n - numLow - numHigh;
    // For 100 to 200 in three buckets the width is 33, and the last bucket becomes [166,200) once
    // its end is set below.
    const UINT64 width = (expectedMaxValue - expectedMinValue) / numInner;
    if (numLow != 0) {
        mosHistogram_SetBucket(&pHgram->pBuckets[0], 0, expectedMinValue);
    }
    for (UINT32 k = 0; k < numInner; k++) {
        mosHistogram_SetBucket(&pHgram->pBuckets[numLow + k], expectedMinValue + k * width,
                               expectedMinValue + (k + 1) * width);
    }
    // The last inner bucket takes the division's remainder, so that the
    // buckets leave no gap below the high edge.
    pHgram->pBuckets[numLow + numInner - 1].range.maxValue = expectedMaxValue;
    if (numHigh != 0) {
        mosHistogram_SetBucket(&pHgram->pBuckets[n - 1], expectedMaxValue, MOS_HISTOGRAM_MAX_VALUE);
    }
    return MOS_RC__SUCCESS;
}

Mos_RC mosHistogram_InitEx(MosHistogram *pHgram, UINT32 numBuckets, const MosHistogram_Range *pBucketRanges)
{
    // Cleared before the count is checked, so a rejected call still leaves an empty record that
    // can be destroyed.
    memset(pHgram, 0, sizeof(*pHgram));
    if (numBuckets == 0 || numBuckets > MOS_HISTOGRAM_MAX_NUM_BUCKETS) {
        return MOS_RC__PARAMETER_OUT_OF_RANGE;
    }
    Mos_RC rc = mosHistogram_AllocBuckets(pHgram, numBuckets);
    if (rc != MOS_RC__SUCCESS) {
        return rc;
    }
    pHgram->type = MOS_HGRAM_MANUAL;
    pHgram->minSample = MOS_HISTOGRAM_MAX_VALUE;
    for (UINT32 i = 0; i < numBuckets; i++) {
        pHgram->pBuckets[i].range = pBucketRanges[i];
    }
    // For a manual layout these two are only reported by the query; counting does not use them.
    pHgram->expectedMinValue = pBucketRanges[0].minValue;
    pHgram->expectedMaxValue = pBucketRanges[numBuckets - 1].maxValue;
    return MOS_RC__SUCCESS;
}

// Needs a successful init first: a zeroed record reads as the auto-rebalancing type but has no
// buckets.
void mosHistogram_AddValue(MosHistogram *pHgram, UINT64 value)
{
    // Updated before the rebalance, so that the new range takes the incoming value into account.
    // Values that a manual layout discards count here too.
    pHgram->minSample = std::min(pHgram->minSample, value);
    pHgram->maxSample = std::max(pHgram->maxSample, value);
    switch (pHgram->type) {
    case MOS_HGRAM_MANUAL:
        mosHistogram_AddManual(pHgram, value);
        return;
    case MOS_HGRAM_AUTO_UNIFORM:
        mosHistogram_Rebalance(pHgram);
        [[fallthrough]];
    case MOS_HGRAM_UNIFORM:
        pHgram->pBuckets[mosHistogram_UniformIndex(pHgram, value)].numSamples++;
        pHgram->numValidSamples++;
        return;
    default:
        MOS_ERROR(MOS_COMP_MOS_PROFILING, "Unknown histogram type %d\n\n", (int)pHgram->type);
        return;
    }
}

void mosHistogram_Reset(MosHistogram *pHgram)
{
    for (UINT32 i = 0; i < pHgram->numBuckets; i++) {
        pHgram->pBuckets[i].numSamples = 0;
    }
    pHgram->numValidSamples = 0;
    pHgram->numDiscardedSamples = 0;
    pHgram->minSample = MOS_HISTOGRAM_MAX_VALUE;
    pHgram->maxSample = 0;
    // Clearing both lets rebalancing start over, from the current ranges and not from those the
    // init call laid out.
    pHgram->numValidSamplesOnRebalance = 0;
    pHgram->bNoRebalance = FALSE;
}

void mosHistogram_Query(const MosHistogram *pHgram, MosHistogram_Query *pQuery)
{
    // Zeroes the padding and the bucket entries past numBuckets, which the copy below does not
    // fill.
    memset(pQuery, 0, sizeof(*pQuery));
    pQuery->numBuckets = pHgram->numBuckets;
    pQuery->numValidSamples = pHgram->numValidSamples;
    pQuery->minSample = pHgram->minSample;
    pQuery->maxSample = pHgram->maxSample;
    pQuery->expectedMinValue = pHgram->expectedMinValue;
    pQuery->expectedMaxValue = pHgram->expectedMaxValue;
    pQuery->numDiscardedSamples = pHgram->numDiscardedSamples;
    memcpy(pQuery->buckets, pHgram->pBuckets, pHgram->numBuckets * sizeof(MosHistogram_Bucket));
}

void mosHistogram_Destroy(MosHistogram *pHgram)
{
    if (pHgram->pBuckets != nullptr) {
        mos_MemFree(pHgram->pBuckets);
    }
    // The null pointer left behind makes a second destroy free nothing.
    memset(pHgram, 0, sizeof(*pHgram));
}
