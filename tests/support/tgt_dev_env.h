// Device-layer tests: the server key table at its defaults, and a scratch
// file opened as a device through the handle on an asynchronous-I/O context.
#pragma once

#include <string>
#include <vector>

#include "file/file.h"
#include "usr/mos_async_io.h"

// Every key of the server table at its default (no configuration file).
void kavTest_TgtConfDefaults(void);

// What a device-layer test stands on for its life, over the uthread layers
// of the program's environment: the server keys at their defaults, the
// bandwidth-counter layer, file I/O and asynchronous I/O.
class KavTestDevLayers {
public:
    KavTestDevLayers();
    ~KavTestDevLayers();
    KavTestDevLayers(const KavTestDevLayers &) = delete;
    KavTestDevLayers &operator=(const KavTestDevLayers &) = delete;
};

// A sparse scratch file of sizeInBytes opened as a device, for the life of
// the object. Construct and destroy it from an OS thread that runs no
// uthread (the handle's locks are taken in a uthread of the test scheduler).
class KavTestDevFile {
public:
    KavTestDevFile(const char *pPrefix, UINT64 sizeInBytes);
    ~KavTestDevFile();
    KavTestDevFile(const KavTestDevFile &) = delete;
    KavTestDevFile &operator=(const KavTestDevFile &) = delete;

    File *file() { return &file_; }
    const std::string &path() const { return path_; }
    // Bytes of the file read with plain I/O.
    std::string ReadBytes(UINT64 offset, size_t size) const;
    // The context, for handles a test opens itself.
    PMosAsyncIO aio() { return &aio_; }

private:
    std::string path_;
    MosAsyncIO aio_;
    File file_;
};

// The block-device walk of a device-layer test: KAV_PARTITION_FILE names a
// list of the test's own files only, empty at first, for the life of the
// object; afterwards the variable is as it was and the list and every file
// made through Device are gone.
class KavTestPartitions {
public:
    explicit KavTestPartitions(const char *pPrefix);
    ~KavTestPartitions();
    KavTestPartitions(const KavTestPartitions &) = delete;
    KavTestPartitions &operator=(const KavTestPartitions &) = delete;

    // A sparse file of sizeBytes in the test directory, named pName_<pid>
    // (short: the walk takes at most 63 characters), carrying a header that
    // names (tgtId, devId) with combSizeInLbs unless both ids are 0. Returns
    // its name as the walk gives it ("/dev/.." and the path).
    std::string Device(const char *pName, UINT64 sizeBytes, UINT64 tgtId, UINT64 devId, UINT32 combSizeInLbs = 0);
    // The walk lists these names (as Device gave them).
    void List(const std::vector<std::string> &devs);

private:
    std::string path_;
    std::string old_;
    bool bHadOld_;
    std::vector<std::string> files_;
};

// Creates (or empties) a sparse file of sizeBytes at path, carrying a header
// that names (tgtId, devId) with combSizeInLbs unless both ids are 0.
void kavTest_WriteDevFile(const std::string &path, UINT64 sizeBytes, UINT64 tgtId, UINT64 devId,
                          UINT32 combSizeInLbs = 0);

// The file behind a name KavTestPartitions::Device gave.
std::string kavTest_DevNamePath(const std::string &devName);
