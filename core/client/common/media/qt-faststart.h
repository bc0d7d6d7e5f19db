// qt-faststart: rewrites an MP4 (QuickTime) file whose index ("moov") comes
// last so that it comes first, right after "ftyp", for playback while the
// file is still arriving. Every "stco" and "co64" chunk offset inside the
// index grows by the index's size. A compressed index ("cmov") is refused.
//
// Log tag "QTFS". Stateless; any thread.
#pragma once

#include "base/brerror.h"

// Largest index the procedure reads into memory.
constexpr long long QTFS_MAX_MOOV = 64LL << 20;

// Writes the rewritten `in` to `out` (created or replaced). -6 when `in` is
// not an MP4 with its index last, -16 for a compressed index, -28 when an
// offset would no longer fit, -9 or the mapped error for I/O failures. `out`
// is removed on failure.
brerror_t qtfaststart__run(const char *in, const char *out);
