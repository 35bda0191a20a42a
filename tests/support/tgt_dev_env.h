// Device-layer tests: the server key table at its defaults, and a scratch
// file opened as a device through the handle on an asynchronous-I/O context.
#pragma once

#include <string>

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
