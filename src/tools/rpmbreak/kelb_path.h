// Where a bundle's files go: the temporary payload file beside the bundle, the
// directory entries are extracted into, and the checks that keep every entry
// of an archive inside that directory.
#pragma once

#include <cstddef>

// Room for any path the kernel accepts plus the payload file's ending.
constexpr size_t KELB_PATH__MAX = 4096 + 16;

// Writes the payload file's template: the bundle path cut at the last "." of
// its file name (never inside a directory name; uncut when the name has
// none), then ".data.XXXXXX". Returns false when it does not fit in `outSize`.
bool kelbPath_PayloadTemplate(const char *bundlePath, char *out, size_t outSize);

// Writes the directory part of the bundle path, "." when it names none and
// "/" for a file in the root. Returns false when it does not fit in `outSize`.
bool kelbPath_ExtractDir(const char *bundlePath, char *out, size_t outSize);

// True when `name` is relative and has no ".." component, so that joined to a
// directory it names something inside that directory.
bool kelbPath_StaysInside(const char *name);

// Opens the directory that is to hold `name` below `dir`, walking every
// intermediate component of `name` without following a symbolic link, and
// points *leaf at the last component (kept in `scratch`; "." when `name` has
// none). `name` must stay inside (kelbPath_StaysInside). Returns the
// descriptor, which the caller closes, or -1 with errno set.
int kelbPath_OpenParent(const char *dir, const char *name, char *scratch, size_t scratchSize, const char **leaf);
