// Result codes, assertions, messages and whole-buffer I/O of the bundle
// extractor. The extractor is a program of its own that links nothing but the
// C library, so it carries these few helpers itself instead of the runtime's.
#pragma once

#include <cstddef>
#include <cstdint>

enum KelbRC {
    RC_SUCCESS = 0,
    RC_INVALID_INPUT = 1,
    RC_WRONG_VERSION = 2,
    RC_NO_SIGNATURE = 3,
    RC_READ_ERROR = 4,
    RC_WRITE_ERROR = 5,
    RC_NOT_FOUND = 6, // also the normal end of an archive
    RC_SYSTEM_ERROR = 7,
};

// Block size of every copy between files.
constexpr size_t KELB_UTIL__COPY_BLOCK = 4096;

// A broken invariant of this program: records where and ends with status 255.
#define KELB_ASSERT(expr) \
    (__builtin_expect(!!(expr), 1) ? (void)0 : kelbUtil_Panic(__FILE__, __func__, #expr, __LINE__))

// Writes the panic record to standard error and exits with status 255.
[[noreturn]] void kelbUtil_Panic(const char *file, const char *func, const char *expr, int line);

// Prints an error message to standard error, ending it with a newline when the
// text has none, so that consecutive messages stay on lines of their own.
void kelbUtil_Error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Reads up to `size` bytes, going on after short reads and interruptions.
// Returns the count read (less than `size` only at end of file) or -1 on error.
ptrdiff_t kelbUtil_ReadFull(int fd, void *buf, size_t size);

// Writes all `size` bytes. Returns false when any write fails.
bool kelbUtil_WriteFull(int fd, const void *buf, size_t size);
