// One read: the file's first image drawn on a canvas of the logical-screen size, packed into a
// bitmap block. The read says why it failed and what it saw (read_failure.h); the export passes
// on whether it succeeded and the system error code of the reason, and hosts such as gifdib, and
// the tests, read the rest.
#pragma once

#include "gif_import/read_failure.h"
#include "qxplatform/windows_api.h"

// Opens `path`, reads its records to the trailer and packs the first image. Nothing it
// allocated outlives the call, except the bitmap of a read that succeeded.
[[nodiscard]] ImportOutcome ReadFirstImage(const WCHAR* path);

// Reads the records of a file that reads, as ReadFirstImage does, for its description alone: the
// image data is passed over undecoded and no canvas or bitmap is made. On a file that does not
// read it may fail later than ReadFirstImage, or not at all, so it says why only what it found.
[[nodiscard]] ImportOutcome DescribeGif(const WCHAR* path);
