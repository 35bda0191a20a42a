/*
 * Provides the message printing, the fatal exit, and read and write loops that carry on through
 * short transfers and interruptions.
 */
#include "kelb_util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

void kelbUtil_Panic(const char *file, const char *func, const char *expr, int line)
{
    fprintf(stderr, "PANIC: %s:%s:%d: assertion failed: %s\n", file, func, line, expr);
    fflush(stderr);
    // Ends at once, without running destructors or exit handlers.
    _exit(255);
}

void kelbUtil_Error(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    size_t len = strlen(fmt);
    // Judged by the format string, not the printed text, so a newline inside an argument does not
    // count.
    if (len == 0 || fmt[len - 1] != '\n') {
        fputc('\n', stderr);
    }
}

ptrdiff_t kelbUtil_ReadFull(int fd, void *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, static_cast<char *>(buf) + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            // End of file keeps what was read, so callers that need an exact size must compare the
            // count.
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ptrdiff_t>(done);
}

bool kelbUtil_WriteFull(int fd, const void *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t put = write(fd, static_cast<const char *>(buf) + done, size - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 counts as failure, which keeps the loop from spinning without progress.
        if (put <= 0) {
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}
