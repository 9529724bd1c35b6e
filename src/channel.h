// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Opening the channel: the one place that decides whether what stands at the path may be drained,
// and that claims it for this drain alone.

#include "sys.h"

struct Channel {
    sys::Fd fd;        // what the drain reads: non-blocking, read-only, locked for it; invalid on failure
    sys::Fd hold;      // read-write, so that the channel never ends while the drain lives
    sys::Text reason;  // why it could not be opened, when `fd` is invalid
    int error = 0;     // the errno behind `reason`, where it is one
};

// Opens `path` read-write, which neither creates, truncates nor waits for a writer, and then once
// more read-only, for reading: closing `hold` lets the last writer's close end the input. In a
// directory that any user may write and that is sticky (/tmp), what another user planted there
// is refused: a symbolic link not owned by the running user, root or the directory's owner; a
// channel not owned by root or the running user; a channel with more than one hard link. Where
// the open is denied (EACCES), the reason names the channel's owner and its mode.
Channel open_channel(const char* path);

// How `path` stands to the channel open on `held`. It no longer names it once nothing stands there
// or another file does (removed, replaced, renamed over, mounted over): writers that open the path
// then reach that one, or make a plain file, and never the drain. A look that tells neither way,
// such as a directory on the way that may no longer be searched, counts as still named. Opens
// nothing.
enum class Naming {
    directly,        // the path is a name of the channel's own
    through_a_link,  // a symbolic link at the path leads to it, and may be pointed elsewhere
    no_longer,
};
Naming how_named(const char* path, int held);

// A seam for the tests: open_channel calls it between the open that holds the channel and the one
// that reads it.
inline void (*between_opens)() = nullptr;
