// The bundle extractor's run: header, payload copy, decompression by an
// outside program, and extraction of the cpio archive beside the bundle.
#pragma once

#include "kelb_util.h"

// Unpacks the bundle at `bundlePath` into the directory that holds it (the
// current directory when the path names none), printing progress to standard
// output and errors to standard error. Leaves no temporary file behind.
KelbRC kelbExtract_Bundle(const char *bundlePath);
