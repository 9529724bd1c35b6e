// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Opening the channel: the one place that decides whether what stands at the path may be drained,
// and that claims it for this drain alone.

#include "sys.h"

struct Channel {
    sys::Fd fd;        // what the drain reads: non-blocking, read-only, locked for it; invalid on failure
    sys::Fd hold;      // read-write, so that the channel never ends while the drain lives
    sys::Text reason;  // why it could not be opened, when `fd` is invalid
};

// Opens `path` read-write, which neither creates, truncates nor waits for a writer, and then once
// more read-only, for reading: closing `hold` lets the last writer's close end the input. In a
// directory that any user may write and that is sticky (/tmp), what another user planted there
// is refused: a symbolic link not owned by the running user, root or the directory's owner; a
// channel not owned by root or the running user; a channel with more than one hard link.
Channel open_channel(const char* path);

// A seam for the tests: open_channel calls it between the open that holds the channel and the one
// that reads it.
inline void (*between_opens)() = nullptr;
