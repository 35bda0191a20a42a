// Histograms of 64-bit samples: uniform buckets over an expected range with
// edge buckets below and above it, optionally rebalanced to where the first
// samples fell, or buckets the caller lays out. Nothing locks: the owner
// serialises access.
#pragma once

#include <cstddef>

#include "mos_rc.h"
#include "mos_types.h"

typedef enum MosHistogramType : UINT32 {
    MOS_HGRAM_AUTO_UNIFORM = 0,
    MOS_HGRAM_UNIFORM = 1,
    MOS_HGRAM_MANUAL = 2,
} MosHistogramType;

#define MOS_HISTOGRAM_MAX_NUM_BUCKETS 32
// A rebalance needs this many samples since the last one...
#define MOS_HISTOGRAM_REBALANCE_NUM_NEW_SAMPLES 100
// ...and happens only while fewer samples than this were counted.
#define MOS_HISTOGRAM_MAX_REBALANCE_SAMPLES 1000
// An edge bucket with more than 1/50 of the samples widens the range.
#define MOS_HISTOGRAM_EDGE_SAMPLES_RATIO 50
// A bucket with all but 1/10 of the samples narrows the range to itself.
#define MOS_HISTOGRAM_MINORITY_SAMPLES_RATIO 10
#define MOS_HISTOGRAM_MAX_VALUE 0xFFFFFFFFFFFFFFFFull

// A bucket holds minValue <= v < maxValue; the top bucket, whose maxValue
// is MOS_HISTOGRAM_MAX_VALUE, also holds that value.
typedef struct MosHistogram_Range {
    UINT64 minValue;
    UINT64 maxValue;
} MosHistogram_Range;

typedef struct MosHistogram_Bucket {
    MosHistogram_Range range;
    UINT64 numSamples;
} MosHistogram_Bucket;

static_assert(sizeof(MosHistogram_Bucket) == 24);

typedef struct MosHistogram {
    MosHistogramType type;
    UINT32 numBuckets;
    MosHistogram_Bucket *pBuckets; // owned
    UINT64 numValidSamples;
    UINT64 numDiscardedSamples; // manual layouts: values in no bucket
    UINT64 minSample;           // MOS_HISTOGRAM_MAX_VALUE when none
    UINT64 maxSample;
    UINT64 expectedMinValue;
    UINT64 expectedMaxValue;
    UINT64 numValidSamplesOnRebalance;
    BOOL bNoRebalance;
    UINT64 minBucketSize; // narrowest inner bucket a rebalance may make
} MosHistogram;

// The debug-query record of a histogram.
typedef struct MosHistogram_Query {
    UINT32 numBuckets;
    UINT32 padding; // zero
    UINT64 numValidSamples;
    UINT64 minSample;
    UINT64 maxSample;
    UINT64 expectedMinValue;
    UINT64 expectedMaxValue;
    UINT64 numDiscardedSamples;
    MosHistogram_Bucket buckets[MOS_HISTOGRAM_MAX_NUM_BUCKETS]; // the first numBuckets filled
} MOS_PACKED MosHistogram_Query;

static_assert(sizeof(MosHistogram_Query) == 824);
static_assert(offsetof(MosHistogram_Query, numValidSamples) == 8);
static_assert(offsetof(MosHistogram_Query, minSample) == 16);
static_assert(offsetof(MosHistogram_Query, maxSample) == 24);
static_assert(offsetof(MosHistogram_Query, expectedMinValue) == 32);
static_assert(offsetof(MosHistogram_Query, expectedMaxValue) == 40);
static_assert(offsetof(MosHistogram_Query, numDiscardedSamples) == 48);
static_assert(offsetof(MosHistogram_Query, buckets) == 56);

// numBuckets uniform buckets over [expectedMinValue, expectedMaxValue), plus
// a low edge bucket [0, expectedMinValue) when expectedMinValue is not 0 and
// a high edge bucket from expectedMaxValue when that is not the largest
// value, at most 32 in all; rebalanced while samples arrive when
// bAutoRebalance. numBuckets 0 or expectedMinValue above expectedMaxValue is
// a broken invariant. MOS_RC__NO_RESOURCES when the buckets cannot be
// allocated.
Mos_RC mosHistogram_Init(MosHistogram *pHgram, UINT32 numBuckets, UINT64 expectedMinValue, UINT64 expectedMaxValue,
                         UINT64 minBucketSize, BOOL bAutoRebalance);
// Buckets with the caller's ranges (copied); a value in none is discarded.
// MOS_RC__PARAMETER_OUT_OF_RANGE for 0 or more than 32 buckets,
// MOS_RC__NO_RESOURCES when the buckets cannot be allocated.
Mos_RC mosHistogram_InitEx(MosHistogram *pHgram, UINT32 numBuckets, const MosHistogram_Range *pBucketRanges);
// Counts one sample.
void mosHistogram_AddValue(MosHistogram *pHgram, UINT64 value);
// Zeroes every count and forgets the smallest and largest sample; the ranges stay.
void mosHistogram_Reset(MosHistogram *pHgram);
// Fills *pQuery (the caller's).
void mosHistogram_Query(const MosHistogram *pHgram, MosHistogram_Query *pQuery);
// Frees the buckets and zeroes the record.
void mosHistogram_Destroy(MosHistogram *pHgram);
