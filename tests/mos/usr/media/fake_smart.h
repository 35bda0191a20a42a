// The control block of the fake SMART plug-in (fake_smart.cpp, built as
// smart.so): what it answers and what it was asked. A test reaches it with
// dlsym(KAV_FAKE_SMART__CONTROL) on the same library.
#pragma once

#include <cstdint>

#define KAV_FAKE_SMART__CONTROL "kavFakeSmart_G"
#define KAV_FAKE_SMART__MAX_DISKS 8
#define KAV_FAKE_SMART__MAX_CALLS 300
#define KAV_FAKE_SMART__TEXT_LEN 256
#define KAV_FAKE_SMART__CALL_LEN 48
#define KAV_FAKE_SMART__NUM_ATTS 256

// The constant part answered for one device type ("" answers every type
// not listed before it).
typedef struct {
    char type[32];
    int rc;
    char vendor[KAV_FAKE_SMART__TEXT_LEN];
    char model[KAV_FAKE_SMART__TEXT_LEN];
    char serial[KAV_FAKE_SMART__TEXT_LEN];
    int devType;
    int rpm;
} KavFakeSmartDisk;

typedef struct {
    KavFakeSmartDisk disks[KAV_FAKE_SMART__MAX_DISKS];
    unsigned numDisks;

    int infreqRc;
    char firmware[KAV_FAKE_SMART__TEXT_LEN];
    int cacheLookAhead, writeCache, ataSecurity;
    uint64_t capacity, logicalSectorSize, physicalSectorSize;
    int isMediaFailing;
    int bReportTemperature, temperature, worstTemperature, temperatureThreshold;
    int bReportSsdEndOfLife, ssdEndOfLife, worstSsdEndOfLife, ssdEndOfLifeThreshold;

    int smartRc;
    int bReported[KAV_FAKE_SMART__NUM_ATTS]; // attributes whose triple is written
    int values[KAV_FAKE_SMART__NUM_ATTS], worst[KAV_FAKE_SMART__NUM_ATTS], thresholds[KAV_FAKE_SMART__NUM_ATTS];

    // What it was asked: "const:<type>", "infreq:<type>", "smart:<type>".
    char calls[KAV_FAKE_SMART__MAX_CALLS][KAV_FAKE_SMART__CALL_LEN];
    unsigned numCalls;
    char lastPath[KAV_FAKE_SMART__TEXT_LEN];
    // Cleared by any call whose text buffers were not zero over 256 bytes,
    // or whose thresholds were not preset to -1.
    int bInputsAsExpected;
} KavFakeSmart;
